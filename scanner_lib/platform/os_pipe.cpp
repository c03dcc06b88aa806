#include "platform/os_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_handle_state.h"
#include "platform/os_objdir.h"
#include "platform/os_security.h"
#include "platform/os_wait.h"

namespace {

// Size in bytes of the length prefix before each message's data.
constexpr uint32_t kHead = 4;
constexpr int kBacklog = 16;

using Clock = std::chrono::steady_clock;

// A server's name, removed when its handle is closed unless another server
// has taken the name over meanwhile.
struct ServerName {
  std::string path;
  dev_t dev;
  ino_t ino;
};

// Guards g_servers, which is keyed by descriptor and holds servers only, not clients or accepted
// connections.
std::mutex g_lock;
std::unordered_map<int, ServerName> g_servers;


// The socket address of `path`. A path too long for sun_path is reached
// through its directory's descriptor, which *dir then holds.
bool make_address(const std::string& path, sockaddr_un* addr, OsFd* dir) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string target = path;
  // The comparison is >= because the terminating NUL must fit as well.
  if (target.size() >= sizeof addr->sun_path) {
    const size_t slash = path.rfind('/');
    dir->reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir->get() < 0) {
      os_SetErrorFromErrno();
      return false;
    }
    // The short path goes through the open descriptor, so *dir has to stay open until bind or
    // connect has used the address.
    target = "/proc/self/fd/" + std::to_string(dir->get()) + path.substr(slash);
    if (target.size() >= sizeof addr->sun_path) {
      os_SetError(oserr::kFilenameTooLong);
      return false;
    }
  }
  std::memcpy(addr->sun_path, target.c_str(), target.size() + 1);
  return true;
}

int new_socket() {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) os_SetErrorFromErrno();
  return fd;
}

// connect() to the socket at path: 0, or the errno of the failure.
int connect_to(int fd, const std::string& path) {
  sockaddr_un addr;
  OsFd dir;
  if (!make_address(path, &addr, &dir)) return ENAMETOOLONG;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A socket file nobody listens on any more: its server ended without
// removing it.
bool is_stale(const std::string& path) {
  // Only a refused connection proves the name dead; any other outcome, even failure to make the
  // probe socket, counts as live so that the name is kept. A live server sees the probe as a
  // client that connects and leaves at once.
  OsFd probe(new_socket());
  if (probe.get() < 0) return false;
  return connect_to(probe.get(), path) == ECONNREFUSED;
}

// Waits until fd is ready for `events`: 1, 0 on time-out, -1 with errno.
int wait_for(int fd, short events, uint32_t timeout_ms, bool forever) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, forever ? -1 : os_WaitTimeLeft(timeout_ms, start));
    // A hang-up or socket error also counts as ready; the send or receive that follows reports it.
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) {
      os_SetErrorFromErrno();
      return -1;
    }
  }
}

// Sends one framed message; flags MSG_DONTWAIT or 0.
int send_message(int fd, const void* buf, uint32_t length, int flags) {
  uint8_t head[kHead];
  // Low byte first on any machine: length 300 is sent as 44, 1, 0, 0.
  for (uint32_t i = 0; i < kHead; ++i) head[i] = static_cast<uint8_t>(length >> (8 * i));
  iovec iov[2] = {{head, kHead}, {const_cast<void*>(buf), length}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = length != 0 ? 2 : 1;
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(kHead + length)) return 0;
    if (n >= 0) return os_Fail(oserr::kIoDevice);
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return os_Fail(oserr::kBrokenPipe);
    if (errno == EMSGSIZE) return os_Fail(oserr::kMoreData);
    // Full buffers are reported as a time-out, which os_WritePipeMessage takes as its cue to wait
    // and retry.
    if (errno == EAGAIN) return os_Fail(oserr::kTimeout);
    os_SetErrorFromErrno();
    return -1;
  }
}

// Receives one framed message into buf: 0 and its length, or -1 with errno.
int receive_message(int fd, void* buf, uint32_t size, uint32_t* got, int flags) {
  uint8_t head[kHead];
  iovec iov[2] = {{head, kHead}, {buf, size}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = size != 0 ? 2 : 1;
  ssize_t n;
  for (;;) {
    // With MSG_TRUNC the result is the packet's real length even when the buffer is smaller, which
    // is what lets the frame check below work on long messages.
    n = recvmsg(fd, &msg, flags | MSG_TRUNC);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == ENOTCONN) return os_Fail(oserr::kBrokenPipe);
    if (errno == EAGAIN) return os_Fail(oserr::kTimeout);
    os_SetErrorFromErrno();
    return -1;
  }
  // Nothing at all is the peer's end; a packet without a whole frame can
  // only come from a peer that is not one of ours.
  if (n < static_cast<ssize_t>(kHead)) return os_Fail(oserr::kBrokenPipe);
  uint32_t length = 0;
  for (uint32_t i = 0; i < kHead; ++i) length |= static_cast<uint32_t>(head[i]) << (8 * i);
  // Summed in 64 bits so that a huge claimed length cannot wrap round and match.
  if (static_cast<uint64_t>(length) + kHead != static_cast<uint64_t>(n))
    return os_Fail(oserr::kBrokenPipe);
  // With size 10 and a 25-byte message, n is 29 and the frame is valid, but the caller gets 10
  // bytes and kMoreData. The packet is consumed, so the tail cannot be read later.
  if (length > size) {
    if (got != nullptr) *got = size;
    return os_Fail(oserr::kMoreData);
  }
  if (got != nullptr) *got = length;
  return 0;
}

bool is_seqpacket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

// Returns false, leaving the descriptor open, when it is not a registered server; true means it
// has been closed here.
bool os_ReleasePipeState(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_servers.find(fd);
  if (it == g_servers.end()) return false;
  struct stat st {};
  // Device and inode together identify the socket file this server published. If another server
  // has replaced it, the path now leads to a different inode and is left alone.
  if (lstat(it->second.path.c_str(), &st) == 0 && st.st_dev == it->second.dev &&
      st.st_ino == it->second.ino)
    unlink(it->second.path.c_str());
  g_servers.erase(it);
  close(fd);  // under the lock, so the number is not reused meanwhile
  return true;
}

int os_OpenPipe(const char* name) {
  std::string path;
  if (os_ObjectPath(OsObjectType::kPipe, name, nullptr, &path) != 0) return -1;
  OsFd fd(new_socket());
  if (fd.get() < 0) return -1;
  const int e = connect_to(fd.get(), path);
  if (e != 0) {
    // No socket, or one nobody listens on: no server holds the name.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTSOCK || e == EPROTOTYPE)
      return os_Fail(oserr::kFileNotFound);
    if (e == EAGAIN) return os_Fail(oserr::kPipeBusy);
    return os_Fail(os_ErrorFromErrno(e));
  }
  return fd.release();
}

// Changes nothing on the socket: sequenced packets keep message boundaries anyway, so confirming
// the type is enough.
int os_SetPipeMessageMode(int handle) {
  if (!is_seqpacket(handle)) return os_Fail(oserr::kInvalidHandle);
  return 0;
}

int os_TransactPipe(int handle, const void* request, uint32_t length, void* reply, uint32_t size,
                    uint32_t* received) {
  // Cleared first, so a failed call does not leave an old length behind.
  if (received != nullptr) *received = 0;
  if ((request == nullptr && length != 0) || (reply == nullptr && size != 0))
    return os_Fail(oserr::kInvalidParameter);
  // Flags of 0 let both halves block. Requests and replies carry no identifier, so threads sharing
  // one handle could receive each other's replies.
  if (send_message(handle, request, length, 0) != 0) return -1;
  return receive_message(handle, reply, size, received, 0);
}

int os_PipeHasMessage(int handle) {
  // A message is a packet; one byte of it tells that it is there. Nothing
  // (0) is the peer's end, which the next exchange reports.
  const OsErrorKeeper keep;
  uint8_t byte = 0;
  ssize_t n;
  do {
    n = recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? 1 : 0;
}

// The order matters: bind, set the mode, listen, then link. link() fails if the name exists, so a
// live server's name is not overwritten, and the handle is registered only once the name is in
// place.
int os_CreatePipeServer(const char* name, const OsSecurityAttributes* sa) {
  if (sa == nullptr) return os_Fail(oserr::kInvalidParameter);
  std::string path;
  if (os_ObjectPath(OsObjectType::kPipe, name, sa, &path) != 0) return -1;
  OsFd fd(new_socket());
  if (fd.get() < 0) return -1;
  // Bound under a temporary name, given its mode and published with link(),
  // so no client ever finds a socket that refuses it or is not listening.
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string tmp;
  sockaddr_un addr;
  OsFd dir_fd;
  for (int attempt = 0;; ++attempt) {
    // The process id separates processes and the attempt number separates servers within one, or
    // steps past leftovers.
    tmp = dir + "/.new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (!make_address(tmp, &addr, &dir_fd)) return -1;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EADDRINUSE || attempt > 100) {
      os_SetErrorFromErrno();
      return -1;
    }
  }
  // The error code is passed by value, so it is fixed before unlink can change errno.
  auto discard = [&](int32_t code) {
    unlink(tmp.c_str());
    return os_Fail(code);
  };
  if (os_ApplySecurityPath(tmp.c_str(), sa, false) != 0) return discard(errno);
  if (listen(fd.get(), kBacklog) != 0) return discard(os_ErrorFromErrno(errno));
  if (link(tmp.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) return discard(os_ErrorFromErrno(errno));
    // The name is taken over only if the probe was refused; the second link can still lose to
    // another server, which is reported as already existing.
    if (!is_stale(path)) return discard(oserr::kAlreadyExists);
    unlink(path.c_str());
    if (link(tmp.c_str(), path.c_str()) != 0)
      return discard(errno == EEXIST ? oserr::kAlreadyExists : os_ErrorFromErrno(errno));
  }
  // Both names refer to the same socket file, so dropping the temporary one leaves the published
  // one working.
  unlink(tmp.c_str());
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return os_Fail(os_ErrorFromErrno(errno));
  std::lock_guard<std::mutex> hold(g_lock);
  g_servers[fd.get()] = ServerName{path, st.st_dev, st.st_ino};
  // Ownership passes to the caller after registration, so os_ReleasePipeState can find the
  // descriptor.
  return fd.release();
}

int os_AcceptPipeClient(int server, uint32_t timeout_ms) {
  const int ready = wait_for(server, POLLIN, timeout_ms, false);
  if (ready < 0) return -1;
  if (ready == 0) return os_Fail(oserr::kTimeout);
  for (;;) {
    const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return os_Fail(oserr::kTimeout);
    os_SetErrorFromErrno();
    return -1;
  }
}

int os_ReadPipeMessage(int handle, void* buf, uint32_t size, uint32_t* read, uint32_t timeout_ms) {
  if (read != nullptr) *read = 0;
  if (buf == nullptr && size != 0) return os_Fail(oserr::kInvalidParameter);
  const int ready = wait_for(handle, POLLIN, timeout_ms, false);
  if (ready < 0) return -1;
  if (ready == 0) return os_Fail(oserr::kTimeout);
  // If another reader took the message after poll, MSG_DONTWAIT gives a time-out instead of
  // blocking past the limit.
  return receive_message(handle, buf, size, read, MSG_DONTWAIT);
}

int os_WritePipeMessage(int handle, const void* buf, uint32_t length, uint32_t timeout_ms) {
  if (buf == nullptr && length != 0) return os_Fail(oserr::kInvalidParameter);
  const Clock::time_point start = Clock::now();
  for (;;) {
    // Sending is tried before any waiting, so a message that fits at once needs no poll.
    if (send_message(handle, buf, length, MSG_DONTWAIT) == 0) return 0;
    if (errno != oserr::kTimeout) return -1;
    const uint32_t left = static_cast<uint32_t>(os_WaitTimeLeft(timeout_ms, start));
    if (left == 0) return os_Fail(oserr::kTimeout);
    // Writable does not guarantee room for this message, so the loop tries again, with the
    // remaining time still counted from start.
    const int ready = wait_for(handle, POLLOUT, left, false);
    if (ready < 0) return -1;
    if (ready == 0) return os_Fail(oserr::kTimeout);
  }
}
