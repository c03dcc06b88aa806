#include "database/saved_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_directory.h"
#include "database/named_dirs.h"
#include "database/process_util.h"
#include "database/tag_pieces.h"
#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_path.h"
#include "platform/os_security.h"

namespace {

constexpr size_t kValueRecordSize = 16;
constexpr size_t kValueNameSize = 12;
constexpr size_t kNameRecordSize = 15;
constexpr size_t kConfigSize = 216;
constexpr size_t kConfigTypeOffset = 24;
constexpr size_t kConfigFlagsOffset = 28;
constexpr uint32_t kEnableFlag = 0x1;

void (*g_before_rename)(const char*) = nullptr;

struct Channel {
  bool digital;
  bool enabled;
  std::string tag;
};

Channel ChannelAt(const void* configs, uint32_t i) {
  const auto* rec = static_cast<const uint8_t*>(configs) + kConfigSize * i;
  uint32_t flags;
  std::memcpy(&flags, rec + kConfigFlagsOffset, sizeof(flags));
  return {(rec[kConfigTypeOffset] & 1) != 0, (flags & kEnableFlag) != 0, tag_GetTag(rec)};
}

// A name that stays one component of the saved-values directory.
bool SafeComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

bool Paths(const char* name, int kind, std::string* values_path, std::string* names_path) {
  const char* dir = path_GetNamed("VTX_SAVED_VALUES");
  if (dir == nullptr) return false;
  const char* kind_name = db_KindName(kind);
  if (name == nullptr || !SafeComponent(name)) {
    os_SetError(oserr::kInvalidName);
    return false;
  }
  if (kind_name[0] == '\0') {
    os_SetError(oserr::kInvalidParameter);
    return false;
  }
  const std::string base = std::string(dir) + "\\" + name + "_" + kind_name;
  *values_path = os_NativePath(base + ".bin");
  *names_path = os_NativePath(base + ".tag");
  return true;
}

enum class ReadResult { kOk, kMissing, kFailed };

// Up to `limit` bytes from the start of a regular file.
ReadResult ReadPrefix(const std::string& path, uint64_t limit, std::vector<uint8_t>* out) {
  out->clear();
  OsFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const bool missing = errno == ENOENT;
    os_SetErrorFromErrno();
    return missing ? ReadResult::kMissing : ReadResult::kFailed;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    os_SetErrorFromErrno();
    return ReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    os_SetError(oserr::kAccessDenied);
    return ReadResult::kFailed;
  }
  const uint64_t want = std::min<uint64_t>(limit, static_cast<uint64_t>(st.st_size));
  out->resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = read(fd.get(), out->data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      os_SetErrorFromErrno();
      return ReadResult::kFailed;
    }
    if (n == 0) break;  // shrank while we read
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return ReadResult::kOk;
}

// A written replacement, not yet under its final name.
class Replacement {
 public:
  explicit Replacement(std::string final_path) : final_(std::move(final_path)) {}
  ~Replacement() {
    if (!temp_.empty()) {
      OsErrorKeeper keep;
      unlink(temp_.c_str());
    }
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Writes and flushes the content under a temporary name beside the file.
  bool Write(const std::vector<uint8_t>& content) {
    const OsSecurityAttributes* sa = os_GetSecurityAttributes();
    if (sa == nullptr) return false;
    const size_t slash = final_.rfind('/');
    std::string templ = slash == std::string::npos ? "." + final_ + ".XXXXXX"
                                                   : final_.substr(0, slash + 1) + "." +
                                                         final_.substr(slash + 1) + ".XXXXXX";
    const int raw = mkostemp(templ.data(), O_CLOEXEC);
    if (raw < 0) return os_SetErrorFromErrno(), false;
    temp_ = templ;
    OsFd fd(raw);
    if (os_ApplySecurityFd(fd.get(), sa, false) != 0) return false;
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_SetErrorFromErrno(), false;
      done += static_cast<size_t>(n);
    }
    if (fsync(fd.get()) != 0) return os_SetErrorFromErrno(), false;
    return true;
  }

  bool Publish() {
    if (g_before_rename != nullptr) g_before_rename(final_.c_str());
    if (rename(temp_.c_str(), final_.c_str()) != 0) return os_SetErrorFromErrno(), false;
    temp_.clear();
    return true;
  }

 private:
  std::string final_;
  std::string temp_;
};

// Makes the renames themselves durable; a failure here loses nothing written.
void SyncDirectoryOf(const std::string& path) {
  OsErrorKeeper keep;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// A name of at most `max` bytes, ending at the first NUL.
std::string_view NameIn(const uint8_t* p, size_t max) {
  const auto* c = reinterpret_cast<const char*>(p);
  return {c, strnlen(c, max)};
}

bool EqualFoldedCut(std::string_view a, std::string_view b, size_t n) {
  a = a.substr(0, std::min(n, a.size()));
  b = b.substr(0, std::min(n, b.size()));
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

uint32_t WordAt(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

void Store(uint32_t* values, const Channel& ch, uint32_t k, uint32_t word) {
  values[k] = ch.digital ? (word & 1u) : word;
}

// The names file speaks for the values file only when every record read
// carries the same name (cut to 12 characters) in both.
bool NamesAgree(const std::vector<uint8_t>& values, const std::vector<uint8_t>& names,
                size_t records) {
  if (names.size() < records * kNameRecordSize) return false;
  for (size_t r = 0; r < records; ++r) {
    const std::string_view v = NameIn(values.data() + kValueRecordSize * r, kValueNameSize);
    const std::string_view n = NameIn(names.data() + kNameRecordSize * r, kNameRecordSize);
    if (n.substr(0, std::min(kValueNameSize, n.size())) != v) return false;
  }
  return true;
}

}  // namespace

int saved_Read(const char* name, int kind, int by_tag, uint32_t* values, const void* configs,
               uint32_t count) {
  std::string values_path, names_path;
  if (!Paths(name, kind, &values_path, &names_path)) return -1;
  if (count > 0 && (values == nullptr || configs == nullptr)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  std::vector<uint8_t> vfile, nfile;
  if (ReadPrefix(values_path, uint64_t{kValueRecordSize} * count, &vfile) != ReadResult::kOk)
    return -1;
  const bool names_open =
      ReadPrefix(names_path, uint64_t{kNameRecordSize} * count, &nfile) == ReadResult::kOk;

  for (uint32_t i = 0; i < count; ++i) values[i] = 0;
  const size_t records = vfile.size() / kValueRecordSize;
  const size_t usable = std::min<size_t>(records, count);

  std::vector<Channel> channels;
  channels.reserve(count);
  for (uint32_t i = 0; i < count; ++i) channels.push_back(ChannelAt(configs, i));

  if (by_tag == 0) {
    for (uint32_t i = 0; i < usable; ++i)
      Store(values, channels[i], i, WordAt(vfile.data() + kValueRecordSize * i + kValueNameSize));
  } else {
    const bool long_names = names_open && NamesAgree(vfile, nfile, usable);
    for (uint32_t i = 0; i < usable; ++i) {
      const uint8_t* rec = vfile.data() + kValueRecordSize * i;
      const uint32_t word = WordAt(rec + kValueNameSize);
      const std::string_view saved_name =
          long_names ? NameIn(nfile.data() + kNameRecordSize * i, kNameRecordSize)
                     : NameIn(rec, kValueNameSize);
      if (saved_name.empty()) continue;
      const size_t n = long_names ? kNameRecordSize : kValueNameSize;
      auto matches = [&](const Channel& ch) {
        return ch.enabled && EqualFoldedCut(ch.tag, saved_name, n);
      };
      if (matches(channels[i])) {
        Store(values, channels[i], i, word);
        continue;
      }
      for (uint32_t j = 0; j < count; ++j) {
        if (matches(channels[j])) {
          Store(values, channels[j], j, word);
          break;
        }
      }
    }
  }
  if (usable < count) {
    os_SetError(oserr::kHandleEof);
    return -1;
  }
  return 0;
}

int saved_WriteAll(const char* name, int kind, const uint32_t* values, const void* configs,
                   uint32_t count) {
  std::string values_path, names_path;
  if (!Paths(name, kind, &values_path, &names_path)) return -1;
  if (count > 0 && (values == nullptr || configs == nullptr)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  std::vector<uint8_t> old_values, old_names;
  if (ReadPrefix(values_path, UINT64_MAX, &old_values) == ReadResult::kFailed) return -1;
  if (ReadPrefix(names_path, UINT64_MAX, &old_names) == ReadResult::kFailed) return -1;

  std::vector<uint8_t> vfile(kValueRecordSize * size_t{count}, 0);
  std::vector<uint8_t> nfile(kNameRecordSize * size_t{count}, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const Channel ch = ChannelAt(configs, i);
    if (ch.enabled) {
      // tag_GetTag pads with zeros, so the cut copies are NUL-padded too.
      std::memcpy(vfile.data() + kValueRecordSize * i, ch.tag.data(),
                  std::min(ch.tag.size(), kValueNameSize));
      std::memcpy(nfile.data() + kNameRecordSize * i, ch.tag.data(),
                  std::min(ch.tag.size(), kNameRecordSize));
    }
    std::memcpy(vfile.data() + kValueRecordSize * i + kValueNameSize, &values[i], 4);
  }
  // Records of an earlier, longer write stay.
  if (old_values.size() > vfile.size())
    vfile.insert(vfile.end(), old_values.begin() + static_cast<ptrdiff_t>(vfile.size()),
                 old_values.end());
  if (old_names.size() > nfile.size())
    nfile.insert(nfile.end(), old_names.begin() + static_cast<ptrdiff_t>(nfile.size()),
                 old_names.end());

  Replacement values_file(values_path), names_file(names_path);
  if (!values_file.Write(vfile) || !names_file.Write(nfile)) return -1;
  if (!values_file.Publish() || !names_file.Publish()) return -1;
  SyncDirectoryOf(values_path);
  return 0;
}

int saved_WriteChanged(const char* name, int kind, const uint32_t* saved, const uint32_t* current,
                       const void* configs, uint32_t count) {
  std::string values_path, names_path;
  if (!Paths(name, kind, &values_path, &names_path)) return -1;
  if (count > 0 && (saved == nullptr || current == nullptr || configs == nullptr)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  std::vector<uint8_t> vfile;
  switch (ReadPrefix(values_path, UINT64_MAX, &vfile)) {
    case ReadResult::kMissing: return saved_WriteAll(name, kind, current, configs, count);
    case ReadResult::kFailed: return -1;
    case ReadResult::kOk: break;
  }
  bool changed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const Channel ch = ChannelAt(configs, i);
    if (!ch.enabled) continue;
    const uint32_t diff = saved[i] ^ current[i];
    if ((ch.digital ? (diff & 1u) : diff) == 0) continue;
    const size_t at = kValueRecordSize * i + kValueNameSize;
    if (vfile.size() < at + 4) vfile.resize(at + 4, 0);
    std::memcpy(vfile.data() + at, &current[i], 4);
    changed = true;
  }
  if (!changed) return 0;
  Replacement values_file(values_path);
  if (!values_file.Write(vfile) || !values_file.Publish()) return -1;
  SyncDirectoryOf(values_path);
  return 0;
}

void saved_TestSetBeforeRenameHook(void (*hook)(const char* final_path)) { g_before_rename = hook; }
