// The channel dialogs through DLL_ConfigChanDevSpecific: what they show of
// a record's two hardware bytes, what OK and Cancel leave there, and that
// no dialog writes into a record of the other view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QTest>
#include <array>
#include <cstring>
#include <filesystem>

#include "cf_plugin.h"
#include "config/channel_config.h"
#include "dialog_driver.h"
#include "support/test_env.h"
#include "zorpa_cf/cf_resources.h"

namespace {

using dlgtest::Ctl;
using dlgtest::ModalScript;
using dlgtest::PrintTo;

const QString kAnalogTitle = "Analog Input Device Specific Configuration";
const QString kDigitalTitle = "Digital Device Specific Configuration";

// What differs between the two dialogs as the tests see them: the window title, the offset of the
// hardware type byte (the output byte follows it) and the ids of the two lists.
struct View {
  QString title;
  size_t hw;
  int type_list;
  int output_list;
};

// Any type whose view is not digital gets the analogue values, so a counter type also yields a
// usable offset for building a record.
View ViewOf(uint8_t type) {
  if (chan_ViewOfType(type) == kChannelViewDigital)
    return {kDigitalTitle, kChanDigitalHwOffset, kIdDigitalType, kIdDigitalOutput};
  return {kAnalogTitle, kChanAnalogHwOffset, kIdAnalogType, kIdAnalogOutput};
}

// A record whose every byte but the type has a value of its own, so any
// stray write shows.
ChannelConfig Record(uint8_t type, uint8_t hw_type, int8_t channel) {
  ChannelConfig c;
  // The values run from 0x40 to 0x7C and start again after 61 bytes. Neighbours always differ and
  // none is zero, so both a shifted copy and a cleared byte are noticed.
  for (size_t i = 0; i < sizeof c.bytes; ++i) c.bytes[i] = static_cast<uint8_t>(0x40 + i % 61);
  c.bytes[24] = type;
  // The offset depends on the record's type, so the hardware bytes go where that type's own dialog
  // looks for them.
  const size_t hw = ViewOf(type).hw;
  c.bytes[hw] = hw_type;
  // The output is a signed byte: -2 is stored as 0xFE and read back through the same cast.
  c.bytes[hw + 1] = static_cast<uint8_t>(channel);
  return c;
}

class ChannelDialog : public vtxtest::IsolatedTest {
 protected:
  // The application object has to exist before the plug-in creates widgets. The isolated
  // environment is already in place, being a member of the base class.
  void SetUp() override {
    dlgtest::App();
    ASSERT_TRUE(plugin_.Load()) << plugin_.error();
  }

  // The type passed to the call is separate from the one inside the record, so a test can make
  // them disagree. The script's own failure, such as a window it did not expect, is turned into a
  // test failure here.
  void Run(ModalScript& script, int type, ChannelConfig* record) {
    script.Run([&] { plugin_.channel(nullptr, 0, type, 0, record, &changed_); });
    EXPECT_EQ(script.failure(), "");
  }

  dlgtest::CfPlugin plugin_;
  int changed_ = 0;
};

// What the dialog shows and what OK stores.

enum class Pick { kNothing, kOutput3, kTypeSecond, kCancel };

// The shown texts are those at opening, before the pick; the stored values and the flag are those
// after the dialog has closed.
struct OkCase {
  const char* name;
  uint8_t type;     // record's and the call's channel type
  uint8_t hw_type;  // stored
  int8_t channel;   // stored
  Pick pick;
  const char* shown_output;
  const char* shown_type;
  uint8_t stored_type;  // after the dialog
  int8_t stored_channel;
  int changed;
};

class ChannelOk : public ChannelDialog, public ::testing::WithParamInterface<OkCase> {};

TEST_P(ChannelOk, ShowsTheBytesAndStoresTheSelection) {
  const OkCase& c = GetParam();
  ChannelConfig record = Record(c.type, c.hw_type, c.channel);
  const ChannelConfig before = record;
  const View view = ViewOf(c.type);
  QString output, type;
  QStringList types;
  ModalScript script;
  script.OnDialog(view.title, [&](QWidget* d) {
    // Read before anything is picked. AiOutputPicked therefore expects "1" here although 3 is
    // stored in the end.
    output = dlgtest::Shown(d, view.output_list);
    type = dlgtest::Shown(d, view.type_list);
    types = dlgtest::Items(d, view.type_list);
    if (std::string(GetParam().name) == "AiUnassigned") dlgtest::Shot(d, "channel_analog");
    if (std::string(GetParam().name) == "DoFuseTrip") dlgtest::Shot(d, "channel_digital");
    auto* outputs = Ctl<QComboBox>(d, view.output_list);
    auto* kinds = Ctl<QComboBox>(d, view.type_list);
    switch (GetParam().pick) {
      case Pick::kOutput3:
        // Index 2 is output 3. From output 1, at index 0, this takes two presses of Down.
        outputs->setFocus();
        while (outputs->currentIndex() < 2) QTest::keyClick(outputs, Qt::Key_Down);
        break;
      case Pick::kTypeSecond:
        kinds->setFocus();
        // Home first, so that Down lands on the second entry wherever the selection was.
        // AiTypePicked opens at Fuse Delay and still ends at kHwCurrent.
        QTest::keyClick(kinds, Qt::Key_Home);
        QTest::keyClick(kinds, Qt::Key_Down);
        break;
      default: break;
    }
    dlgtest::Click(d, GetParam().pick == Pick::kCancel ? kIdCancel : kIdOk);
  });
  Run(script, c.type, &record);
  EXPECT_EQ(output, c.shown_output);
  EXPECT_EQ(type, c.shown_type);
  // The digital list has three types and the analogue one four.
  EXPECT_EQ(types.size(), chan_ViewOfType(c.type) == kChannelViewDigital ? 3 : 4);
  EXPECT_EQ(record.bytes[view.hw], c.stored_type);
  EXPECT_EQ(static_cast<int8_t>(record.bytes[view.hw + 1]), c.stored_channel);
  EXPECT_EQ(changed_, c.changed);
  // The two hardware bytes were checked above; all the others must still hold their fill pattern
  // or, at byte 24, the type.
  for (size_t i = 0; i < sizeof record.bytes; ++i) {
    if (i == view.hw || i == view.hw + 1) continue;
    ASSERT_EQ(record.bytes[i], before.bytes[i]) << "byte " << i;
  }
}

// The flag is 1 exactly in the rows where a stored byte ends up different from what it was. That
// includes rows without a pick: AiOutputBeyondList goes from 7 to 0 by OK alone. The cancelled
// rows start from values that OK would have replaced, so a Cancel that stored anything would show.
INSTANTIATE_TEST_SUITE_P(
    Records, ChannelOk,
    ::testing::Values(
        // A channel without an output opens at output 1; OK assigns it.
        OkCase{"AiUnassigned", kChanTypeAI, kHwVoltage, 0, Pick::kNothing, "1", "Voltage",
               kHwVoltage, 1, 1},
        OkCase{"AoUnchanged", kChanTypeAO, kHwVoltageProtection, 3, Pick::kNothing, "3",
               "Voltage Protection", kHwVoltageProtection, 3, 0},
        OkCase{"AoFuseDelay", kChanTypeAO, kHwFuseDelay, 4, Pick::kNothing, "4", "Fuse Delay",
               kHwFuseDelay, 4, 0},
        OkCase{"AiOutputPicked", kChanTypeAI, kHwCurrent, 1, Pick::kOutput3, "1", "Current",
               kHwCurrent, 3, 1},
        OkCase{"AiTypePicked", kChanTypeAI, kHwFuseDelay, 2, Pick::kTypeSecond, "2", "Fuse Delay",
               kHwCurrent, 2, 1},
        // The list text is the system's own.
        OkCase{"DiOutputStatus", kChanTypeDI, kHwOutputStatus, 2, Pick::kNothing, "2",
               "Output Staus", kHwOutputStatus, 2, 0},
        OkCase{"DoFuseTrip", kChanTypeDO, kHwFuseTripStatus, 1, Pick::kNothing, "1",
               "Fuse Trip Status", kHwFuseTripStatus, 1, 0},
        OkCase{"DoTypePicked", kChanTypeDO, kHwOutputStatus, 4, Pick::kTypeSecond, "4",
               "Output Staus", kHwFuseActivation, 4, 1},
        // A type beyond the list shows none; OK stores "none" as 255.
        OkCase{"DiTypeBeyondList", kChanTypeDI, 5, 1, Pick::kNothing, "1", "", 255, 1, 1},
        // An output beyond 4 shows none; OK stores 0 (not assigned).
        OkCase{"AiOutputBeyondList", kChanTypeAI, kHwVoltage, 7, Pick::kNothing, "", "Voltage",
               kHwVoltage, 0, 1},
        OkCase{"AiNegativeOutput", kChanTypeAI, kHwCurrent, -2, Pick::kNothing, "", "Current",
               kHwCurrent, 0, 1},
        OkCase{"AiCancelled", kChanTypeAI, kHwVoltage, 0, Pick::kCancel, "1", "Voltage",
               kHwVoltage, 0, 0},
        OkCase{"DoCancelled", kChanTypeDO, 5, 9, Pick::kCancel, "", "", 5, 9, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The output starts at 0, which OK would turn into 1. A close that was handled like OK would
// therefore change the record and raise the flag.
TEST_F(ChannelDialog, ClosingTheWindowLeavesTheRecord) {
  ChannelConfig record = Record(kChanTypeDI, kHwFuseActivation, 0);
  const ChannelConfig before = record;
  ModalScript script;
  script.OnDialog(kDigitalTitle, [&](QWidget* d) { d->close(); });
  Run(script, kChanTypeDI, &record);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  EXPECT_EQ(changed_, 0);
}

TEST_F(ChannelDialog, EscapeLeavesTheRecord) {
  // Output 0 again, so that a key handled as OK would leave a 1 behind.
  ChannelConfig record = Record(kChanTypeAI, kHwCurrent, 0);
  const ChannelConfig before = record;
  ModalScript script;
  script.OnDialog(kAnalogTitle, [&](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); });
  Run(script, kChanTypeAI, &record);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

// The key goes to a list, not to the button, and must still reach OK. The proof is the output
// byte, which goes from 0 to the 1 that the dialog opened with.
TEST_F(ChannelDialog, ReturnPressesOk) {
  ChannelConfig record = Record(kChanTypeAO, kHwVoltage, 0);
  ModalScript script;
  script.OnDialog(kAnalogTitle, [&](QWidget* d) {
    QTest::keyClick(Ctl<QComboBox>(d, kIdAnalogType), Qt::Key_Return);
  });
  Run(script, kChanTypeAO, &record);
  EXPECT_EQ(record.bytes[kChanAnalogHwOffset + 1], 1);
  EXPECT_EQ(changed_, 1);
}

// No dialog for a type it does not serve, nor for a record of the other view.

struct NoDialogCase {
  // The call type is an int because one row passes -1, which the record's type byte could not
  // hold.
  const char* name;
  int call_type;
  uint8_t record_type;
};

class ChannelNoDialog : public ChannelDialog, public ::testing::WithParamInterface<NoDialogCase> {};

TEST_P(ChannelNoDialog, LeavesTheRecordUntouched) {
  ChannelConfig record = Record(GetParam().record_type, 1, 2);
  const ChannelConfig before = record;
  ModalScript script;  // no step: any window fails
  Run(script, GetParam().call_type, &record);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  EXPECT_EQ(changed_, 0);
}

// The first two rows call with a type that no dialog serves. The other four call with a type that
// has a dialog, but hand it a record laid out for another view, whose bytes at that dialog's
// offset mean something else.
INSTANTIATE_TEST_SUITE_P(
    Mismatches, ChannelNoDialog,
    ::testing::Values(NoDialogCase{"CounterInput", 4, kChanTypeCI},
                      NoDialogCase{"NegativeType", -1, kChanTypeAI},
                      // The analogue dialog would write a digital record's error-alarm delay.
                      NoDialogCase{"AnalogCallDigitalRecord", kChanTypeAI, kChanTypeDI},
                      NoDialogCase{"AnalogCallOutputRecord", kChanTypeAO, kChanTypeDO},
                      NoDialogCase{"DigitalCallAnalogRecord", kChanTypeDO, kChanTypeAI},
                      NoDialogCase{"AnalogCallCounterRecord", kChanTypeAI, kChanTypeCI}),
    [](const auto& info) { return std::string(info.param.name); });

// One pointer is null in each call and the other arguments are valid, so each check is exercised
// by itself. The script has no step, so a window opened by either call counts as a failure.
TEST_F(ChannelDialog, NullRecordOrFlagIsRefused) {
  ChannelConfig record = Record(kChanTypeAI, 0, 0);
  const ChannelConfig before = record;
  ModalScript script;
  script.Run([&] {
    plugin_.channel(nullptr, 0, kChanTypeAI, 0, nullptr, &changed_);
    plugin_.channel(nullptr, 0, kChanTypeAI, 0, &record, nullptr);
  });
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  EXPECT_EQ(changed_, 0);
}

TEST_F(ChannelDialog, RunsOverTheHostsWindow) {
  QWidget host;
  host.setWindowTitle("tool");
  host.show();
  ChannelConfig record = Record(kChanTypeDO, 0, 1);
  QWidget* parent = nullptr;
  ModalScript script;
  script.OnDialog(kDigitalTitle, [&](QWidget* d) {
    // Noted while the dialog is open, as it cannot be asked once the call has returned.
    parent = d->parentWidget();
    dlgtest::Click(d, kIdCancel);
  });
  // Called directly because Run passes a null parent.
  script.Run([&] { plugin_.channel(&host, 0, kChanTypeDO, 0, &record, &changed_); });
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(parent, &host);
}

struct HelpCase {
  const char* name;
  uint8_t type;
  const char* page;
};

class ChannelHelp : public ChannelDialog, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(ChannelHelp, F1AsksForTheViewsPage) {
  // Has to exist before the dialog opens so that it is there when F1 is pressed.
  dlgtest::HelpRecorder help;
  ChannelConfig record = Record(GetParam().type, 0, 1);
  ModalScript script;
  script.OnDialog(ViewOf(GetParam().type).title, [&](QWidget* d) {
    QTest::keyClick(d, Qt::Key_F1);
    // The click also shows that the dialog is still open after the help request.
    dlgtest::Click(d, kIdCancel);
  });
  Run(script, GetParam().type, &record);
  // The help file is expected in the plug-in's own directory. One key press must give exactly one
  // topic, since the whole list is compared.
  const std::string dir = std::filesystem::path(ZORPA_CF_PATH).parent_path().string();
  EXPECT_EQ(help.topics,
            QStringList({QString::fromStdString(dir + "/ZORPA_cf.chm::/html/" + GetParam().page)}));
}

// One page serves each view: an input type is used here, yet the analogue page has AO in its name
// and the digital one DO.
INSTANTIATE_TEST_SUITE_P(Views, ChannelHelp,
                         ::testing::Values(HelpCase{"Analog", kChanTypeAI, "ZORPA_AOCHANDEVSPEC.htm"},
                                           HelpCase{"Digital", kChanTypeDI,
                                                    "ZORPA_DOCHANDEVSPEC.htm"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
