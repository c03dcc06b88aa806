// An owned descriptor, closed when it goes out of scope. Closing keeps errno
// and the last error, so a failure's code survives its clean-up.
#pragma once

#include <unistd.h>

#include "platform/os_error.h"

class OsFd {
 public:
  OsFd() = default;
  explicit OsFd(int fd) : fd_(fd) {}
  ~OsFd() { reset(); }
  OsFd(const OsFd&) = delete;
  OsFd& operator=(const OsFd&) = delete;

  int get() const { return fd_; }
  // Closes the one held and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      OsErrorKeeper keep;
      close(fd_);
    }
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};
