// A description library for the configuration readers' tests: it offers
// XML (Ex_DoXml) and the hooks the XML paths call, with small descriptions
// of its own. A test that keeps it loaded can read what the hooks were
// given and change how some of them answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/desc_library.h"
#include "structs/structs.h"
#include "structs/structs_types.h"

#define XTEST_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr structs_type kPortType = structs_fixedstring_type(6);
constexpr structs_field kAreaFields[] = {
    {"ScanRate", &structs_type_int32, 4, 0},
    {"ComPort", &kPortType, 6, 28},
    {"BaudRate", &structs_type_uint32, 4, 36},
    STRUCTS_FIELD_END,
};
constexpr structs_type kAreaType = structs_struct_type(704, kAreaFields);

// A description that claims more than the area holds.
constexpr structs_field kHugeFields[] = {
    {"ScanRate", &structs_type_int32, 4, 0},
    {"Far", &structs_type_uint32, 4, 1500},
    STRUCTS_FIELD_END,
};
constexpr structs_type kHugeType = structs_struct_type(2000, kHugeFields);

constexpr structs_type kLabelType = structs_fixedstring_type(8);
constexpr structs_field kExtraFields[] = {
    {"Gain", &structs_type_uint16, 2, 0},
    {"Label", &kLabelType, 8, 2},
    STRUCTS_FIELD_END,
};
constexpr structs_type kExtraType = structs_struct_type(10, kExtraFields);

constexpr structs_field kHwFields[] = {
    {"Channel", &structs_type_int8, 1, 1},
    {"Type", &structs_type_uint8, 1, 0},
    STRUCTS_FIELD_END,
};
constexpr structs_type kHwType = structs_struct_type(2, kHwFields);

constexpr structs_field kChanExtraFields[] = {
    {"Weight", &structs_type_uint32, 4, 0},
    STRUCTS_FIELD_END,
};
constexpr structs_type kChanExtraType = structs_struct_type(4, kChanExtraFields);

std::string g_device_names;
std::string g_channel_names;
int32_t g_channel_extra_size = 4;
int g_huge_area = 0;

void put_error(char* error, int32_t size, const char* text) {
  if (size <= 0) return;
  std::strncpy(error, text, static_cast<size_t>(size) - 1);
  error[size - 1] = '\0';
}

}  // namespace

XTEST_API void Ex_DoXml() {}

XTEST_API const structs_type* Ex_Get_Config_Type(const void*, int32_t) {
  return g_huge_area != 0 ? &kHugeType : &kAreaType;
}

XTEST_API int32_t Ex_Validate_Device(const char* names, const void* area, char* error,
                                     int32_t size) {
  g_device_names = names;
  int32_t scan_rate = 0;
  std::memcpy(&scan_rate, area, sizeof scan_rate);
  if (scan_rate >= 0) return 0;
  put_error(error, size, "ScanRate must not be negative");
  return -1;
}

XTEST_API const structs_type* Ex_Get_Config_Extra_Type(const void*, int32_t, const void*, int32_t) {
  return &kExtraType;
}

XTEST_API int32_t Ex_Get_Config_Extra_FileOffset(const void*, int32_t) { return 4; }

XTEST_API const structs_type* Ex_Get_Channel_Hw_Type(int32_t, int32_t, const void*) {
  return &kHwType;
}

XTEST_API int32_t Ex_Validate_Chan(const char* names, const void* record, char* error,
                                   int32_t size) {
  g_channel_names = names;
  const auto* r = static_cast<const uint8_t*>(record);
  const int8_t output = static_cast<int8_t>((r[24] & 1) != 0 ? r[193] : r[189]);
  if (output <= 4) return 0;
  put_error(error, size, "Output out of range");
  return -1;
}

XTEST_API const structs_type* Ex_Get_Channel_Extra_Type(int32_t, int32_t, const void*) {
  return &kChanExtraType;
}

XTEST_API int32_t Ex_Get_Channel_Extra_Size(int32_t, int32_t, const void*, const void*) {
  return g_channel_extra_size;
}

// For the tests.
XTEST_API const char* XTest_DeviceNames() { return g_device_names.c_str(); }
XTEST_API const char* XTest_ChannelNames() { return g_channel_names.c_str(); }
XTEST_API void XTest_SetChannelExtraSize(int32_t size) { g_channel_extra_size = size; }
XTEST_API void XTest_SetHugeArea(int on) { g_huge_area = on; }
