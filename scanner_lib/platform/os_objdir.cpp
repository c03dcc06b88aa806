#include "platform/os_objdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/os_security.h"
#include "platform/os_settings.h"

int os_OpenObjectDir(const OsSecurityAttributes* sa, std::string* out) {
  std::string dir = os_SettingObjectDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/') {
    os_SetError(oserr::kInvalidName);
    return -1;
  }
  if (os_MakeSecureDirs(dir.c_str(), sa) != 0) return -1;
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  const bool foreign_owner = st.st_uid != geteuid() && st.st_uid != 0;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0 || foreign_owner) {
    os_SetError(oserr::kAccessDenied);
    return -1;
  }
  *out = dir;
  return 0;
}
