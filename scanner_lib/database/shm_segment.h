// Shared-memory segments of the runtime database: opening and creating them
// by name, the recursive cross-process lock (the named mutex
// `Global\Global\<name>.mut` of each segment), the signal slots and the
// notification list kept in the segment, bounded copies, and the process's
// table of mapped segments. The signals and subscriptions are kept in
// shm_signals.cpp, beside the table and the lock in shm_segment.cpp.
//
// A segment is passed as the address of its view (its SegmentHeader). Views
// are mapped once per process and stay mapped until it ends. Which layout of
// the slot tables a process reads is decided by the platform (NT or 9x).
// Every header field read from a segment is checked against the real size of
// the mapping before use; a segment that fails is refused with errno 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "database/shm_layout.h"
#include "platform/os_error.h"
#include "platform/os_mutex.h"

// What shm_OpenSegment and shm_CreateSegment return on failure.
#define SHM_FAILED (reinterpret_cast<void*>(-1))

// The existing segment `name` (1 to 31 characters), mapped whole; SHM_FAILED
// with errno (0 for a name of 32 characters or more, a malformed segment or
// one that does not exist). Never creates.
void* shm_OpenSegment(const char* name);

// A new zeroed segment of 108 + size bytes with its SegmentHeader, published
// whole. SHM_FAILED with errno (183 when it exists; 0 for a long name).
void* shm_CreateSegment(const char* name, uint32_t size);

// The database segment `name` with data length L: an existing one is
// returned as it is (whatever its length); else its mutex is created and the
// segment laid out for the platform. NULL with errno (112 when the object
// directory has no room; a mutex made by the failed call is removed again).
void* shm_CreateDatabase(const char* name, uint32_t data_length);

// Removes the named objects of a database segment (its mapping and its
// mutex) from the object directory, as the creator of a layout that failed
// half-way does. What this and other processes mapped stays valid; this
// process must not create the name again. 0, or -1 with errno of the first
// removal that failed.
int shm_RemoveDatabase(const char* name);

// The recursive cross-process lock. 0, or -1 with errno (0 for a bad
// segment).
int shm_Lock(void* segment);
int shm_Unlock(void* segment);

// A segment found once, for a caller that locks and signals the same
// segments at every write: what the view table keeps of it, so the lock,
// unlock and signal below need not search the table again. Filled by
// shm_Resolve for a database segment this process mapped; its mutex is
// opened then if it was not yet. Valid for the life of the process, as
// views are.
struct ShmResolved {
  void* segment;
  OsMutexState* mutex;
  int64_t data_length;
  bool layout_valid;  // the tables as this process's platform reads them
  ShmTableLayout layout;
};
// 0, or -1 with errno (0 for a bad segment; the mutex's open failure).
int shm_Resolve(void* segment, ShmResolved* out);
// shm_Lock, shm_Unlock, shm_Signal and shm_SignalOthers on it. A lock pair
// is taken at every table update, so it is inline (below).
inline int shm_LockResolved(const ShmResolved* r);
inline int shm_UnlockResolved(const ShmResolved* r);
int shm_SignalResolved(const ShmResolved* r, uint32_t slot);
int shm_SignalOthersResolved(const ShmResolved* r, uint32_t slot);
// Slot 0 signalled by a writer that has taken the lock itself and found
// the tables valid (`layout_valid`), as a value write does at its end: the
// walk and the pending count alone, nothing checked again.
void shm_SignalHeld(const ShmResolved* r, bool skip_own);

// One more pending update, under the lock. 0 or -1.
int shm_BeginUpdate(void* segment);

// Wakes the signal slot (1 to 10) or, for 0, every slot and the notification
// list; then one pending update less. 0, or -1 with errno (67 for a slot
// above 10). SignalOthers passes over the entries of the own process.
int shm_Signal(void* segment, uint32_t slot);
int shm_SignalOthers(void* segment, uint32_t slot);

// Takes the slot (1 to 10) for this process: its previous owner's pid; for
// slot 0 clears every slot and returns 10. -1 with errno.
int64_t shm_ClaimSlot(void* segment, uint32_t slot);

// Waits on a slot (1 to 10) until it is signalled: returns at once for a
// signal counted while nobody waited, else waits for the process's next
// wake-up code. 0, or -1 with errno (0 for a bad slot, 67 for a slot of
// another process). Runs without the lock.
int shm_WaitSlot(void* segment, uint32_t slot);
// shm_WaitSlot only when updates are pending. Bad slot: errno 67.
int shm_WaitSlotIfPending(void* segment, uint32_t slot);

// Asks for `code` (16 bits, sign-extended when sent) at the next signal of
// slot 0; once. 0, or -1 (errno 259 when the list is full).
int shm_Subscribe(void* segment, int32_t code);
// Withdraws the own subscriptions. 0, or -1 when there were none.
int shm_Unsubscribe(void* segment);

// Copies between the caller's buffer and data bytes [offset, offset + count)
// under the lock. 0, or -1 with errno (67 when the range exceeds L).
int shm_ReadData(void* segment, void* destination, uint32_t count, uint32_t offset);
int shm_WriteData(void* segment, const void* source, uint32_t count, uint32_t offset);

// Copies count bytes; 0.
int shm_CopyBytes(const void* source, void* destination, uint32_t count);

// "Global\<name>.mut" in a process-wide buffer of 50 bytes, valid until the
// next call; NULL with errno 0 for a name of 32 characters or more.
const char* shm_MutexName(const char* segment_name);

// Waits for the segment's mutex without time limit, opening it at first use
// under the name kept in the view table: kOsWaitObject0, kOsWaitAbandoned, or
// kOsWaitFailed with errno.
uint32_t shm_AcquireMutex(void* segment);
// 0, or -1 with errno.
int shm_ReleaseMutex(void* segment);

// The view table. RegisterView does nothing for a name already present.
int shm_RegisterView(const char* name, void* view);
void* shm_FindView(const char* name);
// The view's mutex handle, or -1 when the view is unknown or has none.
int shm_GetViewMutex(const void* view);
// Stores the handle when the entry has none yet. 0, or -1 for an unknown view.
int shm_SetViewMutex(const void* view, int mutex);

// The data length L of a database segment, checked against the mapping, or
// -1 with errno 0.
int64_t shm_GetDataLength(const void* segment);

// ---- the lock's usual case, inline ------------------------------------------

// The own process id, read from the system once (and again in a forked
// child, which sets it back to 0).
inline std::atomic<uint32_t> shm_own_pid{0};
uint32_t shm_ReadOwnPid();
inline uint32_t shm_OwnPid() {
  const uint32_t pid = shm_own_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : shm_ReadOwnPid();
}
inline uint16_t shm_OwnPid16() { return static_cast<uint16_t>(shm_OwnPid() & 0xFFFF); }

// Who takes a lock: the calling thread, and the low 16 bits of its process
// id that the segment's owner field holds. A writer that takes several locks
// in a row reads them once, for the ...By forms below.
struct ShmLocker {
  pid_t thread;
  uint16_t pid16;
};
inline ShmLocker shm_Locker() { return {os_CurrentThreadId(), shm_OwnPid16()}; }

// After a wait for a segment's mutex: owner and depth are bookkeeping for
// other processes to read. After an abandoned mutex they describe the dead
// holder, so they start afresh. 0, or -1 for a wait that failed.
inline int shm_NoteLockedBy(void* segment, uint32_t wait_result, uint16_t me) {
  if (wait_result != kOsWaitObject0 && wait_result != kOsWaitAbandoned) return -1;
  if (wait_result == kOsWaitObject0 && shm_Load16(segment, kOffLockOwner) == me) {
    shm_Store32(segment, kOffLockDepth, shm_Load32(segment, kOffLockDepth) + 1);
  } else {
    shm_Store16(segment, kOffLockOwner, me);
    shm_Store32(segment, kOffLockDepth, 1);
  }
  return 0;
}
inline int shm_NoteLocked(void* segment, uint32_t wait_result) {
  return shm_NoteLockedBy(segment, wait_result, shm_OwnPid16());
}

// One level of the lock given up by a thread that holds it.
inline int shm_UnlockHeldBy(void* segment, OsMutexState* mutex, ShmLocker who) {
  if (mutex == nullptr) return os_Fail(oserr::kInvalidHandle);
  // A thread that does not hold the lock must not touch the bookkeeping.
  if (!os_PinnedMutexHeldBy(mutex, who.thread)) return os_Fail(kOsErrorNotOwner);
  if (shm_Load16(segment, kOffLockOwner) == who.pid16) {
    const uint32_t depth = shm_Load32(segment, kOffLockDepth);
    const uint32_t left = depth > 0 ? depth - 1 : 0;
    shm_Store32(segment, kOffLockDepth, left);
    if (left == 0) shm_Store16(segment, kOffLockOwner, 0);
  }
  return os_ReleaseHeldPinnedMutex(mutex);
}
inline int shm_UnlockHeld(void* segment, OsMutexState* mutex) {
  return shm_UnlockHeldBy(segment, mutex, shm_Locker());
}

inline int shm_LockResolvedBy(const ShmResolved* r, ShmLocker who) {
  if (r == nullptr || r->mutex == nullptr) return os_Fail(0);
  return shm_NoteLockedBy(r->segment, os_WaitForPinnedMutexBy(r->mutex, who.thread), who.pid16);
}
inline int shm_UnlockResolvedBy(const ShmResolved* r, ShmLocker who) {
  if (r == nullptr) return os_Fail(0);
  return shm_UnlockHeldBy(r->segment, r->mutex, who);
}

inline int shm_LockResolved(const ShmResolved* r) { return shm_LockResolvedBy(r, shm_Locker()); }
inline int shm_UnlockResolved(const ShmResolved* r) { return shm_UnlockResolvedBy(r, shm_Locker()); }
