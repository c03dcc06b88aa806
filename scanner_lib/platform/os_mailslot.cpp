#include "platform/os_mailslot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_handle_state.h"
#include "platform/os_mailslot_frames.h"
#include "platform/os_objdir.h"
#include "platform/os_security.h"
#include "platform/os_wait.h"

namespace {

constexpr int32_t kOperationAborted = 995;
constexpr uint32_t kFrameHead = OsMailslotFrames::kHead;
static_assert(kOsMailslotAtomicMessage + kFrameHead <= PIPE_BUF);
constexpr uint32_t kMaxFrame = OsMailslotFrames::kMaxFrame;
constexpr int kLockAttempts = 1000;

struct Reader {
  Reader(int fd_, uint32_t max_message_, uint32_t read_timeout_, uint32_t capacity)
      : fd(fd_), max_message(max_message_), read_timeout(read_timeout_),
        frames(max_message_, capacity) {}
  int fd;
  uint32_t max_message;
  uint32_t read_timeout;
  // The FIFO, removed when its owner lets it go.
  pid_t owner = 0;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::mutex lock;          // guards frames
  OsMailslotFrames frames;  // bytes taken off the FIFO, cut into messages
};

std::mutex g_lock;
std::unordered_map<int, std::shared_ptr<Reader>> g_readers;
std::unordered_set<int> g_writers;

// Read descriptors, kept apart from the table so a forked child can close
// them without taking a lock: a mailslot is its owner's alone, and a child's
// copy would keep it alive after the owner ended.
constexpr size_t kTrackedReaders = 64;
std::atomic<int> g_reader_fds[kTrackedReaders];  // fd + 1; 0 is a free entry

// The table lock is held across fork(), so a child never inherits it taken
// by another thread; the child then closes its copies of the read handles.
void before_fork() { g_lock.lock(); }
void after_fork_parent() { g_lock.unlock(); }
void after_fork_child() {
  g_lock.unlock();
  for (std::atomic<int>& slot : g_reader_fds) {
    const int entry = slot.exchange(0);
    if (entry > 0) close(entry - 1);
  }
}
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);

void track_reader(int fd) {
  for (std::atomic<int>& slot : g_reader_fds) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void untrack_reader(int fd) {
  for (std::atomic<int>& slot : g_reader_fds) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

std::shared_ptr<Reader> find_reader(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_readers.find(fd);
  return it == g_readers.end() ? nullptr : it->second;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t pipe_capacity(void* context) {
  const int capacity = fcntl(*static_cast<const int*>(context), F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
}

// Takes everything the FIFO holds; the moment it is found empty is a point
// between two writes. A read that returns less than it asked for found it
// empty: the kernel copies under the pipe's lock until the pipe is empty or
// the buffer full. Caller holds r.lock.
int drain(Reader& r) {
  uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(r.fd, chunk, sizeof chunk);
    if (n > 0) r.frames.Append(chunk, static_cast<size_t>(n));
    if (n == static_cast<ssize_t>(sizeof chunk)) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      os_SetErrorFromErrno();
      return -1;
    }
    const int64_t now = now_ms();
    r.frames.MarkQuiet(now);
    r.frames.Settle(now);
    return 0;
  }
}

// The owner's FIFO goes with its read handle, as a mailslot goes with its
// last handle; never one that replaced it, nor a parent's from a child.
void remove_fifo(const Reader& r) {
  if (r.path.empty() || r.owner != getpid()) return;
  struct stat st {};
  if (lstat(r.path.c_str(), &st) == 0 && st.st_dev == r.dev && st.st_ino == r.ino)
    unlink(r.path.c_str());
}

// At exit, the FIFOs of mailslots never closed.
void remove_open_fifos() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (const auto& [fd, reader] : g_readers) remove_fifo(*reader);
}

// A FIFO nobody reads any more: its owner ended without removing it.
bool is_stale_fifo(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == ENXIO;
}

// Creators of mailslots in one directory take turns, so that a FIFO found
// without a reader is never replaced by a live one before it is removed.
// The lock is held for a few calls only; one that cannot be had soon is
// done without.
class DirectoryTurn {
 public:
  explicit DirectoryTurn(const std::string& dir) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      const timespec pause{0, 1000000};  // 1 ms
      nanosleep(&pause, nullptr);
    }
  }
  ~DirectoryTurn() {
    if (fd_ >= 0) close(fd_);  // and the lock with it
  }
  DirectoryTurn(const DirectoryTurn&) = delete;
  DirectoryTurn& operator=(const DirectoryTurn&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Removes the FIFOs in dir that nobody reads: mailslots whose owners ended
// without removing them, and half-made ones of creators that died. Caller
// holds the directory's turn.
void remove_stale_fifos(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_FIFO && e->d_type != DT_UNKNOWN) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    if (is_stale_fifo(path)) unlink(path.c_str());
  }
  closedir(d);
}

}  // namespace

bool os_ReleaseMailslotState(int fd) {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_readers.find(fd);
    if (it != g_readers.end()) {
      reader = it->second;
      g_readers.erase(it);
      untrack_reader(fd);
      // Removed while still read, so no creator takes it for a stale one.
      remove_fifo(*reader);
    } else if (g_writers.erase(fd) == 0) {
      return false;
    }
    // Closed under the table lock, so the number is not reused meanwhile.
    close(fd);
  }
  return true;
}

int os_CreateMailslot(const char* name, uint32_t max_message, uint32_t read_timeout_ms,
                      const OsSecurityAttributes* sa) {
  if (sa == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  std::string path;
  if (os_ObjectPath(OsObjectType::kMailslot, name, sa, &path) != 0) return -1;
  // Laid out under a temporary name and published with link(), so an opener
  // never finds a FIFO whose owner is not yet reading it.
  const std::string dir = path.substr(0, path.rfind('/'));
  const DirectoryTurn turn(dir);
  if (turn.held()) remove_stale_fifos(dir);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = dir + "/.new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (mkfifo(tmp.c_str(), 0600) == 0) break;
    if (errno != EEXIST || attempt > 100) {
      os_SetErrorFromErrno();
      return -1;
    }
  }
  const int fd = open(tmp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    OsErrorKeeper keep;
    os_SetErrorFromErrno();
    unlink(tmp.c_str());
    return -1;
  }
  auto fail = [&](int32_t code) {
    unlink(tmp.c_str());
    close(fd);
    os_SetError(code);
    return -1;
  };
  struct stat st {};
  if (os_ApplySecurityFd(fd, sa, false) != 0) return fail(errno);
  if (fstat(fd, &st) != 0) return fail(os_ErrorFromErrno(errno));
  if (link(tmp.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) return fail(os_ErrorFromErrno(errno));
    // An owner that ended left its FIFO behind; a live one keeps it.
    if (!is_stale_fifo(path)) return fail(oserr::kAlreadyExists);
    unlink(path.c_str());
    if (link(tmp.c_str(), path.c_str()) != 0)
      return fail(errno == EEXIST ? oserr::kAlreadyExists : os_ErrorFromErrno(errno));
  }
  unlink(tmp.c_str());
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  auto reader = std::make_shared<Reader>(fd, max_message, read_timeout_ms,
                                         capacity > 0 ? static_cast<uint32_t>(capacity) : PIPE_BUF);
  reader->frames.SetCapacitySource(pipe_capacity, &reader->fd);
  reader->owner = getpid();
  reader->path = path;
  reader->dev = st.st_dev;
  reader->ino = st.st_ino;
  static const bool at_exit = std::atexit(remove_open_fifos) == 0;
  (void)at_exit;
  std::lock_guard<std::mutex> hold(g_lock);
  g_readers[fd] = std::move(reader);
  track_reader(fd);
  return fd;
}

int os_OpenMailslot(const char* name) {
  std::string path;
  if (os_ObjectPath(OsObjectType::kMailslot, name, nullptr, &path) != 0) return -1;
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // ENXIO: a FIFO that no process reads, a mailslot that does not exist.
    os_SetError(errno == ENXIO || errno == ELOOP ? oserr::kFileNotFound : os_ErrorFromErrno(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    os_SetError(oserr::kFileNotFound);
    return -1;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_writers.insert(fd);
  return fd;
}

bool os_IsMailslotWriteHandle(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_writers.count(fd) != 0;
}

int os_WriteMailslot(int handle, const void* buf, uint32_t count) {
  // An empty frame would read as damage (os_mailslot_frames.h).
  if (buf == nullptr || count == 0) return os_Fail(oserr::kInvalidParameter);
  if (count > kMaxFrame - kFrameHead) {
    os_SetError(oserr::kDiskFull);
    return -1;
  }
  // Wake-up codes and records are small: their frame goes on the stack.
  uint8_t small[256];
  std::vector<uint8_t> large_frame;
  const size_t frame_size = kFrameHead + size_t{count};
  uint8_t* frame = small;
  if (frame_size > sizeof small) {
    large_frame.resize(frame_size);
    frame = large_frame.data();
  }
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(count >> (8 * i));
  if (count != 0) std::memcpy(frame + kFrameHead, buf, count);

  // Small frames are written atomically by the kernel. A larger one must go
  // in whole or not at all, so it is written only when the FIFO has room,
  // with every other writer held off meanwhile (they take the lock shared).
  // The lock is only ever held across one non-blocking write, so it is
  // tried a few times, never waited for: a writer stopped while holding it
  // makes the mailslot look full, it does not block the others.
  const bool large = count > kOsMailslotAtomicMessage;
  for (int attempt = 0; flock(handle, (large ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0; ++attempt) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      os_SetErrorFromErrno();
      return -1;
    }
    if (attempt == kLockAttempts) {
      os_SetError(oserr::kDiskFull);
      return -1;
    }
    sched_yield();
  }
  struct Unlock {
    int fd;
    ~Unlock() { flock(fd, LOCK_UN); }
  } unlock{handle};
  if (large) {
    const int capacity = fcntl(handle, F_GETPIPE_SZ);
    int used = 0;
    if (capacity < 0 || ioctl(handle, FIONREAD, &used) != 0) {
      os_SetErrorFromErrno();
      return -1;
    }
    if (static_cast<size_t>(capacity) < static_cast<size_t>(used) + frame_size) {
      os_SetError(oserr::kDiskFull);
      return -1;
    }
  }
  ssize_t n;
  do {
    n = ::write(handle, frame, frame_size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    os_SetError(errno == EAGAIN ? oserr::kDiskFull : os_ErrorFromErrno(errno));
    return -1;
  }
  if (static_cast<size_t>(n) != frame_size) {
    os_SetError(oserr::kIoDevice);
    return -1;
  }
  return static_cast<int>(count);
}

int os_ReadMailslot(int handle, void* buf, uint32_t size, uint32_t* read, int abort_event) {
  const std::shared_ptr<Reader> r = find_reader(handle);
  if (r == nullptr) {
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  // The FIFO is read only once poll finds bytes in it (or a long frame's
  // deadline passes), so an empty one costs no read; what is already cut
  // into messages is delivered without either.
  bool take = false;
  bool aborted = false;  // with bytes in the FIFO, which are looked at first
  for (bool first = true;; first = false) {
    int64_t deadline = -1;
    {
      std::lock_guard<std::mutex> hold(r->lock);
      if (take && drain(*r) != 0) return -1;
      const uint8_t* data = nullptr;
      uint32_t len = 0;
      if (r->frames.Front(&data, &len)) {
        if (len > size) {
          os_SetError(oserr::kInsufficientBuffer);
          return -1;
        }
        if (len != 0) std::memcpy(buf, data, len);
        r->frames.PopFront();
        if (read != nullptr) *read = len;
        return 0;
      }
      deadline = r->frames.Deadline();
    }
    if (aborted) {
      os_SetError(kOperationAborted);
      return -1;
    }
    int wait =
        r->read_timeout == kOsMailslotWaitForever ? -1 : os_WaitTimeLeft(r->read_timeout, start);
    // A zero-time read still looks once.
    if (wait == 0 && !first) {
      os_SetError(oserr::kTimeout);
      return -1;
    }
    // A long frame still coming in is judged at its deadline.
    if (deadline >= 0) {
      const int64_t until = std::clamp<int64_t>(deadline - now_ms(), 0, INT_MAX);
      if (wait < 0 || until < wait) wait = static_cast<int>(until);
    }
    pollfd pfds[2] = {{handle, POLLIN, 0}, {abort_event, POLLIN, 0}};
    const int rc = poll(pfds, abort_event >= 0 ? 2 : 1, wait);
    if (rc < 0 && errno != EINTR) {
      os_SetErrorFromErrno();
      return -1;
    }
    if (rc > 0 && (pfds[0].revents & POLLNVAL) != 0) {
      os_SetError(oserr::kInvalidHandle);
      return -1;
    }
    take = (rc > 0 && (pfds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) ||
           (deadline >= 0 && now_ms() >= deadline);
    aborted = rc > 0 && abort_event >= 0 && (pfds[1].revents & POLLIN) != 0;
    if (aborted && !take) {
      os_SetError(kOperationAborted);
      return -1;
    }
  }
}

int os_GetMailslotInfo(int handle, uint32_t* max_message, uint32_t* next_size, uint32_t* count,
                       uint32_t* read_timeout) {
  const std::shared_ptr<Reader> r = find_reader(handle);
  if (r == nullptr) {
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  std::lock_guard<std::mutex> hold(r->lock);
  if (drain(*r) != 0) return -1;
  const uint8_t* data = nullptr;
  uint32_t first = kOsMailslotNoMessage;
  if (!r->frames.Front(&data, &first)) first = kOsMailslotNoMessage;
  if (max_message != nullptr) *max_message = r->max_message;
  if (next_size != nullptr) *next_size = first;
  if (count != nullptr) *count = static_cast<uint32_t>(r->frames.ReadyCount());
  if (read_timeout != nullptr) *read_timeout = r->read_timeout;
  return 0;
}
