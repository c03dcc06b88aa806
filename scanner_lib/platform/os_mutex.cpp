#include "platform/os_mutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_handle_state.h"
#include "platform/os_objdir.h"
#include "platform/os_security.h"
#include "platform/os_tmpfile.h"

namespace {

constexpr char kMagic[4] = {'V', 'T', 'X', 'M'};
constexpr uint32_t kVersion = 1;

// One per mutex file mapped by this process.
struct MutexObject : OsMutexState {
  std::pair<dev_t, ino_t> key;
  uint32_t handles = 0;  // open handles on it, under g_lock
};

std::mutex g_lock;
std::unordered_map<int, std::shared_ptr<MutexObject>> g_handles;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MutexObject>> g_objects;
// Objects pinned for callers that keep the state itself: mapped until the
// process ends, whatever becomes of their handles.
std::vector<std::shared_ptr<MutexObject>> g_pinned;

// Every wait and release looks its handle up, a segment lock pair three
// times, so each thread keeps the objects it found. Any change to the
// handle table moves the generation on, which empties the copies; a copy
// keeps its object mapped until then, as a waiter's own reference does.
std::atomic<uint64_t> g_handles_generation{1};

constexpr size_t kHandleCacheSize = 8;
struct HandleCache {
  uint64_t generation = 0;
  size_t count = 0;
  size_t next = 0;  // the slot a new copy takes once all are used
  int handles[kHandleCacheSize];
  std::shared_ptr<MutexObject> objects[kHandleCacheSize];
};
thread_local HandleCache t_handle_cache;

pid_t self_tid() { return os_CurrentThreadId(); }

// g_lock is held across fork(), so a child never inherits it taken by
// another thread. The child's only thread is the one that forked, whose
// cached id is the parent's.
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork([] { g_lock.lock(); }, [] { g_lock.unlock(); },
                   [] {
                     os_tls_thread_id = 0;
                     g_lock.unlock();
                   });

// Under g_lock.
void handles_changed_locked() { g_handles_generation.fetch_add(1, std::memory_order_release); }

// The look-up that misses the thread's copies; out of line, so the hit
// path stays a few instructions.
[[gnu::noinline]] MutexObject* find_slow(int handle, uint64_t generation) {
  HandleCache& cache = t_handle_cache;
  if (cache.generation != generation) {
    for (size_t i = 0; i < cache.count; ++i) cache.objects[i].reset();
    cache.generation = generation;
    cache.count = 0;
    cache.next = 0;
  }
  std::shared_ptr<MutexObject> obj;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end()) return nullptr;
    obj = it->second;
  }
  // A change since the generation was read shows at the next look-up.
  size_t slot = cache.count;
  if (slot < kHandleCacheSize) {
    ++cache.count;
  } else {
    slot = cache.next;
    cache.next = (cache.next + 1) % kHandleCacheSize;
  }
  cache.handles[slot] = handle;
  cache.objects[slot] = std::move(obj);
  return cache.objects[slot].get();
}

// The object of a handle, valid for the calling thread until its next
// look-up: its cache holds a reference.
inline MutexObject* find(int handle) {
  HandleCache& cache = t_handle_cache;
  const uint64_t generation = g_handles_generation.load(std::memory_order_acquire);
  if (cache.generation == generation) {
    for (size_t i = 0; i < cache.count; ++i)
      if (cache.handles[i] == handle) return cache.objects[i].get();
  }
  return find_slow(handle, generation);
}

void store_le32(void* dst, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  std::memcpy(dst, b, 4);
}

uint32_t load_le32(const void* src) {
  uint8_t b[4];
  std::memcpy(b, src, 4);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void unmap_object(MutexObject* obj) {
  if (obj->file != nullptr) munmap(obj->file, sizeof(OsMutexFile));
  delete obj;
}

// Registers an open descriptor of a mutex file as a handle.
int adopt(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    OsErrorKeeper keep;
    os_SetErrorFromErrno();
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(OsMutexFile))) {
    close(fd);
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> hold(g_lock);
  std::shared_ptr<MutexObject> obj;
  const auto it = g_objects.find(key);
  if (it != g_objects.end()) obj = it->second.lock();
  if (obj == nullptr) {
    void* view = mmap(nullptr, sizeof(OsMutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      OsErrorKeeper keep;
      os_SetErrorFromErrno();
      close(fd);
      return -1;
    }
    auto* file = static_cast<OsMutexFile*>(view);
    if (std::memcmp(file->magic, kMagic, 4) != 0 || load_le32(&file->version) != kVersion) {
      munmap(view, sizeof(OsMutexFile));
      close(fd);
      os_SetError(oserr::kInvalidHandle);
      return -1;
    }
    obj = std::shared_ptr<MutexObject>(new MutexObject, unmap_object);
    obj->file = file;
    obj->key = key;
    g_objects[key] = obj;
  }
  ++obj->handles;
  g_handles[fd] = std::move(obj);
  handles_changed_locked();
  return fd;
}

// Lays out a new mutex file in the temporary file.
int lay_out(OsTmpFile* tmp) {
  if (os_TmpFileReserve(tmp, sizeof(OsMutexFile)) != 0) return -1;
  void* view = mmap(nullptr, sizeof(OsMutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, tmp->fd, 0);
  if (view == MAP_FAILED) {
    os_SetErrorFromErrno();
    return -1;
  }
  auto* file = static_cast<OsMutexFile*>(view);
  std::memset(file, 0, sizeof *file);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(&file->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc == 0) {
    store_le32(&file->version, kVersion);
    std::memcpy(file->magic, kMagic, 4);
  }
  munmap(view, sizeof(OsMutexFile));
  if (rc != 0) {
    os_SetError(os_ErrorFromErrno(rc));
    return -1;
  }
  return 0;
}

int open_existing(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

bool os_ReleaseMutexState(int fd) {
  std::shared_ptr<MutexObject> obj;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_handles.find(fd);
    if (it == g_handles.end()) return false;
    obj = std::move(it->second);
    g_handles.erase(it);
    handles_changed_locked();
    if (--obj->handles == 0) g_objects.erase(obj->key);
    close(fd);
  }
  return true;
}

int os_CreateMutex(const OsSecurityAttributes* sa, const char* name) {
  if (sa == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  std::string path;
  if (os_ObjectPath(OsObjectType::kMutex, name, sa, &path) != 0) return -1;
  // Another creator may publish between our open and our link; then open
  // what it published.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = open_existing(path);
    if (fd >= 0) {
      const int handle = adopt(fd);
      if (handle >= 0) os_SetLastError(oserr::kAlreadyExists);
      return handle;
    }
    if (errno != ENOENT) {
      os_SetErrorFromErrno();
      return -1;
    }
    OsTmpFile tmp;
    if (os_TmpFileCreate(path, sa, &tmp) != 0) return -1;
    if (lay_out(&tmp) != 0 || os_TmpFilePublish(&tmp, path) != 0) {
      const int32_t code = os_GetLastError();
      os_TmpFileDiscard(&tmp);
      if (code == oserr::kAlreadyExists) continue;
      os_SetError(code);
      return -1;
    }
    const int handle = adopt(tmp.fd);
    if (handle >= 0) os_SetLastError(0);
    return handle;
  }
  os_SetError(oserr::kAccessDenied);
  return -1;
}

int os_OpenMutex(const char* name) {
  std::string path;
  if (os_ObjectPath(OsObjectType::kMutex, name, nullptr, &path) != 0) return -1;
  const int fd = open_existing(path);
  if (fd < 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return adopt(fd);
}

OsMutexState* os_PinMutex(int handle) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_handles.find(handle);
  if (it == g_handles.end()) {
    os_SetError(oserr::kInvalidHandle);
    return nullptr;
  }
  for (const auto& pinned : g_pinned)
    if (pinned == it->second) return pinned.get();
  g_pinned.push_back(it->second);
  return it->second.get();
}

uint32_t os_WaitForMutex(int handle, uint32_t timeout_ms) {
  MutexObject* const obj = find(handle);
  if (obj == nullptr) {
    os_SetError(oserr::kInvalidHandle);
    return kOsWaitFailed;
  }
  return os_WaitForPinnedMutex(obj, timeout_ms);
}

// gettid() is a system call, and every wait and release asks for it.
pid_t os_ReadThreadId() {
  os_tls_thread_id = gettid();
  return os_tls_thread_id;
}

uint32_t os_WaitForPinnedMutexTimed(OsMutexState* obj, uint32_t timeout_ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return os_PinnedMutexWaitResult(
      obj, pthread_mutex_clocklock(&obj->file->mutex, CLOCK_MONOTONIC, &deadline));
}

uint32_t os_PinnedMutexWaitResult(OsMutexState* obj, int rc) {
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&obj->file->mutex);
    obj->owner.store(self_tid(), std::memory_order_relaxed);
    obj->depth = 1;
    return kOsWaitAbandoned;
  }
  if (rc == ETIMEDOUT) return kOsWaitTimeout;
  if (rc != 0) {
    os_SetError(rc == ENOTRECOVERABLE ? oserr::kInvalidHandle : os_ErrorFromErrno(rc));
    return kOsWaitFailed;
  }
  os_PinnedMutexTaken(obj, self_tid());
  return kOsWaitObject0;
}

int os_ReleaseMutex(int handle) {
  MutexObject* const obj = find(handle);
  if (obj == nullptr) {
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  return os_ReleasePinnedMutex(obj);
}

int os_ReleasePinnedMutexFailed(int rc) {
  os_SetError(rc == EPERM ? kOsErrorNotOwner : os_ErrorFromErrno(rc));
  return -1;
}

bool os_MutexHeldByCaller(int handle) {
  const MutexObject* const obj = find(handle);
  return obj != nullptr && os_PinnedMutexHeldByCaller(obj);
}
