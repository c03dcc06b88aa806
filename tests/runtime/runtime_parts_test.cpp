// vtx-runtime's parts in process: the site file, the texts of alarm records
// and status words, the commands, and set-point writes into a device-owned
// table, which wake its scanner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/wake_mailslot.h"
#include "platform/os_process.h"
#include "runtime/rt_commands.h"
#include "runtime/rt_events.h"
#include "runtime/rt_site.h"
#include "runtime/runtime_db.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

// One text uses every kind of setting, with lower-case codes and uneven spacing, to show what the
// parser normalises as well as what it reads.
TEST(RuntimeSite, ReadsEverySetting) {
  RtSite s;
  std::string error;
  ASSERT_EQ(rt_ParseSite("# demo\nroot cfg\ndevice ZORPA_3\ndriver ZORPA\nnumber 3\n"
                         "name   Hmp 4040  A   # comment\ntable ai ai\ntable dc ST 20\n"
                         "syser sy\nderived on\nerrors 4\n",
                         "/base", &s, &error),
            0)
      << error;
  // A relative root is joined to the base directory passed in, and DeviceDir() adds the device's
  // name to that.
  EXPECT_EQ(s.root, "/base/cfg");
  EXPECT_EQ(s.DeviceDir(), "/base/cfg/ZORPA_3");
  EXPECT_EQ(s.number, 3);
  // The name is put in capitals and loses the comment and the blanks before it, while the two
  // blanks inside it stay.
  EXPECT_EQ(s.print_name, "HMP 4040  A") << "as the runtime's records hold it";
  ASSERT_EQ(s.tables.size(), 2u);
  EXPECT_EQ(s.tables[0].code, "AI");
  // -1 stands for a table line without a count; rt_DescribeSite then takes the number of channels
  // from the length of the channel file.
  EXPECT_EQ(s.tables[0].channels, -1);
  // The dc table reads as kind 5. It is the one given a count here, and the rows of refused
  // settings show that it cannot do without one.
  EXPECT_EQ(s.tables[1].kind, 5);
  EXPECT_EQ(s.syser_code, "SY");
  EXPECT_TRUE(s.derived);
  EXPECT_EQ(s.errors, 4u);
}

// Each text breaks one rule, and the message must name the line at fault as well as the reason.
TEST(RuntimeSite, RefusesBadSettingsWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"table ai AI\n", "names no device"},
      {"device ZORPA_1\nnumber 0\n", "line 2: number"},
      {"device ZORPA_1\nnumber 65536\n", "line 2: number"},
      {"device ../etc\n", "line 1: device"},
      {"device ABCDEFGHIJKL\n", "line 1: device"},
      {"device ZORPA_1\ntable xx AI\n", "line 2: unknown table kind"},
      {"device ZORPA_1\ntable ai A_\n", "line 2: a table code"},
      {"device ZORPA_1\ntable ai AI 0\n", "line 2: a channel count"},
      {"device ZORPA_1\ntable dc ST\n", "line 2: the dc table needs"},
      {"device ZORPA_1\ntable ai AI\ntable ai AJ\n", "line 3: a second ai"},
      {"device ZORPA_1\ntable ai AI\ntable di ai\n", "share a code"},
      {"device ZORPA_1\nname 1234567890123456789012345\n", "line 2: name"},
      {"device ZORPA_1\nname\n", "line 2: name"},
      {"device ZORPA_1\ncolour red\n", "line 2: unknown setting"},
      // What the runtime's records (its device list, the capture files, a
      // list reply) cannot hold.
      {"device ZORPA_100\nnumber 100\n", "line 2: number takes a device number from 1 to 99"},
      {"device ZORPA_1\ntable ai A1\n", "line 2: a table code is two letters"},
      {"device ZORPA_1\ntable dc 12 10\n", "line 2: a table code is two letters"},
      {"device ZORPA_1\nsyser S1\n", "line 2: syser takes a table code of two letters"},
      {"device ZORPA_1\nname PSU, BENCH 2\n", "line 2: a print name holds no ','"},
      {"device ZORPA_1\nname PSU;2\n", "line 2: a print name holds no ';'"},
      {"device ZORPA_1\nname PSU\t\x01\n", "line 2: a print name holds no control"},
      {"# the bench\ndevice PSU\n", "line 2: the device's directory is ZORPA_1"},
      {"device zorpa_1\n", "line 1: the device's directory is ZORPA_1"},
      {"device ZORPA_1\nnumber 2\n", "line 1: the device's directory is ZORPA_2"},
      {"device ZORPA_1\ndriver HMP\n", "line 1: the device's directory is HMP_1"},
  };
  for (const Case& c : cases) {
    // A new site and message per row, so nothing parsed earlier carries over.
    RtSite s;
    std::string error;
    EXPECT_EQ(rt_ParseSite(c.text, "/b", &s, &error), -1) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
  }
}

TEST(RuntimeEvents, DescribesARecordAndRefusesAMalformedOne) {
  // Zeroed first, so the names copied in below without a terminator still end in a null.
  EventRecord r{};
  std::memcpy(r.code, "A1", 2);
  // The channel field carries a flag beside the number; the text must give them apart, as "A1.3"
  // and "channel bad".
  r.channel = 3 | kEventChannelBad;
  r.flags = (200u << kEventPriorityShift) | kEventFlagDriveCommon | kEventFlagHigh |
            kEventFlagNumeric | kEventAlarmRaised;
  // A marker in place of a number, which has to come out as "no value" and not as a float made
  // from its bits.
  r.value_bits = kEventNoValue;
  std::memcpy(r.computer, "HOST", 4);
  std::memcpy(r.user, "OPERATOR", 8);
  // Knows a tag for A1.3 only. An empty string means no tag, and the text then leaves the name
  // out.
  const auto tags = [](const std::string& code, int ch) {
    return code == "A1" && ch == 3 ? std::string("OUT1_V") : std::string();
  };
  EXPECT_EQ(rt_DescribeRecord(&r, sizeof r, tags),
            "A1.3 OUT1_V alarm raised high, channel bad, priority 200, drives the common alarm, "
            "no value (HOST/OPERATOR)");
  // With no high flag the text says low, and with a priority of zero and no common-alarm flag it
  // leaves both parts out.
  r.flags = kEventWarningCleared;
  r.channel = 1;
  const float v = 2.5f;
  // The field holds the bit pattern of a float, so it is filled by copying bytes, not by a
  // conversion to an integer.
  std::memcpy(&r.value_bits, &v, 4);
  std::memset(r.computer, 'X', sizeof r.computer);  // unterminated: read within the field
  EXPECT_EQ(rt_DescribeRecord(&r, sizeof r, nullptr),
            "A1.1 warning cleared low, value 2.500 (XXXXXXXXXXXXXXXX/OPERATOR)");
  // A record whose length does not fit yields a description of the fault in place of fields.
  EXPECT_EQ(rt_DescribeRecord(&r, 295, nullptr), "malformed record of 295 bytes");
}

// A known code gets its words in brackets, and an unknown one such as 4711 comes back as the bare
// number.
TEST(RuntimeEvents, ErrorCodesInWords) {
  EXPECT_EQ(rt_CodeText(10054), "10054 (connection reset by the instrument)");
  EXPECT_EQ(rt_CodeText(183), "183 (already exists)");
  EXPECT_EQ(rt_CodeText(4711), "4711");
  // A value the supply refused: its error number without the sign.
  EXPECT_EQ(rt_CodeText(222), "222 (the supply refused the value: data out of range (-222))");
  struct Case {
    const char* message;
    const char* explained;  // null: unchanged
  };
  // The scanner's number is the code modulo 4096: 10054 - 2 * 4096 = 1862, and likewise 10061
  // gives 1869 and 10060 gives 1868. The cut cannot be undone by arithmetic, so only an ending
  // that matches a known code is explained. A message is left as it is when the number is zero,
  // has no minus sign or does not have exactly four digits.
  const Case cases[] = {
      // The scanner's messages carry the code cut to 12 bits.
      {"CAN'T SCAN DEVICE -1862",
       "CAN'T SCAN DEVICE -1862 (error 10054, connection reset by the "
       "instrument)"},
      {"CAN'T INITIALISE DEVICE -1869",
       "CAN'T INITIALISE DEVICE -1869 (error 10061, connection refused: nothing listens at the "
       "instrument's address and port)"},
      {"CAN'T SCAN DEVICE -1868",
       "CAN'T SCAN DEVICE -1868 (error 10060, the instrument did not answer in time)"},
      {"CAN'T INITIALISE VALUES - 0002", "CAN'T INITIALISE VALUES - 0002 (error 2, not found)"},
      {"CAN'T ACCESS CONFIG DIR -0005", "CAN'T ACCESS CONFIG DIR -0005 (error 5, access denied)"},
      {"CAN'T SCAN DEVICE -0000", nullptr},
      {"CAN'T SCAN DEVICE -1870", nullptr},   // no known code ends so
      {"CAN'T SCAN DEVICE -10054", nullptr},  // the scanner's codes have four digits
      {"CAN'T SCAN DEVICE 1862", nullptr},
      {"Element 'ScanRate' at line 3: not a number", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rt_ExplainMessage(c.message), c.explained != nullptr ? c.explained : c.message)
        << c.message;
}

TEST(RuntimeEvents, StatusWordsInWords) {
  EXPECT_EQ(rt_StatusWords(0), "");
  // kStatusHasValue has no word of its own, so an ordinary reading adds nothing to the text.
  EXPECT_EQ(rt_StatusWords(kStatusBad | kStatusHasValue), "bad");
  // The sense of kStatusNoAck is inverted in the text: "unacknowledged" appears when an alarm
  // lacks the bit, as the next check shows, and not when it is set.
  EXPECT_EQ(rt_StatusWords(kStatusAlarm | kStatusAlarmHigh | kStatusNoAck), "alarm high");
  EXPECT_EQ(rt_StatusWords(kStatusAlarm), "alarm low unacknowledged");
  // Alarms and warnings without their high bit are called low, but an event without its high bit
  // is just "event".
  EXPECT_EQ(rt_StatusWords(kStatusWarning | kStatusEvent), "warning low event");
  EXPECT_EQ(rt_StatusWords(kStatusWarning | kStatusWarningHigh | kStatusEvent | kStatusEventHigh),
            "warning high event high");
}

TEST(RuntimeCommands, ParsesRequestsAndRefusesTheRest) {
  // A blank line is no command, which differs from an invalid one.
  EXPECT_EQ(rt_ParseCommand("  ").type, RtCommandType::kNone);
  EXPECT_EQ(rt_ParseCommand("Reconfigure").type, RtCommandType::kReconfigure);
  EXPECT_EQ(rt_ParseCommand("init").type, RtCommandType::kInitialiseValues);
  // A word left over after a complete command makes it invalid, so nothing is run on a partial
  // match.
  EXPECT_EQ(rt_ParseCommand("stop now").type, RtCommandType::kInvalid);
  const RtCommand c = rt_ParseCommand("set ao 2 12.5");
  EXPECT_EQ(c.type, RtCommandType::kSet);
  EXPECT_EQ(c.code, "AO");
  EXPECT_EQ(c.channel, 2);
  // The value stays text, because whether it must be a number or on/off depends on the table, and
  // rt_WriteOutput decides that later.
  EXPECT_EQ(c.value, "12.5");
  // Channels count from 1, all three arguments are needed, and a table code is exactly two
  // letters.
  for (const char* bad : {"set AO 0 1", "set AO x 1", "set AO 1", "set AO1 1 1", "set O1 1 1", "jump"})
    EXPECT_EQ(rt_ParseCommand(bad).type, RtCommandType::kInvalid) << bad;
}

TEST(RuntimeCommands, PipeFaults) {
  // The prefix may hold a comma. All that follows the code is the message: its inner double blank
  // is kept and the trailing one is dropped.
  RtCommand c = rt_ParseCommand("fault DL,LOG2 error 1465 Element  Port: bad ");
  ASSERT_EQ(c.type, RtCommandType::kFault);
  EXPECT_EQ(c.fault.prefix, "DL,LOG2");
  EXPECT_EQ(c.fault.action, RtFaultAction::kError);
  EXPECT_EQ(c.fault.code, 1465);
  EXPECT_EQ(c.fault.text, "Element  Port: bad");
  c = rt_ParseCommand("fault QE delay 250");
  ASSERT_EQ(c.type, RtCommandType::kFault);
  EXPECT_EQ(c.fault.action, RtFaultAction::kDelay);
  EXPECT_EQ(c.fault.delay_ms, 250u);
  const struct {
    const char* line;
    RtFaultAction action;
  } plain[] = {{"fault QE close", RtFaultAction::kClose},
               {"fault QE Empty", RtFaultAction::kEmpty},
               {"fault TL oversize", RtFaultAction::kOversize}};
  // Action words are read without regard to case, as "Empty" shows.
  for (const auto& p : plain) {
    c = rt_ParseCommand(p.line);
    EXPECT_EQ(c.type, RtCommandType::kFault) << p.line;
    EXPECT_EQ(c.fault.action, p.action) << p.line;
  }
  EXPECT_EQ(rt_ParseCommand("fault clear").type, RtCommandType::kClearFaults);
  // An error needs a code that is not negative, a delay needs a time, and 600001 ms, just over ten
  // minutes, is too long. A word after "close" is refused as well.
  for (const char* bad : {"fault", "fault QE", "fault QE error", "fault QE error -1",
                          "fault QE error x", "fault QE delay", "fault QE delay 600001",
                          "fault QE close now", "fault QE explode"})
    EXPECT_EQ(rt_ParseCommand(bad).type, RtCommandType::kInvalid) << bad;
}

// The decoder gets one byte at a time, as from a terminal, and has to remember where it is in an
// escape sequence.
TEST(RuntimeKeys, DecodesTheTerminalsKeys) {
  struct Case {
    const char* name;
    const char* bytes;
    std::vector<RtKey> keys;
    std::string text;
  };
  // The letter after a sequence shows that it ended at the right byte. In "\x1b[15~q" the first
  // five bytes are swallowed and only q is text; one byte too few would leave a ~ in the command
  // line. Carriage return and line feed each count as Enter, so "\r\n" gives two.
  const Case cases[] = {
      {"Text", "set", {RtKey::kText, RtKey::kText, RtKey::kText}, "set"},
      {"Enter", "a\r\n", {RtKey::kText, RtKey::kEnter, RtKey::kEnter}, "a"},
      {"Erase", "\x7f\b", {RtKey::kErase, RtKey::kErase}, ""},
      {"PageUp", "\x1b[5~", {RtKey::kPageUp}, ""},
      {"PageDown", "\x1b[6~x", {RtKey::kPageDown, RtKey::kText}, "x"},
      {"Tab", "\t", {RtKey::kNextPage}, ""},
      // Other sequences leave nothing in the command line.
      {"ArrowUp", "\x1b[Ay", {RtKey::kText}, "y"},
      {"ApplicationArrow", "\x1bOBz", {RtKey::kText}, "z"},
      {"F5", "\x1b[15~q", {RtKey::kText}, "q"},
      {"AltKey", "\x1bxw", {RtKey::kText}, "w"},
      {"ControlChar", "\x01", {}, ""},
  };
  for (const Case& c : cases) {
    // A new decoder per row, since an unfinished sequence would otherwise swallow the start of the
    // next one.
    RtKeyDecoder decoder;
    std::vector<RtKey> keys;
    std::string text;
    for (const char* p = c.bytes; *p != '\0'; ++p) {
      char ch = 0;
      const RtKey k = decoder.Feed(*p, &ch);
      // kNone is the answer for bytes inside a sequence and for ignored control characters; it is
      // not recorded as a key.
      if (k == RtKey::kNone) continue;
      keys.push_back(k);
      if (k == RtKey::kText) text += ch;
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// The channel files of a device directory: an 8-byte head and whole
// 216-byte records, or refused with the file and its length.
class RuntimeChannelFileTest : public vtxtest::IsolatedTest {
 protected:
  // Builds a device directory whose ai file has the given length and runs the site through the
  // parser and rt_DescribeSite. The table line gives no count, so the number of channels has to
  // come from the file.
  int Describe(size_t ai_length, std::string* error) {
    const std::string dir = env_.path("cfg/ZORPA_1");
    vtxtest::WriteFile(dir + "/config", std::string(705, '\0'));
    vtxtest::WriteFile(dir + "/ai", std::string(ai_length, '\0'));
    RtSite site;
    EXPECT_EQ(rt_ParseSite("root cfg\ndevice ZORPA_1\ntable ai AI\n", env_.root(), &site, error), 0);
    vtxrt::RuntimeDbDescription d;
    std::vector<RtConfigStamp> stamps;
    const int rc = rt_DescribeSite(site, 1, &d, &stamps, error);
    // Reset to -1 on a refusal, so the count of an earlier row cannot pass for this one.
    channels_ = rc == 0 ? d.tables.at(0).channels : -1;
    return rc;
  }
  int channels_ = -1;
};

TEST_F(RuntimeChannelFileTest, TakesWholeRecordsAndRefusesAnyOtherLength) {
  struct Case {
    size_t length;
    int channels;       // -1: refused
    const char* error;  // part of the message
  };
  // The lengths lie around whole records: 8 + 216 = 224 is one channel, 223 is one byte short of
  // it, and 8 + 432 + 1 = 441 is one byte past two. An empty file and a bare head are reported as
  // holding no channel, while 7 bytes are a wrong length.
  const Case cases[] = {
      {8 + 216, 1, ""},
      {8 + 3 * 216, 3, ""},
      {8, -1, "holds no channel"},
      {0, -1, "holds no channel"},
      {7, -1, "ZORPA_1/ai is 7 bytes long"},
      {8 + 215, -1, "ZORPA_1/ai is 223 bytes long"},
      {8 + 2 * 216 + 1, -1, "ZORPA_1/ai is 441 bytes long"},
  };
  for (const Case& c : cases) {
    std::string error;
    const int rc = Describe(c.length, &error);
    EXPECT_EQ(rc == 0 ? channels_ : -1, c.channels) << c.length << ": " << error;
    // Accepted rows give an empty part, which find matches in any string, so this check bites only
    // on refusals.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.length << ": " << error;
  }
}

// The wake handler is a plain function and cannot carry state, so the count is global.
std::atomic<int> g_woken{0};
// Counts only the code for written values; other wake-ups do not disturb the tests.
int CountWake(int32_t code) {
  if (code == kWakeValuesWritten) ++g_woken;
  return 0;
}

class RuntimeWriteTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    // This process is the scanner that owns the device's tables.
    vtxtest::RtDevice dev;
    // The position in this list is the kind of table. The second and fifth places are empty, so
    // the device has no table there.
    dev.codes = {"A1", "", "O1", "Q1", ""};
    // The wake-up goes to the process entered here; with another id, CountWake would not see it.
    dev.scanner_pid = os_GetCurrentProcessId();
    const auto table = [](const char* code, std::vector<std::array<uint8_t, 216>> configs) {
      vtxtest::RtTable t;
      t.code = code;
      t.channels = static_cast<uint16_t>(configs.size());
      t.configs = std::move(configs);
      return t;
    };
    const vtxtest::RtTable ai = table("A1", {record(kChanTypeAI)});
    const vtxtest::RtTable ao = table("O1", {record(kChanTypeAO), record(kChanTypeAO)});
    const vtxtest::RtTable dq = table("Q1", {record(kChanTypeDO)});
    vtxtest::RuntimeDbDescription d;
    d.devices.push_back(dev);
    d.tables = {ai, ao, dq};
    ASSERT_TRUE(db_.Build(d));
    // The counter outlives a test in the same process, so it starts from zero before the handler
    // goes in.
    g_woken = 0;
    // A null result alone is no failure, since there may be no earlier handler to return; errno
    // has to be set as well.
    ASSERT_FALSE(wake_Install(CountWake) == nullptr && errno != 0);
  }
  void TearDown() override { wake_Uninstall(); }
  // A channel record that is zero but for its type at byte 24 and its enabled flag.
  static std::array<uint8_t, 216> record(uint8_t type) {
    std::array<uint8_t, 216> r{};
    r[24] = type;
    r[kChanFlagsOffset] = 1;  // enabled
    return r;
  }
  vtxtest::RuntimeDb db_;
};

TEST_F(RuntimeWriteTest, WritesOutputsAndWakesTheOwner) {
  std::string message;
  ASSERT_EQ(rt_WriteOutput("O1", 2, "12.5", &message), 0) << message;
  EXPECT_EQ(message, "wrote 12.500 to O1.2");
  DbValueTableView view{};
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("O1"), &view), 0);
  float v = 0;
  // Channels count from 1 and the value array from 0, so O1.2 is at values + 1.
  std::memcpy(&v, view.values + 1, 4);
  EXPECT_EQ(v, 12.5f);
  ASSERT_EQ(rt_WriteOutput("Q1", 1, "ON", &message), 0) << message;
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("Q1"), &view), 0);
  // The view now points at Q1. A digital output shows in the state bit of its status word.
  EXPECT_EQ(view.status[0] & kStatusState, 1u);
  // One wake for each successful write. The count is read without waiting, so the wake must have
  // been handled by the time rt_WriteOutput returns.
  EXPECT_EQ(g_woken.load(), 2);
}

TEST_F(RuntimeWriteTest, RefusesWhatIsNoOutput) {
  struct Case {
    const char* code;
    int channel;
    const char* value;
    const char* error;
  };
  // The rows cover an input table, a channel past the last, a decimal comma that must not be read
  // as 1, a word that is neither on nor off, and an unknown table.
  const Case cases[] = {
      {"A1", 1, "1", "A1.1 is not an output"}, {"O1", 3, "1", "O1 has channels 1 to 2"},
      {"O1", 1, "1,5", "O1.1 takes a number"}, {"Q1", 1, "maybe", "Q1.1 takes on or off"},
      {"ZZ", 1, "1", "no table ZZ"},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(rt_WriteOutput(c.code, c.channel, c.value, &message), -1) << c.error;
    // rfind from position 0 matches only at the start, so the message must begin with this text.
    EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
  }
  // A refused write must not wake the scanner.
  EXPECT_EQ(g_woken.load(), 0);
}

}  // namespace
