// The scanner program end to end: the real ZORPA_sc runs as its own
// process, as the runtime server starts it, against a runtime database laid
// out by the test, a device directory with its configuration and channel
// files, and hmp-sim on TCP or a pseudo-terminal. The test plays the
// runtime: it writes set-points into the tables, sends wake-up codes to the
// scanner's mailslot, reads what the scanner published and what the
// simulator received, and collects the alarm records on `xalarms`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/process_util.h"
#include "database/wake_mailslot.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "platform/os_registry.h"
#include "support/runtime_db_builder.h"
#include "support/sim_process.h"
#include "support/test_env.h"
#include "zorpa_ex/zorpa_ex.h"
#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;

// What one forced scan of the device sends: DO, AO, DI, AI in turn; each
// setting is followed by a look at the error queue.
const Lines kForcedScan = {"INST OUT1",  "OUTP:STAT OFF", "SYST:ERR?",  "INST OUT1",
                           "VOLT 0.000000", "SYST:ERR?",  "INST OUT1",  "OUTP:STAT?",
                           "INST OUT1",  "MEAS:VOLT?",    "MEAS:CURR?"};
// The opening: mixed operation, the identification, and the error queue
// emptied.
const Lines kOpening = {"SYST:MIX", "*IDN?", "*CLS"};
// An ordinary scan with no output changed.
const Lines kQueriesOnly = {"INST OUT1", "OUTP:STAT?", "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"};

TEST_F(ScannerTest, StartUpConnectsConfiguresScansAndPublishes) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());

  Lines expected = kOpening;
  expected.insert(expected.end(), kForcedScan.begin(), kForcedScan.end());
  EXPECT_EQ(Take(), expected);

  EXPECT_EQ(device_->running, 1);
  EXPECT_EQ(device_->ready, 1);
  EXPECT_EQ(device_->busy, 0);
  EXPECT_EQ(device_->scanner_pid, static_cast<uint32_t>(pid_));
  const DeviceConfigArea area = Area();
  EXPECT_EQ(std::memcmp(device_->config_area, &area, sizeof area), 0);
  // Published aligned to the scan rate of 1000 ms.
  EXPECT_EQ(device_->next_scan.milliseconds, 0);
  EXPECT_EQ(Message(), "");

  const DbValueTableView ai = Table(kAI);
  ASSERT_EQ(ai.channel_count, 2u);
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(ai.status[i] & kStatusBad, 0u) << i;
  EXPECT_EQ(ai.table->error_code, 0);
  EXPECT_EQ(Table(kDO).status[0] & kStatusBad, 0u);
  EXPECT_EQ(Table(kAO).status[0] & kStatusBad, 0u);

  // The traffic counts of group 0 and its active status.
  const DbValueTableView stats = Table(kStats);
  ASSERT_EQ(stats.channel_count, 10u);
  EXPECT_EQ(stats.status[0] & kStatusState, kStatusState);
  EXPECT_GT(stats.values[2], 0.0f);  // bytes received
  EXPECT_GT(stats.values[7], 0.0f);  // bytes sent
  const uint8_t* conf = static_cast<uint8_t*>(db_GetChannelConfigs(kStats));
  ASSERT_NE(conf, nullptr);
  EXPECT_NE(conf[0], 0) << "the statistics channels are described";

  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, ScanWritesChangedOutputsAndPublishesReadings) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Take();
  const Timestamp next = device_->next_scan;

  Table(kAO).values[0] = 5.0f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 5.0f; }));
  EXPECT_EQ(Take(), Lines({"INST OUT1", "OUTP:STAT ON", "SYST:ERR?", "INST OUT1", "VOLT 5.000000",
                           "SYST:ERR?", "INST OUT1", "OUTP:STAT?", "INST OUT1", "MEAS:VOLT?",
                           "MEAS:CURR?"}));
  EXPECT_TRUE(WaitFor([&] { return (Table(kDI).status[0] & kStatusState) != 0; }));
  // An ordinary scan publishes no next scan time.
  EXPECT_EQ(std::memcmp(&device_->next_scan, &next, sizeof next), 0);

  // Nothing changed: only the queries.
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 3));
  EXPECT_EQ(Take(), kQueriesOnly);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, ReconfigureWritesOnlyTheChangedKindsOutputs) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 2.5f;
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 2));
  Take();

  // The AO file rewritten, with a new time.
  WriteChannels("ao", {AoVoltage()});
  fs::last_write_time(device_dir_ + "/ao",
                      fs::last_write_time(device_dir_ + "/ao") + std::chrono::seconds(2));
  Send(kWakeReconfigure);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 3));
  ASSERT_TRUE(WaitFor([&] { return device_->busy == 0; }));
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT 2.500000", "SYST:ERR?", "INST OUT1", "OUTP:STAT?",
                           "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"}));
  EXPECT_EQ(Message(), "");

  // Unchanged files: no output is written again.
  Send(kWakeReconfigure);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 4));
  EXPECT_EQ(Take(), kQueriesOnly);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, InitialiseValuesZeroesReferenceChannelsAndSavesTheOffsets) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 4.25f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 4.25f; }));

  Send(kWakeInitialiseValues);
  // The voltage reads 0 from now on; the current has no reference.
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 0.0f && device_->busy == 0; }));
  EXPECT_EQ(Table(kAI).status[0] & kStatusBad, 0u);
  const std::string saved = ReadBytes(saved_dir_ + "/ZORPA1_ai.bin");
  ASSERT_EQ(saved.size(), 32u);
  uint32_t word = 0;
  std::memcpy(&word, saved.data() + 12, sizeof word);
  EXPECT_EQ(word, Bits(4.25f));
  std::memcpy(&word, saved.data() + 16 + 12, sizeof word);
  EXPECT_EQ(word, 0u);

  // Kept over a restart: the next scanner subtracts it as well.
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Table(kAI).values[0], 0.0f);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, ResetCountersWithoutCounterTableDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Take();
  const Timestamp next = device_->next_scan;
  Send(kWakeResetCounters);
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 2));
  EXPECT_EQ(Take(), kQueriesOnly);
  EXPECT_EQ(std::memcmp(&device_->next_scan, &next, sizeof next), 0);
  EXPECT_EQ(device_->busy, 0);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

// A stop during a slow scan: the kind in progress (DI) finishes, AI is not
// scanned, the changed outputs are saved and the exit is orderly.
class ScannerStopTest : public ScannerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScannerStopTest, StopDuringScanFinishesTheKindAndSavesOutputs) {
  const bool by_signal = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare(SavingOutputs()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Take();
  ASSERT_EQ(simtest::Control(ctl_, "fault late 400"), "ok");
  Table(kAO).values[0] = 3.0f;
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("OUTP:STAT?", 2));
  if (by_signal) {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
  } else {
    Send(kWakeStop);
  }
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT 3.000000", "SYST:ERR?", "INST OUT1", "OUTP:STAT?"}));

  EXPECT_EQ(device_->running, 0);
  for (const char* code : {kAI, kDI, kAO, kDO}) {
    const DbValueTableView t = Table(code);
    for (uint32_t i = 0; i < t.channel_count; ++i)
      EXPECT_NE(t.status[i] & kStatusBad, 0u) << code << " " << i;
    EXPECT_EQ(t.table->error_code, 0) << code;
  }
  const std::string saved = ReadBytes(saved_dir_ + "/ZORPA1_ao.bin");
  ASSERT_EQ(saved.size(), 16u);
  uint32_t word = 0;
  std::memcpy(&word, saved.data() + 12, sizeof word);
  EXPECT_EQ(word, Bits(3.0f));
}

INSTANTIATE_TEST_SUITE_P(CodeOrSignal, ScannerStopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sigterm" : "StopCode"; });

TEST_F(ScannerTest, ScansRequestedDuringAScanAreDroppedByAReconfigure) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_EQ(simtest::Control(ctl_, "fault late 300"), "ok");
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("OUTP:STAT?", 2));
  Send(kWakeScan);
  Send(kWakeScan);
  Send(kWakeReconfigure);
  // The scan, then the reconfigure's own forced scan, and nothing after.
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 3));
  ASSERT_TRUE(WaitFor([&] { return device_->busy == 0; }));
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);
  EXPECT_EQ(Count("OUTP:STAT?"), 3u);
  EXPECT_EQ(Count("MEAS:CURR?"), 3u);
}

// An instrument that stops answering: the scan fails, every channel is bad
// with the link's code, the device is initialised again about once a
// second, and everything recovers when it answers again. The alarm of the
// current channel is cleared by the failure and raised again afterwards.
TEST_F(ScannerTest, NoReplyFailsTheScanRetriesAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(Prepare(WithAlarmProcessor()));
  const int slot = os_CreateMailslot("\\\\.\\mailslot\\xalarms", 0, 0, os_GetSecurityAttributes());
  ASSERT_GE(slot, 0) << errno;
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_EQ(simtest::Control(ctl_, "fault noreply"), "ok");
  const size_t opens = Count("SYST:MIX");

  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T SCAN DEVICE -1868"; }));
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).table->error_code == 10060; }));
  // The inputs go bad, one kind after the other, and stay bad; each attempt
  // fails at the identification.
  for (const char* code : {kAI, kDI})
    EXPECT_TRUE(WaitFor([&] { return (Table(code).status[0] & kStatusBad) != 0; })) << code;
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T INITIALISE DEVICE -1868"; }));
  ASSERT_TRUE(WaitCount("SYST:MIX", opens + 2));
  {
    const std::vector<Received> log = Log();
    std::vector<long long> at;
    for (const Received& r : log)
      if (r.line == "SYST:MIX") at.push_back(r.ms);
    ASSERT_GE(at.size(), opens + 2);
    // Each attempt waits out the identification, then a second.
    const long long gap = at[opens + 1] - at[opens];
    EXPECT_GE(gap, 1000);
    EXPECT_LT(gap, 6000);
  }

  ASSERT_EQ(simtest::Control(ctl_, "clear"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Message().empty() && device_->busy == 0; }));
  EXPECT_EQ(Table(kAI).table->error_code, 0);
  EXPECT_EQ(Table(kAI).status[0] & kStatusBad, 0u);
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);

  // Raised at the start, cleared by the failure, raised on recovery, and
  // cleared by the exit.
  std::vector<uint32_t> kinds;
  for (;;) {
    EventRecord r{};
    uint32_t got = 0;
    if (os_ReadMailslot(slot, &r, sizeof r, &got, -1) != 0) break;
    ASSERT_EQ(got, sizeof r);
    if (std::memcmp(r.code, kAI, 2) == 0 && (r.channel & 0x7FFF) == 2) kinds.push_back(r.flags & 7);
  }
  os_CloseHandle(slot);
  EXPECT_EQ(kinds, std::vector<uint32_t>({kEventAlarmRaised, kEventAlarmCleared, kEventAlarmRaised,
                                          kEventAlarmCleared}));
}

TEST_F(ScannerTest, RefusedConnectionAtStartIsRetriedUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(Prepare(SimArgs({"--do", "refuse on"})));
  ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T INITIALISE DEVICE -1869"; }));
  EXPECT_EQ(device_->busy, 1);
  EXPECT_EQ(device_->ready, 1);
  EXPECT_EQ(Table(kAI).table->error_code, 0);
  EXPECT_NE(Table(kAI).status[0] & kStatusBad, 0u);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(2000), 0);
  // The last failure stays shown.
  EXPECT_EQ(Message(), "CAN'T INITIALISE DEVICE -1869");
  EXPECT_EQ(device_->running, 0);
}

TEST_F(ScannerTest, SerialLinkScansAndReportsItsTimeout) {
  ASSERT_NO_FATAL_FAILURE(Prepare(Serial()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Lines expected = kOpening;
  expected.insert(expected.end(), kForcedScan.begin(), kForcedScan.end());
  EXPECT_EQ(Take(), expected);

  ASSERT_EQ(simtest::Control(ctl_, "fault noreply"), "ok");
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T SCAN DEVICE -1460"; }));
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).table->error_code == 1460; }));
  ASSERT_EQ(simtest::Control(ctl_, "clear"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Message().empty() && device_->busy == 0; }));
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, SavedOutputsAreRestoredAndWrittenAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Prepare(SavingOutputs()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 7.5f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 7.5f; }));
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);

  // A fresh runtime's tables, and an instrument switched back.
  Table(kAO).values[0] = 0.0f;
  Table(kDO).status[0] = 0;
  Take();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Take(), Lines({"SYST:MIX", "*IDN?", "*CLS", "INST OUT1", "OUTP:STAT ON",
                           "SYST:ERR?", "INST OUT1", "VOLT 7.500000", "SYST:ERR?", "INST OUT1",
                           "OUTP:STAT?", "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"}));
  EXPECT_EQ(Table(kAO).values[0], 7.5f);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, MissingChannelFileEndsTheStart) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  fs::remove(device_dir_ + "/di");
  ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
  EXPECT_EQ(WaitExit(), 2);
  EXPECT_EQ(Message(), "CAN'T READ CONFIGURATION -0002");
  EXPECT_EQ(device_->running, 0);
  EXPECT_EQ(device_->ready, 0);
  // The kinds bound so far are marked bad.
  EXPECT_NE(Table(kAI).status[0] & kStatusBad, 0u);
  EXPECT_FALSE(fs::exists(MailslotFile()));
}

// Started wrongly, the scanner ends at once with 0 and writes nothing.
struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  std::string program;  // argv[0]; empty: the binary's path
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.name; }

class ScannerCommandLineTest : public ScannerTest,
                               public ::testing::WithParamInterface<CommandLine> {};

TEST_P(ScannerCommandLineTest, EndsQuietly) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Launch(GetParam().args, GetParam().program));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(device_->running, 0);
  EXPECT_EQ(device_->ready, 0);
  EXPECT_EQ(device_->scanner_pid, 0u);
  EXPECT_EQ(Message(), "<no entry>");
  EXPECT_EQ(Table(kAI).status[0], 0u);
  EXPECT_TRUE(AllLines().empty());
  EXPECT_FALSE(fs::exists(MailslotFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerCommandLineTest,
    ::testing::Values(CommandLine{"NoArgument", {}, ""},
                      CommandLine{"TwoArguments", {"1", "1"}, ""}, CommandLine{"Zero", {"0"}, ""},
                      CommandLine{"Wrapped", {"65536"}, ""},
                      CommandLine{"NoUnderscore", {"1"}, "/opt/scanners/ZORPAsc"},
                      CommandLine{"UnderscoreOnlyInDirectory", {"1"}, "/opt/vtx_bin/ZORPAsc"},
                      CommandLine{"OtherDriver", {"1"}, "/opt/QUAXO_sc"},
                      CommandLine{"OtherNumber", {"2"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, DevicePrefixComesFromTheFileNameOnly) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Launch({"65537"}, "C:\\vtx_bin\\zorpa_sc.exe"));
  ASSERT_TRUE(WaitFor([&] { return Initialised() || Exited(); }));
  EXPECT_TRUE(Initialised());
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, DirectoryNameMustBeOneComponent) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::memcpy(device_->directory_name, "..\0", 3);
  ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
  EXPECT_EQ(WaitExit(), 123);
  EXPECT_EQ(device_->running, 0);
}

}  // namespace
