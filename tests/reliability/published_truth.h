// What the scanner published good, held against what hmp-sim really held:
// a sampler that looks at the four value tables, each under its own lock,
// while the scanner runs, and the judgement of every sample against the
// simulator's true states (its log's STATE lines).
//
// Outputs are judged against the state in force when they were looked at:
// under the table's lock no setting of the kind is under way, so a good
// set-point or switch is what the supply holds. A test that writes a new
// set-point marks it bad as it writes it (WriteSetPoint, WriteSwitch), as
// it is not yet written. Readings are judged against the states of the
// last `window_ms` before the look, the time a published reading may be
// old.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/channel_config.h"
#include "support/sim_process.h"

namespace truthtest {

// The channel records of the four kinds, as the test wrote them.
struct Layout {
  std::vector<ChannelConfig> ai, di, ao, dout;
};

// A channel of each kind on each of outputs 1 to 3: its voltage (read and
// set) and its switch (read and set); last, output 1's current, read (the
// table sizes are 4, 3, 3 and 3). The switches are read in the order
// 3, 2, 1, so that each selection follows an output that may be in another
// state; output 2 alarms when it is on, output 1 when it is off.
Layout ThreeOutputs();

// One look at the four tables (AI, DI, AO, DO), each under its lock and
// at its own moment.
struct Snapshot {
  int64_t ms[4] = {};
  std::vector<uint32_t> status[4];
  std::vector<float> values[4];
};

class Sampler {
 public:
  Sampler();
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  // Stops sampling; the samples so far.
  std::vector<Snapshot> Stop();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Snapshot> samples_;
  std::thread thread_;
};

// A set-point or a switch as the runtime writes it, under the table's lock,
// and marked bad until the scanner has written it.
void WriteSetPoint(uint32_t channel, float value);
void WriteSwitch(uint32_t channel, bool on);

// Every good value of `samples` the supply did not hold, described; at most
// `limit` of them. A reading is judged against the states of the window
// that fall after `since_ms` too: from then on every reading published was
// read from the supply as it was at `since_ms` or later.
std::vector<std::string> WrongValues(const Layout& layout, const std::vector<Snapshot>& samples,
                                     const std::vector<simtest::SimState>& states, int window_ms,
                                     int64_t since_ms, size_t limit = 10);

// Queries sent without their output selected since the line last lost what
// it was told (a new connection, a resynchronisation, a fault the
// simulator played), in the simulator's log; described, at most `limit`.
std::vector<std::string> QueriesWithoutSelection(const std::string& log, size_t limit = 10);

}  // namespace truthtest
