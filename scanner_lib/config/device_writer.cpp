/*
 * Saves a configuration in an order that lets it fail early: the stored values are read for
 * comparison while the history is on, config.xml is built beside its place, and the binary pieces
 * are prepared. Only then are the binary files written, the parent's "config" touched, the XML put
 * in place with its schema, and the history lines written. One Inputs record carries the caller's
 * pointers through these steps. The hook pointers lead into the description library, so the
 * ExLibrary they were taken from must stay loaded until their last use. XML errors gather in a
 * status kept by the XML wrapper, which is tested after a run of calls and not after each one.
 */
#include "config/device_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/cfg_elements.h"
#include "config/cfg_fileio.h"
#include "config/change_history.h"
#include "config/desc_library.h"
#include "config/device_config.h"
#include "config/xml_document.h"
#include "config/xml_file.h"
#include "config/xml_schema.h"
#include "platform/os_error.h"

namespace {

// 1 + 1 + 4 bytes; the save builds exactly this array, with SaveRate starting at index 2.
constexpr size_t kSaveConfigSize = 6;  // SaveOutputs, SaveByTag, SaveRate

// The hooks a save can use, each NULL when the library lacks it, so every call is guarded by a
// test. do_xml is untyped because only its presence counts here: it decides whether the directory
// takes XML.
struct SaveHooks {
  ExFnGetConfigType* get_type;
  ExFnUndecorateConfig* undecorate;
  ExFnGetConfigExtraFileOffset* extra_offset;
  ExFnGetConfigExtraType* extra_type;
  ExFnUndecorateConfigExtra* undecorate_extra;
  void* do_xml;
};

// With a library that did not load, every lookup gives NULL and the save still works: no XML, no
// field lines in the history, and the extra file written from offset 0.
SaveHooks find_hooks(const ExLibrary& lib) {
  SaveHooks h{};
  h.get_type = lib.Hook<ExFnGetConfigType>("Ex_Get_Config_Type");
  h.undecorate = lib.Hook<ExFnUndecorateConfig>("Ex_Undecorate_Config");
  h.extra_offset = lib.Hook<ExFnGetConfigExtraFileOffset>("Ex_Get_Config_Extra_FileOffset");
  h.extra_type = lib.Hook<ExFnGetConfigExtraType>("Ex_Get_Config_Extra_Type");
  h.undecorate_extra = lib.Hook<ExFnUndecorateConfigExtra>("Ex_Undecorate_Config_Extra");
  h.do_xml = lib.Find("Ex_DoXml");
  return h;
}

// The caller's arguments, borrowed and not copied, with NULL meaning not given. It is filled by
// position, and three neighbouring members share the type const uint8_t*, so a changed member
// order would still compile while mixing up the options.
struct Inputs {
  const void* area;
  int32_t area_size;
  const void* extra;
  int32_t extra_size;
  const char* extra_name;
  const uint8_t* auto_enable;
  const uint8_t* save_outputs;
  const uint8_t* save_by_tag;
  const uint32_t* save_rate;

  // Governs the binary file and the history comparison; the XML steps test the pointer alone.
  bool has_area() const { return area != nullptr && area_size > 0; }
  // Extra data without a file name reaches neither a binary file nor the history, but it can still
  // go into config.xml.
  bool has_extra_file() const {
    return extra != nullptr && extra_size > 0 && extra_name != nullptr && extra_name[0] != '\0';
  }
};

// A size is checked only when its pointer is given, so a NULL area with size -1 passes. Code that
// converts a size without testing the pointer must therefore clamp it first, as write_history
// does.
bool valid(const char* dir, const Inputs& in) {
  if (dir == nullptr || (in.area != nullptr && in.area_size < 0) ||
      (in.extra != nullptr && in.extra_size < 0) ||
      (in.save_outputs != nullptr && (in.save_by_tag == nullptr || in.save_rate == nullptr))) {
    os_SetError(oserr::kInvalidParameter);
    return false;
  }
  return true;
}

// The binary files' pieces of a save, ready to be written: every file
// opened and its room taken. `options` holds the bytes of "saveconfig".
int prepare_binary(const std::string& dir, const SaveHooks& h, const Inputs& in,
                   const unsigned char* options, CfgInPlaceWrites* writes) {
  // Queues one piece of a file. The buffers handed over are the caller's or the save's own options
  // array, and both outlive the later Write.
  auto add = [&](const char* name, uint64_t offset, const void* data, size_t size) {
    std::string path;
    if (!cfgio_FileName(dir, name, &path)) return false;
    writes->Add(path, offset, data, size);
    return true;
  };
  // AutoEnable and the area are separate pieces of the same file, so saving one leaves the other's
  // bytes as they are.
  if (in.auto_enable != nullptr && !add(kCfgConfigFile, 0, in.auto_enable, 1)) return -1;
  if (in.save_outputs != nullptr && !add(kCfgSaveConfigFile, 0, options, kSaveConfigSize))
    return -1;
  // The area follows the AutoEnable byte: 100 bytes of area fill bytes 1 to 100 of the file.
  if (in.has_area() && !add(kCfgConfigFile, 1, in.area, static_cast<size_t>(in.area_size)))
    return -1;
  if (in.has_extra_file()) {
    const int32_t offset = h.extra_offset != nullptr ? h.extra_offset(in.extra, in.extra_size) : 0;
    // Must be refused before the conversion to unsigned, where -1 would become
    // 18446744073709551615 and ask for a piece at that position.
    if (offset < 0) {
      os_SetError(oserr::kInvalidParameter);
      return -1;
    }
    if (!add(in.extra_name, static_cast<uint64_t>(offset), in.extra,
             static_cast<size_t>(in.extra_size)))
      return -1;
  }
  return writes->Prepare();
}

// The stored version a save compares with.
struct StoredVersion {
  std::vector<unsigned char> area;   // empty: not compared
  std::vector<unsigned char> extra;  // empty: not compared
  uint8_t auto_enable = 0;
  uint8_t save_outputs = 0;
  uint8_t save_by_tag = 0;
  uint32_t save_rate = 0;
};

// -1 only when the stored XML is broken or refused: nothing may be saved
// then. Any other failure leaves only the options to compare.
int read_stored(const char* dir, const Inputs& in, StoredVersion* old) {
  // The buffers take the sizes of the new data, so that both sides can later be compared over the
  // same length. Running out of memory ends the save before anything is written.
  try {
    if (in.has_area()) old->area.assign(static_cast<size_t>(in.area_size), 0);
    if (in.has_extra_file()) old->extra.assign(static_cast<size_t>(in.extra_size), 0);
  } catch (const std::bad_alloc&) {
    os_SetError(oserr::kNotEnoughMemory);
    return -1;
  }
  // A stale 1465 of an earlier failure must not pass for this read's.
  os_SetLastError(0);
  // Area and extra are read apart from the options, so options that cannot be read do not cost the
  // field comparison, and the reverse.
  const int rc = cfg_ReadDevProcConfig(dir, old->area.empty() ? nullptr : old->area.data(),
                                       in.area_size,
                                       old->extra.empty() ? nullptr : old->extra.data(),
                                       in.extra_size, in.extra_name, nullptr, nullptr, nullptr,
                                       nullptr);
  if (rc != 0) {
    if (os_GetLastError() == kCfgXmlParseError) return -1;
    // Empty vectors tell write_history to skip the field comparison. A first save into a directory
    // without a "config" thus gets option lines but no field lines.
    old->area.clear();
    old->extra.clear();
  }
  // Options a save did not give are not in the stored file: they compare
  // as never set.
  const bool options = in.save_outputs != nullptr;
  // A failed read may have filled some of the values, so all four go back to 0. A first save with
  // SaveRate 500 is then logged as a change from 0 to 500, while a SaveOutputs of 0 gives no line.
  if ((in.auto_enable != nullptr || options) &&
      cfg_ReadDevProcConfig(dir, nullptr, 0, nullptr, 0, nullptr,
                            in.auto_enable != nullptr ? &old->auto_enable : nullptr,
                            options ? &old->save_outputs : nullptr,
                            options ? &old->save_by_tag : nullptr,
                            options ? &old->save_rate : nullptr) != 0) {
    old->auto_enable = old->save_outputs = old->save_by_tag = 0;
    old->save_rate = 0;
  }
  return 0;
}

const char* on_off(uint8_t value) { return value != 0 ? "ON" : "OFF"; }

// Runs after the files have changed, so the earlier values can come only from `old`. It returns
// nothing: a history that cannot be opened loses its lines but does not fail the save.
void write_history(const char* user, const char* dir, const SaveHooks& h, const Inputs& in,
                   const StoredVersion& old) {
  // The history is opened with the first line, so a save without changes
  // leaves no file behind.
  auto line = [&](const char* field, const std::string& before, const std::string& now) {
    if (hist_OpenIn(dir, 0) != 0) hist_WriteLine(user, 0, field, before.c_str(), now.c_str());
  };
  if (in.auto_enable != nullptr && *in.auto_enable != old.auto_enable)
    line("AutoEnable", on_off(old.auto_enable), on_off(*in.auto_enable));
  if (in.save_outputs != nullptr) {
    if (*in.save_outputs != old.save_outputs)
      line("SaveOutputs", on_off(old.save_outputs), on_off(*in.save_outputs));
    if (*in.save_by_tag != old.save_by_tag)
      line("SaveByTag", on_off(old.save_by_tag), on_off(*in.save_by_tag));
    if (*in.save_rate != old.save_rate)
      line("SaveRate", std::to_string(old.save_rate), std::to_string(*in.save_rate));
  }
  const size_t area_size = static_cast<size_t>(std::max(in.area_size, 0));
  if (!old.area.empty() && h.get_type != nullptr) {
    // The description is asked for the new area and then applied to both versions, so the old
    // bytes are shown through the new layout.
    const structs_type* type = h.get_type(in.area, in.area_size);
    if (type != nullptr && std::memcmp(old.area.data(), in.area, area_size) != 0) {
      // The comparison above uses the bytes as stored; only when they differ are copies made for
      // the hook. Copies are needed because the hook may convert in place, and it may also change
      // the size, which is why the blobs' own sizes are passed on.
      ExHookBlob before(old.area.data(), area_size);
      ExHookBlob now(in.area, area_size);
      if (h.undecorate != nullptr) {
        h.undecorate(before.blob());
        h.undecorate(now.blob());
      }
      hist_WriteFieldChanges(dir, 0, user, 0, type, before.data(), before.size(), now.data(),
                             now.size());
    }
  }
  const size_t extra_size = static_cast<size_t>(std::max(in.extra_size, 0));
  if (!old.extra.empty() && h.extra_type != nullptr) {
    const structs_type* type = h.extra_type(in.area, in.area_size, in.extra, in.extra_size);
    if (type != nullptr && std::memcmp(old.extra.data(), in.extra, extra_size) != 0) {
      ExHookBlob now(in.extra, extra_size);
      ExHookBlob before(old.extra.data(), extra_size);
      if (h.undecorate_extra != nullptr) {
        // Each extra is converted together with the area it belongs to: the new one with the new
        // area, the old one with the stored area, or with NULL when that was not read.
        h.undecorate_extra(in.area, in.area_size, now.blob());
        h.undecorate_extra(old.area.empty() ? nullptr : old.area.data(), in.area_size,
                           before.blob());
      }
      hist_WriteFieldChanges(dir, 0, user, 0, type, before.data(), before.size(), now.data(),
                             now.size());
    }
  }
  hist_Close();
}

// The options' fields that a save gives.
std::vector<CfgField> given_options(const Inputs& in) {
  std::vector<CfgField> out;
  for (CfgField& f : cfg_ListFields(&ConfigOptionsType)) {
    // Every option other than AutoEnable depends on save_outputs, because the three saving options
    // are given together or not at all.
    const bool given =
        f.name == "AutoEnable" ? in.auto_enable != nullptr : in.save_outputs != nullptr;
    if (given) out.push_back(std::move(f));
  }
  return out;
}

void put_options(XmlDocument* doc, XmlNode* config, const Inputs& in) {
  if (in.auto_enable == nullptr && in.save_outputs == nullptr) return;
  // The shared record keeps values of earlier conversions. A save that gives only AutoEnable may
  // find an old SaveRate in it, and given_options is what keeps that value out of the file.
  ConfigOptions* o = cfg_GetConfigOptions();
  if (in.auto_enable != nullptr) o->AutoEnable = *in.auto_enable;
  if (in.save_outputs != nullptr) {
    o->SaveOutputs = *in.save_outputs;
    o->SaveByTag = *in.save_by_tag;
    o->SaveRate = *in.save_rate;
  }
  cfg_WriteElements(doc, config, given_options(in), o, sizeof *o, true);
}

// The fields of a description over an undecorated copy of data.
template <typename Undecorate>
void put_fields(XmlDocument* doc, XmlNode* config, const structs_type* type, const void* data,
                size_t size, Undecorate undecorate) {
  ExHookBlob copy(data, size);
  undecorate(copy.blob());
  // Without a description nothing can be written, though the conversion has already run. The size
  // comes from the copy, since the hook may have put in a buffer of another length.
  if (type != nullptr)
    cfg_WriteElements(doc, config, cfg_ListFields(type), copy.data(), copy.size(), true);
}

// dir's config.xml with what a save gives, made ready beside the file but
// not yet in place. 0, or -1 with errno 1465 (the text in the event log).
int stage_config_xml(const char* dir, const Inputs& in, XmlFileStage* stage) {
  const std::string d(dir);
  // The source and operation are set before the first XML call that can fail, so that its error
  // text can name this directory.
  xml_SetErrorSource(cfgio_LastComponent(d).c_str());
  xml_SetErrorOperation("Dev/Proc Config");
  const std::string prefix = xsd_Prefix(d);
  std::string path;
  if (!cfgio_FileName(d, kCfgConfigXml, &path)) return -1;
  ExLibrary lib(cfg_LoadExDll(dir));
  const SaveHooks h = find_hooks(lib);
  XmlDocument* doc = xml_CreateDocument();
  if (doc == nullptr) return cfg_ReportXmlFailure();
  XmlNode* root = xsd_LoadOrStartInstance(doc, path, false, "Configs", xsd_NamespaceName(prefix),
                                          prefix + ".xsd");
  // An existing "Config" is reused, which is what keeps the elements this save does not give.
  XmlNode* config = xml_FindByName(root, "Config");
  if (config == nullptr) config = xml_AddChildElement(doc, "Config", root);
  put_options(doc, config, in);
  // The hook is shown the area as the caller gave it; only the copy inside put_fields is
  // undecorated.
  if (in.area != nullptr && h.get_type != nullptr) {
    const structs_type* type = h.get_type(in.area, in.area_size);
    put_fields(doc, config, type, in.area, static_cast<size_t>(in.area_size), [&](ExBlob* b) {
      if (h.undecorate != nullptr) h.undecorate(b);
    });
  }
  if (in.extra != nullptr && h.extra_type != nullptr) {
    const structs_type* type = h.extra_type(in.area, in.area_size, in.extra, in.extra_size);
    put_fields(doc, config, type, in.extra, static_cast<size_t>(in.extra_size), [&](ExBlob* b) {
      if (h.undecorate_extra != nullptr) h.undecorate_extra(in.area, in.area_size, b);
    });
  }
  xml_EndChildElement(doc, config);
  xml_IndentTree(doc, root, 0);
  // The calls above also run with a NULL root. If the status shows no error by then, one is set
  // here, as the function would otherwise return 0 without a document.
  if (root == nullptr && xml_GetStatus() >= 0) cfg_FailXml("Root Element <Configs> not found");
  xml_EndChildElement(doc, root);
  xml_StageFile(doc, path.c_str(), stage);
  // Document and library are released before the status is tested, so the failing path frees them
  // too.
  xml_Release(doc);
  lib.Release();
  if (xml_GetStatus() < 0) return cfg_ReportXmlFailure();
  return 0;
}

// Puts a config.xml made ready into place, then writes its schema. 0, or
// -1 with errno 1465.
int publish_config_xml(const char* user, const char* dir, const Inputs& in, XmlFileStage* stage) {
  std::string path;
  if (!cfgio_FileName(dir, kCfgConfigXml, &path)) return -1;
  xml_PublishFile(stage, path.c_str());
  if (xml_GetStatus() < 0) return cfg_ReportXmlFailure();
  // Without an area the schema would list none of the area's fields, so a save of options alone
  // leaves the existing schema as it is.
  if (in.area != nullptr)
    cfg_WriteConfigXsd(user, dir, in.area, in.area_size, in.extra, in.extra_size);
  return 0;
}

}  // namespace

int cfg_SaveDevProcConfig(const char* user, const char* dir, const void* area, int32_t areaSize,
                          const void* extra, int32_t extraSize, const char* extraFileName,
                          const uint8_t* autoEnable, const uint8_t* saveOutputs,
                          const uint8_t* saveByTag, const uint32_t* saveRate) {
  const Inputs in{area,       areaSize,    extra,     extraSize, extraFileName,
                  autoEnable, saveOutputs, saveByTag, saveRate};
  if (!valid(dir, in)) return -1;
  const std::string d(dir);
  ExLibrary lib(cfg_LoadExDll(dir));
  const SaveHooks h = find_hooks(lib);
  // Asked once, so that reading the old version and writing the lines cannot disagree within a
  // save.
  const bool history = hist_IsEnabled() != 0;
  StoredVersion old;
  // Has to come before any write, which would replace the very values to compare with.
  if (history && read_stored(dir, in, &old) != 0) return -1;
  // A directory whose library lacks Ex_DoXml, and the configuration root, are saved in binary form
  // whatever the switch says.
  const bool xml_dir = h.do_xml != nullptr && cfg_IsNotConfigRoot(dir) != 0;
  const int mode = cfg_GetWriteXmlMode(dir);
  const bool xml = xml_dir && (mode == 1 || mode == 2);
  // Written as a negation so that at least one form is always saved. In an XML directory mode 0
  // gives binary, 1 both and 2 XML only; elsewhere mode 2 still gives binary.
  const bool binary = !(xml_dir && mode == 2);
  // Whatever can fail is done before either form changes: the XML file
  // made ready, the binary files opened and their room taken.
  XmlFileStage stage;
  if (xml && stage_config_xml(dir, in, &stage) != 0) return -1;
  unsigned char options[kSaveConfigSize] = {};
  // valid() has made sure that saveByTag and saveRate are given here. SaveOutputs 1, SaveByTag 0
  // and SaveRate 1000 become 01 00 E8 03 00 00 on a little-endian machine.
  if (saveOutputs != nullptr) {
    options[0] = *saveOutputs;
    options[1] = *saveByTag;
    std::memcpy(options + 2, saveRate, 4);
  }
  CfgInPlaceWrites writes;
  // Write is reached only when Prepare has succeeded for every piece, so a file that cannot be
  // opened stops the save before the first byte changes.
  if (binary && (prepare_binary(d, h, in, options, &writes) != 0 || writes.Write() != 0)) return -1;
  // The result is not looked at: a parent directory without a "config" does not fail the save.
  cfg_TouchParentConfigOf(dir);
  if (xml && publish_config_xml(user, dir, in, &stage) != 0) return -1;
  // Last, so a save that failed leaves no lines about changes.
  if (history) write_history(user, dir, h, in, old);
  return 0;
}

int cfg_SaveDeviceConfigIn(const char* user, const char* dir, const void* area, int32_t areaSize,
                           const void* extra, int32_t extraSize, const char* extraFileName) {
  return cfg_SaveDevProcConfig(user, dir, area, areaSize, extra, extraSize, extraFileName, nullptr,
                               nullptr, nullptr, nullptr);
}

int cfg_SaveDeviceConfig(const void* area, int32_t areaSize) {
  const std::string dir = cfgio_CurrentDirectory();
  // An empty string stands for failure here; valid() tests only for NULL and would let it through.
  if (dir.empty()) return -1;
  return cfg_SaveDeviceConfigIn(nullptr, dir.c_str(), area, areaSize, nullptr, 0, nullptr);
}

// Writes the XML form whatever "WriteXML" and Ex_DoXml say, and without binary files, history
// lines or a touch of the parent. A caller that wants those rules goes through
// cfg_SaveDevProcConfig.
int cfg_WriteConfigXml(const char* user, const char* dir, const void* area, int32_t areaSize,
                       const void* extra, int32_t extraSize, const uint8_t* autoEnable,
                       const uint8_t* saveOutputs, const uint8_t* saveByTag,
                       const uint32_t* saveRate) {
  const Inputs in{area,       areaSize,    extra,     extraSize, nullptr,
                  autoEnable, saveOutputs, saveByTag, saveRate};
  if (!valid(dir, in)) return -1;
  XmlFileStage stage;
  if (stage_config_xml(dir, in, &stage) != 0) return -1;
  return publish_config_xml(user, dir, in, &stage);
}

int cfg_WriteConfigXsd(const char* /*user*/, const char* dir, const void* area, int32_t areaSize,
                       const void* extra, int32_t extraSize) {
  if (dir == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const std::string prefix = xsd_Prefix(dir);
  ExLibrary lib(cfg_LoadExDll(dir));
  const SaveHooks h = find_hooks(lib);
  // The callback calls the hooks while the schema is being built, so the library may be released
  // only after xsd_WriteSchema has returned.
  const int rc =
      xsd_WriteSchema(dir, prefix, prefix + ".xsd", [&](XmlDocument* doc, XmlNode* schema) {
        XmlNode* configs = xml_AddChildElement(doc, "xs:element", schema);
        xml_CreateAndAddAttributeNode(doc, "name", "Configs", configs);
        XmlNode* configs_type = xml_AddChildElement(doc, "xs:complexType", configs);
        XmlNode* configs_seq = xml_AddChildElement(doc, "xs:sequence", configs_type);
        // The limits stand on the sequence, so a document with one or two "Config" elements is
        // valid; stage_config_xml adds one only when there is none.
        xml_CreateAndAddAttributeNode(doc, "minOccurs", "1", configs_seq);
        xml_CreateAndAddAttributeNode(doc, "maxOccurs", "2", configs_seq);
        XmlNode* config = xml_AddChildElement(doc, "xs:element", configs_seq);
        xml_CreateAndAddAttributeNode(doc, "name", "Config", config);
        XmlNode* config_type = xml_AddChildElement(doc, "xs:complexType", config);
        // A save may give no options, and one that gives them later appends
        // them after the fields already there: the options may be missing,
        // and the elements come in any order, as the reader takes them.
        XmlNode* fields = xml_AddChildElement(doc, "xs:all", config_type);
        xsd_AddOptionalTypeFields(doc, fields, &ConfigOptionsType);
        if (area != nullptr && h.get_type != nullptr) {
          if (const structs_type* t = h.get_type(area, areaSize); t != nullptr)
            xsd_AddTypeFields(doc, fields, t, 0, 0);
        }
        if (extra != nullptr && h.extra_type != nullptr) {
          if (const structs_type* t = h.extra_type(area, areaSize, extra, extraSize); t != nullptr)
            xsd_AddTypeFields(doc, fields, t, 0, 0);
        }
        // Closed from the innermost element outwards, the reverse of the order in which they were
        // added. The schema element itself was handed in and is left to xsd_WriteSchema.
        for (XmlNode* n : {fields, config_type, config, configs_seq, configs_type, configs})
          xml_EndChildElement(doc, n);
      });
  lib.Release();
  return rc;
}

int cfg_TouchParentConfigOf(const char* dir) {
  if (dir == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  CfgFile file;
  // The false keeps the open from creating the file, so a missing "config" is an error and not a
  // new empty file.
  if (file.OpenForWrite(cfgio_Parent(dir) + "\\" + kCfgConfigFile, false) != 0) return -1;
  return file.Touch();
}

int cfg_TouchParentConfig() {
  CfgFile file;
  // A relative path: the file touched depends on the process's current directory at the time of
  // the call.
  if (file.OpenForWrite(std::string("..\\") + kCfgConfigFile, false) != 0) return -1;
  return file.Touch();
}
