#include "hmp_sim/hmp_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

#include "hmp_sim/hmp_control.h"
#include "hmp_sim/hmp_fault.h"
#include "hmp_sim/hmp_log.h"
#include "hmp_sim/hmp_pty.h"
#include "hmp_sim/hmp_scpi.h"
#include "hmp_sim/hmp_tcp.h"

namespace hmpsim {

namespace {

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

// Written by the signal handler and read by Run's loop, hence the type that a handler may store
// to.
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// The clock replies are timed on: the log's steady clock, finer.
int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A piece may need several writes; logged makes sure it still gives a single TX line.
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
  // Bytes after the last line feed, waiting for the rest of their line.
  std::string in;
  bool discarding = false;  // inside an over-long line
  bool closing = false;     // a close is queued; further commands are ignored
  bool dead = false;
  std::deque<std::string> pending;  // received, not yet worked on
  // Total length of the lines in pending. Code that adds or removes a line must adjust it, because
  // Run stops reading from the peer on the strength of it.
  size_t pending_bytes = 0;
  // Flush looks at the front piece only, so a piece waits for those before it even when its own
  // time has come.
  std::deque<Queued> out;
  size_t out_bytes = 0;
};

class Server {
 public:
  explicit Server(const ServerOptions& opt)
      : opt_(opt),
        inst_(*opt.model, SteadyMs),
        log_(SteadyMs),
        rng_(opt.seed),
        terminator_(opt.crlf ? "\r\n" : "\n"),
        pty_(log_) {
    format_.scientific = opt.scientific;
  }
  ~Server();

  int Run();

 private:
  bool Setup();

  std::string Control(std::string_view line, bool from_socket);
  void Vanish();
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

  Conn* SerialConn();

  ServerOptions opt_;
  Instrument inst_;
  EventLog log_;
  FaultState faults_;
  std::mt19937_64 rng_;
  std::string_view terminator_;
  ScpiFormat format_;

  TcpPort tcp_;
  // The pseudo-terminal's master is a Conn.
  PtyPort pty_;
  ControlSocket control_;
  // The serial line is dead until then: what either side sends is lost.
  int64_t dropout_until_us_ = 0;

  std::list<Conn> conns_;
  std::string last_state_;  // the state logged last
};

Server::~Server() {
  for (Conn& c : conns_) {
    if (c.fd >= 0) close(c.fd);
  }
}

bool Server::Setup() {
  std::string why;
  if (!opt_.log_path.empty() && !log_.OpenFile(opt_.log_path, &why)) {
    std::fprintf(stderr, "hmp-sim: %s\n", why.c_str());
    return false;
  }
  if (opt_.tcp) {
    if (!tcp_.Open(opt_.host, opt_.port, &why)) {
      std::fprintf(stderr, "hmp-sim: %s\n", why.c_str());
      return false;
    }
  } else {
    const int master = pty_.Open(&why);
    if (master < 0) {
      std::fprintf(stderr, "hmp-sim: %s\n", why.c_str());
      return false;
    }
    Conn c;
    c.fd = master;
    c.serial = true;
    c.peer = pty_.path();
    conns_.push_back(std::move(c));
  }
  if (!opt_.control_path.empty() && !control_.Open(opt_.control_path, &why)) {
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

// The serial port vanishes, as a USB adapter pulled out.
void Server::Vanish() {
  if (Conn* c = SerialConn()) CloseConn(*c, "vanish");
  pty_.Vanish();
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
    case ControlOp::kRefuse: why = tcp_.Refuse(cmd.on); break;
    case ControlOp::kBusy: why = opt_.tcp ? tcp_.Busy(cmd.on) : pty_.SetBusy(cmd.on); break;
    case ControlOp::kVanish:
      if (pty_.vanished()) return "error the serial port has vanished already\n";
      Vanish();
      break;
    case ControlOp::kClear:
      faults_ = FaultState{};
      if (opt_.tcp) {
        why = tcp_.Refuse(false);
        if (why.empty()) why = tcp_.Busy(false);
      } else if (!pty_.vanished()) {
        why = pty_.SetBusy(false);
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
  sockaddr_in peer{};
  for (int fd; (fd = tcp_.Accept(&peer)) >= 0;) {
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

// The element stays in conns_ with fd at -1, since callers up the stack still hold a reference to
// it. A second call does nothing.
void Server::CloseConn(Conn& c, const char* how) {
  if (c.dead) return;
  log_.Add("CONN", std::string(how) + " " + c.peer);
  close(c.fd);
  c.fd = -1;
  c.dead = true;
}

void Server::Enqueue(Conn& c, Piece piece) {
  // The limit is 1 MiB. A piece that would exceed it is dropped whole, not cut.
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

// Latency 20 and jitter 5 give 15000 to 25000 microseconds, both ends included. The generator
// starts from the seed in the options, so equal seeds give the same sequence of draws.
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
    // Read afresh in each round, so with no latency a reply queued by Work is due in the next
    // round and several commands can finish in one call. The loop ends when a piece must wait, the
    // connection is dead or no command is left.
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
      log_.Add("ERR", SysError("reading " + pty_.path()));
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
          log_.Add("ERR", SysError("writing " + pty_.path()));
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

int Server::Run() {
  if (!Setup()) return 1;
  if (opt_.tcp) {
    std::printf("listening tcp %s\n", tcp_.address().c_str());
  } else {
    std::printf("listening pty %s\n", pty_.path().c_str());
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

  enum class Kind { kListen, kConn, kWatch };
  std::vector<pollfd> fds;
  std::vector<std::pair<Kind, void*>> what;
  while (!g_stop) {
    for (Conn& c : conns_) Pump(c);
    const int64_t now = SteadyUs();
    control_.Flush();
    for (auto it = conns_.begin(); it != conns_.end();) {
      it = it->dead ? conns_.erase(it) : std::next(it);
    }

    fds.clear();
    what.clear();
    int64_t wake = -1;
    if (tcp_.accepting_fd() >= 0) {
      fds.push_back({tcp_.accepting_fd(), POLLIN, 0});
      what.emplace_back(Kind::kListen, nullptr);
    }
    if (pty_.watch_fd() >= 0) {
      fds.push_back({pty_.watch_fd(), POLLIN, 0});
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
    const size_t own = fds.size();
    control_.AddPolls(&fds);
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
    for (size_t i = 0; i < own; ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      switch (what[i].first) {
        case Kind::kListen:
          if (tcp_.accepting_fd() >= 0) Accept();
          break;
        case Kind::kWatch:
          if (pty_.watch_fd() >= 0) pty_.TakeWatchEvents();
          break;
        case Kind::kConn: {
          Conn& c = *static_cast<Conn*>(what[i].second);
          if (!c.dead && (re & (POLLIN | POLLHUP | POLLERR))) ReadConn(c);
          break;
        }
      }
    }
    control_.Serve(fds, [this](std::string_view line) { return Control(line, true); });
  }
  log_.Add("STOP", "");
  return 0;
}

}  // namespace

// The handlers are installed before the server exists, so a stop signal during its setup is
// remembered in g_stop and ends Run at its first check.
int RunServer(const ServerOptions& options) {
  // A write to a pipe or socket whose reader is gone then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  Server server(options);
  return server.Run();
}

}  // namespace hmpsim
