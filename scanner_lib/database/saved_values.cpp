#include "database/saved_values.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_file.h"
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

// No kind has more channels than a 16-bit count, so no write ever made a
// longer file. One beyond these sizes is damaged past them: its first
// records are still read where they lie, the rest is never looked at.
constexpr uint64_t kMaxRecords = 65536;
constexpr uint64_t kMaxValuesFile = kMaxRecords * kValueRecordSize;
constexpr uint64_t kMaxNamesFile = (kMaxRecords + 1) * kNameRecordSize;

// The last record of a names file written here seals it to the values file
// written with it: an empty name (so every reader passes over it), a mark
// and a digest of the values file's bytes.
constexpr char kSealMark[] = {'B', 'I', 'N', 'S', 'U', 'M'};
constexpr size_t kSealMarkOffset = 1;
constexpr size_t kSealDigestOffset = kSealMarkOffset + sizeof kSealMark;
static_assert(kSealDigestOffset + 8 == kNameRecordSize);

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

struct Paths {
  std::string dir;
  std::string values;
  std::string names;
};

bool PathsOf(const char* name, int kind, Paths* out) {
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
  out->dir = os_NativePath(dir);
  out->values = os_NativePath(base + ".bin");
  out->names = os_NativePath(base + ".tag");
  return true;
}

enum class OpenResult { kOk, kMissing, kFailed };

// One saved-values file open for reading: a regular file of its own name.
// Only the records asked for are read, at their offsets, whatever its size.
class SavedFile {
 public:
  OpenResult Open(const std::string& path, uint64_t max_size) {
    fd_.reset(os_OpenRegularFile(path.c_str(), O_RDONLY, false, nullptr, nullptr));
    if (fd_.get() < 0)
      return errno == oserr::kFileNotFound ? OpenResult::kMissing : OpenResult::kFailed;
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) return os_SetErrorFromErrno(), OpenResult::kFailed;
    size_ = static_cast<uint64_t>(st.st_size);
    oversized_ = size_ > max_size;
    return OpenResult::kOk;
  }
  uint64_t size() const { return size_; }
  // Longer than any write makes it: not all of it is ours.
  bool oversized() const { return oversized_; }

  // Up to `count` bytes from `offset`; fewer when the file ends first.
  bool Read(uint64_t offset, uint64_t count, std::vector<uint8_t>* out) const {
    out->resize(count);
    size_t got = 0;
    while (got < count) {
      const ssize_t n =
          pread(fd_.get(), out->data() + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_SetErrorFromErrno(), false;
      if (n == 0) break;  // shrank while we read
      got += static_cast<size_t>(n);
    }
    out->resize(got);
    return true;
  }
  bool ReadAll(std::vector<uint8_t>* out) const { return Read(0, size_, out); }

 private:
  OsFd fd_;
  uint64_t size_ = 0;
  bool oversized_ = false;
};

uint64_t Digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
  for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

void AppendSeal(std::vector<uint8_t>* names, const std::vector<uint8_t>& values) {
  uint8_t seal[kNameRecordSize] = {};
  std::memcpy(seal + kSealMarkOffset, kSealMark, sizeof kSealMark);
  const uint64_t digest = Digest(values);
  for (size_t i = 0; i < 8; ++i)
    seal[kSealDigestOffset + i] = static_cast<uint8_t>(digest >> 8 * i);
  names->insert(names->end(), seal, seal + sizeof seal);
}

// The digest in the seal at the end of a names file of `size` bytes whose
// last record is `last`; false when it carries none (written before seals).
bool SealIn(const std::vector<uint8_t>& last, uint64_t size, uint64_t* digest) {
  if (size < kNameRecordSize || size % kNameRecordSize != 0 || last.size() != kNameRecordSize ||
      last[0] != 0 || std::memcmp(last.data() + kSealMarkOffset, kSealMark, sizeof kSealMark) != 0)
    return false;
  *digest = 0;
  for (size_t i = 0; i < 8; ++i) *digest |= uint64_t{last[kSealDigestOffset + i]} << 8 * i;
  return true;
}

// A name of at most `max` bytes, ending at the first NUL.
std::string_view NameIn(const uint8_t* p, size_t max) {
  const auto* c = reinterpret_cast<const char*>(p);
  return {c, strnlen(c, max)};
}

uint32_t WordAt(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

void Store(uint32_t* values, const Channel& ch, uint32_t k, uint32_t word) {
  values[k] = ch.digital ? (word & 1u) : word;
}

// An unsealed names file speaks for the values file when each of the
// `records` names read carries the same name (cut to 12 characters) in
// both. Two Tags alike in their first 12 characters pass this even when the
// names file is stale; a sealed one is checked by its digest instead.
bool NamesAgree(const std::vector<uint8_t>& values, const std::vector<uint8_t>& names,
                size_t records) {
  if (values.size() < records * kValueRecordSize || names.size() < records * kNameRecordSize)
    return false;
  for (size_t r = 0; r < records; ++r) {
    const std::string_view v = NameIn(values.data() + kValueRecordSize * r, kValueNameSize);
    const std::string_view n = NameIn(names.data() + kNameRecordSize * r, kNameRecordSize);
    if (n.substr(0, std::min(kValueNameSize, n.size())) != v) return false;
  }
  return true;
}

// The first `records` records of the names file, when it speaks for the
// values file open as `vfile` whose first records are `values`.
bool TrustedNames(const std::string& path, const SavedFile& vfile,
                  const std::vector<uint8_t>& values, size_t records, std::vector<uint8_t>* out) {
  SavedFile nfile;
  if (nfile.Open(path, kMaxNamesFile) != OpenResult::kOk) return false;
  std::vector<uint8_t> last;
  uint64_t seal = 0;
  // A seal speaks for a values file whole, which an oversized one is not.
  const bool sealed = !nfile.oversized() && !vfile.oversized() && nfile.size() >= kNameRecordSize &&
                      nfile.Read(nfile.size() - kNameRecordSize, kNameRecordSize, &last) &&
                      SealIn(last, nfile.size(), &seal);
  if (nfile.size() / kNameRecordSize - (sealed ? 1 : 0) < records) return false;
  if (!nfile.Read(0, records * kNameRecordSize, out) || out->size() < records * kNameRecordSize)
    return false;
  if (!sealed) return NamesAgree(values, *out, records);
  std::vector<uint8_t> whole;
  return vfile.ReadAll(&whole) && Digest(whole) == seal;
}

// What a write finds of both files: each read whole when a write can have
// made it, else only the records of the channels written, and what lies
// beyond them is dropped as damage.
struct Existing {
  bool has_values = false;
  bool has_names = false;
  // Longer than any write makes it: to be replaced whatever it holds.
  bool values_damaged = false;
  bool names_damaged = false;
  std::vector<uint8_t> values;
  std::vector<uint8_t> names;  // with its seal, if any
  bool sealed = false;
  uint64_t seal = 0;

  size_t NameRecords() const { return names.size() / kNameRecordSize - (sealed ? 1 : 0); }
  // Whether the names file speaks for the values file.
  bool NamesTrusted() const {
    if (!has_values || !has_names || values_damaged || names_damaged) return false;
    if (sealed) return Digest(values) == seal;
    return NamesAgree(values, names, values.size() / kValueRecordSize);
  }
};

bool ReadExistingFile(const std::string& path, uint64_t max, uint64_t records_size, bool* present,
                      bool* damaged, std::vector<uint8_t>* out) {
  SavedFile file;
  switch (file.Open(path, max)) {
    case OpenResult::kMissing: *present = false; return true;
    case OpenResult::kFailed: return false;
    case OpenResult::kOk: break;
  }
  *present = true;
  if (!file.oversized()) return file.ReadAll(out);
  *damaged = true;
  return file.Read(0, records_size, out);
}

// `count`: the channels the write is for.
bool ReadExisting(const Paths& paths, uint32_t count, Existing* out) {
  if (!ReadExistingFile(paths.values, kMaxValuesFile, kValueRecordSize * uint64_t{count},
                        &out->has_values, &out->values_damaged, &out->values) ||
      !ReadExistingFile(paths.names, kMaxNamesFile, kNameRecordSize * uint64_t{count},
                        &out->has_names, &out->names_damaged, &out->names))
    return false;
  if (!out->names_damaged && out->names.size() >= kNameRecordSize) {
    const std::vector<uint8_t> last(out->names.end() - kNameRecordSize, out->names.end());
    out->sealed = SealIn(last, out->names.size(), &out->seal);
  }
  return true;
}

// ".<name>_<kind>.bin.XXXXXX" or ".<name>_<kind>.tag.XXXXXX": a
// replacement's temporary name (mkostemp fills the X with letters and
// digits).
bool IsTemporaryName(std::string_view n) {
  constexpr size_t kSuffix = 7;
  if (n.size() < 2 + 4 + kSuffix || n[0] != '.') return false;
  const std::string_view stem = n.substr(0, n.size() - kSuffix);
  const std::string_view suffix = n.substr(n.size() - kSuffix);
  if (suffix[0] != '.') return false;
  for (const char c : suffix.substr(1)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return stem.ends_with(".bin") || stem.ends_with(".tag");
}

// The saved-values directory, made when missing, open and locked for one
// write. Writers share the lock; one that gets it alone first removes the
// temporary files that dead writers left, as no live writer can own them.
class Directory {
 public:
  bool Open(const std::string& path) {
    sa_ = os_GetSecurityAttributes();
    if (sa_ == nullptr) return false;
    fd_.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0 && errno == ENOENT) {
      if (os_MakeSecureDirs(path.c_str(), sa_) != 0) return false;
      fd_.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (fd_.get() < 0) return os_SetErrorFromErrno(), false;
    OsErrorKeeper keep;  // the lock only guards the clean-up
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) RemoveLeftovers();
    while (flock(fd_.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
    return true;
  }
  int fd() const { return fd_.get(); }
  const OsSecurityAttributes* sa() const { return sa_; }

 private:
  void RemoveLeftovers() {
    // A description of its own, so the listing never touches the locked one.
    const int list_fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* d = fdopendir(list_fd);
    if (d == nullptr) {
      close(list_fd);
      return;
    }
    while (const dirent* e = readdir(d)) {
      if (!IsTemporaryName(e->d_name)) continue;
      struct stat st {};
      // Only a regular file goes; a symlink of that name is left alone.
      if (fstatat(fd_.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(fd_.get(), e->d_name, 0);
    }
    closedir(d);
  }

  OsFd fd_;
  const OsSecurityAttributes* sa_ = nullptr;
};

// A written replacement, not yet under its final name.
class Replacement {
 public:
  Replacement(const Directory& dir, std::string final_path)
      : dir_(dir), final_(std::move(final_path)) {}
  ~Replacement() {
    if (!temp_.empty()) {
      OsErrorKeeper keep;
      unlink(temp_.c_str());
    }
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Writes and flushes the content under a temporary name beside the file:
  // ".<file name>.XXXXXX", the form the clean-up looks for.
  bool Write(const std::vector<uint8_t>& content) {
    const size_t slash = final_.rfind('/');
    std::string templ = slash == std::string::npos ? "." + final_ + ".XXXXXX"
                                                   : final_.substr(0, slash + 1) + "." +
                                                         final_.substr(slash + 1) + ".XXXXXX";
    const int raw = mkostemp(templ.data(), O_CLOEXEC);
    if (raw < 0) return os_SetErrorFromErrno(), false;
    temp_ = templ;
    OsFd fd(raw);
    if (os_ApplySecurityFd(fd.get(), dir_.sa(), false) != 0) return false;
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
  const Directory& dir_;
  std::string final_;
  std::string temp_;
};

bool ReplaceFile(const Directory& dir, const std::string& path,
                 const std::vector<uint8_t>& content) {
  Replacement file(dir, path);
  return file.Write(content) && file.Publish();
}

// Replaces the values file by `values` and, unless `names` is NULL, the
// names file by `names` sealed to them. A crash between the two renames
// leaves new values beside a names file sealed to other values, which
// readers pass over; a names file from before seals is first sealed to the
// values it speaks for (or removed when it speaks for none), so it cannot
// pass for the new ones either.
int Publish(const Directory& dir, const Paths& paths, const Existing& old,
            const std::vector<uint8_t>& values, const std::vector<uint8_t>* names) {
  const bool values_change = !old.has_values || old.values_damaged || old.values != values;
  if (values_change && old.has_names && !old.sealed) {
    if (old.NamesTrusted()) {
      std::vector<uint8_t> sealed = old.names;
      sealed.resize(old.NameRecords() * kNameRecordSize);
      AppendSeal(&sealed, old.values);
      if (!ReplaceFile(dir, paths.names, sealed)) return -1;
    } else if (unlink(paths.names.c_str()) != 0 && errno != ENOENT) {
      return os_SetErrorFromErrno(), -1;
    }
  }
  std::vector<uint8_t> sealed_names;
  if (names != nullptr) {
    sealed_names = *names;
    AppendSeal(&sealed_names, values);
  }
  const bool names_change =
      names != nullptr && (!old.has_names || old.names_damaged || old.names != sealed_names);
  Replacement values_file(dir, paths.values), names_file(dir, paths.names);
  if (values_change && !values_file.Write(values)) return -1;
  if (names_change && !names_file.Write(sealed_names)) return -1;
  if (values_change && !values_file.Publish()) return -1;
  if (names_change && !names_file.Publish()) return -1;
  // Makes the renames themselves durable; a failure here loses nothing.
  OsErrorKeeper keep;
  fsync(dir.fd());
  return 0;
}

}  // namespace

int saved_Read(const char* name, int kind, int by_tag, uint32_t* values, const void* configs,
               uint32_t count) {
  Paths paths;
  if (!PathsOf(name, kind, &paths)) return -1;
  if (count > 0 && (values == nullptr || configs == nullptr)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  SavedFile vfile;
  if (vfile.Open(paths.values, kMaxValuesFile) != OpenResult::kOk) return -1;
  const size_t usable = std::min<uint64_t>(vfile.size() / kValueRecordSize, count);
  std::vector<uint8_t> vrecs, nrecs;
  if (!vfile.Read(0, usable * kValueRecordSize, &vrecs)) return -1;
  const size_t records = std::min(usable, vrecs.size() / kValueRecordSize);
  const bool long_names = by_tag != 0 && TrustedNames(paths.names, vfile, vrecs, records, &nrecs);

  for (uint32_t i = 0; i < count; ++i) values[i] = 0;
  std::vector<Channel> channels;
  channels.reserve(count);
  for (uint32_t i = 0; i < count; ++i) channels.push_back(ChannelAt(configs, i));

  if (by_tag == 0) {
    for (uint32_t i = 0; i < records; ++i)
      Store(values, channels[i], i, WordAt(vrecs.data() + kValueRecordSize * i + kValueNameSize));
  } else {
    for (uint32_t i = 0; i < records; ++i) {
      const uint8_t* rec = vrecs.data() + kValueRecordSize * i;
      const uint32_t word = WordAt(rec + kValueNameSize);
      const std::string_view saved_name =
          long_names ? NameIn(nrecs.data() + kNameRecordSize * i, kNameRecordSize)
                     : NameIn(rec, kValueNameSize);
      if (saved_name.empty()) continue;
      const size_t n = long_names ? kNameRecordSize : kValueNameSize;
      auto matches = [&](const Channel& ch) {
        return ch.enabled && os_EqualNoCase(std::string_view(ch.tag).substr(0, n), saved_name);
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
  if (records < count) {
    os_SetError(oserr::kHandleEof);
    return -1;
  }
  return 0;
}

int saved_WriteAll(const char* name, int kind, const uint32_t* values, const void* configs,
                   uint32_t count) {
  Paths paths;
  if (!PathsOf(name, kind, &paths)) return -1;
  if ((count > 0 && (values == nullptr || configs == nullptr)) || count > kMaxRecords) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  Directory dir;
  Existing old;
  if (!dir.Open(paths.dir) || !ReadExisting(paths, count, &old)) return -1;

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
  // Records of an earlier, longer write stay (whole names records only, so
  // the seal stays last).
  if (old.values.size() > vfile.size())
    vfile.insert(vfile.end(), old.values.begin() + static_cast<ptrdiff_t>(vfile.size()),
                 old.values.end());
  const size_t old_names = old.NameRecords() * kNameRecordSize;
  if (old_names > nfile.size())
    nfile.insert(nfile.end(), old.names.begin() + static_cast<ptrdiff_t>(nfile.size()),
                 old.names.begin() + static_cast<ptrdiff_t>(old_names));
  return Publish(dir, paths, old, vfile, &nfile);
}

int saved_WriteChanged(const char* name, int kind, const uint32_t* saved, const uint32_t* current,
                       const void* configs, uint32_t count) {
  Paths paths;
  if (!PathsOf(name, kind, &paths)) return -1;
  if ((count > 0 && (saved == nullptr || current == nullptr || configs == nullptr)) ||
      count > kMaxRecords) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  Existing old;
  {
    Directory dir;
    if (!dir.Open(paths.dir) || !ReadExisting(paths, count, &old)) return -1;
    if (old.has_values) {
      std::vector<uint8_t> vfile = old.values;
      for (uint32_t i = 0; i < count; ++i) {
        const Channel ch = ChannelAt(configs, i);
        if (!ch.enabled) continue;
        const uint32_t diff = saved[i] ^ current[i];
        if ((ch.digital ? (diff & 1u) : diff) == 0) continue;
        const size_t at = kValueRecordSize * i + kValueNameSize;
        if (vfile.size() < at + 4) vfile.resize(at + 4, 0);
        std::memcpy(vfile.data() + at, &current[i], 4);
      }
      if (vfile == old.values && !old.values_damaged) return 0;
      // The names stay; a names file that spoke for the old values is
      // sealed to the new ones.
      std::vector<uint8_t> names(
          old.names.begin(),
          old.names.begin() + static_cast<ptrdiff_t>(old.NameRecords() * kNameRecordSize));
      return Publish(dir, paths, old, vfile, old.NamesTrusted() ? &names : nullptr);
    }
  }
  return saved_WriteAll(name, kind, current, configs, count);
}

void saved_TestSetBeforeRenameHook(void (*hook)(const char* final_path)) { g_before_rename = hook; }
