/*
 * Keeps two copies of a device directory's configuration area and channel records: a working copy,
 * which record() and channels() hand out for editing in place, and a stored copy that mirrors the
 * files. Load fills both from disk and has to come first. Changes then compares the copies and
 * describes the differences through the directory's description library, and WriteBack puts the
 * differing bytes into the files. WriteBack also brings the stored copy up to date, so Changes
 * must run before it or there is nothing left to report.
 */
#include "config_host/host_device.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/channel_reader.h"
#include "config/desc_library.h"
#include "config/device_config.h"
#include "database/db_directory.h"
#include "database/tag_pieces.h"
#include "structs/structs.h"
#include "structs/typed_mem.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMem = "vtx-config-host";
// The channel kinds that have files of their own (6 shares "dc" with 5).
constexpr int kFileKinds = 6;
// Load skips this many bytes and WriteBack adds them back as the base offset, so the byte in front
// of the area is not written.
constexpr size_t kConfigAreaAt = 1;  // after the AutoEnable byte

// An empty file reads successfully and leaves bytes empty; a caller that needs content has to
// check for that, as Load does.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Runs of bytes that differ: (offset, length).
std::vector<std::pair<size_t, size_t>> Runs(const uint8_t* a, const uint8_t* b, size_t n) {
  std::vector<std::pair<size_t, size_t>> runs;
  // With a = 01 02 03 04 and b = 01 09 08 04 the result is the single run (1, 2). Equal input, or
  // n of 0, gives no runs.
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
  // Room for a space, two hex digits and the terminating NUL.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", p[i]);
    s += b;
  }
  return s;
}

// The library allocates the string under kMem, so it is copied and freed here. A field that cannot
// be shown becomes "?" on both sides of a comparison and so counts as unchanged.
std::string Text(const structs_type* type, const char* name, const void* data) {
  char* s = structs_get_string(type, name, data, kMem);
  if (s == nullptr) return "?";
  std::string text(s);
  typed_mem_free(kMem, s);
  return text;
}

// Field lines of `type` between two records; the byte runs when no field
// shows a difference (or there is no description).
void Compare(const std::string& label, const structs_type* type, const uint8_t* before,
             const uint8_t* after, size_t size, std::vector<std::string>* lines) {
  // The caller's list may already hold lines of other records; the size on entry tells whether
  // this call added one.
  const size_t first = lines->size();
  if (type != nullptr) {
    char** names = nullptr;
    // The names are listed once, from the later record, and used to read both records. The names
    // and the array holding them are separate allocations, and both are freed here.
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
  // The printed range includes its end: a run at 4 of length 2 reads "bytes 4-5".
  for (const auto& [at, length] : Runs(before, after, size)) {
    lines->push_back(label + " bytes " + std::to_string(at) + "-" + std::to_string(at + length - 1) +
                     ": " + Hex(before + at, length) + " -> " + Hex(after + at, length));
  }
}

// Writes the runs of `now` that differ from `was` at base + their offset.
bool WriteRuns(const std::string& path, uint64_t base, const uint8_t* was, const uint8_t* now,
               size_t size, size_t* bytes, std::string* error) {
  const auto runs = Runs(was, now, size);
  // Without a difference the file is not even opened, so unchanged files need no write permission.
  if (runs.empty()) return true;
  // Opening for input as well as output keeps the existing content; output alone would truncate
  // the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) {
    *error = "cannot open " + path + " for writing";
    return false;
  }
  for (const auto& [at, length] : runs) {
    f.seekp(static_cast<std::streamoff>(base + at));
    f.write(reinterpret_cast<const char*>(now + at), static_cast<std::streamsize>(length));
    *bytes += length;
  }
  // Closing flushes what is still buffered, so the stream is tested afterwards to catch writes
  // that fail only then.
  f.close();
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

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
  // Rejecting an empty file also keeps the subtraction below from wrapping around.
  if (!ReadFile(config_path, &config) || config.empty()) {
    *error = "cannot read " + config_path;
    return false;
  }
  // A shorter file fills just the front of the area, and a longer one is cut to the size of the
  // area.
  const size_t have = std::min(config.size() - kConfigAreaAt, sizeof(DeviceConfigArea));
  std::memcpy(record_->config_area, config.data() + kConfigAreaAt, have);
  // Taken from the record rather than from the file, so the part a short file did not supply is
  // equal in both copies and shows no change.
  std::memcpy(&stored_area_, record_->config_area, sizeof stored_area_);

  std::error_code ec;
  // Resolving the path first gives a usable name for arguments such as "." too. Should a trailing
  // slash remain, the filename is empty and the parent is used: "/data/dev1/" yields "dev1".
  fs::path path = fs::weakly_canonical(dir, ec);
  if (path.filename().empty()) path = path.parent_path();
  const std::string name = path.filename().string();
  std::strncpy(record_->device_text, name.c_str(), sizeof record_->device_text - 1);

  for (int k = 0; k < kFileKinds; ++k) {
    Kind& kind = kinds_[k];
    const std::string path = dir + "/" + db_KindName(k);
    std::vector<uint8_t> bytes;
    // A missing channel file is no error: the kind keeps an empty file name, which makes WriteBack
    // pass over it.
    if (!fs::is_regular_file(path)) continue;
    if (!ReadFile(path, &bytes)) {
      *error = "cannot read " + path;
      return false;
    }
    kind.file = path;
    // The division drops an incomplete record at the end, and a file no longer than its header
    // counts as having none.
    const size_t count =
        bytes.size() > kChanFileHeaderSize ? (bytes.size() - kChanFileHeaderSize) / kChannelConfigSize : 0;
    kind.records.resize(count);
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(kind.records[i].bytes, bytes.data() + kChanFileHeaderSize + i * kChannelConfigSize,
                  kChannelConfigSize);
    }
    kind.stored = kind.records;
    // The record is given the address of the vector's own storage, so kind.records must not be
    // resized while the record is in use.
    host_SetChannels(record_.get(), k, kind.records.empty() ? nullptr : kind.records.data());
    host_SetChannelCount(record_.get(), k, static_cast<int32_t>(count));
  }
  return true;
}

std::vector<std::string> HostDevice::Changes() const {
  std::vector<std::string> lines;
  ExLibrary lib(cfg_LoadExDll(dir_.c_str()));
  // A hook that is not found leaves its type null, and Compare then falls back to bytes.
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
      // The hardware type is asked for with the changed bytes, so both versions are read with the
      // layout that fits the new one.
      const structs_type* hw =
          hw_type != nullptr ? hw_type(k, static_cast<int32_t>(i), now.bytes) : nullptr;
      ChannelViewType view;
      const structs_type* type = chan_MakeViewType(&view, now.bytes[24], hw);
      // Numbers count from 1, as on the command line. The tag comes from the stored bytes, so a
      // renamed channel appears under its old name.
      const std::string label = std::string(db_KindName(k)) + " " + std::to_string(i + 1) + " (" +
                                tag_GetTag(was.bytes) + ")";
      Compare(label, type, was.bytes, now.bytes, sizeof now.bytes, &lines);
    }
  }
  return lines;
}

// Stops at the first failure; files written before it stay changed and are already listed in
// written.
bool HostDevice::WriteBack(std::vector<std::string>* written, std::string* error) {
  size_t bytes = 0;
  const std::string config_path = dir_ + "/" + kCfgConfigFile;
  if (!WriteRuns(config_path, kConfigAreaAt, reinterpret_cast<const uint8_t*>(&stored_area_),
                 record_->config_area, sizeof stored_area_, &bytes, error))
    return false;
  if (bytes != 0) {
    written->push_back("wrote " + config_path + " (" + std::to_string(bytes) + " bytes)");
    std::memcpy(&stored_area_, record_->config_area, sizeof stored_area_);
  }
  for (int k = 0; k < kFileKinds; ++k) {
    Kind& kind = kinds_[k];
    if (kind.file.empty()) continue;
    bytes = 0;
    for (size_t i = 0; i < kind.records.size(); ++i) {
      // The offset mirrors the one in Load: the second record (i = 1) starts one record size after
      // the header.
      if (!WriteRuns(kind.file, kChanFileHeaderSize + i * kChannelConfigSize, kind.stored[i].bytes,
                     kind.records[i].bytes, kChannelConfigSize, &bytes, error))
        return false;
    }
    if (bytes != 0) {
      written->push_back("wrote " + kind.file + " (" + std::to_string(bytes) + " bytes)");
      // The stored copy follows only once the whole file has been written, so a later call does
      // not write the same bytes again.
      kind.stored = kind.records;
    }
  }
  return true;
}
