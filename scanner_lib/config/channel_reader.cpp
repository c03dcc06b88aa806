#include "config/channel_reader.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfg_elements.h"
#include "config/cfg_fileio.h"
#include "config/channel_config.h"
#include "config/desc_library.h"
#include "config/xml_document.h"
#include "database/db_directory.h"
#include "database/named_dirs.h"
#include "database/shm_segment.h"
#include "database/time_util.h"
#include "platform/os_error.h"

namespace {

// Size of the message buffers lent to the validation hooks. The callers write a zero into byte 255
// after a failure, so a hook that fills the whole buffer still leaves a terminated text.
constexpr size_t kErrorSize = 256;
constexpr int kKinds = 7;

// Entry points of one description library. Any may be null, so test a pointer before calling it;
// extra_in_use makes that test for extra_size and extra_type. The pointers must not be used once
// the library is released.
struct ChannelHooks {
  ExFnGetChannelHwType* hw_type;
  ExFnDecorateChannelHw* decorate_hw;
  ExFnGetChannelExtraType* extra_type;
  ExFnGetChannelExtraSize* extra_size;
  ExFnGetChannelExtraStruct* extra_struct;
  ExFnDecorateChannelExtra* decorate_extra;
  ExFnValidateChan* validate;
  ExFnValidateChanExtra* validate_extra;
  // Tested only for presence: a library that has this entry point allows the XML path. It is not
  // called here.
  void* do_xml;
};

std::string to_text(int64_t n) {
  // The longest int64_t text is 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

uint32_t flags_of(const uint8_t* record) {
  uint32_t flags = 0;
  std::memcpy(&flags, record + kChanFlagsOffset, sizeof flags);
  return flags;
}

float float_at(const uint8_t* record, size_t offset) {
  float value = 0;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// Extra data in XML needs both hooks that say what it is and how long.
bool extra_in_use(const ChannelHooks& h, const void* extra) {
  return extra != nullptr && h.extra_size != nullptr && h.extra_type != nullptr;
}

// The cursor moves on by what the library says, within the room left.
void advance(const ChannelHooks& h, int kind, int32_t index, const uint8_t* record,
             uint8_t** cursor, int32_t* remaining) {
  // The hook is given the data at the cursor as well as the record, so call this after both are
  // filled in. The result is held between 0 and the room left: with 100 bytes remaining, an answer
  // of 120 moves the cursor by 100 and leaves 0, and an answer of -1 moves nothing.
  int32_t n = h.extra_size(kind, index, record, *cursor);
  if (n < 0) n = 0;
  if (n > *remaining) n = *remaining;
  *cursor += n;
  *remaining -= n;
}

void set_channel_operation(uint8_t type, int32_t index) {
  const std::string op =
      std::string(db_KindName(type)) + " Channel #" + to_text(int64_t{index} + 1);
  // Messages count channels from 1, so index 0 of an AI channel is reported as "AI Channel #1".
  // The text is cut to 31 characters.
  xml_SetErrorOperation(op.substr(0, 31).c_str());
}

// One channel element (present) into record; the element's converted
// children are removed from it.
void read_channel(XmlNode* channel, int kind, int32_t index, const ChannelHooks& h, uint8_t* stored,
                  uint8_t** cursor, int32_t* remaining, void* extra) {
  // The record is built locally and copied out only after conversion, so a failed conversion
  // leaves the caller's slot as it was.
  uint8_t record[kChannelConfigSize] = {};
  // The list starts with a comma because chan_RequireElement looks for a name with a comma on both
  // sides. The same list goes on to collect the extra elements.
  std::string names = ",";
  uint8_t type = static_cast<uint8_t>(kind);
  // Without a Type element the kind number itself becomes the type. With one, any text other than
  // the four compared here, an empty one included, gives DO.
  if (XmlNode* t = xml_FindByName(channel, "Type"); t != nullptr) {
    char* text = xml_getText(t);
    const std::string v = text != nullptr ? text : "";
    std::free(text);
    xml_Release(t);
    type = v == "AI"   ? kChanTypeAI
           : v == "AO" ? kChanTypeAO
           : v == "CI" ? kChanTypeCI
           : v == "DI" ? kChanTypeDI
                       : kChanTypeDO;
  }
  // The type byte must be in place before the hardware hook is asked, as the hook receives this
  // record. All its other bytes are still zero at that point.
  record[24] = type;
  set_channel_operation(type, index);
  const structs_type* hw = h.hw_type != nullptr ? h.hw_type(kind, index, record) : nullptr;
  ChannelViewType view{};
  const structs_type* vt = chan_MakeViewType(&view, type, hw);
  if (cfg_ConvertElements(channel, vt, record, sizeof record, &names, {" ", " "}) != 0) return;
  // Runs after conversion and before the checks, so the checks see the record as the hook left it.
  if (h.decorate_hw != nullptr) {
    ExBlob blob{static_cast<int32_t>(kChannelConfigSize), record, 0};
    h.decorate_hw(kind, index, &blob);
    cfg_TakeBlob(blob, record, sizeof record);
  }
  // The library's own check runs only when the required elements are present. Only -1 counts as a
  // refusal; other results are accepted.
  if (chan_CheckRequiredElements(names.c_str(), record) == 0 && h.validate != nullptr) {
    char error[kErrorSize] = {};
    if (h.validate(names.c_str(), record, error, sizeof error) == -1) {
      error[kErrorSize - 1] = '\0';
      cfg_FailXml(error);
    }
  }
  // The record is stored even if a check has just failed. The failure is carried by the XML
  // status, which the next line and the caller's loop test.
  std::memcpy(stored, record, sizeof record);
  if (xml_GetStatus() != 0 || !extra_in_use(h, extra)) return;
  if (const structs_type* et = h.extra_type(kind, index, stored); et != nullptr) {
    // The library's own buffer is as large as its description; the cursor
    // has what is left of the caller's buffer.
    void* target = h.extra_struct != nullptr ? h.extra_struct(kind) : nullptr;
    // With a library buffer the limit is the size of its description; without one, the elements
    // are converted straight into the caller's buffer at the cursor. The decorate and validate
    // hooks below are given the cursor in both cases.
    size_t target_size = et->size;
    if (target == nullptr) {
      target = *cursor;
      target_size = static_cast<size_t>(*remaining);
    }
    if (cfg_ConvertElements(channel, et, target, target_size, &names, {"", "  "}) == 0) {
      ExBlob blob{*remaining, *cursor, 0};
      if (h.decorate_extra != nullptr) {
        h.decorate_extra(kind, index, stored, &blob);
        cfg_TakeBlob(blob, *cursor, static_cast<size_t>(*remaining));
      }
      if (h.validate_extra != nullptr) {
        char error[kErrorSize] = {};
        if (h.validate_extra(names.c_str(), record, *cursor, *remaining, error, sizeof error) ==
            -1) {
          error[kErrorSize - 1] = '\0';
          cfg_FailXml(error);
        }
      }
    }
  }
  // Reached even when the library has no extra type for this channel or the conversion failed, so
  // the size hook alone decides how far the cursor moves.
  advance(h, kind, index, stored, cursor, remaining);
}

// Reads channels first to first + count - 1 from the XML file. A negative status ends the loop and
// is reported once, after the nodes are released. A status above 0 lets the loop go on, but the
// steps for extra data are then skipped.
int read_xml(const std::string& path, int kind, uint8_t* records, int32_t first, int32_t count,
             void* extra, int32_t extra_size, const ChannelHooks& h) {
  // No COM apartment to enter on this platform.
  XmlDocument* doc = xml_CreateDocument();
  if (doc == nullptr) {
    cfg_FailXml("Cannot create the XML document");
    return cfg_ReportXmlFailure();
  }
  xml_LoadFile(doc, path.c_str());
  XmlNode* root = nullptr;
  if (xml_GetStatus() == 0) {
    root = xml_GetRootElement(doc);
    if (root == nullptr) cfg_FailXml("Root Element <Channels> not found");
  }
  uint8_t* cursor = static_cast<uint8_t*>(extra);
  // Without an extra buffer the room is 0, whatever size the caller passed.
  int32_t remaining = extra != nullptr ? extra_size : 0;
  for (int32_t i = 0; i < count && xml_GetStatus() >= 0; ++i) {
    xml_SetErrorOperation("");
    const int32_t index = first + i;
    // Slots count from the start of the caller's buffer, ids from the start of the kind. With
    // first = 4, the pass i = 2 looks for id "7" and writes at byte 432.
    uint8_t* stored = records + static_cast<size_t>(i) * kChannelConfigSize;
    const std::string id = to_text(int64_t{index} + 1);
    XmlNode* channel = xml_FindByAttribute(root, "Channel", "id", id.c_str());
    if (channel == nullptr) {
      // Only the first channel asked for must exist. Later gaps are filled with an unused record
      // instead.
      if (i == 0) {
        cfg_FailXml("Channel id=" + id + " Not Found");
        set_channel_operation(static_cast<uint8_t>(kind), index);
        break;
      }
      // A channel left out of the file is an unused one of the kind.
      std::memset(stored, 0, kChannelConfigSize);
      stored[24] = static_cast<uint8_t>(kind);
      // An absent channel still gets its share of the extra buffer, decorated and stepped over, so
      // the data of the channels after it keeps its place in the sequence.
      if (xml_GetStatus() == 0 && extra_in_use(h, extra)) {
        if (h.extra_type(kind, index, stored) != nullptr && h.decorate_extra != nullptr) {
          ExBlob blob{remaining, cursor, 0};
          h.decorate_extra(kind, index, stored, &blob);
          cfg_TakeBlob(blob, cursor, static_cast<size_t>(remaining));
        }
        advance(h, kind, index, stored, &cursor, &remaining);
      }
      continue;
    }
    read_channel(channel, kind, index, h, stored, &cursor, &remaining, extra);
    xml_RemoveChild(root, channel);
  }
  xml_Release(root);
  xml_Release(doc);
  if (xml_GetStatus() < 0) return cfg_ReportXmlFailure();
  return 0;
}

// Reads the binary form: records from the file named after the kind, extra data from a file of its
// own. Either part is skipped when its buffer is null or its size is zero, so a call for no
// channels does not need the channel file.
int read_files(const std::string& dir, const char* kind_name, uint8_t* records, int32_t first,
               int32_t count, void* extra, int32_t extra_size, const char* extra_name) {
  CfgFile file;
  if (records != nullptr && count != 0) {
    // Skips the file header and the records before first. With the 8-byte header, first = 2 gives
    // 8 + 216 * 2 = 440. The product is 64-bit, so a large index does not wrap.
    const uint64_t offset = kChanFileHeaderSize + uint64_t{kChannelConfigSize} * uint32_t(first);
    if (file.Open(dir + "\\" + kind_name) != 0 ||
        file.ReadExactAt(offset, records, static_cast<size_t>(count) * kChannelConfigSize) != 0)
      return -1;
    file.Close();
  }
  if (extra != nullptr && extra_size != 0 && extra_name != nullptr && extra_name[0] != 0) {
    const int opened = file.Open(dir + "\\" + extra_name);
    // A missing extra file is not an error: the buffer is zeroed and the call succeeds. Any other
    // failure to open it ends the call before the buffer is touched.
    if (opened != 0 && errno != oserr::kFileNotFound) return -1;
    std::memset(extra, 0, static_cast<size_t>(extra_size));
    if (opened != 0) return 0;
    size_t got = 0;
    // A short read is accepted, and the bytes past the end of the file keep the zeros set above.
    // The channel records, in contrast, must be read in full.
    if (file.ReadAt(0, extra, static_cast<size_t>(extra_size), &got) != 0) return -1;
  }
  return 0;
}

// The current directory's name without its instance number, plain only.
std::string current_library_name(const std::string& dir) {
  // Cuts at the last underscore, then to five characters: "scanner_12" becomes "scanner" and then
  // "scann". A result that is not a plain library name becomes empty, which the caller takes as
  // nothing to load.
  std::string name = cfgio_LastComponent(dir);
  const size_t under = name.find_last_of('_');
  if (under != std::string::npos) name.resize(under);
  if (name.size() > 5) name.resize(5);
  return os_IsPlainLibraryName(name.c_str()) != 0 ? name : std::string();
}

int reload(int kind, ValueTable* table, void* extra, int32_t extra_size, const char* extra_name,
           bool ex) {
  if (kind < 0 || kind >= kKinds || table == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const std::string kind_name = db_KindName(kind);
  const std::string dir = cfgio_CurrentDirectory();
  if (dir.empty()) return -1;
  // The library's cached answer first: without Ex_DoXml, as with this
  // driver's, the switch need not be read from the registry at all.
  std::string file = kind_name + ".xml";
  if (cfg_DirSupportsXml(dir.c_str()) == 0 || cfg_ReadXmlEnabled(".") == 0 ||
      !cfgio_FileExists(file))
    file = kind_name;
  Timestamp stamp{};
  {
    CfgFile f;
    OsSystemTime st{};
    if (f.Open(file) != 0 || f.GetWriteTime(&st) != 0) return -1;
    time_FromSystemTime(&st, &stamp);
    stamp.microseconds = 0;
  }
  // The table lies in shared memory: its fields are copied, never trusted
  // in place.
  ValueTable header{};
  std::memcpy(&header, table, sizeof header);
  const bool extra_file =
      extra != nullptr && extra_size != 0 && extra_name != nullptr && extra_name[0] != 0;
  if (time_Compare(&stamp, &header.config_time) == 0 && !(ex && extra_file)) return 0;
  char code[3] = {header.table_code[0], header.table_code[1], 0};
  void* segment = db_GetConfSegment(code);
  if (segment == nullptr) return -1;
  const uint32_t count = header.channel_count;
  const size_t bytes = size_t{count} * kChannelConfigSize;
  std::vector<uint8_t> records(bytes);
  // What chan_ReadChannels does, in the directory already asked for.
  const int rc = chan_ImportChannels(dir.c_str(), kind, records.data(), 0,
                                     static_cast<int32_t>(count), ex ? extra : nullptr,
                                     ex ? extra_size : 0, ex ? extra_name : nullptr);
  if (rc != 0) {
    os_SetError(os_GetLastError());
    return -1;
  }
  const int64_t length = shm_GetDataLength(segment);
  void* data = db_GetChannelConfigs(code);
  if (length < 0 || static_cast<uint64_t>(length) < bytes || data == nullptr) {
    os_SetError(0);
    return -1;
  }
  if (bytes != 0) {
    if (shm_Lock(segment) != 0) return -1;
    std::memcpy(data, records.data(), bytes);
    shm_Unlock(segment);
  }
  std::memcpy(reinterpret_cast<char*>(table) + offsetof(ValueTable, config_time), &stamp,
              sizeof stamp);
  shm_Signal(segment, 0);
  // A kind without channels has nothing to copy, yet its file changed and
  // the table now carries the new stamp: that is never answered as none.
  return bytes != 0 ? static_cast<int>(bytes) : kChanReloadedNoChannels;
}

}  // namespace

int chan_ImportChannels(const char* dir, int kind, void* records, int32_t first, int32_t count,
                        void* extra, int32_t extraSize, const char* extraName) {
  // The sum is made in 64 bits, as first + count could overflow 32. The limit also keeps every
  // index, and its id one higher, within int32_t.
  if (dir == nullptr || kind < 0 || kind >= kKinds || first < 0 || count < 0 ||
      (records == nullptr && count != 0) || (extra != nullptr && extraSize < 0) ||
      int64_t{first} + count > INT32_MAX) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const std::string d(dir);
  xml_SetErrorSource(cfgio_LastComponent(d).c_str());
  ExLibrary lib(cfg_LoadExDll(dir));
  ChannelHooks h{};
  h.hw_type = lib.Hook<ExFnGetChannelHwType>("Ex_Get_Channel_Hw_Type");
  h.decorate_hw = lib.Hook<ExFnDecorateChannelHw>("Ex_Decorate_Channel_Hw");
  h.extra_type = lib.Hook<ExFnGetChannelExtraType>("Ex_Get_Channel_Extra_Type");
  h.extra_size = lib.Hook<ExFnGetChannelExtraSize>("Ex_Get_Channel_Extra_Size");
  h.extra_struct = lib.Hook<ExFnGetChannelExtraStruct>("Ex_Get_Channel_Extra_Struct");
  h.decorate_extra = lib.Hook<ExFnDecorateChannelExtra>("Ex_Decorate_Channel_Extra");
  h.validate = lib.Hook<ExFnValidateChan>("Ex_Validate_Chan");
  h.validate_extra = lib.Hook<ExFnValidateChanExtra>("Ex_Validate_Chan_Extra");
  h.do_xml = lib.Find("Ex_DoXml");
  const char* kind_name = db_KindName(kind);
  const std::string xml = d + "\\" + kind_name + ".xml";
  auto* out = static_cast<uint8_t*>(records);
  int rc;
  // XML needs all three: a library with the Ex_DoXml entry point, XML reading enabled for the
  // directory, and the file itself. If one is missing the binary files are read.
  if (h.do_xml != nullptr && cfg_ReadXmlEnabled(dir) != 0 && cfgio_FileExists(xml))
    rc = read_xml(xml, kind, out, first, count, extra, extraSize, h);
  else
    rc = read_files(d, kind_name, out, first, count, extra, extraSize, extraName);
  // Released only after the read, since the hooks and the structure descriptions they return
  // belong to the library.
  lib.Release();
  return rc;
}

int chan_ReadChannels(int kind, void* records, int32_t first, int32_t count) {
  const std::string dir = cfgio_CurrentDirectory();
  if (dir.empty()) return -1;
  return chan_ImportChannels(dir.c_str(), kind, records, first, count, nullptr, 0, nullptr);
}

int chan_RequireElement(const char* names, const char* name) {
  // The commas make this a whole-name match: in ",AlarmEnable," a search for "Enable" finds
  // nothing. A null list counts as empty, so the element is reported as required.
  const std::string wanted = std::string(",") + name + ",";
  if (names != nullptr && std::strstr(names, wanted.c_str()) != nullptr) return 0;
  cfg_FailXml(std::string("<") + name + "> Required");
  return -1;
}

// Checks which elements were present against the flags those elements set, so conversion must come
// first. It stops at the first missing element, and only that one is reported.
int chan_CheckRequiredElements(const char* names, const void* record) {
  const auto* r = static_cast<const uint8_t*>(record);
  const uint32_t flags = flags_of(r);
  auto require = [&](std::initializer_list<const char*> list) {
    for (const char* name : list)
      if (chan_RequireElement(names, name) != 0) return false;
    return true;
  };
  if (!require({"Enable"})) return -1;
  // A disabled channel needs no element but Enable. This bit is 0x1 in both views, so it can be
  // tested before the view is known.
  if ((flags & analog_flag::kEnable) == 0) return 0;
  if (!require({"Tag", "Description", "Type", "ErrorAlarmEnable"})) return -1;
  // The flag names repeat with different masks, kErrorAlarmEnable being 0x40 here and 0x2000 in
  // the analogue view. Keep each using directive in its own scope, or the names become ambiguous.
  if (chan_GetView(r) == kChannelViewDigital) {
    using namespace digital_flag;
    if ((flags & kErrorAlarmEnable) != 0 &&
        !require({"ErrorAlarmDriveCommon", "ErrorAlarmPriority", "ErrorAlarmDelay"}))
      return -1;
    if (!require({"EventEnable"})) return -1;
    if ((flags & kEventEnable) != 0 && !require({"EventState"})) return -1;
    if (!require({"LowStateText", "HighStateText", "AlarmEnable"})) return -1;
    if ((flags & kAlarmEnable) != 0 &&
        !require({"AlarmDriveCommon", "AlarmState", "AlarmPriority", "AlarmDelay", "AlarmText"}))
      return -1;
    return 0;
  }
  using namespace analog_flag;
  if ((flags & kErrorAlarmEnable) != 0 &&
      !require({"ErrorAlarmDriveCommon", "ErrorAlarmPriority", "ErrorAlarmDelay"}))
    return -1;
  if (!require({"EventEnable"})) return -1;
  if ((flags & kEventEnable) != 0) {
    if (!require({"LowEventLimit", "HighEventLimit"})) return -1;
    // Equal limits pass; only a low limit above the high one is refused.
    if (float_at(r, offsetof(ChannelAnalogView, low_event_limit)) >
        float_at(r, offsetof(ChannelAnalogView, high_event_limit))) {
      cfg_FailXml("LowEventLimiit > HighEventLimit");
      return -1;
    }
  }
  if (!require({"Units", "MaximumUnits", "MinimumUnits", "ReferenceEnable", "SigChangeEnable"}))
    return -1;
  if ((flags & kSigChangeEnable) != 0 && !require({"SigChangeValue"})) return -1;
  if (!require({"ScalingEnable"})) return -1;
  if ((flags & kScalingEnable) != 0 && !require({"Gain", "Offset"})) return -1;
  if (!require({"LowAlarmEnable"})) return -1;
  if ((flags & kLowAlarmEnable) != 0) {
    if (!require({"LowAlarmDriveCommon", "LowAlarmLimit", "LowWarningEnable"})) return -1;
    // The warning is looked at only inside an enabled alarm. Flags 0x1021 (enable, low alarm, low
    // warning) require LowWarningLimit, while 0x1001, without the low alarm, does not. The high
    // side works the same way.
    if ((flags & kLowWarningEnable) != 0 && !require({"LowWarningLimit"})) return -1;
    if (!require({"LowAlarmDeadbandEnable"})) return -1;
    if ((flags & kLowAlarmDeadbandEnable) != 0 && !require({"LowAlarmDeadband"})) return -1;
    if (!require({"LowAlarmPriority", "LowAlarmDelay", "LowAlarmText"})) return -1;
  }
  if (!require({"HighAlarmEnable"})) return -1;
  if ((flags & kHighAlarmEnable) != 0) {
    if (!require({"HighAlarmDriveCommon", "HighAlarmLimit", "HighWarningEnable"})) return -1;
    if ((flags & kHighWarningEnable) != 0 && !require({"HighWarningLimit"})) return -1;
    if (!require({"HighAlarmDeadbandEnable"})) return -1;
    if ((flags & kHighAlarmDeadbandEnable) != 0 && !require({"HighAlarmDeadband"})) return -1;
    if (!require({"HighAlarmPriority", "HighAlarmDelay", "HighAlarmText"})) return -1;
  }
  return 0;
}

int chan_ReloadIfChanged(int kind, ValueTable* table) {
  return reload(kind, table, nullptr, 0, nullptr, false);
}

int chan_ReloadIfChangedEx(int kind, ValueTable* table, void* extra, int32_t extraSize,
                           const char* extraName) {
  return reload(kind, table, extra, extraSize, extraName, true);
}

// Passes the seven values unchanged to a hook of the library named after the current directory.
// With no plain name, no library or no hook there is nothing to check and the result is 0.
int chan_ValidateWithConfig(int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6,
                            int32_t v7) {
  const std::string dir = cfgio_CurrentDirectory();
  xml_SetErrorSource(cfgio_LastComponent(dir).c_str());
  const std::string name = current_library_name(dir);
  if (name.empty()) return 0;
  const std::string file = name + "_ex.dll";
  HMODULE module = os_LoadLibrary(file.c_str());
  if (module == nullptr) {
    // The bare file name is tried first, and the directory named by VTX_BIN only if that load
    // fails.
    if (const char* bin = path_GetNamed("VTX_BIN"); bin != nullptr)
      module = os_LoadLibrary((std::string(bin) + "\\" + file).c_str());
  }
  ExLibrary lib(module);
  auto* hook = lib.Hook<ExFnValidateChanWithConfig>("Ex_ValidateChanWithConfig");
  if (hook == nullptr) return 0;
  char error[kErrorSize] = {};
  if (hook(v1, v2, v3, v4, v5, v6, v7, error, sizeof error) != -1) return 0;
  error[kErrorSize - 1] = '\0';
  xml_SetStatus(-1, error);
  const int rc = cfg_ReportXmlFailure();
  lib.Release();
  // Set last, after the report and the release, so that neither call can replace the error code
  // the caller sees.
  os_SetError(kCfgXmlParseError);
  return rc;
}
