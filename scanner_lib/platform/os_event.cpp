#include "platform/os_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_handle_state.h"
#include "platform/os_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Time left in poll's form (-1 infinite).
int remaining_ms(uint32_t timeout_ms, Clock::time_point start) {
  return timeout_ms == kOsInfinite ? -1 : os_WaitTimeLeft(timeout_ms, start);
}

// Takes an auto-reset event: true when this caller consumed the signal.
bool take(int fd) {
  eventfd_t value = 0;
  return eventfd_read(fd, &value) == 0;
}

}  // namespace

int os_CreateEvent(bool manual_reset, bool initially_set) {
  (void)manual_reset;  // the waiter decides whether it consumes the signal
  const int fd = eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) os_SetErrorFromErrno();
  return fd;
}

int os_SetEvent(int event) {
  // Any non-zero count is "set"; one read resets it whatever the count.
  if (eventfd_write(event, 1) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

int os_ResetEvent(int event) {
  eventfd_t value = 0;
  if (eventfd_read(event, &value) != 0 && errno != EAGAIN) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

int os_CloseHandle(int fd) {
  // Mailslot, mutex and pipe server handles carry state beside the
  // descriptor.
  if (os_ReleaseMailslotState(fd) || os_ReleaseMutexState(fd) || os_ReleasePipeState(fd)) return 0;
  if (close(fd) != 0 && errno != EINTR) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

uint32_t os_WaitForEvent(int event, uint32_t timeout_ms) {
  // The wait for one event never consumes for manual-reset use; callers
  // wanting auto reset use os_WaitForAny with the flag.
  const int fds[1] = {event};
  return os_WaitForAny(fds, nullptr, 1, timeout_ms);
}

uint32_t os_WaitForAny(const int* fds, const bool* auto_reset, uint32_t count,
                       uint32_t timeout_ms) {
  if (count == 0 || fds == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return kOsWaitFailed;
  }
  // A wait set is small; the scanner waits once a scan and allocates nothing.
  constexpr uint32_t kOnStack = 16;
  pollfd on_stack[kOnStack];
  std::vector<pollfd> on_heap;
  pollfd* pfds = on_stack;
  if (count > kOnStack) {
    on_heap.resize(count);
    pfds = on_heap.data();
  }
  for (uint32_t i = 0; i < count; ++i) pfds[i] = {fds[i], POLLIN, 0};
  const Clock::time_point start = Clock::now();
  for (;;) {
    const int rc = poll(pfds, count, remaining_ms(timeout_ms, start));
    if (rc < 0) {
      if (errno == EINTR) continue;
      os_SetErrorFromErrno();
      return kOsWaitFailed;
    }
    if (rc == 0) {
      if (remaining_ms(timeout_ms, start) == 0) return kOsWaitTimeout;
      continue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (pfds[i].revents == 0) continue;
      if ((pfds[i].revents & POLLNVAL) != 0) {
        os_SetError(oserr::kInvalidHandle);
        return kOsWaitFailed;
      }
      // Another waiter may have taken an auto-reset event first.
      if (auto_reset != nullptr && auto_reset[i] && !take(fds[i])) continue;
      return kOsWaitObject0 + i;
    }
    if (timeout_ms != kOsInfinite && remaining_ms(timeout_ms, start) == 0) return kOsWaitTimeout;
  }
}
