// Change notification: inotify on a key's directories, one-shot.
//
// Asynchronous registrations are served by one watcher thread per process
// (started at the first one) that polls every registration's inotify
// descriptor and a wake-up eventfd. The watcher's state is never freed, so a
// call made while the process exits finds it intact; the thread is stopped
// and joined by an exit handler (also run when a plug-in holding this code is
// unloaded). A forked child starts with no registrations and no thread.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_registry.h"
#include "platform/os_registry_internal.h"

namespace {

constexpr uint32_t kThreadAgnostic = 0x10000000u;  // REG_NOTIFY_THREAD_AGNOSTIC
constexpr uint32_t kKnownFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                   REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

struct Registration {
  uint64_t key_id = 0;
  uint32_t filter = 0;
  bool async = false;
  int inotify = -1;
  int event = -1;  // our own descriptor: a duplicate of the caller's, or private (sync)

  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (inotify >= 0) close(inotify);
    if (event >= 0) close(event);
  }
};

struct Watcher {
  std::mutex mu;
  std::vector<std::shared_ptr<Registration>> regs;
  int wake = -1;
  bool running = false;
  bool stop = false;
  bool exit_handler = false;
  pthread_t thread{};
};

void before_fork();
void after_fork_parent();
void after_fork_child();

// In the module's own storage, like the registry's handle table.
Watcher& watcher() {
  alignas(Watcher) static unsigned char storage[sizeof(Watcher)];
  static Watcher* w = [] {
    auto* p = new (storage) Watcher;
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return p;
  }();
  return *w;
}

void before_fork() { watcher().mu.lock(); }
void after_fork_parent() { watcher().mu.unlock(); }

// The child's copies of the parent's descriptors must not steal the parent's
// inotify events or wake its thread.
void after_fork_child() {
  Watcher& w = watcher();
  w.regs.clear();
  if (w.wake >= 0) close(w.wake);
  w.wake = -1;
  w.running = false;
  w.stop = false;
  w.mu.unlock();
}

std::atomic<uint64_t> g_signals{0};

void wake_locked(Watcher& w) {
  if (w.wake >= 0) eventfd_write(w.wake, 1);
}

// Signals and drops `r` unless it has gone already. True when it was there.
bool fire_locked(Watcher& w, const std::shared_ptr<Registration>& r) {
  const auto it = std::find(w.regs.begin(), w.regs.end(), r);
  if (it == w.regs.end()) return false;
  // Counted before, so whoever sees the event set sees a new count, and
  // after, so whoever read the count between and found it clear looks again.
  g_signals.fetch_add(1);
  os_SetEvent(r->event);
  g_signals.fetch_add(1);
  w.regs.erase(it);
  return true;
}

bool matches(const inotify_event& ev, std::string_view name, uint32_t filter) {
  // The key itself went away, or events were lost: the change may have
  // happened, and nothing more would ever come.
  if ((ev.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) return true;
  if ((filter & REG_NOTIFY_CHANGE_LAST_SET) != 0 && name == osreg::kValuesFile &&
      (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0)
    return true;
  if ((filter & REG_NOTIFY_CHANGE_NAME) != 0 && (ev.mask & IN_ISDIR) != 0 &&
      (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0)
    return true;
  if ((filter & (REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY)) != 0 &&
      (ev.mask & IN_ATTRIB) != 0 && (name.empty() || name == osreg::kValuesFile))
    return true;
  return false;
}

// Reads what is queued; true when an event matches. A read error counts as a
// change, so a registration cannot stay silently dead.
bool drain(const Registration& r) {
  alignas(inotify_event) char buf[8192];
  bool hit = false;
  for (;;) {
    const ssize_t n = read(r.inotify, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return hit || errno != EAGAIN;
    }
    if (n == 0) return true;
    size_t off = 0;
    while (off + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      inotify_event ev;
      memcpy(&ev, buf + off, sizeof(ev));
      const size_t end = off + sizeof(inotify_event) + ev.len;
      if (end > static_cast<size_t>(n)) return true;
      const char* name = buf + off + sizeof(inotify_event);
      if (matches(ev, std::string_view(name, strnlen(name, ev.len)), r.filter)) hit = true;
      off = end;
    }
  }
}

void* watcher_main(void*) {
  Watcher& w = watcher();
  std::vector<std::shared_ptr<Registration>> snapshot;
  std::vector<pollfd> fds;
  for (;;) {
    snapshot.clear();
    fds.clear();
    {
      std::lock_guard<std::mutex> lock(w.mu);
      if (w.stop) break;
      fds.push_back({w.wake, POLLIN, 0});
      for (const auto& r : w.regs) {
        if (!r->async) continue;
        snapshot.push_back(r);
        fds.push_back({r->inotify, POLLIN, 0});
      }
    }
    // The snapshot keeps the descriptors open while they are polled, even
    // when a registration is dropped meanwhile.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      eventfd_t v;
      eventfd_read(fds[0].fd, &v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (drain(*snapshot[i - 1])) {
        std::lock_guard<std::mutex> lock(w.mu);
        fire_locked(w, snapshot[i - 1]);
      }
    }
  }
  return nullptr;
}

void stop_watcher() {
  Watcher& w = watcher();
  pthread_t t;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (!w.running) return;
    w.stop = true;
    wake_locked(w);
    t = w.thread;
  }
  pthread_join(t, nullptr);
  std::lock_guard<std::mutex> lock(w.mu);
  w.running = false;
  w.stop = false;
}

int32_t start_watcher_locked(Watcher& w) {
  if (w.running) return 0;
  if (w.wake < 0) {
    w.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.wake < 0) return os_ErrorFromErrno(errno);
  }
  // The thread takes no signals: they stay with the application's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&w.thread, nullptr, watcher_main, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return oserr::kNotEnoughMemory;
  w.running = true;
  if (!w.exit_handler) {
    w.exit_handler = true;
    atexit(stop_watcher);
  }
  return 0;
}

uint32_t watch_mask(uint32_t filter) {
  uint32_t mask = IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF;
  if ((filter & REG_NOTIFY_CHANGE_LAST_SET) != 0) mask |= IN_CLOSE_WRITE | IN_MOVED_TO;
  if ((filter & REG_NOTIFY_CHANGE_NAME) != 0)
    mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if ((filter & (REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY)) != 0)
    mask |= IN_ATTRIB;
  return mask;
}

int32_t add_watches(const OsRegKey& key, bool subtree, uint32_t filter, int ifd) {
  std::vector<std::string> dirs;
  if (const int32_t rc = osreg::WatchDirectories(key, subtree, &dirs); rc != 0) return rc;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (inotify_add_watch(ifd, dirs[i].c_str(), watch_mask(filter)) >= 0) continue;
    // A subkey that vanished meanwhile is no loss; the key itself is.
    if (i == 0 || errno == ENOSPC || errno == ENOMEM) return os_ErrorFromErrno(errno);
  }
  return 0;
}

int32_t wait_sync(const std::shared_ptr<Registration>& r) {
  Watcher& w = watcher();
  pollfd fds[2] = {{r->inotify, POLLIN, 0}, {r->event, POLLIN, 0}};
  int32_t result = 0;
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = os_ErrorFromErrno(errno);
      break;
    }
    if (fds[1].revents != 0) break;  // the key was closed
    if (fds[0].revents != 0 && drain(*r)) break;
  }
  std::lock_guard<std::mutex> lock(w.mu);
  const auto it = std::find(w.regs.begin(), w.regs.end(), r);
  if (it != w.regs.end()) w.regs.erase(it);
  return result;
}

}  // namespace

namespace osreg {

void NotifyKeyClosed(uint64_t key_id) {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mu);
  std::vector<std::shared_ptr<Registration>> hit;
  for (const auto& r : w.regs)
    if (r->key_id == key_id) hit.push_back(r);
  for (const auto& r : hit) fire_locked(w, r);
  if (!hit.empty()) wake_locked(w);
}

}  // namespace osreg

uint64_t os_RegNotifySignalCount() { return g_signals.load(); }

int32_t os_RegNotifyChangeKeyValue(HKEY key, int watch_subtree, uint32_t filter, int event,
                                   int asynchronous) {
  OsErrorKeeper keep;
  std::shared_ptr<OsRegKey> k;
  if (const int32_t rc = osreg::ResolveKey(key, &k); rc != 0) return rc;
  filter &= ~kThreadAgnostic;
  if (filter == 0 || (filter & ~kKnownFilters) != 0 || (asynchronous != 0 && event < 0))
    return oserr::kInvalidParameter;
  if ((k->sam & KEY_NOTIFY) == 0) return oserr::kAccessDenied;
  if (const int32_t rc = osreg::EnsureRootDir(*k); rc != 0) return rc;

  auto r = std::make_shared<Registration>();
  r->key_id = k->id;
  r->filter = filter;
  r->async = asynchronous != 0;
  r->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (r->inotify < 0) return os_ErrorFromErrno(errno);
  // Our own descriptor on the event: a caller closing its handle early
  // cannot make us write into whatever reuses the number.
  r->event = r->async ? fcntl(event, F_DUPFD_CLOEXEC, 0) : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->event < 0) return os_ErrorFromErrno(errno);
  if (const int32_t rc = add_watches(*k, watch_subtree != 0, filter, r->inotify); rc != 0)
    return rc;

  Watcher& w = watcher();
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (r->async) {
      if (const int32_t rc = start_watcher_locked(w); rc != 0) return rc;
    }
    w.regs.push_back(r);
    wake_locked(w);
  }
  return r->async ? 0 : wait_sync(r);
}
