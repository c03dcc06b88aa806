#include "zorpa_cf/advance_spec.h"

#include <QLineEdit>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "database/server_names.h"
#include "platform/os_registry.h"
#include "zorpa_cf/cf_combo.h"
#include "zorpa_cf/cf_frame.h"
#include "zorpa_cf/cf_resources.h"
#include "zorpa_cf/send_command.h"

namespace {

constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr uint32_t kDefaultBaudRate = 19200;
constexpr uint32_t kDefaultTcpPort = 5025;
constexpr int kMaxIpChars = 15;
constexpr int kMinTcpPort = 1;
constexpr int kMaxTcpPort = 65535;
// Registry listing: values whose name or data does not fit end it.
constexpr uint32_t kValueNameSize = 100;
constexpr uint32_t kValueDataSize = 10;
// A computer whose registry cannot be reached gets these.
constexpr int kFallbackPorts = 99;

constexpr int kSerialControls[] = {kIdPortLabel, kIdPortList, kIdBaudLabel, kIdBaudList};
constexpr int kEthernetControls[] = {kIdIpLabel, kIdIpAddress, kIdTcpPortLabel, kIdTcpPort};

// Addressed from the start of the struct and not through com_port, because the name's field
// reaches past that member into the reserved bytes.
uint8_t* PortField(ConnectionSettings* s) {
  return reinterpret_cast<uint8_t*>(s) + offsetof(ConnectionSettings, com_port);
}

// Stores text NUL-filled into a field of `size` bytes, unless the field
// already holds that text.
void SetField(uint8_t* field, size_t size, const std::string& text) {
  // Leaving an equal text alone also keeps whatever bytes follow its terminator. OnOK compares the
  // settings bytewise, so clearing those bytes would make an unedited record look changed.
  if (strnlen(reinterpret_cast<const char*>(field), size) == text.size() &&
      std::memcmp(field, text.data(), text.size()) == 0)
    return;
  std::memset(field, 0, size);
  // Copying at most size - 1 bytes leaves the last byte as the NUL written by the memset, so a
  // text that is too long is cut and still terminated.
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

QString adv_ComPortText(const ConnectionSettings& s) {
  char field[kComPortField];
  std::memcpy(field, reinterpret_cast<const uint8_t*>(&s) + offsetof(ConnectionSettings, com_port),
              sizeof field);
  return cf_FromNarrow(field, sizeof field);
}

void adv_SetComPort(ConnectionSettings* s, const std::string& name) {
  // A longer name is cut, so "COM1000" with its seven characters would become "COM100", a
  // different port. TakeControls refuses such names before they get here.
  SetField(PortField(s), kComPortField, name.substr(0, kComPortMax));
}

CAdvanceSpec::CAdvanceSpec(HostDeviceRecord* device, int* changed, uint16_t com_number)
    : CfDialog(kDeviceTemplate, nullptr),
      record_(device->config_area + offsetof(DeviceConfigArea, settings)),
      changed_(changed) {
  ConnectionSettings s;
  // The record is a plain byte pointer, so the settings are copied into a real struct and not
  // accessed through a cast that would assume their alignment.
  std::memcpy(&s, record_, sizeof s);
  if (s.com_port[0] == '\0') {
    // COM1 to COM999 fit the field; any other number gives COM1.
    const unsigned number = com_number >= 1 && com_number <= 999 ? com_number : 1;
    char name[16];
    std::snprintf(name, sizeof name, "COM%u", number);
    std::memset(PortField(&s), 0, kComPortField);
    std::memcpy(PortField(&s), name, std::strlen(name));
    *changed_ = 1;
  }
  if (s.baud_rate == 0) {
    s.baud_rate = kDefaultBaudRate;
    *changed_ = 1;
  }
  if (s.tcp_port == 0) {
    s.tcp_port = kDefaultTcpPort;
    *changed_ = 1;
  }
  // From here the record and work_ are identical. Defaults have already been reported through
  // changed_, so the comparison in OnOK finds just what was altered in the dialog.
  std::memcpy(record_, &s, sizeof s);
  work_ = s;

  OnClicked(kIdEthernetRadio, [this] { OnBnClickedEthernet(); });
  OnClicked(kIdCommand, [this] { OnBnClickedCommand(); });
  OnClicked(kIdSerialRadio, [this] { OnBnClickedRs232(); });
}

CAdvanceSpec::~CAdvanceSpec() = default;

void CAdvanceSpec::DoDataExchange(CfDataExchange* dx) {
  ddx_Radio(dx, kIdSerialRadio, &connection_type_);
  ddx_Control(dx, kIdPortList, &port_list_);
  ddx_Control(dx, kIdBaudList, &baud_list_);
  ddx_Text(dx, kIdIpAddress, &ip_address_);
  ddv_MaxChars(dx, ip_address_, kMaxIpChars);
  ddx_Text(dx, kIdTcpPort, &tcp_port_);
  // A range message must point at a field the user can see: a serial
  // device keeps whatever port it holds (the link uses its low 16 bits).
  const QWidget* port = GetDlgItem(kIdTcpPort);
  if (port != nullptr && !port->isHidden()) ddv_MinMaxInt(dx, tcp_port_, kMinTcpPort, kMaxTcpPort);
}

void CAdvanceSpec::FillPortList() {
  const QString configured = adv_ComPortText(work_);
  bool listed = false;
  auto add = [&](const QString& name) {
    port_list_->AddString(name);
    if (name.compare(configured, Qt::CaseInsensitive) == 0) listed = true;
  };

  const std::string computer = cf_TargetComputer();
  HKEY root = HKEY_LOCAL_MACHINE;
  bool remote = false;
  bool reachable = true;
  if (net_IsLocalServer(computer.c_str()) == 0) {
    // The flag also records that root is now an opened handle, which has to be closed at the end.
    // The predefined local root is left alone.
    remote = os_RegConnectRegistry(computer.c_str(), HKEY_LOCAL_MACHINE, &root) == 0;
    reachable = remote;
  }
  if (!reachable) {
    for (int i = 1; i <= kFallbackPorts; ++i) add(QStringLiteral("COM%1").arg(i));
  } else {
    HKEY key = nullptr;
    // If the key cannot be opened the list stays empty here, and the configured port added below
    // becomes its one entry.
    if (os_RegOpenKeyEx(root, kSerialCommKey, 0, KEY_QUERY_VALUE, &key) == 0) {
      for (uint32_t index = 0;; ++index) {
        char name[kValueNameSize];
        // Both lengths are in-out arguments: the call replaces the buffer size with the length
        // found. They are therefore set again for each value.
        uint32_t name_len = sizeof name;
        char data[kValueDataSize];
        uint32_t size = sizeof data;
        uint32_t type = REG_NONE;
        if (os_RegEnumValue(key, index, name, &name_len, nullptr, &type,
                            reinterpret_cast<uint8_t*>(data), &size) != 0)
          break;
        if (type == REG_SZ && strnlen(data, size) <= kComPortMax) add(cf_FromNarrow(data, size));
      }
      os_RegCloseKey(key);
    }
    if (remote) os_RegCloseKey(root);
  }
  // A configured port that the computer does not report is still offered, so opening the dialog
  // and pressing OK does not replace it.
  if (!listed) port_list_->AddString(configured);
  port_list_->SelectString(-1, configured);
}

bool CAdvanceSpec::OnInitDialog() {
  // Must come first: its data exchange binds port_list_ and baud_list_, which the next steps use.
  CfDialog::OnInitDialog();
  CenterWindow();
  FillPortList();

  // Shown as a signed number and read back as one in TakeControls, so large values survive the
  // round trip: 4294967295 appears as -1 and is stored as 4294967295 again.
  const QString baud = QString::number(static_cast<int32_t>(work_.baud_rate));
  if (baud_list_->SelectString(-1, baud) < 0) baud_list_->SetCurSel(baud_list_->AddString(baud));

  connection_type_ = work_.connection;
  ip_address_ = cf_FromNarrow(work_.ip_address, sizeof work_.ip_address);
  tcp_port_ = static_cast<int>(work_.tcp_port);
  ShowCommControls();
  UpdateData(false);
  return true;
}

void CAdvanceSpec::ShowCommControls() {
  for (int id : kSerialControls) ShowControl(id, connection_type_ == kConnectionSerial);
  for (int id : kEthernetControls) ShowControl(id, connection_type_ == kConnectionEthernet);
}

bool CAdvanceSpec::TakeControls(ConnectionSettings* s) {
  s->connection = static_cast<uint8_t>(connection_type_);
  // Without a selected item the port in s stays as the caller passed it in; the same holds for the
  // bit rate below.
  if (const int sel = port_list_->GetCurSel(); sel >= 0) {
    const std::string name = cf_ToNarrow(port_list_->GetLBText(sel));
    if (name.size() > kComPortMax) {
      cf_MessageBox(this, QString::fromLatin1(kMsgPortTooLong), CfIcon::kExclamation);
      port_list_->setFocus(Qt::OtherFocusReason);
      return false;
    }
    adv_SetComPort(s, name);
  }
  if (const int sel = baud_list_->GetCurSel(); sel >= 0) {
    const std::string text = baud_list_->GetLBText(sel).toStdString();
    int32_t rate = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
    // Parsing stops at the first character that is no digit, so an item "9600 Bd" would give 9600.
    // Text without a leading number, or one beyond the int32_t range, leaves the rate unchanged.
    if (ec == std::errc() && end != text.data()) s->baud_rate = static_cast<uint32_t>(rate);
  }
  SetField(reinterpret_cast<uint8_t*>(s->ip_address), sizeof s->ip_address,
           cf_ToNarrow(ip_address_));
  s->tcp_port = static_cast<uint32_t>(tcp_port_);
  return true;
}

void CAdvanceSpec::OnOK() {
  if (!UpdateData(true)) return;
  // Filled as a separate copy, so a refused port name leaves work_ untouched and the dialog open.
  ConnectionSettings s = work_;
  if (!TakeControls(&s)) return;
  work_ = s;
  if (std::memcmp(&work_, record_, sizeof work_) != 0) {
    std::memcpy(record_, &work_, sizeof work_);
    *changed_ = 1;
  }
  EndDialog(kResultOk);
}

void CAdvanceSpec::OnBnClickedRs232() { FollowRadioButtons(); }

void CAdvanceSpec::OnBnClickedEthernet() { FollowRadioButtons(); }

void CAdvanceSpec::FollowRadioButtons() {
  if (!UpdateData(true)) return;
  // Just the connection type goes into work_ here; the other settings wait for TakeControls.
  work_.connection = static_cast<uint8_t>(connection_type_);
  ShowCommControls();
}

void CAdvanceSpec::OnBnClickedCommand() {
  if (!UpdateData(true)) return;
  // The Send Command dialog works on this temporary copy, so trying out settings changes neither
  // work_ nor the record.
  ConnectionSettings shown = work_;
  if (!TakeControls(&shown)) return;
  CSendCommand send(this, &shown);
  send.DoModal();
}

bool CAdvanceSpec::OnCommandHelp() { return cf_ShowHelp(this, "ZORPA_Advanced_Spec.htm"); }
