#include "zorpa_cf/cf_resources.h"

#include <array>
#include <cstddef>

#include "zorpa_ex/hw_quantities.h"

namespace {

constexpr const char* kFont = "MS Sans Serif";
constexpr int kPoints = 8;

constexpr const char* kBaudRates[] = {"75",   "110",  "134",   "150",   "300",   "600",
                                      "1200", "1800", "2400",  "4800",  "7200",  "9600",
                                      "14400", "19200", "38400", "57600", "115200"};
constexpr const char* kOutputs[] = {"1", "2", "3", "4"};

// A type list: item k is Type k.
template <size_t N>
constexpr std::array<const char*, N> TypeItems(const HwQuantity (&rows)[N]) {
  std::array<const char*, N> items{};
  for (size_t k = 0; k < N; ++k) items[k] = rows[k].label;
  return items;
}
constexpr auto kAnalogTypes = TypeItems(kAnalogQuantities);
constexpr auto kDigitalTypes = TypeItems(kDigitalQuantities);

using K = CtlKind;

// Command and OK are both marked as default push buttons and the last one counts, so OK must stay
// after Command to remain the default.
constexpr DlgItem kDeviceItems[] = {
    {kIdStatic, K::kGroupBox, "Communication Settings", 27, 8, 221, 103, 0, {}},
    {kIdSerialRadio, K::kRadio, "RS232/USB", 35, 24, 61, 10, kStyleGroup, {}},
    {kIdEthernetRadio, K::kRadio, "Ethernet", 36, 69, 38, 10, 0, {}},
    {kIdPortLabel, K::kLabel, "&Port:", 105, 24, 25, 8, 0, {}},
    {kIdPortList, K::kComboDropDown, "", 161, 20, 53, 56, kStyleSorted, {}},
    {kIdBaudLabel, K::kLabel, "&Baud Rate:", 105, 46, 38, 8, 0, {}},
    {kIdBaudList, K::kComboDropDown, "", 161, 43, 53, 56, 0, kBaudRates},
    {kIdIpLabel, K::kLabel, "IP Address", 105, 70, 46, 9, 0, {}},
    {kIdIpAddress, K::kEdit, "", 161, 68, 76, 12, 0, {}},
    {kIdTcpPortLabel, K::kLabel, "&Port:", 105, 91, 25, 8, 0, {}},
    {kIdTcpPort, K::kEdit, "", 161, 89, 22, 12, kStyleDigits, {}},
    {kIdCommand, K::kDefPushButton, "&Command", 14, 117, 42, 14, 0, {}},
    {kIdOk, K::kDefPushButton, "&OK", 84, 117, 42, 14, 0, {}},
    {kIdCancel, K::kPushButton, "&Cancel", 154, 117, 42, 14, 0, {}},
    {kIdHelp, K::kPushButton, "Help", 224, 117, 42, 14, 0, {}},
};

constexpr DlgItem kAnalogItems[] = {
    {1110, K::kLabel, "Type", 21, 39, 52, 10, 0, {}},
    {kIdAnalogType, K::kComboDropList, "", 76, 37, 88, 14, 0, kAnalogTypes},
    {kIdOk, K::kDefPushButton, "OK", 30, 69, 50, 16, 0, {}},
    {kIdCancel, K::kPushButton, "Cancel", 99, 68, 50, 16, 0, {}},
    {1114, K::kLabel, "Device Channel", 23, 16, 55, 9, 0, {}},
    {kIdAnalogOutput, K::kComboDropList, "", 86, 14, 43, 14, 0, kOutputs},
};

constexpr DlgItem kDigitalItems[] = {
    {1051, K::kLabel, "Device Channel", 23, 16, 55, 9, 0, {}},
    {kIdStatic, K::kLabel, "Type", 23, 36, 27, 10, 0, {}},
    {kIdDigitalType, K::kComboDropList, "", 85, 34, 71, 14, 0, kDigitalTypes},
    {kIdOk, K::kDefPushButton, "OK", 31, 59, 50, 16, 0, {}},
    {kIdCancel, K::kPushButton, "Cancel", 104, 59, 50, 16, 0, {}},
    {kIdDigitalOutput, K::kComboDropList, "", 86, 14, 43, 14, 0, kOutputs},
};

// Send has its own id instead of kIdOk, and its handler does not end the dialog, so several
// commands can be sent in a row.
constexpr DlgItem kSendCommandItems[] = {
    {kIdStatic, K::kLabel, "Command", 17, 32, 35, 10, 0, {}},
    {kIdCommandText, K::kEdit, "", 71, 30, 216, 13, 0, {}},
    {kIdStatic, K::kLabel, "Response", 17, 63, 35, 10, 0, {}},
    {kIdResponseText, K::kEdit, "", 71, 60, 216, 13, kStyleReadOnly, {}},
    {kIdSend, K::kDefPushButton, "Send", 51, 102, 50, 16, 0, {}},
    {kIdCancel, K::kPushButton, "Cancel", 125, 102, 50, 16, 0, {}},
    {kIdHelp, K::kPushButton, "Help", 200, 102, 50, 16, 0, {}},
};

struct StringEntry {
  int id;
  const char* text;
};
constexpr StringEntry kStrings[] = {
    {kStrScanTime, "Achieved Scan Time : %1 (ms)"},
    {kStrPasteTypes, "Error - Can not paste channels of different types."},
    {kStrNoErrors, "No Errors"},
};

}  // namespace

// In dialog units, 281 by 145 is about 70 average characters wide and 18 character heights tall.
const DlgTemplate kDeviceTemplate = {133, "Advanced Device Specific Configuration", 281, 145,
                                     kFont, kPoints, kDeviceItems};
const DlgTemplate kAnalogChannelTemplate = {
    134, "Analog Input Device Specific Configuration", 200, 113, kFont, kPoints, kAnalogItems};
const DlgTemplate kDigitalChannelTemplate = {
    105, "Digital Device Specific Configuration", 187, 96, kFont, kPoints, kDigitalItems};
const DlgTemplate kSendCommandTemplate = {107, "Send Command", 304, 149, kFont, kPoints,
                                          kSendCommandItems};

// The result points at constant text, is never null and must not be freed. A placeholder such as
// %1 comes back unfilled.
const char* cf_LoadString(int id) {
  for (const StringEntry& s : kStrings) {
    if (s.id == id) return s.text;
  }
  return "";
}
