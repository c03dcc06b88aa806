/*
 * Runs TCP client connections on BSD sockets while reporting errors as Windows codes. Connecting,
 * sending and receiving share one pattern: try without blocking, then poll for the time left since
 * a fixed start. os_Send and os_Recv read their limit back from the socket, the Within forms take
 * it as an argument, and both pairs end in send_within and recv_within. Failed system calls go
 * through fail_errno, which must run before anything else changes errno. The startup count is the
 * only state kept here between calls.
 */
#include "platform/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses begun and not yet ended; atomic because threads may start and end uses at once.
std::atomic<int> g_uses{0};

int32_t socket_code(int e) {
  if (e == EBADF || e == ENOTSOCK) return kOsWsaNotSock;
  return os_SocketErrorFromErrno(e);
}


int fail_errno() { return os_Fail(socket_code(errno)); }

// The socket's stored SO_SNDTIMEO or SO_RCVTIMEO in ms (0: none). The kernel
// keeps it in clock ticks, rounded up, so it reads back no shorter.
int stored_timeout(int fd, int option, uint64_t* ms) {
  // Microseconds are rounded up, so 1500 us gives (1500 + 999) / 1000 = 2 ms. Rounding down would
  // turn a limit below 1 ms into 0, which means no limit.
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return -1;
  *ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + (static_cast<uint64_t>(tv.tv_usec) + 999) / 1000;
  return 0;
}

int set_timeout(OsSocket s, int option, uint32_t ms) {
  timeval tv{};
  // 2500 ms is stored as 2 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail_errno();
  return 0;
}

// Waits for `events` under the time-out: 1 ready, 0 timed out, -1 failed.
int wait_for(int fd, short events, uint64_t limit_ms, Clock::time_point start) {
  // The time left is worked out afresh on each pass, so interrupted polls cannot add up to more
  // than the limit. With no limit, wait stays -1 and poll sleeps until something happens.
  for (;;) {
    int wait = -1;
    if (limit_ms != 0) {
      wait = os_WaitTimeLeft(limit_ms, start);
      if (wait == 0) return 0;
    }
    pollfd pfd{fd, events, 0};
    const int rc = poll(&pfd, 1, wait);
    // poll also returns above 0 for an error or hang-up; the send or recv that follows then
    // reports it.
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

int32_t os_WsaStartup(uint16_t version) {
  if ((version & 0xFF) == 0) {
    os_SetError(kOsWsaVerNotSupported);
    return kOsWsaVerNotSupported;
  }
  g_uses.fetch_add(1);
  return 0;
}

int os_WsaCleanup() {
  // A failed exchange reloads uses and the zero test runs again, so concurrent cleanups cannot
  // take the count below 0.
  int uses = g_uses.load();
  do {
    if (uses <= 0) return os_Fail(kOsWsaNotInitialised);
  } while (!g_uses.compare_exchange_weak(uses, uses - 1));
  return 0;
}

int32_t os_WsaGetLastError() { return os_GetLastError(); }

int os_TcpConnect(const char* ipv4, uint16_t port, uint32_t timeout_ms, OsSocket* out) {
  // Set before any check, so that every failure leaves the caller an invalid socket.
  if (out != nullptr) *out = kOsInvalidSocket;
  if (ipv4 == nullptr || out == nullptr) return os_Fail(oserr::kInvalidParameter);
  in_addr addr{};
  if (inet_pton(AF_INET, ipv4, &addr) != 1 || addr.s_addr == htonl(INADDR_ANY) || port == 0)
    return os_Fail(oserr::kWsaAddrNotAvail);

  // Non-blocking only while connecting, since a blocking connect could outlast timeout_ms; the
  // flag is removed at the end.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno();
  // Owns the descriptor until release(), so each early return below closes it.
  OsFd guard(fd);
  // A selection line followed at once by a query must not wait for a
  // delayed acknowledgement.
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail_errno();

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  const auto start = Clock::now();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // An interrupted connect goes on in the background like a pending one.
    if (errno != EINPROGRESS && errno != EINTR) return fail_errno();
    for (;;) {
      const int wait = os_WaitTimeLeft(timeout_ms, start);
      pollfd pfd{fd, POLLOUT, 0};
      const int rc = poll(&pfd, 1, wait);
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) return fail_errno();
      // Gives up only after a poll with no time left to wait, so a connection completed right at
      // the deadline still counts.
      if (rc == 0 && wait == 0) return os_Fail(oserr::kWsaTimedOut);
    }
    // POLLOUT shows only that the attempt has ended; SO_ERROR tells whether it succeeded. Its code
    // arrives in err, not in errno.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail_errno();
    if (err != 0) return os_Fail(socket_code(err));
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno();
  *out = guard.release();
  return 0;
}

int os_SocketSetSendTimeout(OsSocket s, uint32_t ms) { return set_timeout(s, SO_SNDTIMEO, ms); }

int os_SocketSetRecvTimeout(OsSocket s, uint32_t ms) { return set_timeout(s, SO_RCVTIMEO, ms); }

namespace {

// The sending and receiving loops, bounded by `limit_ms` from `start` (0:
// no bound). Each call is non-blocking, so an interruption never restarts
// the time-out; the waits are polls for what remains of it.
int send_within(OsSocket s, const void* buf, uint32_t len, uint64_t limit_ms) {
  const auto start = Clock::now();
  const auto* p = static_cast<const uint8_t*>(buf);
  uint32_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = send(s, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A hard error returns -1 even when earlier passes have sent some bytes.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail_errno();
    const int ready = wait_for(s, POLLOUT, limit_ms, start);
    if (ready < 0) return fail_errno();
    // If time runs out after 600 of 1000 bytes, the result is 600 with the time-out code set, so
    // callers must compare the count with len.
    if (ready == 0) {
      os_SetError(oserr::kWsaTimedOut);
      return done > 0 ? static_cast<int>(done) : -1;
    }
  }
  return static_cast<int>(done);
}

// A reply is rarely there the moment it is asked for, so a waiting receive
// polls first and then takes what is there without blocking.
int recv_within(OsSocket s, void* buf, uint32_t len, uint64_t limit_ms, bool wait) {
  const auto start = Clock::now();
  for (;;) {
    if (wait) {
      const int ready = wait_for(s, POLLIN, limit_ms, start);
      if (ready < 0) return fail_errno();
      if (ready == 0) return os_Fail(oserr::kWsaTimedOut);
    }
    const ssize_t n = recv(s, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    // Starting over, here or when the data seen by poll is gone, keeps the same start and thus the
    // same deadline.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_errno();
    if (!wait) return os_Fail(oserr::kWsaTimedOut);
  }
}

}  // namespace

int os_Send(OsSocket s, const void* buf, uint32_t len) {
  // The count is returned as an int, hence the INT_MAX bound.
  if ((buf == nullptr && len != 0) || len > INT_MAX) return os_Fail(oserr::kInvalidParameter);
  uint64_t limit = 0;
  if (stored_timeout(s, SO_SNDTIMEO, &limit) != 0) return fail_errno();
  return send_within(s, buf, len, limit);
}

int os_Recv(OsSocket s, void* buf, uint32_t len) {
  if ((buf == nullptr && len != 0) || len > INT_MAX) return os_Fail(oserr::kInvalidParameter);
  uint64_t limit = 0;
  if (stored_timeout(s, SO_RCVTIMEO, &limit) != 0) return fail_errno();
  // Comes after the time-out is read, so an invalid descriptor fails even for zero bytes. Going on
  // would wait for data nobody asked for.
  if (len == 0) return 0;
  return recv_within(s, buf, len, limit, true);
}

int os_SendWithin(OsSocket s, const void* buf, uint32_t len, uint32_t timeout_ms) {
  // 0 is refused because send_within would take it as no bound at all.
  if ((buf == nullptr && len != 0) || len > INT_MAX || timeout_ms == 0)
    return os_Fail(oserr::kInvalidParameter);
  return send_within(s, buf, len, timeout_ms);
}

int os_RecvWithin(OsSocket s, void* buf, uint32_t len, uint32_t timeout_ms) {
  if ((buf == nullptr && len != 0) || len > INT_MAX) return os_Fail(oserr::kInvalidParameter);
  if (len == 0) return 0;
  // A time-out of 0 must turn waiting off, since wait_for would read that limit as endless.
  return recv_within(s, buf, len, timeout_ms, timeout_ms != 0);
}

int os_CloseSocket(OsSocket s) {
  // On Linux the descriptor is already gone after EINTR; closing again could hit one that another
  // thread has just opened.
  if (close(s) != 0 && errno != EINTR) return fail_errno();
  return 0;
}
