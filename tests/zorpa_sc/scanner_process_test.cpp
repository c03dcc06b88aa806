// The scanner process's own rules: the saved-values timer, the next scan
// time, the driver prefix and device number of its command line, and what
// each wake-up code records.
#include "zorpa_sc/scanner_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "database/wake_mailslot.h"
#include "zorpa_sc/scanner_lifecycle.h"
#include "zorpa_sc/scanner_state.h"

namespace {

// A local time of day on some day (seconds counted as the stamps count).
Timestamp At(int hours, int minutes, int seconds, int ms = 0) {
  constexpr int32_t kDay = 1700006400;  // a midnight, 2023-11-15
  // Hours may run to 24: At(24, 0, 0) is kDay + 86400, the following midnight, which the
  // day-change case of the next scan time relies on.
  return Timestamp{kDay + hours * 3600 + minutes * 60 + seconds, static_cast<int16_t>(ms), 0};
}

// Both parts go into the text, so a failing comparison prints seconds and milliseconds. The last
// member of Timestamp is left out and so is not compared.
std::string Text(const Timestamp& t) {
  return std::to_string(t.seconds) + "." + std::to_string(t.milliseconds);
}

struct TimerCase {
  const char* name;
  Timestamp now;
  bool due;
  Timestamp timer_after;
};

void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class SaveTimerTest : public ::testing::TestWithParam<TimerCase> {};

// The timer starts at 12:00:00 in each case with a period of 60000 ms. When no save is due the
// timer must stay as it was, since moving it would push the next save further away.
TEST_P(SaveTimerTest, SavesWhenDueAndMovesTheTimer) {
  const TimerCase& c = GetParam();
  Timestamp timer = At(12, 0, 0);
  EXPECT_EQ(scan_SaveTimerDue(&c.now, &timer, 60000), c.due ? 1 : 0);
  EXPECT_EQ(Text(timer), Text(c.timer_after));
}

// A late save moves the timer on the whole-minute grid instead of to now plus a period: at
// 12:01:10 it goes to 12:02:00, not 12:02:10, and after a five-minute gap to 12:06:00, so missed
// periods give one save. After a clock set far back it restarts from now, 11:58:30 plus 60 s
// giving 11:59:30.
INSTANTIATE_TEST_SUITE_P(
    Rate60s, SaveTimerTest,
    ::testing::Values(TimerCase{"HalfAPeriodBefore", At(11, 59, 30), false, At(12, 0, 0)},
                      TimerCase{"OnTheTimer", At(12, 0, 0), false, At(12, 0, 0)},
                      TimerCase{"ExactlyOnePeriodBefore", At(11, 59, 0), false, At(12, 0, 0)},
                      TimerCase{"Late", At(12, 1, 10), true, At(12, 2, 0)},
                      TimerCase{"OnTheNextTick", At(12, 1, 0), true, At(12, 2, 0)},
                      TimerCase{"ThreeMinutesLate", At(12, 5, 0), true, At(12, 6, 0)},
                      // The clock was set back by more than a period.
                      TimerCase{"FarAhead", At(11, 58, 30), true, At(11, 59, 30)}),
    [](const auto& info) { return std::string(info.param.name); });

// With no period to add, the timer becomes now itself, so a pass one millisecond later is due
// again.
TEST(SaveTimerTest, ZeroRateSavesAtEveryPass) {
  Timestamp timer = At(12, 0, 0);
  const Timestamp now = At(12, 0, 0, 1);
  EXPECT_EQ(scan_SaveTimerDue(&now, &timer, 0), 1);
  EXPECT_EQ(Text(timer), Text(now));
}

struct NextScanCase {
  int32_t rate;
  Timestamp now;
  Timestamp next;
};

void PrintTo(const NextScanCase& c, std::ostream* os) {
  *os << "rate " << c.rate << " at " << Text(c.now);
}

class NextScanTest : public ::testing::TestWithParam<NextScanCase> {};

TEST_P(NextScanTest, AlignsToTheRate) {
  const NextScanCase& c = GetParam();
  EXPECT_EQ(Text(scan_NextScanTime(&c.now, c.rate)), Text(c.next));
}

// The 7 s case counts from midnight: 10:00:05.5 is second 36005.5 of the day and the next multiple
// of 7 is 36008, 10:00:08. The 90 s case expects the whole minute 10:17:00, not the next multiple
// of 90 from midnight, 10:16:30. A zero or negative rate returns now unchanged, milliseconds
// included.
INSTANTIATE_TEST_SUITE_P(
    Examples, NextScanTest,
    ::testing::Values(NextScanCase{1000, At(10, 15, 30, 250), At(10, 15, 31)},
                      NextScanCase{90000, At(10, 15, 30, 250), At(10, 17, 0)},
                      NextScanCase{7000, At(10, 0, 5, 500), At(10, 0, 8)},
                      NextScanCase{1000, At(23, 59, 59, 900), At(24, 0, 0)},
                      NextScanCase{0, At(10, 15, 30, 250), At(10, 15, 30, 250)},
                      NextScanCase{-5, At(10, 15, 30, 250), At(10, 15, 30, 250)}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct PrefixCase {
  const char* program;
  bool found;
  const char* prefix;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.program; }

class DriverPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// Both kinds of slash end the directory part, so an underscore in my_dir does not count. X_Y_sc
// shows that the last underscore is the one that cuts, and the prefix is compared just where one
// is expected.
TEST_P(DriverPrefixTest, TakesTheFileNameUpToItsLastUnderscore) {
  std::string prefix;
  EXPECT_EQ(scan_DriverPrefix(GetParam().program, &prefix), GetParam().found);
  if (GetParam().found) {
    EXPECT_EQ(prefix, GetParam().prefix);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DriverPrefixTest,
                         ::testing::Values(PrefixCase{"C:\\bin\\ZORPA_sc.exe", true, "ZORPA"},
                                           PrefixCase{"/opt/vtx/ZORPA_sc", true, "ZORPA"},
                                           PrefixCase{"ZORPA_sc", true, "ZORPA"},
                                           PrefixCase{"/opt/my_dir/ZORPAsc", false, ""},
                                           PrefixCase{"C:\\my_dir\\ZORPAsc", false, ""},
                                           PrefixCase{"/opt/a_b/X_Y_sc", true, "X_Y"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Leading blanks and a sign are taken, and reading stops at the first character that is no digit.
// No digits gives 0, so a result of 0 does not tell "abc" from "0" or "65536". The value wraps: -1
// becomes 65535 and 4294967297, which is 2^32 + 1, becomes 1.
TEST(DeviceNumberTest, LeadingDecimalModulo65536) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"1", 1},      {"65536", 0}, {"65537", 1}, {"0", 0},          {" 12abc", 12}, {"+7", 7},
      {"-1", 65535}, {"abc", 0},   {"", 0},      {"4294967297", 1}, {"00003", 3}};
  for (const auto& [text, number] : cases) EXPECT_EQ(scan_ParseDeviceNumber(text), number) << text;
}

TEST(DirectoryNameTest, OnePathComponentOnly) {
  for (const char* ok : {"ZORPA1", "ZORPA_1", "a.b"})
    EXPECT_EQ(scan_IsPlainDirectoryName(ok), 1) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "/abs"})
    EXPECT_EQ(scan_IsPlainDirectoryName(bad), 0) << bad;
}

// The handler is called directly, without a mailslot, and its effects are read from the
// process-wide scan_state. Scan codes are counted, two giving 2, while the other requests are
// flags set to 1.
TEST(WakeHandlerTest, RecordsEachRequest) {
  scan_state.running.store(1);
  scan_state.pending_scans.store(0);
  scan_OnMessage(kWakeScan);
  scan_OnMessage(kWakeScan);
  // These codes must leave the count, the reconfigure flag and running as they are.
  for (int32_t other : {301, kWakeValuesWritten, kWakeSlotSignal, 200003}) scan_OnMessage(other);
  EXPECT_EQ(scan_state.pending_scans.load(), 2);
  EXPECT_EQ(scan_state.reconfigure_requested, 0);
  EXPECT_EQ(scan_state.running.load(), 1);
  scan_OnMessage(kWakeReconfigure);
  scan_OnMessage(kWakeResetCounters);
  scan_OnMessage(kWakeInitialiseValues);
  EXPECT_EQ(scan_state.reconfigure_requested, 1);
  EXPECT_EQ(scan_state.reset_counters_requested, 1);
  EXPECT_EQ(scan_state.initialise_values_requested, 1);
  scan_OnMessage(kWakeStop);
  EXPECT_EQ(scan_state.running.load(), 0);
}

}  // namespace
