// Events: an eventfd, manual or auto reset. A handle is a descriptor, so
// events, sockets and inotify descriptors share one wait (poll).
#pragma once

#include <cstdint>

inline constexpr uint32_t kOsInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kOsWaitObject0 = 0;           // WAIT_OBJECT_0
inline constexpr uint32_t kOsWaitAbandoned = 0x80;      // WAIT_ABANDONED (mutexes)
inline constexpr uint32_t kOsWaitTimeout = 258;         // WAIT_TIMEOUT
inline constexpr uint32_t kOsWaitFailed = 0xFFFFFFFFu;  // WAIT_FAILED

// A new event descriptor (close-on-exec, non-blocking), or -1 with errno.
int os_CreateEvent(bool manual_reset, bool initially_set);
// 0 on success, -1 with errno.
int os_SetEvent(int event);
int os_ResetEvent(int event);
// Closes the descriptor; 0 or -1.
int os_CloseHandle(int fd);

// Waits until the event is set (an auto-reset event is reset by the wait
// that takes it). kOsWaitObject0, kOsWaitTimeout or kOsWaitFailed (errno).
uint32_t os_WaitForEvent(int event, uint32_t timeout_ms);

// Waits for any of `count` descriptors to become readable. Descriptors that
// are auto-reset events must be marked in `auto_reset` (may be null: none).
// Returns kOsWaitObject0 + index of the first ready one, kOsWaitTimeout, or
// kOsWaitFailed with errno. EINTR is retried with the time that remains.
uint32_t os_WaitForAny(const int* fds, const bool* auto_reset, uint32_t count, uint32_t timeout_ms);
