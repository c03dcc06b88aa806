#include "platform/os_logfile.h"

#include <fcntl.h>

#include <string>

#include "platform/os_error.h"
#include "platform/os_path.h"

int os_CreateLogFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const std::string native = os_NativePath(path);
  int fd;
  do {
    fd = open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0660);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) os_SetErrorFromErrno();
  return fd;
}
