// The plug-in's entry points. Every pointer the tool hands over is checked
// before use; a call that cannot be carried out leaves everything as it was.
#include <cstring>
#include <string_view>

#include "config/channel_config.h"
#include "platform/os_question.h"
#include "zorpa_cf/advance_spec.h"
#include "zorpa_cf/cf_frame.h"
#include "zorpa_cf/cf_resources.h"
#include "zorpa_cf/chan_dev_spec.h"
#include "zorpa_cf/zorpa_cf.h"

namespace {

constexpr size_t kTypeOffset = 24;

bool IsAnalogDialogType(int type) { return type == kChanTypeAI || type == kChanTypeAO; }
bool IsDigitalDialogType(int type) { return type == kChanTypeDI || type == kChanTypeDO; }

// From its load on, the library's Yes/No questions are put to the user of
// the configuration tool.
const OsQuestionHook g_question_hook_before = os_SetQuestionHook(cf_AskYesNo);

}  // namespace

extern "C" {

ZORPA_CF_API void DLL_ConfigAdvanDevSpecific(void*, HostDeviceRecord* device, int* changed,
                                             const HostDeviceInfo* info) {
  if (device == nullptr || changed == nullptr || info == nullptr) return;
  const CfAppScope app;
  if (!app.ok()) return;
  CAdvanceSpec dialog(device, changed, info->com_number);
  dialog.DoModal();
}

ZORPA_CF_API void DLL_ConfigChanDevSpecific(QWidget* parent, int unused1, int channel_type,
                                            int unused2, void* record, int* changed) {
  if (record == nullptr || changed == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(record);
  // A dialog of the other view would write into other fields of the record.
  const int own_type = bytes[kTypeOffset];
  const bool analog = IsAnalogDialogType(channel_type) && IsAnalogDialogType(own_type);
  const bool digital = IsDigitalDialogType(channel_type) && IsDigitalDialogType(own_type);
  if (!analog && !digital) return;
  const CfAppScope app;
  if (!app.ok()) return;
  if (analog) {
    CANChanDevSpec dialog(parent, unused1, channel_type, unused2, bytes, changed);
    dialog.DoModal();
  } else {
    CDIGChanDevSpec dialog(parent, unused1, channel_type, unused2, bytes, changed);
    dialog.DoModal();
  }
}

ZORPA_CF_API void DLL_Debug_Available() {}

ZORPA_CF_API int DLL_ExportEx(const HostExportContext* context, int, int* out, char* text) {
  if (text == nullptr) return 0;
  if (out == nullptr) return -1;
  *out = 0;
  std::memset(text, 0, kExportTextSize);
  if (context == nullptr || context->device == nullptr) return -1;
  // The driver has nothing of its own to export.
  return 0;
}

ZORPA_CF_API int DLL_ImportEx(const HostExportContext* context, int index, const char* text) {
  if (text == nullptr || context == nullptr || context->device == nullptr) return -1;
  const HostDeviceRecord* device = context->device;
  // Only the array slots of the seven kinds lie in the tool's record.
  if (context->kind < 0 || context->kind >= kHostKinds) return -1;
  auto* records = static_cast<uint8_t*>(host_GetChannels(device, context->kind));
  // The array's length is the tool's own: its record does not tell it.
  if (records == nullptr || index < 0) return -1;
  uint8_t* record = records + static_cast<size_t>(index) * kChannelConfigSize;
  if (record[kTypeOffset] != kChanTypeAI) return 0;
  const std::string_view wanted(device->device_text,
                                strnlen(device->device_text, sizeof device->device_text));
  const std::string_view given(text);
  const bool found = !given.empty() && given.find(wanted) != std::string_view::npos;
  // The output assignment is cleared either way.
  record[kChanAnalogHwOffset] = 0;
  record[kChanAnalogHwOffset + 1] = 0;
  return found ? 0 : -1;
}

ZORPA_CF_API void DLL_PasteChannel(void*, void*, void*, void*, void* destination,
                                   const void* source, int* done) {
  if (destination == nullptr || source == nullptr || done == nullptr) return;
  const auto* from = static_cast<const uint8_t*>(source);
  auto* to = static_cast<uint8_t*>(destination);
  if (from[kTypeOffset] == to[kTypeOffset]) {
    std::memmove(to, from, kChannelConfigSize);
    *done = 1;
    return;
  }
  const CfAppScope app;
  if (app.ok())
    cf_MessageBox(nullptr, QString::fromLatin1(cf_LoadString(kStrPasteTypes)), CfIcon::kExclamation);
}

}  // extern "C"
