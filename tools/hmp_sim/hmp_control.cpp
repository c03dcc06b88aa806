/*
 * Serves line commands to several clients on a non-blocking Unix socket, driven by the caller's
 * poll loop. AddPolls notes where its descriptors begin and which clients they belong to, and
 * Serve walks them in that same order, reading lines and queueing answers in each client's out.
 * Flush sends the answers and erases dead clients, so it must not run between AddPolls and Serve,
 * as polled_ points into clients_.
 */
#include "hmp_sim/hmp_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hmp_sim/hmp_log.h"

namespace hmpsim {

namespace {

constexpr int kBacklog = 16;
// A command line longer than this is answered with an error.
constexpr size_t kMaxLine = 4096;
// Clients at once, well below the descriptor limit.
constexpr size_t kMaxClients = 64;

}  // namespace

ControlSocket::~ControlSocket() {
  for (Client& c : clients_) {
    if (c.fd >= 0) close(c.fd);
  }
  if (fd_ >= 0) close(fd_);
  // bound_ is set only once Open has succeeded, so a path that Open turned down is not removed
  // here.
  if (bound_) unlink(path_.c_str());
}

bool ControlSocket::Open(const std::string& path, std::string* why) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because one zero byte of the cleared array must
  // remain to end it.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    *why = "control socket path must be 1 to " + std::to_string(sizeof sa.sun_path - 1) +
           " bytes: " + path;
    return false;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // A socket left by an earlier run may go; anything else is not ours.
    if (!S_ISSOCK(st.st_mode)) {
      *why = path + " exists and is not a socket";
      return false;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = SysError("socket");
    return false;
  }
  // Only our own user may inject faults.
  const mode_t old = umask(077);
  // bind creates the socket file under the mask in force, so 077 shuts out group and others; the
  // old mask returns at once because it applies to the whole process.
  const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc != 0 || listen(fd, kBacklog) != 0) {
    *why = SysError("control socket " + path);
    if (rc == 0) unlink(path.c_str());
    close(fd);
    return false;
  }
  path_ = path;
  fd_ = fd;
  bound_ = true;
  return true;
}

void ControlSocket::Flush() {
  for (Client& c : clients_) FlushClient(c);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->dead) close(it->fd);
    it = it->dead ? clients_.erase(it) : std::next(it);
  }
}

void ControlSocket::AddPolls(std::vector<pollfd>* fds) {
  first_poll_ = fds->size();
  polled_.clear();
  if (fd_ >= 0) fds->push_back({fd_, POLLIN, 0});
  for (Client& c : clients_) {
    // After end of file the socket stays readable, so asking for POLLIN would wake every wait;
    // poll still reports hang-ups and errors unasked.
    short ev = c.eof ? 0 : POLLIN;
    if (!c.out.empty()) ev |= POLLOUT;
    fds->push_back({c.fd, ev, 0});
    polled_.push_back(&c);
  }
}

void ControlSocket::Serve(const std::vector<pollfd>& fds, const Handler& handler) {
  size_t i = first_poll_;
  if (fd_ >= 0) {
    if (fds[i].revents != 0) Accept();
    ++i;
  }
  // Goes through polled_ and not clients_, as Accept may just have added clients that have no
  // entry in fds.
  for (Client* c : polled_) {
    const short re = fds[i++].revents;
    if ((re & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    if (c->eof) {
      c->dead = true;  // the peer is gone and we have nothing to read
    } else {
      Read(*c, handler);
    }
  }
}

void ControlSocket::Accept() {
  while (true) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Surplus clients are accepted and closed, since left waiting they would keep the listener
    // readable.
    if (clients_.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    Client c;
    c.fd = fd;
    clients_.push_back(std::move(c));
  }
}

void ControlSocket::Read(Client& c, const Handler& handler) {
  char buf[4096];
  const ssize_t n = read(c.fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    c.dead = true;
    return;
  }
  if (n == 0) {
    c.eof = true;
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  size_t start = 0;
  while (true) {
    const size_t lf = c.in.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view line = std::string_view(c.in).substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (c.discarding || line.size() > kMaxLine) {
      c.discarding = false;
      c.out += "error line too long\n";
    } else {
      c.out += handler(line);
    }
    start = lf + 1;
  }
  c.in.erase(0, start);
  // An unfinished line of 5000 bytes is dropped here and marked; its remainder, up to the line
  // feed, then gets a single error.
  if (c.in.size() > kMaxLine) {
    c.discarding = true;
    c.in.clear();
  }
}

void ControlSocket::FlushClient(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) c.dead = true;
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  // A client that has stopped sending still gets its queued answers before it is let go.
  if (c.eof) c.dead = true;
}

}  // namespace hmpsim
