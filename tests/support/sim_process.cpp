/*
 * Runs the simulator and other programs as child processes, talks to them through descriptors, and
 * turns the simulator's log into received lines and instrument states. SimProcess and RunProgram
 * share Spawn and Reap: one starts the child with its output on a pipe, the other collects its
 * exit status. Waits with several steps fix a deadline from NowMs first, so that retries and
 * partial reads do not extend them. Control opens a Stream for a single command, and ReceivedLines
 * is built on its "log" reply. SimProcess learns its port or pty path from the first line printed,
 * so Start must succeed before either is used.
 */
#include "support/sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <system_error>

namespace simtest {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// poll for one descriptor, retried on EINTR with the time that remains.
int PollOne(int fd, short events, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (true) {
    pollfd p{fd, events, 0};
    // A deadline that has passed must give 0, because a negative timeout makes poll wait for ever.
    const int64_t left = std::max<int64_t>(0, deadline - NowMs());
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}


// Waits for the child within timeout_ms, then kills it.
int Reap(pid_t pid, int timeout_ms) {
  // A pidfd turns readable when the process ends, which gives the wait a time limit that waitpid
  // lacks. Polling does not reap the child, so its pid cannot be reused before the kill.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    if (PollOne(pidfd, POLLIN, timeout_ms) == 0) kill(pid, SIGKILL);
    close(pidfd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gives -1, and that includes one killed above for being late.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int out_fd,
            int err_fd) {
  // The strings in "all" own the memory that argv points into, so "all" must not change once the
  // pointers are taken. Everything is prepared before the fork, which leaves the child nothing to
  // allocate.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork: if the parent dies before prctl takes effect, no death signal will
  // come, and the child can tell only by its changed parent. The signal follows the thread that
  // forked, so that thread must outlive the child.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A test that dies must not leave its simulator behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // The copies made by dup2 lose close-on-exec, so a pipe opened with O_CLOEXEC reaches the
  // program only as its standard output or error.
  if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
  execv(argv[0], argv.data());
  // Reached only when execv fails. _exit leaves the parent's exit handlers and its copied stdio
  // buffers alone.
  _exit(127);
}

std::string SimPath() { return HMP_SIM_PATH; }

std::vector<std::string> ReceivedLines(const std::string& socket_path) {
  std::vector<std::string> lines;
  const std::string log = Control(socket_path, "log");
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    // The text before the first space is the time: "5000 RX VOLT 5" yields "VOLT 5". The closing
    // "ok" has no space and drops out. When Control cannot connect, its message matches nothing
    // either and the list is empty.
    const size_t sp = line.find(' ');
    if (sp != std::string::npos && line.compare(sp + 1, 3, "RX ") == 0)
      lines.push_back(line.substr(sp + 4));
  }
  return lines;
}

namespace {

// "key=value,key=value" of one output.
bool ParseOutput(std::string_view text, SimOutput* o) {
  bool complete = true;
  int seen = 0;
  while (!text.empty() && complete) {
    const size_t comma = text.find(',');
    const std::string_view field = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = field.substr(0, eq);
    const std::string value(field.substr(eq + 1));
    double number = 0.0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The number must use up the whole value, so "5.0V" is not numeric. The two measurements are
    // kept as text and need not be numbers.
    const bool numeric = !value.empty() && ec == std::errc() && end == value.data() + value.size();
    ++seen;
    if (key == "mvolt") {
      o->measured_volts = value;
    } else if (key == "mcurr") {
      o->measured_amps = value;
    } else if (!numeric) {
      complete = false;
    } else if (key == "on") {
      o->on = number != 0;
    } else if (key == "volt") {
      o->volts = number;
    } else if (key == "curr") {
      o->amps = number;
    } else if (key == "prot") {
      o->protection = number;
    } else if (key == "fuse") {
      o->fuse = number != 0;
    } else if (key == "delay") {
      o->fuse_delay_ms = static_cast<int>(number);
    } else if (key == "fusetrip") {
      o->fuse_tripped = number != 0;
    } else if (key == "prottrip") {
      o->protection_tripped = number != 0;
    } else {
      // An unknown key with a numeric value is skipped and not counted; with any other value it
      // has already failed the output above.
      --seen;
    }
  }
  return complete && seen == 10;
}

// Reads a line such as "5000 STATE sel=2 1:on=1,... 2:on=0,..." into ms 5000, selected 2 and two
// outputs. The state may be partly filled when the result is false, so the caller must drop it.
bool ParseState(const std::string& line, SimState* state) {
  std::istringstream in(line);
  std::string ms, kind, word;
  if (!(in >> ms >> kind) || kind != "STATE") return false;
  state->ms = std::atoll(ms.c_str());
  if (!(in >> word) || word.rfind("sel=", 0) != 0) return false;
  state->selected = std::atoi(word.c_str() + 4);
  while (in >> word) {
    // atoi stops at the colon, so "2:on=0" counts as output 2 and is accepted only when one output
    // is already stored. This keeps output n at index n - 1.
    const size_t colon = word.find(':');
    if (colon == std::string::npos ||
        std::atoi(word.c_str()) != static_cast<int>(state->outputs.size()) + 1)
      return false;
    SimOutput o;
    if (!ParseOutput(std::string_view(word).substr(colon + 1), &o)) return false;
    state->outputs.push_back(std::move(o));
  }
  return true;
}

}  // namespace

std::vector<SimState> StatesOf(const std::string& log) {
  std::vector<SimState> states;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    SimState s;
    if (line.find(" STATE ") == std::string::npos || !ParseState(line, &s)) continue;
    // A line with the selection alone takes over the previous outputs. Before the first full line
    // there is nothing to take over, so it is dropped.
    if (s.outputs.empty()) {
      if (states.empty()) continue;
      s.outputs = states.back().outputs;
    }
    states.push_back(std::move(s));
  }
  return states;
}

SimProcess::~SimProcess() {
  // Also ends a child whose Start returned false after it was spawned. After an explicit Stop,
  // pid_ is -1 and nothing is left to do.
  if (pid_ > 0) Stop();
}

bool SimProcess::Start(const std::vector<std::string>& args) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  pid_ = Spawn(SimPath(), args, p[1], -1);
  // While this process holds the write end, a child that dies silently would never show as end of
  // file, and the loop would run to its deadline. A failed fork is caught the same way: the read
  // ends at once and no first line is found.
  close(p[1]);
  const int64_t deadline = NowMs() + kWaitMs;
  std::string out;
  while (out.find('\n') == std::string::npos) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || PollOne(p[0], POLLIN, static_cast<int>(left)) <= 0) break;
    char buf[256];
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  const size_t lf = out.find('\n');
  if (lf == std::string::npos) {
    error_ = "no first line from hmp-sim: '" + out + "'";
    return false;
  }
  first_line_ = out.substr(0, lf);
  const std::string tcp = "listening tcp ";
  const std::string pty = "listening pty ";
  if (first_line_.rfind(tcp, 0) == 0) {
    const std::string addr = first_line_.substr(tcp.size());
    const size_t colon = addr.rfind(':');
    unsigned v = 0;
    if (colon == std::string::npos ||
        std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), v).ec != std::errc() ||
        v == 0 || v > 65535) {
      error_ = "bad first line: " + first_line_;
      return false;
    }
    port_ = static_cast<uint16_t>(v);
  } else if (first_line_.rfind(pty, 0) == 0) {
    pty_ = first_line_.substr(pty.size());
  } else {
    error_ = "bad first line: " + first_line_;
    return false;
  }
  return true;
}

int SimProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int rc = Reap(pid_, kWaitMs);
  // Once reaped, the pid may be given to another process, so it is forgotten and a second Stop
  // returns -1 without sending a signal.
  pid_ = -1;
  return rc;
}

int RunSim(const std::vector<std::string>& args, std::string* out, std::string* err) {
  return RunProgram(SimPath(), args, out, err);
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* out,
               std::string* err) {
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) != 0) return -1;
  if (pipe2(pe, O_CLOEXEC) != 0) {
    close(po[0]);
    close(po[1]);
    return -1;
  }
  const pid_t pid = Spawn(program, args, po[1], pe[1]);
  close(po[1]);
  close(pe[1]);
  const int64_t deadline = NowMs() + kWaitMs;
  // Both pipes are polled together. Reading one to its end first could block for good if the child
  // filled the other and stopped there.
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  std::string* dest[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    const int rc = poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not only POLLIN: a hang-up without data has to reach the read
      // that returns 0 and closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      } else {
        dest[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // The exit shares the deadline of the reading. If that has used up the time, the child gets 0 ms
  // and is killed unless it has already ended.
  return Reap(pid, static_cast<int>(std::max<int64_t>(0, deadline - NowMs())));
}

Stream::~Stream() { Close(); }

Stream& Stream::operator=(Stream&& o) noexcept {
  // Closes its own descriptor before taking the other, and leaves the source at -1 so that one
  // Stream alone closes it. The test keeps a self-move from closing the descriptor it is meant to
  // keep.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    pending_ = std::move(o.pending_);
  }
  return *this;
}

void Stream::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a repeated Close, such as the destructor's, harmless to a descriptor that has since been
  // given the same number. pending_ stays readable.
  fd_ = -1;
}

bool Stream::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Stream::ReadSome(int timeout_ms) {
  // Goes straight to the descriptor: bytes already held in pending_ are not returned here.
  if (PollOne(fd_, POLLIN, timeout_ms) <= 0) return "";
  char buf[4096];
  ssize_t n;
  do {
    n = read(fd_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string Stream::ReadLine(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (true) {
    // The buffer is searched before the clock is checked, so a buffered line is returned even with
    // a timeout of 0. From "a\nb" it returns "a\n" and keeps "b" for the next call.
    const size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return "";
    const std::string got = ReadSome(static_cast<int>(left));
    if (got.empty()) return "";
    pending_ += got;
  }
}

bool Stream::WaitClosed(int timeout_ms) {
  // Incoming data does not renew the deadline, so a peer that keeps sending cannot prolong the
  // wait.
  const int64_t deadline = NowMs() + timeout_ms;
  while (true) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || PollOne(fd_, POLLIN, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // end of stream, or reset, or a hung-up pty (EIO)
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int ConnectLoopback(uint16_t port, int* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is copied before close, which may overwrite it.
    if (error) *error = errno;
    if (fd >= 0) close(fd);
    return -1;
  }
  if (error) *error = 0;
  return fd;
}

Stream ConnectTcp(uint16_t port, int* error) { return Stream(ConnectLoopback(port, error)); }

Stream OpenPty(const std::string& path, int* error) {
  // Without O_NOCTTY the pty could become the controlling terminal of this process.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (error) *error = fd < 0 ? errno : 0;
  return Stream(fd);
}

std::string Control(const std::string& socket_path, const std::string& command) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte must remain for the terminating zero, which a{} supplies: with the 108 bytes of
  // Linux, a path of 107 fits and one of 108 is refused.
  if (socket_path.size() >= sizeof a.sun_path) return "test: socket path too long";
  std::memcpy(a.sun_path, socket_path.data(), socket_path.size());
  Stream s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.ok() || connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::string("test: cannot connect: ") + std::strerror(errno);
  }
  if (!s.Send(command + "\n")) return "test: send failed";
  std::string all;
  while (true) {
    std::string line = s.ReadLine();
    // Empty means a time-out or a closed connection. A blank line still arrives as "\n", so
    // pop_back has a character to remove.
    if (line.empty()) return "test: no reply to " + command + " after '" + all + "'";
    line.pop_back();
    all += line;
    // The last line is part of the result without a line feed: a log of two lines comes back as
    // "first\nsecond\nok".
    if (line == "ok" || line.rfind("error", 0) == 0) return all;
    all += '\n';
  }
}

}  // namespace simtest
