#include "database/wake_mailslot.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "database/platform_info.h"
#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "platform/os_settings.h"

namespace {

constexpr uint32_t kWaitSetSize = 10;
constexpr uint32_t kCodeSize = 4;
constexpr const char* kMailslotPrefix = "\\\\.\\mailslot\\";

struct WakeState {
  // The wake lock. Recursive, as a handler may send to its own process.
  std::recursive_mutex lock;
  std::condition_variable_any gate_changed;
  std::atomic<bool> installed{false};
  std::atomic<bool> gate_open{true};
  std::atomic<std::thread::id> gate_closer{};
  std::thread::id handler_thread{};  // thread running a handler, under the lock
  WakeHandler handler = nullptr;
  int mailslot = -1;
  int stop_event = -1;  // ends the reader's read at uninstall
  std::thread reader;
  int wait_set[kWaitSetSize] = {};
  uint32_t wait_count = 0;
  // Handler runs so far, and the count the main thread last looked at: a code
  // dispatched after that look ends the next wait even if it came before it.
  uint64_t dispatches = 0;
  uint64_t seen = 0;
  std::deque<int32_t> deferred;  // own codes sent while the sender held the gate
  std::atomic<int32_t> last_code{0};
  bool message_pump = false;
  // The wake event was set since it was last reset (under the lock): a
  // wait resets it only then, as a reset of a clear event is a wasted call.
  bool wake_event_set = false;
};

std::atomic<WakeState*> g_state{nullptr};

// A forked child has no reader thread: it starts uninstalled, and the
// parent's state (whose locks another thread may hold) is left alone.
void forget_in_child() { g_state.store(new WakeState); }

WakeState& state() {
  static const bool once = [] {
    g_state.store(new WakeState);  // never freed: the reader may outlive main
    pthread_atfork(nullptr, nullptr, forget_in_child);
    return true;
  }();
  (void)once;
  return *g_state.load();
}

// Caller holds the wake lock.
void reset_wake_event(WakeState& s) {
  if (!s.wake_event_set) return;
  os_ResetEvent(s.wait_set[0]);
  s.wake_event_set = false;
}

// Runs the handler. Caller holds the wake lock and the gate is open.
void deliver(WakeState& s, int32_t code) {
  s.last_code.store(code);
  const std::thread::id outer = s.handler_thread;
  s.handler_thread = std::this_thread::get_id();
  if (s.handler != nullptr) s.handler(code);
  s.handler_thread = outer;
  ++s.dispatches;
  // Codes that come in a burst set the event once: it stays set until the
  // main thread's wait resets it.
  if (!s.wake_event_set) {
    os_SetEvent(s.wait_set[0]);
    s.wake_event_set = true;
  }
}

// Caller holds the wake lock.
void open_gate(WakeState& s) {
  s.gate_open.store(true);
  while (!s.deferred.empty() && s.gate_open.load() && s.installed.load()) {
    const int32_t code = s.deferred.front();
    s.deferred.pop_front();
    deliver(s, code);
  }
  s.gate_changed.notify_all();
}

void close_gate(WakeState& s) {
  s.gate_open.store(false);
  s.gate_closer.store(std::this_thread::get_id());
}

// Longest name: "qv_4294967295.slt" or "process\FFFFFFFF", and the NUL.
constexpr size_t kSlotNameSize = 24;

// The mailslot name of a process, without the `\\.\mailslot\` prefix.
void slot_name(uint32_t pid, char (&out)[kSlotNameSize]) {
  const bool win9x = os_GetPlatformId() != kPlatformNt;
  const char* const prefix = win9x ? "process\\" : "qv_";
  const size_t prefix_size = std::strlen(prefix);
  std::memcpy(out, prefix, prefix_size);
  char* const digits = out + prefix_size;
  char* end = std::to_chars(digits, out + kSlotNameSize, pid, win9x ? 16 : 10).ptr;
  if (win9x) {
    for (char* c = digits; c != end; ++c)
      if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
  } else {
    std::memcpy(end, ".slt", 4);
    end += 4;
  }
  *end = '\0';
}

void close_all(WakeState& s) {
  if (s.mailslot >= 0) os_CloseHandle(s.mailslot);
  if (s.wait_count > 0) os_CloseHandle(s.wait_set[0]);
  if (s.stop_event >= 0) os_CloseHandle(s.stop_event);
  s.mailslot = -1;
  s.stop_event = -1;
  s.wait_count = 0;
  s.deferred.clear();
}

}  // namespace

WakeHandler wake_Install(WakeHandler handler) {
  WakeState& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (s.installed.load()) {
    // Under the wake lock no handler runs; the gate keeps its state.
    const WakeHandler previous = s.handler;
    s.handler = handler;
    errno = 0;
    return previous;
  }
  s.wait_count = 0;  // the wait set starts with the wake event alone
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr) return nullptr;
  char name[kSlotNameSize];
  slot_name(os_GetCurrentProcessId(), name);
  const std::string path = std::string(kMailslotPrefix) + name;
  s.mailslot = os_CreateMailslot(path.c_str(), kCodeSize, kOsMailslotWaitForever, sa);
  const int wake_event = s.mailslot >= 0 ? os_CreateEvent(true, false) : -1;
  if (wake_event >= 0) {
    s.wait_set[0] = wake_event;
    s.wait_count = 1;
    s.stop_event = os_CreateEvent(true, false);
  }
  if (s.stop_event < 0) {
    OsErrorKeeper keep;
    close_all(s);
    return nullptr;
  }
  s.gate_open.store(true);
  s.dispatches = 0;
  s.wake_event_set = false;
  s.seen = 0;
  s.handler = handler;
  s.installed.store(true);
  try {
    s.reader = std::thread(wake_ReaderThread, s.mailslot);
  } catch (const std::system_error& e) {
    s.installed.store(false);
    close_all(s);
    os_SetError(os_ErrorFromErrno(e.code().value()));
    return nullptr;
  }
  errno = 0;
  return nullptr;
}

void wake_Uninstall() {
  WakeState& s = state();
  {
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    if (!s.installed.load()) return;
    // From a handler the reader could not be joined.
    const std::thread::id self = std::this_thread::get_id();
    if (s.reader.get_id() == self || s.handler_thread == self) return;
    s.installed.store(false);
    s.gate_changed.notify_all();  // a code waiting at the gate is dropped
  }
  os_SetEvent(s.stop_event);
  if (s.reader.joinable()) s.reader.join();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  close_all(s);
}

void wake_Dispatch(int32_t code) {
  WakeState& s = state();
  std::unique_lock<std::recursive_mutex> hold(s.lock);
  if (!s.installed.load()) return;
  const std::thread::id self = std::this_thread::get_id();
  if (!s.gate_open.load()) {
    // The gate's own holder, or a handler (which holds the wake lock), would
    // wait for itself.
    if (s.gate_closer.load() == self || s.handler_thread == self) {
      s.deferred.push_back(code);
      return;
    }
    s.gate_changed.wait(hold, [&] { return s.gate_open.load() || !s.installed.load(); });
    if (!s.installed.load()) return;
  }
  deliver(s, code);
}

int wake_ReaderThread(int mailslot) {
  WakeState& s = state();
  const int stop = s.stop_event;
  std::chrono::milliseconds backoff{0};
  while (s.installed.load()) {
    uint8_t buf[kCodeSize];
    uint32_t got = 0;
    if (os_ReadMailslot(mailslot, buf, sizeof buf, &got, stop) != 0) {
      if (!s.installed.load()) break;
      // A failing slot is retried, but not in a tight loop.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(10)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      os_WaitForEvent(stop, static_cast<uint32_t>(backoff.count()));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (got != kCodeSize) continue;
    if (!s.installed.load()) break;
    const uint32_t raw = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                         static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
    wake_Dispatch(static_cast<int32_t>(raw));
  }
  return 1;
}

int wake_SetGate(int close) {
  WakeState& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (!s.installed.load()) return -1;
  if (close != 0) {
    close_gate(s);
    s.seen = s.dispatches;
  } else {
    open_gate(s);
  }
  return 0;
}

void wake_CloseGate() { close_gate(state()); }

int wake_Wait(uint32_t ms) {
  WakeState& s = state();
  const uint32_t timeout = ms == 0 ? kOsInfinite : ms;
  std::unique_lock<std::recursive_mutex> hold(s.lock);
  if (!s.installed.load() && s.wait_count == 0) {
    hold.unlock();
    if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  }
  const bool installed = s.installed.load();
  if (installed) open_gate(s);
  const uint64_t reference = s.seen;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (s.dispatches != reference) break;
    // Reset under the lock: a later dispatch sets it again.
    if (installed) reset_wake_event(s);
    int set[kWaitSetSize];
    const uint32_t count = s.wait_count;
    for (uint32_t i = 0; i < count; ++i) set[i] = s.wait_set[i];
    uint32_t left = timeout;
    if (timeout != kOsInfinite) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      if (spent >= timeout) break;
      left = timeout - static_cast<uint32_t>(spent);
    }
    hold.unlock();
    const uint32_t r = os_WaitForAny(set, nullptr, count, left);
    hold.lock();
    // Another handle, the time-out or a failure ends the wait; the wake event
    // ends it through the dispatch count.
    if (r != kOsWaitObject0 || !installed || !s.installed.load()) break;
  }
  if (installed && s.installed.load()) reset_wake_event(s);
  s.seen = s.dispatches;
  return 0;
}

void wake_Interrupt() {
  WakeState& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (!s.installed.load()) return;
  ++s.dispatches;
  os_SetEvent(s.wait_set[0]);
  s.wake_event_set = true;
}

int wake_WaitTicks(uint32_t ticks) {
  const uint64_t ms = static_cast<uint64_t>(ticks) * 10;
  return wake_Wait(ms > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(ms));
}

int wake_AddHandle(int handle) {
  WakeState& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (s.wait_count >= kWaitSetSize) return -1;
  s.wait_set[s.wait_count++] = handle;
  return 0;
}

int wake_RemoveHandle(int handle) {
  WakeState& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  // The wake event stays first while installed: every dispatch sets it.
  for (uint32_t i = s.installed.load() ? 1 : 0; i < s.wait_count; ++i) {
    if (s.wait_set[i] != handle) continue;
    for (uint32_t j = i + 1; j < s.wait_count; ++j) s.wait_set[j - 1] = s.wait_set[j];
    --s.wait_count;
    return 0;
  }
  return -1;
}

void wake_EnableMessagePump() {
  WakeState& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  s.message_pump = true;
}

int32_t wake_GetLastCode() { return state().last_code.load(); }

void wake_ClearLastCode() { state().last_code.store(0); }

namespace {

// Receivers' mailslots kept open between sends: a table's readers are woken
// at every signal, and opening costs a path walk and five system calls. A
// kept handle is the receiver's only while it reads: a FIFO whose reader
// closed it or ended has none, the write to it fails with a broken pipe, and
// the mailslot is then opened afresh by name (a new one of the same name, a
// new process of the same pid's) and written once more. Kept per object
// directory, as tests change it, and without allocating.
struct KeptSlot {
  int handle = -1;
  uint32_t pid = 0;
  char name[kSlotNameSize] = {};
  char object_dir[PATH_MAX] = {};
};
constexpr size_t kKeptSlots = 8;
std::mutex g_kept_lock;
KeptSlot g_kept[kKeptSlots];
size_t g_kept_next = 0;

// Held across fork(), so a child never inherits it taken by another thread;
// the child's copies of the handles are as good as the parent's.
[[maybe_unused]] const int g_kept_fork_handlers = pthread_atfork(
    [] { g_kept_lock.lock(); }, [] { g_kept_lock.unlock(); }, [] { g_kept_lock.unlock(); });

int write_code(int handle, int32_t code) {
  const uint32_t raw = static_cast<uint32_t>(code);
  const uint8_t bytes[kCodeSize] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                                    static_cast<uint8_t>(raw >> 16),
                                    static_cast<uint8_t>(raw >> 24)};
  return os_WriteMailslot(handle, bytes, kCodeSize) == static_cast<int>(kCodeSize) ? 0 : -1;
}

// Caller holds g_kept_lock.
void drop_kept(KeptSlot& k) {
  if (k.handle >= 0) {
    OsErrorKeeper keep;
    os_CloseHandle(k.handle);
  }
  k.handle = -1;
  k.pid = 0;
}

// Caller holds g_kept_lock.
KeptSlot* find_kept(uint32_t pid, const char* name, const char* object_dir) {
  for (KeptSlot& k : g_kept)
    if (k.handle >= 0 && k.pid == pid && std::strcmp(k.name, name) == 0 &&
        std::strcmp(k.object_dir, object_dir) == 0)
      return &k;
  return nullptr;
}

// Keeps a handle just opened; one whose directory name does not fit is not
// kept, and the caller closes it. Caller holds g_kept_lock.
bool keep_slot(int handle, uint32_t pid, const char* name, const char* object_dir) {
  const size_t dir_size = std::strlen(object_dir);
  if (dir_size >= sizeof KeptSlot::object_dir) return false;
  KeptSlot* entry = nullptr;
  for (KeptSlot& k : g_kept)
    if (k.handle < 0) {
      entry = &k;
      break;
    }
  if (entry == nullptr) {
    entry = &g_kept[g_kept_next];
    g_kept_next = (g_kept_next + 1) % kKeptSlots;
    drop_kept(*entry);
  }
  entry->handle = handle;
  entry->pid = pid;
  std::memcpy(entry->name, name, std::strlen(name) + 1);
  std::memcpy(entry->object_dir, object_dir, dir_size + 1);
  return true;
}

}  // namespace

int wake_Send(uint32_t pid, int32_t code) {
  if (pid == os_GetCurrentProcessId()) {
    wake_Dispatch(code);
    return 0;
  }
  char name[kSlotNameSize];
  slot_name(pid, name);
  const char* const object_dir = os_SettingObjectDirText();
  std::lock_guard<std::mutex> hold(g_kept_lock);
  if (KeptSlot* k = find_kept(pid, name, object_dir)) {
    if (write_code(k->handle, code) == 0) return 0;
    // A full mailslot stays full when opened again: the sender is told.
    if (os_GetLastError() == oserr::kDiskFull) return -1;
    drop_kept(*k);
  }
  const int slot = wake_OpenSlot(name);
  if (slot < 0) return -1;
  const int written = write_code(slot, code);
  // Kept even when full: its reader is there, only behind.
  if ((written == 0 || os_GetLastError() == oserr::kDiskFull) &&
      keep_slot(slot, pid, name, object_dir))
    return written;
  OsErrorKeeper keep;
  os_CloseHandle(slot);
  return written;
}

int wake_OpenSlot(const char* name) {
  if (name == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  // Built here rather than in the shared path buffer: senders run on more
  // than one thread.
  const std::string path = std::string(kMailslotPrefix) + name;
  return os_OpenMailslot(path.c_str());
}
