// The entry points without dialogs of their own (paste, import, export,
// debug), the plug-in's exported symbols, and a host without a Qt
// application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <array>
#include <cstring>
#include <vector>

#include "cf_plugin.h"
#include "config/channel_config.h"
#include "dialog_driver.h"
#include "support/elf_symbols.h"
#include "support/test_env.h"

namespace {

using dlgtest::ModalScript;
using dlgtest::PrintTo;

// Byte i holds seed + i, wrapping at 256, so records made with seeds 1 and 100 differ in every
// byte except the type at 24 when that is the same. A copy that misses some bytes, or a write to
// the wrong place, therefore shows in a memcmp.
ChannelConfig Record(uint8_t type, uint8_t seed) {
  ChannelConfig c;
  for (size_t i = 0; i < sizeof c.bytes; ++i) c.bytes[i] = static_cast<uint8_t>(seed + i);
  c.bytes[24] = type;
  return c;
}

class Exports : public vtxtest::IsolatedTest {
 protected:
  // This makes no Qt application. A test that expects a message box calls dlgtest::App itself; the
  // others show that their entry points work without one.
  void SetUp() override { ASSERT_TRUE(plugin_.Load()) << plugin_.error(); }
  dlgtest::CfPlugin plugin_;
};

TEST_F(Exports, ExactlyTheSixEntryPoints) {
  const std::set<std::string> expected = {"DLL_ConfigAdvanDevSpecific", "DLL_ConfigChanDevSpecific",
                                          "DLL_Debug_Available",        "DLL_ExportEx",
                                          "DLL_ImportEx",               "DLL_PasteChannel"};
  // Whole sets are compared, so an additional exported symbol fails the test just as a missing one
  // does.
  EXPECT_EQ(vtxtest::ExportedSymbols(ZORPA_CF_PATH), expected);
}

// Passes if the call returns; there is no result to look at.
TEST_F(Exports, DebugAvailableDoesNothing) { plugin_.debug(); }

// Paste.

TEST_F(Exports, PasteOfOneTypeCopiesTheWholeRecord) {
  ChannelConfig to = Record(kChanTypeAO, 1);
  const ChannelConfig from = Record(kChanTypeAO, 100);
  int done = 0;
  // The first four arguments may be null for a paste; the two records and the flag are what it
  // works with.
  plugin_.paste(nullptr, nullptr, nullptr, nullptr, &to, &from, &done);
  EXPECT_EQ(std::memcmp(&to, &from, sizeof to), 0);
  EXPECT_EQ(done, 1);
}

struct PasteCase {
  const char* name;
  uint8_t from;
  uint8_t to;
};

class PasteTypes : public Exports, public ::testing::WithParamInterface<PasteCase> {};

// A refused paste must leave the flag alone instead of clearing it. done starts at 7, neither the
// 1 of a successful paste nor 0, so either write would be noticed.
TEST_P(PasteTypes, OfDifferentTypesSaysSoAndLeavesBoth) {
  dlgtest::App();
  ChannelConfig to = Record(GetParam().to, 1);
  ChannelConfig from = Record(GetParam().from, 100);
  const ChannelConfig to_before = to, from_before = from;
  int done = 7;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  ModalScript script;
  script.OnMessage([&](QMessageBox* box) {
    text = box->text();
    icon = box->icon();
    if (std::string(GetParam().name) == "AiOntoDo") dlgtest::Shot(box, "message_paste");
  });
  script.Run([&] { plugin_.paste(nullptr, nullptr, nullptr, nullptr, &to, &from, &done); });
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(text, "Error - Can not paste channels of different types.");
  EXPECT_EQ(icon, QMessageBox::Warning);
  EXPECT_EQ(std::memcmp(&to, &to_before, sizeof to), 0);
  EXPECT_EQ(std::memcmp(&from, &from_before, sizeof from), 0);
  EXPECT_EQ(done, 7);
}

// Sharing half of the type is not enough: analogue input onto analogue output and digital input
// onto digital output are refused as well.
INSTANTIATE_TEST_SUITE_P(Types, PasteTypes,
                         ::testing::Values(PasteCase{"AiOntoDo", kChanTypeAI, kChanTypeDO},
                                           PasteCase{"AiOntoAo", kChanTypeAI, kChanTypeAO},
                                           PasteCase{"DiOntoDo", kChanTypeDI, kChanTypeDO}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two records have the same type, so each call would succeed if its one null pointer were
// valid. No script is waiting either: the refusal has to be silent.
TEST_F(Exports, PasteWithANullPointerDoesNothing) {
  ChannelConfig to = Record(kChanTypeAI, 1);
  const ChannelConfig from = Record(kChanTypeAI, 100);
  const ChannelConfig before = to;
  int done = 0;
  plugin_.paste(nullptr, nullptr, nullptr, nullptr, nullptr, &from, &done);
  plugin_.paste(nullptr, nullptr, nullptr, nullptr, &to, nullptr, &done);
  plugin_.paste(nullptr, nullptr, nullptr, nullptr, &to, &from, nullptr);
  EXPECT_EQ(std::memcmp(&to, &before, sizeof to), 0);
  EXPECT_EQ(done, 0);
}

// Export.

TEST_F(Exports, ExportLeavesTheTextEmpty) {
  HostDeviceRecord device{};
  const HostExportContext context{&device, 0, kChanTypeAI, 0};
  // Filling the buffer with 'x' shows how much is cleared: all kExportTextSize bytes, not just the
  // first. A caller's buffer must therefore have at least that size.
  std::vector<char> text(kExportTextSize, 'x');
  int out = 5;
  EXPECT_EQ(plugin_.export_ex(&context, 0, &out, text.data()), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(std::vector<char>(kExportTextSize, '\0'), text);
}

// Failing does not mean leaving the outputs alone: the number and the text are cleared before -1
// is returned, both for a missing device and for a missing context.
TEST_F(Exports, ExportWithoutDeviceClearsAndFails) {
  const HostExportContext context{nullptr, 0, kChanTypeAI, 0};
  std::vector<char> text(kExportTextSize, 'x');
  int out = 5;
  EXPECT_EQ(plugin_.export_ex(&context, 0, &out, text.data()), -1);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(std::vector<char>(kExportTextSize, '\0'), text);
  out = 5;
  text.assign(kExportTextSize, 'x');
  EXPECT_EQ(plugin_.export_ex(nullptr, 0, &out, text.data()), -1);
  EXPECT_EQ(out, 0);
}

// The two missing outputs are not treated alike. Without a text buffer the call reports 0 and
// leaves the number at 5; without the number it returns -1 and leaves the text as it was.
TEST_F(Exports, ExportWithoutBuffersTouchesNothing) {
  HostDeviceRecord device{};
  const HostExportContext context{&device, 0, kChanTypeAI, 0};
  int out = 5;
  EXPECT_EQ(plugin_.export_ex(&context, 0, &out, nullptr), 0);
  EXPECT_EQ(out, 5);
  std::vector<char> text(kExportTextSize, 'x');
  EXPECT_EQ(plugin_.export_ex(&context, 0, nullptr, text.data()), -1);
  EXPECT_EQ(std::vector<char>(kExportTextSize, 'x'), text);
}

// Import.

struct ImportCase {
  const char* name;
  uint8_t type;          // of the channel imported into
  const char* device;    // the device record's text
  const char* text;      // null: no text
  int kind;
  int index;
  bool with_array;
  int result;
  // Independent of the result: an import can return -1 and still have cleared the assignment.
  bool cleared;
};

class Import : public Exports, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(Import, ClearsTheAssignmentOfAnalogueInputs) {
  const ImportCase& c = GetParam();
  std::array<ChannelConfig, 2> records = {Record(kChanTypeAI, 1), Record(c.type, 50)};
  // Both assignment bytes are made nonzero, so that clearing them leaves a visible difference.
  records[1].bytes[kChanAnalogHwOffset] = kHwCurrent;
  records[1].bytes[kChanAnalogHwOffset + 1] = 3;
  const auto before = records;
  HostDeviceRecord device{};
  std::strcpy(device.device_text, c.device);
  // Each kind gets the same array, or none at all, so a refusal for kind 7 or -1 comes from the
  // kind and not from a missing pointer.
  for (int k = 0; k < kHostKinds; ++k)
    host_SetChannels(&device, k, c.with_array ? records.data() : nullptr);
  const HostExportContext context{&device, 0, c.kind, 0};
  EXPECT_EQ(plugin_.import_ex(&context, c.index, c.text), c.result);
  // The expected record is the old one with two bytes set to 0. The record before it must not
  // change at all, which catches a wrong index.
  ChannelConfig expected = before[1];
  if (c.cleared) {
    expected.bytes[kChanAnalogHwOffset] = 0;
    expected.bytes[kChanAnalogHwOffset + 1] = 0;
  }
  EXPECT_EQ(std::memcmp(&records[1], &expected, sizeof expected), 0);
  EXPECT_EQ(std::memcmp(&records[0], &before[0], sizeof before[0]), 0);
}

// Clearing comes before the text is judged: "OTHER_3;ai;2" lacks "ZORPA_1" and gives -1, but the
// assignment is gone. Null text, a bad kind, a missing array or a negative index are refused
// earlier and leave the record whole. An empty device text is found in "anything", so that case
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, Import,
    ::testing::Values(
        ImportCase{"TextHoldsDeviceText", kChanTypeAI, "ZORPA_1", "ZORPA_1;ai;2", 0, 1, true, 0,
                   true},
        ImportCase{"TextLacksDeviceText", kChanTypeAI, "ZORPA_1", "OTHER_3;ai;2", 0, 1, true, -1,
                   true},
        ImportCase{"CaseCounts", kChanTypeAI, "ZORPA_1", "zorpa_1", 0, 1, true, -1, true},
        ImportCase{"EmptyText", kChanTypeAI, "ZORPA_1", "", 0, 1, true, -1, true},
        ImportCase{"EmptyDeviceText", kChanTypeAI, "", "anything", 0, 1, true, 0, true},
        ImportCase{"DigitalInput", kChanTypeDI, "ZORPA_1", "ZORPA_1", 1, 1, true, 0, false},
        ImportCase{"AnalogOutput", kChanTypeAO, "ZORPA_1", "ZORPA_1", 2, 1, true, 0, false},
        ImportCase{"NoText", kChanTypeAI, "ZORPA_1", nullptr, 0, 1, true, -1, false},
        ImportCase{"KindBeyondSix", kChanTypeAI, "ZORPA_1", "ZORPA_1", 7, 1, true, -1, false},
        ImportCase{"NegativeKind", kChanTypeAI, "ZORPA_1", "ZORPA_1", -1, 1, true, -1, false},
        ImportCase{"NoArray", kChanTypeAI, "ZORPA_1", "ZORPA_1", 0, 1, false, -1, false},
        ImportCase{"NegativeIndex", kChanTypeAI, "ZORPA_1", "ZORPA_1", 0, -1, true, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exports, ImportWithoutDeviceFails) {
  ChannelConfig record = Record(kChanTypeAI, 1);
  const ChannelConfig before = record;
  const HostExportContext no_device{nullptr, 0, 0, 0};
  EXPECT_EQ(plugin_.import_ex(&no_device, 0, "x"), -1);
  EXPECT_EQ(plugin_.import_ex(nullptr, 0, "x"), -1);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

TEST_F(Exports, ImportReadsTheDeviceTextWithinItsField) {
  // A device text that fills its field without a terminator.
  ChannelConfig record = Record(kChanTypeAI, 1);
  // The 'D's run on for 16 bytes past the end of the record, so a read that looks for a terminator
  // would take in more than the field.
  std::vector<uint8_t> block(sizeof(HostDeviceRecord) + 16, 'D');
  auto* device = reinterpret_cast<HostDeviceRecord*>(block.data());
  std::memset(block.data(), 0, kHostDeviceTextOffset);
  // Has to come after the memset, which would otherwise wipe the channel pointer again.
  host_SetChannels(device, 0, &record);
  const HostExportContext context{device, 0, 0, 0};
  const std::string field(kHostDeviceTextSize, 'D');
  // A text exactly as long as the field matches only if no more than the field is read. The next
  // call, with one 'D' less, must fail, which shows that the last byte of the field is read too.
  EXPECT_EQ(plugin_.import_ex(&context, 0, field.c_str()), 0);
  EXPECT_EQ(plugin_.import_ex(&context, 0, field.substr(1).c_str()), -1);
}

// A tool built from the records as they are documented: the device record
// holds the configuration area at 220, the channel arrays at 924 + 8 x kind
// and the device text at 992; every other byte is the tool's own. The array
// lengths are the tool's: nothing of its record tells them.
TEST_F(Exports, ImportReadsOnlyTheDocumentedFieldsOfTheToolsRecord) {
  struct Case {
    const char* name;
    // With 0xFF a signed count read from these bytes would be -1, with 0x00 it would be 0. The
    // import has to work in both cases, so it may not depend on such a count.
    uint8_t filler;  // the tool's own bytes, those at 192 included
    int kind;
    int index;
    uint8_t type;
    int result;
    bool cleared;
  };
  const Case cases[] = {
      {"AnalogueInputZeroes", 0x00, 0, 2, kChanTypeAI, 0, true},
      {"AnalogueInputGarbage", 0xA5, 0, 2, kChanTypeAI, 0, true},
      {"AnalogueInputNegativeCount", 0xFF, 0, 1, kChanTypeAI, 0, true},
      {"DigitalInput", 0xA5, 1, 1, kChanTypeDI, 0, false},
      {"AnalogueOutput", 0x00, 2, 2, kChanTypeAO, 0, false},
      {"NegativeIndex", 0x00, 0, -1, kChanTypeAI, -1, false},
      {"NoArrayForTheKind", 0x00, 3, 0, kChanTypeAI, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChannelConfig> records(3);
    for (size_t i = 0; i < records.size(); ++i) {
      records[i] = Record(c.type, static_cast<uint8_t>(10 * i));
      records[i].bytes[kChanAnalogHwOffset] = kHwCurrent;
      records[i].bytes[kChanAnalogHwOffset + 1] = 2;
    }
    const auto before = records;
    std::vector<uint8_t> tool(992 + 16, c.filler);
    // Kinds 0 to 2 get the array at 924, 932 and 940, and kind 3 gets a null pointer at 948. The
    // slots of higher kinds keep the filler, which is no usable address, so the plug-in may look
    // only at the slot of the kind it was asked for.
    for (int k = 0; k < 3; ++k) {
      ChannelConfig* array = records.data();
      std::memcpy(tool.data() + 924 + 8 * k, &array, sizeof array);
    }
    ChannelConfig* none = nullptr;
    std::memcpy(tool.data() + 924 + 8 * 3, &none, sizeof none);
    std::memcpy(tool.data() + 992, "ZORPA_1", 8);
    const HostExportContext context{reinterpret_cast<HostDeviceRecord*>(tool.data()), 0, c.kind,
                                    0};
    // The device text stands in the middle of the imported text here, so it has to be searched
    // for, not just compared with the beginning.
    EXPECT_EQ(plugin_.import_ex(&context, c.index, "site;ZORPA_1;ai"), c.result);
    for (size_t i = 0; i < records.size(); ++i) {
      ChannelConfig expected = before[i];
      // The cast keeps the comparison signed, because c.index is -1 in one case.
      if (c.cleared && static_cast<int>(i) == c.index) {
        expected.bytes[kChanAnalogHwOffset] = 0;
        expected.bytes[kChanAnalogHwOffset + 1] = 0;
      }
      EXPECT_EQ(std::memcmp(&records[i], &expected, sizeof expected), 0) << "record " << i;
    }
  }
}

// A host that has no Qt application: the plug-in makes one for the call.

QString g_seen_text;
bool g_armed = false;
bool g_app_during_call = false;

void DriveMessageBox() {
  // Runs as the plug-in's application is made: its event loop closes the
  // box. Later applications of this process are left alone.
  if (!g_armed) return;
  // Disarmed before anything else, so that the timer is set up for one application only.
  g_armed = false;
  g_app_during_call = true;
  // The application owns the timer and deletes it when it goes, so nothing of it outlives the
  // plug-in's call.
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [] {
    // The timer keeps firing every 5 ms. Until the box is open there is no modal widget, the cast
    // gives null and the tick does nothing; done then ends the box's loop and lets the paste
    // return.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      g_seen_text = box->text();
      box->done(QMessageBox::Ok);
    }
  });
  timer->start(5);
}

// Uses no fixture and never calls dlgtest::App, since the test is about a process that has no
// application. The platform is set through the environment because the plug-in creates the
// application itself, and offscreen needs no display.
TEST(ExportsWithoutApplication, PluginRunsItsOwnApplicationForTheCall) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  dlgtest::CfPlugin plugin;
  ASSERT_TRUE(plugin.Load()) << plugin.error();
  if (QCoreApplication::instance() != nullptr)
    GTEST_SKIP() << "needs a process without an application; ctest runs each case alone";
  g_armed = true;
  // Qt runs the routine while an application is being constructed, which is the one moment the
  // test can get into the plug-in's call. It must be armed by then.
  qAddPreRoutine(DriveMessageBox);
  ChannelConfig to = Record(kChanTypeDO, 1);
  const ChannelConfig from = Record(kChanTypeAI, 100);
  int done = 0;
  plugin.paste(nullptr, nullptr, nullptr, nullptr, &to, &from, &done);
  EXPECT_TRUE(g_app_during_call);
  EXPECT_EQ(g_seen_text, "Error - Can not paste channels of different types.");
  // The application has to be gone again after the call, so that the host could still make its
  // own.
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(done, 0);
}

}  // namespace
