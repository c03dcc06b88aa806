/*
 * Answers questions about this and other processes, and starts and reaps children. The name
 * queries share one buffer contract, and return 1 on success and 0 on failure, while the process
 * calls return 0 and -1. A child started by os_SpawnProcess stays unreaped until os_WaitProcess
 * collects its status, either blocking or against a fixed deadline on the steady clock. Process id
 * and platform id can be overridden through atomics in which 0 means no override.
 */
#include "platform/os_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_event.h"

extern char** environ;

namespace {

// ERROR_NONE_MAPPED: the effective user has no account entry.
constexpr int32_t kNoneMapped = 1332;

constexpr uint32_t kPlatformNt = 2;
constexpr uint32_t kMajorVersion = 6;

std::atomic<uint32_t> g_test_pid{0};
std::atomic<uint32_t> g_test_platform_id{0};

using Clock = std::chrono::steady_clock;

// The buffer contract shared by the two name queries.
int copy_name(std::string_view name, char* buf, uint32_t* size, int32_t too_small_code) {
  // On entry *size is the capacity with the terminator; on success it becomes the length without
  // it, on a short buffer the capacity needed. "abc" with *size 3 fails and sets 4; with 4 it is
  // copied and sets 3. A null buffer with *size 0 asks for the size, and cannot reach the memcpy.
  if (size == nullptr || (buf == nullptr && *size != 0)) {
    os_SetError(oserr::kInvalidParameter);
    return 0;
  }
  if (name.size() >= *size) {
    *size = static_cast<uint32_t>(name.size() + 1);
    os_SetError(too_small_code);
    return 0;
  }
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = '\0';
  *size = static_cast<uint32_t>(name.size());
  return 1;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Exit statuses end at 255, so a signal's code cannot be mistaken for one: signal 9 gives 265.
  if (WIFSIGNALED(status)) return 256 + WTERMSIG(status);
  return 0;
}

// 1 when the child was reaped (status stored), 0 when it still runs, -1 with errno.
int try_reap(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t rc = waitpid(pid, status, options);
    if (rc == pid) return 1;
    // Happens only with WNOHANG; with options 0 waitpid blocks until the child ends.
    if (rc == 0) return 0;
    if (errno == EINTR) continue;
    os_SetErrorFromErrno();
    return -1;
  }
}

long long remaining_ms(Clock::time_point deadline) {
  // Clamped at 0 because poll takes a negative time-out as endless.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

// Waits until the pidfd reports the child's end or the deadline passes:
// 1 ended, 0 time-out, -1 with errno.
int poll_pidfd(int pidfd, Clock::time_point deadline) {
  for (;;) {
    // Computed afresh in each round, so interruptions do not lengthen the wait.
    const long long left = remaining_ms(deadline);
    pollfd pfd{pidfd, POLLIN, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (rc > 0) {
      if ((pfd.revents & POLLIN) != 0) return 1;
      os_SetError(oserr::kInvalidHandle);
      return -1;
    }
    if (rc < 0 && errno != EINTR) {
      os_SetErrorFromErrno();
      return -1;
    }
    // A wait beyond INT_MAX is polled in pieces: of 3000000000 ms the first poll covers
    // 2147483647, and its time-out only leads to another round for the rest.
    if (rc == 0 && left <= INT_MAX) return 0;
  }
}

}  // namespace

namespace {

// getpid() is a system call and every wake-up send asks; read once, and
// again in a forked child.
std::atomic<uint32_t> g_own_pid{0};
// Only the child's callback is given. Without it a forked child would go on reporting its parent's
// cached id.
[[maybe_unused]] const int g_pid_fork_handler =
    pthread_atfork(nullptr, nullptr, [] { g_own_pid.store(0, std::memory_order_relaxed); });

}  // namespace

uint32_t os_GetCurrentProcessId() {
  const uint32_t test_pid = g_test_pid.load(std::memory_order_relaxed);
  if (test_pid != 0) return test_pid;
  // Threads that race here store the same value, so relaxed order is enough.
  uint32_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    g_own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void os_TestSetProcessId(uint32_t pid) { g_test_pid.store(pid, std::memory_order_relaxed); }

uint32_t os_GetCurrentThreadId() { return static_cast<uint32_t>(gettid()); }

void os_Sleep(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the unslept time back into left, so an
  // interrupted sleep resumes with the remainder.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void os_GetVersionInfo(OsVersionInfo* out) {
  if (out == nullptr) return;
  // Minor version and build stay 0: nothing may read the kernel's numbers as
  // a Windows release.
  const uint32_t forced = g_test_platform_id.load(std::memory_order_relaxed);
  *out = OsVersionInfo{kMajorVersion, 0, 0, forced != 0 ? forced : kPlatformNt};
}

void os_TestSetPlatformId(uint32_t platform_id) {
  g_test_platform_id.store(platform_id, std::memory_order_relaxed);
}

int os_GetComputerName(char* buf, uint32_t* size) {
  // Zero-filled, with the last byte withheld from gethostname, so the name is terminated even if
  // it was cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) {
    os_SetErrorFromErrno();
    return 0;
  }
  std::string_view name(host);
  // Keeps the part before the first dot; without a dot find gives npos and the whole name stays.
  name = name.substr(0, name.find('.'));
  return copy_name(name, buf, size, oserr::kBufferOverflow);
}

int os_GetUserName(char* buf, uint32_t* size) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found);
    // Doubles the scratch space until it holds the entry. From 1024 bytes it can grow to 1 MiB,
    // after which ERANGE is reported as a failure.
    if (rc == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) {
      os_SetError(os_ErrorFromErrno(rc));
      return 0;
    }
    break;
  }
  // getpwuid_r returns 0 with a null result when the user has no entry, so this is separate from
  // the errors above.
  if (found == nullptr || found->pw_name == nullptr) {
    os_SetError(kNoneMapped);
    return 0;
  }
  // pw_name points into scratch, so it must be copied before this function returns.
  return copy_name(found->pw_name, buf, size, oserr::kInsufficientBuffer);
}

int os_GetProcessCommandLine(uint32_t pid, std::string* program, std::vector<std::string>* args) {
  program->clear();
  args->clear();
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return os_Fail(oserr::kFileNotFound);
  const std::string dir = "/proc/" + std::to_string(pid);
  const int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return os_Fail(errno == ENOENT || errno == ESRCH ? oserr::kFileNotFound
                                                     : os_ErrorFromErrno(errno));
  // An argument vector longer than this is no scanner's.
  constexpr size_t kMax = 65536;
  std::string text;
  char buf[4096];
  // The limit is tested before each read, so text may pass kMax by less than one buffer. A read
  // error ends the loop but keeps what has arrived.
  for (ssize_t n; text.size() < kMax && (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Kernel threads and zombies have an empty command line, and count as not found.
  if (text.empty()) return os_Fail(oserr::kFileNotFound);
  // Arguments are separated by NUL: "a\0-b\0" gives "a" and "-b". The min covers a last argument
  // without its NUL, as after a cut at the limit.
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    args->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char> path(PATH_MAX);
  const ssize_t n = readlink((dir + "/exe").c_str(), path.data(), path.size());
  // readlink cuts silently and adds no terminator, so a full buffer may be incomplete and is
  // ignored. The call still succeeds then, with program empty.
  if (n > 0 && static_cast<size_t>(n) < path.size())
    program->assign(path.data(), static_cast<size_t>(n));
  return 0;
}

int os_SpawnProcess(const char* path, char* const argv[], pid_t* pid, uint32_t flags) {
  // Only an absolute path: a bare or relative name would be looked up in
  // places the caller does not control.
  if (path == nullptr || path[0] != '/' || argv == nullptr || argv[0] == nullptr ||
      pid == nullptr || (flags & ~kOsCreateNewProcessGroup) != 0) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  // Our ignored SIGPIPE and our blocked signals must not leak into the child.
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    os_SetError(os_ErrorFromErrno(rc));
    return -1;
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  short spawn_flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0 && (flags & kOsCreateNewProcessGroup) != 0) {
    // Group 0 makes the child leader of a new group numbered by its own pid.
    rc = posix_spawnattr_setpgroup(&attr, 0);
    spawn_flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The flags decide which of the attributes set above take effect.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, spawn_flags);
  // posix_spawn returns its error number instead of setting errno, hence the conversion from rc
  // below.
  if (rc == 0) rc = posix_spawn(pid, path, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    os_SetError(os_ErrorFromErrno(rc));
    return -1;
  }
  return 0;
}

// Returns 0 when the child ended and was reaped, 1 when it still runs at the time-out, -1 with
// errno on failure.
int os_WaitProcess(pid_t pid, uint32_t timeout_ms, int* exit_code) {
  // pid 0 or negative would wait for a whole process group.
  if (pid <= 0) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  int status = 0;
  int rc = 0;
  if (timeout_ms == kOsInfinite) {
    rc = try_reap(pid, &status, 0);
  } else {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A first look without waiting serves a time-out of 0, and finds a child that has already
    // ended without opening a pidfd.
    rc = try_reap(pid, &status, WNOHANG);
    if (rc == 0 && timeout_ms != 0) {
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
      if (pidfd >= 0) {
        const int ended = poll_pidfd(pidfd, deadline);
        close(pidfd);
        if (ended < 0) return -1;
        // The pidfd has reported the end, so this blocking reap has a status to collect.
        if (ended == 1) rc = try_reap(pid, &status, 0);
      } else if (errno == ENOSYS) {
        // Kernels before 5.3: look again in short steps until the deadline.
        while (rc == 0 && remaining_ms(deadline) > 0) {
          const timespec step{0, 2 * 1000 * 1000};
          nanosleep(&step, nullptr);
          rc = try_reap(pid, &status, WNOHANG);
        }
      } else {
        os_SetErrorFromErrno();
        return -1;
      }
    }
  }
  if (rc < 0) return -1;
  // Still running: exit_code is left untouched and the child can be waited for again.
  if (rc == 0) return 1;
  if (exit_code != nullptr) *exit_code = exit_code_of(status);
  return 0;
}
