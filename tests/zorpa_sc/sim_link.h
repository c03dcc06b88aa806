// A running hmp-sim reached as the driver reaches an instrument: over TCP,
// or over its pseudo-terminal registered as a COM port. The traffic counts
// are read back from a communication statistics table of the test's own
// runtime database.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/runtime_db_builder.h"
#include "support/sim_process.h"
#include "support/test_env.h"
#include "zorpa_ex/zorpa_ex.h"

struct DeviceRecord;

namespace linktest {

enum class Transport { kTcp, kSerial };

std::string TransportName(Transport t);
// Failure messages name the transport, not its bytes.
void PrintTo(Transport t, std::ostream* os);

// The traffic counters of group 0.
struct Counts {
  uint32_t rx_bytes = 0, rx_packets = 0, rx_timeouts = 0, rx_errors = 0;
  uint32_t tx_bytes = 0, tx_packets = 0, tx_errors = 0;
  bool operator==(const Counts&) const = default;
};
Counts operator-(const Counts& a, const Counts& b);
std::string ToString(const Counts& c);

// The port the tests give the simulator's pseudo-terminal.
inline constexpr const char* kSimComPort = "COM7";

class SimLinkTest : public vtxtest::IsolatedTest {
 protected:
  // Builds the runtime database, sets the statistics up and starts the
  // simulator on `transport` with `extra` arguments.
  void StartSim(Transport transport, const std::vector<std::string>& extra = {});
  void TearDown() override;

  // The settings that reach the simulator.
  ConnectionSettings Settings() const;
  std::string Ctl(const std::string& command);
  // The lines the simulator received so far, in order, without their times.
  std::vector<std::string> Received();
  // Lines received since the last call of TakeReceived (or the start).
  std::vector<std::string> TakeReceived();
  Counts ReadCounts() const;

  Transport transport_ = Transport::kTcp;
  simtest::SimProcess sim_;
  std::string ctl_;
  vtxtest::RuntimeDb db_;
  DeviceRecord* device_ = nullptr;
  size_t received_seen_ = 0;
};

}  // namespace linktest
