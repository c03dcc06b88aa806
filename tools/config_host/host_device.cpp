/*
 * Holds a device directory as two copies of the same bytes, a live one that an entry point edits
 * and a stored one that shows what the files contain. Load fills both from one read, so they start
 * out equal. Changes compares them and describes the differences; WriteBack compares them again
 * and writes just the differing bytes. WriteBack then brings the stored copy up to date, so
 * Changes has to be called before it, or a written difference is no longer seen.
 */
#include "config_host/host_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "config/cfg_fileio.h"
#include "config/channel_reader.h"
#include "config/desc_library.h"
#include "config/device_config.h"
#include "database/db_directory.h"
#include "database/tag_pieces.h"
#include "platform/os_error.h"
#include "structs/structs.h"
#include "structs/typed_mem.h"

namespace {

namespace fs = std::filesystem;

// The owner name given to the structs calls that allocate and to typed_mem_free, so memory is
// released under the name it was allocated with.
constexpr const char* kMem = "vtx-config-host";
// The channel kinds that have files of their own (6 shares "dc" with 5).
constexpr int kFileKinds = 6;
constexpr size_t kConfigAreaAt = 1;  // after the AutoEnable byte

// The cause of a failed file operation, from errno.
std::string Cause() {
  // errno is copied first, because building the strings may itself change it.
  const int code = errno;
  return "error " + std::to_string(code) + (code == oserr::kAccessDenied ? ", access denied" : "");
}

// The whole file, read as the configuration readers read it: a FIFO,
// device or directory in its place is refused rather than waited on.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  // Reads errno through Cause, so it must be called straight after the operation that failed.
  const auto failed = [&] {
    *error = "cannot read " + path + ": " + Cause();
    return false;
  };
  CfgFile f;
  bytes->clear();
  if (f.Open(path) != 0) return failed();
  constexpr size_t kChunk = 64 * 1024;
  // got starts at kChunk to let the first pass run; a short read ends the loop. A file of 150000
  // bytes is read as 65536, 65536 and 18928. One of exactly 65536 needs a second read, which gives
  // 0.
  for (size_t got = kChunk; got == kChunk;) {
    const size_t at = bytes->size();
    bytes->resize(at + kChunk);
    if (f.ReadAt(at, bytes->data() + at, kChunk, &got) != 0) return failed();
    bytes->resize(at + got);
  }
  return true;
}

// Runs of bytes that differ: (offset, length).
std::vector<std::pair<size_t, size_t>> Runs(const uint8_t* a, const uint8_t* b, size_t n) {
  // For 01 02 03 04 against 01 09 08 04 the result is one run, (1, 2). Equal inputs, or n of 0,
  // give no runs.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < n;) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && a[j] != b[j]) ++j;
    runs.emplace_back(i, j - i);
    i = j;
  }
  return runs;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Room for a space, two hexadecimal digits and the terminator.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", p[i]);
    s += b;
  }
  return s;
}

std::string Text(const structs_type* type, const char* name, const void* data) {
  char* s = structs_get_string(type, name, data, kMem);
  // If neither record gives a text, both sides are "?" and count as equal; the difference can then
  // still appear as byte runs.
  if (s == nullptr) return "?";
  std::string text(s);
  typed_mem_free(kMem, s);
  return text;
}

// Field lines of `type` between two records; the byte runs when no field
// shows a difference (or there is no description).
void Compare(const std::string& label, const structs_type* type, const uint8_t* before,
             const uint8_t* after, size_t size, std::vector<std::string>* lines) {
  // lines is shared by the records compared before, so the count at entry tells whether this
  // record added a line.
  const size_t first = lines->size();
  if (type != nullptr) {
    char** names = nullptr;
    // The names are taken from the record as it is after the call, and both records are then read
    // by those same names.
    const int n = structs_traverse(type, after, &names, kMem);
    for (int i = 0; i < n; ++i) {
      const std::string was = Text(type, names[i], before);
      const std::string now = Text(type, names[i], after);
      if (was != now) lines->push_back(label + " " + names[i] + ": \"" + was + "\" -> \"" + now + "\"");
      typed_mem_free(kMem, names[i]);
    }
    if (names != nullptr) typed_mem_free(kMem, names);
  }
  if (lines->size() != first) return;
  for (const auto& [at, length] : Runs(before, after, size)) {
    // The range is inclusive: a run at offset 4 of length 2 is shown as "bytes 4-5".
    lines->push_back(label + " bytes " + std::to_string(at) + "-" + std::to_string(at + length - 1) +
                     ": " + Hex(before + at, length) + " -> " + Hex(after + at, length));
  }
}

// A file of the directory open for writing in place, as the configuration
// writers open it: never through a symbolic link, only a regular file.
class WriteTarget {
 public:
  explicit WriteTarget(std::string path) : path_(std::move(path)) {}

  // Writes the runs of `now` that differ from `was` at base + their offset.
  bool WriteRuns(uint64_t base, const uint8_t* was, const uint8_t* now, size_t size,
                 std::string* error) {
    const auto runs = Runs(was, now, size);
    // Leaving before the open means that an unchanged file need not be writable.
    if (runs.empty()) return true;
    // The first difference opens the file; later calls for other records of the same file reuse
    // it.
    if (!file_.IsOpen() && file_.OpenForWrite(path_, false) != 0) {
      // Saved before the message is built, since that may change errno.
      const bool refused = errno == oserr::kAccessDenied;
      *error = "cannot open " + path_ + " for writing: " + Cause();
      if (refused) *error += " (only a regular file is written, never through a symbolic link)";
      return false;
    }
    for (const auto& [at, length] : runs) {
      if (file_.WriteAt(base + at, now + at, length) != 0) {
        *error = "cannot write " + path_ + ": " + Cause();
        return false;
      }
      bytes_ += length;
    }
    return true;
  }

  // A line for what was written, or "" when nothing was.
  std::string Written() const {
    // The empty string is also WriteBack's sign that the stored copy needs no update.
    return bytes_ == 0 ? std::string()
                       : "wrote " + path_ + " (" + std::to_string(bytes_) + " bytes)";
  }

 private:
  std::string path_;
  CfgFile file_;
  size_t bytes_ = 0;
};

}  // namespace

// The result serves as an index into kinds_ as well as the kind number passed to the plug-in. The
// comparison is exact, so "AI" gives -1.
int host_KindOfName(const std::string& name) {
  for (int k = 0; k < kFileKinds; ++k) {
    if (name == db_KindName(k)) return k;
  }
  return -1;
}

HostDevice::HostDevice() : record_(std::make_unique<HostDeviceRecord>()) {}

HostDevice::~HostDevice() = default;

bool HostDevice::Load(const std::string& dir, std::string* error) {
  dir_ = dir;
  *record_ = HostDeviceRecord{};
  std::vector<uint8_t> config;
  const std::string config_path = dir + "/" + kCfgConfigFile;
  if (!ReadFile(config_path, &config, error)) return false;
  // Without this test the subtraction below would wrap around for an empty file and give a huge
  // length.
  if (config.empty()) {
    *error = "cannot read " + config_path + ": the file is empty";
    return false;
  }
  // A config file of 101 bytes supplies at most 100 bytes of the area, and the rest keeps the
  // values of the fresh record. Bytes beyond the area are not loaded.
  const size_t have = std::min(config.size() - kConfigAreaAt, sizeof(DeviceConfigArea));
  std::memcpy(record_->config_area, config.data() + kConfigAreaAt, have);
  // Copied from the record and not from the file, so the part a short file did not fill is equal
  // in both copies and is not taken for a change.
  std::memcpy(&stored_area_, record_->config_area, sizeof stored_area_);

  std::error_code ec;
  fs::path path = fs::weakly_canonical(dir, ec);
  // A path still ending in a slash has an empty filename: "/data/unit7/" becomes "/data/unit7",
  // which gives "unit7".
  if (path.filename().empty()) path = path.parent_path();
  const std::string name = path.filename().string();
  // The last byte is left alone and stays zero from the fresh record, so a longer name is cut but
  // still terminated.
  std::strncpy(record_->device_text, name.c_str(), sizeof record_->device_text - 1);

  for (int k = 0; k < kFileKinds; ++k) {
    Kind& kind = kinds_[k];
    const std::string path = dir + "/" + db_KindName(k);
    std::vector<uint8_t> bytes;
    if (!fs::is_regular_file(path)) continue;
    if (!ReadFile(path, &bytes, error)) return false;
    kind.file = path;
    // The division drops an incomplete record at the end: a header with two and a half records
    // gives 2. The size test keeps the subtraction from wrapping when the file is shorter than its
    // header.
    const size_t count =
        bytes.size() > kChanFileHeaderSize ? (bytes.size() - kChanFileHeaderSize) / kChannelConfigSize : 0;
    kind.records.resize(count);
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(kind.records[i].bytes, bytes.data() + kChanFileHeaderSize + i * kChannelConfigSize,
                  kChannelConfigSize);
    }
    kind.stored = kind.records;
    // The device record now points into kind.records, so that vector must not grow, shrink or be
    // reassigned while the plug-in uses the record.
    host_SetChannels(record_.get(), k, kind.records.empty() ? nullptr : kind.records.data());
    host_SetChannelCount(record_.get(), k, static_cast<int32_t>(count));
  }
  return true;
}

std::vector<std::string> HostDevice::Changes() const {
  std::vector<std::string> lines;
  ExLibrary lib(cfg_LoadExDll(dir_.c_str()));
  // Either pointer may be null. Without the first the configuration area is compared as plain
  // bytes; without the second the channel view is made with no hardware type.
  auto* config_type = lib.Hook<ExFnGetConfigType>("Ex_Get_Config_Type");
  auto* hw_type = lib.Hook<ExFnGetChannelHwType>("Ex_Get_Channel_Hw_Type");

  Compare("config", config_type != nullptr ? config_type(record_->config_area, sizeof stored_area_) : nullptr,
          reinterpret_cast<const uint8_t*>(&stored_area_), record_->config_area, sizeof stored_area_,
          &lines);
  for (int k = 0; k < kFileKinds; ++k) {
    const Kind& kind = kinds_[k];
    for (size_t i = 0; i < kind.records.size(); ++i) {
      const ChannelConfig& now = kind.records[i];
      const ChannelConfig& was = kind.stored[i];
      if (std::memcmp(&now, &was, sizeof now) == 0) continue;
      const structs_type* hw =
          hw_type != nullptr ? hw_type(k, static_cast<int32_t>(i), now.bytes) : nullptr;
      // Declared outside the Compare call, so that it still exists while the type made with it is
      // in use.
      ChannelViewType view;
      const structs_type* type = chan_MakeViewType(&view, now.bytes[24], hw);
      // Channels are numbered from 1 as on the command line, and the tag is the one from before
      // the call, so a renamed channel is listed under its old name.
      const std::string label = std::string(db_KindName(k)) + " " + std::to_string(i + 1) + " (" +
                                tag_GetTag(was.bytes) + ")";
      Compare(label, type, was.bytes, now.bytes, sizeof now.bytes, &lines);
    }
  }
  return lines;
}

// The configuration goes first, then the kinds in order, and the first failure ends the work.
// Files finished by then have their line in written and their stored copy updated, so a second
// call would write only what is left.
bool HostDevice::WriteBack(std::vector<std::string>* written, std::string* error) {
  WriteTarget config(dir_ + "/" + kCfgConfigFile);
  if (!config.WriteRuns(kConfigAreaAt, reinterpret_cast<const uint8_t*>(&stored_area_),
                        record_->config_area, sizeof stored_area_, error))
    return false;
  if (const std::string line = config.Written(); !line.empty()) {
    written->push_back(line);
    std::memcpy(&stored_area_, record_->config_area, sizeof stored_area_);
  }
  for (int k = 0; k < kFileKinds; ++k) {
    Kind& kind = kinds_[k];
    if (kind.file.empty()) continue;
    WriteTarget file(kind.file);
    for (size_t i = 0; i < kind.records.size(); ++i) {
      // The record at index 2 starts two record sizes after the header. The header lies outside
      // each range written here.
      if (!file.WriteRuns(kChanFileHeaderSize + i * kChannelConfigSize, kind.stored[i].bytes,
                          kind.records[i].bytes, kChannelConfigSize, error))
        return false;
    }
    if (const std::string line = file.Written(); !line.empty()) {
      written->push_back(line);
      kind.stored = kind.records;
    }
  }
  return true;
}
