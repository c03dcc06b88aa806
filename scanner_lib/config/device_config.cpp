/*
 * Loads one directory's options, driver area and extra data into buffers the caller owns, from
 * config.xml or from the binary files, never from both in one call. The public readers all end in
 * cfg_ReadDevProcConfig, which loads the description library, collects its hooks and picks the
 * source. On the XML path the options come first, then the area, then the extra data, whose hooks
 * are given the finished area. Failures there travel through the XML status, which each step
 * checks before it starts. XML options pass through one process-wide record, so two threads must
 * not read them at once.
 */
#include "config/device_config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfg_elements.h"
#include "config/cfg_fileio.h"
#include "config/desc_library.h"
#include "config/xml_document.h"
#include "platform/os_error.h"
#include "structs/structs_types.h"

namespace {

constexpr size_t kErrorSize = 256;
// Lower bound in bytes for the work buffer: an area of 100 bytes is converted in 704, one of 1000
// in 1000.
constexpr int32_t kMinWorkArea = 704;

// The names double as XML element names: read_option uses one string both to find the element and
// to pick the field to set.
constexpr structs_field kConfigOptionsFields[] = {
    {"AutoEnable", &structs_type_boolean_int, 4, offsetof(ConfigOptions, AutoEnable)},
    {"SaveOutputs", &structs_type_boolean_int, 4, offsetof(ConfigOptions, SaveOutputs)},
    {"SaveByTag", &structs_type_boolean_int, 4, offsetof(ConfigOptions, SaveByTag)},
    {"SaveRate", &structs_type_uint32, 4, offsetof(ConfigOptions, SaveRate)},
    STRUCTS_FIELD_END,
};

ConfigOptions g_options{};

// The caller's destinations. A null pointer skips that item, and save_by_tag and save_rate count
// only when save_outputs is given.
struct Outputs {
  void* area;
  int32_t area_size;
  void* extra;
  int32_t extra_size;
  const char* extra_name;
  uint8_t* auto_enable;
  uint8_t* save_outputs;
  uint8_t* save_by_tag;
  uint32_t* save_rate;
};

// Addresses inside the loaded library, null where it lacks the hook. They dangle once the library
// is released. do_xml is only tested for presence, never called.
struct Hooks {
  ExFnGetConfigType* get_type;
  ExFnDecorateConfig* decorate;
  ExFnDecoratedConfigSize* decorated_size;
  ExFnGetConfigExtraFileOffset* extra_offset;
  ExFnGetConfigExtraType* extra_type;
  ExFnDecorateConfigExtra* decorate_extra;
  ExFnValidateDevice* validate;
  ExFnValidateDeviceExtra* validate_extra;
  void* do_xml;
};

// Needs a non-null save_outputs. The record's booleans are 32 bits wide and the caller's are
// bytes, so any nonzero value is stored as 1.
void store_save_options(const Outputs& o) {
  *o.save_outputs = static_cast<uint8_t>(g_options.SaveOutputs != 0);
  if (o.save_by_tag != nullptr) *o.save_by_tag = static_cast<uint8_t>(g_options.SaveByTag != 0);
  if (o.save_rate != nullptr) *o.save_rate = g_options.SaveRate;
}

// One option element of "Config" into the options record; it must be there.
bool read_option(XmlNode* config, const char* name) {
  // After an earlier failure nothing more is looked up, which also keeps a null config from being
  // searched.
  if (xml_GetStatus() != 0) return false;
  XmlNode* element = xml_FindByName(config, name);
  if (element == nullptr) {
    cfg_FailXml(std::string("<") + name + "> tag not found");
    return false;
  }
  char* text = xml_getText(element);
  if (text != nullptr) {
    char error[kErrorSize] = {};
    if (structs_set_string(&ConfigOptionsType, name, text, &g_options, error, sizeof error) != 0)
      cfg_FailXml(std::string("<") + name + "> " + error);
  }
  // The text belongs to this function and is freed whether or not the conversion worked; free
  // accepts null.
  std::free(text);
  // Taken out of the tree in memory, so the area and extra conversions that follow on the same
  // config do not meet it.
  xml_RemoveChild(config, element);
  return xml_GetStatus() == 0;
}

void read_xml_options(XmlNode* config, const Outputs& o) {
  if (o.auto_enable != nullptr && read_option(config, "AutoEnable"))
    *o.auto_enable = static_cast<uint8_t>(g_options.AutoEnable != 0);
  if (o.save_outputs == nullptr) return;
  // The outputs are stored after each element, so a failure at SaveRate leaves SaveOutputs and
  // SaveByTag already delivered although the read as a whole returns -1.
  for (const char* name : {"SaveOutputs", "SaveByTag", "SaveRate"}) {
    if (!read_option(config, name)) break;
    store_save_options(o);
  }
}

// Converts the elements into a scratch buffer, lets the decorate hook turn that into the driver's
// own layout, and only then overwrites the caller's area. A failure before the copy leaves the
// area as it was; a refusal by the validation hook comes after it, so the area then holds the
// refused values.
void read_xml_area(XmlNode* config, const Hooks& h, const Outputs& o) {
  if (o.area == nullptr || h.get_type == nullptr || xml_GetStatus() != 0 || o.area_size < 0) return;
  std::vector<unsigned char> work(static_cast<size_t>(std::max(o.area_size, kMinWorkArea)), 0);
  const structs_type* type = h.get_type(o.area, o.area_size);
  if (type == nullptr) return;
  std::vector<unsigned char> decorated;
  // Without a size hook the elements are converted straight into the work area, and a decorate
  // hook then works on that same buffer as source and target.
  void* data = work.data();
  size_t size = work.size();
  if (h.decorated_size != nullptr) {
    // Nothing could be converted into no room, and the area would be
    // replaced by zeros.
    const int32_t n = h.decorated_size(o.area_size);
    if (n <= 0) {
      cfg_FailXml("Ex_Decorated_Config_Size(" + std::to_string(o.area_size) + ") answered " +
                  std::to_string(n));
      return;
    }
    decorated.assign(static_cast<size_t>(n), 0);
    data = decorated.data();
    size = decorated.size();
  }
  // The blob describes the buffer the elements go into, which is the separate decorated one when
  // the library gives its size.
  ExBlob blob{static_cast<int32_t>(size), data, 0};
  std::string names = ",";
  if (cfg_ConvertElements(config, type, data, size, &names, {"", " "}) != 0) return;
  // The hook converts into the work area; a buffer it puts into the blob is
  // only given back.
  if (h.decorate != nullptr) h.decorate(&blob, work.data());
  // The hook was handed both buffers, so both are named as ours and neither can be freed here,
  // even if the blob now points at the work area.
  cfg_ReleaseBlob(blob, data, work.data());
  // The work area is never smaller than area_size, so this stays in bounds; with an area of 100
  // bytes the other 604 are dropped.
  std::memcpy(o.area, work.data(), static_cast<size_t>(o.area_size));
  if (h.validate != nullptr) {
    char error[kErrorSize] = {};
    // Only -1 is a refusal; any other answer accepts the configuration. The last byte is set to
    // zero so that a hook filling all 256 bytes still leaves a terminated string.
    if (h.validate(names.c_str(), o.area, error, sizeof error) == -1) {
      error[kErrorSize - 1] = '\0';
      cfg_FailXml(error);
    }
  }
}

// Works in the caller's buffer itself, unlike the area, so a failed conversion does not bring the
// earlier contents back. Runs after read_xml_area because the hooks are given the area as well.
void read_xml_extra(XmlNode* config, const Hooks& h, const Outputs& o) {
  if (o.extra == nullptr || h.extra_type == nullptr || xml_GetStatus() != 0 || o.extra_size < 0)
    return;
  // Asked before the buffer is cleared, so the hook sees the caller's contents.
  const structs_type* type = h.extra_type(o.area, o.area_size, o.extra, o.extra_size);
  ExBlob blob{o.extra_size, o.extra, 0};
  std::string names = ",";
  std::memset(o.extra, 0, static_cast<size_t>(o.extra_size));
  if (type != nullptr &&
      cfg_ConvertElements(config, type, o.extra, static_cast<size_t>(o.extra_size), &names,
                          {"", " "}) == 0) {
    if (h.decorate_extra != nullptr) {
      h.decorate_extra(o.area, o.area_size, &blob);
      // The hook may have swapped in its own buffer; its bytes are brought back, at most
      // extra_size of them, before validation looks at the extra data.
      cfg_TakeBlob(blob, o.extra, static_cast<size_t>(o.extra_size));
    }
    if (h.validate_extra != nullptr) {
      char error[kErrorSize] = {};
      if (h.validate_extra(names.c_str(), o.area, o.extra, o.extra_size, error, sizeof error) ==
          -1) {
        error[kErrorSize - 1] = '\0';
        cfg_FailXml(error);
      }
    }
  }
}

// Runs the steps without early returns once the document exists, so the three releases are reached
// after a failure too. The status is read last and decides the result.
int read_xml(const std::string& path, const Hooks& h, const Outputs& o) {
  // No COM apartment to enter on this platform.
  XmlDocument* doc = xml_CreateDocument();
  if (doc == nullptr) {
    cfg_FailXml("Cannot create the XML document");
    return cfg_ReportXmlFailure();
  }
  xml_LoadFile(doc, path.c_str());
  XmlNode* root = nullptr;
  XmlNode* config = nullptr;
  if (xml_GetStatus() == 0) {
    root = xml_GetRootElement(doc);
    if (root == nullptr) cfg_FailXml("Root Element <Configs> not found");
  }
  if (xml_GetStatus() == 0) {
    config = xml_FindByName(root, "Config");
    if (config == nullptr) cfg_FailXml("<Config> tag not found");
  }
  if (o.auto_enable != nullptr || o.save_outputs != nullptr) read_xml_options(config, o);
  read_xml_area(config, h, o);
  read_xml_extra(config, h, o);
  xml_Release(config);
  xml_Release(root);
  xml_Release(doc);
  if (xml_GetStatus() < 0) return cfg_ReportXmlFailure();
  return 0;
}

// Reads the files in a fixed order and stops at the first failure; items read before it stay in
// the caller's buffers.
int read_binary(const std::string& dir, const Hooks& h, const Outputs& o) {
  std::string path;
  CfgFile file;
  if (o.auto_enable != nullptr) {
    if (!cfgio_FileName(dir, kCfgConfigFile, &path) || file.Open(path, true) != 0 ||
        file.ReadExactAt(0, o.auto_enable, 1) != 0)
      return -1;
    file.Close();
  }
  if (o.save_outputs != nullptr) {
    // Read piece by piece, so a file of 3 bytes delivers SaveOutputs and SaveByTag, then fails on
    // the four bytes of SaveRate.
    unsigned char bytes[6];
    if (!cfgio_FileName(dir, kCfgSaveConfigFile, &path) || file.Open(path) != 0 ||
        file.ReadExactAt(0, bytes, 1) != 0)
      return -1;
    *o.save_outputs = bytes[0];
    if (file.ReadExactAt(1, bytes + 1, 1) != 0) return -1;
    if (o.save_by_tag != nullptr) *o.save_by_tag = bytes[1];
    if (file.ReadExactAt(2, bytes + 2, 4) != 0) return -1;
    if (o.save_rate != nullptr) std::memcpy(o.save_rate, bytes + 2, 4);
    file.Close();
  }
  if (o.area != nullptr && o.area_size > 0) {
    size_t got = 0;
    // A short file leaves the rest of the area as it was.
    if (!cfgio_FileName(dir, kCfgConfigFile, &path) || file.Open(path) != 0 ||
        file.ReadAt(1, o.area, static_cast<size_t>(o.area_size), &got) != 0)
      return -1;
    file.Close();
  }
  if (o.extra != nullptr && o.extra_size > 0 && o.extra_name != nullptr && o.extra_name[0] != 0) {
    if (!cfgio_FileName(dir, o.extra_name, &path)) return -1;
    const int opened = file.Open(path);
    // A missing extra file is no error: the buffer is zeroed and the read succeeds. Any other open
    // failure returns before the buffer is touched.
    if (opened != 0 && errno != oserr::kFileNotFound) return -1;
    std::memset(o.extra, 0, static_cast<size_t>(o.extra_size));
    if (opened != 0) return 0;
    const int32_t offset = h.extra_offset != nullptr ? h.extra_offset(o.extra, o.extra_size) : 0;
    if (offset < 0) {
      os_SetError(oserr::kInvalidParameter);
      return -1;
    }
    size_t got = 0;
    if (file.ReadAt(static_cast<uint64_t>(offset), o.extra, static_cast<size_t>(o.extra_size),
                    &got) != 0)
      return -1;
  }
  return 0;
}

}  // namespace

const structs_type ConfigOptionsType =
    structs_struct_type(sizeof(ConfigOptions), kConfigOptionsFields);

ConfigOptions* cfg_GetConfigOptions() { return &g_options; }

// Returns what the chosen reader returns: a config.xml that fails to load or convert is an error
// and does not fall back to the binary files.
int cfg_ReadDevProcConfig(const char* dir, void* area, int32_t areaSize, void* extra,
                          int32_t extraSize, const char* extraFileName, uint8_t* autoEnable,
                          uint8_t* saveOutputs, uint8_t* saveByTag, uint32_t* saveRate) {
  // A negative size matters only with a non-null pointer, so a caller may pass any size beside a
  // null one.
  if (dir == nullptr || (area != nullptr && areaSize < 0) || (extra != nullptr && extraSize < 0)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const std::string d(dir);
  xml_SetErrorSource(cfgio_LastComponent(d).c_str());
  xml_SetErrorOperation("Dev/Proc Config");
  ExLibrary lib(cfg_LoadExDll(dir));
  Hooks h{};
  h.get_type = lib.Hook<ExFnGetConfigType>("Ex_Get_Config_Type");
  h.decorate = lib.Hook<ExFnDecorateConfig>("Ex_Decorate_Config");
  h.decorated_size = lib.Hook<ExFnDecoratedConfigSize>("Ex_Decorated_Config_Size");
  h.extra_offset = lib.Hook<ExFnGetConfigExtraFileOffset>("Ex_Get_Config_Extra_FileOffset");
  h.extra_type = lib.Hook<ExFnGetConfigExtraType>("Ex_Get_Config_Extra_Type");
  h.decorate_extra = lib.Hook<ExFnDecorateConfigExtra>("Ex_Decorate_Config_Extra");
  h.validate = lib.Hook<ExFnValidateDevice>("Ex_Validate_Device");
  h.validate_extra = lib.Hook<ExFnValidateDeviceExtra>("Ex_Validate_Device_Extra");
  h.do_xml = lib.Find("Ex_DoXml");
  const Outputs o{area,       areaSize,    extra,     extraSize, extraFileName,
                  autoEnable, saveOutputs, saveByTag, saveRate};
  std::string xml;
  if (!cfgio_FileName(d, kCfgConfigXml, &xml)) return -1;
  int rc;
  // XML needs all four: the export, a directory that is not the root, the registry switch and the
  // file itself. A directory without config.xml is therefore read from its binary files even with
  // XML on.
  if (h.do_xml != nullptr && cfg_IsNotConfigRoot(dir) != 0 && cfg_ReadXmlEnabled(dir) != 0 &&
      cfgio_FileExists(xml))
    rc = read_xml(xml, h, o);
  else
    rc = read_binary(d, h, o);
  // Must follow the reader, which calls through the pointers in h.
  lib.Release();
  return rc;
}

int cfg_ReadDeviceConfigIn(const char* dir, void* area, int32_t areaSize, void* extra,
                           int32_t extraSize, const char* extraFileName) {
  return cfg_ReadDevProcConfig(dir, area, areaSize, extra, extraSize, extraFileName, nullptr,
                               nullptr, nullptr, nullptr);
}

int cfg_ReadDeviceConfig(void* area, int32_t areaSize) {
  const std::string dir = cfgio_CurrentDirectory();
  // An empty name means the current directory could not be had; the error code is left as it is.
  if (dir.empty()) return -1;
  return cfg_ReadDeviceConfigIn(dir.c_str(), area, areaSize, nullptr, 0, nullptr);
}

int cfg_ReadSaveOptions(uint8_t* saveOutputs, uint8_t* saveByTag, uint32_t* saveRate) {
  const std::string dir = cfgio_CurrentDirectory();
  if (dir.empty()) return -1;
  return cfg_ReadDevProcConfig(dir.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, saveOutputs,
                               saveByTag, saveRate);
}
