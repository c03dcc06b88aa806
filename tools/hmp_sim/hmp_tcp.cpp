#include "hmp_sim/hmp_tcp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hmp_sim/hmp_log.h"

namespace hmpsim {

namespace {

constexpr int kBacklog = 16;

}  // namespace

std::string AddressText(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

TcpPort::~TcpPort() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (busy_client_fd_ >= 0) close(busy_client_fd_);
}

bool TcpPort::Open(const std::string& host, uint16_t port, std::string* why) {
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr_.sin_addr) != 1) {
    *why = "not an IPv4 address: " + host;
    return false;
  }
  return Listen(why);
}

bool TcpPort::Listen(std::string* why) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = SysError("socket");
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 ||
      listen(fd, kBacklog) != 0) {
    *why = SysError("cannot listen on " + AddressText(addr_));
    close(fd);
    return false;
  }
  socklen_t len = sizeof addr_;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr_), &len);
  listen_fd_ = fd;
  state_ = State::kOpen;
  return true;
}

std::string TcpPort::Refuse(bool on) {
  std::string why;
  if (on) {
    if (state_ == State::kRefusing) return "";
    if (busy_client_fd_ >= 0) {
      close(busy_client_fd_);
      busy_client_fd_ = -1;
    }
    ignore_busy_peer_ = false;
    // Closing the listener makes the kernel answer connects with a reset;
    // a socket bound but not listening keeps the port ours meanwhile.
    close(listen_fd_);
    listen_fd_ = -1;
    state_ = State::kRefusing;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SysError("socket");
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      close(fd);
      return SysError("cannot hold " + AddressText(addr_));
    }
    listen_fd_ = fd;
    return "";
  }
  if (state_ != State::kRefusing) return "";
  if (listen_fd_ >= 0 && listen(listen_fd_, kBacklog) == 0) {
    state_ = State::kOpen;
    return "";
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (!Listen(&why)) return why;
  return "";
}

std::string TcpPort::Busy(bool on) {
  if (!on) {
    if (state_ != State::kBusy) return "";
    if (listen(listen_fd_, kBacklog) != 0) return SysError("listen");
    state_ = State::kOpen;
    close(busy_client_fd_);
    busy_client_fd_ = -1;
    ignore_busy_peer_ = true;  // its other end still waits to be accepted
    return "";
  }
  if (state_ == State::kBusy) return "";
  if (state_ == State::kRefusing) {
    const std::string why = Refuse(false);
    if (!why.empty()) return why;
  }
  // A listen queue of length zero holds one connection; one of our own
  // fills it, and the kernel then drops further connection requests
  // unanswered, as a peer that is too busy to accept.
  if (listen(listen_fd_, 0) != 0) return SysError("listen");
  state_ = State::kBusy;
  sockaddr_in target = addr_;
  if (target.sin_addr.s_addr == htonl(INADDR_ANY)) target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket");
  busy_client_fd_ = fd;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
      errno != EINPROGRESS) {
    return SysError("filling the listen queue");
  }
  socklen_t len = sizeof busy_client_addr_;
  getsockname(fd, reinterpret_cast<sockaddr*>(&busy_client_addr_), &len);
  // Answer only once the queue is full, so a test's next connect is sure
  // to go unanswered.
  pollfd p{listen_fd_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, 2000);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return "the listen queue did not fill";
  return "";
}

int TcpPort::Accept(sockaddr_in* peer) {
  while (true) {
    *peer = {};
    socklen_t len = sizeof *peer;
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return -1;  // EAGAIN, or a connection that went away meanwhile
    if (ignore_busy_peer_ && peer->sin_port == busy_client_addr_.sin_port &&
        peer->sin_addr.s_addr == busy_client_addr_.sin_addr.s_addr) {
      ignore_busy_peer_ = false;
      close(fd);
      continue;
    }
    return fd;
  }
}

}  // namespace hmpsim
