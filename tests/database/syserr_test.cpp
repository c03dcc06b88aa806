/*
 * Checks how system errors reach the shared error table, the SYSER channels and the event log.
 * Build sets up a runtime database with the table qv_errors and the channel table SY; a test
 * registers a type and name, reports or clears, and then reads the raw bytes back. Registering
 * selects the entry that later reports and clears of the process work on, so it has to come first.
 * Changes are also recognised by the signals counted on the segments, which shows when a call
 * should have stayed silent. The last tests cover the event log and its file replacement on
 * Windows 9x.
 */
#include "database/syserr.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/db_directory.h"
#include "database/platform_info.h"
#include "database/product_name.h"
#include "database/tag_pieces.h"
#include "platform/os_process.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

using vtxtest::RtErrors;
using vtxtest::RtLogger;
using vtxtest::RtProcessor;
using vtxtest::RtTable;
using vtxtest::RuntimeDb;
using vtxtest::RuntimeDbDescription;

constexpr uint32_t kEntries = 4;

// Makes one 216-byte channel record. Byte 24 holds the type; the default 3 is a digital output,
// the kind an error entry can be bound to.
std::array<uint8_t, 216> Channel(const char* tag, const char* description, uint8_t type = 3) {
  std::array<uint8_t, 216> r{};
  tag_SetTag(r.data(), tag);
  tag_SetDescription(r.data(), description);
  r[24] = type;
  r[28] = 1;  // enabled
  return r;
}

struct Entry {
  uint8_t type;
  std::string name;
  std::string message;
};

class SysErr : public vtxtest::IsolatedTest {
 protected:
  // SYSER with table SY, whose channels carry the entry names as Descriptions.
  void Build(std::vector<std::array<uint8_t, 216>> channels, RtErrors errors = {kEntries, false},
             std::vector<RtLogger> loggers = {}) {
    RuntimeDbDescription desc;
    desc.processors = {{"ALARM", "Alarms", "AL", 0, 1, 0, 0},
                       {"SYSER", "Errors", "SY", 0, 1, 0, 0}};
    desc.loggers = std::move(loggers);
    desc.errors = errors;
    RtTable sy;
    sy.code = "SY";
    // The size is taken before the vector is moved away on the next line; in the other order it
    // would be read from a moved-from vector.
    sy.channels = static_cast<uint16_t>(channels.size());
    sy.configs = std::move(channels);
    desc.tables = {sy};
    ASSERT_TRUE(db_.Build(desc));
  }

  uint8_t* data(const std::string& segment) const {
    return static_cast<uint8_t*>(db_.segment(segment)) + 128;
  }
  // Derived from the data length and not from the stored count, so it stays right when a test
  // corrupts the count. One entry costs 57 bytes in the older table and 386 in the newer one, 443
  // together, after a 4-byte count.
  uint32_t capacity() const {
    uint32_t length;
    std::memcpy(&length, static_cast<uint8_t*>(db_.segment("qv_errors")) + 112, 4);
    return (length - 4) / 443;
  }
  Entry entry(uint32_t i) const {
    // The newer entries follow the whole older table: with capacity 4, entry 1 starts at 4 + 228 +
    // 386 = 618. Each has 1 byte of type, 130 of name and 255 of message. strnlen keeps a full
    // field without terminator from running into the next.
    const uint8_t* e = data("qv_errors") + 4 + 57 * capacity() + 386 * i;
    return {
        e[0], std::string(reinterpret_cast<const char*>(e + 1), strnlen((const char*)e + 1, 130)),
        std::string(reinterpret_cast<const char*>(e + 131), strnlen((const char*)e + 131, 255))};
  }
  Entry legacy(uint32_t i) const {
    // Older entries have 1 byte of type, 25 of name and 31 of message, 57 in total.
    const uint8_t* e = data("qv_errors") + 4 + 57 * i;
    return {e[0],
            std::string(reinterpret_cast<const char*>(e + 1), strnlen((const char*)e + 1, 25)),
            std::string(reinterpret_cast<const char*>(e + 26), strnlen((const char*)e + 26, 31))};
  }
  // Signals of slot 0 counted in the first 32-bit slot, which nobody waits on.
  uint16_t signals(const std::string& segment) const {
    const auto* seg = static_cast<const uint8_t*>(db_.segment(segment));
    uint32_t slots;
    std::memcpy(&slots, seg + 120, 4);
    uint16_t pending;
    // A signal on a free slot is counted and not sent, so the difference between two readings is
    // the number of signals in between.
    std::memcpy(&pending, seg + slots + 60 + 6, 2);
    return pending;
  }
  uint32_t state(uint32_t channel) const {
    uint32_t s;
    std::memcpy(&s, data("qv_SY") + 20 + 4 * channel, 4);
    return s;
  }
  // Returns the full 32 bytes, NULs included, so that leftovers of a longer earlier text would be
  // noticed; compare with Padded.
  std::string text(uint32_t channel, size_t offset) const {
    return std::string(reinterpret_cast<const char*>(data("qv_SY_conf") + 216 * channel + offset),
                       32);
  }
  // Expects at most 32 characters; with more, the unsigned subtraction would wrap.
  static std::string Padded(const std::string& s) { return s + std::string(32 - s.size(), '\0'); }

  RuntimeDb db_;
};

TEST_F(SysErr, RegisterReportRepeatClear) {
  Build({Channel("E1", "Other"), Channel("E2", "HMP Supply")});
  const uint16_t before = signals("qv_errors");
  // The name matches the channel "HMP Supply" regardless of case, which binds channel 1 and leaves
  // channel 0 alone. The entry keeps the spelling passed in.
  syserr_Register(kSysErrDriver, "hmp supply");
  EXPECT_EQ(entry(0).type, kSysErrDriver);
  EXPECT_EQ(entry(0).name, "hmp supply");
  EXPECT_EQ(entry(0).message, "");
  EXPECT_EQ(signals("qv_errors"), before + 1);

  // Reporting often happens while the caller still needs errno, so the calls must leave it as it
  // was.
  errno = 4711;
  syserr_Report("CAN'T SCAN DEVICE -%04d", 5, 0, 0);
  EXPECT_EQ(errno, 4711);
  EXPECT_EQ(entry(0).message, "CAN'T SCAN DEVICE -0005");
  EXPECT_EQ(signals("qv_errors"), before + 2);
  EXPECT_EQ(state(1) & 1, 1u);
  EXPECT_EQ(state(0) & 1, 0u);
  EXPECT_EQ(text(1, 32), Padded("CAN'T SCAN DEVICE -0005"));
  EXPECT_EQ(text(1, 97), Padded("CAN'T SCAN DEVICE -0005"));
  const ValueTable* vt = reinterpret_cast<const ValueTable*>(data("qv_SY"));
  EXPECT_NE(vt->config_time.seconds, 0);

  // The same message again, in any case, changes nothing and signals nobody.
  const uint16_t conf_signals = signals("qv_SY_conf");
  syserr_Report("can't scan device -%04d", 5, 0, 0);
  EXPECT_EQ(signals("qv_errors"), before + 2);
  EXPECT_EQ(signals("qv_SY_conf"), conf_signals);
  EXPECT_EQ(entry(0).message, "CAN'T SCAN DEVICE -0005");

  // An empty message clears; the channel keeps its texts.
  errno = 17;
  syserr_Report("", 0, 0, 0);
  EXPECT_EQ(errno, 17);
  EXPECT_EQ(entry(0).message, "");
  EXPECT_EQ(signals("qv_errors"), before + 3);
  EXPECT_EQ(state(1) & 1, 0u);
  EXPECT_EQ(text(1, 32), Padded("CAN'T SCAN DEVICE -0005"));
  // The message is already empty, so nothing changes and no signal is sent.
  syserr_Clear();
  EXPECT_EQ(signals("qv_errors"), before + 3);
}

TEST_F(SysErr, LongMessagesAreCutAndStoredEachTime) {
  Build({Channel("E1", "HMP")});
  syserr_Register(kSysErrDriver, "HMP");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('A' + i % 26));
  // 100 characters go in, 80 are stored in the entry and 32 in each channel text.
  syserr_ReportText(hundred.c_str());
  EXPECT_EQ(entry(0).message, hundred.substr(0, 80));
  EXPECT_EQ(text(0, 32), hundred.substr(0, 32));  // full: no terminator
  EXPECT_EQ(text(0, 97), hundred.substr(0, 32));
  const uint16_t n = signals("qv_errors");
  // Repeats are recognised by comparing the new text with the stored one. The full 100 characters
  // differ from the stored 80, so the report is written and signalled again.
  syserr_ReportText(hundred.c_str());  // never equal to its cut copy
  EXPECT_EQ(signals("qv_errors"), n + 1);

  const std::string long_text(300, 'x');
  syserr_ReportText(long_text.c_str());
  EXPECT_EQ(entry(0).message, std::string(80, 'x'));
}

TEST_F(SysErr, FormatsOnlyIntegersAndShowsEverythingElseLiterally) {
  Build({});
  syserr_Register(kSysErrDriver, "HMP");
  struct Case {
    const char* format;
    int32_t a, b, c;
    const char* shown;
  };
  // At most three integers are available. Conversions of other kinds are copied as they stand and
  // use up no argument, so in the first row %d still gets 7. Short sizes cut the value: 70000 -
  // 65536 = 4464 for %hd, and 257 becomes 1 for %hhu. A null expectation marks the huge width,
  // whose output is cut to 80 zeros.
  const Case cases[] = {
      {"%s%n %p %d", 7, 0, 0, "%s%n %p 7"},
      {"%d %d %d %d", 1, 2, 3, "1 2 3 %d"},
      {"[%5d][%-5d][%05d]", 42, 42, 42, "[   42][42   ][00042]"},
      {"[%+d][% d][%.3u]", 42, 42, 7, "[+42][ 42][007]"},
      {"%#x %X %o", 255, 255, 255, "0xff FF 377"},
      {"%i %#o%c", -3, 8, 65, "-3 010%c"},
      {"%u %ld %hd", -1, 7, 70000, "4294967295 7 4464"},
      {"%hhu%%", 257, 0, 0, "1%"},
      {"%*d %lld %I64d %", 3, 4, 5, "%*d %lld %I64d %"},
      {"100% sure %-s", 0, 0, 0, "100% sure %-s"},
      {"%0999999999d|", 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    syserr_Report(c.format, c.a, c.b, c.c);
    if (c.shown != nullptr) {
      EXPECT_EQ(entry(0).message, c.shown) << c.format;
    } else {
      EXPECT_EQ(entry(0).message, std::string(80, '0')) << c.format;
    }
  }
  // A text for showing unchanged is never formatted at all.
  syserr_ReportText("XML: 50%d %s %n");
  EXPECT_EQ(entry(0).message, "XML: 50%d %s %n");
}

TEST_F(SysErr, EntriesAreFoundByTypeAndName) {
  Build({});
  syserr_Register(kSysErrDriver, "HMP");
  syserr_Report("first", 0, 0, 0);
  // Another process of the same type and name takes over the entry.
  EXPECT_EQ(vtxtest::RunInChild([] {
              syserr_Register(kSysErrDriver, "hmp");
              syserr_Report("second %d", 2, 0, 0);
              return 0;
            }),
            0);
  EXPECT_EQ(entry(0).message, "second 2");
  EXPECT_EQ(entry(0).name, "hmp");
  // The type is part of the key: the same name under another type gets the next entry.
  syserr_Register(kSysErrLogger, "HMP");
  EXPECT_EQ(entry(1).type, kSysErrLogger);
  syserr_Register(9, "A");
  syserr_Register(9, "B");
  EXPECT_EQ(entry(3).name, "B");

  // A full table registers nothing; reports and clears then do nothing.
  syserr_Register(9, "C");
  const uint16_t n = signals("qv_errors");
  syserr_Report("lost", 0, 0, 0);
  syserr_Clear();
  EXPECT_EQ(signals("qv_errors"), n);
  for (uint32_t i = 0; i < kEntries; ++i) EXPECT_NE(entry(i).message, "lost");
}

TEST_F(SysErr, CountsBeyondTheDataAreNotSearched) {
  Build({}, {2, false});
  uint8_t* d = data("qv_errors");
  // The count claims far more entries than the data holds, so the search has to stop at the data
  // length, after two entries.
  const uint32_t huge = 0x7FFFFFF0;
  std::memcpy(d, &huge, 4);
  syserr_Register(kSysErrDriver, "A");
  syserr_Register(kSysErrDriver, "B");
  syserr_Register(kSysErrDriver, "C");  // no third entry in the data
  syserr_Report("x", 0, 0, 0);
  EXPECT_EQ(entry(0).name, "A");
  EXPECT_EQ(entry(1).name, "B");
  EXPECT_EQ(entry(1).message, "");
  // A count that no table can hold is refused without a crash.
  const uint32_t negative = 0xFFFFFFFF;
  // Entry "A" still exists, but with this count the table is not searched at all, so the report of
  // "y" has no entry to go to.
  std::memcpy(d, &negative, 4);
  syserr_Register(kSysErrDriver, "A");
  syserr_Report("y", 0, 0, 0);
  EXPECT_EQ(entry(0).message, "");
}

TEST_F(SysErr, RestartShowsTheErrorTheChannelStillHolds) {
  auto ch = Channel("E1", "HMP");
  // Prepares a channel as an earlier run would leave it: text in the record and, below, bit 0 of
  // its state set. Registering then copies the text into the fresh entry, and a later clear can
  // switch the channel off.
  std::memcpy(ch.data() + 32, "DEVICE OFFLINE", 14);
  Build({ch});
  const uint32_t on = 1;
  std::memcpy(data("qv_SY") + 20, &on, 4);
  syserr_Register(kSysErrDriver, "HMP");
  EXPECT_EQ(entry(0).message, "DEVICE OFFLINE");
  syserr_Clear();
  EXPECT_EQ(entry(0).message, "");
  EXPECT_EQ(state(0) & 1, 0u);
}

TEST_F(SysErr, LoggerChannelsUseTheirDerivedNames) {
  // "EXP TrendLogger1" is longer than 15: Tag "EXP TrendLogger", Description "1".
  Build({Channel("X", "TrendLogger1"), Channel("EXP TrendLogger", "1"), Channel("S", "Short")},
        {kEntries, false}, {{"Short", 1, 0}, {"TrendLogger1", 1, 0}});
  syserr_Register(kSysErrExportLogger, "TrendLogger1");
  syserr_Report("export failed", 0, 0, 0);
  EXPECT_EQ(state(0) & 1, 0u);
  EXPECT_EQ(state(1) & 1, 1u);

  syserr_Register(kSysErrLogger, "Short");
  syserr_Report("log failed", 0, 0, 0);
  EXPECT_EQ(state(2) & 1, 1u);
}

TEST_F(SysErr, OnlyADigitalOutputIsBound) {
  // Type 2 instead of 3: the name matches, but the channel must not be bound. The entry itself
  // still gets the message.
  Build({Channel("A1", "HMP", 2)});
  syserr_Register(kSysErrDriver, "HMP");
  const std::string before = text(0, 32);
  syserr_Report("failed", 0, 0, 0);
  EXPECT_EQ(entry(0).message, "failed");
  EXPECT_EQ(text(0, 32), before);
  EXPECT_EQ(state(0), 0u);
}

TEST_F(SysErr, OlderTableTakesTheLastFreeEntryThatFits) {
  Build({Channel("E1", "A Long Device Print Name X")}, {3, true});
  // Data length 171: entry 2 would run 4 bytes past it, so entry 1 is the last.
  syserr_Register(kSysErrDriver, "A Long Device Print Name X");
  // The name field keeps 24 characters and a terminator. The channel is nevertheless found by the
  // full name, as its state shows below.
  EXPECT_EQ(legacy(1).name, "A Long Device Print Name");
  EXPECT_EQ(legacy(2).name, "");
  syserr_Report("CAN'T RECONFIGURE DEVICE -%04d AGAIN", 12, 0, 0);
  // The formatted text is cut to 30 characters plus a terminator, which drops " AGAIN".
  EXPECT_EQ(legacy(1).message, "CAN'T RECONFIGURE DEVICE -0012");
  EXPECT_EQ(state(0) & 1, 1u);
  syserr_Clear();
  EXPECT_EQ(legacy(1).message, "");
  EXPECT_EQ(state(0) & 1, 0u);
}

TEST_F(SysErr, WithoutTheTableNothingHappens) {
  RuntimeDbDescription desc;
  // Leaves out the error table, so each call has to return quietly and keep errno.
  desc.without_errors = true;
  ASSERT_TRUE(db_.Build(desc));
  syserr_Register(kSysErrDriver, "HMP");
  errno = 99;
  syserr_Report("x %d", 1, 0, 0);
  EXPECT_EQ(errno, 99);
  syserr_Clear();
}

class EventLog : public vtxtest::IsolatedTest {};

TEST_F(EventLog, ErrorsGoToTheEventLogAsData) {
  errno = 3;
  // The text is data and not a format: %s stays as it is, and the line break becomes a space so
  // that the report remains one line.
  evlog_ReportError(".", 1, "config.xml - line 3: bad %s\nvalue");
  EXPECT_EQ(errno, 3);
  char user[64];
  // Goes in as the buffer size and comes back as the length of the name, which is used below.
  uint32_t size = sizeof(user);
  ASSERT_EQ(os_GetUserName(user, &size), 1);
  EXPECT_EQ(vtxtest::ReadFile(env_.path("eventlog.txt")),
            std::string(prod_GetProductName()) + ": error 0 102 " + std::string(user, size) +
                ": config.xml - line 3: bad %s value\n");
}

TEST_F(EventLog, Windows9xAppendsToTheProductLog) {
  os_TestSetPlatformId(1);
  ASSERT_EQ(os_GetPlatformId(), kPlatformWin9x);
  const std::string dir = env_.path("root") + "/";
  vtxtest::WriteFile(dir + "keep", "");
  // The log path is the directory and the product name simply joined, so the value needs its
  // trailing slash.
  setenv("VTX_", dir.c_str(), 1);
  evlog_ReportError(".", 1, "first");
  evlog_ReportError(".", 1, "second");
  const std::string log = vtxtest::ReadFile(dir + prod_GetProductName() + ".log");
  // "HH:MM:SS MM/DD/YY " before each text, no line break between reports.
  auto is_stamp = [](const std::string& t) {
    // A 9 in the pattern accepts any digit; other characters must match exactly. The pattern is 18
    // characters long.
    const std::string shape = "99:99:99 99/99/99 ";
    if (t.size() != shape.size()) return false;
    for (size_t k = 0; k < t.size(); ++k)
      if (shape[k] == '9' ? !std::isdigit(static_cast<unsigned char>(t[k])) : t[k] != shape[k])
        return false;
    return true;
  };
  // Two stamps of 18 plus 5 and 6 characters of text make 47. This is fatal because the pieces
  // below are cut at fixed places: the second stamp at 18 + 5 = 23, the second text at 41.
  ASSERT_EQ(log.size(), 2 * 18 + 11) << log;
  EXPECT_TRUE(is_stamp(log.substr(0, 18))) << log;
  EXPECT_EQ(log.substr(18, 5), "first");
  EXPECT_TRUE(is_stamp(log.substr(23, 18))) << log;
  EXPECT_EQ(log.substr(41), "second");
}

}  // namespace
