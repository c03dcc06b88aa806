#include "platform/os_security.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_settings.h"

namespace {
constexpr int32_t kNoneMapped = 1332;

// Path form: `path` names the object; descriptor form: `fd` is open on it.
int finish(int chown_rc, mode_t mode, int (*set_mode)(int, const char*, mode_t), int fd,
           const char* path) {
  if (chown_rc != 0) mode &= ~static_cast<mode_t>(S_IRWXG);
  if (set_mode(fd, path, mode) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

mode_t mode_for(const OsSecurityAttributes* sa, bool is_dir) {
  return is_dir ? sa->dir_mode : sa->file_mode;
}
}  // namespace

int os_BuildSecurityAttributes(OsSecurityAttributes* out) {
  const std::string name = os_SettingAdminGroup();
  struct group gr{};
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  int rc;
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
  const int rc = fchown(fd, static_cast<uid_t>(-1), sa->admin_gid);
  return finish(
      rc, mode_for(sa, is_dir), [](int f, const char*, mode_t m) { return fchmod(f, m); }, fd,
      nullptr);
}

int os_ApplySecurityPath(const char* path, const OsSecurityAttributes* sa, bool is_dir) {
  const int rc = lchown(path, static_cast<uid_t>(-1), sa->admin_gid);
  return finish(
      rc, mode_for(sa, is_dir), [](int, const char* p, mode_t m) { return chmod(p, m); }, -1,
      path);
}

int os_MakeSecureDirs(const char* path, const OsSecurityAttributes* sa) {
  std::string p(path);
  if (p.empty()) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  size_t pos = 1;
  for (;;) {
    pos = p.find('/', pos);
    const std::string part = p.substr(0, pos);
    if (mkdir(part.c_str(), sa->dir_mode) == 0) {
      if (os_ApplySecurityPath(part.c_str(), sa, true) != 0) return -1;
    } else if (errno != EEXIST) {
      os_SetErrorFromErrno();
      return -1;
    } else {
      struct stat st{};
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
