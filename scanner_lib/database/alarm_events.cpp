/*
 * Builds event records for the alarm processor and, while a batch is open, counts per logger what
 * happened to the channels of one value table. alarm_BeginBatch and alarm_BeginBatchOn lock the
 * event segment and pass on to alarm_AdoptBatch, which fills g_batch. The counting calls then look
 * channels up in the segment's bitmaps, and alarm_EndBatch turns the counts into wake-up codes,
 * unlocks and resets the batch. Records leave through a lazily opened Slot, whose retries are
 * spaced out; while no slot can be had they are dropped.
 */
#include "database/alarm_events.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "database/process_util.h"
#include "database/shm_segment.h"
#include "database/wake_mailslot.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAlarmProcessor = "ALARM";
constexpr const char* kDerivedProcessor = "DERIVED";
constexpr const char* kAlarmMailslot = "xalarms";
constexpr const char* kDerivedMailslot = "derived";

// State of the one open batch, plus what is kept between batches (last, loggers_open). Bitmap 0 of
// the event segment marks the channels that feed DERIVED, and bitmap 1 + i those of logger i;
// events[i] and sig_changes[i] belong to the same logger i. Both arrays must be all zero when a
// batch opens, which alarm_EndBatch ensures for the loggers it counted.
struct Batch {
  bool open = false;
  char code[2] = {0, 0};
  uint16_t channels = 0;  // N
  uint16_t stride = 0;    // S = N >> 3, as the runtime lays the bitmaps out
  const ShmResolved* event = nullptr;  // locked from the opening to the close
  const uint8_t* bitmaps = nullptr;
  uint32_t bitmap_bytes = 0;  // the event segment's data length
  uint32_t loggers = 0;       // counted at the opening, at most kAlarmMaxLoggers
  int32_t derived = 0;
  std::array<int32_t, kAlarmMaxLoggers> events{};
  std::array<int32_t, kAlarmMaxLoggers> sig_changes{};
  // The segments of the last table batched, as the value writes of one
  // table follow each other. Views and their lengths never change; the
  // code is the table's, read again each time.
  struct Found {
    void* segment = nullptr;
    int64_t length = -1;
    char code[2] = {0, 0};
    ShmResolved event{};
  } last;
  bool loggers_open = false;  // qv_loggers, opened once
};
Batch g_batch;

// A mailslot we write to. A failed open or a reader that went away leaves
// the slot without a handle; it is tried again once the interval has passed.
struct Slot {
  int handle = -1;
  bool tried = false;
  Clock::time_point last_try{};
};
Slot g_alarm_slot;
Slot g_derived_slot;
std::chrono::milliseconds g_retry_interval{1000};

// A slot never tried may be opened at once; after that the steady clock decides, so changes to the
// system time do not matter.
bool may_try(const Slot& s) { return !s.tried || Clock::now() - s.last_try >= g_retry_interval; }

void mark_tried(Slot& s) {
  s.tried = true;
  s.last_try = Clock::now();
}

void close_slot(Slot& s) {
  if (s.handle >= 0) {
    OsErrorKeeper keep;
    os_CloseHandle(s.handle);
  }
  s.handle = -1;
}

// A write that failed for any cause but a full mailslot means the reader is
// gone (or the handle is no good): drop it and look again later.
int write_slot(Slot& s, const void* buf, uint32_t count) {
  // A short write is given an error code of its own, since the call itself reported none. Because
  // 29 is not the disk-full code, a short write also drops the handle. A full mailslot keeps it,
  // so the next record is written without reopening, although this one still returns -1.
  const int written = os_WriteMailslot(s.handle, buf, count);
  if (written == static_cast<int>(count)) return 0;
  if (written >= 0) os_SetError(29);  // ERROR_WRITE_FAULT: short write
  if (os_GetLastError() != oserr::kDiskFull) {
    close_slot(s);
    mark_tried(s);
  }
  return -1;
}

bool processor_runs(const char* name) {
  const ProcessorRecord* p = db_FindProcessor(name);
  return p != nullptr && p->running != 0;
}

// Bit test in bitmap b; bits beyond the segment's data are not marked.
bool marked(uint32_t bitmap, uint16_t channel) {
  // Bitmaps follow each other at a distance of stride bytes, with the lowest channel in the top
  // bit of each byte. With 64 channels the stride is 8, so channel 10 in bitmap 1 is byte 1 * 8 +
  // 1 = 9, mask 0x80 >> 2 = 0x20. The 64-bit product cannot overflow before it is compared with
  // the data length.
  const uint64_t byte = uint64_t{bitmap} * g_batch.stride + (channel >> 3);
  if (g_batch.bitmaps == nullptr || byte >= g_batch.bitmap_bytes) return false;
  return (g_batch.bitmaps[byte] & (0x80u >> (channel & 7))) != 0;
}

bool in_batch(uint16_t channel) { return g_batch.open && channel < g_batch.channels; }

// Copies at most width - 1 characters and writes no terminator: it relies on make_record having
// zeroed the record. A null source leaves the field empty.
void copy_text(char* dst, size_t width, const char* src) {
  if (src == nullptr) return;
  const size_t n = strnlen(src, width - 1);
  std::memcpy(dst, src, n);
}

// The code field carries no terminator, so both bytes may be used. A one-character code leaves the
// second byte zero, a null one leaves both zero.
void copy_code(EventRecord& r, const char* code) {
  if (code == nullptr) return;
  const size_t n = strnlen(code, 2);
  std::memcpy(r.code, code, n);
}

// Passes the float's bit pattern on unchanged, so 1.0f becomes 0x3F800000.
uint32_t value_bits(const float* value) {
  if (value == nullptr) return kEventNoValue;
  uint32_t bits;
  std::memcpy(&bits, value, sizeof bits);
  return bits;
}

uint32_t status_of(const uint32_t* status) { return status == nullptr ? 0 : *status; }

EventRecord make_record(uint32_t kind, const char* computer, const char* user) {
  EventRecord r;
  // Clears the whole record first, so that reserved fields and the tails of the text fields go out
  // as zeros and not as stack contents. copy_text and copy_code depend on it.
  std::memset(&r, 0, sizeof r);
  r.flags = kind;
  copy_text(r.computer, sizeof r.computer, computer);
  copy_text(r.user, sizeof r.user, user);
  return r;
}

// A record of kinds 0, 1, 4 and 5 for channel `channel` of the batch.
EventRecord batch_record(uint32_t kind, uint16_t channel, uint32_t status, uint32_t high_bit,
                         bool bad_bit, const char* computer, const char* user, const float* value) {
  EventRecord r = make_record(kind, computer, user);
  std::memcpy(r.code, g_batch.code, sizeof r.code);
  // Batch channels count from 0, the record's from 1: index 4 goes out as 5, or as 0x8005 when the
  // bad bit is added. The numeric flag below follows the status word, not whether a value pointer
  // was given.
  r.channel = static_cast<uint16_t>(channel + 1);
  if (bad_bit && (status & kStatusBad) != 0) r.channel |= kEventChannelBad;
  if ((status & kStatusHasValue) != 0) r.flags |= kEventFlagNumeric;
  if ((status & high_bit) != 0) r.flags |= kEventFlagHigh;
  r.value_bits = value_bits(value);
  return r;
}

// Kinds 0 and 4 report a failed write; 1 and 5 do not.
int send_batch_record(const EventRecord& r, bool report) {
  // Having no slot is not an error even for the reporting kinds; the record is dropped and 0
  // returned. Only a write that was tried and failed can give -1.
  const int slot = alarm_OpenAlarmSlot();
  if (slot < 0) return 0;
  const int rc = write_slot(g_alarm_slot, &r, sizeof r);
  return report ? rc : 0;
}

// Kinds 2, 3, 6, 7 and the flagged alarm: one record, then the slot closes.
void send_single_record(const EventRecord& r) {
  if (alarm_OpenAlarmSlot() < 0) return;
  write_slot(g_alarm_slot, &r, sizeof r);
  alarm_CloseAlarmSlot();
}

int count(uint16_t channel, std::array<int32_t, kAlarmMaxLoggers>& counters, int32_t delta,
          bool derived) {
  // The range check comes first, so a channel outside the table touches neither the DERIVED count
  // nor a logger's counter.
  if (!in_batch(channel)) return -1;
  if (derived) alarm_MarkDerived(channel);
  for (uint32_t i = 0; i < g_batch.loggers; ++i)
    if (marked(1 + i, channel)) counters[i] += delta;
  return 0;
}

// Calls get with 256 bytes and, if that fails with a larger size reported, once more with that
// size, up to 65536 bytes. The result is cut to width - 1 characters and terminated. When both
// calls fail, out is left as it was, so the caller has to empty it beforehand.
void read_name(int (*get)(char*, uint32_t*), char* out, size_t width) {
  std::string buf(256, '\0');
  uint32_t size = static_cast<uint32_t>(buf.size());
  if (get(buf.data(), &size) == 0) {
    if (size <= buf.size() || size > (1u << 16)) return;
    buf.assign(size, '\0');
    if (get(buf.data(), &size) == 0) return;
  }
  const size_t n = strnlen(buf.c_str(), width - 1);
  std::memcpy(out, buf.data(), n);
  out[n] = '\0';
}

}  // namespace

int alarm_BeginBatch(const ValueTable* table) {
  if (g_batch.open) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  if (table == nullptr) {
    os_SetError(0);
    return -1;
  }
  // The table is the data of its segment; the check bounds N by its size.
  auto* segment =
      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(table)) - kDatabaseDataOffset;
  const char code[3] = {table->table_code[0], table->table_code[1], '\0'};
  Batch::Found& last = g_batch.last;
  // Consecutive batches on one table skip the segment lookup. The code is compared as well as the
  // address, so a table whose code has changed is looked up again. The entry is replaced only
  // after the length and the event segment have both been obtained; a failure leaves the previous
  // entry whole.
  if (last.segment != segment || last.code[0] != code[0] || last.code[1] != code[1]) {
    void* event = db_GetEventSegment(code);
    const int64_t data_length = shm_GetDataLength(segment);
    if (data_length < 0) return os_Fail(0);
    ShmResolved resolved{};
    if (event == nullptr || shm_Resolve(event, &resolved) != 0) return -1;
    last = {segment, data_length, {code[0], code[1]}, resolved};
  }
  DbValueTableView view{};
  // The table's contents are checked for every batch, even when the lookup was skipped; only the
  // segment length comes from the kept entry.
  if (db_CheckValueTableOfLength(segment, last.length, &view) != 0) return -1;
  return alarm_BeginBatchOn(&view, &last.event);
}

int alarm_BeginBatchOn(const DbValueTableView* table, const ShmResolved* event) {
  if (g_batch.open) return os_Fail(oserr::kInvalidParameter);
  if (table == nullptr || event == nullptr || event->data_length < 0) return os_Fail(0);
  // Other processes change the bitmaps under this lock, and the runtime's
  // loggers may rely on every batch holding it.
  if (shm_LockResolved(event) != 0) return -1;
  // alarm_AdoptBatch repeats the checks already passed above, so it does not fail here and leave
  // the lock held.
  return alarm_AdoptBatch(table, event);
}

int alarm_AdoptBatch(const DbValueTableView* table, const ShmResolved* event) {
  if (g_batch.open) return os_Fail(oserr::kInvalidParameter);
  if (table == nullptr || event == nullptr || event->data_length < 0) return os_Fail(0);
  // Code and channel count are copied, so the view may be a local of the caller. The event pointer
  // is kept instead, and what it points to must stay unchanged until alarm_EndBatch has unlocked
  // through it.
  g_batch.code[0] = table->table->table_code[0];
  g_batch.code[1] = table->table->table_code[1];
  g_batch.channels = static_cast<uint16_t>(table->channel_count);
  g_batch.stride = static_cast<uint16_t>(table->channel_count >> 3);
  g_batch.event = event;
  g_batch.bitmaps = static_cast<const uint8_t*>(event->segment) + kDatabaseDataOffset;
  g_batch.bitmap_bytes = static_cast<uint32_t>(event->data_length);
  // A failed open is tried again at the next batch. Until it succeeds the batch still opens, with
  // no loggers to count for; alarm records and DERIVED notices do not depend on it.
  if (!g_batch.loggers_open) g_batch.loggers_open = db_OpenLoggers() == 0;
  const uint32_t loggers = g_batch.loggers_open ? db_LoggerCount() : 0;
  g_batch.loggers = loggers < kAlarmMaxLoggers ? loggers : kAlarmMaxLoggers;
  g_batch.open = true;
  return 0;
}

int alarm_EndBatch() {
  if (!g_batch.open) {
    os_SetError(0);
    return -1;
  }
  for (uint32_t i = 0; i < g_batch.loggers; ++i) {
    const int32_t events = g_batch.events[i];
    const int32_t sig = g_batch.sig_changes[i];
    // Starts and ends cancel out in events, so a logger with one of each and no significant change
    // is not woken.
    if (events == 0 && sig == 0) continue;  // most batches count nothing
    const LoggerRecord* logger = db_GetLogger(i);
    if (logger != nullptr && logger->enabled != 0) {
      // The number of significant changes is not sent, only that there were some. Three starts and
      // one end give 200002; with a significant change they give 0x80030D42, the same number with
      // the top bit set. One end alone gives 199999.
      const uint32_t base =
          sig == 0 ? static_cast<uint32_t>(kLoggerNotifyBase) : kLoggerNotifySigBase;
      // Signed 32-bit addition, wrapping: fewer ends than starts go below the base.
      const int32_t code = static_cast<int32_t>(base + static_cast<uint32_t>(events));
      OsErrorKeeper keep;
      wake_Send(logger->pid, code);
    }
    // Cleared even when the logger is missing or disabled, otherwise its counts would leak into
    // the next batch.
    g_batch.events[i] = 0;
    g_batch.sig_changes[i] = 0;
  }
  // Unlocks before the DERIVED slot is opened and written, so that other users of the event
  // segment do not wait for this. The code for the notice comes from g_batch, not from the
  // segment.
  shm_UnlockResolved(g_batch.event);
  if (g_batch.derived != 0 && alarm_OpenDerivedSlot() >= 0) {
    OsErrorKeeper keep;
    write_slot(g_derived_slot, g_batch.code, sizeof g_batch.code);
  }
  // The notice is not repeated when it could not be sent: the count is dropped and the batch
  // closes with 0 all the same. The last entry and loggers_open stay for the next batch.
  g_batch.derived = 0;
  g_batch.open = false;
  g_batch.event = nullptr;
  g_batch.bitmaps = nullptr;
  g_batch.bitmap_bytes = 0;
  g_batch.loggers = 0;
  return 0;
}

int alarm_CountEventStart(uint16_t channel) { return count(channel, g_batch.events, 1, true); }
// An end lowers the loggers' net count but still raises the DERIVED count, so the two never cancel
// there.
int alarm_CountEventEnd(uint16_t channel) { return count(channel, g_batch.events, -1, true); }
int alarm_CountSigChange(uint16_t channel) { return count(channel, g_batch.sig_changes, 1, false); }

int alarm_MarkDerived(uint16_t channel) {
  if (!g_batch.open || !marked(0, channel)) return 0;
  // alarm_EndBatch only asks whether this is nonzero, so a batch sends at most one notice however
  // many channels were marked.
  ++g_batch.derived;
  return 1;
}

int alarm_SendAlarmRaised(uint16_t channel, const uint32_t* status, int drive_common,
                          uint8_t priority, uint16_t delay, const char* computer, const char* user,
                          const float* value) {
  if (!in_batch(channel)) return -1;
  // Marked before the record is built, so DERIVED is told of the change even if the record is
  // dropped or its write fails.
  alarm_MarkDerived(channel);
  EventRecord r = batch_record(kEventAlarmRaised, channel, status_of(status), kStatusAlarmHigh,
                               true, computer, user, value);
  // Just bit 0 of drive_common counts. The priority lies above the flag bits: 3 becomes 3 << 7 =
  // 0x180.
  if ((drive_common & 1) != 0) r.flags |= kEventFlagDriveCommon;
  r.flags |= uint32_t{priority} << kEventPriorityShift;
  r.delay = delay;
  return send_batch_record(r, true);
}

int alarm_SendAlarmCleared(uint16_t channel, const uint32_t* status, const char* computer,
                           const char* user, const float* value) {
  if (!in_batch(channel)) return -1;
  alarm_MarkDerived(channel);
  const EventRecord r = batch_record(kEventAlarmCleared, channel, status_of(status),
                                     kStatusAlarmHigh, true, computer, user, value);
  // The result of the write is ignored here; -1 comes only from the channel check above.
  return send_batch_record(r, false);
}

int alarm_SendWarningRaised(uint16_t channel, const uint32_t* status, uint8_t priority,
                            const char* computer, const char* user, const float* value) {
  if (!in_batch(channel)) return -1;
  // Unlike the alarm senders, the warning senders neither mark DERIVED nor set the bad bit in the
  // channel number.
  EventRecord r = batch_record(kEventWarningRaised, channel, status_of(status), kStatusWarningHigh,
                               false, computer, user, value);
  r.flags |= uint32_t{priority} << kEventPriorityShift;
  return send_batch_record(r, true);
}

int alarm_SendWarningCleared(uint16_t channel, const uint32_t* status, const char* computer,
                             const char* user, const float* value) {
  if (!in_batch(channel)) return -1;
  const EventRecord r = batch_record(kEventWarningCleared, channel, status_of(status),
                                     kStatusWarningHigh, false, computer, user, value);
  return send_batch_record(r, false);
}

void alarm_SendKind2(const char* code, uint16_t channel, const char* computer, const char* user,
                     const char* text) {
  EventRecord r = make_record(kEventKind2, computer, user);
  copy_code(r, code);
  // The channel goes out as given, without the + 1 that batch records get; kinds 6 and 7 do the
  // same.
  r.channel = channel;
  r.value_bits = 0;
  copy_text(r.text, sizeof r.text, text);
  send_single_record(r);
}

void alarm_SendKind3(const char* computer, const char* user) {
  EventRecord r = make_record(kEventKind3, computer, user);
  // This kind belongs to no table, so the code is two blanks; channel and value stay zero from
  // make_record.
  r.code[0] = ' ';
  r.code[1] = ' ';
  send_single_record(r);
}

int alarm_SendKind6(const char* code, uint16_t channel, const char* computer, const char* user) {
  EventRecord r = make_record(kEventKind6, computer, user);
  copy_code(r, code);
  r.channel = channel;
  send_single_record(r);
  return 0;
}

int alarm_SendKind7(const char* code, uint16_t channel, const char* computer, const char* user) {
  EventRecord r = make_record(kEventKind7, computer, user);
  copy_code(r, code);
  r.channel = channel;
  send_single_record(r);
  return 0;
}

int alarm_SendFlaggedAlarm(uint16_t channel, const uint32_t* status, const char* computer,
                           const char* user, const float* value) {
  // Without a batch there is no table code to send, so nothing goes out and the result is still 0.
  // Unlike the other batch senders, this one does not check the channel against the table.
  if (!g_batch.open) return 0;
  EventRecord r = make_record(kEventAlarmRaised, computer, user);
  std::memcpy(r.code, g_batch.code, sizeof r.code);
  r.channel = channel;
  if ((status_of(status) & kStatusHasValue) != 0) r.flags |= kEventFlagNumeric;
  r.value_bits = value_bits(value);
  r.flag = 1;
  send_single_record(r);
  return 0;
}

void alarm_GetOwnIdentity(char (&computer)[16], char (&user)[33]) {
  // Every value write asks for the identity; looking the account up reads
  // the password database, so the names are kept for the effective user.
  static std::mutex lock;
  static bool known = false;
  static uid_t known_uid = 0;
  static char known_computer[16];
  static char known_user[33];
  OsErrorKeeper keep;
  std::lock_guard<std::mutex> guard(lock);
  const uid_t uid = geteuid();
  // A change of the effective user makes the names be read again. They are emptied first because
  // read_name leaves its target alone on failure, and known stays false while either is empty, so
  // the next call tries once more.
  if (!known || uid != known_uid) {
    known_computer[0] = '\0';
    known_user[0] = '\0';
    read_name(os_GetComputerName, known_computer, sizeof known_computer);
    read_name(os_GetUserName, known_user, sizeof known_user);
    known = known_computer[0] != '\0' && known_user[0] != '\0';
    known_uid = uid;
  }
  // Copies the whole arrays, so the kept buffers must have the same sizes as the parameters, 16
  // and 33.
  std::memcpy(computer, known_computer, sizeof computer);
  std::memcpy(user, known_user, sizeof user);
}

// The Local senders look up this process's identity and pass it on; the null value pointer makes
// the record carry kEventNoValue.
int alarm_SendAlarmRaisedLocal(uint16_t channel, const uint32_t* status, int drive_common,
                               uint8_t priority, uint16_t delay) {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  return alarm_SendAlarmRaised(channel, status, drive_common, priority, delay, computer, user,
                               nullptr);
}

int alarm_SendAlarmRaisedLocalNoDelay(uint16_t channel, const uint32_t* status, int drive_common,
                                      uint8_t priority) {
  return alarm_SendAlarmRaisedLocal(channel, status, drive_common, priority, 0);
}

int alarm_SendAlarmClearedLocal(uint16_t channel, const uint32_t* status) {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  return alarm_SendAlarmCleared(channel, status, computer, user, nullptr);
}

int alarm_SendWarningRaisedLocal(uint16_t channel, const uint32_t* status, uint8_t priority) {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  return alarm_SendWarningRaised(channel, status, priority, computer, user, nullptr);
}

int alarm_SendWarningClearedLocal(uint16_t channel, const uint32_t* status) {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  return alarm_SendWarningCleared(channel, status, computer, user, nullptr);
}

void alarm_SendKind2Local(const char* code, uint16_t channel) {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  alarm_SendKind2(code, channel, computer, user, "");
}

void alarm_SendKind3Local() {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  alarm_SendKind3(computer, user);
}

int alarm_SendKind6Local(const char* code, uint16_t channel) {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  return alarm_SendKind6(code, channel, computer, user);
}

int alarm_SendKind7Local(const char* code, uint16_t channel) {
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  return alarm_SendKind7(code, channel, computer, user);
}

int alarm_OpenAlarmSlot() {
  Slot& s = g_alarm_slot;
  // An open handle is returned without asking whether ALARM still runs; a reader that has gone
  // shows up as a failed write, and write_slot then drops the handle.
  if (s.handle >= 0) return s.handle;
  if (!may_try(s)) return -1;
  // Not marked: ALARM is looked for again at the next record.
  if (!processor_runs(kAlarmProcessor)) return -1;
  OsErrorKeeper keep;
  s.handle = wake_OpenSlot(kAlarmMailslot);
  mark_tried(s);
  return s.handle;
}

void alarm_CloseAlarmSlot() {
  close_slot(g_alarm_slot);
  // Forgetting the last try lets the next record reopen the slot without waiting. Senders that
  // close after each record need this, or a second one within the interval would be dropped.
  g_alarm_slot.tried = false;
}

int alarm_OpenDerivedSlot() {
  Slot& s = g_derived_slot;
  if (s.handle >= 0) return s.handle;
  if (!may_try(s)) return -1;
  // One attempt per notice: the caller holds the value table's lock.
  mark_tried(s);
  if (!processor_runs(kDerivedProcessor)) return -1;
  OsErrorKeeper keep;
  s.handle = wake_OpenSlot(kDerivedMailslot);
  return s.handle;
}

int alarm_CloseDerivedSlot() {
  Slot& s = g_derived_slot;
  if (s.handle < 0) return 0;
  // Closes directly instead of through close_slot because the result of the close is returned. The
  // handle is forgotten even when closing fails.
  const int rc = os_CloseHandle(s.handle);
  s.handle = -1;
  s.tried = false;
  return rc == 0 ? 1 : 0;
}

void alarm_TestSetRetryInterval(uint32_t ms) { g_retry_interval = std::chrono::milliseconds(ms); }
