// The device dialog through DLL_ConfigAdvanDevSpecific, driven as a user
// drives it: defaults, the port and bit-rate lists, typed text, the
// exchange messages, the connection type, help.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <cstring>
#include <filesystem>

#include "cf_plugin.h"
#include "dialog_driver.h"
#include "platform/os_registry.h"
#include "support/test_env.h"
#include "zorpa_cf/advance_spec.h"
#include "zorpa_cf/cf_dialog.h"
#include "zorpa_cf/cf_resources.h"

namespace {

using dlgtest::Ctl;
using dlgtest::ModalScript;
using dlgtest::PrintTo;

// The scripts address the dialog by this title, and the help tests expect the same text as the
// name of the dialog that asked, so it must equal the window title exactly.
const QString kTitle = "Advanced Device Specific Configuration";

// Eight bytes from com_port on cover the field and the two reserved bytes behind it. Copying from
// the start of the struct plus an offset, not from the array, lets a test see a terminator or
// leftover characters in the reserved bytes, which a string comparison would miss.
std::string PortBytes(const ConnectionSettings& s) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), reinterpret_cast<const char*>(&s) + offsetof(ConnectionSettings, com_port),
              bytes.size());
  return bytes;
}

// Gives the exact bytes a stored port should have: "COM4" at size 8 is four characters and four
// NULs, "COM999" six and two. Compared with PortBytes it fails when the rest of a longer, older
// name is left behind the new one.
std::string Padded(const std::string& text, size_t size) {
  std::string bytes = text;
  bytes.resize(size, '\0');
  return bytes;
}

// A complete serial record. Besides port and rate it carries an address and a TCP port within
// range, so the dialog has no defaults to fill in and a switch to Ethernet passes the exchange.
// The port copy stops at 8 bytes and may run past com_port into the reserved bytes, which
// PortNameTooLongForTheFieldIsRefused needs for its seven characters.
ConnectionSettings Serial(const char* port, uint32_t baud) {
  ConnectionSettings s{};
  s.connection = kConnectionSerial;
  std::strcpy(s.ip_address, "10.0.0.7");
  s.tcp_port = 5025;
  std::memcpy(s.com_port, port, std::min<size_t>(std::strlen(port), 8));
  s.baud_rate = baud;
  return s;
}

ConnectionSettings Ethernet(const char* ip, uint32_t port) {
  ConnectionSettings s = Serial("COM1", 9600);
  s.connection = kConnectionEthernet;
  std::memset(s.ip_address, 0, sizeof s.ip_address);
  std::memcpy(s.ip_address, ip, std::min<size_t>(std::strlen(ip), sizeof s.ip_address));
  s.tcp_port = port;
  return s;
}

// A test puts settings into device_, queues steps on a ModalScript, calls Run, and then looks at
// device_ and changed_. Without the first step the record is all zeros, which the plug-in treats
// as settings that still need their defaults.
class DeviceDialog : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    dlgtest::App();
    ASSERT_TRUE(plugin_.Load()) << plugin_.error();
    info_.com_number = 1;
  }

  // The snapshot is taken here, so device_ must be filled before the call; any later difference is
  // the plug-in's doing. The device call returns once the dialog has closed, so values captured by
  // the script's steps are ready to check afterwards. changed_ is not reset, so a second Run in
  // one test starts with the flag the first one left.
  void Run(ModalScript& script) {
    before_ = device_;
    script.Run([&] { plugin_.device(nullptr, &device_, &changed_, &info_); });
    EXPECT_EQ(script.failure(), "");
  }

  // Every byte of the device record but the connection settings is as it was.
  void ExpectOnlySettingsTouched() {
    // The settings fill the half-open range from 'from' up to but not including 'to'. Bytes on
    // both sides are compared, so a write that runs past the last setting is reported at the first
    // byte it alters.
    const size_t from = kHostSettingsOffset;
    const size_t to = from + sizeof(ConnectionSettings);
    const auto* a = reinterpret_cast<const uint8_t*>(&before_);
    const auto* b = reinterpret_cast<const uint8_t*>(&device_);
    for (size_t i = 0; i < sizeof device_; ++i) {
      if (i >= from && i < to) continue;
      ASSERT_EQ(a[i], b[i]) << "byte " << i;
    }
  }

  ConnectionSettings Now() const { return dlgtest::GetSettings(device_); }

  dlgtest::CfPlugin plugin_;
  HostDeviceRecord device_{};
  HostDeviceRecord before_{};
  HostDeviceInfo info_{};
  int changed_ = 0;
};

// Defaults go into the record before the dialog opens and stay there.

struct DefaultCase {
  const char* name;
  uint16_t number;
  // Expected twice: as the stored bytes and as the text the port list shows.
  const char* port;
};

class DeviceDefaults : public DeviceDialog, public ::testing::WithParamInterface<DefaultCase> {};

// The zeroed record lacks a port, a rate and a TCP port, so all three are filled in. Cancel is
// pressed, yet the values stay and changed_ is 1: writing defaults counts as a change on its own.
// The shown text is fetched inside the step, while the dialog is still open.
TEST_P(DeviceDefaults, StayInTheRecordWhenCancelled) {
  info_.com_number = GetParam().number;
  QString shown;
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    shown = dlgtest::Shown(d, kIdPortList);
    dlgtest::Click(d, kIdCancel);
  });
  Run(script);
  const ConnectionSettings s = Now();
  EXPECT_EQ(PortBytes(s), Padded(GetParam().port, 8));
  EXPECT_EQ(shown, GetParam().port);
  EXPECT_EQ(s.baud_rate, 19200u);
  EXPECT_EQ(s.tcp_port, 5025u);
  EXPECT_EQ(changed_, 1);
  // Nothing else was written.
  EXPECT_EQ(s.connection, 0);
  // There is no default address: the whole 16-byte field has to stay NUL, not just its first byte.
  EXPECT_EQ(std::string(s.ip_address, sizeof s.ip_address), std::string(16, '\0'));
  ExpectOnlySettingsTouched();
}

// These cases sit on both sides of the limit: 999 is still used as it stands, while 0, 1000 and
// 65535 give COM1. "COM999" has six characters and so fills com_port completely, with its
// terminator in the reserved bytes.
INSTANTIATE_TEST_SUITE_P(Numbers, DeviceDefaults,
                         ::testing::Values(DefaultCase{"Com4", 4, "COM4"},
                                           DefaultCase{"NumberZero", 0, "COM1"},
                                           DefaultCase{"Com999", 999, "COM999"},
                                           DefaultCase{"Number1000", 1000, "COM1"},
                                           DefaultCase{"Number65535", 65535, "COM1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// COM2 and 9600 differ from what the defaults would be here, COM1 for number 1 and 19200. A
// default written over a stored value would therefore show in the comparison.
TEST_F(DeviceDialog, CompleteSettingsGetNoDefaults) {
  dlgtest::PutSettings(&device_, Serial("COM2", 9600));
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
  Run(script);
  EXPECT_EQ(std::memcmp(&device_, &before_, sizeof device_), 0);
  EXPECT_EQ(changed_, 0);
}

// The bit-rate list.

struct BaudCase {
  const char* name;
  uint32_t stored;
  const char* shown;
  bool last_item;     // the shown text was added at the end of the list
  uint32_t after_ok;  // stored once OK is pressed
};

class DeviceBaud : public DeviceDialog, public ::testing::WithParamInterface<BaudCase> {};

// The script leaves the list alone, so OK stores whatever was selected at opening. A stored 11
// selects "110", and OK turns it into 110 with changed_ at 1. A stored 250000 matches no item, is
// appended and selected, and comes back as it was, with changed_ at 0.
TEST_P(DeviceBaud, SelectsByPrefixAndStoresTheSelection) {
  const BaudCase& c = GetParam();
  dlgtest::PutSettings(&device_, Serial("COM1", c.stored));
  QStringList items;
  QString shown;
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    items = dlgtest::Items(d, kIdBaudList);
    shown = dlgtest::Shown(d, kIdBaudList);
    dlgtest::Click(d, kIdOk);
  });
  Run(script);
  EXPECT_EQ(shown, c.shown);
  // The list has 17 rates of its own; a stored rate that matches none of them becomes the
  // eighteenth.
  EXPECT_EQ(items.size(), c.last_item ? 18 : 17);
  if (c.last_item) {
    EXPECT_EQ(items.back(), c.shown);
  }
  EXPECT_EQ(Now().baud_rate, c.after_ok);
  EXPECT_EQ(changed_, c.after_ok != c.stored ? 1 : 0);
  ExpectOnlySettingsTouched();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DeviceBaud,
    ::testing::Values(BaudCase{"InList", 9600, "9600", false, 9600},
                      BaudCase{"NotInList", 250000, "250000", true, 250000},
                      // The first item that begins with "11".
                      BaudCase{"PrefixOfAnItem", 11, "110", false, 110},
                      BaudCase{"Highest", 115200, "115200", false, 115200}),
    [](const auto& info) { return std::string(info.param.name); });

// The port list: what the registry of the edited computer lists.

struct PortValue {
  // The name of the registry value, a device path or any label. The port list takes its text from
  // the data, not from here.
  const char* name;
  const char* data;
  uint32_t type;
};

struct PortListCase {
  const char* name;
  const char* computer;  // "" this one
  // When false, the values go into this computer's registry, even if 'computer' names another one.
  bool remote_tree;      // the remote computer's registry is there
  std::vector<PortValue> values;
  const char* configured;
  QStringList items;
  const char* shown;
};

class DevicePorts : public DeviceDialog, public ::testing::WithParamInterface<PortListCase> {};

TEST_P(DevicePorts, ListThePortsOfTheEditedComputer) {
  const PortListCase& c = GetParam();
  // RemoteNotThere depends on this: COM2 is registered here while PLANT7 is edited. A plug-in that
  // fell back to the local registry would list COM2 and COM7 instead of the 99 names expected.
  const std::string registry_computer = c.remote_tree ? c.computer : "";
  for (const PortValue& v : c.values)
    dlgtest::AddSerialValue(v.name, v.data, v.type, registry_computer);
  // The plug-in learns the edited computer from this property of the application, so it has to be
  // set before the dialog opens.
  dlgtest::App()->setProperty(kHostComputerProperty, QString(c.computer));
  dlgtest::PutSettings(&device_, Serial(c.configured, 9600));

  QStringList items;
  QString shown;
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    items = dlgtest::Items(d, kIdPortList);
    shown = dlgtest::Shown(d, kIdPortList);
    if (std::string(GetParam().name) == "RemoteNotThere") dlgtest::Shot(d, "device_remote_ports");
    dlgtest::Click(d, kIdCancel);
  });
  Run(script);
  // For the lists of 99 and 100 names the size and the first three entries are compared, which
  // also keeps a failure message short. The short lists are compared whole, order included.
  if (c.items.size() > 10) {
    EXPECT_EQ(items.size(), c.items.size());
    EXPECT_EQ(items.mid(0, 3), c.items.mid(0, 3));
  } else {
    EXPECT_EQ(items, c.items);
  }
  EXPECT_EQ(shown, c.shown);
  if (c.values.empty() && !c.remote_tree) {
    // The key is looked at, never made.
    HKEY key = nullptr;
    // This looks in the local registry, where neither of the two cases that get here has put a
    // value. 2 is the Win32 error for a key that does not exist; a dialog that created the key
    // while opening it would make this call succeed.
    EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                              KEY_QUERY_VALUE, &key),
              2);
  }
}

// Sorted as text, not by number: COM1, COM10, COM11 and so on, with COM2 only after COM19. The
// dialog has to use the same order for the first entries to match.
QStringList Com1To99() {
  QStringList all;
  for (int i = 1; i <= 99; ++i) all << QStringLiteral("COM%1").arg(i);
  all.sort(Qt::CaseInsensitive);
  return all;
}

// Two kinds of unsuitable data behave differently. "COM1234" is skipped and the listing goes on,
// so COM2 still appears; "COM1234567" ends the listing, so the COM3 behind it is lost. In
// MatchIgnoringCase the stored "com3" selects the listed "COM3" and no second item is added.
INSTANTIATE_TEST_SUITE_P(
    Registry, DevicePorts,
    ::testing::Values(
        PortListCase{"Listed", "", false,
                     {{"/dev/ttyS0", "COM1", REG_SZ}, {"/dev/ttyUSB0", "COM3", REG_SZ}},
                     "COM3", {"COM1", "COM3"}, "COM3"},
        PortListCase{"UnlistedPortAdded", "", false,
                     {{"/dev/ttyS0", "COM1", REG_SZ}, {"/dev/ttyUSB0", "COM3", REG_SZ}},
                     "COM7", {"COM1", "COM3", "COM7"}, "COM7"},
        PortListCase{"SortedIgnoringCase", "", false,
                     {{"a", "com2", REG_SZ}, {"b", "COM1", REG_SZ}, {"c", "Com3", REG_SZ}},
                     "COM1", {"COM1", "com2", "Com3"}, "COM1"},
        PortListCase{"MatchIgnoringCase", "", false, {{"a", "COM3", REG_SZ}}, "com3", {"COM3"},
                     "COM3"},
        PortListCase{"LongDataNotListed", "", false,
                     {{"a", "COM1234", REG_SZ}, {"b", "COM2", REG_SZ}}, "COM2", {"COM2"}, "COM2"},
        // Data of 10 bytes or more does not fit: the listing ends there.
        PortListCase{"DataTooBigEndsListing", "", false,
                     {{"a", "COM1", REG_SZ}, {"b", "COM1234567", REG_SZ}, {"c", "COM3", REG_SZ}},
                     "COM1", {"COM1"}, "COM1"},
        PortListCase{"NameTooBigEndsListing", "", false,
                     {{"a", "COM1", REG_SZ},
                      {"/dev/serial/by-id/usb-Hameg_Instruments_HMO_HMP_HMC_VCP_017112345-"
                       "if00-port0-with-a-very-long-suffix-beyond",
                       "COM2", REG_SZ},
                      {"c", "COM3", REG_SZ}},
                     "COM1", {"COM1"}, "COM1"},
        PortListCase{"NonTextNotListed", "", false,
                     {{"a", "COM5", REG_BINARY}, {"b", "COM2", REG_SZ}}, "COM2", {"COM2"},
                     "COM2"},
        PortListCase{"NoKey", "", false, {}, "COM4", {"COM4"}, "COM4"},
        PortListCase{"LocalByName", "localhost", false, {{"a", "COM2", REG_SZ}}, "COM2",
                     {"COM2"}, "COM2"},
        PortListCase{"RemoteThere", "PLANT7", true, {{"/dev/ttyS1", "COM8", REG_SZ}}, "COM8",
                     {"COM8"}, "COM8"},
        PortListCase{"RemoteNotThere", "PLANT7", false, {{"a", "COM2", REG_SZ}}, "COM7",
                     Com1To99(), "COM7"},
        PortListCase{"RemoteNotThereOddPort", "PLANT7", false, {}, "COM100",
                     [] {
                       // COM100 has to be sorted in, not left at the end: as text it follows
                       // COM10. The first three entries are then COM1, COM10 and COM100, so the
                       // comparison of three entries does cover the added port.
                       QStringList all = Com1To99();
                       all << "COM100";
                       all.sort(Qt::CaseInsensitive);
                       return all;
                     }(),
                     "COM100"}),
    [](const auto& info) { return std::string(info.param.name); });

// Typed text in the editable lists is never read, also not with Return.

struct TypedCase {
  const char* name;
  int list;
  const char* typed;
  bool with_return;
};

class DeviceTyped : public DeviceDialog, public ::testing::WithParamInterface<TypedCase> {};

// An editable QComboBox by default looks its text up on Return and selects or inserts an item. The
// dialog must not let that happen: the setting follows the selected item, and typed text leaves
// the selection at COM1 or 9600. Return in the field also has to close the dialog as OK does.
TEST_P(DeviceTyped, KeepsTheStoredSetting) {
  // COM3 has to be in the list for the port cases to mean anything; only then could typing its
  // name have selected an item.
  dlgtest::AddSerialValue("/dev/ttyS0", "COM1");
  dlgtest::AddSerialValue("/dev/ttyS2", "COM3");
  dlgtest::PutSettings(&device_, Serial("COM1", 9600));
  bool closed_by_return = false;
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    auto* box = Ctl<QComboBox>(d, GetParam().list);
    // Selecting the old text first makes the typed text replace it; otherwise "4800" would be
    // added to the "9600" already there.
    box->lineEdit()->selectAll();
    dlgtest::Type(box->lineEdit(), GetParam().typed);
    if (GetParam().with_return) {
      QTest::keyClick(box->lineEdit(), Qt::Key_Return);
      // Return has already ended the dialog here, so this branch presses no OK. The state is read
      // inside the step, directly after the key.
      closed_by_return = !d->isVisible();
      EXPECT_EQ(qobject_cast<QDialog*>(d)->result(), kResultOk);
    } else {
      dlgtest::Click(d, kIdOk);
    }
  });
  Run(script);
  if (GetParam().with_return) {
    EXPECT_TRUE(closed_by_return);
  }
  EXPECT_EQ(Now().baud_rate, 9600u);
  EXPECT_EQ(PortBytes(Now()), Padded("COM1", 8));
  EXPECT_EQ(changed_, 0);
}

INSTANTIATE_TEST_SUITE_P(Lists, DeviceTyped,
                         ::testing::Values(TypedCase{"BaudThenOk", kIdBaudList, "4800", false},
                                           TypedCase{"BaudThenReturn", kIdBaudList, "4800", true},
                                           TypedCase{"PortThenOk", kIdPortList, "COM3", false},
                                           // A typed name that is in the list is not picked.
                                           TypedCase{"PortThenReturn", kIdPortList, "COM3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exchange's messages: the dialog stays open with the field focused.

enum class Trigger { kOk, kEthernet, kSerial, kCommand };

struct ExchangeCase {
  const char* name;
  const char* ip;          // stored (up to 16 bytes)
  uint32_t tcp_port;       // stored
  // Null leaves the stored port in the field, while "" empties it; the two lead to different
  // messages.
  const char* typed_port;  // typed into the TCP port field instead, or null
  Trigger trigger;
  const char* message;
  int focused;
};

class DeviceExchange : public DeviceDialog, public ::testing::WithParamInterface<ExchangeCase> {};

// The stored connection is Ethernet, so the address and port fields are shown and get checked. OK,
// Command and both radio buttons run that check. The script has to find the dialog again after the
// message box, which proves that the failed check did not close it.
TEST_P(DeviceExchange, ShowsTheMessageAndKeepsTheDialogOpen) {
  const ExchangeCase& c = GetParam();
  dlgtest::PutSettings(&device_, Ethernet(c.ip, c.tcp_port));
  const int trigger = c.trigger == Trigger::kOk         ? kIdOk
                      : c.trigger == Trigger::kEthernet ? kIdEthernetRadio
                      : c.trigger == Trigger::kSerial   ? kIdSerialRadio
                                                        : kIdCommand;
  QString message;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool still_open = false;
  QString focused;
  bool all_selected = false;
  ModalScript script;
  script
      .OnDialog(kTitle,
                [&](QWidget* d) {
                  if (c.typed_port != nullptr) {
                    auto* edit = Ctl<QLineEdit>(d, kIdTcpPort);
                    edit->selectAll();
                    // Backspace removes the selected text by itself. Typing alone would not do it
                    // when typed_port is "", since no key would be sent and the old port would
                    // stay.
                    QTest::keyClick(edit, Qt::Key_Backspace);
                    dlgtest::Type(edit, c.typed_port);
                  }
                  dlgtest::Click(d, trigger);
                })
      .OnMessage([&](QMessageBox* box) {
        message = box->text();
        icon = box->icon();
        if (std::string(GetParam().name) == "TcpPortTooHighOnOk") dlgtest::Shot(box, "message_exchange");
      })
      .OnDialog(kTitle, [&](QWidget* d) {
        still_open = d->isVisible();
        QWidget* focus = d->focusWidget();
        focused = focus != nullptr ? focus->objectName() : QString();
        // The cast gives null if the focus went to something other than a line edit, and
        // all_selected then stays false. The text must not be empty, because an empty selection
        // would equal an empty text and pass for nothing.
        if (auto* edit = qobject_cast<QLineEdit*>(focus))
          all_selected = !edit->text().isEmpty() && edit->selectedText() == edit->text();
        dlgtest::Click(d, kIdCancel);
      });
  Run(script);
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(icon, QMessageBox::Warning);
  EXPECT_TRUE(still_open);
  EXPECT_EQ(focused, QStringLiteral("ctl%1").arg(c.focused));
  // This message belongs to the emptied port field, which has no text to select. In the other
  // cases the whole entry is selected, so the user's next key replaces it.
  if (std::string(c.message) != kMsgParseInt) {
    EXPECT_TRUE(all_selected);
  }
  // Compared byte for byte with the snapshot: a refused radio button must not leave the new
  // connection type in the record either.
  EXPECT_EQ(std::memcmp(&device_, &before_, sizeof device_), 0);
}

// The port limits are approached from both sides with 0 and 65536. 99999999999 does not fit in 32
// bits and must still get the range message, not be wrapped into some smaller number. For the
// stored 70000 the low 16 bits would be 70000 - 65536 = 4464, a port that looks valid, so the full
// value has to be checked.
INSTANTIATE_TEST_SUITE_P(
    Messages, DeviceExchange,
    ::testing::Values(
        // 16 characters: the stored text has no terminator in its field.
        ExchangeCase{"IpTooLongOnOk", "192.168.100.1234", 5025, nullptr, Trigger::kOk,
                     "Please enter no more than 15 characters.", kIdIpAddress},
        ExchangeCase{"IpTooLongOnRadio", "192.168.100.1234", 5025, nullptr, Trigger::kSerial,
                     "Please enter no more than 15 characters.", kIdIpAddress},
        ExchangeCase{"TcpPortEmptyOnOk", "10.0.0.7", 5025, "", Trigger::kOk,
                     "Please enter an integer.", kIdTcpPort},
        ExchangeCase{"TcpPortZeroOnRadio", "10.0.0.7", 5025, "0", Trigger::kEthernet,
                     "Please enter an integer between 1 and 65535.", kIdTcpPort},
        ExchangeCase{"TcpPortTooHighOnOk", "10.0.0.7", 5025, "65536", Trigger::kOk,
                     "Please enter an integer between 1 and 65535.", kIdTcpPort},
        ExchangeCase{"TcpPortTooHighOnCommand", "10.0.0.7", 5025, "99999999999",
                     Trigger::kCommand, "Please enter an integer between 1 and 65535.",
                     kIdTcpPort},
        // A stored port the link would cut to its low 16 bits.
        ExchangeCase{"StoredTcpPort70000OnOk", "10.0.0.7", 70000, nullptr, Trigger::kOk,
                     "Please enter an integer between 1 and 65535.", kIdTcpPort}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceDialog, IpAddressTakesAtMost15TypedCharacters) {
  dlgtest::PutSettings(&device_, Ethernet("", 5025));
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    dlgtest::Type(Ctl<QLineEdit>(d, kIdIpAddress), "192.168.100.2001");
    dlgtest::Click(d, kIdOk);
  });
  Run(script);
  EXPECT_STREQ(Now().ip_address, "192.168.100.200");
  EXPECT_EQ(changed_, 1);
}

TEST_F(DeviceDialog, TcpPortTakesDigitsOnly) {
  dlgtest::PutSettings(&device_, Ethernet("10.0.0.7", 5025));
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    auto* edit = Ctl<QLineEdit>(d, kIdTcpPort);
    edit->selectAll();
    // The letter and the minus sign are dropped as they are typed and the digits around them stay,
    // so the field reads 5026. A negative port cannot be entered this way.
    dlgtest::Type(edit, "50x2-6");
    EXPECT_EQ(edit->text(), "5026");
    dlgtest::Click(d, kIdOk);
  });
  Run(script);
  EXPECT_EQ(Now().tcp_port, 5026u);
}

// The connection type shows its controls and hides the others.

struct Visibility {
  bool serial;
  bool ethernet;
};

// Reduces each group of controls to one flag. That is enough because the two checks near the end
// demand that a group is shown or hidden as a whole; without them a half-hidden group would return
// false, just like a hidden one. Call it from a script step, while the dialog exists.
Visibility Shown(QWidget* d) {
  auto shown = [d](std::initializer_list<int> ids) {
    bool all = true;
    for (int id : ids) {
      QWidget* w = Ctl<QWidget>(d, id);
      EXPECT_TRUE(w->isEnabled()) << id;  // hidden, never disabled
      // isHidden tells whether the control itself was hidden, which does not depend on the window
      // being on screen. The result is combined after the enabled check, so that check reaches
      // each control of the group even once 'all' is false.
      all = all && !w->isHidden();
    }
    return all;
  };
  auto hidden = [d](std::initializer_list<int> ids) {
    bool all = true;
    for (int id : ids) all = all && Ctl<QWidget>(d, id)->isHidden();
    return all;
  };
  const std::initializer_list<int> serial = {kIdPortLabel, kIdPortList, kIdBaudLabel, kIdBaudList};
  const std::initializer_list<int> ethernet = {kIdIpLabel, kIdIpAddress, kIdTcpPortLabel,
                                               kIdTcpPort};
  EXPECT_TRUE(shown(serial) || hidden(serial));
  EXPECT_TRUE(shown(ethernet) || hidden(ethernet));
  return {shown(serial), shown(ethernet)};
}

// A serial device's stored TCP port is checked only once its field is
// shown: OK, Command and the Ethernet option work, and OK on the Ethernet
// fields then points at the port the user can now see.
class DeviceHiddenPort : public DeviceDialog, public ::testing::WithParamInterface<uint32_t> {};

// Three dialogs run one after the other on the same record. The first two must leave it untouched,
// since the third starts from the same stored port and compares the result with the settings put
// in at the beginning.
TEST_P(DeviceHiddenPort, IsCheckedOnlyWhileShown) {
  const uint32_t stored = GetParam();
  dlgtest::AddSerialValue("/dev/ttyS0", "COM1");
  ConnectionSettings serial = Serial("COM1", 9600);
  serial.tcp_port = stored;
  dlgtest::PutSettings(&device_, serial);

  // OK on the serial fields stores nothing: nothing changed.
  ModalScript ok;
  ok.OnDialog(kTitle, [&](QWidget* d) { dlgtest::Click(d, kIdOk); });
  Run(ok);
  EXPECT_EQ(std::memcmp(&device_, &before_, sizeof device_), 0);
  EXPECT_EQ(changed_, 0);

  // Command opens Send Command with the stored port.
  uint32_t tried = 0;
  bool sent = false;
  ModalScript command;
  command.OnDialog(kTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCommand); })
      .OnDialog("Send Command",
                [&](QWidget* d) {
                  sent = true;
                  dlgtest::Click(d, kIdCancel);
                })
      .OnDialog(kTitle, [&](QWidget* d) {
        // The hidden field still holds the stored port as text. toLongLong is needed for
        // 4294967295, which is beyond a 32-bit int; toInt would give 0 for it.
        tried = static_cast<uint32_t>(Ctl<QLineEdit>(d, kIdTcpPort)->text().toLongLong());
        dlgtest::Click(d, kIdCancel);
      });
  Run(command);
  EXPECT_TRUE(sent);
  EXPECT_EQ(tried, stored);

  // The Ethernet option shows the port; OK then points at it, and the
  // user's port is stored.
  Visibility after{};
  QString message;
  QString focused;
  ModalScript ethernet;
  ethernet
      .OnDialog(kTitle,
                [&](QWidget* d) {
                  // No message may appear at this click, although the stored port is out of range:
                  // its field is still hidden when the button is pressed. The OK that follows
                  // meets the shown field and brings up the message.
                  dlgtest::Click(d, kIdEthernetRadio);
                  after = Shown(d);
                  dlgtest::Click(d, kIdOk);
                })
      .OnMessage([&](QMessageBox* box) {
        message = box->text();
        if (GetParam() == 70000) dlgtest::Shot(box, "message_hidden_port");
      })
      .OnDialog(kTitle, [&](QWidget* d) {
        focused = d->focusWidget() != nullptr ? d->focusWidget()->objectName() : QString();
        if (GetParam() == 70000) dlgtest::Shot(d, "device_hidden_port_shown");
        auto* edit = Ctl<QLineEdit>(d, kIdTcpPort);
        edit->selectAll();
        dlgtest::Type(edit, "5025");
        dlgtest::Click(d, kIdOk);
      });
  Run(ethernet);
  EXPECT_TRUE(!after.serial && after.ethernet);
  EXPECT_EQ(message, "Please enter an integer between 1 and 65535.");
  EXPECT_EQ(focused, QStringLiteral("ctl%1").arg(kIdTcpPort));
  // The expected record is the stored one with two fields replaced. Port name, rate and address
  // must survive the change of connection, although the serial fields are hidden when OK is
  // pressed.
  ConnectionSettings expected = serial;
  expected.connection = kConnectionEthernet;
  expected.tcp_port = 5025;
  // The settings begin four bytes into config_area, so the raw bytes are compared there.
  EXPECT_EQ(std::memcmp(&expected, &device_.config_area[4], sizeof expected), 0);
  EXPECT_EQ(changed_, 1);
}

// 70000 is just a port above 65535; 0xFFFFFFFF is the largest value the field can hold and would
// read as -1 if it were taken as signed.
INSTANTIATE_TEST_SUITE_P(Stored, DeviceHiddenPort, ::testing::Values(70000u, 0xFFFFFFFFu),
                         [](const auto& info) { return std::to_string(info.param); });

// Serial also stores a usable address and TCP port, so one click on Ethernet and OK is enough to
// pass the check. The expected record differs from the stored one in the connection type alone.
TEST_F(DeviceDialog, EthernetAloneThenOkStoresTheConnection) {
  dlgtest::AddSerialValue("/dev/ttyS0", "COM1");
  dlgtest::PutSettings(&device_, Serial("COM1", 9600));
  Visibility before{}, after{};
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    before = Shown(d);
    dlgtest::Shot(d, "device_serial");
    dlgtest::Click(d, kIdEthernetRadio);
    after = Shown(d);
    dlgtest::Shot(d, "device_ethernet");
    dlgtest::Click(d, kIdOk);
  });
  Run(script);
  EXPECT_TRUE(before.serial && !before.ethernet);
  EXPECT_TRUE(!after.serial && after.ethernet);
  ConnectionSettings expected = Serial("COM1", 9600);
  expected.connection = kConnectionEthernet;
  EXPECT_EQ(std::memcmp(&expected, &device_.config_area[4], sizeof expected), 0);
  EXPECT_EQ(changed_, 1);
  ExpectOnlySettingsTouched();
}

// The stored port is within range, so leaving the shown Ethernet fields passes the check without a
// message. Switching the controls is a matter of the window until OK: after Cancel the record
// still says Ethernet.
TEST_F(DeviceDialog, SerialOptionAfterEthernetShowsTheSerialControls) {
  dlgtest::PutSettings(&device_, Ethernet("10.0.0.7", 5025));
  Visibility before{}, after{};
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    before = Shown(d);
    dlgtest::Click(d, kIdSerialRadio);
    after = Shown(d);
    dlgtest::Click(d, kIdCancel);
  });
  Run(script);
  EXPECT_TRUE(!before.serial && before.ethernet);
  EXPECT_TRUE(after.serial && !after.ethernet);
  EXPECT_EQ(std::memcmp(&device_, &before_, sizeof device_), 0);
}

TEST_F(DeviceDialog, UnknownConnectionTypeHidesBothSets) {
  ConnectionSettings s = Serial("COM1", 9600);
  s.connection = 5;
  dlgtest::PutSettings(&device_, s);
  // The flags start with the values the test does not want, so it fails if the step never ran or
  // never set them.
  Visibility seen{true, true};
  bool any_checked = true;
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    seen = Shown(d);
    any_checked = Ctl<QRadioButton>(d, kIdSerialRadio)->isChecked() ||
                  Ctl<QRadioButton>(d, kIdEthernetRadio)->isChecked();
    dlgtest::Click(d, kIdCancel);
  });
  Run(script);
  EXPECT_FALSE(seen.serial);
  EXPECT_FALSE(seen.ethernet);
  EXPECT_FALSE(any_checked);
}

TEST_F(DeviceDialog, PortNameTooLongForTheFieldIsRefused) {
  // Seven characters, read within the field and its two reserved bytes.
  dlgtest::AddSerialValue("/dev/ttyS0", "COM1");
  // COM1234 is not registered, so the dialog adds it to the list, giving COM1, COM1234 in sorted
  // order. OK is refused while it is selected. One step up selects COM1, and storing that has to
  // clear the "234" of the old name, which the comparison of all eight bytes checks.
  dlgtest::PutSettings(&device_, Serial("COM1234", 9600));
  QString shown, message;
  ModalScript script;
  script
      .OnDialog(kTitle,
                [&](QWidget* d) {
                  shown = dlgtest::Shown(d, kIdPortList);
                  dlgtest::Click(d, kIdOk);
                })
      .OnMessage([&](QMessageBox* box) { message = box->text(); })
      .OnDialog(kTitle, [&](QWidget* d) {
        // The user picks the port above it in the list.
        auto* box = Ctl<QComboBox>(d, kIdPortList);
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Up);
        dlgtest::Click(d, kIdOk);
      });
  Run(script);
  EXPECT_EQ(shown, "COM1234");
  EXPECT_EQ(message, kMsgPortTooLong);
  EXPECT_EQ(PortBytes(Now()), Padded("COM1", 8));
  EXPECT_EQ(changed_, 1);
}

// "COM123" takes all six bytes of com_port, so its terminator falls into the first reserved byte,
// and both reserved bytes must be NUL. The stored COM1 is not registered and is added above
// COM123, which is why one step down reaches the new port.
TEST_F(DeviceDialog, SixCharacterPortKeepsItsTerminatorAfterTheField) {
  dlgtest::AddSerialValue("/dev/ttyUSB3", "COM123");
  dlgtest::PutSettings(&device_, Serial("COM1", 9600));
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    auto* box = Ctl<QComboBox>(d, kIdPortList);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Down);
    dlgtest::Click(d, kIdOk);
  });
  Run(script);
  EXPECT_EQ(PortBytes(Now()), Padded("COM123", 8));
  EXPECT_EQ(Now().baud_rate, 9600u);
  ExpectOnlySettingsTouched();
}

// Help: the topic of the help file beside the plug-in.

TEST_F(DeviceDialog, HelpAsksForItsTopicByKeyAndButton) {
  // The recorder has to be in place before the dialog opens. F1 and the button must each ask once
  // and for the same topic, hence two equal entries in both lists.
  dlgtest::HelpRecorder help;
  dlgtest::PutSettings(&device_, Serial("COM1", 9600));
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    QTest::keyClick(d, Qt::Key_F1);
    dlgtest::Click(d, kIdHelp);
    dlgtest::Click(d, kIdCancel);
  });
  Run(script);
  const std::string dir = std::filesystem::path(ZORPA_CF_PATH).parent_path().string();
  const QString topic = QString::fromStdString(dir) + "/ZORPA_cf.chm::/html/ZORPA_Advanced_Spec.htm";
  EXPECT_EQ(help.topics, QStringList({topic, topic}));
  EXPECT_EQ(help.dialogs, QStringList({kTitle, kTitle}));
}

// Loads a second copy of the plug-in from another directory. Run is bound to the fixture's
// plug-in, so the script is run directly here and no snapshot is taken. The topic has to follow
// the copy's own location, not the working directory or the place of the first plug-in.
TEST_F(DeviceDialog, HelpFileIsBesideThePluginWhereverItLies) {
  const std::string copy = env_.path("Drivers/ZORPA_cf.so");
  std::filesystem::create_directories(env_.path("Drivers"));
  std::filesystem::copy_file(ZORPA_CF_PATH, copy);
  dlgtest::CfPlugin moved;
  ASSERT_TRUE(moved.Load(copy)) << moved.error();
  dlgtest::HelpRecorder help;
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    QTest::keyClick(d, Qt::Key_F1);
    dlgtest::Click(d, kIdCancel);
  });
  script.Run([&] { moved.device(nullptr, &device_, &changed_, &info_); });
  EXPECT_EQ(script.failure(), "");
  ASSERT_EQ(help.topics.size(), 1);
  // canonical resolves symbolic links, so the expected path is right even when the test directory
  // is reached through one.
  EXPECT_EQ(help.topics[0].toStdString(),
            std::filesystem::canonical(env_.path("Drivers")).string() +
                "/ZORPA_cf.chm::/html/ZORPA_Advanced_Spec.htm");
}

// No HelpRecorder is set up here, so nothing answers the request. The button must then neither
// close the dialog nor keep it from working: Cancel still has to end it.
TEST_F(DeviceDialog, HelpWithoutHandlerOrPageKeepsTheDialog) {
  dlgtest::PutSettings(&device_, Serial("COM1", 9600));
  bool open_after = false;
  ModalScript script;
  script.OnDialog(kTitle, [&](QWidget* d) {
    dlgtest::Click(d, kIdHelp);
    open_after = d->isVisible();
    dlgtest::Click(d, kIdCancel);
  });
  Run(script);
  EXPECT_TRUE(open_after);
}

// One pointer is null in each call and no script is waiting, so the calls must return without
// opening the dialog. Not even the defaults may be written: with a zeroed record and com_number 1
// they would have put COM1 into it.
TEST_F(DeviceDialog, NullPointersAreRefused) {
  const HostDeviceRecord zero{};
  plugin_.device(nullptr, nullptr, &changed_, &info_);
  plugin_.device(nullptr, &device_, nullptr, &info_);
  plugin_.device(nullptr, &device_, &changed_, nullptr);
  EXPECT_EQ(std::memcmp(&device_, &zero, sizeof device_), 0);
  EXPECT_EQ(changed_, 0);
}

}  // namespace
