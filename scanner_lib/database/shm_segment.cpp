#include "database/shm_segment.h"
#include "database/shm_view_table.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "database/platform_info.h"
#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mutex.h"
#include "platform/os_objdir.h"
#include "platform/os_process.h"
#include "platform/os_section.h"

namespace {

using namespace shm_views;

constexpr size_t kViewTableGrowth = 20;
constexpr size_t kMaxNameLength = kSegmentNameSize - 1;


// ---- own process id, read again in a forked child -------------------------

void forget_pid_in_child() { shm_own_pid.store(0); }

// ---- the view table ---------------------------------------------------------


std::mutex g_views_lock;
ViewEntry* g_views = nullptr;
size_t g_view_count = 0;
size_t g_view_capacity = 0;

// Held across fork(), so a child never inherits it taken by another thread.
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(
    [] { g_views_lock.lock(); }, [] { g_views_lock.unlock(); }, [] { g_views_lock.unlock(); });

// Makes room for one more entry. A failed growth leaves the table as it was.
bool reserve_entry_locked() {
  if (g_view_count < g_view_capacity) return true;
  auto* grown = new (std::nothrow) ViewEntry[g_view_capacity + kViewTableGrowth];
  if (grown == nullptr) return false;
  std::memset(static_cast<void*>(grown), 0,
              sizeof(ViewEntry) * (g_view_capacity + kViewTableGrowth));
  if (g_view_count != 0)
    std::memcpy(static_cast<void*>(grown), g_views, sizeof(ViewEntry) * g_view_count);
  delete[] g_views;
  g_views = grown;
  g_view_capacity += kViewTableGrowth;
  return true;
}

ViewEntry* find_name_locked(const char* name) {
  for (size_t i = 0; i < g_view_count; ++i)
    if (std::strncmp(g_views[i].name, name, kSegmentNameSize) == 0) return &g_views[i];
  return nullptr;
}

ViewEntry* find_view_locked(const void* view) {
  for (size_t i = 0; i < g_view_count; ++i)
    if (g_views[i].view == view) return &g_views[i];
  return nullptr;
}

// Every lock, unlock and signal looks its view up several times, so each
// thread keeps copies of the entries it found. Entries are never removed;
// any change to the table moves the generation on, which empties the copies.
std::atomic<uint64_t> g_views_generation{1};

void table_changed_locked() { g_views_generation.fetch_add(1, std::memory_order_release); }

// Hashed by the view's address, with a short probe: views are page-aligned
// mappings, a process maps a few dozen.
constexpr size_t kLookupCacheSize = 64;
constexpr size_t kLookupProbes = 4;
// Trivial, so the thread's copy needs no construction on first use: thread
// storage starts zeroed, and generation 0 is never current.
struct LookupCache {
  uint64_t generation;
  // The slot found last: a lock, its signal and its unlock ask for the
  // same view one after the other.
  size_t last;
  const void* views[kLookupCacheSize];
  ViewEntry entries[kLookupCacheSize];
};
thread_local LookupCache t_lookups;

size_t cache_slot(const void* view) {
  const uint64_t page = reinterpret_cast<uintptr_t>(view) >> 12;
  return static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> 58);  // 6 bits
}

bool data_length(const void* seg, size_t mapped, uint32_t* length);
bool read_layout_for(const void* seg, size_t mapped, bool nt, Layout* out);

// A handle that is no mutex's leaves the state unknown: locks then fail.
void set_mutex_locked(ViewEntry& e, int mutex) {
  const OsErrorKeeper keep;
  e.mutex = mutex;
  e.mutex_state = mutex >= 0 ? os_PinMutex(mutex) : nullptr;
}

// Caller has reserved an entry.
void add_entry_locked(const char* name, void* view, size_t size, int mutex) {
  ViewEntry& e = g_views[g_view_count++];
  std::memset(e.name, 0, sizeof e.name);
  std::strncpy(e.name, name, kMaxNameLength);
  e.view = view;
  e.size = size;
  set_mutex_locked(e, mutex);
  uint32_t L = 0;
  e.data_length = data_length(view, size, &L) ? int64_t{L} : -1;
  for (int nt = 0; nt < 2; ++nt)
    e.layout_valid[nt] = read_layout_for(view, size, nt != 0, &e.layouts[nt]);
  table_changed_locked();
}

// The look-up that misses the thread's copies: from the table, under its
// lock. Kept out of line so the hit path stays a few instructions.
[[gnu::noinline]] const ViewEntry* find_entry_slow(const void* view, uint64_t generation) {
  LookupCache& cache = t_lookups;
  const size_t home = cache_slot(view);
  if (cache.generation != generation) {
    std::memset(static_cast<void*>(cache.views), 0, sizeof cache.views);
    cache.generation = generation;
  }
  std::lock_guard<std::mutex> hold(g_views_lock);
  const ViewEntry* e = find_view_locked(view);
  if (e == nullptr) return nullptr;
  // A free slot of the probe, else the home slot. A change since the
  // generation was read shows at the next look-up.
  size_t slot = home;
  for (size_t i = 0; i < kLookupProbes; ++i) {
    const size_t probe = (home + i) % kLookupCacheSize;
    if (cache.views[probe] == nullptr) {
      slot = probe;
      break;
    }
  }
  cache.views[slot] = view;
  cache.entries[slot] = *e;
  cache.last = slot;
  return &cache.entries[slot];
}

// The entry of a view, valid until the calling thread's next look-up; NULL
// for a view not in the table.
inline const ViewEntry* find_entry(const void* view) {
  LookupCache& cache = t_lookups;
  const uint64_t generation = g_views_generation.load(std::memory_order_acquire);
  if (cache.generation == generation && view != nullptr) {
    if (cache.views[cache.last] == view) return &cache.entries[cache.last];
    const size_t home = cache_slot(view);
    for (size_t i = 0; i < kLookupProbes; ++i) {
      const size_t slot = (home + i) % kLookupCacheSize;
      if (cache.views[slot] == view) {
        cache.last = slot;
        return &cache.entries[slot];
      }
      if (cache.views[slot] == nullptr) break;
    }
  }
  return find_entry_slow(view, generation);
}

bool lookup(const void* view, ViewEntry* out) {
  const ViewEntry* e = find_entry(view);
  if (e == nullptr) return false;
  *out = *e;
  return true;
}

bool name_too_long(const char* name) {
  return name == nullptr || strnlen(name, kSegmentNameSize) > kMaxNameLength;
}

// ---- layout checks ----------------------------------------------------------

// The segment head of a view: magic, head size, name offset and size fit.
bool head_valid(const void* seg, size_t mapped) {
  if (mapped < kSegmentHeadSize) return false;
  if (shm_Load16(seg, 0) != kSegmentMagic) return false;
  if (shm_Load32(seg, 32) != kSegmentHeadSize || shm_Load32(seg, 8) != kSegmentNameOffset)
    return false;
  return uint64_t{kSegmentHeadSize} + shm_Load32(seg, 4) <= mapped;
}

// End of the segment (108 + size) when it holds a database header.
bool database_end(const void* seg, size_t mapped, uint64_t* end) {
  if (!head_valid(seg, mapped)) return false;
  *end = uint64_t{kSegmentHeadSize} + shm_Load32(seg, 4);
  return *end >= kDatabaseDataOffset;
}

bool data_length(const void* seg, size_t mapped, uint32_t* length) {
  uint64_t end = 0;
  if (!database_end(seg, mapped, &end)) return false;
  const uint32_t L = shm_Load32(seg, kOffDataLength);
  if (uint64_t{kDatabaseDataOffset} + L > end) return false;
  *length = L;
  return true;
}

// Reads and checks the whole table layout as a platform reads it.
bool read_layout_for(const void* seg, size_t mapped, bool nt, Layout* out) {
  uint64_t end = 0;
  if (!database_end(seg, mapped, &end)) return false;
  const uint64_t size = shm_Load32(seg, 4);
  Layout lay{};
  lay.nt = nt;
  lay.L = shm_Load32(seg, kOffDataLength);
  lay.S = shm_Load32(seg, kOffSlotTable);
  lay.N = shm_Load32(seg, kOffNotifyList);
  if (uint64_t{kDatabaseDataOffset} + lay.L > end || lay.S < uint64_t{kDatabaseDataOffset} + lay.L)
    return false;
  if (lay.nt) {
    if (lay.N < lay.S + kNtSlots16Bytes) return false;
    lay.slots32 = (lay.N - lay.S - kNtSlots16Bytes) / sizeof(SignalSlot32);
    const uint64_t fixed = 8 * lay.slots32 + (lay.L % 2) + lay.L + kNtFixedPart;
    if (size < fixed) return false;
    lay.notes32 = (size - fixed) / sizeof(NotifyEntry32);
    if (lay.N + kNtNotes16Bytes + sizeof(NotifyEntry32) * lay.notes32 > end) return false;
  } else {
    if (lay.N < lay.S + kNtSlots32Bytes) return false;
    if (lay.N + kNtNotes32Bytes > end) return false;
    lay.slots32 = kSignalSlots;
    lay.notes32 = kNotifyEntries;
  }
  *out = lay;
  return true;
}

// The layout of an entry for this process's platform. A segment made
// without tables may have been laid out by its creator since: it is read
// afresh until it holds a valid one.
bool entry_layout(const ViewEntry& e, Layout* out) {
  const bool nt = os_GetPlatformId() == kPlatformNt;
  if (!e.layout_valid[nt]) return read_layout_for(e.view, e.size, nt, out);
  *out = e.layouts[nt];
  return true;
}

// The entry of a known view with its real mapped size, a valid head and a
// database header, or NULL; valid until the thread's next look-up.
const ViewEntry* checked_segment(const void* seg) {
  const ViewEntry* e = seg != nullptr ? find_entry(seg) : nullptr;
  return e != nullptr && e->data_length >= 0 ? e : nullptr;
}

// Under the lock: the checked layout, or the lock released and errno 0.
bool locked_layout(void* seg, Layout* lay) {
  const ViewEntry* e = find_entry(seg);
  if (e != nullptr && entry_layout(*e, lay)) return true;
  shm_Unlock(seg);
  os_SetError(kBadArgument);
  return false;
}

struct CreateLayout {
  const char* name;
  uint32_t size;
  bool database;
  uint32_t L, S, N;
};

void lay_out_segment(void* view, size_t, void* context) {
  const auto* c = static_cast<const CreateLayout*>(context);
  shm_Store16(view, 0, kSegmentMagic);
  shm_Store32(view, 4, c->size);
  shm_Store32(view, 8, kSegmentNameOffset);
  shm_Store32(view, 32, kSegmentHeadSize);
  std::strncpy(static_cast<char*>(view) + kSegmentNameOffset, c->name, kMaxNameLength);
  if (c->database) {
    shm_Store32(view, kOffDataLength, c->L);
    shm_Store32(view, kOffSlotTable, c->S);
    shm_Store32(view, kOffNotifyList, c->N);
  }
}

void* create_segment(const CreateLayout& layout, int mutex) {
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr) return SHM_FAILED;
  std::lock_guard<std::mutex> hold(g_views_lock);
  // Room first: a published segment must not lack its entry.
  if (!reserve_entry_locked()) {
    os_SetError(oserr::kNotEnoughMemory);
    return SHM_FAILED;
  }
  const std::string object = std::string("Global\\") + layout.name;
  OsSection section{};
  if (os_CreateSection(object.c_str(), size_t{kSegmentHeadSize} + layout.size, sa, lay_out_segment,
                       const_cast<CreateLayout*>(&layout), &section) != 0)
    return SHM_FAILED;
  add_entry_locked(layout.name, section.view, section.size, mutex);
  return section.view;
}

}  // namespace

namespace shm_views {

const ViewEntry* view_entry(const void* view) { return find_entry(view); }
bool view_lookup(const void* view, ViewEntry* out) { return lookup(view, out); }
bool view_layout(const ViewEntry& e, Layout* out) { return entry_layout(e, out); }
bool view_locked_layout(void* seg, Layout* lay) { return locked_layout(seg, lay); }

}  // namespace shm_views

void* shm_OpenSegment(const char* name) {
  if (name_too_long(name)) {
    os_SetError(kBadArgument);
    return SHM_FAILED;
  }
  {
    std::lock_guard<std::mutex> hold(g_views_lock);
    if (const ViewEntry* e = find_name_locked(name)) return e->view;
  }
  const std::string object = std::string("Global\\") + name;
  OsSection section{};
  if (os_OpenSection(object.c_str(), &section) != 0) {
    // Opening never creates; a segment that is not there is errno 0.
    if (errno == oserr::kFileNotFound) os_SetError(kBadArgument);
    return SHM_FAILED;
  }
  if (!head_valid(section.view, section.size)) {
    os_CloseSection(&section);
    os_SetError(kBadArgument);
    return SHM_FAILED;
  }
  std::lock_guard<std::mutex> hold(g_views_lock);
  if (const ViewEntry* e = find_name_locked(name)) {  // another thread was quicker
    os_CloseSection(&section);
    return e->view;
  }
  if (!reserve_entry_locked()) {
    os_CloseSection(&section);
    os_SetError(oserr::kNotEnoughMemory);
    return SHM_FAILED;
  }
  add_entry_locked(name, section.view, section.size, -1);
  return section.view;
}

void* shm_CreateSegment(const char* name, uint32_t size) {
  if (name_too_long(name)) {
    os_SetError(kBadArgument);
    return SHM_FAILED;
  }
  if (size > UINT32_MAX - kSegmentHeadSize) {
    os_SetError(oserr::kInvalidParameter);
    return SHM_FAILED;
  }
  return create_segment(CreateLayout{name, size, false, 0, 0, 0}, -1);
}

void* shm_CreateDatabase(const char* name, uint32_t data_length) {
  if (name_too_long(name)) {
    os_SetError(kBadArgument);
    return nullptr;
  }
  void* existing = shm_OpenSegment(name);
  if (existing != SHM_FAILED) return existing;

  const bool nt = os_GetPlatformId() == kPlatformNt;
  const uint64_t L = data_length;
  const uint64_t rounded = nt ? L + L % 2 : (L + 3) / 4 * 4;
  const uint64_t size = rounded + (nt ? kNtTablesSize : k9xTablesSize);
  const uint64_t S = kDatabaseDataOffset + rounded;
  const uint64_t N = S + (nt ? kNtSlots16Bytes + kNtSlots32Bytes : kNtSlots32Bytes);
  if (size > UINT32_MAX - kSegmentHeadSize) {
    os_SetError(oserr::kInvalidParameter);
    return nullptr;
  }
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr) return nullptr;
  const std::string mutex_name = std::string("Global\\") + shm_MutexName(name);
  const int mutex = os_CreateMutex(sa, mutex_name.c_str());
  if (mutex < 0) return nullptr;
  const bool made_mutex = os_GetLastError() != oserr::kAlreadyExists;
  void* view = create_segment(CreateLayout{name, static_cast<uint32_t>(size), true, data_length,
                                           static_cast<uint32_t>(S), static_cast<uint32_t>(N)},
                              mutex);
  if (view == SHM_FAILED) {
    OsErrorKeeper keep;
    os_CloseHandle(mutex);
    // A Windows mutex goes with its last handle; ours is a file.
    if (made_mutex) os_RemoveObject(OsObjectType::kMutex, mutex_name.c_str());
    return nullptr;
  }
  return view;
}

int shm_RemoveDatabase(const char* name) {
  if (name_too_long(name)) {
    os_SetError(kBadArgument);
    return -1;
  }
  const std::string object = std::string("Global\\") + name;
  const std::string mutex_name = std::string("Global\\") + shm_MutexName(name);
  if (os_RemoveObject(OsObjectType::kSection, object.c_str()) != 0) {
    const OsErrorKeeper keep;
    os_RemoveObject(OsObjectType::kMutex, mutex_name.c_str());
    return -1;
  }
  return os_RemoveObject(OsObjectType::kMutex, mutex_name.c_str());
}

namespace {

// The mutex of a view already looked up, opened at first use; -1 with errno.
int view_mutex(void* segment, const ViewEntry& e) {
  int mutex = e.mutex;
  if (mutex < 0) {
    // The name we mapped it by, not the one in shared memory.
    const std::string name = std::string("Global\\") + shm_MutexName(e.name);
    mutex = os_OpenMutex(name.c_str());
    if (mutex < 0) return -1;
    if (shm_SetViewMutex(segment, mutex) != 0 || shm_GetViewMutex(segment) != mutex) {
      os_CloseHandle(mutex);  // another thread stored one first
      mutex = shm_GetViewMutex(segment);
    }
  }
  return mutex;
}

// Waits for the mutex of a view already looked up, opening it at first use.
uint32_t acquire(void* segment, const ViewEntry& e) {
  const int mutex = view_mutex(segment, e);
  if (mutex < 0) return kOsWaitFailed;
  return os_WaitForMutex(mutex, kOsInfinite);
}

// The first lock of a view: its mutex is opened, which looks up, so the
// entry is copied first. Out of line, so a lock's frame stays small.
[[gnu::noinline]] uint32_t acquire_first(void* segment, const ViewEntry* e) {
  const ViewEntry first_use = *e;
  return acquire(segment, first_use);
}

}  // namespace

uint32_t shm_AcquireMutex(void* segment) {
  ViewEntry e{};
  if (segment == nullptr || !lookup(segment, &e)) {
    os_SetError(kBadArgument);
    return kOsWaitFailed;
  }
  return acquire(segment, e);
}

int shm_ReleaseMutex(void* segment) {
  const int mutex = shm_GetViewMutex(segment);
  if (mutex < 0) return os_Fail(oserr::kInvalidHandle);
  return os_ReleaseMutex(mutex);
}

int shm_Lock(void* segment) {
  const ViewEntry* e = checked_segment(segment);
  if (e == nullptr) return os_Fail(kBadArgument);
  return shm_NoteLocked(segment, e->mutex_state != nullptr
                                  ? os_WaitForPinnedMutex(e->mutex_state, kOsInfinite)
                                  : acquire_first(segment, e));
}

int shm_Unlock(void* segment) {
  const ViewEntry* e = checked_segment(segment);
  if (e == nullptr) return os_Fail(kBadArgument);
  return shm_UnlockHeld(segment, e->mutex_state);
}

int shm_Resolve(void* segment, ShmResolved* out) {
  const ViewEntry* e = checked_segment(segment);
  if (e == nullptr || out == nullptr) return os_Fail(kBadArgument);
  if (e->mutex_state == nullptr) {
    const ViewEntry first_use = *e;  // opening the mutex looks up
    if (view_mutex(segment, first_use) < 0) return -1;
    e = checked_segment(segment);
    if (e == nullptr || e->mutex_state == nullptr) return os_Fail(oserr::kInvalidHandle);
  }
  out->segment = segment;
  out->mutex = e->mutex_state;
  out->data_length = e->data_length;
  out->layout_valid = entry_layout(*e, &out->layout);
  return 0;
}

namespace {

int copy_data(void* segment, void* out, const void* in, uint32_t count, uint32_t offset) {
  if (shm_Lock(segment) != 0) return -1;
  ViewEntry e{};
  if (!lookup(segment, &e) || e.data_length < 0) {
    shm_Unlock(segment);
    return os_Fail(kBadArgument);
  }
  const auto L = static_cast<uint32_t>(e.data_length);
  if (!(count <= L && offset <= L - count)) {
    shm_Unlock(segment);
    return os_Fail(kOutOfRange);
  }
  uint8_t* data = static_cast<uint8_t*>(segment) + kDatabaseDataOffset + offset;
  if (count != 0) {
    if (out != nullptr)
      std::memcpy(out, data, count);
    else
      std::memcpy(data, in, count);
  }
  return shm_Unlock(segment);
}

}  // namespace

int shm_ReadData(void* segment, void* destination, uint32_t count, uint32_t offset) {
  if (destination == nullptr && count != 0) return os_Fail(oserr::kInvalidParameter);
  return copy_data(segment, destination, nullptr, count, offset);
}

int shm_WriteData(void* segment, const void* source, uint32_t count, uint32_t offset) {
  if (source == nullptr && count != 0) return os_Fail(oserr::kInvalidParameter);
  return copy_data(segment, nullptr, source, count, offset);
}

int shm_CopyBytes(const void* source, void* destination, uint32_t count) {
  if (count != 0) std::memmove(destination, source, count);
  return 0;
}

const char* shm_MutexName(const char* segment_name) {
  static std::array<char, 50> buffer;
  if (name_too_long(segment_name)) {
    os_SetError(kBadArgument);
    return nullptr;
  }
  const std::string text = std::string("Global\\") + segment_name + ".mut";
  static_assert(7 + kMaxNameLength + 4 < sizeof buffer);
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  return buffer.data();
}

int shm_RegisterView(const char* name, void* view) {
  if (name_too_long(name)) return os_Fail(kBadArgument);
  std::lock_guard<std::mutex> hold(g_views_lock);
  if (find_name_locked(name) != nullptr) return 0;
  // A view we mapped under another name keeps its size; any other is unknown.
  const ViewEntry* same = find_view_locked(view);
  const size_t size = same != nullptr ? same->size : 0;
  const int mutex = same != nullptr ? same->mutex : -1;
  if (!reserve_entry_locked()) return os_Fail(oserr::kNotEnoughMemory);
  add_entry_locked(name, view, size, mutex);
  return 0;
}

void* shm_FindView(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(g_views_lock);
  const ViewEntry* e = find_name_locked(name);
  return e != nullptr ? e->view : nullptr;
}

int shm_GetViewMutex(const void* view) {
  const ViewEntry* e = find_entry(view);
  return e != nullptr ? e->mutex : -1;
}

int shm_SetViewMutex(const void* view, int mutex) {
  std::lock_guard<std::mutex> hold(g_views_lock);
  ViewEntry* e = find_view_locked(view);
  if (e == nullptr) return -1;
  if (e->mutex < 0) {
    set_mutex_locked(*e, mutex);
    table_changed_locked();
  }
  return 0;
}

int64_t shm_GetDataLength(const void* segment) {
  const ViewEntry* e = segment != nullptr ? find_entry(segment) : nullptr;
  if (e == nullptr || e->data_length < 0) return os_Fail(kBadArgument);
  return e->data_length;
}

uint32_t shm_ReadOwnPid() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, forget_pid_in_child);
    return true;
  }();
  (void)registered;
  const uint32_t pid = os_GetCurrentProcessId();
  shm_own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}
