#include "hmp_sim/hmp_pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hmpsim {

namespace {

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

PtyPort::~PtyPort() {
  if (slave_ >= 0) close(slave_);
  if (watch_fd_ >= 0) close(watch_fd_);
}

int PtyPort::Open(std::string* why) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *why = SysError("posix_openpt");
    return -1;
  }
  std::string path(64, '\0');
  while (true) {
    const int rc = ptsname_r(master, path.data(), path.size());
    if (rc == 0) break;
    if (rc != ERANGE || path.size() > 4096) {
      errno = rc;
      *why = SysError("ptsname_r");
      close(master);
      return -1;
    }
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  if (grantpt(master) != 0 || unlockpt(master) != 0 || !SetNonBlocking(master)) {
    *why = SysError("pseudo-terminal " + path);
    close(master);
    return -1;
  }
  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    *why = SysError("open " + path);
    if (slave >= 0) close(slave);
    close(master);
    return -1;
  }
  // Raw before anyone else opens it: no echo, no line editing, no CR/LF
  // translation, as on a real serial line.
  cfmakeraw(&t);
  if (tcsetattr(slave, TCSANOW, &t) != 0) {
    *why = SysError("tcsetattr " + path);
    close(slave);
    close(master);
    return -1;
  }
  slave_ = slave;
  path_ = path;
  watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ < 0 || inotify_add_watch(watch_fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    std::fprintf(stderr, "hmp-sim: %s\n", SysError("watching " + path).c_str());
    if (watch_fd_ >= 0) close(watch_fd_);
    watch_fd_ = -1;
  }
  return master;
}

std::string PtyPort::SetBusy(bool on) {
  if (vanished_) return "the serial port has vanished";
  if (on == busy_) return "";
  if (on) {
    // Another program holding the port: its lock makes an exclusive open
    // fail, and TIOCEXCL refuses a second open outright (except to root).
    if (flock(slave_, LOCK_EX | LOCK_NB) != 0) return SysError("lock " + path_);
    if (ioctl(slave_, TIOCEXCL) != 0) {
      const std::string why = SysError("TIOCEXCL " + path_);
      flock(slave_, LOCK_UN);
      return why;
    }
  } else {
    // A user's own exclusive flag stays until that user's last close.
    if (!OthersHoldSlave()) ioctl(slave_, TIOCNXCL);
    flock(slave_, LOCK_UN);
  }
  busy_ = on;
  return "";
}

void PtyPort::Vanish() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
  if (watch_fd_ >= 0) close(watch_fd_);
  watch_fd_ = -1;
  vanished_ = true;
  busy_ = false;
}

void PtyPort::TakeWatchEvents() {
  alignas(inotify_event) char buf[4096];
  const ssize_t n = read(watch_fd_, buf, sizeof buf);
  if (n <= 0) return;
  size_t off = 0;
  while (off + sizeof(inotify_event) <= static_cast<size_t>(n)) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    off += sizeof ev + ev.len;
    if (ev.mask & IN_OPEN) log_.Add("CONN", "open " + path_);
    if (ev.mask & IN_CLOSE) {
      log_.Add("CONN", "close " + path_);
      if (!busy_ && slave_ >= 0 && !OthersHoldSlave()) ioctl(slave_, TIOCNXCL);
    }
  }
}

// inotify merges back-to-back opens into one event, so opens cannot be
// counted; whether anyone else still has the terminal open is looked up.
bool PtyPort::OthersHoldSlave() const {
  struct stat slave {};
  if (fstat(slave_, &slave) != 0) return false;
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

}  // namespace hmpsim
