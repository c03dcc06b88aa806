/*
 * Translates POSIX errno values into Windows codes through two tables, the socket one falling back
 * to the file one. The result goes into both errno and a per-thread last error, and OsErrorKeeper
 * saves and restores that pair around other calls. Static initialization also makes the whole
 * process ignore SIGPIPE.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <csignal>

namespace {

thread_local int32_t t_last_error = 0;

// A vanished peer must be an error code, never a killed process.
[[maybe_unused]] const bool g_sigpipe_ignored = [] {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // Writing to a pipe without a reader now fails with EPIPE, which becomes 109 below.
  sigaction(SIGPIPE, &sa, nullptr);
  return true;
}();

}  // namespace

int32_t os_GetLastError() { return t_last_error; }

void os_SetLastError(int32_t code) { t_last_error = code; }

void os_SetError(int32_t code) {
  errno = code;
  t_last_error = code;
}

int32_t os_ErrorFromErrno(int e) {
  switch (e) {
    case 0: return oserr::kSuccess;
    case ENOENT:
    case ENXIO:
    case ENODEV: return oserr::kFileNotFound;
    case ENOTDIR: return oserr::kPathNotFound;
    case EMFILE:
    case ENFILE: return oserr::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS: return oserr::kAccessDenied;
    case EBADF: return oserr::kInvalidHandle;
    case ENOMEM: return oserr::kNotEnoughMemory;
    case EINVAL: return oserr::kInvalidParameter;
    case ENOSPC:
    case EDQUOT: return oserr::kDiskFull;
    case EFBIG: return oserr::kFileTooLarge;
    case EEXIST: return oserr::kAlreadyExists;
    case ENAMETOOLONG: return oserr::kFilenameTooLong;
    case EPIPE: return oserr::kBrokenPipe;
    case EIO: return oserr::kIoDevice;
    case ETIMEDOUT: return oserr::kTimeout;
    case EBUSY: return oserr::kAccessDenied;
    default: return oserr::kInvalidParameter;
  }
}

int32_t os_SocketErrorFromErrno(int e) {
  switch (e) {
    case ETIMEDOUT:
    // A blocking socket call whose send or receive timeout expires reports EAGAIN.
    case EAGAIN: return oserr::kWsaTimedOut;
    case ECONNREFUSED: return oserr::kWsaConnRefused;
    case ECONNRESET:
    case EPIPE: return oserr::kWsaConnReset;
    case ECONNABORTED: return oserr::kWsaConnAborted;
    case EHOSTUNREACH: return oserr::kWsaHostUnreach;
    case ENETUNREACH: return oserr::kWsaNetUnreach;
    case ENOTCONN: return oserr::kWsaNotConn;
    case EADDRNOTAVAIL: return oserr::kWsaAddrNotAvail;
    default: return os_ErrorFromErrno(e);
  }
}

int32_t os_SetErrorFromErrno() {
  // Translate only once per failure, since errno then holds a Windows code: EACCES (13 on Linux)
  // becomes 5, which a second call would read as EIO and turn into 1117.
  const int32_t code = os_ErrorFromErrno(errno);
  os_SetError(code);
  return code;
}

OsErrorKeeper::OsErrorKeeper() : saved_errno_(errno), saved_last_(t_last_error) {}

// Errors set during the keeper's lifetime are discarded, so read them before the scope ends.
OsErrorKeeper::~OsErrorKeeper() {
  errno = saved_errno_;
  t_last_error = saved_last_;
}
