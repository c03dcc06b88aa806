// A description library for the configuration readers' and writers'
// tests: it offers XML (Ex_DoXml) and the hooks the XML paths call, with
// small descriptions of its own. A test that keeps it loaded can read what
// the hooks were given and change how some of them answer.
//
// Built twice: XTEST_ex without decorate hooks, so the readers convert
// straight into their own buffers, and XDECO_ex (XTEST_DECORATE) with the
// decorate, extra-buffer and extra-validation hooks, whose blobs come back
// in the way XTest_SetBlobMode chooses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

#ifdef XTEST_DECORATE

namespace {

// How a decorate hook gives its blob back.
enum BlobMode {
  kInPlace = 0,      // converted in the caller's buffer
  kOwnMalloced = 1,  // in a malloc'd buffer of the hook's, flagged must-free
  kOwnStatic = 2,    // in a static buffer of the hook's, not flagged
  kOursFlagged = 3,  // in the caller's buffer, wrongly flagged must-free
};

int g_blob_mode = kInPlace;
bool g_decorated_size_set = false;  // else the area's size
int32_t g_decorated_size = 0;
int32_t g_device_extra_seen = -1;
int32_t g_channel_extra_seen = -1;
unsigned char g_static_buffer[1024];
uint32_t g_channel_extra_struct[7];

// The blob's bytes converted by `convert` as the mode says.
template <typename Fn>
void give_back(ExBlob* blob, Fn convert) {
  const size_t size = blob->size > 0 ? static_cast<size_t>(blob->size) : 0;
  auto* out = static_cast<unsigned char*>(blob->data);
  if (g_blob_mode == kOwnMalloced) out = static_cast<unsigned char*>(std::calloc(size + 1, 1));
  if (g_blob_mode == kOwnStatic) {
    if (size > sizeof g_static_buffer) return;
    out = g_static_buffer;
  }
  if (out == nullptr) return;
  if (out != blob->data) std::memcpy(out, blob->data, size);
  convert(out, size);
  blob->data = out;
  blob->mustFree = g_blob_mode == kOwnMalloced || g_blob_mode == kOursFlagged ? 1 : 0;
}

}  // namespace

XTEST_API int32_t Ex_Decorated_Config_Size(int32_t area_size) {
  return g_decorated_size_set ? g_decorated_size : area_size;
}

// The decorated fields become the area, with a mark that it was done.
XTEST_API void Ex_Decorate_Config(ExBlob* blob, void* work_area) {
  const size_t n = blob->size > 0 ? static_cast<size_t>(blob->size) : 0;
  std::memcpy(work_area, blob->data, n < kAreaType.size ? n : kAreaType.size);
  static_cast<unsigned char*>(work_area)[700] = 'D';
  give_back(blob, [](unsigned char*, size_t) {});
}

// Gain is stored doubled.
XTEST_API void Ex_Decorate_Config_Extra(const void*, int32_t, ExBlob* blob) {
  give_back(blob, [](unsigned char* data, size_t size) {
    if (size >= 2) data[0] = static_cast<unsigned char>(data[0] * 2);
  });
}

XTEST_API int32_t Ex_Validate_Device_Extra(const char*, const void*, const void* extra,
                                           int32_t size, char*, int32_t) {
  g_device_extra_seen = size >= 1 ? static_cast<const unsigned char*>(extra)[0] : -1;
  return 0;
}

// Byte 200, in the hardware area of both views, marks a decorated record.
XTEST_API void Ex_Decorate_Channel_Hw(int32_t, int32_t, ExBlob* blob) {
  give_back(blob, [](unsigned char* data, size_t size) {
    if (size > 200) data[200] = 'H';
  });
}

XTEST_API void* Ex_Get_Channel_Extra_Struct(int32_t kind) {
  return kind >= 0 && kind < 7 ? &g_channel_extra_struct[kind] : nullptr;
}

// The Weight converted into the library's buffer is stored ten times over;
// the buffer is used up, so a channel without an element stores 0.
XTEST_API void Ex_Decorate_Channel_Extra(int32_t kind, int32_t, const void*, ExBlob* blob) {
  if (kind < 0 || kind >= 7) return;
  const uint32_t weight = g_channel_extra_struct[kind] * 10;
  g_channel_extra_struct[kind] = 0;
  give_back(blob, [weight](unsigned char* data, size_t size) {
    if (size >= sizeof weight) std::memcpy(data, &weight, sizeof weight);
  });
}

XTEST_API int32_t Ex_Validate_Chan_Extra(const char*, const void*, const void* extra, int32_t size,
                                         char*, int32_t) {
  uint32_t weight = 0;
  if (size >= 4) std::memcpy(&weight, extra, sizeof weight);
  g_channel_extra_seen = size >= 4 ? static_cast<int32_t>(weight) : -1;
  return 0;
}

XTEST_API void XTest_SetBlobMode(int mode) { g_blob_mode = mode; }
XTEST_API void XTest_SetDecoratedSize(int32_t size) {
  g_decorated_size_set = true;
  g_decorated_size = size;
}
// Every hook answers as at the start again.
XTEST_API void XTest_ResetDecorating() {
  g_blob_mode = kInPlace;
  g_decorated_size_set = false;
  g_device_extra_seen = -1;
  g_channel_extra_seen = -1;
}
XTEST_API int32_t XTest_DeviceExtraSeen() { return g_device_extra_seen; }
XTEST_API int32_t XTest_ChannelExtraSeen() { return g_channel_extra_seen; }

#endif

// For the tests.
XTEST_API const char* XTest_DeviceNames() { return g_device_names.c_str(); }
XTEST_API const char* XTest_ChannelNames() { return g_channel_names.c_str(); }
XTEST_API void XTest_SetChannelExtraSize(int32_t size) { g_channel_extra_size = size; }
XTEST_API void XTest_SetHugeArea(int on) { g_huge_area = on; }

// ---- The writers' hooks: the mixed-kind answer of the channel schema, and
// undecorate hooks that, when a test asks, hand back buffers of their own
// or convert in place.

namespace {

int32_t g_mixed = 0;
int g_undecorate = 0;  // 0 leave, 1 hand back 1 byte, 2 hand back 4 times the size, 3 invert

void undecorate(ExBlob* blob) {
  if (g_undecorate == 0 || blob->data == nullptr || blob->size <= 0) return;
  auto* data = static_cast<unsigned char*>(blob->data);
  if (g_undecorate == 3) {
    for (int32_t i = 0; i < blob->size; ++i) data[i] = static_cast<unsigned char>(~data[i]);
    return;
  }
  const size_t size = g_undecorate == 1 ? 1 : 4 * static_cast<size_t>(blob->size);
  auto* own = static_cast<unsigned char*>(std::calloc(size, 1));
  if (own == nullptr) return;
  std::memcpy(own, data, std::min(size, static_cast<size_t>(blob->size)));
  blob->data = own;
  blob->size = static_cast<int32_t>(size);
  blob->mustFree = 1;
}

}  // namespace

XTEST_API int32_t Ex_Get_Mixed_Channel_Type() { return g_mixed; }
XTEST_API void Ex_Undecorate_Config(ExBlob* blob) { undecorate(blob); }
XTEST_API void Ex_Undecorate_Config_Extra(const void*, int32_t, ExBlob* blob) { undecorate(blob); }
XTEST_API void Ex_Undecorate_Channel_Hw(int32_t, int32_t, ExBlob* blob) { undecorate(blob); }
XTEST_API void Ex_Undecorate_Channel_Extra(int32_t, int32_t, const void*, ExBlob* blob) {
  undecorate(blob);
}

XTEST_API void XTest_SetMixed(int32_t mixed) { g_mixed = mixed; }
XTEST_API void XTest_SetUndecorate(int mode) { g_undecorate = mode; }
