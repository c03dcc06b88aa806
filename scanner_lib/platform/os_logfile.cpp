#include "platform/os_logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_file.h"
#include "platform/os_path.h"

int os_CreateLogFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const std::string native = os_NativePath(path);
  bool created = false;
  OsFd fd(os_OpenOwnFile(native.c_str(), O_RDWR, true, &created));
  if (fd.get() < 0) return -1;
  // Emptied only once it is known to be a regular file of its own name.
  if (!created && ftruncate(fd.get(), 0) != 0) return os_SetErrorFromErrno(), -1;
  return fd.release();
}
