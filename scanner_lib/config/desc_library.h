// The binding to a configuration directory's description library (for
// this driver ZORPA_ex), which alone knows the driver's own configuration
// records, and the registry switches that decide whether configuration is
// read and written as XML.
//
// Every operation that needs the library loads it, looks up the hooks it
// needs by name, and releases it before it returns; a missing hook (or a
// missing library) switches off the feature that needs it. Descriptions,
// texts and buffers a hook hands out are used only while it stays loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/os_dynlib.h"

struct structs_type;

// The hand-over record of the decorate and undecorate hooks. A hook may
// convert data in place, or put a buffer of its own (malloc'd) into data
// with its size and set mustFree; the caller then frees it with free().
struct ExBlob {
  int32_t size;
  void* data;
  int32_t mustFree;
};
static_assert(sizeof(void*) != 8 || sizeof(ExBlob) == 24);
static_assert(offsetof(ExBlob, data) == sizeof(void*));

// A blob back from a hook that was handed `ours`. A buffer the hook put in
// instead is freed when the hook flagged it; ours never is (nor `also_ours`,
// another buffer of the caller's the hook was given).
void cfg_ReleaseBlob(const ExBlob& blob, const void* ours, const void* also_ours = nullptr);
// The same after a hook that converts the blob's bytes: the converted
// bytes of a buffer the hook put in are first copied into ours (at most
// ours_size, at most the blob's size).
void cfg_TakeBlob(const ExBlob& blob, void* ours, size_t ours_size);

// The error code of every XML read or write failure.
inline constexpr int32_t kCfgXmlParseError = 1465;  // ERROR_XML_PARSE_ERROR

// The hooks, as the description library exports them. Names are the
// undecorated "Ex_..." names; error buffers hold 256 bytes.
using ExFnGetConfigType = const structs_type*(const void* area, int32_t size);
using ExFnDecoratedConfigSize = int32_t(int32_t area_size);
using ExFnDecorateConfig = void(ExBlob* blob, void* work_area);
using ExFnUndecorateConfig = void(ExBlob* blob);
using ExFnGetConfigExtraFileOffset = int32_t(const void* extra, int32_t extra_size);
using ExFnGetConfigExtraType = const structs_type*(const void* area, int32_t area_size,
                                                   const void* extra, int32_t extra_size);
using ExFnDecorateConfigExtra = void(const void* area, int32_t area_size, ExBlob* blob);
using ExFnUndecorateConfigExtra = void(const void* area, int32_t area_size, ExBlob* blob);
using ExFnValidateDevice = int32_t(const char* names, const void* area, char* error,
                                   int32_t error_size);
using ExFnValidateDeviceExtra = int32_t(const char* names, const void* area, const void* extra,
                                        int32_t extra_size, char* error, int32_t error_size);
using ExFnGetChannelHwType = const structs_type*(int32_t kind, int32_t index, const void* record);
using ExFnDecorateChannelHw = void(int32_t kind, int32_t index, ExBlob* blob);
using ExFnUndecorateChannelHw = void(int32_t kind, int32_t index, ExBlob* blob);
using ExFnGetChannelExtraType = const structs_type*(int32_t kind, int32_t index,
                                                    const void* record);
using ExFnGetChannelExtraSize = int32_t(int32_t kind, int32_t index, const void* record,
                                        const void* position);
using ExFnGetChannelExtraStruct = void*(int32_t kind);
using ExFnDecorateChannelExtra = void(int32_t kind, int32_t index, const void* record,
                                      ExBlob* blob);
using ExFnUndecorateChannelExtra = void(int32_t kind, int32_t index, const void* record,
                                        ExBlob* blob);
using ExFnValidateChan = int32_t(const char* names, const void* record, char* error,
                                 int32_t error_size);
using ExFnValidateChanExtra = int32_t(const char* names, const void* record, const void* extra,
                                      int32_t extra_size, char* error, int32_t error_size);
using ExFnValidateChanWithConfig = int32_t(int32_t v1, int32_t v2, int32_t v3, int32_t v4,
                                           int32_t v5, int32_t v6, int32_t v7, char* error,
                                           int32_t error_size);
using ExFnGetMixedChannelType = int32_t();
using ExFnGetConfigPort = void(const void* device_record, int32_t size, char* out);

// The loaded description library of the configuration directory dir, or
// NULL (no message). The caller releases it with os_FreeLibrary.
HMODULE cfg_LoadExDll(const char* dir);

// 1 when the description library of dir exports Ex_DoXml, else 0. The
// answer for the last directory asked is kept for the process.
int cfg_DirSupportsXml(const char* dir);

// 0 for a null path or one ending in "\CURRENT_CONFIG" (any case; '/' also
// separates): the configuration root is never read or written as XML.
int cfg_IsNotConfigRoot(const char* path);

// The switches of the machine that holds path (a "\\machine\..." path names
// another machine; its registry is connected), read afresh on each call.
int cfg_ReadXmlEnabled(const char* path);               // "ReadXML": 1 or 0
int cfg_GetWriteXmlMode(const char* path);              // "WriteXML": 0 BIN, 1 BOTH, 2 XML
uint32_t cfg_ReadExcelCompatibleXsd(const char* path);  // "ExcelCompatibleXSD"

// Ends an XML read or write that failed: the wrapper's full error text goes
// to the event log, errno and the last error become 1465. Returns -1.
int cfg_ReportXmlFailure();

// A loaded description library for the length of one operation.
class ExLibrary {
 public:
  explicit ExLibrary(HMODULE module) : module_(module) {}
  ~ExLibrary() { Release(); }
  ExLibrary(const ExLibrary&) = delete;
  ExLibrary& operator=(const ExLibrary&) = delete;

  void Release();
  bool loaded() const { return module_ != nullptr; }
  // The hook, or NULL when the library lacks it (or is not loaded).
  void* Find(const char* name) const;
  template <typename Fn>
  Fn* Hook(const char* name) const {
    return reinterpret_cast<Fn*>(Find(name));
  }

 private:
  HMODULE module_;
};

// A copy of caller data handed to an undecorate hook, which may convert it
// in place or hand back a buffer of its own: the caller's data is never
// changed, and what the hook hands back is read only within the size it
// gives (our copy only within its own size).
class ExHookBlob {
 public:
  // A copy of size bytes of data; with room larger than size, zeros follow.
  ExHookBlob(const void* data, size_t size, size_t room = 0);
  ~ExHookBlob();
  ExHookBlob(const ExHookBlob&) = delete;
  ExHookBlob& operator=(const ExHookBlob&) = delete;

  ExBlob* blob() { return &blob_; }
  const void* data() const { return blob_.data; }
  size_t size() const;

 private:
  std::vector<unsigned char> copy_;
  ExBlob blob_;
};

// The caller's extra channel data as a writer walks it channel by channel:
// each channel's size comes from Ex_Get_Channel_Extra_Size and is bounded
// by the room left.
struct ExExtraCursor {
  const unsigned char* data;
  size_t size;
  size_t at = 0;

  size_t remaining() const { return size - at; }
  const void* here() const { return data != nullptr ? data + at : nullptr; }
  // What of n lies within the data.
  size_t Within(int32_t n) const {
    return n > 0 ? (static_cast<size_t>(n) < remaining() ? static_cast<size_t>(n) : remaining())
                 : 0;
  }
  void Advance(int32_t n) { at += Within(n); }
};
