// The plug-in's resources: its four dialog templates with their initial
// list items, the control ids its code uses, and its string table.
#pragma once

#include "zorpa_cf/cf_template.h"

// Device dialog.
inline constexpr int kIdPortList = 601;
inline constexpr int kIdBaudList = 602;
inline constexpr int kIdSerialRadio = 1016;
inline constexpr int kIdEthernetRadio = 1018;
inline constexpr int kIdBaudLabel = 1020;
inline constexpr int kIdTcpPort = 1023;
inline constexpr int kIdIpLabel = 1025;
inline constexpr int kIdIpAddress = 1028;
inline constexpr int kIdPortLabel = 1116;
inline constexpr int kIdTcpPortLabel = 1117;
inline constexpr int kIdCommand = 3;

// Channel dialogs.
inline constexpr int kIdAnalogType = 1111;
inline constexpr int kIdAnalogOutput = 1115;
inline constexpr int kIdDigitalType = 1061;
inline constexpr int kIdDigitalOutput = 1062;

// Send Command dialog.
inline constexpr int kIdCommandText = 1071;
inline constexpr int kIdResponseText = 1072;
inline constexpr int kIdSend = 1095;

extern const DlgTemplate kDeviceTemplate;         // 133
extern const DlgTemplate kAnalogChannelTemplate;  // 134
extern const DlgTemplate kDigitalChannelTemplate; // 105
extern const DlgTemplate kSendCommandTemplate;    // 107

// String table.
inline constexpr int kStrScanTime = 800;
inline constexpr int kStrPasteTypes = 801;
inline constexpr int kStrNoErrors = 802;

// The text of a string id; "" for an id the table lacks.
const char* cf_LoadString(int id);
