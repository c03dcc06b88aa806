/*
 * Keeps the current error of this process visible to others: registration finds or takes an entry
 * in the shared error table and, where the SYSER processor has a digital output channel for the
 * name, binds that channel too. Reports then format a message, store it in the entry, copy it into
 * the channel's configuration texts and set the channel to 1; clearing blanks the entry and sets
 * it to 0. The binding is one global, so registration must come first, and reports or clears
 * without a matching one do nothing. The table may hold either of two entry layouts, and the
 * public calls look at it afresh to choose between them. Separately, error lines go to the system
 * event log, or to a text file on the 9x platform.
 */
#include "database/syserr.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "database/db_directory.h"
#include "database/named_dirs.h"
#include "database/platform_info.h"
#include "database/process_util.h"
#include "database/product_name.h"
#include "database/shm_segment.h"
#include "database/tag_pieces.h"
#include "database/time_util.h"
#include "database/value_store.h"
#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_eventlog.h"
#include "platform/os_file.h"
#include "platform/os_path.h"
#include "platform/os_process.h"
#include "platform/os_time.h"

namespace {

// SysErrorEntry: type, name, message.
constexpr size_t kNameOffset = 1;
constexpr size_t kNameSize = 130;
constexpr size_t kMessageOffset = 131;
constexpr size_t kMessageSize = 255;
// SysErrorEntryLegacy.
constexpr size_t kLegacyNameSize = 25;
constexpr size_t kLegacyMessageOffset = 26;
constexpr size_t kLegacyMessageSize = 31;
constexpr size_t kCountSize = 4;

// ChannelConfig, digital view.
constexpr size_t kConfigSize = 216;
constexpr size_t kConfigTypeOffset = 24;
constexpr size_t kHighStateTextOffset = 32;
constexpr size_t kAlarmTextOffset = 97;
constexpr uint8_t kTypeDigitalOutput = 3;
constexpr size_t kChannelNameMax = 47;

// kNone marks a process that has not registered; as requests name one of the other two, it never
// matches in OwnEntry.
enum class Layout { kNone, kCurrent, kLegacy };

// What differs between the two entry layouts, so that one set of routines serves both. stored_max
// limits the message text separately from message_size, the size of its field.
struct LayoutShape {
  size_t entry_size, name_size, message_offset, message_size, stored_max;
};
constexpr LayoutShape kCurrentShape{kSysErrorEntrySize, kNameSize, kMessageOffset, kMessageSize,
                                    kSysErrStoredMax};
constexpr LayoutShape kLegacyShape{kSysErrorLegacyEntrySize, kLegacyNameSize, kLegacyMessageOffset,
                                   kLegacyMessageSize, kSysErrLegacyStoredMax};

const LayoutShape& ShapeOf(Layout layout) {
  return layout == Layout::kLegacy ? kLegacyShape : kCurrentShape;
}

// The segments and the code are set only together with a channel, so test the channel before using
// them.
struct Binding {
  Layout layout = Layout::kNone;
  uint32_t index = 0;
  char code[3] = {};
  void* data_segment = nullptr;
  void* conf_segment = nullptr;
  uint32_t channel = 0;  // 1-based; 0: none bound
};
Binding g_binding;

// Cutting at more than the length is allowed and gives the whole text. The result points into the
// argument, which must outlive it.
std::string_view Cut(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Stops at the field's end when no NUL is found, as PutFixed leaves a full field unterminated. The
// view points into the field itself, so text from a segment must be used or copied while its lock
// is held.
std::string_view FieldText(const uint8_t* p, size_t size) {
  const auto* c = reinterpret_cast<const char*>(p);
  return {c, strnlen(c, size)};
}

// A NUL-terminated text of at most `size` - 1 characters, zero-padded.
void PutText(uint8_t* p, size_t size, std::string_view text) {
  // Zeroing the whole field first supplies the terminator and removes the tail of a longer earlier
  // text.
  std::memset(p, 0, size);
  std::memcpy(p, text.data(), std::min(text.size(), size - 1));
}

// A fixed text: NUL-padded, not terminated when full.
void PutFixed(uint8_t* p, size_t size, std::string_view text) {
  std::memset(p, 0, size);
  std::memcpy(p, text.data(), std::min(text.size(), size));
}

// qv_errors as it stands now: its view, which layout it holds, and the
// entries of each layout that lie wholly inside its data.
struct ErrorTable {
  void* segment = nullptr;
  bool legacy_only = false;
  uint8_t* entries[2] = {};  // [0] current, [1] legacy
  uint32_t usable[2] = {};

  uint8_t* Entries(Layout l) const { return entries[l == Layout::kLegacy ? 1 : 0]; }
  uint32_t Usable(Layout l) const { return usable[l == Layout::kLegacy ? 1 : 0]; }
};

// Fills in the table's pointers and limits without taking the segment's lock; callers lock the
// segment themselves before they touch an entry. False means that the table could not be opened or
// read, and callers then give up quietly.
bool GetErrorTable(ErrorTable* t) {
  DbErrorTable raw{};
  if (db_OpenErrors() != 0 || db_GetErrorTable(&raw) != 0) return false;
  void* segment = shm_OpenSegment(kDbErrorSegment);
  if (segment == SHM_FAILED) return false;
  t->segment = segment;
  const uint64_t L = raw.data_length;
  // A count the runtime stores as signed; a negative one holds nothing.
  const uint32_t n = raw.count > 0x7FFFFFFFu ? 0 : raw.count;
  // The data is exactly the older entries with no room for the count. The product is taken in 64
  // bits so that a large count cannot wrap into a false match.
  t->legacy_only = L == uint64_t{kSysErrorLegacyEntrySize} * raw.count;
  t->entries[0] = raw.entries;
  t->entries[1] = raw.legacy_entries;
  if (t->legacy_only) {
    // The last of N entries would end 4 bytes past the data, in the slot
    // table: only entries that fit are used.
    const uint64_t fit = L < kCountSize ? 0 : (L - kCountSize) / kSysErrorLegacyEntrySize;
    t->usable[0] = 0;
    // With 10 entries counted, the data is 10 entries long, so taking off the 4 count bytes leaves
    // room for 9 whole ones and the tenth is not used.
    t->usable[1] = static_cast<uint32_t>(std::min<uint64_t>(n, fit));
  } else {
    // The smaller of count and capacity limits both layouts here, as the older entries can be used
    // in such a table too.
    t->usable[0] = std::min(n, raw.capacity);
    t->usable[1] = std::min(n, raw.capacity);
  }
  return true;
}

// Holds a segment's lock for a scope. Taking it can fail, so check held() before touching the
// data; the destructor releases only a lock that was obtained.
class SegmentLock {
 public:
  explicit SegmentLock(void* segment) : segment_(segment), held_(shm_Lock(segment) == 0) {}
  ~SegmentLock() {
    if (held_) shm_Unlock(segment_);
  }
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;
  bool held() const { return held_; }

 private:
  void* segment_;
  bool held_;
};

// The own entry when the binding is of `layout` and still fits the table.
uint8_t* OwnEntry(const ErrorTable& t, Layout layout) {
  // The index is checked against the table as it stands now, not as it was at registration, so an
  // entry that no longer fits gives NULL instead of a pointer past the data.
  if (g_binding.layout != layout || g_binding.index >= t.Usable(layout)) return nullptr;
  return t.Entries(layout) + ShapeOf(layout).entry_size * g_binding.index;
}

// The configuration record of the bound channel, checked against the
// configuration table's data.
uint8_t* BoundConfig() {
  if (g_binding.channel == 0) return nullptr;
  const int64_t L = shm_GetDataLength(g_binding.conf_segment);
  // The record must end inside the data: channel 3 starts at byte 432 and needs 648 bytes. A
  // negative length means there is no valid table.
  if (L < 0 || uint64_t{kConfigSize} * g_binding.channel > static_cast<uint64_t>(L)) return nullptr;
  return static_cast<uint8_t*>(g_binding.conf_segment) + kDatabaseDataOffset +
         kConfigSize * (g_binding.channel - 1);
}

struct SyserChannel {
  Binding binding;       // code, segments and channel; layout and index unset
  std::string restored;  // the earlier error the channel still shows, or empty
};

// Looks up the SYSER processor's channel for the entry's name.
SyserChannel FindSyserChannel(Layout layout, uint8_t type, const char* name) {
  // Returned with channel 0 whenever a step fails; registration then goes on with the error table
  // alone.
  SyserChannel found;
  const ProcessorRecord* proc = db_FindProcessor("SYSER");
  if (proc == nullptr || proc->table_code[0] == '\0') return found;
  char code[3] = {proc->table_code[0], proc->table_code[1], '\0'};
  void* data = db_GetDataSegment(code);
  void* conf = db_GetConfSegment(code);
  if (data == nullptr || conf == nullptr) return found;
  DbValueTableView view{};
  const int64_t conf_length = shm_GetDataLength(conf);
  if (db_CheckValueTable(data, &view) != 0 || conf_length < 0) return found;
  // Limited by both tables, as the same number indexes the status array and the records. A
  // configuration of 1000 bytes holds 4 whole records, so at most 4 channels are searched.
  const uint32_t channels = static_cast<uint32_t>(
      std::min<uint64_t>(view.channel_count, static_cast<uint64_t>(conf_length) / kConfigSize));

  std::string channel_name = std::string(Cut(name, kChannelNameMax));
  // Logger entries may have their channel under a name derived from the logger's record. If the
  // logger is not found, the cut entry name is used. The index found is 1-based with 0 or less for
  // none, while db_GetLogger counts from 0.
  if (layout == Layout::kCurrent && (type == kSysErrLogger || type == kSysErrExportLogger) &&
      db_OpenLoggers() == 0) {
    const int index = db_FindLogger(name);
    const LoggerRecord* logger =
        index > 0 ? db_GetLogger(static_cast<uint32_t>(index - 1)) : nullptr;
    if (logger != nullptr)
      channel_name =
          type == kSysErrLogger ? tag_ShortName(logger, name) : tag_ExpName(logger, name);
  }
  // The older layout compares the full name, undoing the cut made above.
  if (layout == Layout::kLegacy) channel_name = name;
  // A longer export name is compared in two parts: its first kTagMax characters with the tag and
  // the rest with the description. Other names are compared with the description alone.
  const bool split =
      layout == Layout::kCurrent && type == kSysErrExportLogger && channel_name.size() > kTagMax;

  const auto* records = static_cast<const uint8_t*>(conf) + kDatabaseDataOffset;
  // The first matching record decides: if it is not a digital output, the search ends with no
  // channel bound.
  for (uint32_t j = 0; j < channels; ++j) {
    const uint8_t* rec = records + kConfigSize * j;
    const bool match = split ? os_EqualNoCase(tag_GetTag(rec), Cut(channel_name, kTagMax)) &&
                                   os_EqualNoCase(tag_GetDescription(rec),
                                                  std::string_view(channel_name).substr(kTagMax))
                             : os_EqualNoCase(tag_GetDescription(rec), channel_name);
    if (!match) continue;
    // Only a digital output carries a state the value store will write.
    if (rec[kConfigTypeOffset] != kTypeDigitalOutput) return found;
    // Bound before the status is read, so a failed lock below loses only the restored text and not
    // the channel.
    found.binding.data_segment = data;
    found.binding.conf_segment = conf;
    std::memcpy(found.binding.code, code, sizeof(code));
    found.binding.channel = j + 1;
    uint32_t status = 0;
    {
      SegmentLock lock(data);
      if (!lock.held()) break;
      // The status is copied out so that the data segment's lock is released before the
      // configuration's is taken; the two are never held together here.
      std::memcpy(&status, &view.status[j], sizeof(status));
    }
    if ((status & kStatusState) != 0) {
      SegmentLock lock(conf);
      if (lock.held()) {
        const size_t max =
            layout == Layout::kLegacy ? kSysErrLegacyStoredMax : kSysErrChannelTextMax;
        // Copied into a string of its own, as the view into the record is good only under the
        // lock.
        found.restored = std::string(Cut(FieldText(rec + kHighStateTextOffset, 32), max));
      }
    }
    break;
  }
  return found;
}

void RegisterIn(Layout layout, uint8_t type, const char* name) {
  // The old binding goes first, so each early return below leaves the process unbound. A NULL name
  // does only this; the entry held before stays in the table.
  g_binding = Binding{};
  if (name == nullptr) return;
  ErrorTable table;
  if (!GetErrorTable(&table)) return;
  const LayoutShape& shape = ShapeOf(layout);
  const std::string_view wanted = Cut(name, shape.name_size - 1);

  // The channel first, so qv_errors is never held with a SYSER table.
  const SyserChannel syser = FindSyserChannel(layout, type, name);

  SegmentLock lock(table.segment);
  if (!lock.held()) return;
  uint8_t* entries = table.Entries(layout);
  const uint32_t n = table.Usable(layout);
  int64_t chosen = -1, free_entry = -1;
  // An entry with the same type and name, ignoring case, is used again. Otherwise one with an
  // empty name is taken: with entries 1 and 3 free, the current layout takes 1 and the older one
  // 3.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = entries + shape.entry_size * i;
    const std::string_view entry_name = FieldText(e + kNameOffset, shape.name_size);
    if (e[0] == type && os_EqualNoCase(entry_name, wanted)) {
      chosen = i;
      break;
    }
    // The current layout takes the first free entry, the older one the last.
    if (entry_name.empty() && (free_entry < 0 || layout == Layout::kLegacy)) free_entry = i;
  }
  if (chosen < 0) chosen = free_entry;
  // The table is full: nothing is written and later reports are dropped.
  if (chosen < 0) return;

  uint8_t* e = entries + shape.entry_size * static_cast<size_t>(chosen);
  e[0] = type;
  PutText(e + kNameOffset, shape.name_size, wanted);
  // An error the channel still shows is put back into the entry. Were it left empty, ClearIn would
  // see nothing to clear and the channel would stay at 1.
  PutText(e + shape.message_offset, shape.message_size, syser.restored);
  // The copy replaces the whole binding, so layout and index must be set after it.
  g_binding = syser.binding;
  g_binding.layout = layout;
  g_binding.index = static_cast<uint32_t>(chosen);
  shm_Signal(table.segment, 0);
}

// Called with none of this code's segment locks held, as both callers close their lock's scope
// first.
void SetChannel(uint32_t state) {
  if (g_binding.channel == 0) return;
  const int ch = static_cast<int>(g_binding.channel);
  val_WriteDigital(g_binding.code, ch, ch, &state);
}

void ClearIn(Layout layout) {
  ErrorTable table;
  if (!GetErrorTable(&table)) return;
  uint8_t* e = OwnEntry(table, layout);
  if (e == nullptr) return;
  const LayoutShape& shape = ShapeOf(layout);
  {
    SegmentLock lock(table.segment);
    // An entry that is already empty ends the call, so repeated clears neither signal the waiting
    // processes nor write the channel.
    if (!lock.held() || e[shape.message_offset] == '\0') return;
    PutText(e + shape.message_offset, shape.message_size, "");
    shm_Signal(table.segment, 0);
  }
  SetChannel(0);
}

void ShowIn(Layout layout, std::string_view message) {
  message = Cut(message, kSysErrMessageMax);
  ErrorTable table;
  if (!GetErrorTable(&table)) return;
  uint8_t* e = OwnEntry(table, layout);
  if (e == nullptr) return;
  const LayoutShape& shape = ShapeOf(layout);
  {
    SegmentLock lock(table.segment);
    if (!lock.held()) return;
    // An unchanged message, ignoring case, costs no write, signal or channel update. This also
    // ends an empty report when the entry is empty already.
    if (os_EqualNoCase(message, FieldText(e + shape.message_offset, shape.message_size))) return;
    if (!message.empty()) {
      PutText(e + shape.message_offset, shape.message_size, Cut(message, shape.stored_max));
      shm_Signal(table.segment, 0);
    }
  }
  // Left until the lock is released, as ClearIn takes it itself and then writes the channel.
  if (message.empty()) {
    ClearIn(layout);
    return;
  }
  uint8_t* rec = BoundConfig();
  // Without a bound channel the error table alone carries the message.
  if (rec == nullptr) return;
  {
    SegmentLock lock(g_binding.conf_segment);
    if (!lock.held()) return;
    // Both texts get the same message. It may fill the field without a terminator, and
    // FindSyserChannel reads it back from the first one when the process registers again.
    PutFixed(rec + kHighStateTextOffset, kSysErrChannelTextMax, message);
    PutFixed(rec + kAlarmTextOffset, kSysErrChannelTextMax, message);
    shm_Signal(g_binding.conf_segment, 0);
  }
  DbValueTableView view{};
  {
    SegmentLock lock(g_binding.data_segment);
    if (!lock.held() || db_CheckValueTable(g_binding.data_segment, &view) != 0) return;
    Timestamp now{};
    time_Now(&now);
    std::memcpy(&view.table->config_time, &now, sizeof(now));
  }
  // Set last, so that the texts and the configuration time are in place before the channel's state
  // goes to 1. If a lock above fails, the state is not raised.
  SetChannel(1);
}

// One integer conversion of the message format.
bool FormatInteger(std::string_view directive, char conv, std::string_view length, int32_t arg,
                   std::string* out) {
  // The conversion is rebuilt from checked characters only.
  std::string fmt = "%";
  fmt.append(directive);
  fmt.push_back(conv);
  char buf[300];
  int n;
  const bool is_signed = conv == 'd' || conv == 'i';
  // The length is left out of the rebuilt format and applied by narrowing the value, so the
  // argument always matches the conversion: 65537 under %hd prints 1, and -1 under %hhu prints
  // 255. An l changes nothing, as the arguments have 32 bits.
  if (is_signed) {
    int v = arg;
    if (length == "h") v = static_cast<int16_t>(arg);
    if (length == "hh") v = static_cast<int8_t>(arg);
    n = std::snprintf(buf, sizeof(buf), fmt.c_str(), v);
  } else {
    unsigned v = static_cast<uint32_t>(arg);
    if (length == "h") v = static_cast<uint16_t>(arg);
    if (length == "hh") v = static_cast<uint8_t>(arg);
    n = std::snprintf(buf, sizeof(buf), fmt.c_str(), v);
  }
  if (n < 0) return false;
  // snprintf returns the length the full text would have, which can exceed the buffer, so the
  // append is limited to what was written.
  out->append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
  return true;
}

// Formats with at most three integers. Conversions it does not handle are copied as text, so "%d
// of %s" with 7 gives "7 of %s" and no argument is ever read as a pointer.
std::string FormatMessage(const char* format, int32_t a1, int32_t a2, int32_t a3) {
  std::string out;
  if (format == nullptr) return out;
  const int32_t args[3] = {a1, a2, a3};
  size_t next_arg = 0;
  const std::string_view f(format);
  size_t i = 0;
  while (i < f.size() && out.size() < kSysErrMessageMax) {
    if (f[i] != '%') {
      out.push_back(f[i++]);
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    size_t j = i + 1;
    std::string directive;
    while (j < f.size() && std::strchr("-+ #0", f[j]) != nullptr && f[j] != '\0')
      directive.push_back(f[j++]);
    // Widths and precisions beyond the message length cannot change what
    // is kept of it; they are held below the conversion buffer.
    auto number = [&](std::string* into) {
      unsigned v = 0;
      bool any = false;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        // Held at 1000 on each digit so that a long number cannot overflow, then lowered to 200:
        // %5000d runs through 5, 50, 500 and 1000 and is written as %200d.
        v = std::min(v * 10 + static_cast<unsigned>(f[j++] - '0'), 1000u);
        any = true;
      }
      if (any) into->append(std::to_string(std::min(v, 200u)));
    };
    number(&directive);
    if (j < f.size() && f[j] == '.') {
      directive.push_back('.');
      ++j;
      number(&directive);
    }
    std::string_view length;
    // hh is tried before h, which would match its first letter. Of ll only one l is taken, so the
    // second is no integer conversion and %lld stays as text.
    if (f.substr(j, 2) == "hh") {
      length = "hh";
    } else if (j < f.size() && (f[j] == 'h' || f[j] == 'l')) {
      length = f.substr(j, 1);
    }
    j += length.size();
    const bool integer = j < f.size() && std::strchr("diuxXo", f[j]) != nullptr && f[j] != '\0';
    // An argument is used up only by a conversion that succeeds; a fourth one finds none left and
    // is copied as text.
    if (integer && next_arg < 3 && FormatInteger(directive, f[j], length, args[next_arg], &out)) {
      ++next_arg;
      i = j + 1;
      continue;
    }
    out.push_back('%');  // not ours: the text stays as written
    ++i;
  }
  // The loop checks the length only between steps, and one conversion can add many characters past
  // the limit.
  if (out.size() > kSysErrMessageMax) out.resize(kSysErrMessageMax);
  return out;
}

// Also false when the table cannot be opened; the current-layout path then fails on the same check
// and does nothing.
bool TableIsLegacy() {
  ErrorTable table;
  return GetErrorTable(&table) && table.legacy_only;
}

void TwoDigits(std::string* out, unsigned v) {
  out->push_back(static_cast<char>('0' + (v / 10) % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendToWin9xLog(const char* server, const char* text) {
  const char* dir = path_ResolveForServer(server, "VTX_");
  // Another computer's directory is a share this system cannot open.
  if (dir == nullptr || std::string_view(dir).starts_with("\\\\")) return;
  const std::string path = os_NativePath(std::string(dir) + prod_GetProductName() + ".log");
  const int fd = os_OpenOwnFile(path.c_str(), O_RDWR, true, nullptr);
  if (fd < 0) return;
  // Opened without sharing: a file another writer holds is not written.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && lseek(fd, 0, SEEK_END) >= 0) {
    OsSystemTime now{};
    os_GetLocalTime(&now);
    // The line begins with time, month, day and two-digit year, such as "13:05:09 03/07/24 ",
    // followed by the text.
    std::string line;
    TwoDigits(&line, now.hour);
    line += ':';
    TwoDigits(&line, now.minute);
    line += ':';
    TwoDigits(&line, now.second);
    line += ' ';
    TwoDigits(&line, now.month);
    line += '/';
    TwoDigits(&line, now.day);
    line += '/';
    TwoDigits(&line, now.year % 100u);
    line += ' ';
    line += text != nullptr ? text : "";
    os_WriteWhole(fd, line.data(), line.size());
  }
  // Closing the descriptor also gives up the lock taken with flock.
  close(fd);
}

}  // namespace

void syserr_Register(uint8_t type, const char* name) {
  if (TableIsLegacy()) {
    syserr_RegisterLegacy(type, name);
    return;
  }
  RegisterIn(Layout::kCurrent, type, name);
}

void syserr_RegisterLegacy(uint8_t type, const char* name) {
  // Can be called directly as well, and then uses the older entries even of a table that is not
  // legacy-only.
  RegisterIn(Layout::kLegacy, type, name);
}

void syserr_Report(const char* format, int32_t arg1, int32_t arg2, int32_t arg3) {
  OsErrorKeeper keep;
  if (TableIsLegacy()) {
    syserr_ReportLegacy(format, arg1, arg2, arg3);
    return;
  }
  // Tested before formatting, so an unregistered process does no formatting. A binding made for
  // the other layout is ignored too.
  if (g_binding.layout != Layout::kCurrent) return;
  ShowIn(Layout::kCurrent, FormatMessage(format, arg1, arg2, arg3));
}

void syserr_ReportLegacy(const char* format, int32_t arg1, int32_t arg2, int32_t arg3) {
  OsErrorKeeper keep;
  if (g_binding.layout != Layout::kLegacy) return;
  ShowIn(Layout::kLegacy, FormatMessage(format, arg1, arg2, arg3));
}

void syserr_ReportText(const char* text) {
  OsErrorKeeper keep;
  const Layout layout = TableIsLegacy() ? Layout::kLegacy : Layout::kCurrent;
  if (g_binding.layout != layout) return;
  // The text is not a format, so a percent sign stays as it is. NULL counts as empty and clears
  // the error.
  ShowIn(layout, text != nullptr ? text : "");
}

void syserr_Clear() {
  if (TableIsLegacy()) {
    syserr_ClearLegacy();
    return;
  }
  ClearIn(Layout::kCurrent);
}

void syserr_ClearLegacy() { ClearIn(Layout::kLegacy); }

// Independent of the error table and the binding, so it works without registration.
void evlog_ReportError(const char* server, uint16_t type, const char* text) {
  OsErrorKeeper keep;
  if (os_GetPlatformId() == kPlatformWin9x) {
    AppendToWin9xLog(server, text);
    return;
  }
  char user[32];
  uint32_t size = sizeof(user);
  // If the name cannot be had, for instance because it does not fit the 32 bytes, the event is
  // reported without a user.
  const bool have_user = os_GetUserName(user, &size) == 1;
  os_ReportEvent(server, prod_GetProductName(), type, 0, 102, have_user ? user : nullptr,
                 text != nullptr ? text : "");
}
