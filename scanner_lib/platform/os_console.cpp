/*
 * Stands in for a Windows console by writing to standard error; allocating and freeing do nothing
 * and report success.
 */
#include "platform/os_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

int os_AllocConsole() { return 1; }

int os_FreeConsole() { return 1; }

int os_OpenConsoleOutput() {
  const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) os_SetErrorFromErrno();
  return fd;
}

int os_WriteHandle(int handle, const void* data, uint32_t count) {
  const char* p = static_cast<const char*>(data);
  uint32_t left = count;
  while (left > 0) {
    const ssize_t n = write(handle, p, left);
    if (n < 0) {
      // An interrupted write has taken no bytes, so the same range is tried again.
      if (errno == EINTR) continue;
      os_SetErrorFromErrno();
      return -1;
    }
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  return 0;
}

int os_ReserveStandardHandles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, as every lower one is open.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      os_SetErrorFromErrno();
      return -1;
    }
    // Another thread may have changed the table between check and open; a descriptor with the
    // wrong number would not fill the gap, so it is given back.
    if (opened != fd) {
      close(opened);
      os_SetError(oserr::kInvalidHandle);
      return -1;
    }
  }
  return 0;
}
