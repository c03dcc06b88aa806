// The configuration dialog plug-in ZORPA_cf.so as the configuration tool
// sees it: the tool's records the plug-in reads and writes, the properties
// of the tool's application object it looks at, and its six entry points.
//
// The records hold pointers, so on x86-64 their pointer slots are 8 bytes
// wide and may lie misaligned: reach them through the accessors below, never
// through a cast. Every other offset is the tool's documented one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zorpa_ex/zorpa_ex.h"

class QWidget;

// Channel kinds 0 to 6 each have a slot for the tool's array of 216-byte
// channel records of that kind.
inline constexpr int kHostKinds = 7;

// The tool's record of one device.
// int32 per kind: vtx-config-host keeps its arrays' lengths here. A tool's
// own bytes, which the plug-in never reads.
inline constexpr size_t kHostChannelCountsOffset = 192;
inline constexpr size_t kHostConfigAreaOffset = 220;     // the device's DeviceConfigArea
inline constexpr size_t kHostSettingsOffset = kHostConfigAreaOffset + 4;  // its ConnectionSettings
inline constexpr size_t kHostChannelSlotsOffset = 924;   // pointer per kind, 8 bytes each
inline constexpr size_t kHostDeviceTextOffset = 992;     // NUL-terminated, looked for on import
inline constexpr size_t kHostDeviceTextSize = 256;

struct HostDeviceRecord {
  uint8_t tool[kHostChannelCountsOffset];  // the tool's own
  uint8_t channel_counts[kHostKinds * 4];
  uint8_t config_area[sizeof(DeviceConfigArea)];
  uint8_t channel_slots[kHostKinds * sizeof(void*)];
  uint8_t tool980[kHostDeviceTextOffset - kHostChannelSlotsOffset - kHostKinds * sizeof(void*)];
  char device_text[kHostDeviceTextSize];
};
static_assert(sizeof(void*) == 8, "the slots are laid out for 64-bit pointers");
static_assert(offsetof(HostDeviceRecord, channel_counts) == kHostChannelCountsOffset);
static_assert(offsetof(HostDeviceRecord, config_area) == kHostConfigAreaOffset);
static_assert(offsetof(HostDeviceRecord, channel_slots) == kHostChannelSlotsOffset);
static_assert(kHostChannelSlotsOffset + kHostKinds * sizeof(void*) <= kHostDeviceTextOffset);
static_assert(offsetof(HostDeviceRecord, device_text) == kHostDeviceTextOffset);
static_assert(sizeof(HostDeviceRecord) == kHostDeviceTextOffset + kHostDeviceTextSize);

inline void* host_GetChannels(const HostDeviceRecord* d, int kind) {
  void* p = nullptr;
  std::memcpy(&p, d->channel_slots + kind * sizeof p, sizeof p);
  return p;
}
inline void host_SetChannels(HostDeviceRecord* d, int kind, void* records) {
  std::memcpy(d->channel_slots + kind * sizeof records, &records, sizeof records);
}
inline int32_t host_GetChannelCount(const HostDeviceRecord* d, int kind) {
  int32_t n = 0;
  std::memcpy(&n, d->channel_counts + kind * sizeof n, sizeof n);
  return n;
}
inline void host_SetChannelCount(HostDeviceRecord* d, int kind, int32_t count) {
  std::memcpy(d->channel_counts + kind * sizeof count, &count, sizeof count);
}

// The context of the import and export entry points.
struct HostExportContext {
  HostDeviceRecord* device;
  int32_t reserved8;
  int32_t kind;  // ChannelKind of the channels concerned
  int32_t reserved16;
};
static_assert(sizeof(HostExportContext) == 24);
static_assert(offsetof(HostExportContext, device) == 0);
static_assert(offsetof(HostExportContext, kind) == 12);

// The tool's device information record handed to the device dialog.
struct HostDeviceInfo {
  uint8_t tool[10];
  uint16_t com_number;  // the default COM port number
  uint8_t tool12[4];
};
static_assert(sizeof(HostDeviceInfo) == 16);
static_assert(offsetof(HostDeviceInfo, com_number) == 10);

// The text of the export entry point.
inline constexpr size_t kExportTextSize = 2048;

// Properties of the tool's application object (its QApplication). The
// computer whose configuration is edited (empty, ".", "localhost" or the own
// name for this one) is a text property. Help requests go to the
// application's direct child of the handler name, when it has one, through
// its invokable showHelp(QString topic, QWidget* dialog); the topic is the
// help file's path followed by "::/html/<page>".
inline constexpr const char* kHostComputerProperty = "configComputer";
inline constexpr const char* kHostHelpHandlerName = "helpHandler";
inline constexpr const char* kHostHelpMethod = "showHelp";

#ifdef ZORPA_CF_BUILD
#define ZORPA_CF_API __attribute__((visibility("default")))
#else
#define ZORPA_CF_API
#endif

extern "C" {

// Runs the device dialog on the device's connection settings; missing
// settings get defaults first (the COM port of info's number, 19200 bit/s,
// TCP port 5025). *changed becomes 1 when the record changed.
ZORPA_CF_API void DLL_ConfigAdvanDevSpecific(void* unused, HostDeviceRecord* device, int* changed,
                                             const HostDeviceInfo* info);

// Runs the analogue (channel type 0 or 2) or digital (1 or 3) channel
// dialog on one channel record, when the record is of the same view.
ZORPA_CF_API void DLL_ConfigChanDevSpecific(QWidget* parent, int unused1, int channel_type,
                                            int unused2, void* record, int* changed);

// Does nothing; the tool looks for it.
ZORPA_CF_API void DLL_Debug_Available();

// Sets *out to 0 and clears the text (the driver has nothing of its own to
// export): 0; -1 without a device record.
ZORPA_CF_API int DLL_ExportEx(const HostExportContext* context, int unused, int* out, char* text);

// On an analogue input channel (element `index` of the kind's array, which
// must hold it), clears the output assignment; 0 when the text holds the
// device text, -1 when not (or for bad arguments). Other channel types: 0,
// untouched.
ZORPA_CF_API int DLL_ImportEx(const HostExportContext* context, int index, const char* text);

// Copies source over destination when both are of one channel type and sets
// *done; otherwise says so in a message box.
ZORPA_CF_API void DLL_PasteChannel(void* unused1, void* unused2, void* unused3, void* unused4,
                                   void* destination, const void* source, int* done);

}  // extern "C"

typedef void DllConfigAdvanDevSpecificFn(void*, HostDeviceRecord*, int*, const HostDeviceInfo*);
typedef void DllConfigChanDevSpecificFn(QWidget*, int, int, int, void*, int*);
typedef void DllDebugAvailableFn();
typedef int DllExportExFn(const HostExportContext*, int, int*, char*);
typedef int DllImportExFn(const HostExportContext*, int, const char*);
typedef void DllPasteChannelFn(void*, void*, void*, void*, void*, const void*, int*);
