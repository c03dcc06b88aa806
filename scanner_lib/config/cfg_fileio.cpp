/*
 * Gives offset-based file access over one POSIX descriptor and builds on it a batch that updates
 * several files in place. Both open calls go through one checked routine that leaves the object
 * holding a regular file or nothing, and reads, writes and reservations first pass a shared range
 * check. The batch must be driven as Add, Prepare, Write, since Write uses the descriptors Prepare
 * opened; its destructor cleans up if Write never began. The free functions at the end handle
 * paths, mostly as plain text.
 */
#include "config/cfg_fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "database/process_util.h"
#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_file.h"
#include "platform/os_path.h"

// A file that is written, or may be made, is opened through the os layer's
// file module (never through a symbolic link, made with the security
// attributes). The rest are POSIX calls the os layer has no primitive for
// (reads and writes at an offset, room reserved, times, a plain read-only
// open), each translated right after it.

CfgFile::~CfgFile() { Close(); }

void CfgFile::Close() {
  if (fd_ >= 0) {
    // Failure paths set the error before closing, so it has to survive the close() here.
    OsErrorKeeper keep;
    close(fd_);
    // Makes a repeated Close harmless: the destructor would otherwise close a number the process
    // may have reused.
    fd_ = -1;
  }
}

int CfgFile::Open(const std::string& path, bool create) {
  return OpenChecked(path, O_RDONLY, create, nullptr);
}

int CfgFile::OpenForWrite(const std::string& path, bool create, bool* created) {
  return OpenChecked(path, O_RDWR | O_NOFOLLOW, create, created);
}

int CfgFile::OpenChecked(const std::string& path, int flags, bool create, bool* created) {
  Close();
  const std::string native = os_NativePath(path);
  // A file that is written, or may be made, is never reached through a
  // symbolic link (refused with 5); one that is made gets the security
  // attributes.
  const bool guarded = create || (flags & O_ACCMODE) != O_RDONLY;
  // O_NONBLOCK keeps a read-only open of a FIFO from waiting for a writer; the type check below
  // then turns it away.
  const int fd = guarded ? os_OpenRegularFile(native.c_str(), flags & O_ACCMODE, create,
                                              os_GetSecurityAttributes(), created)
                         : open(native.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (!guarded) os_SetErrorFromErrno();
    return -1;
  }
  // Stored before the checks so that Close can release the descriptor when one of them fails.
  fd_ = fd;
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    os_SetErrorFromErrno();
    Close();
    return -1;
  }
  // A read-only open() also succeeds on a directory. Testing the descriptor rather than the path
  // means the file checked is the one later read.
  if (!S_ISREG(st.st_mode)) {
    Close();
    os_SetError(oserr::kAccessDenied);
    return -1;
  }
  return 0;
}

int CfgFile::CheckRange(uint64_t offset, size_t count) const {
  if (fd_ < 0) {
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  // Keeps the end of the range within a signed 64-bit off_t: with count 16 the last accepted
  // offset is INT64_MAX - 16.
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  return 0;
}

int CfgFile::ReadAt(uint64_t offset, void* buf, size_t count, size_t* got) {
  *got = 0;
  if (CheckRange(offset, count) != 0) return -1;
  auto* p = static_cast<unsigned char*>(buf);
  // pread may return less than asked: for 100 bytes it can give 60, and the next round asks for 40
  // at offset + 60.
  while (*got < count) {
    const ssize_t n = pread(fd_, p + *got, count - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      os_SetErrorFromErrno();
      return -1;
    }
    // The end of the file is a success here; callers learn of it only from *got being below count.
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

int CfgFile::ReadExactAt(uint64_t offset, void* buf, size_t count) {
  size_t got = 0;
  if (ReadAt(offset, buf, count, &got) != 0) return -1;
  if (got != count) {
    os_SetError(oserr::kHandleEof);
    return -1;
  }
  return 0;
}

int CfgFile::WriteAt(uint64_t offset, const void* buf, size_t count) {
  if (CheckRange(offset, count) != 0) return -1;
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(fd_, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      os_SetErrorFromErrno();
      return -1;
    }
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) {
      os_SetError(oserr::kDiskFull);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int CfgFile::Reserve(uint64_t offset, size_t count) {
  if (CheckRange(offset, count) != 0) return -1;
  // fallocate rejects a zero length with EINVAL, yet an empty piece is valid.
  if (count == 0) return 0;
  int rc;
  do {
    rc = fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(count));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

int CfgFile::Touch() {
  if (fd_ < 0) {
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  if (futimens(fd_, nullptr) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

int CfgFile::GetWriteTime(OsSystemTime* out) {
  struct stat st {};
  if (fd_ < 0) {
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  if (fstat(fd_, &st) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  struct tm tm {};
  const time_t seconds = st.st_mtim.tv_sec;
  // tm_year counts from 1900, so 124 means 2024; years outside 1601 to 30827, the SYSTEMTIME
  // range, are refused.
  if (gmtime_r(&seconds, &tm) == nullptr || tm.tm_year + 1900 < 1601 || tm.tm_year + 1900 > 30827) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  out->year = static_cast<uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<uint16_t>(tm.tm_mon + 1);
  out->day_of_week = static_cast<uint16_t>(tm.tm_wday);
  out->day = static_cast<uint16_t>(tm.tm_mday);
  out->hour = static_cast<uint16_t>(tm.tm_hour);
  out->minute = static_cast<uint16_t>(tm.tm_min);
  out->second = static_cast<uint16_t>(tm.tm_sec);
  // Truncates, not rounds: 987654321 ns gives 987 ms.
  out->milliseconds = static_cast<uint16_t>(st.st_mtim.tv_nsec / 1000000);
  return 0;
}

CfgInPlaceWrites::~CfgInPlaceWrites() {
  if (!written_) RemoveMade();
}

void CfgInPlaceWrites::Add(const std::string& path, uint64_t offset, const void* data,
                           size_t size) {
  // Paths match by exact text, so two spellings of one file become two entries.
  auto same = [&](const std::unique_ptr<File>& f) { return f->path == path; };
  auto it = std::find_if(files_.begin(), files_.end(), same);
  if (it == files_.end()) {
    files_.push_back(std::make_unique<File>());
    files_.back()->path = path;
    it = files_.end() - 1;
  }
  (*it)->pieces.push_back({offset, data, size});
}

int CfgInPlaceWrites::Prepare() {
  for (const std::unique_ptr<File>& f : files_) {
    if (f->file.OpenForWrite(f->path, true, &f->created) != 0) return -1;
    for (const Piece& p : f->pieces)
      if (f->file.Reserve(p.offset, p.size) != 0) return -1;
  }
  return 0;
}

int CfgInPlaceWrites::Write(const std::function<void(const std::string& path)>& after_file) {
  // Set before the first byte goes out: from here the destructor keeps the files that were made,
  // even if a later piece fails.
  written_ = true;
  for (const std::unique_ptr<File>& f : files_) {
    for (const Piece& p : f->pieces)
      if (f->file.WriteAt(p.offset, p.data, p.size) != 0) return -1;
    // Closed before the callback, which may therefore open the file by its path.
    f->file.Close();
    if (after_file) after_file(f->path);
  }
  return 0;
}

void CfgInPlaceWrites::RemoveMade() {
  OsErrorKeeper keep;
  for (const std::unique_ptr<File>& f : files_) {
    // Files that existed before Prepare are never unlinked.
    if (!f->created) continue;
    f->file.Close();
    unlink(os_NativePath(f->path).c_str());
  }
}

bool cfgio_FileExists(const std::string& path) {
  struct stat st {};
  const std::string native = os_NativePath(path);
  OsErrorKeeper keep;
  // stat follows symbolic links, so a link to a regular file counts as present.
  return stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string cfgio_CurrentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // The buffer doubles from 4096 bytes on ERANGE; the last size tried is 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      os_SetErrorFromErrno();
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

std::string cfgio_LastComponent(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(cut + 1);
}

std::string cfgio_Parent(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return ".";
  // A separator at the very start is kept, so "/cfg" gives "/" and not an empty path.
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

bool cfgio_SameDirectory(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::string n = os_NativePath(p);
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    for (char& c : n) c = os_AsciiLower(c);
    return n;
  };
  return norm(a) == norm(b);
}

bool cfgio_FileName(const std::string& dir, const char* name, std::string* out) {
  constexpr size_t kMaxFileName = 259;
  *out = dir + "\\" + name;
  // The limit covers directory, backslash and name together: 250 + 1 + 8 = 259 passes, one more
  // fails. *out holds the long path even then.
  if (out->size() > kMaxFileName) {
    os_SetError(oserr::kFilenameTooLong);
    return false;
  }
  return true;
}
