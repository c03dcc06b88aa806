#include "database/db_directory.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "database/shm_segment.h"
#include "platform/os_ascii.h"
#include "platform/os_error.h"

namespace {

constexpr uint32_t kCountSize = 4;
constexpr uint32_t kSixthCodeBytes = 2;
constexpr uint32_t kErrorPairSize = kSysErrorLegacyEntrySize + kSysErrorEntrySize;  // 443

// All state is used from the main thread; the lock only keeps a stray
// caller on another thread from tearing the cache and the directories as
// they are opened. What is read once they are open (a directory's segment
// and length, which directories the cache looks in) never changes after,
// so look-ups and the owner walk of every value write run without it.
// Recursive per thread: look-ups call each other.
class DirectoryLock {
 public:
  void lock() {
    if (depth_++ == 0) mutex_.lock();
  }
  void unlock() {
    if (--depth_ == 0) mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  static thread_local unsigned depth_;
};
thread_local unsigned DirectoryLock::depth_ = 0;

DirectoryLock g_lock;

// Text of a fixed-width field: up to its first NUL or its width.
std::string_view field(const char* p, size_t width) { return {p, strnlen(p, width)}; }

bool iequal(std::string_view a, std::string_view b) { return os_EqualNoCase(a, b); }

// Agreement on the first n characters, as far as both texts go.
bool iprefix(std::string_view a, std::string_view b, size_t n) {
  return iequal(a.substr(0, n), b.substr(0, n));
}

// A directory: the segment, and the data area once its header is known.
struct Directory {
  const char* name;
  size_t record_size;
  void* segment = nullptr;
  // Read at the opening: a segment's data length is fixed when it is made,
  // and every value write walks the directories. So is the number of
  // records the data has room for.
  uint32_t data_length = 0;
  uint32_t capacity = 0;
  // Set once segment and length are, never cleared.
  std::atomic<bool> open{false};

  bool is_open() const { return open.load(std::memory_order_acquire); }

  uint8_t* data() const { return static_cast<uint8_t*>(segment) + kDatabaseDataOffset; }
  uint32_t length() const { return data_length; }
  // The count field; the length holds it once the directory is open.
  uint32_t stored_count() const {
    uint32_t n = 0;
    std::memcpy(&n, data(), sizeof n);
    return n;
  }
  // Records that are counted and fit.
  uint32_t count() const {
    const uint32_t n = stored_count();
    return n < capacity ? n : capacity;
  }
  uint8_t* record(uint32_t i) const { return data() + kCountSize + record_size * i; }
};

Directory g_devices{kDbDeviceSegment, sizeof(DeviceRecord)};
Directory g_processors{kDbProcessorSegment, sizeof(ProcessorRecord)};
Directory g_loggers{kDbLoggerSegment, sizeof(LoggerRecord)};
Directory g_errors{kDbErrorSegment, kErrorPairSize};

int open_directory(Directory& dir) {
  if (dir.is_open()) return 0;
  std::lock_guard<DirectoryLock> hold(g_lock);
  if (dir.segment != nullptr) return 0;
  void* seg = shm_OpenSegment(dir.name);
  if (seg == SHM_FAILED) return -1;
  const int64_t L = shm_GetDataLength(seg);
  if (L < static_cast<int64_t>(kCountSize)) {
    os_SetError(0);
    return -1;
  }
  dir.data_length = static_cast<uint32_t>(L);
  dir.capacity = static_cast<uint32_t>((L - kCountSize) / dir.record_size);
  dir.segment = seg;
  dir.open.store(true, std::memory_order_release);
  return 0;
}

// ---- table codes -----------------------------------------------------------

// A code looked for (DbCode): upper-cased, and compared with one mask.
struct Code : DbCode {
  bool empty() const { return (key & 0xFF) == 0; }
  char first() const { return static_cast<char>(key & 0xFF); }
  char second() const { return static_cast<char>(key >> 8); }
  std::string name() const {
    return second() == '\0' ? std::string(1, first()) : std::string{first(), second()};
  }
  uint16_t packed() const { return key; }
  bool matches(const char* rec) const {
    uint16_t r;
    std::memcpy(&r, rec, sizeof r);
    return ((r ^ key) & mask) == 0;
  }
};

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

[[gnu::always_inline]] inline Code code_of(const char* code) {
  Code c{};
  if (code == nullptr || code[0] == '\0') return c;
  const char c0 = os_AsciiUpper(code[0]);
  const char c1 = os_AsciiUpper(code[1]);
  c.key = static_cast<uint16_t>(static_cast<uint8_t>(c0) | static_cast<uint8_t>(c1) << 8);
  c.mask = static_cast<uint16_t>(0xFFFF & ~(is_upper_letter(c0) ? 0x0020 : 0) &
                                 ~(is_upper_letter(c1) ? 0x2000 : 0));
  return c;
}

struct CacheEntry {
  void* data = nullptr;
  void* conf = nullptr;
  void* event = nullptr;
};

// Keyed by the code itself, so it stays right when the directories grow.
std::map<uint16_t, CacheEntry> g_cache;
// Set once, after the two flags below, never cleared.
std::atomic<bool> g_cache_ready{false};
bool g_use_processors = false;  // which directories opened at the first lookup
bool g_use_devices = false;

enum class OwnerKind { kNone, kProcessor, kDevice };
struct Owner {
  OwnerKind kind = OwnerKind::kNone;
  int index = -1;
  ProcessorRecord* processor = nullptr;
  DeviceRecord* device = nullptr;
  bool sixth = false;
};

// Walks the directories as they are now: the owner pid changes when a
// scanner restarts, and the runtime may add records. Every value write
// does this, so it is inline in the look-ups that need it.
[[gnu::always_inline]] inline Owner find_owner(const Code& code) {
  if (code.empty()) return Owner{};
  uint32_t P = 0;
  if (g_use_processors) {
    P = g_processors.count();
    const uint8_t* rec = g_processors.record(0);
    for (uint32_t i = 0; i < P; ++i, rec += sizeof(ProcessorRecord)) {
      if (code.matches(reinterpret_cast<const char*>(rec) + offsetof(ProcessorRecord, table_code)))
        return {OwnerKind::kProcessor, static_cast<int>(i),
                reinterpret_cast<ProcessorRecord*>(const_cast<uint8_t*>(rec)), nullptr, false};
    }
  }
  if (!g_use_devices) return Owner{};
  const uint32_t n = g_devices.stored_count();
  const uint32_t D = n < g_devices.capacity ? n : g_devices.capacity;
  // The sixth codes follow all n records, when the length holds them.
  const bool sixths =
      g_devices.length() >= kCountSize + (sizeof(DeviceRecord) + kSixthCodeBytes) * uint64_t{n};
  const char* sixth = sixths ? reinterpret_cast<const char*>(g_devices.record(n)) : nullptr;
  static_assert(kDbDeviceTables == 5);
  for (uint32_t d = 0; d < D; ++d) {
    auto* rec = reinterpret_cast<DeviceRecord*>(g_devices.record(d));
    const int base = static_cast<int>(P + 6 * d);
    // An empty code (first byte 0) never matches: the code looked for has
    // a first character. Five comparisons, written out.
    const auto at = [&](int k) -> Owner {
      return {OwnerKind::kDevice, base + k, nullptr, rec, false};
    };
    if (code.matches(rec->table_codes[0])) return at(0);
    if (code.matches(rec->table_codes[1])) return at(1);
    if (code.matches(rec->table_codes[2])) return at(2);
    if (code.matches(rec->table_codes[3])) return at(3);
    if (code.matches(rec->table_codes[4])) return at(4);
    if (sixth != nullptr && code.matches(sixth + kSixthCodeBytes * d))
      return {OwnerKind::kDevice, base + 5, nullptr, rec, true};
  }
  return Owner{};
}

// Under the directory lock.
bool prepare_cache() {
  if (g_cache_ready.load(std::memory_order_relaxed)) return true;
  const bool procs = db_OpenProcessors() == 0;
  const bool devs = db_OpenDevices() == 0;
  const uint32_t P = procs ? g_processors.count() : 0;
  const uint32_t D = devs ? db_DeviceCount() : 0;
  if (P == 0 && D == 0) return false;  // nothing to look in: try again next time
  g_use_processors = procs;
  g_use_devices = devs;
  g_cache_ready.store(true, std::memory_order_release);
  return true;
}

void* open_view(const Code& code, const char* suffix) {
  const std::string name = "qv_" + code.name() + suffix;
  void* seg = shm_OpenSegment(name.c_str());
  return seg == SHM_FAILED ? nullptr : seg;
}

enum class View { kData, kConf, kEvent };

void* cached_view(const Code& code, View which) {
  if (code.empty()) {
    os_SetError(0);
    return nullptr;
  }
  CacheEntry& e = g_cache[code.packed()];
  void** slot = which == View::kData ? &e.data : which == View::kConf ? &e.conf : &e.event;
  if (*slot == nullptr)
    *slot = open_view(code, which == View::kData ? "" : which == View::kConf ? "_conf" : "_event");
  return *slot;
}

// Each thread's copies of the views it was given, so the segments of a
// code asked for at every write are found without the directory lock. A
// view once opened stays its code's for the life of the process, so a copy
// never goes stale; one not opened yet is asked for under the lock.
constexpr size_t kMemoCodes = 4;
struct ViewMemo {
  uint16_t keys[kMemoCodes];  // packed codes; 0 for a free entry
  void* views[kMemoCodes][3];
  size_t next;
};
thread_local ViewMemo t_memo;  // zeroed: trivially constructed

// The look-up that misses the thread's copies: under the directory lock,
// and the copy kept. Out of line, so a hit stays a few instructions.
[[gnu::noinline]] void* view_of_slow(const Code& c, View which, size_t at) {
  void* view;
  {
    std::lock_guard<DirectoryLock> hold(g_lock);
    view = cached_view(c, which);
  }
  if (view == nullptr) return nullptr;
  ViewMemo& m = t_memo;
  if (at == kMemoCodes) {
    at = m.next;
    m.next = (m.next + 1) % kMemoCodes;
    m.keys[at] = c.packed();
    m.views[at][0] = m.views[at][1] = m.views[at][2] = nullptr;
  }
  m.views[at][static_cast<size_t>(which)] = view;
  return view;
}

inline void* view_of(const Code& c, View which) {
  const uint16_t key = c.packed();
  const auto w = static_cast<size_t>(which);
  ViewMemo& m = t_memo;
  size_t at = kMemoCodes;
  if (key != 0) {
    for (size_t i = 0; i < kMemoCodes; ++i) {
      if (m.keys[i] != key) continue;
      if (void* v = m.views[i][w]) return v;
      at = i;
      break;
    }
  }
  return view_of_slow(c, which, at);
}

inline void* view_of(const char* code, View which) { return view_of(code_of(code), which); }

// The owner of an opened table; the caller has opened its qv_<code>.
[[gnu::noinline]] bool prepare_cache_locked() {
  std::lock_guard<DirectoryLock> hold(g_lock);
  return prepare_cache();
}

[[gnu::always_inline]] inline Owner owner_of(const Code& code) {
  if (!g_cache_ready.load(std::memory_order_acquire) && !prepare_cache_locked()) return Owner{};
  return find_owner(code);
}

[[gnu::noinline]] bool starts_with_modb(const ProcessorRecord* p) {
  const std::string_view name = field(p->name, sizeof p->name);
  return name.size() >= 4 && iequal(name.substr(0, 4), "modb");
}

}  // namespace

int db_OpenDevices() { return open_directory(g_devices); }
int db_OpenProcessors() { return open_directory(g_processors); }
int db_OpenLoggers() { return open_directory(g_loggers); }
int db_OpenErrors() { return open_directory(g_errors); }

uint32_t db_DeviceCount() {
  return g_devices.is_open() ? g_devices.count() : 0;
}

DeviceRecord* db_GetDevice(uint32_t index) {
  if (index >= db_DeviceCount()) return nullptr;
  return reinterpret_cast<DeviceRecord*>(g_devices.record(index));
}

const char* db_GetDeviceSixthCode(uint32_t index) {
  if (!g_devices.is_open()) return nullptr;
  const uint64_t n = g_devices.stored_count();
  const uint64_t needed = kCountSize + (sizeof(DeviceRecord) + kSixthCodeBytes) * n;
  if (index >= n || g_devices.length() < needed) return nullptr;
  return reinterpret_cast<const char*>(
             g_devices.record(static_cast<uint32_t>(n))) +
         kSixthCodeBytes * index;
}

uint32_t db_ProcessorCount() {
  return g_processors.is_open() ? g_processors.count() : 0;
}

ProcessorRecord* db_GetProcessor(uint32_t index) {
  if (index >= db_ProcessorCount()) return nullptr;
  return reinterpret_cast<ProcessorRecord*>(g_processors.record(index));
}

uint32_t db_LoggerCount() {
  return g_loggers.is_open() ? g_loggers.count() : 0;
}

LoggerRecord* db_GetLogger(uint32_t index) {
  if (index >= db_LoggerCount()) return nullptr;
  return reinterpret_cast<LoggerRecord*>(g_loggers.record(index));
}

int db_GetErrorTable(DbErrorTable* out) {
  if (out == nullptr || !g_errors.is_open()) {
    os_SetError(0);
    return -1;
  }
  const uint32_t L = g_errors.length();
  out->count = g_errors.stored_count();
  out->data_length = L;
  out->capacity = L < kCountSize ? 0 : (L - kCountSize) / kErrorPairSize;
  out->legacy_entries = g_errors.data() + kCountSize;
  out->entries = out->legacy_entries + kSysErrorLegacyEntrySize * out->capacity;
  return 0;
}

int db_CheckValueTable(void* data_segment, DbValueTableView* out) {
  const int64_t L = data_segment != nullptr ? shm_GetDataLength(data_segment) : -1;
  return db_CheckValueTableOfLength(data_segment, L, out);
}

DeviceRecord* db_FindDevice(const char* name, uint16_t number) {
  std::lock_guard<DirectoryLock> hold(g_lock);
  if (name == nullptr || db_OpenDevices() != 0) return nullptr;
  const std::string_view wanted = field(name, 8);
  const uint32_t n = db_DeviceCount();
  for (uint32_t i = 0; i < n; ++i) {
    DeviceRecord* rec = db_GetDevice(i);
    if (iprefix(wanted, field(rec->driver_name, sizeof rec->driver_name), 5) &&
        rec->device_number == number)
      return rec;
  }
  return nullptr;
}

ProcessorRecord* db_FindProcessor(const char* name) {
  std::lock_guard<DirectoryLock> hold(g_lock);
  if (name == nullptr || db_OpenProcessors() != 0) return nullptr;
  const std::string_view wanted = field(name, 8);
  const uint32_t n = db_ProcessorCount();
  for (uint32_t i = 0; i < n; ++i) {
    ProcessorRecord* rec = db_GetProcessor(i);
    if (iequal(wanted, field(rec->name, sizeof rec->name))) return rec;
  }
  for (uint32_t i = 0; i < n; ++i) {
    ProcessorRecord* rec = db_GetProcessor(i);
    if (iprefix(wanted, field(rec->name, sizeof rec->name), 5)) return rec;
  }
  return nullptr;
}

int db_FindLogger(const char* name) {
  std::lock_guard<DirectoryLock> hold(g_lock);
  if (db_OpenLoggers() != 0) return 0;
  const uint32_t n = db_LoggerCount();
  for (uint32_t i = 0; name != nullptr && i < n; ++i) {
    const LoggerRecord* rec = db_GetLogger(i);
    if (iequal(name, field(rec->name, sizeof rec->name))) return static_cast<int>(i + 1);
  }
  os_SetError(0);
  return 0;
}

int db_FindCodeIndex(const char* code) {
  std::lock_guard<DirectoryLock> hold(g_lock);
  const Code c = code_of(code);
  if (c.empty() || !prepare_cache()) return -1;
  const Owner o = find_owner(c);
  if (o.index < 0) return -1;
  if (cached_view(c, View::kData) == nullptr) return -1;
  return o.index;
}

void* db_GetDataSegment(const char* code) { return view_of(code, View::kData); }

ValueTable* db_GetValueTable(const char* code) {
  void* seg = db_GetDataSegment(code);
  return seg == nullptr
             ? nullptr
             : reinterpret_cast<ValueTable*>(static_cast<uint8_t*>(seg) + kDatabaseDataOffset);
}

uint32_t* db_GetStatusWords(const char* code) {
  ValueTable* table = db_GetValueTable(code);
  return table == nullptr
             ? nullptr
             : reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(table) + sizeof(ValueTable));
}

void* db_GetConfSegment(const char* code) { return view_of(code, View::kConf); }

void* db_GetChannelConfigs(const char* code) {
  void* seg = db_GetConfSegment(code);
  return seg == nullptr ? nullptr : static_cast<uint8_t*>(seg) + kDatabaseDataOffset;
}

void* db_GetEventSegment(const char* code) { return view_of(code, View::kEvent); }

namespace {

inline int64_t owner_pid(const Owner& o) {
  if (o.kind == OwnerKind::kProcessor) return o.processor->pid;
  if (o.kind == OwnerKind::kDevice) return o.device->scanner_pid;
  return 0;
}

inline int write_mode(const Owner& o) {
  switch (o.kind) {
    case OwnerKind::kNone: return 1;
    case OwnerKind::kDevice: return o.sixth ? 1 : 0;
    case OwnerKind::kProcessor:
      return starts_with_modb(o.processor) ? 1 : static_cast<int>(o.processor->kind) + 1;
  }
  return 1;
}

inline int keep_history(const Owner& o) {
  return o.kind == OwnerKind::kProcessor ? o.processor->keep_history : 0;
}

}  // namespace

int64_t db_GetOwnerPid(const char* code) {
  if (db_GetDataSegment(code) == nullptr) return -1;
  return owner_pid(owner_of(code_of(code)));
}

const char* db_GetOwnerPrintName(const char* code) {
  static std::array<char, 26> buffer;
  if (db_GetDataSegment(code) == nullptr) return nullptr;
  const Owner o = owner_of(code_of(code));
  std::string_view name;
  if (o.kind == OwnerKind::kProcessor) name = field(o.processor->print_name, 25);
  if (o.kind == OwnerKind::kDevice) name = field(o.device->print_name, 25);
  if (!name.empty()) std::memcpy(buffer.data(), name.data(), name.size());
  buffer[name.size()] = '\0';
  return buffer.data();
}

int db_GetWriteMode(const char* code) {
  if (db_GetDataSegment(code) == nullptr) return -1;
  return write_mode(owner_of(code_of(code)));
}

int db_GetKeepHistory(const char* code) {
  if (db_GetDataSegment(code) == nullptr) return -1;
  return keep_history(owner_of(code_of(code)));
}

DbCode db_Code(const char* code) { return code_of(code); }

int db_GetWriteInfo(const char* code, DbWriteInfo* out) { return db_GetWriteInfoOf(db_Code(code), out); }

int db_GetWriteInfoOf(DbCode code, DbWriteInfo* out) {
  if (out == nullptr) return os_Fail(0);
  const Owner o = owner_of(Code{code});
  out->mode = write_mode(o);
  out->owner_pid = owner_pid(o);
  out->keep_history = keep_history(o);
  return 0;
}

const char* db_KindName(int kind) {
  static constexpr const char* kNames[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  if (kind < 0 || kind >= static_cast<int>(std::size(kNames))) return "";
  return kNames[kind];
}

int db_RemoveProcessor(const char* name) {
  std::lock_guard<DirectoryLock> hold(g_lock);
  ProcessorRecord* rec = db_FindProcessor(name);
  if (rec == nullptr) return 0;
  // The runtime server reads the table too: move records under its lock.
  if (shm_Lock(g_processors.segment) != 0) return 0;
  const uint32_t n = db_ProcessorCount();
  auto* first = reinterpret_cast<ProcessorRecord*>(g_processors.record(0));
  const uint32_t i = static_cast<uint32_t>(rec - first);
  if (n != 0 && i < n) {
    ProcessorRecord moved;
    std::memcpy(&moved, rec, sizeof moved);
    std::memmove(first + i, first + i + 1, sizeof(ProcessorRecord) * (n - 1 - i));
    std::memcpy(first + n - 1, &moved, sizeof moved);
  }
  shm_Unlock(g_processors.segment);
  return 0;
}
