/*
 * Wraps the Linux calls for directories, signals, child start and terminal or socket input. Most
 * failures become -1 with the system error converted by the os layer. Signals travel from
 * on_signal through a pipe, whose write end is the one global here, to rt_TakeSignals. A child is
 * started in two stages: rt_SpawnInOwnGroup runs this program again, and rt_ExecChild in that copy
 * becomes the wanted program.
 */
#include "runtime/rt_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_process.h"
#include "platform/os_security.h"

namespace {

int g_signal_write = -1;

// Runs between any two instructions of the interrupted code, so it only calls write, which is
// async-signal-safe, and puts errno back for a caller about to read it.
void on_signal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe already holds a wake-up; nothing is lost by dropping this.
  const ssize_t n = write(g_signal_write, &b, 1);
  (void)n;
  errno = saved;
}

// The constructor and Restore copy a whole termios to and from saved_; a larger one would overrun
// the array, so the build stops instead.
static_assert(sizeof(termios) <= 64, "RtRawInput keeps a termios");

// A directory made for the runtime's objects or the scanner's files gets the
// security attributes whatever the umask.
int Secure(const std::string& dir) {
  // Callers pass only a directory they have just made, so the rmdir on failure removes nothing
  // that existed before.
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa != nullptr && os_ApplySecurityPath(dir.c_str(), sa, true) == 0) return 0;
  OsErrorKeeper keep;
  rmdir(dir.c_str());
  return -1;
}

}  // namespace

int rt_MakeFreshDir(const std::string& path, std::string* out) {
  if (!path.empty()) {
    if (mkdir(path.c_str(), 0700) != 0) {
      os_SetErrorFromErrno();
      return -1;
    }
    if (Secure(path) != 0) return -1;
    *out = path;
    return 0;
  }
  std::string base = "/dev/shm";
  struct stat st {};
  if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string templ = base + "/vtx-runtime.XXXXXX";
  // mkdtemp replaces the X's inside templ itself, so from here templ is the real path.
  if (mkdtemp(templ.data()) == nullptr) {
    os_SetErrorFromErrno();
    return -1;
  }
  if (Secure(templ) != 0) return -1;
  *out = templ;
  return 0;
}

int rt_MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return Secure(path);
  struct stat st {};
  // errno still comes from mkdir and must be tested before stat can change it. A directory already
  // there is accepted with its permissions untouched.
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  os_SetErrorFromErrno();
  return -1;
}

int rt_RemoveTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error here and gives 0.
  std::filesystem::remove_all(path, ec);
  if (ec) {
    os_SetError(os_ErrorFromErrno(ec.value()));
    return -1;
  }
  return 0;
}

int rt_InstallSignalPipe() {
  int fds[2];
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and rt_TakeSignals leaves
  // its loop once the pipe is empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  // Must be set before the first sigaction, or an early signal would be written to descriptor -1
  // and lost.
  g_signal_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    if (sigaction(signo, &sa, nullptr) != 0) {
      os_SetErrorFromErrno();
      return -1;
    }
  }
  return fds[0];
}

// Only sets the flags, never clears them, so the caller resets them between calls.
void rt_TakeSignals(int fd, bool* stop, bool* child) {
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGCHLD)
        *child = true;
      else
        *stop = true;
    }
  }
}

int rt_SpawnInOwnGroup(const char* path, char* const argv[], pid_t* pid) {
  // posix_spawn cannot give the child a parent-death signal, and a fork of
  // this threaded process could leave the child on a lock another thread
  // held. So the child is this program again, as a wrapper that sets the
  // signal and then execs `path`.
  if (access(path, X_OK) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  const std::string self = "/proc/self/exe";
  const std::string parent = std::to_string(getpid());
  // For argv {"scan", "-x"} and parent 4242 the list is vtx-runtime, the flag, 4242, path, scan,
  // -x; rt_ExecChild therefore finds the program's own vector at argv + 4.
  std::vector<char*> args = {const_cast<char*>("vtx-runtime"), const_cast<char*>(kRtExecChildFlag),
                             const_cast<char*>(parent.c_str()), const_cast<char*>(path)};
  for (char* const* a = argv; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  return os_SpawnProcess(self.c_str(), args.data(), pid, kOsCreateNewProcessGroup);
}

void rt_ExecChild(int argc, char** argv) {
  if (argc < 5) _exit(kRtExecFailed);
  const long parent = std::strtol(argv[2], nullptr, 10);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::fprintf(stderr, "vtx-runtime: cannot set the scanner's parent-death signal: %s\n",
                 std::strerror(errno));
    _exit(kRtExecFailed);
  }
  // The parent died before the signal was set: it would never come.
  if (getppid() != static_cast<pid_t>(parent)) _exit(kRtExecFailed);
  execv(argv[3], argv + 4);
  std::fprintf(stderr, "vtx-runtime: cannot start %s: %s\n", argv[3], std::strerror(errno));
  _exit(kRtExecFailed);
}

int rt_KillChild(pid_t pid) {
  // kill would take 0 as the caller's own process group and a negative number as a group or every
  // process, so neither gets through.
  if (pid <= 0 || kill(pid, SIGKILL) != 0) {
    if (pid <= 0) errno = EINVAL;
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

bool rt_IsTerminal(int fd) { return isatty(fd) == 1; }

void rt_TerminalSize(int fd, int* rows, int* cols) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    *rows = 0;
    *cols = 0;
    return;
  }
  *rows = ws.ws_row;
  *cols = ws.ws_col;
}

RtRawInput::RtRawInput(int fd) : fd_(fd) {
  termios t{};
  if (!rt_IsTerminal(fd) || tcgetattr(fd, &t) != 0) return;
  std::memcpy(saved_, &t, sizeof t);
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  active_ = tcsetattr(fd, TCSANOW, &t) == 0;
}

RtRawInput::~RtRawInput() { Restore(); }

void RtRawInput::Restore() {
  if (!active_) return;
  // Cleared first, so the destructor does nothing after an explicit Restore.
  active_ = false;
  termios t{};
  std::memcpy(&t, saved_, sizeof t);
  tcsetattr(fd_, TCSANOW, &t);
}

long rt_PeekPacket(int fd, void* head, unsigned long head_size) {
  for (;;) {
    // MSG_TRUNC returns the packet's full length: with 300 bytes waiting and head_size 16 the
    // result is 300, but only 16 bytes of head are filled.
    const ssize_t n = recv(fd, head, head_size, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return os_Fail(oserr::kTimeout);
    os_SetErrorFromErrno();
    return -1;
  }
}

long rt_Read(int fd, char* buf, unsigned long size) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    os_SetErrorFromErrno();
    return -1;
  }
}

int rt_WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      os_SetErrorFromErrno();
      return -1;
    }
    // A write may take only part: if 4 of 10 bytes go out, the loop continues with the remaining
    // 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}
