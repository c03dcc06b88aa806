// Named mutexes: a 64-byte file under mutex/ of the object directory holding
// a process-shared, robust, recursive pthread mutex, published whole with
// link(). A holder that dies leaves the mutex abandoned; the next wait
// acquires it and says so.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct OsSecurityAttributes;
struct OsMutexState;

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

// A mutex's state, found once from a handle by a caller that locks it on
// every operation and so need not look the handle up each time. Pinned: it
// stays mapped until the process ends, whatever becomes of the handle. NULL
// with errno for an unknown handle.
OsMutexState* os_PinMutex(int handle);
// os_WaitForMutex, os_ReleaseMutex and os_MutexHeldByCaller on it.
uint32_t os_WaitForPinnedMutex(OsMutexState* state, uint32_t timeout_ms);
int os_ReleasePinnedMutex(OsMutexState* state);
bool os_PinnedMutexHeldByCaller(const OsMutexState* state);

// Handles are closed with os_CloseHandle (os_event.h).
