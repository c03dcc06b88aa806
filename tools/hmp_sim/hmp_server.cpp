#include "hmp_sim/hmp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <random>
#include <string_view>

#include "hmp_sim/hmp_fault.h"
#include "hmp_sim/hmp_log.h"
#include "hmp_sim/hmp_scpi.h"

namespace hmpsim {

namespace {

constexpr int kBacklog = 16;
// A command line longer than this is discarded up to its line feed.
constexpr size_t kMaxLine = 4096;
// Output nobody reads is not kept without bound.
constexpr size_t kMaxQueued = 1 << 20;
// Commands waiting for the instrument: beyond this much the peer's further
// lines wait in the kernel, as a real input buffer holds the sender back.
constexpr size_t kMaxPendingBytes = 64 * 1024;
// Peers at once, well below the descriptor limit, so accept never fails
// for want of descriptors and leaves the listener ready in a busy loop.
constexpr size_t kMaxPeers = 64;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The clock replies are timed on: the log's steady clock, finer.
int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string AddressText(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

struct Queued {
  Piece piece;
  bool logged = false;
};

// One peer of the instrument's lines: a TCP connection or the pty master.
// Its commands are worked on one at a time, in order: the next one begins
// once everything of the one before has left (out is empty). A command
// without a reply leaves an empty piece that marks the end of its work.
struct Conn {
  int fd = -1;
  bool serial = false;
  std::string peer;
  std::string in;
  bool discarding = false;  // inside an over-long line
  bool closing = false;     // a close is queued; further commands are ignored
  bool dead = false;
  std::deque<std::string> pending;  // received, not yet worked on
  size_t pending_bytes = 0;
  std::deque<Queued> out;
  size_t out_bytes = 0;
};

struct ControlClient {
  int fd = -1;
  std::string in;
  std::string out;
  bool discarding = false;
  bool eof = false;
  bool dead = false;
};

enum class ListenState { kOpen, kRefusing, kBusy };

class Server {
 public:
  explicit Server(const ServerOptions& opt)
      : opt_(opt),
        inst_(*opt.model, SteadyMs),
        log_(SteadyMs),
        rng_(opt.seed),
        terminator_(opt.crlf ? "\r\n" : "\n") {
    format_.scientific = opt.scientific;
  }
  ~Server();

  int Run();

 private:
  bool Setup();
  bool OpenListener(std::string* why);
  bool OpenPty(std::string* why);
  bool OpenControl(std::string* why);

  std::string Control(std::string_view line, bool from_socket);
  std::string Refuse(bool on);
  std::string Busy(bool on);
  std::string SerialBusy(bool on);
  void Vanish();
  void WatchEvents();
  bool OthersHoldSlave() const;
  void DropAll();

  void Accept();
  void ReadConn(Conn& c);
  void Receive(Conn& c, std::string_view line);
  void Pump(Conn& c);
  void Work(Conn& c, int64_t now_us);
  bool LineFaultBefalls(Conn& c, const std::string& line, int64_t done_us);
  void LogState();
  bool InDropout(const Conn& c, int64_t now_us) const {
    return c.serial && now_us < dropout_until_us_;
  }
  int64_t WorkTimeUs();
  void Enqueue(Conn& c, Piece piece);
  void Flush(Conn& c, int64_t now_us);
  void CloseConn(Conn& c, const char* how);
  void ResetConn(Conn& c);

  void AcceptControl();
  void ReadControl(ControlClient& cc);
  void FlushControl(ControlClient& cc);

  Conn* SerialConn();

  ServerOptions opt_;
  Instrument inst_;
  EventLog log_;
  FaultState faults_;
  std::mt19937_64 rng_;
  std::string_view terminator_;
  ScpiFormat format_;

  // TCP
  sockaddr_in addr_{};
  int listen_fd_ = -1;
  ListenState listen_state_ = ListenState::kOpen;
  int busy_client_fd_ = -1;
  sockaddr_in busy_client_addr_{};
  bool ignore_busy_peer_ = false;

  // Pseudo-terminal: the master is a Conn; the slave is held open so the
  // line keeps its settings while the driver closes and reopens it.
  int pty_slave_ = -1;
  std::string pty_path_;
  bool serial_busy_ = false;
  bool vanished_ = false;
  // The line is dead until then: what either side sends is lost.
  int64_t dropout_until_us_ = 0;
  // Opens and closes of the slave, seen through inotify: the held slave
  // keeps the terminal from ever being closed last, so the exclusive flag
  // a user sets would outlive that user; the last close clears it here as
  // it would on a real port.
  int watch_fd_ = -1;

  std::list<Conn> conns_;
  std::string last_state_;  // the state logged last

  int control_fd_ = -1;
  bool control_bound_ = false;
  std::list<ControlClient> controls_;
};

Server::~Server() {
  for (Conn& c : conns_) {
    if (c.fd >= 0) close(c.fd);
  }
  for (ControlClient& cc : controls_) {
    if (cc.fd >= 0) close(cc.fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (busy_client_fd_ >= 0) close(busy_client_fd_);
  if (pty_slave_ >= 0) close(pty_slave_);
  if (watch_fd_ >= 0) close(watch_fd_);
  if (control_fd_ >= 0) close(control_fd_);
  if (control_bound_) unlink(opt_.control_path.c_str());
}

bool Server::OpenListener(std::string* why) {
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
  listen_state_ = ListenState::kOpen;
  return true;
}

bool Server::OpenPty(std::string* why) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *why = SysError("posix_openpt");
    return false;
  }
  std::string path(64, '\0');
  while (true) {
    const int rc = ptsname_r(master, path.data(), path.size());
    if (rc == 0) break;
    if (rc != ERANGE || path.size() > 4096) {
      errno = rc;
      *why = SysError("ptsname_r");
      close(master);
      return false;
    }
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  if (grantpt(master) != 0 || unlockpt(master) != 0 || !SetNonBlocking(master)) {
    *why = SysError("pseudo-terminal " + path);
    close(master);
    return false;
  }
  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    *why = SysError("open " + path);
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  // Raw before anyone else opens it: no echo, no line editing, no CR/LF
  // translation, as on a real serial line.
  cfmakeraw(&t);
  if (tcsetattr(slave, TCSANOW, &t) != 0) {
    *why = SysError("tcsetattr " + path);
    close(slave);
    close(master);
    return false;
  }
  pty_slave_ = slave;
  pty_path_ = path;
  watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ < 0 || inotify_add_watch(watch_fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    std::fprintf(stderr, "hmp-sim: %s\n", SysError("watching " + path).c_str());
    if (watch_fd_ >= 0) close(watch_fd_);
    watch_fd_ = -1;
  }
  Conn c;
  c.fd = master;
  c.serial = true;
  c.peer = path;
  conns_.push_back(std::move(c));
  return true;
}

bool Server::OpenControl(std::string* why) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (opt_.control_path.empty() || opt_.control_path.size() >= sizeof sa.sun_path) {
    *why = "control socket path must be 1 to " + std::to_string(sizeof sa.sun_path - 1) +
           " bytes: " + opt_.control_path;
    return false;
  }
  std::memcpy(sa.sun_path, opt_.control_path.data(), opt_.control_path.size());
  struct stat st {};
  if (lstat(opt_.control_path.c_str(), &st) == 0) {
    // A socket left by an earlier run may go; anything else is not ours.
    if (!S_ISSOCK(st.st_mode)) {
      *why = opt_.control_path + " exists and is not a socket";
      return false;
    }
    unlink(opt_.control_path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = SysError("socket");
    return false;
  }
  // Only our own user may inject faults.
  const mode_t old = umask(077);
  const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc != 0 || listen(fd, kBacklog) != 0) {
    *why = SysError("control socket " + opt_.control_path);
    if (rc == 0) unlink(opt_.control_path.c_str());
    close(fd);
    return false;
  }
  control_fd_ = fd;
  control_bound_ = true;
  return true;
}

bool Server::Setup() {
  std::string why;
  if (!opt_.log_path.empty() && !log_.OpenFile(opt_.log_path, &why)) {
    std::fprintf(stderr, "hmp-sim: %s\n", why.c_str());
    return false;
  }
  if (opt_.tcp) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(opt_.port);
    if (inet_pton(AF_INET, opt_.host.c_str(), &addr_.sin_addr) != 1) {
      std::fprintf(stderr, "hmp-sim: not an IPv4 address: %s\n", opt_.host.c_str());
      return false;
    }
    if (!OpenListener(&why)) {
      std::fprintf(stderr, "hmp-sim: %s\n", why.c_str());
      return false;
    }
  } else if (!OpenPty(&why)) {
    std::fprintf(stderr, "hmp-sim: %s\n", why.c_str());
    return false;
  }
  if (!opt_.control_path.empty() && !OpenControl(&why)) {
    std::fprintf(stderr, "hmp-sim: %s\n", why.c_str());
    return false;
  }
  LogState();
  for (const std::string& cmd : opt_.commands) {
    const std::string reply = Control(cmd, false);
    if (reply != "ok\n") {
      std::fprintf(stderr, "hmp-sim: --do '%s': %s", cmd.c_str(), reply.c_str());
      return false;
    }
  }
  return true;
}

Conn* Server::SerialConn() {
  for (Conn& c : conns_) {
    if (c.serial && !c.dead) return &c;
  }
  return nullptr;
}

std::string Server::Refuse(bool on) {
  if (!opt_.tcp) return "refuse needs --tcp";
  std::string why;
  if (on) {
    if (listen_state_ == ListenState::kRefusing) return "";
    if (busy_client_fd_ >= 0) {
      close(busy_client_fd_);
      busy_client_fd_ = -1;
    }
    ignore_busy_peer_ = false;
    // Closing the listener makes the kernel answer connects with a reset;
    // a socket bound but not listening keeps the port ours meanwhile.
    close(listen_fd_);
    listen_fd_ = -1;
    listen_state_ = ListenState::kRefusing;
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
  if (listen_state_ != ListenState::kRefusing) return "";
  if (listen_fd_ >= 0 && listen(listen_fd_, kBacklog) == 0) {
    listen_state_ = ListenState::kOpen;
    return "";
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (!OpenListener(&why)) return why;
  return "";
}

std::string Server::Busy(bool on) {
  if (!opt_.tcp) return SerialBusy(on);
  if (!on) {
    if (listen_state_ != ListenState::kBusy) return "";
    if (listen(listen_fd_, kBacklog) != 0) return SysError("listen");
    listen_state_ = ListenState::kOpen;
    close(busy_client_fd_);
    busy_client_fd_ = -1;
    ignore_busy_peer_ = true;  // its other end still waits to be accepted
    return "";
  }
  if (listen_state_ == ListenState::kBusy) return "";
  if (listen_state_ == ListenState::kRefusing) {
    const std::string why = Refuse(false);
    if (!why.empty()) return why;
  }
  // A listen queue of length zero holds one connection; one of our own
  // fills it, and the kernel then drops further connection requests
  // unanswered, as a peer that is too busy to accept.
  if (listen(listen_fd_, 0) != 0) return SysError("listen");
  listen_state_ = ListenState::kBusy;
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

std::string Server::SerialBusy(bool on) {
  if (vanished_) return "the serial port has vanished";
  if (on == serial_busy_) return "";
  if (on) {
    // Another program holding the port: its lock makes an exclusive open
    // fail, and TIOCEXCL refuses a second open outright (except to root).
    if (flock(pty_slave_, LOCK_EX | LOCK_NB) != 0) return SysError("lock " + pty_path_);
    if (ioctl(pty_slave_, TIOCEXCL) != 0) {
      const std::string why = SysError("TIOCEXCL " + pty_path_);
      flock(pty_slave_, LOCK_UN);
      return why;
    }
  } else {
    // A user's own exclusive flag stays until that user's last close.
    if (!OthersHoldSlave()) ioctl(pty_slave_, TIOCNXCL);
    flock(pty_slave_, LOCK_UN);
  }
  serial_busy_ = on;
  return "";
}

void Server::Vanish() {
  if (Conn* c = SerialConn()) CloseConn(*c, "vanish");
  if (pty_slave_ >= 0) close(pty_slave_);
  pty_slave_ = -1;
  if (watch_fd_ >= 0) close(watch_fd_);
  watch_fd_ = -1;
  vanished_ = true;
  serial_busy_ = false;
}

void Server::WatchEvents() {
  alignas(inotify_event) char buf[4096];
  const ssize_t n = read(watch_fd_, buf, sizeof buf);
  if (n <= 0) return;
  size_t off = 0;
  while (off + sizeof(inotify_event) <= static_cast<size_t>(n)) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    off += sizeof ev + ev.len;
    if (ev.mask & IN_OPEN) log_.Add("CONN", "open " + pty_path_);
    if (ev.mask & IN_CLOSE) {
      log_.Add("CONN", "close " + pty_path_);
      if (!serial_busy_ && pty_slave_ >= 0 && !OthersHoldSlave()) ioctl(pty_slave_, TIOCNXCL);
    }
  }
}

// inotify merges back-to-back opens into one event, so opens cannot be
// counted; whether anyone else still has the terminal open is looked up.
bool Server::OthersHoldSlave() const {
  struct stat slave {};
  if (fstat(pty_slave_, &slave) != 0) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const std::string self = std::to_string(getpid());
  bool found = false;
  while (!found) {
    const dirent* p = readdir(proc);
    if (p == nullptr) break;
    const std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to see
    while (const dirent* f = readdir(fds)) {
      struct stat st {};
      if (f->d_name[0] != '.' && stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 &&
          S_ISCHR(st.st_mode) && st.st_rdev == slave.st_rdev) {
        found = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

void Server::DropAll() {
  for (Conn& c : conns_) {
    if (!c.serial && !c.dead) CloseConn(c, "drop");
  }
}

std::string Server::Control(std::string_view line, bool from_socket) {
  log_.Add("CTL", line);
  ControlCommand cmd;
  std::string why;
  if (!ParseControl(line, &cmd, &why)) return "error " + why + "\n";
  const LineFaultKind line_kind =
      cmd.op == ControlOp::kLineFault ? cmd.line_fault.kind : LineFaultKind::kNone;
  const bool serial_only = cmd.op == ControlOp::kVanish || line_kind == LineFaultKind::kDropout;
  const bool tcp_only = cmd.op == ControlOp::kDropNow || cmd.op == ControlOp::kDropAfter ||
                        cmd.op == ControlOp::kDropMidReply || cmd.op == ControlOp::kRefuse ||
                        line_kind == LineFaultKind::kDrop;
  if (tcp_only && !opt_.tcp) return "error needs --tcp\n";
  if (serial_only && opt_.tcp) return "error needs --pty\n";
  switch (cmd.op) {
    case ControlOp::kFault: faults_.reply = cmd.fault; break;
    case ControlOp::kLineFault: faults_.line = cmd.line_fault; break;
    case ControlOp::kDropNow: DropAll(); break;
    case ControlOp::kDropAfter: faults_.drop_after = cmd.count; break;
    case ControlOp::kDropMidReply: faults_.drop_midreply = true; break;
    case ControlOp::kRefuse: why = Refuse(cmd.on); break;
    case ControlOp::kBusy: why = Busy(cmd.on); break;
    case ControlOp::kVanish:
      if (vanished_) return "error the serial port has vanished already\n";
      Vanish();
      break;
    case ControlOp::kClear:
      faults_ = FaultState{};
      if (opt_.tcp) {
        why = Refuse(false);
        if (why.empty()) why = Busy(false);
      } else if (!vanished_) {
        why = SerialBusy(false);
      }
      break;
    case ControlOp::kSetLoad:
      if (!inst_.SetLoad(cmd.output, cmd.ohms)) {
        return "error " + std::string(inst_.model().name) + " has outputs 1 to " +
               std::to_string(inst_.model().outputs) + "\n";
      }
      LogState();
      break;
    case ControlOp::kLog: {
      if (!from_socket) return "error log is read through the control socket\n";
      std::string text;
      for (const std::string& l : log_.lines()) {
        text += l;
        text += '\n';
      }
      return text + "ok\n";
    }
  }
  if (!why.empty()) return "error " + why + "\n";
  return "ok\n";
}

void Server::Accept() {
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
    if (ignore_busy_peer_ && peer.sin_port == busy_client_addr_.sin_port &&
        peer.sin_addr.s_addr == busy_client_addr_.sin_addr.s_addr) {
      ignore_busy_peer_ = false;
      close(fd);
      continue;
    }
    if (conns_.size() >= kMaxPeers) {
      log_.Add("CONN", "turned away " + AddressText(peer) + ": too many connections");
      close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c;
    c.fd = fd;
    c.peer = AddressText(peer);
    log_.Add("CONN", "open " + c.peer);
    conns_.push_back(std::move(c));
  }
}

// A reset rather than an orderly close, as a supply that drops the line.
void Server::ResetConn(Conn& c) {
  if (c.dead) return;
  const linger hard{1, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  CloseConn(c, "reset");
}

void Server::CloseConn(Conn& c, const char* how) {
  if (c.dead) return;
  log_.Add("CONN", std::string(how) + " " + c.peer);
  close(c.fd);
  c.fd = -1;
  c.dead = true;
}

void Server::Enqueue(Conn& c, Piece piece) {
  if (c.out_bytes + piece.bytes.size() > kMaxQueued) {
    log_.Add("ERR", "output not read, reply dropped");
    if (!piece.close_after) return;
    piece.bytes.clear();  // the close still happens
  }
  c.out_bytes += piece.bytes.size();
  c.out.push_back({std::move(piece), false});
}

void Server::Receive(Conn& c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const int64_t now = SteadyUs();
  if (c.serial && !InDropout(c, now) && faults_.line.kind == LineFaultKind::kDropout) {
    std::string note;
    const LineFault hit = TakeLineFault(faults_, line, &note);
    if (hit.kind == LineFaultKind::kDropout) {
      log_.Add("FAULT", note);
      dropout_until_us_ = now + hit.duration_ms * 1000;
    }
  }
  if (InDropout(c, now)) {
    log_.Add("LOST", "RX " + std::string(line));
    return;
  }
  log_.Add("RX", line);
  c.pending_bytes += line.size();
  c.pending.emplace_back(line);
}

int64_t Server::WorkTimeUs() {
  const int64_t us = opt_.latency_ms * 1000;
  if (opt_.jitter_ms == 0) return us;
  const int64_t j = opt_.jitter_ms * 1000;
  return std::uniform_int_distribution<int64_t>(us - j, us + j)(rng_);
}

// A change of the selection alone, the most frequent, is logged as the
// selection alone.
void Server::LogState() {
  std::string state = StateLine(inst_, format_);
  if (state == last_state_) return;
  // The selection comes first, the outputs after it.
  auto outputs = [](const std::string& line) {
    const size_t sp = line.find(' ');
    return sp == std::string::npos ? std::string_view() : std::string_view(line).substr(sp);
  };
  const bool selection_only = !last_state_.empty() && outputs(state) == outputs(last_state_);
  log_.Add("STATE", selection_only ? state.substr(0, state.find(' ')) : state);
  last_state_ = std::move(state);
}

// A drop or a damage, when one befalls the line the instrument comes to:
// the line is not worked on. true when it did. (A dropout befalls a line
// as it arrives.)
bool Server::LineFaultBefalls(Conn& c, const std::string& line, int64_t done_us) {
  const LineFaultKind kind = faults_.line.kind;
  if (kind != LineFaultKind::kDamage && !(kind == LineFaultKind::kDrop && !c.serial)) return false;
  std::string note;
  const LineFault hit = TakeLineFault(faults_, line, &note);
  switch (hit.kind) {
    case LineFaultKind::kNone: return false;
    case LineFaultKind::kDropout: return false;
    case LineFaultKind::kDrop:
      log_.Add("FAULT", note);
      c.pending.clear();
      c.pending_bytes = 0;
      ResetConn(c);
      return true;
    case LineFaultKind::kDamage:
      log_.Add("FAULT", note);
      log_.Add("ERR", kUndefinedHeader);
      inst_.QueueError(kUndefinedHeader);
      Enqueue(c, Piece{"", done_us, false});
      return true;
  }
  return false;
}

void Server::Work(Conn& c, int64_t now_us) {
  const std::string line = std::move(c.pending.front());
  c.pending.pop_front();
  c.pending_bytes -= line.size();
  if (LineFaultBefalls(c, line, now_us + WorkTimeUs())) return;
  ScpiOutcome r = ScpiExecute(inst_, line, format_);
  if (!r.error.empty()) log_.Add("ERR", r.error);
  if (r.command < 0 && r.error.empty()) return;  // a blank line is no command
  LogState();
  const int64_t done = now_us + WorkTimeUs();
  if (r.reply) {
    ShapedReply s = ShapeReply(faults_, *r.reply, r.command, done, terminator_);
    if (!s.note.empty()) log_.Add("FAULT", s.note);
    for (Piece& p : s.pieces) {
      if (p.close_after) c.closing = true;
      Enqueue(c, std::move(p));
    }
  }
  if (c.out.empty()) Enqueue(c, Piece{"", done, false});
  if (!c.serial && !c.closing && CountCommand(faults_)) {
    log_.Add("FAULT", "drop after");
    c.closing = true;
    Enqueue(c, Piece{"", std::max(done, c.out.back().piece.at_us), true});
  }
  if (c.closing) {
    c.pending.clear();
    c.pending_bytes = 0;
  }
}

// Sends what is due and starts the next command whenever the one before
// has wholly left.
void Server::Pump(Conn& c) {
  while (true) {
    const int64_t now = SteadyUs();
    Flush(c, now);
    if (c.dead || !c.out.empty() || c.pending.empty()) return;
    Work(c, now);
  }
}

void Server::ReadConn(Conn& c) {
  char buf[4096];
  const ssize_t n = read(c.fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    if (c.serial) {
      log_.Add("ERR", SysError("reading " + pty_path_));
      Vanish();
    } else {
      CloseConn(c, "reset");
    }
    return;
  }
  if (n == 0) {
    if (c.serial) return;  // cannot happen while the slave is held
    CloseConn(c, "close");
    return;
  }
  if (c.closing) return;
  if (InDropout(c, SteadyUs())) {
    log_.Add("LOST", "RX " + std::string(buf, static_cast<size_t>(n)));
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  size_t start = 0;
  while (!c.closing && !c.dead) {
    const size_t lf = c.in.find('\n', start);
    if (lf == std::string::npos) break;
    if (c.discarding) {
      c.discarding = false;
    } else if (lf - start > kMaxLine) {
      log_.Add("ERR", "command line too long, discarded");
    } else {
      Receive(c, std::string_view(c.in).substr(start, lf - start));
    }
    start = lf + 1;
  }
  // A dropout that began within these bytes took the rest of them.
  if (InDropout(c, SteadyUs())) {
    if (start < c.in.size()) log_.Add("LOST", "RX " + c.in.substr(start));
    c.in.clear();
    c.discarding = false;
  } else {
    c.in.erase(0, start);
  }
  Pump(c);
  if (c.closing || c.dead) {
    c.in.clear();
    return;
  }
  if (c.in.size() > kMaxLine) {
    if (!c.discarding) log_.Add("ERR", "command line too long, discarded");
    c.discarding = true;
    c.in.clear();
  }
}

void Server::Flush(Conn& c, int64_t now_us) {
  while (!c.dead && !c.out.empty() && c.out.front().piece.at_us <= now_us) {
    Queued& q = c.out.front();
    std::string& bytes = q.piece.bytes;
    if (!bytes.empty() && InDropout(c, now_us)) {
      log_.Add("LOST", "TX " + bytes);
      c.out_bytes -= bytes.size();
      bytes.clear();
    }
    if (!bytes.empty()) {
      const ssize_t w = c.serial ? write(c.fd, bytes.data(), bytes.size())
                                 : send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) return;
        if (errno == EAGAIN && c.serial) {
          // Nobody reads the line: like a real one, it loses what it sends
          // rather than handing a later reader stale replies.
          log_.Add("ERR",
                   "serial output not read, " + std::to_string(bytes.size()) + " bytes lost");
          c.out_bytes -= bytes.size();
          c.out.pop_front();
          continue;
        }
        if (errno == EAGAIN) return;
        if (c.serial) {
          log_.Add("ERR", SysError("writing " + pty_path_));
          c.out.clear();
          c.out_bytes = 0;
          return;
        }
        CloseConn(c, "reset");
        return;
      }
      if (!q.logged) {
        // Logged as it starts to leave, without its terminator.
        std::string_view text = bytes;
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (opt_.crlf && text.ends_with('\r')) text.remove_suffix(1);
        log_.Add("TX", text);
        q.logged = true;
      }
      c.out_bytes -= static_cast<size_t>(w);
      bytes.erase(0, static_cast<size_t>(w));
      if (!bytes.empty()) return;
    }
    const bool close_after = q.piece.close_after;
    c.out.pop_front();
    if (close_after) CloseConn(c, "drop");
  }
}

void Server::AcceptControl() {
  while (true) {
    const int fd = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (controls_.size() >= kMaxPeers) {
      close(fd);
      continue;
    }
    ControlClient cc;
    cc.fd = fd;
    controls_.push_back(std::move(cc));
  }
}

void Server::ReadControl(ControlClient& cc) {
  char buf[4096];
  const ssize_t n = read(cc.fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    cc.dead = true;
    return;
  }
  if (n == 0) {
    cc.eof = true;
    return;
  }
  cc.in.append(buf, static_cast<size_t>(n));
  size_t start = 0;
  while (true) {
    const size_t lf = cc.in.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view line = std::string_view(cc.in).substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (cc.discarding || line.size() > kMaxLine) {
      cc.discarding = false;
      cc.out += "error line too long\n";
    } else {
      cc.out += Control(line, true);
    }
    start = lf + 1;
  }
  cc.in.erase(0, start);
  if (cc.in.size() > kMaxLine) {
    cc.discarding = true;
    cc.in.clear();
  }
}

void Server::FlushControl(ControlClient& cc) {
  while (!cc.out.empty()) {
    const ssize_t n = send(cc.fd, cc.out.data(), cc.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) cc.dead = true;
      return;
    }
    cc.out.erase(0, static_cast<size_t>(n));
  }
  if (cc.eof) cc.dead = true;
}

int Server::Run() {
  if (!Setup()) return 1;
  if (opt_.tcp) {
    std::printf("listening tcp %s\n", AddressText(addr_).c_str());
  } else {
    std::printf("listening pty %s\n", pty_path_.c_str());
  }
  std::fflush(stdout);

  sigset_t stop_signals, run_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // The stop signals are let through only inside ppoll, so none is lost
  // between checking the flag and waiting.
  sigprocmask(SIG_BLOCK, &stop_signals, &run_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&run_mask, s);

  enum class Kind { kListen, kControlListen, kConn, kControl, kWatch };
  std::vector<pollfd> fds;
  std::vector<std::pair<Kind, void*>> what;
  while (!g_stop) {
    for (Conn& c : conns_) Pump(c);
    const int64_t now = SteadyUs();
    for (ControlClient& cc : controls_) FlushControl(cc);
    for (auto it = conns_.begin(); it != conns_.end();) {
      it = it->dead ? conns_.erase(it) : std::next(it);
    }
    for (auto it = controls_.begin(); it != controls_.end();) {
      if (it->dead) close(it->fd);
      it = it->dead ? controls_.erase(it) : std::next(it);
    }

    fds.clear();
    what.clear();
    int64_t wake = -1;
    if (listen_fd_ >= 0 && listen_state_ == ListenState::kOpen) {
      fds.push_back({listen_fd_, POLLIN, 0});
      what.emplace_back(Kind::kListen, nullptr);
    }
    if (control_fd_ >= 0) {
      fds.push_back({control_fd_, POLLIN, 0});
      what.emplace_back(Kind::kControlListen, nullptr);
    }
    if (watch_fd_ >= 0) {
      fds.push_back({watch_fd_, POLLIN, 0});
      what.emplace_back(Kind::kWatch, nullptr);
    }
    for (Conn& c : conns_) {
      short ev = c.pending_bytes < kMaxPendingBytes ? POLLIN : 0;
      if (!c.out.empty()) {
        const int64_t at = c.out.front().piece.at_us;
        if (at <= now) {
          ev |= POLLOUT;
        } else if (wake < 0 || at < wake) {
          wake = at;
        }
      }
      fds.push_back({c.fd, ev, 0});
      what.emplace_back(Kind::kConn, &c);
    }
    for (ControlClient& cc : controls_) {
      short ev = cc.eof ? 0 : POLLIN;
      if (!cc.out.empty()) ev |= POLLOUT;
      fds.push_back({cc.fd, ev, 0});
      what.emplace_back(Kind::kControl, &cc);
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (wake >= 0) {
      const int64_t us = std::max<int64_t>(0, wake - now);
      ts.tv_sec = static_cast<time_t>(us / 1000000);
      ts.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
      timeout = &ts;
    }
    const int rc = ppoll(fds.data(), fds.size(), timeout, &run_mask);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "hmp-sim: %s\n", SysError("ppoll").c_str());
      return 1;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      switch (what[i].first) {
        case Kind::kListen:
          if (listen_state_ == ListenState::kOpen) Accept();
          break;
        case Kind::kControlListen: AcceptControl(); break;
        case Kind::kWatch:
          if (watch_fd_ >= 0) WatchEvents();
          break;
        case Kind::kConn: {
          Conn& c = *static_cast<Conn*>(what[i].second);
          if (!c.dead && (re & (POLLIN | POLLHUP | POLLERR))) ReadConn(c);
          break;
        }
        case Kind::kControl: {
          ControlClient& cc = *static_cast<ControlClient*>(what[i].second);
          if (re & (POLLIN | POLLHUP | POLLERR)) {
            if (cc.eof) {
              cc.dead = true;  // the peer is gone and we have nothing to read
            } else {
              ReadControl(cc);
            }
          }
          break;
        }
      }
    }
  }
  log_.Add("STOP", "");
  return 0;
}

}  // namespace

int RunServer(const ServerOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  Server server(options);
  return server.Run();
}

}  // namespace hmpsim
