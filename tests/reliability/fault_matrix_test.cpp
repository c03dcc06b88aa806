// The scanner through every fault of the link, end to end: the real
// ZORPA_sc against hmp-sim's fault injection, over TCP and over a
// pseudo-terminal, with an instant instrument and with one that takes a
// real supply's 20 to 50 ms for each command. While a fault lasts the
// scanner stays up, shows the fault in its system-error entry and marks the
// inputs bad with the link's code (no stale value left good); within 2 s
// of the fault clearing (and the time its first scan takes) it scans
// again; the alarm records it sends stay balanced.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;
using Clock = std::chrono::steady_clock;

// Within 2 s of the fault clearing, with a little room for the polling,
// plus the opening and the forced scan at the instrument's pace (14 lines
// of at most 50 ms).
constexpr int kRecoveryMs = 2000;
constexpr int kRecoverySlackMs = 250;
constexpr int kRealTimingScanMs = 14 * 50;

enum class Clear {
  kClear,    // "clear" ends the fault
  kRestart,  // the simulator comes back as a new process (a new pty)
};

struct FaultCase {
  const char* name;
  bool serial;
  std::vector<std::string> commands;  // control commands that start the fault
  // The system-error entry while it lasts: a failed scan, or the failed
  // initialisation that follows it.
  std::vector<std::string> messages;
  int code;  // the inputs' error code; 0: not checked
  Clear clear = Clear::kClear;
  bool at_start = false;  // the commands are in force before the scanner starts
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// A fault, and whether the instrument takes a real supply's time.
using MatrixCase = std::tuple<FaultCase, bool>;

std::string MatrixName(const ::testing::TestParamInfo<MatrixCase>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "RealTiming" : "");
}

class FaultMatrixTest : public ScannerTest, public ::testing::WithParamInterface<MatrixCase> {
 protected:
  const FaultCase& Case() const { return std::get<0>(GetParam()); }
  bool RealTiming() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    ScannerTest::SetUp();
    ScannerSetup setup = WithAlarmProcessor();
    setup.serial = Case().serial;
    if (RealTiming()) setup.sim_extra = {"--latency", simtest::kRealLatency};
    if (Case().at_start)
      for (const std::string& command : Case().commands)
        setup.sim_extra.insert(setup.sim_extra.end(), {"--do", command});
    ASSERT_NO_FATAL_FAILURE(Prepare(setup));
    slot_ = os_CreateMailslot("\\\\.\\mailslot\\xalarms", 0, 0, os_GetSecurityAttributes());
    ASSERT_GE(slot_, 0) << errno;
  }
  void TearDown() override {
    if (slot_ >= 0) os_CloseHandle(slot_);
    ScannerTest::TearDown();
  }

  // Every input bad with `code`; never a value left good.
  bool InputsBad(int code) {
    for (const char* kind : {kAI, kDI}) {
      const DbValueTableView t = Table(kind);
      if (code != 0 && t.table->error_code != code) return false;
      for (uint32_t i = 0; i < t.channel_count; ++i)
        if ((t.status[i] & kStatusBad) == 0) return false;
    }
    return true;
  }
  bool Scanning() {
    if (!Message().empty() || device_->busy != 0) return false;
    for (const char* kind : {kAI, kDI}) {
      const DbValueTableView t = Table(kind);
      if (t.table->error_code != 0) return false;
      for (uint32_t i = 0; i < t.channel_count; ++i)
        if ((t.status[i] & kStatusBad) != 0) return false;
    }
    return true;
  }

  void Restart() {
    HKEY key = nullptr;
    ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                              KEY_ALL_ACCESS, &key),
              0);
    os_RegDeleteValue(key, sim_.pty().c_str());
    os_RegCloseKey(key);
    sim_.Stop();
    ctl_ = env_.path("ctl-back.sock");
    std::vector<std::string> args = {"--pty", "--control", ctl_};
    if (RealTiming()) args.insert(args.end(), {"--latency", simtest::kRealLatency});
    ASSERT_TRUE(sim_.Start(args)) << sim_.error();
    seen_ = 0;
    ASSERT_NO_FATAL_FAILURE(RegisterPort(sim_.pty()));
  }

  // The alarm records of the current channel, in order.
  std::vector<uint32_t> AlarmKinds() {
    std::vector<uint32_t> kinds;
    for (;;) {
      EventRecord r{};
      uint32_t got = 0;
      if (os_ReadMailslot(slot_, &r, sizeof r, &got, -1) != 0 || got != sizeof r) break;
      if (std::memcmp(r.code, kAI, 2) == 0 && (r.channel & 0x7FFF) == 2)
        kinds.push_back(r.flags & 7);
    }
    return kinds;
  }

  // The end of the simulator's log, to show what went on the wire.
  std::string LogTail() {
    const std::string log = simtest::Control(ctl_, "log");
    return log.size() > 1500 ? log.substr(log.size() - 1500) : log;
  }

  int slot_ = -1;
};

TEST_P(FaultMatrixTest, FaultIsShownChannelsGoBadAndScanningRecovers) {
  const FaultCase& c = Case();
  auto shown = [&] {
    const std::string m = Message();
    for (const std::string& want : c.messages)
      if (m == want) return true;
    return false;
  };
  if (c.at_start) {
    ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
  } else {
    ASSERT_NO_FATAL_FAILURE(StartScanner());
    ASSERT_TRUE(Scanning()) << Message();
    for (const std::string& command : c.commands)
      ASSERT_EQ(simtest::Control(ctl_, command), "ok") << command;
    Send(kWakeScan);
  }
  ASSERT_TRUE(WaitFor([&] { return shown() || Exited(); }, 8000)) << "message " << Message() << "\n"
                                                                  << LogTail();
  ASSERT_FALSE(Exited()) << "exit " << exit_code_;
  ASSERT_TRUE(WaitFor([&] { return InputsBad(c.code); }, 3000))
      << "AI code " << Table(kAI).table->error_code << " status " << Table(kAI).status[0];
  // The fault lasts: the inputs stay bad through the retries.
  if (!c.at_start) Send(kWakeScan);
  const auto hold = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < hold) {
    ASSERT_TRUE(InputsBad(0)) << "a stale value shown good";
    ASSERT_FALSE(Exited());
  }

  if (c.clear == Clear::kRestart) {
    ASSERT_NO_FATAL_FAILURE(Restart());
  } else {
    ASSERT_EQ(simtest::Control(ctl_, "clear"), "ok");
  }
  const auto cleared = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Scanning() || Exited(); }, 6000))
      << "message " << Message() << ", AI code " << Table(kAI).table->error_code;
  ASSERT_FALSE(Exited()) << "exit " << exit_code_;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cleared).count();
  EXPECT_LE(took, kRecoveryMs + kRecoverySlackMs + (RealTiming() ? kRealTimingScanMs : 0))
      << "recovered after " << took << " ms";
  // The readings are fresh ones from the instrument.
  EXPECT_TRUE(WaitCount("MEAS:CURR?", 1));

  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);
  // Raised at the start, cleared by the fault, raised on recovery, cleared
  // by the exit: always alternating, as many cleared as raised.
  const std::vector<uint32_t> kinds = AlarmKinds();
  ASSERT_FALSE(kinds.empty());
  for (size_t i = 0; i < kinds.size(); ++i)
    EXPECT_EQ(kinds[i], i % 2 == 0 ? kEventAlarmRaised : kEventAlarmCleared) << i;
  EXPECT_EQ(kinds.size() % 2, 0u);
}

constexpr const char* kTcpTimeout = "CAN'T SCAN DEVICE -1868";
constexpr const char* kSerialTimeout = "CAN'T SCAN DEVICE -1460";

// TCP: later than the time-out of the query and of its retry over a fresh
// connection. Whether a late reply on the serial line fails the scan
// depends on where it lands in the retry's synchronisation; the late-reply
// sweeps cover both transports at every delay.
constexpr const char* kVeryLate = "fault late 3000";

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultMatrixTest,
    ::testing::Combine(::testing::Values(
        FaultCase{"TcpNoReply", false, {"fault noreply"}, {kTcpTimeout}, 10060},
        FaultCase{"TcpLateReply", false, {kVeryLate}, {kTcpTimeout}, 10060},
        FaultCase{"TcpGarbage",
                  false,
                  {"fault garbage"},
                  {"CAN'T SCAN DEVICE -0013", "CAN'T INITIALISE DEVICE -0013"},
                  13},
        FaultCase{"TcpNoLineFeed", false, {"fault nolf"}, {kTcpTimeout}, 10060},
        // The query's retry connects afresh and is refused.
        FaultCase{"TcpDroppedNow",
                  false,
                  {"refuse on", "drop now"},
                  {"CAN'T SCAN DEVICE -1869", "CAN'T INITIALISE DEVICE -1869"},
                  10061},
        FaultCase{"TcpDroppedMidReply",
                  false,
                  {"refuse on", "drop midreply"},
                  {"CAN'T SCAN DEVICE -1869", "CAN'T INITIALISE DEVICE -1869"},
                  10061},
        // A reply that trickles in over more than the time-out.
        FaultCase{"TcpSplitTooSlow", false, {"fault split 4 400"}, {kTcpTimeout}, 10060},
        FaultCase{"TcpRefusedAtStart",
                  false,
                  {"refuse on"},
                  {"CAN'T INITIALISE DEVICE -1869"},
                  0,
                  Clear::kClear,
                  true},
        FaultCase{"TcpConnectTimeout",
                  false,
                  {"busy on", "drop now"},
                  {"CAN'T SCAN DEVICE -1868", "CAN'T INITIALISE DEVICE -1868"},
                  10060},
        FaultCase{"SerialNoReply", true, {"fault noreply"}, {kSerialTimeout}, 1460},
        FaultCase{"SerialGarbage",
                  true,
                  {"fault garbage"},
                  {"CAN'T SCAN DEVICE -0013", "CAN'T INITIALISE DEVICE -0013"},
                  13},
        FaultCase{"SerialNoLineFeed", true, {"fault nolf"}, {kSerialTimeout}, 1460},
        FaultCase{"SerialSplitTooSlow", true, {"fault split 4 400"}, {kSerialTimeout}, 1460},
        FaultCase{"SerialPortBusy",
                  true,
                  {"busy on"},
                  {"CAN'T INITIALISE DEVICE -0005", "CAN'T INITIALISE DEVICE -0032",
                   "CAN'T INITIALISE DEVICE -0170"},
                  0,
                  Clear::kClear,
                  true},
        FaultCase{"SerialPortVanishedAndBack",
                  true,
                  {"vanish"},
                  {"CAN'T INITIALISE DEVICE -0002"},
                  0,
                  Clear::kRestart}),
                       ::testing::Bool()),
    MatrixName);

// Faults the link rides through: split and slightly late replies are read
// whole within the time-out, an over-long reply is cut and its rest
// dropped (with the connection over TCP, by the synchronisation on a
// serial line); the values stay good and fresh.
struct BenignCase {
  const char* name;
  bool serial;
  std::string command;
};
void PrintTo(const BenignCase& c, std::ostream* os) { *os << c.name; }

class BenignFaultTest : public ScannerTest, public ::testing::WithParamInterface<BenignCase> {};

TEST_P(BenignFaultTest, ValuesStayGoodAndFresh) {
  ScannerSetup setup;
  setup.serial = GetParam().serial;
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_EQ(simtest::Control(ctl_, GetParam().command), "ok");
  Table(kAO).values[0] = 6.5f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 6.5f || Exited(); }));
  ASSERT_FALSE(Exited());
  ASSERT_TRUE(WaitFor([&] { return device_->busy == 0; }));
  EXPECT_EQ(Message(), "");
  EXPECT_EQ(Table(kAI).status[0] & kStatusBad, 0u);
  EXPECT_EQ(Table(kAI).table->error_code, 0);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BenignFaultTest,
                         ::testing::Values(BenignCase{"TcpSplit", false, "fault split 3 50"},
                                           BenignCase{"TcpLate", false, "fault late 300"},
                                           BenignCase{"TcpOverLong", false, "fault long 4000"},
                                           BenignCase{"SerialSplit", true, "fault split 3 50"},
                                           BenignCase{"SerialLate", true, "fault late 300"},
                                           BenignCase{"SerialOverLong", true, "fault long 4000"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
