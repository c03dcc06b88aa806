// A second process that starts its work on a signal. It is forked while the
// test process has no other threads (a child forked later could inherit a
// lock another thread held, the sanitizer allocator's among them), then
// waits until go() is called.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace vtxtest {

class PeerProcess {
 public:
  // Forks at once; `work` runs in the child after go(), its result is the
  // child's exit status.
  explicit PeerProcess(const std::function<int()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[1]);
      char c = 0;
      const bool started = read(fds[0], &c, 1) == 1;  // 0: the test ended first
      _exit(started ? work() : 0);
    }
    close(fds[0]);
    go_fd_ = fds[1];
  }
  ~PeerProcess() {
    if (go_fd_ >= 0) close(go_fd_);
    Wait();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void Go() {
    if (go_fd_ < 0) return;
    const ssize_t n = write(go_fd_, "g", 1);
    (void)n;
    close(go_fd_);
    go_fd_ = -1;
  }
  // The child's exit status (0..255), -1 when it died from a signal or was
  // already reaped.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_fd_ = -1;
};

}  // namespace vtxtest
