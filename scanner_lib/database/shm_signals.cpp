// The signal slots and the notification list of database segments: waking
// the processes that wait on a table or asked to hear of its next update,
// claiming and waiting on slots, and subscribing. Signals run under the
// segment's lock, taken here unless the caller holds it.
#include <cstring>

#include "database/shm_segment.h"
#include "database/shm_view_table.h"
#include "database/wake_mailslot.h"
#include "platform/os_error.h"
#include "platform/os_mutex.h"
#include "platform/os_process.h"

namespace {

using namespace shm_views;

constexpr int32_t kListFull = 259;

uint32_t own_pid() { return shm_OwnPid(); }

uint16_t own_pid16() { return shm_OwnPid16(); }

// ---- slot and notification entries ------------------------------------------

size_t slot16(const Layout& lay, uint32_t n) { return lay.S + 6 * (n - 1); }
size_t slot32_nt(const Layout& lay, uint32_t n) { return lay.S + kNtSlots16Bytes + 8 * (n - 1); }
size_t slot32_9x(const Layout& lay, uint32_t n) { return lay.S + 8 * (n - 1); }
size_t note16(const Layout& lay, uint32_t i) { return lay.N + 4 * i; }
size_t note32_nt(const Layout& lay, uint32_t i) { return lay.N + kNtNotes16Bytes + 8 * i; }
size_t note32_9x(const Layout& lay, uint32_t i) { return lay.N + 8 * i; }

// Where a 16-bit pid names the own process, the own (full) pid is meant.
uint32_t target_of16(uint16_t pid16) {
  return pid16 != 0 && pid16 == own_pid16() ? own_pid() : pid16;
}

// Every table update signals every slot, so the choice of skipping the own
// process is made once, not at each entry.
template <bool skip_own>
struct Signaller {
  void* seg;

  void wake16(size_t off) const {
    const uint16_t pid = shm_Load16(seg, off);
    if (skip_own && (pid == 0 || pid == own_pid16())) return;
    if (shm_Load16(seg, off + 2) != 0) {
      wake_Send(target_of16(pid), kWakeSlotSignal);
    } else {
      shm_Store16(seg, off + 4, static_cast<uint16_t>(shm_Load16(seg, off + 4) + 1));
    }
  }
  void wake32(size_t off) const {
    const uint32_t pid = shm_Load32(seg, off);
    if (skip_own && (pid == 0 || pid == own_pid())) return;
    if (shm_Load16(seg, off + 4) != 0) {
      wake_Send(pid, kWakeSlotSignal);
    } else {
      shm_Store16(seg, off + 6, static_cast<uint16_t>(shm_Load16(seg, off + 6) + 1));
    }
  }
  // A notification fires once: the entry is freed as it is sent.
  void post16(size_t off) const {
    const uint16_t pid = shm_Load16(seg, off);
    if (pid == 0 || (skip_own && pid == own_pid16())) return;
    wake_Send(target_of16(pid), static_cast<int16_t>(shm_Load16(seg, off + 2)));
    shm_Store16(seg, off, 0);
  }
  void post32(size_t off) const {
    const uint32_t pid = shm_Load32(seg, off);
    if (pid == 0 || (skip_own && pid == own_pid())) return;
    wake_Send(pid, static_cast<int16_t>(shm_Load16(seg, off + 4)));
    shm_Store32(seg, off, 0);
  }
};

// The bytes of a list of the usual size ORed together sixteen at a time,
// without a call.
template <size_t kBytes>
bool zero_16s(const uint8_t* p) {
  typedef uint64_t Wide __attribute__((vector_size(16)));
  static_assert(kBytes % sizeof(Wide) == 0);
  Wide any = {0, 0};
#pragma GCC unroll 16
  for (size_t i = 0; i < kBytes; i += sizeof(Wide)) {
    Wide w;
    std::memcpy(&w, p + i, sizeof w);
    any |= w;
  }
  return (any[0] | any[1]) == 0;
}

// True when `bytes` bytes at `off` are all zero: a notification list
// without a single subscriber is passed over at once.
bool all_zero(const void* seg, size_t off, size_t bytes) {
  static constexpr uint8_t kZeros[kNtNotes32Bytes] = {};
  static_assert(kNtNotes16Bytes <= sizeof kZeros);
  const auto* p = static_cast<const uint8_t*>(seg) + off;
  if (bytes == kNtNotes32Bytes) return zero_16s<kNtNotes32Bytes>(p);
  return bytes <= sizeof kZeros && std::memcmp(p, kZeros, bytes) == 0;
}

void lower_pending(void* seg) {
  const uint16_t pending = shm_Load16(seg, kOffPendingUpdates);
  if (pending != 0) shm_Store16(seg, kOffPendingUpdates, static_cast<uint16_t>(pending - 1));
}

// Every table update signals slot 0, so the walks are written for it: the
// layout is read into locals first, as a store into the segment may alias
// anything the compiler cannot see is not the segment.
template <bool skip_own>
[[gnu::always_inline]] inline void signal_tables(void* seg, const Layout& layout, uint32_t slot) {
  const Signaller<skip_own> s{seg};
  const Layout lay = layout;
  if (lay.nt) {
    if (slot != 0) {
      if (lay.slots32 == 0) s.wake16(slot16(lay, slot));
      if (slot <= lay.slots32) s.wake32(slot32_nt(lay, slot));
    } else {
      if (lay.slots32 == 0)
        for (uint32_t n = 1; n <= kSignalSlots; ++n) s.wake16(slot16(lay, n));
      const size_t first32 = slot32_nt(lay, 1);
      const size_t end32 = first32 + sizeof(SignalSlot32) * lay.slots32;
      for (size_t off = first32; off != end32; off += sizeof(SignalSlot32)) s.wake32(off);
      if (lay.notes32 == 0 && !all_zero(seg, note16(lay, 0), kNtNotes16Bytes))
        for (uint32_t i = 0; i < kNotifyEntries; ++i) s.post16(note16(lay, i));
      const uint64_t notes32_bytes = sizeof(NotifyEntry32) * lay.notes32;
      if (!all_zero(seg, note32_nt(lay, 0), notes32_bytes))
        for (uint32_t i = 0; i < lay.notes32; ++i) s.post32(note32_nt(lay, i));
    }
  } else if (slot != 0) {
    s.wake32(slot32_9x(lay, slot));
  } else {
    for (uint32_t n = 1; n <= kSignalSlots; ++n) s.wake32(slot32_9x(lay, n));
    if (!all_zero(seg, note32_9x(lay, 0), kNtNotes32Bytes))
      for (uint32_t i = 0; i < kNotifyEntries; ++i) s.post32(note32_9x(lay, i));
  }
}

// The walk of a signal and its pending update given back, under the lock.
[[gnu::always_inline]] inline void signal_and_lower(void* seg, const Layout& lay, uint32_t slot,
                                                   bool skip_own) {
  if (skip_own)
    signal_tables<true>(seg, lay, slot);
  else
    signal_tables<false>(seg, lay, slot);
  lower_pending(seg);
}

void unlock_after_signal(void* seg, OsMutexState* mutex);

// Signals under the lock, taking it unless the caller holds it: a value-store
// write signals while it holds it, and taking it once more would only count
// the depth up and down again. `mutex` is the view's state, NULL while its
// mutex is still to be opened; `lay` NULL when the segment has no valid
// tables.
[[gnu::always_inline]] inline int signal_on(void* seg, OsMutexState* mutex, const Layout* lay,
                                            uint32_t slot, bool skip_own) {
  if (slot > kSignalSlots) return os_Fail(kOutOfRange);
  const bool held = mutex != nullptr && os_PinnedMutexHeldByCaller(mutex);
  if (!held) {
    const int locked = mutex != nullptr
                           ? shm_NoteLocked(seg, os_WaitForPinnedMutex(mutex, kOsInfinite))
                           : shm_Lock(seg);
    if (locked != 0) return -1;
  }
  if (lay == nullptr) {
    if (!held) unlock_after_signal(seg, mutex);
    return os_Fail(kBadArgument);
  }
  signal_and_lower(seg, *lay, slot, skip_own);
  if (held) return 0;
  return mutex != nullptr ? shm_UnlockHeld(seg, mutex) : shm_Unlock(seg);
}

void unlock_after_signal(void* seg, OsMutexState* mutex) {
  if (mutex != nullptr)
    shm_UnlockHeld(seg, mutex);
  else
    shm_Unlock(seg);
}

int signal(void* seg, uint32_t slot, bool skip_own) {
  const ViewEntry* e = seg != nullptr ? view_entry(seg) : nullptr;
  Layout lay{};
  const bool valid = e != nullptr && view_layout(*e, &lay);
  return signal_on(seg, e != nullptr ? e->mutex_state : nullptr, valid ? &lay : nullptr, slot,
                   skip_own);
}

// Subscribes in one table: the own entry, else the first free one.
template <typename Pid, typename Off>
bool subscribe_in(void* seg, uint64_t count, Pid own, Off offset_of, int16_t code) {
  const auto pid_at = [&](uint32_t i) -> Pid {
    if constexpr (sizeof(Pid) == 2)
      return shm_Load16(seg, offset_of(i));
    else
      return shm_Load32(seg, offset_of(i));
  };
  const size_t code_off = sizeof(Pid);
  for (uint32_t i = 0; i < count; ++i) {
    if (pid_at(i) == own) {
      shm_Store16(seg, offset_of(i) + code_off, static_cast<uint16_t>(code));
      return true;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (pid_at(i) != 0) continue;
    if constexpr (sizeof(Pid) == 2)
      shm_Store16(seg, offset_of(i), own);
    else
      shm_Store32(seg, offset_of(i), own);
    shm_Store16(seg, offset_of(i) + code_off, static_cast<uint16_t>(code));
    return true;
  }
  return false;
}

template <typename Pid, typename Off>
bool unsubscribe_in(void* seg, uint64_t count, Pid own, Off offset_of) {
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    if constexpr (sizeof(Pid) == 2) {
      if (shm_Load16(seg, offset_of(i)) != own) continue;
      shm_Store16(seg, offset_of(i), 0);
    } else {
      if (shm_Load32(seg, offset_of(i)) != own) continue;
      shm_Store32(seg, offset_of(i), 0);
    }
    found = true;
  }
  return found;
}

[[gnu::noinline]] int signal_resolved(const ShmResolved* r, uint32_t slot, bool skip_own) {
  if (r == nullptr || r->mutex == nullptr) return os_Fail(kBadArgument);
  return signal_on(r->segment, r->mutex, r->layout_valid ? &r->layout : nullptr, slot, skip_own);
}

}  // namespace

// The usual case first, with nothing else in its frame: a writer that holds
// the lock signals slot 0 of a segment whose tables are valid.
int shm_SignalResolved(const ShmResolved* r, uint32_t slot) {
  if (r != nullptr && r->mutex != nullptr && r->layout_valid && slot == 0 &&
      os_PinnedMutexHeldByCaller(r->mutex)) {
    signal_and_lower(r->segment, r->layout, 0, false);
    return 0;
  }
  return signal_resolved(r, slot, false);
}

int shm_SignalOthersResolved(const ShmResolved* r, uint32_t slot) {
  return signal_resolved(r, slot, true);
}

void shm_SignalHeld(const ShmResolved* r, bool skip_own) {
  signal_and_lower(r->segment, r->layout, 0, skip_own);
}

int shm_BeginUpdate(void* segment) {
  if (shm_Lock(segment) != 0) return -1;
  shm_Store16(segment, kOffPendingUpdates,
              static_cast<uint16_t>(shm_Load16(segment, kOffPendingUpdates) + 1));
  return shm_Unlock(segment);
}

int shm_Signal(void* segment, uint32_t slot) { return signal(segment, slot, false); }

int shm_SignalOthers(void* segment, uint32_t slot) { return signal(segment, slot, true); }

int64_t shm_ClaimSlot(void* segment, uint32_t slot) {
  if (slot > kSignalSlots) return os_Fail(kOutOfRange);
  if (shm_Lock(segment) != 0) return -1;
  Layout lay{};
  if (!view_locked_layout(segment, &lay)) return -1;
  int64_t previous = kSignalSlots;
  const auto take16 = [&](size_t off) {
    shm_Store16(segment, off, own_pid16());
    shm_Store16(segment, off + 2, 0);
    shm_Store16(segment, off + 4, 0);
  };
  const auto take32 = [&](size_t off) {
    shm_Store32(segment, off, own_pid());
    shm_Store16(segment, off + 4, 0);
    shm_Store16(segment, off + 6, 0);
  };
  if (lay.nt) {
    // The 32-bit entries are kept too, so signals reach the full pid.
    if (slot == 0) {
      for (uint32_t n = 1; n <= kSignalSlots; ++n)
        std::memset(static_cast<uint8_t*>(segment) + slot16(lay, n), 0, 6);
      for (uint32_t n = 1; n <= lay.slots32; ++n)
        std::memset(static_cast<uint8_t*>(segment) + slot32_nt(lay, n), 0, 8);
    } else {
      previous = shm_Load16(segment, slot16(lay, slot));
      take16(slot16(lay, slot));
      if (slot <= lay.slots32) {
        const uint32_t prev32 = shm_Load32(segment, slot32_nt(lay, slot));
        if (prev32 != 0) previous = prev32;
        take32(slot32_nt(lay, slot));
      }
    }
  } else if (slot == 0) {
    for (uint32_t n = 1; n <= kSignalSlots; ++n)
      std::memset(static_cast<uint8_t*>(segment) + slot32_9x(lay, n), 0, 8);
  } else {
    previous = shm_Load32(segment, slot32_9x(lay, slot));
    take32(slot32_9x(lay, slot));
  }
  lower_pending(segment);
  if (shm_Unlock(segment) != 0) return -1;
  return previous;
}

int shm_WaitSlot(void* segment, uint32_t slot) {
  if (slot == 0 || slot > kSignalSlots) return os_Fail(kBadArgument);
  ViewEntry e{};
  Layout lay{};
  if (segment == nullptr || !view_lookup(segment, &e) || !view_layout(e, &lay))
    return os_Fail(kBadArgument);
  const uint32_t me = own_pid();
  const uint16_t me16 = own_pid16();
  // The entry signals count into, and the 16-bit twin kept beside it.
  size_t off32 = 0, off16 = 0;
  bool has32 = false, has16 = false;
  if (lay.nt) {
    has16 = true;
    off16 = slot16(lay, slot);
    has32 = slot <= lay.slots32;
    if (has32) off32 = slot32_nt(lay, slot);
  } else {
    has32 = true;
    off32 = slot32_9x(lay, slot);
  }
  const uint16_t pid16 = has16 ? shm_Load16(segment, off16) : 0;
  const uint32_t pid32 = has32 ? shm_Load32(segment, off32) : 0;
  if ((pid16 != 0 && pid16 != me16) || (pid32 != 0 && pid32 != me)) return os_Fail(kOutOfRange);
  const bool free_slot = pid16 == 0 && pid32 == 0;
  if (has16 && (free_slot || pid16 == 0)) {
    shm_Store16(segment, off16, me16);
    shm_Store16(segment, off16 + 2, 0);
    if (free_slot) shm_Store16(segment, off16 + 4, 0);
  }
  if (has32 && (free_slot || pid32 == 0)) {
    shm_Store32(segment, off32, me);
    shm_Store16(segment, off32 + 4, 0);
    if (free_slot) shm_Store16(segment, off32 + 6, 0);
  }
  const size_t pending_off = has32 ? off32 + 6 : off16 + 4;
  const uint16_t pending = shm_Load16(segment, pending_off);
  if (pending != 0) {
    shm_Store16(segment, pending_off, static_cast<uint16_t>(pending - 1));
    return 0;
  }
  if (has16) shm_Store16(segment, off16 + 2, 1);
  if (has32) shm_Store16(segment, off32 + 4, 1);
  wake_WaitTicks(0);
  if (has16) shm_Store16(segment, off16 + 2, 0);
  if (has32) shm_Store16(segment, off32 + 4, 0);
  return 0;
}

int shm_WaitSlotIfPending(void* segment, uint32_t slot) {
  if (slot == 0 || slot > kSignalSlots) return os_Fail(kOutOfRange);
  if (shm_Lock(segment) != 0) return -1;
  const uint16_t pending = shm_Load16(segment, kOffPendingUpdates);
  const int rc = shm_Unlock(segment);
  if (pending == 0) return rc;
  return shm_WaitSlot(segment, slot);
}

int shm_Subscribe(void* segment, int32_t code) {
  if (shm_Lock(segment) != 0) return -1;
  Layout lay{};
  if (!view_locked_layout(segment, &lay)) return -1;
  const auto code16 = static_cast<int16_t>(code);
  bool ok;
  if (lay.nt) {
    const bool ok16 = subscribe_in(
        segment, kNotifyEntries, own_pid16(), [&](uint32_t i) { return note16(lay, i); }, code16);
    ok = lay.notes32 == 0 ? ok16
                          : subscribe_in(
                                segment, lay.notes32, own_pid(),
                                [&](uint32_t i) { return note32_nt(lay, i); }, code16);
  } else {
    ok = subscribe_in(
        segment, kNotifyEntries, own_pid(), [&](uint32_t i) { return note32_9x(lay, i); }, code16);
  }
  const int rc = shm_Unlock(segment);
  if (!ok) return os_Fail(kListFull);
  return rc;
}

int shm_Unsubscribe(void* segment) {
  if (shm_Lock(segment) != 0) return -1;
  Layout lay{};
  if (!view_locked_layout(segment, &lay)) return -1;
  bool found;
  if (lay.nt) {
    found = unsubscribe_in(segment, kNotifyEntries, own_pid16(),
                           [&](uint32_t i) { return note16(lay, i); });
    if (lay.notes32 != 0)
      found = unsubscribe_in(segment, lay.notes32, own_pid(),
                             [&](uint32_t i) { return note32_nt(lay, i); }) ||
              found;
  } else {
    found = unsubscribe_in(segment, kNotifyEntries, own_pid(),
                           [&](uint32_t i) { return note32_9x(lay, i); });
  }
  const int rc = shm_Unlock(segment);
  if (!found) return os_Fail(kBadArgument);
  return rc;
}

