// Named mutexes: a 64-byte file under mutex/ of the object directory holding
// a process-shared, robust, recursive pthread mutex, published whole with
// link(). A holder that dies leaves the mutex abandoned; the next wait
// acquires it and says so.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/os_event.h"

struct OsSecurityAttributes;

// The file's layout.
struct OsMutexFile {
  char magic[4];     // "VTXM"
  uint32_t version;  // 1, little-endian
  pthread_mutex_t mutex;
  uint8_t reserved[16];  // zero
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(OsMutexFile, magic) == 0);
static_assert(offsetof(OsMutexFile, version) == 4);
static_assert(offsetof(OsMutexFile, mutex) == 8);
static_assert(sizeof(OsMutexFile) == 64);

inline constexpr int32_t kOsErrorNotOwner = 288;  // ERROR_NOT_OWNER

// Opens the mutex `name`, creating it (not owned) when it does not exist.
// The handle, with the last error set to 183 when it existed and to 0 when
// this call created it; or -1 with errno.
int os_CreateMutex(const OsSecurityAttributes* sa, const char* name);

// Opens an existing mutex; never creates (2 when the name does not exist).
// The handle, or -1 with errno.
int os_OpenMutex(const char* name);

// Waits for ownership; recursive per thread. kOsWaitObject0, kOsWaitAbandoned
// (acquired; its previous holder died holding it), kOsWaitTimeout, or
// kOsWaitFailed with errno. timeout kOsInfinite waits without limit.
uint32_t os_WaitForMutex(int handle, uint32_t timeout_ms);

// Gives up one level of ownership. 0, or -1 with errno (288 when the calling
// thread does not hold it).
int os_ReleaseMutex(int handle);

// True when the calling thread holds the mutex.
bool os_MutexHeldByCaller(int handle);

// What this process keeps of one mutex file, shared by all its handles, so
// ownership is known whichever handle a thread uses.
struct OsMutexState {
  OsMutexFile* file = nullptr;
  // Thread holding it, 0 when none. Only the holder stores its own id, so a
  // relaxed read by any other thread can only tell it "not yours": the
  // mutex itself orders everything it guards.
  std::atomic<pid_t> owner{0};
  uint32_t depth = 0;  // touched only by the owner
};

// A mutex's state, found once from a handle by a caller that locks it on
// every operation and so need not look the handle up each time. Pinned: it
// stays mapped until the process ends, whatever becomes of the handle. NULL
// with errno for an unknown handle.
OsMutexState* os_PinMutex(int handle);

// The calling thread's id, read from the system once a thread (a child
// reads it afresh after fork).
inline thread_local pid_t os_tls_thread_id = 0;
pid_t os_ReadThreadId();
inline pid_t os_CurrentThreadId() {
  const pid_t id = os_tls_thread_id;
  return id != 0 ? id : os_ReadThreadId();
}

// os_WaitForMutex, os_ReleaseMutex and os_MutexHeldByCaller on a pinned
// state. Locked at every table update, so the usual case is inline and the
// rest out of line: the result of a wait that did not simply succeed (rc
// from pthread), a wait with a time limit, a release that failed.
uint32_t os_PinnedMutexWaitResult(OsMutexState* state, int rc);
uint32_t os_WaitForPinnedMutexTimed(OsMutexState* state, uint32_t timeout_ms);
int os_ReleasePinnedMutexFailed(int rc);

// After pthread gave the mutex to a thread that did not hold it.
inline void os_PinnedMutexTaken(OsMutexState* state, pid_t self) {
  state->owner.store(self, std::memory_order_relaxed);
  state->depth = 1;
}

// A thread that holds the mutex already only counts one level more: the
// pthread mutex stays taken once, so nesting costs no atomic operation and
// the last release is the one that gives it up. Only the holder stores its
// id, and clears it with the last level.
// The ...By forms are for a caller that takes several locks in a row and
// reads its thread id (`self`, os_CurrentThreadId) once for all of them.
inline uint32_t os_WaitForPinnedMutexBy(OsMutexState* state, pid_t self) {
  if (state->owner.load(std::memory_order_relaxed) == self) {
    ++state->depth;
    return kOsWaitObject0;
  }
  const int rc = pthread_mutex_lock(&state->file->mutex);
  if (rc != 0) return os_PinnedMutexWaitResult(state, rc);
  os_PinnedMutexTaken(state, self);
  return kOsWaitObject0;
}

inline uint32_t os_WaitForPinnedMutex(OsMutexState* state, uint32_t timeout_ms) {
  const pid_t self = os_CurrentThreadId();
  if (timeout_ms != kOsInfinite && state->owner.load(std::memory_order_relaxed) != self)
    return os_WaitForPinnedMutexTimed(state, timeout_ms);
  return os_WaitForPinnedMutexBy(state, self);
}

inline bool os_PinnedMutexHeldBy(const OsMutexState* state, pid_t self) {
  return state->owner.load(std::memory_order_relaxed) == self && state->depth > 0;
}

inline bool os_PinnedMutexHeldByCaller(const OsMutexState* state) {
  return os_PinnedMutexHeldBy(state, os_CurrentThreadId());
}

// For a caller that has just seen os_PinnedMutexHeldByCaller answer true.
inline int os_ReleaseHeldPinnedMutex(OsMutexState* state) {
  if (--state->depth != 0) return 0;
  // Ownership is given up in our books before the lock itself, which another
  // thread may take at once.
  state->owner.store(0, std::memory_order_relaxed);
  const int rc = pthread_mutex_unlock(&state->file->mutex);
  return rc == 0 ? 0 : os_ReleasePinnedMutexFailed(rc);
}

inline int os_ReleasePinnedMutex(OsMutexState* state) {
  if (!os_PinnedMutexHeldByCaller(state)) return os_ReleasePinnedMutexFailed(EPERM);
  return os_ReleaseHeldPinnedMutex(state);
}

// Handles are closed with os_CloseHandle (os_event.h).
