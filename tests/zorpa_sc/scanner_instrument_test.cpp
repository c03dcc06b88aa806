// The scanner against an instrument that answers as a real supply does:
// each reply 20 to 50 ms after its query, one at a time, sometimes late;
// a three-output model; set-points it refuses. The real ZORPA_sc runs
// against hmp-sim as in the other end-to-end tests, and what it publishes,
// sends to the alarm processor and writes to the instrument is checked
// while it runs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zorpa_sc/instrument_link.h"
#include "zorpa_sc/scanner_fixture.h"

extern char** environ;

namespace {

using namespace scantest;
using Clock = std::chrono::steady_clock;

// 20 to 50 ms per reply.
const std::vector<std::string> kRealTiming = {"--latency", "35:15"};

ScannerSetup RealInstrument(bool serial = false) {
  ScannerSetup s;
  s.serial = serial;
  s.sim_extra = kRealTiming;
  return s;
}

float Value(const char* code, uint32_t i) { return Table(code).values[i]; }
bool Good(const char* code, uint32_t i) { return (Table(code).status[i] & kStatusBad) == 0; }

// A late reply, at every delay around the link's time-out and beyond it,
// over TCP and a serial line: no value ever lands on another channel, and
// no alarm record is sent for a value that was not measured.
class LateReplySweepTest : public ScannerTest,
                           public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(LateReplySweepTest, NoReadingLandsOnAnotherChannel) {
  const auto [serial, late_ms] = GetParam();
  ScannerSetup setup = RealInstrument(serial);
  setup.alarm_processor = true;
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  // 12 V into 200 ohms: 0.06 A, within the 0.1 A limit. The voltage alarms below 5 V, the current
  // below 1 A (so it is in alarm throughout), the output state when off:
  // a reading taken for another channel's would raise or clear an alarm.
  ChannelConfig volts = Channel(kChanTypeAI, kHwVoltage, 1,
                                analog_flag::kEnable | analog_flag::kLowAlarmEnable);
  volts.analog.low_alarm_limit = 5.0f;
  ChannelConfig amps = AiCurrent();
  WriteChannels("ai", {volts, amps});
  WriteChannels("di", {Channel(kChanTypeDI, kHwOutputStatus, 1,
                               digital_flag::kEnable | digital_flag::kAlarmEnable)});
  const int slot = os_CreateMailslot("\\\\.\\mailslot\\xalarms", 0, 0, os_GetSecurityAttributes());
  ASSERT_GE(slot, 0) << errno;
  ASSERT_EQ(simtest::Control(ctl_, "set load 1 200"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 12.0f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] {
    return Value(kAI, 0) == 12.0f && Good(kAI, 0) && Value(kAI, 1) == 0.06f && Good(kAI, 1) &&
           (Table(kDI).status[0] & (kStatusBad | kStatusState)) == kStatusState;
  }));

  // Every value published good is the channel's own.
  std::atomic<bool> sampling{true};
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::thread sampler([&] {
    while (sampling.load()) {
      const DbValueTableView ai = Table(kAI);
      const DbValueTableView di = Table(kDI);
      std::string seen;
      if ((ai.status[0] & kStatusBad) == 0 && ai.values[0] != 12.0f)
        seen = "voltage " + std::to_string(ai.values[0]);
      if ((ai.status[1] & kStatusBad) == 0 && ai.values[1] != 0.06f)
        seen = "current " + std::to_string(ai.values[1]);
      if ((di.status[0] & (kStatusBad | kStatusState)) == 0) seen = "output state off";
      if (!seen.empty()) {
        const std::lock_guard<std::mutex> hold(mutex);
        if (wrong.size() < 10) wrong.push_back(seen);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  // The records of the start (the output was off, the voltage 0) are
  // the past.
  for (;;) {
    EventRecord r{};
    uint32_t got = 0;
    if (os_ReadMailslot(slot, &r, sizeof r, &got, -1) != 0) break;
  }
  ASSERT_EQ(simtest::Control(ctl_, "fault late " + std::to_string(late_ms) + " on MEAS:CURR? times 1"),
            "ok");
  {
    const ScanClock clock(pid_, std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(late_ms + 4000));
  }
  // Scanning in step again, with fresh readings.
  const size_t queries = Count("MEAS:CURR?");
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] {
    return Count("MEAS:CURR?") > queries && Message().empty() && device_->busy == 0 &&
           Good(kAI, 0) && Good(kAI, 1);
  })) << Message();
  sampling.store(false);
  sampler.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();

  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);
  // From here on the voltage and the output state never alarmed; the
  // current, in alarm throughout, was cleared by each failure and by the
  // exit and raised again after each recovery, and its records carry its
  // own value whenever they carry one.
  std::vector<uint32_t> current_kinds;
  for (;;) {
    EventRecord r{};
    uint32_t got = 0;
    if (os_ReadMailslot(slot, &r, sizeof r, &got, -1) != 0) break;
    ASSERT_EQ(got, sizeof r);
    const int channel = r.channel & 0x7FFF;
    const bool ai = std::memcmp(r.code, kAI, 2) == 0;
    ASSERT_TRUE(ai && channel == 2) << std::string(r.code, 2) << " " << channel << " kind "
                                    << (r.flags & 7);
    if (r.value_bits != kEventNoValue) {
      float v = 0;
      std::memcpy(&v, &r.value_bits, sizeof v);
      EXPECT_EQ(v, 0.06f);
    }
    current_kinds.push_back(r.flags & 7);
  }
  os_CloseHandle(slot);
  ASSERT_EQ(current_kinds.size() % 2, 1u);
  for (size_t i = 0; i < current_kinds.size(); ++i)
    EXPECT_EQ(current_kinds[i], i % 2 == 0 ? kEventAlarmCleared : kEventAlarmRaised) << i;
}

INSTANTIATE_TEST_SUITE_P(Delays, LateReplySweepTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(600, 1000, 1500, 2000, 2500, 4000)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Serial" : "Tcp") +
                                  "Late" + std::to_string(std::get<1>(info.param)) + "ms";
                         });

// An HMP4030 has three outputs: channels on output 4 are never selected
// (the supply would refuse and the next setting would go to the output
// selected before) and are bad.
TEST_F(ScannerTest, AThreeOutputSupplyLeavesOutputFourBad) {
  ScannerSetup setup = RealInstrument();
  setup.sim_extra.insert(setup.sim_extra.end(), {"--model", "HMP4030"});
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  WriteChannels("ai", {Channel(kChanTypeAI, kHwVoltage, 4, analog_flag::kEnable),
                       Channel(kChanTypeAI, kHwVoltage, 1, analog_flag::kEnable)});
  WriteChannels("di", {Channel(kChanTypeDI, kHwOutputStatus, 4, digital_flag::kEnable)});
  WriteChannels("ao", {Channel(kChanTypeAO, kHwVoltage, 4, analog_flag::kEnable)});
  WriteChannels("do", {Channel(kChanTypeDO, kHwOutputStatus, 4, digital_flag::kEnable)});
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 9.0f;
  for (int scan = 0; scan < 3; ++scan) {
    Send(kWakeScan);
    ASSERT_TRUE(WaitCount("MEAS:VOLT?", static_cast<size_t>(scan) + 2));
  }
  for (const char* code : {kDI, kAO, kDO}) EXPECT_FALSE(Good(code, 0)) << code;
  EXPECT_FALSE(Good(kAI, 0));
  EXPECT_TRUE(Good(kAI, 1));
  for (const std::string& line : AllLines()) {
    EXPECT_NE(line, "INST OUT4");
    EXPECT_NE(line, "VOLT 9.000000");
  }
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

// A set-point the supply refuses (40 V on a 32 V output) is bad, with the
// supply's error number as the AO table's code, and is not sent again at
// every scan; the next value the runtime writes is.
TEST_F(ScannerTest, ARefusedSetPointIsBadUntilANewValueIsTaken) {
  ASSERT_NO_FATAL_FAILURE(Prepare(RealInstrument()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Take();
  Table(kDO).status[0] |= kStatusState;
  Table(kAO).values[0] = 40.0f;
  for (int scan = 0; scan < 3; ++scan) {
    Send(kWakeScan);
    ASSERT_TRUE(WaitCount("MEAS:CURR?", static_cast<size_t>(scan) + 2));
  }
  EXPECT_FALSE(Good(kAO, 0));
  EXPECT_EQ(Table(kAO).table->error_code, 222);
  EXPECT_EQ(Count("VOLT 40.000000"), 1u);
  EXPECT_EQ(Message(), "");

  Table(kAO).values[0] = 12.0f;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Good(kAO, 0) && Value(kAI, 0) == 12.0f; }));
  EXPECT_EQ(Table(kAO).table->error_code, 0);
  EXPECT_EQ(Count("VOLT 12.000000"), 1u);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

// A reconfigure that takes a reading channel off its output publishes it
// bad, never with its last good value.
TEST_F(ScannerTest, AChannelUnassignedByAReconfigureIsBad) {
  ASSERT_NO_FATAL_FAILURE(Prepare(RealInstrument()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Good(kAI, 0));
  ChannelConfig unassigned = AiVoltage();
  unassigned.bytes[kChanAnalogHwOffset + 1] = 0;
  WriteChannels("ai", {unassigned, AiCurrent()});
  fs::last_write_time(device_dir_ + "/ai",
                      fs::last_write_time(device_dir_ + "/ai") + std::chrono::seconds(2));
  Send(kWakeReconfigure);
  ASSERT_TRUE(WaitFor([&] { return !Good(kAI, 0); }));
  const size_t queries = Count("MEAS:CURR?");
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", queries + 1));
  ASSERT_TRUE(WaitFor([&] { return device_->busy == 0; }));
  EXPECT_FALSE(Good(kAI, 0));
  EXPECT_TRUE(Good(kAI, 1));
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

// With scans requested faster than they run, changed outputs are still
// saved within one SaveRate (and the scan in progress) of their change.
TEST_F(ScannerTest, OutputsAreSavedWhileScansQueueUp) {
  ScannerSetup setup = RealInstrument();
  setup.save_outputs = true;
  setup.save_rate_ms = 1000;
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const ScanClock clock(pid_, std::chrono::milliseconds(20));
  Table(kAO).values[0] = 7.5f;
  auto saved = [&] {
    const std::string bytes = ReadBytes(saved_dir_ + "/ZORPA1_ao.bin");
    if (bytes.size() < 16) return false;
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + 12, sizeof word);
    return word == Bits(7.5f);
  };
  EXPECT_TRUE(WaitFor(saved, 4000));
}

// During an outage the attempts to initialise the device are a second
// apart after each failure, whatever scan codes arrive meanwhile.
TEST_F(ScannerTest, AttemptsDuringAnOutageWaitTheirSecond) {
  ASSERT_NO_FATAL_FAILURE(Prepare(RealInstrument()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_EQ(simtest::Control(ctl_, "fault noreply"), "ok");
  const size_t opens = Count("SYST:MIX");
  {
    const ScanClock clock(pid_, std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitCount("SYST:MIX", opens + 3));
  }
  // An attempt: the opening, the identification that gets no reply within
  // the synchronisation's wait, then the second's pause.
  std::vector<long long> at;
  for (const Received& r : Log())
    if (r.line == "SYST:MIX") at.push_back(r.ms);
  ASSERT_GE(at.size(), opens + 3);
  for (size_t i = opens + 1; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], static_cast<long long>(kLinkSyncWaitMs + 1000) - 20) << i;
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

// Started with its standard input closed, the scanner's own descriptors
// never take its place: the exit, which closes standard input, leaves the
// wake-up mailslot working to the end.
TEST_F(ScannerTest, StartedWithoutStandardInput) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  device_->ready = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, 0);
  std::string program = ZORPA_SC_PATH;
  std::string number = "1";
  char* argv[] = {program.data(), number.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid_, ZORPA_SC_PATH, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_TRUE(WaitFor([&] { return Initialised() || Exited(); }));
  ASSERT_TRUE(Initialised());
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 2));
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(5000), 0);
  EXPECT_EQ(device_->running, 0);
}

}  // namespace
