// A running hmp-sim for black-box tests and benchmarks, and small clients
// for its TCP port, its pseudo-terminal and its control socket. Every wait
// is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

constexpr int kWaitMs = 10000;  // bound of any wait for something expected

// The steady clock in ms, the one the simulator's log is timed on.
int64_t NowMs();

// Starts program with args, killed when this process ends, so a test or a
// benchmark that dies leaves nothing running; its output to out_fd and
// err_fd when they are not -1. The pid, or -1.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int out_fd = -1,
            int err_fd = -1);

// --latency of a real supply: each command takes 20 to 50 ms.
inline constexpr const char* kRealLatency = "35:15";

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts hmp-sim with args and reads its first line; false (with the
  // reason in error()) when it did not come up.
  bool Start(const std::vector<std::string>& args);
  // SIGTERM and wait; the exit status, or -1 when it died from a signal.
  int Stop();

  const std::string& first_line() const { return first_line_; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  const std::string& pty() const { return pty_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
  std::string error_;
  uint16_t port_ = 0;
  std::string pty_;
};

// Runs hmp-sim to its end; its exit status, and what it printed.
int RunSim(const std::vector<std::string>& args, std::string* out, std::string* err);
// The same for another program (an absolute path), within kWaitMs.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* out,
               std::string* err);

// A byte stream with bounded reads: a TCP connection or a pty slave.
class Stream {
 public:
  explicit Stream(int fd = -1) : fd_(fd) {}
  ~Stream();
  Stream(Stream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Stream& operator=(Stream&& o) noexcept;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Up to and with the next line feed; empty when none came in time or
  // the peer closed first (what came is then in pending()).
  std::string ReadLine(int timeout_ms = kWaitMs);
  // Whatever arrives in one read; empty on time-out or end of stream.
  std::string ReadSome(int timeout_ms = kWaitMs);
  // true when the peer closes (after any bytes, which go to pending()).
  bool WaitClosed(int timeout_ms = kWaitMs);
  std::string& pending() { return pending_; }
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// A connection to 127.0.0.1:port (blocking, close-on-exec): its descriptor,
// or -1 with errno in *error.
int ConnectLoopback(uint16_t port, int* error = nullptr);
Stream ConnectTcp(uint16_t port, int* error = nullptr);
Stream OpenPty(const std::string& path, int* error = nullptr);

// One control command and its reply: "ok", "error ...", or for "log" the
// log lines followed by "ok".
std::string Control(const std::string& socket_path, const std::string& command);

// The lines the simulator received so far ("log"'s RX lines), in order,
// without their times.
std::vector<std::string> ReceivedLines(const std::string& socket_path);

// The instrument's true state as one STATE line of its log records it.
struct SimOutput {
  bool on = false;
  double volts = 0.0, amps = 0.0, protection = 0.0;  // set-points
  bool fuse = false;
  int fuse_delay_ms = 0;
  bool fuse_tripped = false, protection_tripped = false;
  // What a measurement would answer, as the reply's text.
  std::string measured_volts, measured_amps;
};
struct SimState {
  int64_t ms = 0;  // steady clock, as NowMs()
  int selected = 0;
  std::vector<SimOutput> outputs;  // output n at n - 1
};

// Every STATE line of a log's text, in order; one that gives the
// selection alone keeps the outputs of the one before. A line that does
// not parse is left out.
std::vector<SimState> StatesOf(const std::string& log);

std::string SimPath();

}  // namespace simtest
