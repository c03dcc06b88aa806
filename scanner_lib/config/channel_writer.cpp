/*
 * Saves a run of channel records to the binary channel file, to XML or to both, and logs the
 * fields that changed. With the history on, the stored version is read first; then the XML is
 * staged and the binary files are opened, the binary files are written, the XML is published, and
 * last the old and new versions are compared. One Save value carries the arguments through the
 * helpers and one SaveHooks the functions of the description library, which has to stay loaded as
 * long as those pointers are used. The other public functions only fill in arguments of
 * chan_SaveChannelsEx.
 */
#include "config/channel_writer.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/cfg_fileio.h"
#include "config/change_history.h"
#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "config/channel_xml_writer.h"
#include "config/desc_library.h"
#include "config/device_writer.h"
#include "database/db_directory.h"
#include "database/time_util.h"
#include "platform/os_error.h"

namespace {

// A calculation processor's extra data varies per channel: its stored
// version is read into room for this much per channel.
constexpr size_t kCalcExtraPerChannel = 2048;

// A pointer is null when the library doesn't offer that function, so it is tested before use.
// do_xml is never called here: only its presence counts, as the condition for writing XML at all.
struct SaveHooks {
  ExFnGetChannelHwType* hw_type;
  ExFnUndecorateChannelHw* undecorate_hw;
  ExFnGetChannelExtraSize* extra_size;
  ExFnGetChannelExtraType* extra_type;
  ExFnUndecorateChannelExtra* undecorate_extra;
  void* do_xml;
};

SaveHooks find_hooks(const ExLibrary& lib) {
  SaveHooks h{};
  h.hw_type = lib.Hook<ExFnGetChannelHwType>("Ex_Get_Channel_Hw_Type");
  h.undecorate_hw = lib.Hook<ExFnUndecorateChannelHw>("Ex_Undecorate_Channel_Hw");
  h.extra_size = lib.Hook<ExFnGetChannelExtraSize>("Ex_Get_Channel_Extra_Size");
  h.extra_type = lib.Hook<ExFnGetChannelExtraType>("Ex_Get_Channel_Extra_Type");
  h.undecorate_extra = lib.Hook<ExFnUndecorateChannelExtra>("Ex_Undecorate_Channel_Extra");
  h.do_xml = lib.Find("Ex_DoXml");
  return h;
}

// Borrows the caller's pointers and copies nothing. It is filled only after
// chan_CheckSaveArguments has passed, so bytes() can cast count without a negative value turning
// into a huge size; 3 channels give 3 x 216 = 648 bytes.
struct Save {
  const char* user;
  const char* dir;
  int kind;
  const unsigned char* records;
  int32_t first;
  int32_t count;
  const unsigned char* extra;
  int32_t extra_size;
  const char* extra_name;

  size_t bytes() const { return static_cast<size_t>(count) * kChannelConfigSize; }
  bool has_records() const { return records != nullptr && count != 0; }
  // Extra data without a file name still reaches the XML stage, but it is neither read back for
  // the history nor written as a file.
  bool has_extra_file() const {
    return extra != nullptr && extra_size != 0 && extra_name != nullptr && extra_name[0] != '\0';
  }
};

// Looks at the last path component up to its last underscore, and there only at the first four
// letters, ignoring case: "calc_12" is cut to "calc" and matches, "CAL_C" is cut to "CAL" and
// doesn't.
bool is_calc_directory(const std::string& dir) {
  std::string name = cfgio_LastComponent(dir);
  const size_t under = name.find_last_of('_');
  if (under != std::string::npos) name.resize(under);
  return strncasecmp(name.c_str(), "CALC", 4) == 0;
}

// read becomes true only when records were asked for and read without error. The buffers get their
// full size before the read, so their size alone doesn't tell whether they hold the stored
// version.
struct StoredVersion {
  bool read = false;
  std::vector<unsigned char> records;
  std::vector<unsigned char> extra;  // empty: no extra data compared
};

// -1 only when the stored XML is broken or refused: nothing may be saved
// then. Any other failure leaves nothing to compare.
int read_stored(const Save& s, StoredVersion* old) {
  try {
    if (s.has_records()) old->records.assign(s.bytes(), 0);
    // The room for a calculation processor goes by the channel count, 3 channels giving 6144
    // bytes, whatever the size of the data now being saved. Elsewhere the stored data is taken to
    // be as long as the new data.
    if (s.has_extra_file())
      old->extra.assign(is_calc_directory(s.dir)
                            ? static_cast<size_t>(s.count) * kCalcExtraPerChannel
                            : static_cast<size_t>(s.extra_size),
                        0);
  } catch (const std::bad_alloc&) {
    os_SetError(oserr::kNotEnoughMemory);
    return -1;
  }
  // A stale 1465 of an earlier failure must not pass for this read's.
  os_SetLastError(0);
  // Without a records buffer the count is passed as 0, so that only the extra data is asked for.
  const int rc = chan_ImportChannels(
      s.dir, s.kind, old->records.empty() ? nullptr : old->records.data(), s.first,
      old->records.empty() ? 0 : s.count, old->extra.empty() ? nullptr : old->extra.data(),
      static_cast<int32_t>(old->extra.size()), s.extra_name);
  if (rc != 0) {
    if (os_GetLastError() == kCfgXmlParseError) return -1;
    return 0;
  }
  old->read = s.has_records();
  return 0;
}

// The channel file's and the extra file's pieces of a save, ready to be
// written: both files opened and their room taken. `now` is the channel
// file's header.
int prepare_binary(const Save& s, const Timestamp* now, CfgInPlaceWrites* writes) {
  const std::string dir(s.dir);
  if (s.has_records()) {
    const std::string path = dir + "\\" + db_KindName(s.kind);
    // Channel index 2 starts at 8 + 2 x 216 = 440. The sum is done in 64 bits because first may be
    // close to INT32_MAX, and 216 times that doesn't fit in 32.
    const uint64_t at = kChanFileHeaderSize + uint64_t{kChannelConfigSize} * uint32_t(s.first);
    writes->Add(path, 0, now, sizeof *now);
    writes->Add(path, at, s.records, s.bytes());
  }
  if (s.has_extra_file())
    writes->Add(dir + "\\" + s.extra_name, 0, s.extra, static_cast<size_t>(s.extra_size));
  return writes->Prepare();
}

// The changed fields of one channel's record.
void record_history(const Save& s, const SaveHooks& h, int32_t index, const unsigned char* now,
                    const unsigned char* before) {
  unsigned char old_copy[kChannelConfigSize];
  std::memcpy(old_copy, before, sizeof old_copy);
  const size_t type_at = offsetof(ChannelAnalogView, type);
  if (chan_ViewOfType(old_copy[type_at]) != chan_ViewOfType(now[type_at])) {
    // A channel that changed views compares with an empty record of the new
    // view that keeps only its Enable bit.
    uint32_t flags = 0;
    std::memcpy(&flags, before + kChanFlagsOffset, sizeof flags);
    flags &= analog_flag::kEnable;
    // The clearing wipes the flags too, so they are put back afterwards from the value saved
    // above. Bytes ahead of kChanFlagsOffset keep their old values, and the type byte takes the
    // new value, so the change of type itself shows no difference there.
    std::memset(old_copy + kChanFlagsOffset, 0, sizeof old_copy - kChanFlagsOffset);
    old_copy[type_at] = now[type_at];
    std::memcpy(old_copy + kChanFlagsOffset, &flags, sizeof flags);
  }
  // The new record picks the hardware description for both versions. Both copies are then
  // undecorated alike, since treating only one would make equal fields look different.
  const structs_type* hw = h.hw_type != nullptr ? h.hw_type(s.kind, index, now) : nullptr;
  ExHookBlob old_blob(old_copy, sizeof old_copy);
  ExHookBlob new_blob(now, kChannelConfigSize);
  if (hw != nullptr && h.undecorate_hw != nullptr) {
    h.undecorate_hw(s.kind, index, old_blob.blob());
    h.undecorate_hw(s.kind, index, new_blob.blob());
  }
  ChannelViewType vt{};
  // The history counts kinds and channels from 1: kind 0 and index 4 are logged as 1 and 5.
  hist_WriteFieldChanges(s.dir, s.kind + 1, s.user, index + 1,
                         chan_MakeViewType(&vt, now[type_at], hw), old_blob.data(), old_blob.size(),
                         new_blob.data(), new_blob.size());
}

// The changed fields of one channel's extra data; both cursors move on.
void extra_history(const Save& s, const SaveHooks& h, int32_t index, const unsigned char* now,
                   const unsigned char* before, ExExtraCursor* new_cursor,
                   ExExtraCursor* old_cursor) {
  // Each version is measured with its own record at its own cursor, because a channel's extra data
  // may have changed length. With old lengths 10 and 20 and new lengths 12 and 20, the second
  // channel starts at byte 10 of the old data and byte 12 of the new.
  const int32_t new_n = h.extra_size(s.kind, index, now, new_cursor->here());
  const int32_t old_n = h.extra_size(s.kind, index, before, old_cursor->here());
  const size_t new_size = new_cursor->Within(new_n);
  const size_t old_size = old_cursor->Within(old_n);
  if (new_size != old_size || std::memcmp(new_cursor->here(), old_cursor->here(), new_size) != 0) {
    if (const structs_type* type = h.extra_type(s.kind, index, now); type != nullptr) {
      ExHookBlob old_blob(old_cursor->here(), old_size);
      ExHookBlob new_blob(new_cursor->here(), new_size);
      if (h.undecorate_extra != nullptr) {
        h.undecorate_extra(s.kind, index, before, old_blob.blob());
        h.undecorate_extra(s.kind, index, now, new_blob.blob());
      }
      hist_WriteFieldChanges(s.dir, s.kind + 1, s.user, index + 1, type, old_blob.data(),
                             old_blob.size(), new_blob.data(), new_blob.size());
    }
  }
  new_cursor->Advance(new_n);
  old_cursor->Advance(old_n);
}

// Needs a successful read: old.records then has exactly s.bytes() bytes, which keeps the
// comparisons within both buffers.
void write_history(const Save& s, const SaveHooks& h, const StoredVersion& old) {
  const bool extra_both = s.extra != nullptr && !old.extra.empty();
  // For a calculation processor old.extra has the size of its room, not of the stored data, so the
  // sizes usually differ and the test passes. The comparisons per channel below then decide what
  // is logged.
  const bool changed =
      std::memcmp(old.records.data(), s.records, s.bytes()) != 0 ||
      (extra_both && (old.extra.size() != static_cast<size_t>(s.extra_size) ||
                      std::memcmp(old.extra.data(), s.extra, old.extra.size()) != 0));
  if (!changed) return;
  const bool extra_fields = extra_both && h.extra_size != nullptr && h.extra_type != nullptr;
  ExExtraCursor new_cursor{s.extra, static_cast<size_t>(s.extra_size)};
  ExExtraCursor old_cursor{old.extra.data(), old.extra.size()};
  for (int32_t i = 0; i < s.count; ++i) {
    const int32_t index = s.first + i;
    const unsigned char* now = s.records + static_cast<size_t>(i) * kChannelConfigSize;
    const unsigned char* before = old.records.data() + static_cast<size_t>(i) * kChannelConfigSize;
    if (std::memcmp(now, before, kChannelConfigSize) != 0) record_history(s, h, index, now, before);
    // Called for unchanged channels as well: the extra data runs on from channel to channel
    // without an index, and skipping one would leave the cursors at the wrong bytes for those
    // after it.
    if (extra_fields) extra_history(s, h, index, now, before, &new_cursor, &old_cursor);
  }
  hist_Close();
}

}  // namespace

int chan_SaveChannelsEx(const char* user, const char* dir, int kind, const void* records,
                        int32_t first, int32_t count, const void* extra, int32_t extraSize,
                        const char* extraName, int merge) {
  if (chan_CheckSaveArguments(dir, kind, records, first, count, extra, extraSize) != 0) return -1;
  const Save s{user,
               dir,
               kind,
               static_cast<const unsigned char*>(records),
               first,
               count,
               static_cast<const unsigned char*>(extra),
               extra != nullptr ? extraSize : 0,
               extraName};
  ExLibrary lib(cfg_LoadExDll(dir));
  const SaveHooks h = find_hooks(lib);
  StoredVersion old;
  // The stored version must be read before anything is written, since the binary save goes over
  // the same records.
  if (hist_IsEnabled() != 0 && read_stored(s, &old) != 0) return -1;
  // With Ex_DoXml present, mode 1 writes both forms, mode 2 XML alone and any other mode the
  // binary form alone. Without it the mode doesn't matter and the binary form is written.
  const int mode = cfg_GetWriteXmlMode(dir);
  const bool xml = h.do_xml != nullptr && (mode == 1 || mode == 2);
  const bool binary = !(h.do_xml != nullptr && mode == 2);
  // Whatever can fail is done before either form changes: the XML file
  // made ready, the channel and extra files opened and their room taken.
  ChannelXmlStage stage;
  if (xml &&
      chan_StageChannelXml(dir, kind, records, first, count, extra, extraSize, merge, &stage) != 0)
    return -1;
  Timestamp now{};
  time_Now(&now);
  CfgInPlaceWrites writes;
  // The binary files come before the XML is published, so a failure here returns while the stored
  // XML is still the old one.
  if (binary && (prepare_binary(s, &now, &writes) != 0 ||
                 writes.Write([&](const std::string&) { cfg_TouchParentConfigOf(dir); }) != 0))
    return -1;
  if (xml && chan_PublishChannelXml(user, dir, kind, &stage) != 0) return -1;
  // Comes last, so that a save that failed leaves no history lines of changes.
  if (old.read) write_history(s, h, old);
  return 0;
}

int chan_SaveChannelsIn(const char* user, const char* dir, int kind, const void* records,
                        int32_t first, int32_t count, const void* extra, int32_t extraSize,
                        const char* extraName) {
  return chan_SaveChannelsEx(user, dir, kind, records, first, count, extra, extraSize, extraName,
                             1);
}

// The merge flag reaches only the XML stage: the XML ends up with just the channels given here,
// while a binary file written in the same save keeps its other records.
int chan_SaveChannelsReplace(const char* user, const char* dir, int kind, const void* records,
                             int32_t first, int32_t count, const void* extra, int32_t extraSize,
                             const char* extraName) {
  return chan_SaveChannelsEx(user, dir, kind, records, first, count, extra, extraSize, extraName,
                             0);
}

int chan_SaveChannels(int kind, const void* records, int32_t first, int32_t count) {
  const std::string dir = cfgio_CurrentDirectory();
  // An empty directory must not go further, because paths are built as directory, backslash, name
  // and would then point to the root of the drive.
  if (dir.empty()) return -1;
  return chan_SaveChannelsIn(nullptr, dir.c_str(), kind, records, first, count, nullptr, 0,
                             nullptr);
}
