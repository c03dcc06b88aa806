// A program (vtx-runtime, hmp-sim, cmake) run with its standard input and
// output on pipes: lines are sent to it and awaited from it, every wait
// bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace vtxtest {

class RuntimeProcess {
 public:
  static constexpr int kWaitMs = 20000;

#ifdef VTX_RUNTIME_PATH
  explicit RuntimeProcess(const std::vector<std::string>& args,
                          const std::string& program = VTX_RUNTIME_PATH) {
    Start(args, program);
  }
#else
  RuntimeProcess(const std::vector<std::string>& args, const std::string& program) {
    Start(args, program);
  }
#endif
  ~RuntimeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads lines until one holds `text`; false at the end or after
  // `wait_ms`. Lines read before count too: records and table changes
  // arrive by different paths, in no fixed order.
  bool Await(const std::string& text, int wait_ms = kWaitMs) {
    return AwaitCount(text, 1, wait_ms);
  }
  // The same until n lines hold `text`.
  bool AwaitCount(const std::string& text, size_t n, int wait_ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        log_ += buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
      }
      if (Count(text) >= n) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Where the first whole line read so far that holds `text` starts in
  // log(), or npos.
  size_t LineWith(const std::string& text, size_t from = 0) const {
    for (size_t at = from; at < log_.size();) {
      const size_t eol = log_.find('\n', at);
      if (log_.substr(at, eol - at).find(text) != std::string::npos) return at;
      if (eol == std::string::npos) break;
      at = eol + 1;
    }
    return std::string::npos;
  }
  // The number of lines read so far that hold `text`.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = LineWith(text); at != std::string::npos;) {
      ++n;
      const size_t eol = log_.find('\n', at);
      if (eol == std::string::npos) break;
      at = LineWith(text, eol + 1);
    }
    return n;
  }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
  }
  const std::string& log() const { return log_; }

 private:
  void Start(const std::vector<std::string>& args, const std::string& program) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork: a child of a process with threads may only
    // call what is safe after a fork.
    std::vector<std::string> copy = args;
    std::string path = program;
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string log_;
};

}  // namespace vtxtest
