/*
 * Resolves the configured administrators group into one attribute record and stamps that record's
 * group and mode on files, directories and sockets. The path form opens the object and hands the
 * descriptor to the descriptor form, except for sockets, which take their own route.
 * os_MakeSecureDirs walks a path from the top and uses the path form on each directory it creates.
 * The record must be built first, as the other functions read it unchecked.
 */
#include "platform/os_security.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_settings.h"

namespace {
constexpr int32_t kNoneMapped = 1332;

mode_t mode_for(const OsSecurityAttributes* sa, bool is_dir) {
  return is_dir ? sa->dir_mode : sa->file_mode;
}

// A socket cannot be opened: it is reached through an O_PATH descriptor,
// which a symlink in its place never yields.
int apply_to_socket(const char* path, const OsSecurityAttributes* sa) {
  OsFd fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    os_SetError(oserr::kAccessDenied);
    return -1;
  }
  mode_t mode = sa->file_mode;
  // The empty path with AT_EMPTY_PATH acts on the descriptor itself, and a uid of -1 keeps the
  // owner. If the group cannot be set, 0660 becomes 0600.
  if (fchownat(fd.get(), "", static_cast<uid_t>(-1), sa->admin_gid, AT_EMPTY_PATH) != 0)
    mode &= ~static_cast<mode_t>(S_IRWXG);
  // fchmod does not accept an O_PATH descriptor, so the mode is set through its /proc link, which
  // leads to the very socket checked above.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (chmod(self.c_str(), mode) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}
}  // namespace

int os_BuildSecurityAttributes(OsSecurityAttributes* out) {
  const std::string name = os_SettingAdminGroup();
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles, 4096 to 8192 and so on, until the
  // lookup gives a final answer.
  while ((rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) {
    os_SetError(kNoneMapped);
    return -1;
  }
  out->length = sizeof(OsSecurityAttributes);
  out->file_mode = 0660;
  out->dir_mode = 0770;
  out->admin_gid = gr.gr_gid;
  out->inherit_handle = 0;
  return 0;
}

int os_ApplySecurityFd(int fd, const OsSecurityAttributes* sa, bool is_dir) {
  mode_t mode = mode_for(sa, is_dir);
  // The group is changed before the mode, so wider group bits are not handed to the previous
  // group. On failure 0770 becomes 0700.
  if (fchown(fd, static_cast<uid_t>(-1), sa->admin_gid) != 0) mode &= ~static_cast<mode_t>(S_IRWXG);
  if (fchmod(fd, mode) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

int os_ApplySecurityPath(const char* path, const OsSecurityAttributes* sa, bool is_dir) {
  // Through a descriptor of the object itself: a symlink put in its place
  // is refused, never given the mode.
  const int flags =
      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (is_dir ? O_DIRECTORY : 0);
  OsFd fd(open(path, flags));
  // Opening a socket fails with ENXIO.
  if (fd.get() < 0 && errno == ENXIO) return apply_to_socket(path, sa);
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      os_SetError(oserr::kAccessDenied);
    } else {
      os_SetErrorFromErrno();
    }
    return -1;
  }
  return os_ApplySecurityFd(fd.get(), sa, is_dir);
}

int os_MakeSecureDirs(const char* path, const OsSecurityAttributes* sa) {
  std::string p(path);
  if (p.empty()) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  // Starting at 1 skips a leading slash: "/a/b" is handled as "/a", then "/a/b".
  size_t pos = 1;
  for (;;) {
    pos = p.find('/', pos);
    const std::string part = p.substr(0, pos);
    if (mkdir(part.c_str(), sa->dir_mode) == 0) {
      // mkdir's mode is cut by the umask, so the exact mode is applied afterwards.
      if (os_ApplySecurityPath(part.c_str(), sa, true) != 0) return -1;
    } else if (errno != EEXIST) {
      os_SetErrorFromErrno();
      return -1;
    } else {
      // An existing directory keeps its group and mode. stat follows links, so a symlink to a
      // directory is accepted.
      struct stat st {};
      if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        os_SetError(oserr::kPathNotFound);
        return -1;
      }
    }
    if (pos == std::string::npos) break;
    ++pos;
  }
  return 0;
}
