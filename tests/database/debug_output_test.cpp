#include "database/debug_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/db_directory.h"
#include "database/product_name.h"
#include "platform/os_event.h"
#include "platform/os_registry.h"
#include "support/peer_process.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "ZORPA_1";

class DebugOutput : public vtxtest::IsolatedTest {
 protected:
  static std::string KeyPath() {
    return std::string("SOFTWARE\\Quenvald\\") + prod_GetProductName();
  }

  // Stores the bytes of a text value as given (terminated unless told not).
  static void SetValue(const std::string& name, const std::string& text, bool terminated = true,
                       const std::string& device = kName) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, "", 0, KEY_ALL_ACCESS,
                                nullptr, &key, &disposition),
              0);
    const uint32_t size = static_cast<uint32_t>(text.size() + (terminated ? 1 : 0));
    ASSERT_EQ(os_RegSetValueEx(key, (device + name).c_str(), 0, REG_SZ,
                               reinterpret_cast<const uint8_t*>(text.c_str()), size),
              0);
    os_RegCloseKey(key);
  }

  std::string Debugger() const { return vtxtest::ReadFile(env_.path("debugger.txt")); }
  std::string Log(const char* file = "debug.log") const {
    return vtxtest::ReadFile(env_.path(file));
  }

  // Waits for the registry's signal of a change; false after 10 s.
  static bool WaitForChange(const DebugLog& log) {
    return log.ChangeEvent() >= 0 && os_WaitForEvent(log.ChangeEvent(), 10000) == kOsWaitObject0;
  }
};

TEST_F(DebugOutput, DebugValueSwitchesOnAndOff) {
  const struct {
    const char* text;  // nullptr: no value
    bool on;
  } cases[] = {{nullptr, false}, {"on", true}, {"On1", true}, {"ON", true},   {"oN, please", true},
               {"OFF", false},   {"1", false}, {"", false},   {" ON", false}, {"O", false}};
  for (const auto& c : cases) {
    if (c.text != nullptr) SetValue("_Debug", c.text);
    DebugLog log(kName);
    EXPECT_EQ(log.SwitchedOn(), c.on) << (c.text ? c.text : "(missing)");
    EXPECT_EQ(log.Outputs(), c.on ? kDebugDebugger : 0) << (c.text ? c.text : "(missing)");
    EXPECT_EQ(log.IsActive(), c.on);
  }
}

TEST_F(DebugOutput, DebugTypeAddsConsoleAndFile) {
  SetValue("_Debug", "ON");
  SetValue("_DebugFile", env_.path("debug.log"));
  const struct {
    const char* text;  // nullptr: no value
    uint8_t outputs;
  } cases[] = {{nullptr, kDebugDebugger},
               {"CON,FILE", kDebugDebugger | kDebugConsole | kDebugFile},
               {"FILE", kDebugDebugger | kDebugFile},
               {"xxCONxx", kDebugDebugger | kDebugConsole},
               {"con", kDebugDebugger},
               {"file", kDebugDebugger}};
  for (const auto& c : cases) {
    if (c.text != nullptr) SetValue("_DebugType", c.text);
    fs::remove(env_.path("debug.log"));
    DebugLog log(kName);
    EXPECT_EQ(log.Outputs(), c.outputs) << (c.text ? c.text : "(missing)");
    EXPECT_EQ(fs::exists(env_.path("debug.log")), (c.outputs & kDebugFile) != 0);
  }
}

TEST_F(DebugOutput, ConsoleAndFileGetTheTextsDebuggerGetsLines) {
  SetValue("_Debug", "ON");
  SetValue("_DebugType", "CON,FILE");
  SetValue("_DebugFile", env_.path("debug.log"));
  const std::string console = env_.path("console.txt");
  // The console is standard error: let a child write into a file.
  const int rc = vtxtest::RunInChild([&] {
    const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 1;
    DebugLog log(kName);
    log.Write("abc");
    log.Write("def\n");
    log.Write("%s %n %x\n");  // a text, never a format
    log.Print("");
    log.Write(nullptr);
    return log.Outputs() == (kDebugDebugger | kDebugConsole | kDebugFile) ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(vtxtest::ReadFile(console), "abcdef\n%s %n %x\n");
  EXPECT_EQ(Log(), "abcdef\n%s %n %x\n");
  EXPECT_EQ(Debugger(), "ZORPA_1 : abcdef\nZORPA_1 : %s %n %x\n");
}

// On a disk with little room a text that does not fit leaves nothing of
// itself in the file or the debugger output, and the next text follows
// the last whole one.
TEST_F(DebugOutput, ATextThatDoesNotFitLeavesNoFragment) {
  SetValue("_Debug", "ON");
  SetValue("_DebugType", "FILE");
  SetValue("_DebugFile", env_.path("debug.log"));
  const int rc = vtxtest::WithFileSizeLimit(64, [&] {
    DebugLog log(kName);
    log.Write("INST OUT1\n");
    log.Write((std::string(200, 'x') + "\n").c_str());
    log.Write("VOLT?\n");
    return log.Outputs() == (kDebugDebugger | kDebugFile) ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Log(), "INST OUT1\nVOLT?\n");
  EXPECT_EQ(Debugger(), "ZORPA_1 : INST OUT1\nZORPA_1 : VOLT?\n");
}

TEST_F(DebugOutput, DebuggerLinesStayWithin4999Characters) {
  SetValue("_Debug", "ON");
  DebugLog log(kName);
  const std::string prefix = "ZORPA_1 : ";

  std::string text(6000, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  text.back() = '\n';
  log.Write(text.c_str());
  std::string out = Debugger();
  ASSERT_EQ(out.size(), kDebugLineMax);
  EXPECT_EQ(out, prefix + text.substr(text.size() - (kDebugLineMax - prefix.size())));

  // A full line gets its last two characters replaced by the line end.
  fs::remove(env_.path("debugger.txt"));
  log.Write(std::string(5000, 'x').c_str());
  log.Write("more");
  log.Write("\n");
  out = Debugger();
  ASSERT_EQ(out.size(), kDebugLineMax);
  EXPECT_EQ(out, prefix + std::string(kDebugLineMax - prefix.size() - 2, 'x') + "\r\n");

  // Several texts make one line; the next line starts afresh.
  fs::remove(env_.path("debugger.txt"));
  log.Write("a");
  log.Write("");
  log.Write("b\n");
  log.Write("c\n");
  EXPECT_EQ(Debugger(), prefix + "ab\n" + prefix + "c\n");
}

TEST_F(DebugOutput, OtherValuesApplyOnlyWhenSwitchedBetweenOnAndOff) {
  SetValue("_Debug", "ON");
  SetValue("_DebugType", "FILE");
  SetValue("_DebugFile", env_.path("one.log"));
  vtxtest::WriteFile(env_.path("one.log"), "stale\n");
  DebugLog log(kName);
  EXPECT_EQ(Log("one.log"), "");  // emptied when opened
  log.Write("first\n");

  SetValue("_DebugFile", env_.path("two.log"));
  SetValue("_DebugType", "");
  log.LoadSettings();
  log.Write("second\n");
  EXPECT_EQ(Log("one.log"), "first\nsecond\n");
  EXPECT_FALSE(fs::exists(env_.path("two.log")));

  SetValue("_DebugType", "FILE");
  SetValue("_Debug", "off");
  log.LoadSettings();
  EXPECT_EQ(log.Outputs(), 0);
  log.Write("hidden\n");

  vtxtest::WriteFile(env_.path("two.log"), "stale\n");
  SetValue("_Debug", "on");
  log.LoadSettings();
  EXPECT_EQ(Log("two.log"), "");
  log.Write("third\n");
  EXPECT_EQ(Log("one.log"), "first\nsecond\n");
  EXPECT_EQ(Log("two.log"), "third\n");
  EXPECT_EQ(Debugger(), "ZORPA_1 : first\nZORPA_1 : second\nZORPA_1 : third\n");
}

TEST_F(DebugOutput, RegistryChangeByAnotherProcessNoticedAtNextWrite) {
  // Forked before the notification's thread starts, so neither inherits a
  // lock it held.
  auto setting = [](const char* text) {
    return [text] {
      SetValue("_Debug", text);
      return ::testing::Test::HasFailure() ? 1 : 0;
    };
  };
  vtxtest::PeerProcess on(setting("ON"));
  vtxtest::PeerProcess off(setting("OFF"));
  ASSERT_TRUE(on.started() && off.started());
  DebugLog log(kName);
  ASSERT_FALSE(log.SwitchedOn());
  on.Go();
  ASSERT_EQ(on.Wait(), 0);
  ASSERT_TRUE(WaitForChange(log));
  log.Write("hello\n");
  EXPECT_TRUE(log.SwitchedOn());
  EXPECT_EQ(Debugger(), "ZORPA_1 : hello\n");

  // Re-armed by that load: the next change is seen too.
  off.Go();
  ASSERT_EQ(off.Wait(), 0);
  ASSERT_TRUE(WaitForChange(log));
  log.Write("bye\n");
  EXPECT_FALSE(log.SwitchedOn());
  EXPECT_EQ(Debugger(), "ZORPA_1 : hello\n");
}

TEST_F(DebugOutput, RegistryTextsEndWithinTheirBuffer) {
  // 261 bytes without a terminator: read as the first 260 characters.
  SetValue("_Debug", "ON" + std::string(259, 'x'), false);
  SetValue("_DebugType", std::string(257, '-') + "FILE", false);
  SetValue("_DebugFile", env_.path("debug.log"));
  {
    DebugLog log(kName);
    EXPECT_TRUE(log.SwitchedOn());
    EXPECT_EQ(log.Outputs(), kDebugDebugger);  // "FIL" is all that is left
  }
  // Longer than the buffer: not read at all.
  SetValue("_Debug", "ON" + std::string(300, 'x'));
  DebugLog log(kName);
  EXPECT_FALSE(log.SwitchedOn());
}

TEST_F(DebugOutput, NameKeptToItsFirst131Characters) {
  const std::string kept(131, 'N');
  SetValue("_Debug", "ON", true, kept);
  DebugLog log((kept + "IGNORED").c_str());
  log.Write("x\n");
  EXPECT_EQ(Debugger(), kept + " : x\n");
}

TEST(DebugOutputReference, ParsesOneOrTwoLettersAndAChannel) {
  const struct {
    const char* text;
    const char* prefix;  // nullptr: invalid
    int16_t number;
  } cases[] = {{"ai12", "AI", 12},      {"A7", "A", 7},         {"Do10000", "DO", 10000},
               {"x1", "X", 1},          {"ABC1", nullptr, 0},   {"AI0", nullptr, 0},
               {"AI10001", nullptr, 0}, {"AI12X", nullptr, 0},  {"12", nullptr, 0},
               {"AI12345", nullptr, 0}, {"A65537", nullptr, 0}, {"AI65537", nullptr, 0},
               {"", nullptr, 0},        {"AI", nullptr, 0},     {"AI-1", nullptr, 0},
               {"AI 1", nullptr, 0},    {"A1B2", nullptr, 0},   {"AI000012", nullptr, 0},
               {"\xC4I1", nullptr, 0}};
  for (const auto& c : cases) {
    char prefix[5];
    std::memset(prefix, '?', sizeof prefix);
    int16_t number = 99;
    const int ok = DebugLog::ParseTagReference(c.text, prefix, &number);
    EXPECT_EQ(ok, c.prefix != nullptr ? 1 : 0) << c.text;
    EXPECT_STREQ(prefix, c.prefix != nullptr ? c.prefix : "") << c.text;
    EXPECT_EQ(number, c.number) << c.text;
  }
  char prefix[5] = "ZZ";
  int16_t number = 5;
  EXPECT_EQ(DebugLog::ParseTagReference(nullptr, prefix, &number), 0);
  EXPECT_STREQ(prefix, "");
  EXPECT_EQ(number, 0);
  EXPECT_EQ(DebugLog::ParseTagReference("AI1", nullptr, &number), 0);
  EXPECT_EQ(DebugLog::ParseTagReference("AI1", prefix, nullptr), 0);
}

TEST_F(DebugOutput, CounterReferencesReadWhenOnClearedWhenOff) {
  SetValue("_DebugRxCount", "ai12");
  SetValue("_DebugTxCount", "AO3");
  SetValue("_DebugRxTimeoutCount", "bad!");
  SetValue("_DebugTxCRCErrorCount", "d7");
  SetValue("_DebugRxGoodPacketCount", "CI10000");
  DebugLog log(kName);
  EXPECT_EQ(log.RxReference(0).number, 0);  // off: none read

  SetValue("_Debug", "ON");
  log.LoadSettings();
  const struct {
    bool rx;
    int index;
    const char* prefix;
    int16_t number;
  } expected[] = {{true, 0, "AI", 12},    {false, 0, "AO", 3}, {true, 1, "", 0}, {false, 3, "D", 7},
                  {true, 4, "CI", 10000}, {false, 4, "", 0},   {true, 2, "", 0}};
  for (const auto& e : expected) {
    const TagReference r = e.rx ? log.RxReference(e.index) : log.TxReference(e.index);
    EXPECT_STREQ(r.prefix, e.prefix) << e.rx << e.index;
    EXPECT_EQ(r.number, e.number) << e.rx << e.index;
  }
  EXPECT_EQ(log.RxReference(5).number, 0);
  EXPECT_EQ(log.TxReference(-1).number, 0);

  SetValue("_Debug", "OFF");
  log.LoadSettings();
  for (int i = 0; i < kDebugCounterCount; ++i) {
    EXPECT_EQ(log.RxReference(i).number, 0);
    EXPECT_EQ(log.TxReference(i).number, 0);
    EXPECT_STREQ(log.RxReference(i).prefix, "");
  }
}

TEST_F(DebugOutput, ProcessDebugOutput) {
  const unsigned char bytes[] = {0x01, 0xAB, 0x00};
  debug_Write("nothing yet\n");  // none: ignored
  debug_WriteHex(bytes, 3);
  EXPECT_FALSE(fs::exists(env_.path("debugger.txt")));

  SetValue("_Debug", "ON");
  debug_Create("ZORPA_1");
  debug_WriteHex(bytes, 3);
  debug_WriteHex(bytes, -1);
  debug_Write("\n");
  debug_Create("ZORPA_1");  // replaces it: a fresh line
  debug_Write("again\n");
  debug_Destroy();
  debug_Write("gone\n");
  debug_Destroy();
  EXPECT_EQ(Debugger(), "ZORPA_1 : 0x01 0xab 0x00 \nZORPA_1 : again\n");
}

// Counter channels in a table of analogue outputs that no process owns,
// so the writer evaluates it.
TEST_F(DebugOutput, CountsIntoReferencedChannels) {
  vtxtest::RuntimeDbDescription desc;
  vtxtest::RtTable table;
  table.code = "CT";
  table.channels = 5;
  std::array<uint8_t, 216> ao{};
  ao[24] = 2;  // AO
  ao[28] = 1;  // Enable
  table.configs.assign(5, ao);
  desc.tables.push_back(table);
  vtxtest::RuntimeDb db;
  ASSERT_TRUE(db.Build(desc));
  float* values = nullptr;
  {
    DbValueTableView view{};
    ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("CT"), &view), 0);
    values = view.values;
  }
  values[0] = 4294967296.0f;  // beyond any count
  values[1] = 10.0f;
  values[2] = -5.0f;
  values[3] = std::bit_cast<float>(0x7FC00000u);  // NaN
  values[4] = 7.9f;

  SetValue("_DebugRxCount", "ct2");
  SetValue("_DebugTxCount", "CT3");
  SetValue("_DebugRxTimeoutCount", "CT4");
  SetValue("_DebugTxTimeoutCount", "CT5");
  SetValue("_DebugRxCommErrorCount", "CT1");
  SetValue("_DebugTxCommErrorCount", "CT6");   // past the table
  SetValue("_DebugRxGoodPacketCount", "QQ1");  // no such table
  SetValue("_Debug", "ON");

  debug_AddRxCount(5);  // none yet: ignored
  debug_Create(kName);
  debug_AddRxCount(5);
  debug_AddTxCount(3);
  debug_AddRxTimeoutCount(1);
  debug_AddTxTimeoutCount(1);
  debug_AddRxCommErrorCount(1);
  debug_AddTxCommErrorCount(1);
  debug_AddRxGoodPacketCount(1);
  debug_AddRxCRCErrorCount(1);  // no reference
  debug_AddTxCRCErrorCount(1);
  debug_AddTxGoodPacketCount(1);
  EXPECT_EQ(values[1], 15.0f);
  EXPECT_EQ(values[2], 3.0f);  // a negative value counts from 0
  EXPECT_EQ(values[3], 1.0f);  // so does a NaN
  EXPECT_EQ(values[4], 8.0f);  // the count is the value truncated
  EXPECT_EQ(values[0], 0.0f);  // taken as the largest count, which wraps

  // The methods with an index: outside 0 to 4 nothing happens.
  DebugLog log(kName);
  log.AddRx(0, 2);
  log.AddTx(0, 2);
  log.AddRx(5, 2);
  log.AddTx(-1, 2);
  EXPECT_EQ(values[1], 17.0f);
  EXPECT_EQ(values[2], 5.0f);

  // Off: the references are gone.
  SetValue("_Debug", "OFF");
  log.LoadSettings();
  log.AddRxCount(1);
  EXPECT_EQ(values[1], 17.0f);
  debug_Destroy();
}

}  // namespace
