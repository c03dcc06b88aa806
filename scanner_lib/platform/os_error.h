// Windows error codes carried in errno and in the thread's last error.
//
// The system above this layer expects Windows codes. Only the os layer calls
// POSIX functions that fail with a POSIX errno; it translates at its boundary
// with os_ErrorFromErrno (one table for the whole layer).
#pragma once

#include <cstdint>

namespace oserr {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kFileNotFound = 2;
inline constexpr int32_t kPathNotFound = 3;
inline constexpr int32_t kTooManyOpenFiles = 4;
inline constexpr int32_t kAccessDenied = 5;
inline constexpr int32_t kInvalidHandle = 6;
inline constexpr int32_t kNotEnoughMemory = 8;
inline constexpr int32_t kHandleEof = 38;
inline constexpr int32_t kBadNetPath = 53;
inline constexpr int32_t kInvalidParameter = 87;
inline constexpr int32_t kBrokenPipe = 109;
inline constexpr int32_t kBufferOverflow = 111;
inline constexpr int32_t kDiskFull = 112;
inline constexpr int32_t kInsufficientBuffer = 122;
inline constexpr int32_t kInvalidName = 123;
inline constexpr int32_t kAlreadyExists = 183;
inline constexpr int32_t kFilenameTooLong = 206;
inline constexpr int32_t kFileTooLarge = 223;
inline constexpr int32_t kMoreData = 234;
inline constexpr int32_t kNoMoreItems = 259;
inline constexpr int32_t kIoDevice = 1117;
inline constexpr int32_t kTimeout = 1460;
inline constexpr int32_t kRegistryCorrupt = 1015;
inline constexpr int32_t kBadFormat = 11;

// Windows Sockets codes.
inline constexpr int32_t kWsaAddrNotAvail = 10049;
inline constexpr int32_t kWsaNetUnreach = 10051;
inline constexpr int32_t kWsaConnAborted = 10053;
inline constexpr int32_t kWsaConnReset = 10054;
inline constexpr int32_t kWsaNotConn = 10057;
inline constexpr int32_t kWsaTimedOut = 10060;
inline constexpr int32_t kWsaConnRefused = 10061;
inline constexpr int32_t kWsaHostUnreach = 10065;
}  // namespace oserr

// The calling thread's last error (thread-local, like GetLastError).
int32_t os_GetLastError();
void os_SetLastError(int32_t code);

// Sets errno and the last error to the same Windows code.
void os_SetError(int32_t code);
// Sets errno and the last error to `code` and returns `failed`: a failure
// of the procedural interfaces in one statement. Their result is -1; calls
// of the Windows BOOL form fail with 0.
inline int os_Fail(int32_t code, int failed = -1) {
  os_SetError(code);
  return failed;
}

// Windows code for a POSIX errno (file and handle semantics).
int32_t os_ErrorFromErrno(int posix_errno);
// Windows Sockets code for a POSIX errno from a socket call.
int32_t os_SocketErrorFromErrno(int posix_errno);

// Translates the current errno, stores it as errno and last error, and
// returns it. Call right after the failing POSIX call.
int32_t os_SetErrorFromErrno();

// Keeps errno and the last error across clean-up calls.
class OsErrorKeeper {
 public:
  OsErrorKeeper();
  ~OsErrorKeeper();
  OsErrorKeeper(const OsErrorKeeper&) = delete;
  OsErrorKeeper& operator=(const OsErrorKeeper&) = delete;

 private:
  int saved_errno_;
  int32_t saved_last_;
};
