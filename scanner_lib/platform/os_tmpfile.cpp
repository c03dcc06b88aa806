/*
 * Creates a file out of sight, lets the caller fill it, then links it to its final name in one
 * step. The path taken in os_TmpFileCreate decides the rest: an empty temp_path means an unnamed
 * file, anything else a name to remove on publishing or discarding.
 */
#include "platform/os_tmpfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/os_security.h"

int os_TmpFileCreate(const std::string& final_path, const OsSecurityAttributes* sa,
                     OsTmpFile* out) {
  // Same directory as the target, because a hard link cannot cross file systems.
  const std::string dir = final_path.substr(0, final_path.rfind('/'));
  out->temp_path.clear();
  // An unnamed file leaves nothing behind if the creator dies half-way.
  out->fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (out->fd < 0) {
    // These codes mean O_TMPFILE is not supported here, so a named file is tried; others are real
    // failures.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      os_SetErrorFromErrno();
      return -1;
    }
    std::string templ = dir + "/.new-XXXXXX";
    out->fd = mkostemp(templ.data(), O_CLOEXEC);
    if (out->fd < 0) {
      os_SetErrorFromErrno();
      return -1;
    }
    out->temp_path = templ;
  }
  if (os_ApplySecurityFd(out->fd, sa, false) != 0) {
    // Keeps the first error from being replaced by the clean-up.
    OsErrorKeeper keep;
    os_TmpFileDiscard(out);
    return -1;
  }
  return 0;
}

int os_TmpFileReserve(OsTmpFile* file, size_t size) {
  int rc;
  do {
    // posix_fallocate returns its error code and leaves errno alone.
    rc = posix_fallocate(file->fd, 0, static_cast<off_t>(size));
  } while (rc == EINTR);
  if (rc != 0) {
    os_SetError(os_ErrorFromErrno(rc));
    return -1;
  }
  return 0;
}

int os_TmpFilePublish(OsTmpFile* file, const std::string& final_path) {
  int rc;
  if (file->temp_path.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
    // Linking, unlike renaming, fails when the name exists. AT_SYMLINK_FOLLOW is needed to link
    // the open file rather than the /proc entry.
    rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = link(file->temp_path.c_str(), final_path.c_str());
  }
  if (rc != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  if (!file->temp_path.empty()) {
    unlink(file->temp_path.c_str());
    file->temp_path.clear();
  }
  return 0;
}

void os_TmpFileDiscard(OsTmpFile* file) {
  if (!file->temp_path.empty()) unlink(file->temp_path.c_str());
  // Resetting both fields makes a second discard harmless.
  file->temp_path.clear();
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
}
