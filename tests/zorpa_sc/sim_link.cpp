/*
 * Runs a simulator process beside a one-device runtime database and gives tests the means to
 * connect to it, command it and measure traffic. StartSim comes first: it sets the transport that
 * Settings translates into connection fields, the control path used by Ctl and Received, and the
 * statistics table ReadCounts reads. Two ReadCounts snapshots can be subtracted to isolate one
 * exchange, as TakeReceived does for the lines the simulator saw.
 */
#include "sim_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "database/comm_stats.h"
#include "database/db_directory.h"
#include "platform/os_registry.h"
#include "zorpa_sc/instrument_link.h"

namespace linktest {

namespace {

constexpr const char* kStatsCode = "ZS";
constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The device path is the value's name and the port its data. The size counts the terminating NUL,
// so "COM7" is stored as 5 bytes.
void RegisterPort(const std::string& device, const std::string& port) {
  HKEY key = nullptr;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  ASSERT_EQ(os_RegSetValueEx(key, device.c_str(), 0, REG_SZ,
                             reinterpret_cast<const uint8_t*>(port.c_str()),
                             static_cast<uint32_t>(port.size() + 1)),
            0);
  os_RegCloseKey(key);
}

}  // namespace

std::string TransportName(Transport t) { return t == Transport::kTcp ? "Tcp" : "Serial"; }
void PrintTo(Transport t, std::ostream* os) { *os << TransportName(t); }

// The initialiser is positional, so its order must follow the fields of Counts. The fields are
// unsigned: a count that wrapped from 4294967294 to 3 still gives 5.
Counts operator-(const Counts& a, const Counts& b) {
  return {a.rx_bytes - b.rx_bytes,   a.rx_packets - b.rx_packets, a.rx_timeouts - b.rx_timeouts,
          a.rx_errors - b.rx_errors, a.tx_bytes - b.tx_bytes,     a.tx_packets - b.tx_packets,
          a.tx_errors - b.tx_errors};
}

std::string ToString(const Counts& c) {
  std::ostringstream out;
  out << "rx bytes " << c.rx_bytes << " packets " << c.rx_packets << " timeouts " << c.rx_timeouts
      << " errors " << c.rx_errors << "; tx bytes " << c.tx_bytes << " packets " << c.tx_packets
      << " errors " << c.tx_errors;
  return out.str();
}

void SimLinkTest::StartSim(Transport transport, const std::vector<std::string>& extra) {
  transport_ = transport;
  vtxtest::RuntimeDbDescription layout;
  vtxtest::RtDevice dev;
  dev.number = 1;
  dev.directory = "ZORPA1";
  dev.sixth_code = kStatsCode;
  layout.devices.push_back(dev);
  vtxtest::RtTable table;
  table.code = kStatsCode;
  // One channel for each row of a group, which is the least ReadCounts accepts.
  table.channels = kStatsRowsPerGroup;
  layout.tables.push_back(table);
  ASSERT_TRUE(db_.Build(layout));
  device_ = db_FindDevice("ZORPA", 1);
  ASSERT_NE(device_, nullptr);
  stats_Init(device_, kStatsCode);

  ctl_ = env_.path("ctl.sock");
  std::vector<std::string> args;
  if (transport == Transport::kTcp) {
    // Port 0 lets the system pick a free port; Settings asks sim_ for the real one.
    args = {"--tcp", "127.0.0.1:0"};
  } else {
    args = {"--pty"};
  }
  args.insert(args.end(), {"--control", ctl_, "--log", env_.path("sim.log")});
  args.insert(args.end(), extra.begin(), extra.end());
  ASSERT_TRUE(sim_.Start(args)) << sim_.error();
  // The pseudo-terminal's name is known only once the simulator runs, so this follows Start.
  if (transport == Transport::kSerial) RegisterPort(sim_.pty(), kSimComPort);
}

void SimLinkTest::TearDown() {
  // GoogleTest calls TearDown after a fatal failure too, so StartSim may have stopped halfway.
  link_Close();
  stats_Exit();
}

ConnectionSettings SimLinkTest::Settings() const {
  ConnectionSettings s{};
  if (transport_ == Transport::kTcp) {
    s.connection = kConnectionEthernet;
    std::strcpy(s.ip_address, "127.0.0.1");
    s.tcp_port = sim_.port();
  } else {
    s.connection = kConnectionSerial;
    std::strcpy(s.com_port, kSimComPort);
    s.baud_rate = 9600;
  }
  return s;
}

std::string SimLinkTest::Ctl(const std::string& command) { return simtest::Control(ctl_, command); }

std::vector<std::string> SimLinkTest::Received() { return simtest::ReceivedLines(ctl_); }

std::vector<std::string> SimLinkTest::TakeReceived() {
  std::vector<std::string> all = Received();
  std::vector<std::string> fresh;
  // With 3 lines seen and 5 in the list, elements 3 and 4 are returned and the mark moves to 5.
  if (received_seen_ < all.size()) fresh.assign(all.begin() + received_seen_, all.end());
  received_seen_ = all.size();
  return fresh;
}

Counts SimLinkTest::ReadCounts() const {
  DbValueTableView view{};
  // ASSERT macros need a void function, so a bad table is reported here and the check below
  // returns zero counts instead of reading it.
  EXPECT_EQ(db_CheckValueTable(db_GetDataSegment(kStatsCode), &view), 0);
  if (view.values == nullptr || view.channel_count < kStatsRowsPerGroup) return {};
  // Rows count from 1, the array from 0: row 1 is values[0].
  auto row = [&](uint16_t r) { return static_cast<uint32_t>(view.values[r - 1]); };
  return {row(kStatsRowRxBytes),  row(kStatsRowRxPackets), row(kStatsRowRxTimeouts),
          row(kStatsRowRxErrors), row(kStatsRowTxBytes),   row(kStatsRowTxPackets),
          row(kStatsRowTxErrors)};
}

}  // namespace linktest
