// vtx-runtime's view of the database: what a look reports, and the live
// view of a full HMP4040 drawn on a terminal of a fixed size, with the
// command feedback and the alarms always on screen and the channel list in
// pages.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/syserr.h"
#include "database/tag_pieces.h"
#include "database/time_util.h"
#include "platform/os_registry.h"
#include "runtime/rt_commands.h"
#include "runtime/rt_monitor.h"
#include "runtime/rt_site.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

// Fills a channel record and returns its first 216 bytes. The type goes in through the digital
// member even for the analogue types, so both kinds rely on the same byte. The flags word is
// copied in by offset, which needs no aligned pointer.
std::array<uint8_t, 216> Record(uint8_t type, const std::string& tag) {
  ChannelConfig c{};
  c.digital.type = type;
  tag_SetTag(c.bytes, tag.c_str());
  const uint32_t flags = 1;
  std::memcpy(c.bytes + kChanFlagsOffset, &flags, sizeof flags);
  std::array<uint8_t, 216> out{};
  std::memcpy(out.data(), c.bytes, out.size());
  return out;
}

// A full HMP4040: 16 AI, 12 DI, 16 AO and 8 DO channels, the statistics and
// the system-error table, served by this process as its scanner.
class RuntimeViewTest : public vtxtest::IsolatedTest {
 protected:
  // The order matters: the database is built before the devices are opened, the device record is
  // found only after that, and the monitor comes last, over a finished site and database.
  void SetUp() override {
    std::string error;
    // The codes here must match the tables built below: four channel tables, ST with its ten
    // statistics channels, and SY for the system errors.
    ASSERT_EQ(rt_ParseSite("device ZORPA_1\nname HMP4040 FULL\ntable ai AI\ntable di DI\n"
                           "table ao AO\ntable do DO\ntable dc ST 10\nsyser SY\n",
                           env_.root(), &site_, &error),
              0)
        << error;
    vtxtest::RtDevice dev;
    dev.print_name = "HMP4040 FULL";
    dev.directory = "ZORPA_1";
    dev.codes = {"AI", "DI", "AO", "DO", ""};
    dev.sixth_code = "ST";
    dev.scanner_pid = 4242;
    vtxtest::RuntimeDbDescription d;
    d.devices.push_back(dev);
    // Adds one table whose tags count outputs in groups of four: channel 6 of AO gets (6 - 1) / 4
    // + 1 = 2 and so OUT2_VSET6, while channel 3 of DO gets OUT1_SW3. The expected texts of the
    // tests quote these tags.
    const auto table = [&](const char* code, uint8_t type, int count, const char* what) {
      vtxtest::RtTable t;
      t.code = code;
      t.channels = static_cast<uint16_t>(count);
      for (int i = 1; i <= count; ++i)
        t.configs.push_back(
            Record(type, "OUT" + std::to_string((i - 1) / 4 + 1) + "_" + what + std::to_string(i)));
      d.tables.push_back(t);
    };
    table("AI", kChanTypeAI, 16, "V");
    table("DI", kChanTypeDI, 12, "ON");
    table("AO", kChanTypeAO, 16, "VSET");
    table("DO", kChanTypeDO, 8, "SW");
    vtxtest::RtTable stats;
    stats.code = "ST";
    stats.channels = 10;
    // The first two statistics channels are digital and the other eight analogue, the layout that
    // the counters test fills in the same order.
    for (int i = 0; i < 10; ++i)
      stats.configs.push_back(Record(i < 2 ? kChanTypeDO : kChanTypeAO, "S"));
    // The text is 7 + 1 + 8 = 16 characters, so the copy carries no terminating zero. It is the
    // wording for a high state, which the statistics note gives as the status.
    std::memcpy(stats.configs[0].data() + offsetof(ChannelConfig, digital.high_state_text),
                "ENABLED 10.0.0.7", 16);
    d.tables.push_back(stats);
    vtxtest::RtTable sy;
    sy.code = "SY";
    sy.channels = 1;
    // The system-error channel is filled by hand because, unlike the records from Record, it needs
    // a description and has no flags set. The description is the same print name that the tests
    // register with syserr_Register.
    ChannelConfig syc{};
    syc.digital.type = kChanTypeDO;
    tag_SetTag(syc.bytes, "ZORPA_1");
    tag_SetDescription(syc.bytes, "HMP4040 FULL");
    sy.configs.push_back({});
    std::memcpy(sy.configs[0].data(), syc.bytes, 216);
    d.tables.push_back(sy);
    d.processors.push_back({"SYSER", "SYSTEM ERRORS", "SY", 0, 1, 0, 1});
    d.errors = {8, false};
    ASSERT_TRUE(db_.Build(d));
    ASSERT_EQ(db_OpenDevices(), 0);
    DeviceRecord* rec = db_FindDevice("ZORPA", 1);
    ASSERT_NE(rec, nullptr);
    // These values are written straight into the opened record, in place of a scanner. The device
    // line of the view is expected to show them as "running ready" and "37 ms".
    rec->running = 1;
    rec->ready = 1;
    rec->scan_duration_ms = 37;
    monitor_ = std::make_unique<RtMonitor>(site_);
  }
  // Writes the time straight into the device's record. A negative offset gives a scan time that
  // has already passed.
  void SetNextScan(int32_t from_now_ms) {
    Timestamp t{};
    time_Now(&t);
    time_AddMs(&t, from_now_ms);
    std::memcpy(&db_FindDevice("ZORPA", 1)->next_scan, &t, sizeof t);
  }
  // Takes one look at the database and returns what it reports. Tests discard the result of a
  // first call, so that the state at the start is not taken for a change of their own.
  std::vector<RtNote> Poll() {
    std::vector<RtNote> notes;
    monitor_->Poll(&notes);
    return notes;
  }
  // Draws with the present time but takes no look itself, so a test that changes the database
  // calls Poll before it draws.
  std::vector<std::string> Render(int cols, int rows) const {
    Timestamp now{};
    time_Now(&now);
    return monitor_->Render(cols, rows, "vtx-runtime  objects /dev/shm/vtx-runtime.test", now);
  }
  // Searches row by row, so a text that wraps onto a second row is not found. Long messages are
  // therefore looked for on a terminal of 200 columns, or in rows joined together first.
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the monitor goes first, while the database and the
  // site still exist.
  RtSite site_;
  vtxtest::RuntimeDb db_;
  std::unique_ptr<RtMonitor> monitor_;
};

TEST_F(RuntimeViewTest, FitsAnEightyByTwentyFourTerminalWithFeedbackAndAlarmsInSight) {
  Poll();
  monitor_->Remember({RtNoteKind::kAlarm, "alarm: AI.1 OUT1_V1 alarm raised high"}, "10:00:00.000");
  // Thirty events are far more than the pane holds. Event 29 must be visible and event 26 not, so
  // the newest stay and at most three fit, while the older alarm keeps its own place.
  for (int i = 0; i < 30; ++i)
    monitor_->Remember({RtNoteKind::kEvent, "scanner: event " + std::to_string(i)}, "10:00:01.000");
  // Opens the feedback for a command; the answer remembered next belongs to it. A short answer
  // shares the command's row and loses its time there.
  monitor_->BeginFeedback("set AO 1 12");
  monitor_->Remember({RtNoteKind::kFeedback, "runtime: wrote 12.000 to AO.1"}, "10:00:02.000");
  // Channel and device notes are in their panes, not among the events.
  monitor_->Remember({RtNoteKind::kChannel, "AI.1 OUT1_V1 12.000"}, "10:00:03.000");

  const std::vector<std::string> view = Render(80, 24);
  for (auto& l : view) printf("|%-80s|\n", l.c_str());
  ASSERT_EQ(view.size(), 23u);  // the last row is the command line
  for (const std::string& line : view) EXPECT_LE(line.size(), 80u) << line;
  // A search backwards that may start only at position 0 is a test for the beginning of the line.
  // The same idiom is used throughout these tests.
  EXPECT_EQ(view[0].rfind("vtx-runtime", 0), 0u);
  EXPECT_NE(view[1].find("ZORPA_1 (HMP4040 FULL)  running ready  pid 4242  last scan took 37 ms"),
            std::string::npos)
      << view[1];
  EXPECT_TRUE(Has(view, "10:00:00.000 alarm: AI.1 OUT1_V1 alarm raised high"));
  EXPECT_EQ(view[22], "> set AO 1 12: runtime: wrote 12.000 to AO.1");
  EXPECT_TRUE(Has(view, "scanner: event 29"));
  EXPECT_FALSE(Has(view, "scanner: event 26"));
  EXPECT_FALSE(Has(view, "AI.1 OUT1_V1 12.000"));
  EXPECT_TRUE(Has(view, "channels page 1 of "));
  // The history keeps the command and its answer as separate entries, the answer with its time.
  // The channel note was remembered after both, yet it is not among the latest two.
  EXPECT_EQ(
      monitor_->Recent(2),
      (std::vector<std::string>{"> set AO 1 12", "10:00:02.000 runtime: wrote 12.000 to AO.1"}));
}

TEST_F(RuntimeViewTest, PagesShowEveryChannelOnce) {
  Poll();
  std::vector<std::string> seen;
  std::set<std::string> pages;
  int count = 0;
  // The limit of 20 only keeps a view that never reports its last page from looping for ever; the
  // loop normally ends at the break.
  for (int page = 0; page < 20; ++page) {
    const std::vector<std::string> view = Render(80, 24);
    // Every page starts with the heading of the table it shows.
    EXPECT_NE(view[2].rfind("  ", 0), 0u) << "page " << page + 1 << ": " << view[2];
    for (const std::string& line : view) {
      const size_t at = line.find("channels page ");
      // The label takes 14 characters and the cut leaves 8 more, enough for "10 of 12". Equal
      // labels fall together in the set, so its size tells whether each turn really gave a new
      // page.
      if (at != std::string::npos) pages.insert(line.substr(at, 22));
      // A channel row is two spaces, a two-letter code and a dot at index 4. The five characters
      // kept give "AI.1 " or "AI.16", so numbers of one and two digits stay distinct.
      if (line.size() > 4 && line.rfind("  ", 0) == 0 && line[4] == '.')
        seen.push_back(line.substr(2, 5));
    }
    ++count;
    // The rule with the page number is the eighth row from the bottom, index 15 of 23. The last
    // page is reached when its number equals the total.
    const std::string rule = view[view.size() - 8];
    if (rule.find("page " + std::to_string(page + 1) + " of " + std::to_string(page + 1)) !=
        std::string::npos)
      break;
    monitor_->TurnPage(1);
  }
  // 52 channels and the system-error channel, each once, in table order.
  std::set<std::string> unique(seen.begin(), seen.end());
  // 16 + 12 + 16 + 8 + 1 = 53. A row of the ten ST channels would match the pattern too and raise
  // the count, so this also shows that the statistics are not listed as channels.
  EXPECT_EQ(seen.size(), 53u);
  EXPECT_EQ(unique.size(), 53u);
  EXPECT_EQ(seen.front(), "AI.1 ");
  EXPECT_EQ(seen[51], "DO.8 ");
  EXPECT_EQ(seen.back(), "SY.1 ");
  EXPECT_EQ(static_cast<int>(pages.size()), count);
  EXPECT_GE(count, 5);
  // Past the last page it stays there; Tab starts again at the first.
  monitor_->TurnPage(1);
  EXPECT_TRUE(Has(Render(80, 24), "page " + std::to_string(count) + " of "));
  monitor_->TurnPage(1, true);
  EXPECT_TRUE(Has(Render(80, 24), "page 1 of "));
  // Turning back from the first page stays on it, as turning forward does on the last.
  monitor_->TurnPage(-1);
  EXPECT_TRUE(Has(Render(80, 24), "page 1 of "));
}

TEST_F(RuntimeViewTest, ASmallTerminalStillShowsTheFeedbackAndTheLastAlarm) {
  Poll();
  monitor_->Remember({RtNoteKind::kAlarm, "alarm: DO.1 raised"}, "10:00:00.000");
  monitor_->BeginFeedback("stop");
  // At 4 rows only three lines are left for everything, so other panes have to give way before the
  // alarm and the feedback do. The alarm with its time takes 31 characters and fits the 40 columns
  // uncut.
  for (const int rows : {4, 8, 12}) {
    const std::vector<std::string> view = Render(40, rows);
    EXPECT_EQ(view.size(), static_cast<size_t>(rows - 1)) << rows;
    for (const std::string& line : view) EXPECT_LE(line.size(), 40u) << rows << ": " << line;
    EXPECT_TRUE(Has(view, "alarm: DO.1 raised")) << rows << "\n" << ::testing::PrintToString(view);
    // With no answer yet, the row is the bare command, without the colon that would introduce one.
    EXPECT_EQ(view.back(), "> stop") << rows;
  }
}

TEST_F(RuntimeViewTest, ShowsTheNextScanOnlyWhileItIsAhead) {
  // A minute ahead leaves ample time for the look and the drawing, so the scan time cannot pass in
  // the middle of the test.
  SetNextScan(60000);
  Poll();
  EXPECT_NE(Render(120, 24)[1].find("next scan "), std::string::npos);
  // Published once at a reconfigure, then passed: stale, so not shown.
  SetNextScan(-1000);
  Poll();
  EXPECT_EQ(Render(120, 24)[1].find("next scan"), std::string::npos);
}

TEST_F(RuntimeViewTest, ReportsSystemErrorsInWordsAndNotTheScannersRegistration) {
  Poll();
  syserr_Register(kSysErrDriver, "HMP4040 FULL");
  std::vector<RtNote> notes = Poll();
  // Registering a source changes the system-error table but raises no error, so the next look must
  // not report one.
  for (const RtNote& n : notes) EXPECT_EQ(n.text.find("error:"), std::string::npos) << n.text;

  // The message carries only the low 12 bits of the code: 10054 - 2 * 4096 = 1862. The monitor has
  // to get back from 1862 to 10054 before it can word the cause.
  syserr_Report("CAN'T SCAN DEVICE -%04d", 10054 & 0xFFF, 0, 0);
  notes = Poll();
  bool reported = false;
  for (const RtNote& n : notes) {
    if (n.text ==
        "error: HMP4040 FULL: CAN'T SCAN DEVICE -1862 (error 10054, connection reset "
        "by the instrument)") {
      reported = true;
      EXPECT_EQ(n.kind, RtNoteKind::kEvent);
    }
    // The system-error processor's stamp is no configuration loaded.
    EXPECT_EQ(n.text.find("SY: configuration"), std::string::npos) << n.text;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(Has(Render(200, 24), "error HMP4040 FULL: CAN'T SCAN DEVICE -1862 (error 10054"));

  syserr_Clear();
  notes = Poll();
  reported = false;
  // Clearing is reported once as a note of its own, and the error's row then leaves the view.
  for (const RtNote& n : notes) reported |= n.text == "error: HMP4040 FULL: cleared";
  EXPECT_TRUE(reported);
  EXPECT_FALSE(Has(Render(200, 24), "error HMP4040 FULL"));
}

TEST_F(RuntimeViewTest, NamesTheStatisticsCounters) {
  Poll();
  DbValueTableView view{};
  void* seg = db_GetDataSegment("ST");
  ASSERT_EQ(db_CheckValueTable(seg, &view), 0);
  // In order: two states, then received bytes, packets, time-outs, errors and CRC errors, then
  // sent bytes, packets and errors. The equal packet counts of 24 are told apart only by their
  // place in the sentence.
  const float counts[10] = {0, 0, 810, 24, 1, 2, 0, 266, 24, 3};
  // Values and status are written under one lock, so a look that takes the lock cannot find new
  // counters beside an old status.
  ASSERT_EQ(shm_Lock(seg), 0);
  for (int i = 0; i < 10; ++i) std::memcpy(view.values + i, &counts[i], 4);
  const uint32_t on = kStatusState;
  std::memcpy(view.status, &on, 4);
  shm_Unlock(seg);
  std::string line;
  for (const RtNote& n : Poll())
    if (n.text.rfind("ST statistics:", 0) == 0) line = n.text;
  EXPECT_EQ(line,
            "ST statistics: status ENABLED 10.0.0.7; received 810 bytes in 24 packets, 1 "
            "time-outs, 2 errors, 0 CRC errors; sent 266 bytes in 24 packets, 3 errors");
}

// The device's own messages name its instrument: the address and port it
// was to reach, or the serial port and the device that port names; a cause
// is worded the same over either link.
TEST_F(RuntimeViewTest, TheDevicesMessagesNameItsInstrument) {
  HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, "", 0,
                              KEY_SET_VALUE, nullptr, &key, &disposition),
            0);
  // The map runs from the device to the port name, and the monitor must read it backwards to find
  // /dev/pts/77 for COM1. The length of 5 counts the terminating zero.
  ASSERT_EQ(os_RegSetValueEx(key, "/dev/pts/77", 0, REG_SZ,
                             reinterpret_cast<const uint8_t*>("COM1"), 5),
            0);
  os_RegCloseKey(key);
  const auto tcp = [](const char* address) {
    DeviceConfigArea a{};
    a.settings.connection = kConnectionEthernet;
    std::strncpy(a.settings.ip_address, address, sizeof a.settings.ip_address - 1);
    a.settings.tcp_port = 5025;
    return a;
  };
  const auto serial = [](const char* com) {
    DeviceConfigArea a{};
    a.settings.connection = kConnectionSerial;
    std::strncpy(a.settings.com_port, com, sizeof a.settings.com_port - 1);
    return a;
  };
  struct Case {
    const char* name;
    DeviceConfigArea area;
    int32_t code;
    const char* words;
  };
  // The words are compared only as the start of the cause, so an entry may stop early, as the last
  // two do. COM9 is not in the registry's map and falls back to /dev/ttyS8, one less than its
  // number.
  const Case cases[] = {
      {"Refused", tcp("10.0.0.7"), 10061, "connection refused: nothing listens at 10.0.0.7:5025"},
      {"Reset", tcp("10.0.0.7"), 10054, "connection reset by the instrument at 10.0.0.7:5025"},
      {"SilentTcp", tcp("10.0.0.7"), 10060, "the instrument did not answer in time: 10.0.0.7:5025"},
      {"SilentSerial", serial("COM1"), 1460,
       "the instrument did not answer in time: COM1 (/dev/pts/77)"},
      {"NoSuchPort", serial("COM9"), 2, "no such serial port: COM9 (/dev/ttyS8)"},
      {"PortGone", serial("COM1"), 1117, "the serial port has gone: COM1 (/dev/pts/77)"},
      {"NotDotted", tcp("hmp.local"), 10049, "the host 'hmp.local' is a name"},
      {"NoPlace", DeviceConfigArea{}, 10061, "connection refused: nothing listens at the"},
  };
  DeviceRecord* rec = db_FindDevice("ZORPA", 1);
  syserr_Register(kSysErrDriver, "HMP4040 FULL");
  Poll();
  for (const Case& c : cases) {
    // The settings go straight into the device's record, so the same monitor has to pick up a new
    // address or port at its next look.
    std::memcpy(rec->config_area, &c.area, sizeof c.area);
    syserr_Report("CAN'T INITIALISE DEVICE -%04d", c.code & 0xFFF, 0, 0);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", c.code & 0xFFF);
    // Code 2 gives "-0002 (error 2", as it fits in 12 bits, while 10061 gives "-1869 (error
    // 10061". Both forms of the number must be right.
    const std::string expected = std::string("error: HMP4040 FULL: CAN'T INITIALISE DEVICE -") +
                                 digits + " (error " + std::to_string(c.code) + ", " + c.words;
    bool found = false;
    for (const RtNote& n : Poll()) found |= n.text.rfind(expected, 0) == 0;
    EXPECT_TRUE(found) << c.name << ": " << expected;
    // Clearing and looking again puts the monitor back to no error, so the next case counts as a
    // new report.
    syserr_Clear();
    Poll();
  }

  // A table's error code, and the stop that clears it.
  std::memcpy(rec->config_area, &cases[0].area, sizeof cases[0].area);
  Poll();
  void* seg = db_GetDataSegment("AI");
  DbValueTableView view{};
  ASSERT_EQ(db_CheckValueTable(seg, &view), 0);
  // The error code and the status of every channel change under one lock. The monitor judges them
  // together, so a half-made change could be worded as the wrong event.
  const auto set_table = [&](uint16_t code, uint32_t status) {
    ASSERT_EQ(shm_Lock(seg), 0);
    view.table->error_code = code;
    for (uint32_t i = 0; i < view.channel_count; ++i) view.status[i] = status;
    shm_Unlock(seg);
  };
  // Each call takes a look of its own and uses up its notes, so one change can be checked for one
  // text only.
  const auto noted = [&](const std::string& text) {
    for (const RtNote& n : Poll())
      if (n.text == text) return true;
    return false;
  };
  set_table(10061, kStatusBad);
  EXPECT_TRUE(noted("AI: error code 10061 (connection refused: nothing listens at 10.0.0.7:5025)"));
  EXPECT_TRUE(Has(Render(200, 40),
                  "AI analogue inputs  error code 10061 (connection refused: nothing listens at "
                  "10.0.0.7:5025)"));
  // The code falls to 0 while the channels stay bad, which means a stop and not a recovery. With
  // values present, as further down, the same fall is reported as a scan without error.
  set_table(0, kStatusBad);
  EXPECT_TRUE(noted("AI: every channel marked bad as the scanner stops"));
  // The error is set again and looked at first, because a recovery is noted only as a change from
  // an error.
  set_table(10061, kStatusBad);
  Poll();
  set_table(0, kStatusHasValue);
  EXPECT_TRUE(noted("AI: scanned without error"));
}

// A line too long for the terminal is shortened after a whole word, and
// the help, asked for, shows whole above the command line.
TEST_F(RuntimeViewTest, LongLinesAreShortenedByWordsAndTheHelpShowsWhole) {
  Poll();
  const std::string alarm =
      "alarm: AI.1 OUT1_V1 alarm raised high, priority 100, drives the common alarm, value "
      "12.000 (WORKSTATION/operator)";
  monitor_->Remember({RtNoteKind::kAlarm, alarm}, "10:00:00.000");
  monitor_->BeginFeedback("help");
  std::string help = rt_CommandHelp();
  // Each line of the help becomes a note of its own; the text after the last newline is remembered
  // after the loop.
  for (size_t nl; (nl = help.find('\n')) != std::string::npos;) {
    monitor_->Remember({RtNoteKind::kFeedback, help.substr(0, nl)}, "10:00:01.000");
    help.erase(0, nl + 1);
  }
  monitor_->Remember({RtNoteKind::kFeedback, help}, "10:00:01.000");
  const std::vector<std::string> view = Render(80, 24);
  ASSERT_EQ(view.size(), 23u);
  std::string shown_alarm, feedback;
  for (const std::string& line : view) {
    EXPECT_LE(line.size(), 80u) << line;
    if (line.find("alarm: AI.1") != std::string::npos) shown_alarm = line;
  }
  const std::string full = "10:00:00.000 " + alarm;
  ASSERT_GE(shown_alarm.size(), 4u);
  EXPECT_EQ(shown_alarm.substr(shown_alarm.size() - 4), " ...") << shown_alarm;
  // Without the " ..." the row must be a prefix of the full text, and the character that follows
  // in the full text must be a space. Together they prove that no word was cut.
  const std::string kept = shown_alarm.substr(0, shown_alarm.size() - 4);
  EXPECT_EQ(full.rfind(kept, 0), 0u) << shown_alarm;
  EXPECT_EQ(full[kept.size()], ' ') << "cut between words: " << shown_alarm;
  // The feedback rows from the first that shows the command to the end.
  size_t first = view.size();
  for (size_t i = 0; i < view.size(); ++i)
    if (view[i].rfind("> help", 0) == 0) first = i;
  ASSERT_LT(first, view.size()) << ::testing::PrintToString(view);
  // The rows are joined with a space, so that "fault clear" is found even when it wraps between
  // its two words.
  for (size_t i = first; i < view.size(); ++i) feedback += view[i] + " ";
  EXPECT_EQ(feedback.find("..."), std::string::npos) << feedback;
  EXPECT_NE(feedback.find("fault clear"), std::string::npos) << feedback;
}

// On an instrument whose outputs have a current limit, a voltage and a
// switch, the live view's hint and the help give the three commands that
// make an output change where one can see it.
TEST_F(RuntimeViewTest, NamesTheCommandsThatMakeAVisibleChange) {
  Poll();
  const auto assign = [](const char* code, size_t channel, size_t offset, uint8_t quantity) {
    void* conf = db_GetConfSegment(code);
    ASSERT_NE(conf, nullptr);
    // Channels count from 1 and records are 216 bytes apart, so channel 5 starts 864 bytes into
    // the data.
    uint8_t* rec = static_cast<uint8_t*>(conf) + kDatabaseDataOffset + 216 * (channel - 1);
    rec[offset] = quantity;
    rec[offset + 1] = 2;  // output 2
  };
  assign("AO", 5, kChanAnalogHwOffset, kHwVoltage);
  assign("AO", 6, kChanAnalogHwOffset, kHwCurrent);
  // Both switches are assigned to output 2, and the lower one, DO 3, is the one named. The
  // assignment decides the output, not the tag, which reads OUT1_SW3.
  assign("DO", 3, kChanDigitalHwOffset, kHwOutputStatus);
  assign("DO", 4, kChanDigitalHwOffset, kHwOutputStatus);
  // The new assignments are not seen until the next look, so nothing is suggested yet.
  EXPECT_EQ(monitor_->VisibleChange(), "");
  Poll();
  EXPECT_EQ(monitor_->VisibleChange(),
            "set AO 6 0.5 (OUT2_VSET6, output 2's current limit), set AO 5 12 (OUT2_VSET5, its "
            "voltage) and set DO 3 on (OUT1_SW3, its switch) make output 2 read 12 V; the current "
            "limit first, for at 0 A the output stays at 0 V");
  std::string hint;
  for (const std::string& line : Render(80, 24)) hint += line + " ";
  EXPECT_NE(hint.find("type a command and Enter, such as set AO 6 0.5, set AO 5 12 and set DO 3 "
                      "on;"),
            std::string::npos)
      << hint;
}

}  // namespace
