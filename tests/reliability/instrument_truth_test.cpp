// The faults that make a scanner publish a value the supply does not hold,
// each played on purpose by hmp-sim with a real supply's timing, over TCP
// and over a pseudo-terminal, against the real ZORPA_sc:
// - the line loses what the supply was told (a connection reset, a serial
//   dropout) and a query goes again: it selects its output again first;
// - a setting lost with the line, or whose reading of the error queue is
//   late or lost, is never shown good and goes again until confirmed;
// - a line damaged on its way in (the selection of a setting) leaves no
//   output shown good with a value it no longer holds;
// - an error left in the queue before the scanner opened the link is not
//   taken for its first setting's answer.
// Every value published good is held against the simulator's true state,
// the line log shows no query or setting without its selection after a
// loss, and no alarm record is sent for a transition that did not happen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "published_truth.h"
#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;
using Clock = std::chrono::steady_clock;

// How old a published reading may be: its scan, with a query's retry.
constexpr int kReadingAgeMs = 4000;

// The set-up every case starts from: output 1 on at 5 V, output 2 off at
// 2 V, output 3 on at 9 V, on the channels of truthtest::ThreeOutputs().
constexpr float kVolts[3] = {5.0f, 2.0f, 9.0f};
constexpr bool kOn[3] = {true, false, true};

// What a case changes while its fault is armed.
enum class Change { kNone, kOutput3Off, kOutput2To40V, kOutput1To2661mV };

struct TruthCase {
  const char* name;
  bool serial;
  const char* fault;
  Change change;
  // A line the scanner must send at least twice (the lost or unconfirmed
  // setting, sent again), or null.
  const char* sent_again;
};

void PrintTo(const TruthCase& c, std::ostream* os) { *os << c.name; }

class InstrumentTruthTest : public ScannerTest, public ::testing::WithParamInterface<TruthCase> {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    ScannerSetup setup = WithAlarmProcessor();
    setup.serial = GetParam().serial;
    setup.channels = {4, 3, 3, 3};
    setup.sim_extra = {"--latency", simtest::kRealLatency};
    ASSERT_NO_FATAL_FAILURE(Prepare(setup));
    layout_ = truthtest::ThreeOutputs();
    WriteChannels("ai", layout_.ai);
    WriteChannels("di", layout_.di);
    WriteChannels("ao", layout_.ao);
    WriteChannels("do", layout_.dout);
    slot_ = os_CreateMailslot("\\\\.\\mailslot\\xalarms", 0, 0, os_GetSecurityAttributes());
    ASSERT_GE(slot_, 0) << errno;
  }
  void TearDown() override {
    if (slot_ >= 0) os_CloseHandle(slot_);
    ScannerTest::TearDown();
  }

  // The set-up in place and published.
  void Settle() {
    for (uint32_t i = 0; i < 3; ++i) {
      truthtest::WriteSetPoint(i, kVolts[i]);
      truthtest::WriteSwitch(i, kOn[i]);
    }
    Send(kWakeScan);
    ASSERT_TRUE(WaitFor([&] { return AllGood() && Table(kAI).values[2] == 9.0f; })) << Message();
  }
  bool AllGood() {
    if (!Message().empty() || device_->busy != 0) return false;
    for (const char* code : {kAI, kDI, kAO, kDO}) {
      const DbValueTableView t = Table(code);
      for (uint32_t i = 0; i < t.channel_count; ++i)
        if ((t.status[i] & kStatusBad) != 0) return false;
    }
    return true;
  }

  // The alarm records of the digital inputs.
  std::vector<std::string> DigitalAlarms() {
    std::vector<std::string> records;
    for (;;) {
      EventRecord r{};
      uint32_t got = 0;
      if (os_ReadMailslot(slot_, &r, sizeof r, &got, -1) != 0 || got != sizeof r) break;
      if (std::memcmp(r.code, kDI, 2) == 0)
        records.push_back("channel " + std::to_string(r.channel & 0x7FFF) + " kind " +
                          std::to_string(r.flags & 7));
    }
    return records;
  }

  truthtest::Layout layout_;
  int slot_ = -1;
};

TEST_P(InstrumentTruthTest, NothingIsPublishedGoodThatTheSupplyDoesNotHold) {
  const TruthCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_NO_FATAL_FAILURE(Settle());
  DigitalAlarms();  // those of the start, when output 1 was off
  const int64_t settled = simtest::NowMs();

  truthtest::Sampler sampler;
  ASSERT_EQ(simtest::Control(ctl_, c.fault), "ok");
  switch (c.change) {
    case Change::kNone: break;
    case Change::kOutput3Off: truthtest::WriteSwitch(2, false); break;
    case Change::kOutput2To40V: truthtest::WriteSetPoint(1, 40.0f); break;
    case Change::kOutput1To2661mV: truthtest::WriteSetPoint(0, 2.661f); break;
  }
  const size_t sent_before = c.sent_again != nullptr ? Count(c.sent_again) : 0;
  {
    const ScanClock clock(pid_, std::chrono::milliseconds(250));
    // The fault has struck, and the scanner has got over it: five scans
    // since, and none failing now.
    ASSERT_TRUE(WaitFor([&] {
      if (!Message().empty() || device_->busy != 0) return false;
      const std::string log = LogText();
      size_t at = log.find(" FAULT ");
      if (at == std::string::npos) return false;
      size_t queries = 0;
      while ((at = log.find(" RX MEAS:VOLT?\n", at + 1)) != std::string::npos) ++queries;
      return queries >= 15;
    })) << Message();
  }
  const std::vector<truthtest::Snapshot> samples = sampler.Stop();
  const std::string log = LogText();
  const std::vector<simtest::SimState> states = simtest::StatesOf(log);
  ASSERT_FALSE(states.empty());
  const std::vector<std::string> wrong =
      truthtest::WrongValues(layout_, samples, states, kReadingAgeMs, settled);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
  const std::vector<std::string> unselected = truthtest::QueriesWithoutSelection(log);
  EXPECT_TRUE(unselected.empty()) << "first: " << unselected.front();
  // Output 1 stayed on and output 2 off: their alarms never had cause.
  EXPECT_EQ(DigitalAlarms(), std::vector<std::string>{});
  if (c.sent_again != nullptr) {
    EXPECT_GE(Count(c.sent_again), sent_before + 2) << c.sent_again;
  }

  // Where the case ends up, as the supply holds it.
  const simtest::SimState& now = states.back();
  switch (c.change) {
    case Change::kNone: break;
    case Change::kOutput3Off:
      EXPECT_FALSE(now.outputs[2].on);
      EXPECT_TRUE(
          WaitFor([&] { return (Table(kDO).status[2] & (kStatusBad | kStatusState)) == 0; }));
      break;
    case Change::kOutput2To40V:
      // Refused, and so confirmed: bad with the supply's number.
      EXPECT_EQ(now.outputs[1].volts, 2.0);
      EXPECT_NE(Table(kAO).status[1] & kStatusBad, 0u);
      EXPECT_EQ(Table(kAO).table->error_code, 222);
      break;
    case Change::kOutput1To2661mV:
      EXPECT_EQ(now.outputs[0].volts, 2.661);
      EXPECT_EQ(now.outputs[2].volts, 9.0);
      EXPECT_EQ(Table(kAO).status[0] & kStatusBad, 0u);
      EXPECT_EQ(Table(kAO).status[2] & kStatusBad, 0u);
      break;
  }
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InstrumentTruthTest,
    ::testing::Values(
        // The reset comes as the selection of output 2 arrives, the serial
        // dropout swallows the selection of output 1 and its query.
        TruthCase{"TcpResetAtASelection", false, "fault drop on INST OUT2 times 1", Change::kNone,
                  nullptr},
        TruthCase{"SerialDropoutOfASelection", true, "fault dropout 300 on INST OUT1 times 1",
                  Change::kNone, nullptr},
        // The switch is lost with the connection, or with the line.
        TruthCase{"TcpResetAtASetting", false, "fault drop on OUTP:STAT OFF times 1",
                  Change::kOutput3Off, "OUTP:STAT OFF"},
        TruthCase{"SerialDropoutOfASetting", true, "fault dropout 300 on INST OUT3 times 1",
                  Change::kOutput3Off, "OUTP:STAT OFF"},
        // A refusal whose reading comes late, or never.
        TruthCase{"TcpLateRefusal", false, "fault late 1500 on SYST:ERR? times 1",
                  Change::kOutput2To40V, "VOLT 40.000000"},
        TruthCase{"SerialLateRefusal", true, "fault late 1500 on SYST:ERR? times 1",
                  Change::kOutput2To40V, "VOLT 40.000000"},
        TruthCase{"TcpLostRefusal", false, "fault noreply on SYST:ERR? times 1",
                  Change::kOutput2To40V, "VOLT 40.000000"},
        TruthCase{"SerialLostRefusal", true, "fault noreply on SYST:ERR? times 1",
                  Change::kOutput2To40V, "VOLT 40.000000"},
        // The selection of output 1 damaged: its set-point goes to output 3,
        // selected last by the readings.
        TruthCase{"TcpDamagedSelection", false, "fault damage on INST OUT1 times 1",
                  Change::kOutput1To2661mV, "VOLT 2.661000"},
        TruthCase{"SerialDamagedSelection", true, "fault damage on INST OUT1 times 1",
                  Change::kOutput1To2661mV, "VOLT 2.661000"}),
    [](const auto& info) { return std::string(info.param.name); });

// An error left in the supply's queue before the scanner opens the link (a
// refusal whose reading was lost with an earlier connection) is not taken
// for the answer to the scanner's first setting.
class StaleErrorTest : public ScannerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleErrorTest, TheQueueIsEmptiedAtOpening) {
  ScannerSetup setup;
  setup.serial = GetParam();
  setup.sim_extra = {"--latency", simtest::kRealLatency};
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  {
    int err = 0;
    simtest::Stream s =
        GetParam() ? simtest::OpenPty(sim_.pty(), &err) : simtest::ConnectTcp(sim_.port(), &err);
    ASSERT_TRUE(s.ok()) << std::strerror(err);
    ASSERT_TRUE(s.Send("VOLT 99\n*IDN?\n"));
    ASSERT_NE(s.ReadLine(), "");
  }
  Take();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const Lines lines = Take();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            Lines({"SYST:MIX", "*IDN?", "*CLS", "INST OUT1"}));
  EXPECT_EQ(Table(kAO).status[0] & kStatusBad, 0u);
  EXPECT_EQ(Table(kAO).table->error_code, 0);
  EXPECT_EQ(Table(kDO).status[0] & kStatusBad, 0u);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, StaleErrorTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Serial" : "Tcp");
});

}  // namespace
