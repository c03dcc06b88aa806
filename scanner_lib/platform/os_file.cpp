#include "platform/os_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_path.h"
#include "platform/os_security.h"

namespace {

int refuse() {
  os_SetError(oserr::kAccessDenied);
  return -1;
}

// What open says when the name is not a regular file: a symlink (not
// followed), a FIFO without reader or a device, a directory, a socket.
bool NotARegularFile(int e) {
  return e == ELOOP || e == ENXIO || e == ENODEV || e == EISDIR || e == EOPNOTSUPP;
}

int Open(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dirfd, name, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Gives a file just made the attributes' group and mode.
int Secure(int fd, const OsSecurityAttributes* sa) {
  OsSecurityAttributes own{};
  if (sa == nullptr) {
    if (os_BuildSecurityAttributes(&own) != 0) return 0;  // no group: owner-only
    sa = &own;
  }
  return os_ApplySecurityFd(fd, sa, false);
}

}  // namespace

int os_OpenRegularFileAt(int dirfd, const char* name, int flags, bool create,
                         const OsSecurityAttributes* sa, bool* created) {
  if (created != nullptr) *created = false;
  if (name == nullptr || *name == '\0') {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  // Non-blocking, so a FIFO in the file's place cannot hold the open up.
  const int base =
      (flags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  // A file removed between the two opens is made again; more than a few
  // rounds mean someone plays with the name.
  for (int round = 0; round < 4; ++round) {
    bool made = false;
    OsFd fd;
    if (create) {
      fd.reset(Open(dirfd, name, base | O_CREAT | O_EXCL));
      made = fd.get() >= 0;
      if (!made && errno != EEXIST) return os_SetErrorFromErrno(), -1;
    }
    if (!made) {
      fd.reset(Open(dirfd, name, base));
      if (fd.get() < 0 && errno == ENOENT && create) continue;
      if (fd.get() < 0 && NotARegularFile(errno)) return refuse();
      if (fd.get() < 0) return os_SetErrorFromErrno(), -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return os_SetErrorFromErrno(), -1;
    if (!S_ISREG(st.st_mode)) return refuse();
    // A file that grants nobody write access is read-only, for root too, as
    // Windows keeps a read-only file from every account.
    if (!made && (flags & O_ACCMODE) != O_RDONLY && (st.st_mode & 0222) == 0) return refuse();
    if (made && Secure(fd.get(), sa) != 0) {
      OsErrorKeeper keep;
      unlinkat(dirfd, name, 0);
      return -1;
    }
    if (created != nullptr) *created = made;
    return fd.release();
  }
  return refuse();
}

int os_OpenRegularFile(const char* path, int flags, bool create, const OsSecurityAttributes* sa,
                       bool* created) {
  return os_OpenRegularFileAt(AT_FDCWD, path, flags, create, sa, created);
}

int os_OpenOwnFile(const char* path, int flags, bool create, bool* created) {
  bool made = false;
  OsFd fd(os_OpenRegularFile(path, flags, create, nullptr, &made));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return os_SetErrorFromErrno(), -1;
  // Another user's file takes what was meant for this one's, and was
  // shaped by them: a planted log must not receive the traffic.
  if (!made && st.st_uid != geteuid()) return refuse();
  if (created != nullptr) *created = made;
  return fd.release();
}

int os_WriteWhole(int fd, const void* data, size_t size) {
  const int status = fcntl(fd, F_GETFL);
  if (status < 0) return os_SetErrorFromErrno(), -1;
  const bool append = (status & O_APPEND) != 0;
  // Where locks are not kept (some network file systems), the write goes
  // on without one.
  int locked;
  do {
    locked = flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  struct Unlock {
    int fd;
    bool held;
    ~Unlock() {
      if (held) flock(fd, LOCK_UN);
    }
  } unlock{fd, locked == 0};
  const off_t start = lseek(fd, 0, append ? SEEK_END : SEEK_CUR);
  if (start < 0) return os_SetErrorFromErrno(), -1;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  int32_t failure = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? os_ErrorFromErrno(errno) : oserr::kDiskFull;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failure == 0) return 0;
  // Only a file that still ends where this write stopped is cut.
  struct stat st {};
  if (done != 0 && fstat(fd, &st) == 0 && st.st_size == start + static_cast<off_t>(done) &&
      ftruncate(fd, start) == 0 && !append)
    lseek(fd, start, SEEK_SET);
  return os_Fail(failure);
}

namespace {

// ENOENT is a missing file when its directory is there, else a missing
// path, as the system tells them apart.
int32_t missing(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return oserr::kFileNotFound;
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? oserr::kFileNotFound
                                                            : oserr::kPathNotFound;
}

}  // namespace

int os_OpenExisting(const char* path, uint32_t access) {
  if (path == nullptr || *path == '\0') return os_Fail(oserr::kPathNotFound);
  if (access != kOsGenericRead && access != kOsGenericWrite)
    return os_Fail(oserr::kInvalidParameter);
  const std::string p(path);
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return os_Fail(oserr::kBadNetPath);
  const std::string native = os_NativePath(p);
  const int flags =
      (access == kOsGenericWrite ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const int fd = open(native.c_str(), flags);
  if (fd >= 0) return fd;
  switch (errno) {
    case ENOENT: return os_Fail(missing(native));
    case ENOTDIR: return os_Fail(oserr::kPathNotFound);
    case EISDIR:
    case ENXIO:  // a FIFO nobody reads
      return os_Fail(oserr::kAccessDenied);
    default: os_SetErrorFromErrno(); return -1;
  }
}
