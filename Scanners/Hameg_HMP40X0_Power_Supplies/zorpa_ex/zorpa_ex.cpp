#include "zorpa_ex/zorpa_ex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "structs/structs.h"
#include "structs/structs_types.h"

namespace {

// Identifier texts match exactly, case included. A list left without a
// selection in a dialog is stored too, so it reads back from the text its
// value has always been written as.
constexpr const char* kNothingSelectedText = "INVALID";
constexpr structs_id kConnectionIds[] = {
    {"RS-232/USB", kConnectionSerial, 0},
    {"Ethernet", kConnectionEthernet, 0},
    {kNothingSelectedText, kNothingSelected, 0},
    {nullptr, 0, 0},
};

// A kind's quantities by their identifiers, then the list left without a
// selection, whose byte no quantity may have.
template <size_t N>
constexpr std::array<structs_id, N + 2> QuantityIds(const HwQuantity (&rows)[N]) {
  static_assert(N < kNothingSelected);
  std::array<structs_id, N + 2> ids{};
  for (size_t k = 0; k < N; ++k) ids[k] = {rows[k].id, rows[k].type, 0};
  ids[N] = {kNothingSelectedText, kNothingSelected, 0};
  ids[N + 1] = {nullptr, 0, 0};
  return ids;
}
constexpr auto kAnalogHwIds = QuantityIds(kAnalogQuantities);
constexpr auto kDigitalHwIds = QuantityIds(kDigitalQuantities);

constexpr structs_type kConnectionType = structs_id_type(kConnectionIds, 1);
constexpr structs_type kAnalogHwIdType = structs_id_type(kAnalogHwIds.data(), 1);
constexpr structs_type kDigitalHwIdType = structs_id_type(kDigitalHwIds.data(), 1);
// A 6-character name, as the device dialog stores it, reads and writes
// whole.
constexpr structs_type kComPortType = structs_fixedstring_type(kComPortText);
constexpr structs_type kIpAddressType = structs_fixedstring_type(kIpAddressSize);

// The field order is the element order of the XML files and schemas.
constexpr structs_field kDeviceConfigFields[] = {
    {"ScanRate", &structs_type_int32, 4, offsetof(DeviceConfigArea, scan_rate)},
    {"Connection", &kConnectionType, 1, offsetof(DeviceConfigArea, settings.connection)},
    {"ComPort", &kComPortType, kComPortText, offsetof(DeviceConfigArea, settings.com_port)},
    {"BaudRate", &structs_type_uint32, 4, offsetof(DeviceConfigArea, settings.baud_rate)},
    {"IPAddress", &kIpAddressType, kIpAddressSize, offsetof(DeviceConfigArea, settings.ip_address)},
    {"TCPPort", &structs_type_uint32, 4, offsetof(DeviceConfigArea, settings.tcp_port)},
    STRUCTS_FIELD_END,
};
// Element order is independent of memory order because each field carries its own offset: Channel
// comes first here, while the channel dialogs keep the type in the first byte and the channel in
// the second.
constexpr structs_field kAnalogHwFields[] = {
    {"Channel", &structs_type_int8, 1, offsetof(ChannelHwRecord, channel)},
    {"Type", &kAnalogHwIdType, 1, offsetof(ChannelHwRecord, type)},
    STRUCTS_FIELD_END,
};
// The dialogs number both type lists from 0, so the same Type byte can stand for an analogue or a
// digital quantity; it needs the table of its own channel type.
constexpr structs_field kDigitalHwFields[] = {
    {"Channel", &structs_type_int8, 1, offsetof(ChannelHwRecord, channel)},
    {"Type", &kDigitalHwIdType, 1, offsetof(ChannelHwRecord, type)},
    STRUCTS_FIELD_END,
};

constexpr structs_type kDeviceConfigType =
    structs_struct_type(sizeof(DeviceConfigArea), kDeviceConfigFields);
constexpr structs_type kAnalogHwType =
    structs_struct_type(sizeof(ChannelHwRecord), kAnalogHwFields);
constexpr structs_type kDigitalHwType =
    structs_struct_type(sizeof(ChannelHwRecord), kDigitalHwFields);

constexpr size_t kChannelTypeOffset = 24;
constexpr uint8_t kChannelTypeDI = 1;
constexpr uint8_t kChannelTypeDO = 3;

// The text of a field of `width` bytes: up to its first NUL, never beyond.
std::string_view field_text(const unsigned char* field, size_t width) {
  const char* p = reinterpret_cast<const char*>(field);
  // The view points into the record itself, so it is valid only as long as the record is.
  return {p, strnlen(p, width)};
}

}  // namespace

extern "C" {

const structs_type* Ex_Get_Channel_Hw_Type(int kind, int index, const void* record) {
  (void)kind;
  (void)index;
  // The type byte in the record decides, not kind or index. Types 1 and 3 give the digital layout;
  // every other value, like a missing record, gives the analogue one.
  if (record == nullptr) return &kAnalogHwType;
  const uint8_t type = static_cast<const unsigned char*>(record)[kChannelTypeOffset];
  return type == kChannelTypeDI || type == kChannelTypeDO ? &kDigitalHwType : &kAnalogHwType;
}

void Ex_Get_Config_Port(const void* device_record, int size, char* out) {
  // A size of 0 must be turned away here, because room - 1 below would wrap around to a huge
  // value.
  if (out == nullptr || size <= 0) return;
  std::string_view text;
  if (device_record != nullptr) {
    const auto* area = static_cast<const unsigned char*>(device_record) + kDeviceRecordConfigOffset;
    // Any value other than serial selects the IP address, not just the Ethernet one.
    if (area[offsetof(DeviceConfigArea, settings.connection)] != kConnectionSerial) {
      // At most 15 characters even when the field holds no terminator.
      text = field_text(area + offsetof(DeviceConfigArea, settings.ip_address), kIpAddressSize - 1);
    } else {
      text = field_text(area + offsetof(DeviceConfigArea, settings.com_port), kComPortSize);
    }
  }
  const size_t room = static_cast<size_t>(size);
  // One byte is kept back for the terminator: "COM12" with size 4 gives n = 3, so out holds "COM"
  // and a NUL; with size 16, n is 5 and 11 zero bytes follow.
  const size_t n = std::min(text.size(), room - 1);
  // Without a device record text has a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (n > 0) std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, room - n);
}

const structs_type* Ex_Get_Config_Type(const void* config, int size) {
  (void)config;
  (void)size;
  return &kDeviceConfigType;
}

// Leaves the blob exactly as the caller passed it.
void Ex_Undecorate_Config_Extra(const void* config, int size, ExBlob* extra) {
  (void)config;
  (void)size;
  (void)extra;
}

}  // extern "C"
