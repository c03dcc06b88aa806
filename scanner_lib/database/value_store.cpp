#include "database/value_store.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "database/alarm_events.h"
#include "database/channel_config_layout.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/wake_mailslot.h"
#include "platform/os_error.h"

namespace {

// Plain process-wide flags without synchronisation, read once per write when it starts.
// val_PutAnalogValues ignores both and passes over its own process regardless.
bool g_digital_notify_others = false;
bool g_analog_notify_others = false;

// The history word the owner's per-channel record gets for a stored value.
constexpr uint16_t kHistoryStored = 4;
constexpr size_t kHistoryValueOffset = 8;

// The segments of the codes a thread writes, with their data lengths. A
// view stays its code's for the life of the process and a length is fixed
// when its segment is made, so only what the runtime may change in the
// table (its channel count and width) is checked again at every write.
struct Segments {
  uint16_t spelled;  // the code's two bytes as the caller spelled it
  DbCode key;    // as the owner walk compares it
  void* data;
  int64_t data_length;
  const uint8_t* configs;  // the first record; NULL when the table has none
  int64_t conf_length;
  bool resolved;  // `lock` holds the data segment
  ShmResolved lock;
  // The event segment a batch locks, when it was there at the first write;
  // otherwise the batch looks for it each time.
  bool has_event;
  ShmResolved event;
};
// An entry once made stays its code's for the life of the thread, so a
// write keeps pointing at it even while a wake-up it sends to its own
// process runs another write. Codes beyond the room are found at each
// write.
constexpr size_t kKeptCodes = 8;
struct KeptSegments {
  Segments entries[kKeptCodes];
  size_t used;
  size_t last;  // the entry found last: a writer mostly writes one table
};
thread_local KeptSegments t_segments;  // zeroed: trivially constructed

// The first write of a code; NULL with errno when the table does not
// open. A segment whose lock cannot be had yet is locked the long way, and
// found again next time, as is a configuration that does not open yet.
[[gnu::noinline]] const Segments* find_segments(const char* code, Segments& scratch) {
  Segments s{};
  s.data = db_GetDataSegment(code);
  if (s.data == nullptr) return nullptr;
  s.key = db_Code(code);
  s.data_length = shm_GetDataLength(s.data);
  void* conf = db_GetConfSegment(code);
  s.conf_length = conf == nullptr ? -1 : shm_GetDataLength(conf);
  if (conf != nullptr) s.configs = static_cast<const uint8_t*>(conf) + kDatabaseDataOffset;
  s.resolved = shm_Resolve(s.data, &s.lock) == 0 && s.lock.layout_valid;
  KeptSegments& kept = t_segments;
  if (s.data_length < 0 || s.conf_length < 0 || !s.resolved || kept.used == kKeptCodes) {
    scratch = s;
    return &scratch;
  }
  void* event = db_GetEventSegment(code);
  s.has_event = event != nullptr && shm_Resolve(event, &s.event) == 0;
  std::memcpy(&s.spelled, code, sizeof s.spelled);  // a code of one character ends in its NUL
  kept.entries[kept.used] = s;
  kept.last = kept.used;
  return &kept.entries[kept.used++];
}

[[gnu::always_inline]] inline const Segments* segments_of(const char* code, Segments& scratch) {
  KeptSegments& kept = t_segments;
  if (code != nullptr && code[0] != '\0') {
    uint16_t spelled;
    std::memcpy(&spelled, code, sizeof spelled);
    // An entry not made yet is zero, which no code of a character or two is.
    if (kept.entries[kept.last].spelled == spelled) return &kept.entries[kept.last];
    for (size_t i = 0; i < kept.used; ++i) {
      if (kept.entries[i].spelled != spelled) continue;
      kept.last = i;
      return &kept.entries[i];
    }
  }
  return find_segments(code, scratch);
}

// A value table found and checked for writing.
// Filled by open_table; every field is set before it is used.
struct Table {
  Segments scratch;  // the segments of a code not kept
  const Segments* segs;
  void* segment;
  const ShmResolved* resolved;  // NULL: locked the long way
  DbValueTableView view;
  const uint8_t* configs;  // one record per channel
  int mode;
  int64_t owner;  // set where the mode is not 1
  bool history;   // the owner keeps history records
  ShmLocker who;  // the writer, for the locks the write takes
};

enum class Check { kOk, kFailed, kRange };

// The table, its configuration and its write mode. Range refusals are told
// apart so that they can leave errno alone.
[[gnu::always_inline]] inline Check open_table(const char* code, int first, int last, bool analog, Table& t) {
  const Segments* segs = segments_of(code, t.scratch);
  if (segs == nullptr) return Check::kFailed;
  t.segs = segs;
  t.segment = segs->data;
  t.resolved = segs->resolved ? &segs->lock : nullptr;
  if (db_CheckValueTableOfLength(t.segment, segs->data_length, &t.view) != 0)
    return Check::kFailed;
  const int64_t n = t.view.channel_count;
  if (first < 1 || first > n || last < 1 || last > n || first > last) return Check::kRange;
  if (t.view.table->bytes_per_channel != 8) {
    os_SetError(0);
    return Check::kFailed;
  }
  if (segs->conf_length < static_cast<int64_t>(kChannelConfigSize) * n) {
    os_SetError(0);
    return Check::kFailed;
  }
  t.configs = segs->configs;
  // Mode, owner and history from one walk of the directories.
  DbWriteInfo info{};
  if (db_GetWriteInfoOf(segs->key, &info) != 0) return Check::kFailed;
  t.mode = info.mode;
  // Only a table this write does not evaluate wakes its owner.
  t.owner = t.mode != 1 ? info.owner_pid : -1;
  t.history = analog && info.keep_history != 0;
  t.who = shm_Locker();
  return Check::kOk;
}

// One copy of a channel's record, so that the runtime writing the table
// meanwhile cannot change it between a check and its use.
ChannelConfig config_of(const Table& t, uint32_t index) {
  ChannelConfig c;
  std::memcpy(c.bytes, t.configs + kChannelConfigSize * index, kChannelConfigSize);
  return c;
}

// The Type byte and the flags of a record, read in one before it is
// copied: a write passes over the channels of other types and the
// unchanged ones.
struct TypeAndFlags {
  uint8_t type;
  uint32_t flags;
};
static_assert(offsetof(ChannelAnalogView, type) + 4 == kChanFlagsOffset);
TypeAndFlags peek(const Table& t, uint32_t index) {
  uint64_t word;
  std::memcpy(&word, t.configs + kChannelConfigSize * index + offsetof(ChannelAnalogView, type),
              sizeof word);
  return {static_cast<uint8_t>(word), static_cast<uint32_t>(word >> 32)};
}

// The table's lock for the length of a write, when asked for.
class TableLock {
 public:
  explicit TableLock(const Table& t) : table_(t) {}
  // A write fails only before it locks: nothing is left to keep here.
  ~TableLock() {
    if (!locked_) return;
    if (table_.resolved != nullptr)
      shm_UnlockResolvedBy(table_.resolved, table_.who);
    else
      shm_Unlock(table_.segment);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool take() {
    locked_ = (table_.resolved != nullptr ? shm_LockResolvedBy(table_.resolved, table_.who)
                                          : shm_Lock(table_.segment)) == 0;
    return locked_;
  }

 private:
  const Table& table_;
  bool locked_ = false;
};

// One write's batch. Records and counts go out only through a batch this
// write opened: with none, they are dropped rather than charged to a batch
// someone else holds open.
struct Evaluation {
  Evaluation(const char* computer, const char* user) : computer(computer), user(user) {}
  // The writer's own identity, looked up only when a record goes out: most
  // writes send none.
  static Evaluation Own() {
    Evaluation ev(nullptr, nullptr);
    ev.own = true;
    return ev;
  }

  // Records and counts go out through the batch. A write that holds its
  // table's event segment locked opens the batch on that lock at its first
  // record or count: most writes send and count nothing.
  mutable bool batch = false;
  mutable const ShmResolved* held_event = nullptr;  // locked by the write, no batch's yet
  const DbValueTableView* batch_table = nullptr;
  mutable const char* computer;
  mutable const char* user;
  bool own = false;
  mutable bool own_known = false;
  mutable char own_computer[16];
  mutable char own_user[33];

  void identify() const {
    if (!own || own_known) return;
    alarm_GetOwnIdentity(own_computer, own_user);
    computer = own_computer;
    user = own_user;
    own_known = true;
  }
  bool open_batch() const {
    if (!batch && held_event != nullptr && alarm_AdoptBatch(batch_table, held_event) == 0) {
      batch = true;
      held_event = nullptr;  // the batch's to release now
    }
    return batch;
  }
  void alarm_raised(uint32_t i, uint32_t status, bool drive_common, uint8_t priority,
                    uint16_t delay, float value) const {
    if (!open_batch()) return;
    identify();
    alarm_SendAlarmRaised(static_cast<uint16_t>(i), &status, drive_common ? 1 : 0, priority, delay,
                          computer, user, &value);
  }
  void alarm_cleared(uint32_t i, uint32_t status, float value) const {
    if (!open_batch()) return;
    identify();
    alarm_SendAlarmCleared(static_cast<uint16_t>(i), &status, computer, user, &value);
  }
  void warning_raised(uint32_t i, uint32_t status, uint8_t priority, float value) const {
    if (!open_batch()) return;
    identify();
    alarm_SendWarningRaised(static_cast<uint16_t>(i), &status, priority, computer, user, &value);
  }
  void warning_cleared(uint32_t i, uint32_t status, float value) const {
    if (!open_batch()) return;
    identify();
    alarm_SendWarningCleared(static_cast<uint16_t>(i), &status, computer, user, &value);
  }
  void event_start(uint32_t i) const {
    if (open_batch()) alarm_CountEventStart(static_cast<uint16_t>(i));
  }
  void event_end(uint32_t i) const {
    if (open_batch()) alarm_CountEventEnd(static_cast<uint16_t>(i));
  }
  void sig_change(uint32_t i) const {
    if (open_batch()) alarm_CountSigChange(static_cast<uint16_t>(i));
  }
};

uint32_t set_bit(uint32_t word, uint32_t bit, bool on) { return on ? word | bit : word & ~bit; }
bool has(uint32_t word, uint32_t bit) { return (word & bit) != 0; }

// Starting or ending an event, or changing its side.
[[gnu::always_inline]] inline void count_events(const Evaluation& ev, uint32_t i, uint32_t before, uint32_t after) {
  const bool changed = has(before ^ after, kStatusEvent) ||
                       (has(before & after, kStatusEvent) && has(before ^ after, kStatusEventHigh));
  if (!changed) return;
  if (has(before, kStatusEvent)) ev.event_end(i);
  if (has(after, kStatusEvent)) ev.event_start(i);
}

// Mode 1 opens the batch after the lock; the end signals the table's readers.
// A write that holds the table's lock raises the pending count itself: that
// is all shm_BeginUpdate does under the same lock. The event segment is
// locked for every batch, whether or not the batch comes to count.
[[gnu::always_inline]] inline void begin_evaluation(const Table& t, Evaluation& ev, bool locked) {
  if (t.mode != 1) return;
  if (locked)
    shm_Store16(t.segment, kOffPendingUpdates,
                static_cast<uint16_t>(shm_Load16(t.segment, kOffPendingUpdates) + 1));
  else
    shm_BeginUpdate(t.segment);
  if (!t.segs->has_event) {
    ev.batch = alarm_BeginBatch(t.view.table) == 0;
  } else if (shm_LockResolvedBy(&t.segs->event, t.who) == 0) {
    ev.held_event = &t.segs->event;
    ev.batch_table = &t.view;
  }
}

[[gnu::always_inline]] inline void end_write(const Table& t, const Evaluation& ev, bool notify_others,
                                            bool wake_owner, bool locked) {
  if (t.mode == 1) {
    if (ev.batch)
      alarm_EndBatch();
    else if (ev.held_event != nullptr)
      shm_UnlockResolvedBy(ev.held_event, t.who);
    if (locked && t.resolved != nullptr && t.resolved->layout_valid)
      shm_SignalHeld(t.resolved, notify_others);
    else if (t.resolved != nullptr)
      notify_others ? shm_SignalOthersResolved(t.resolved, 0) : shm_SignalResolved(t.resolved, 0);
    else
      notify_others ? shm_SignalOthers(t.segment, 0) : shm_Signal(t.segment, 0);
  } else if (wake_owner && t.owner >= 0) {
    wake_Send(static_cast<uint32_t>(t.owner), kWakeValuesWritten);
  }
}

// Out of line: the write's loop has passed over the channels that stay.
[[gnu::noinline]] void evaluate_digital(const Table& t, const Evaluation& ev, bool force, uint32_t i,
                                        bool b) {
  const TypeAndFlags head = peek(t, i);
  if (head.type != kChanTypeDO) return;
  uint32_t& status = t.view.status[i];
  const uint32_t s = status;
  const bool good = !has(s, kStatusBad);
  if (!force && has(head.flags, digital_flag::kEnable) && good && b == has(s, kStatusState))
    return;
  if (t.mode != 1 || (!force && !good)) {
    status = set_bit(s, kStatusState, b);
    return;
  }
  const ChannelConfig c = config_of(t, i);
  if (c.digital.type != kChanTypeDO) return;
  const uint32_t flags = c.digital.flags;
  const bool enabled = has(flags, digital_flag::kEnable);

  uint32_t w = set_bit(s & ~kStatusHasValue, kStatusBad, !enabled);
  const bool alarm_state = has(flags, digital_flag::kAlarmState);
  if (enabled && has(flags, digital_flag::kAlarmEnable) && b == alarm_state) {
    w = set_bit((w & ~kStatusAlarmHigh) | kStatusAlarm, kStatusAlarmHigh, b);
    w = set_bit(w, kStatusAcknowledged, has(s, kStatusAcknowledged));
  } else {
    w &= ~(kStatusAlarm | kStatusAcknowledged);
  }
  const bool alarm_changed =
      has(w ^ s, kStatusAlarm) || (has(w & s, kStatusAlarm) && has(w ^ s, kStatusAlarmHigh));
  if (alarm_changed) {
    const float value = b ? 1.0f : 0.0f;
    if (has(w, kStatusAlarm)) {
      const uint16_t delay = c.digital.alarm_delay;
      w = set_bit(w, kStatusAcknowledged, delay == 0);
      ev.alarm_raised(i, w, has(flags, digital_flag::kAlarmDriveCommon), c.digital.alarm_priority,
                      delay, value);
      if (delay == 0) w |= kStatusNoAck;
    } else {
      ev.alarm_cleared(i, s, value);
    }
  }
  const bool event_state = has(flags, digital_flag::kEventState);
  if (enabled && has(flags, digital_flag::kEventEnable) && b == event_state)
    w = set_bit(w, kStatusEventHigh, b) | kStatusEvent;
  else
    w &= ~kStatusEvent;
  count_events(ev, i, s, w);
  status = set_bit(w, kStatusState, b);
}

// Warnings of the two analogue writes.
[[gnu::always_inline]] inline uint32_t evaluate_warning(const ChannelAnalogView& c, bool enabled, uint32_t s, uint32_t w,
                          float v) {
  const uint32_t f = c.flags;
  const bool high_on = has(f, analog_flag::kHighWarningEnable);
  const bool low_on = has(f, analog_flag::kLowWarningEnable);
  if (!enabled || !(high_on || low_on)) return w & ~kStatusWarning;
  const bool s_warning = has(s, kStatusWarning);
  if (has(f, analog_flag::kHighAlarmEnable) && high_on &&
      (v >= c.high_warning_limit ||
       (has(f, analog_flag::kHighAlarmDeadbandEnable) && s_warning && has(s, kStatusWarningHigh) &&
        v >= c.high_warning_limit - (c.high_alarm_limit - c.high_alarm_deadband))))
    return w | kStatusWarning | kStatusWarningHigh;
  if (has(f, analog_flag::kLowAlarmEnable) && low_on &&
      (v <= c.low_warning_limit ||
       (has(f, analog_flag::kLowAlarmDeadbandEnable) && s_warning && !has(s, kStatusWarningHigh) &&
        v <= c.low_warning_limit + (c.low_alarm_deadband - c.low_alarm_limit))))
    return (w & ~kStatusWarningHigh) | kStatusWarning;
  return w & ~kStatusWarning;
}

[[gnu::always_inline]] inline void warning_records(const ChannelAnalogView& c, const Evaluation& ev, uint32_t i, uint32_t s,
                     uint32_t w, float v) {
  const bool raised = has(w ^ s, kStatusWarning)
                          ? has(w, kStatusWarning)
                          : has(w & s, kStatusWarning) && has(w ^ s, kStatusWarningHigh);
  if (raised)
    ev.warning_raised(i, w,
                      has(w, kStatusWarningHigh) ? c.high_alarm_priority : c.low_alarm_priority, v);
  else if (has(w ^ s, kStatusWarning))
    ev.warning_cleared(i, s, v);
}

// Alarms of the two analogue writes. The older write holds an alarm by its
// deadband on the acknowledged bit, the newer on the alarm bit.
enum class Hold { kAlarmBit, kAcknowledged };

[[gnu::always_inline]] inline uint32_t evaluate_alarm(const ChannelAnalogView& c, const Evaluation& ev, bool enabled, Hold hold,
                        uint32_t i, uint32_t s, uint32_t w, float v) {
  const uint32_t f = c.flags;
  const bool high_on = has(f, analog_flag::kHighAlarmEnable);
  const bool low_on = has(f, analog_flag::kLowAlarmEnable);
  if (!enabled || !(high_on || low_on)) {
    w &= ~(kStatusAlarm | kStatusNoAck | kStatusAcknowledged);
  } else {
    const uint32_t held_bit = hold == Hold::kAlarmBit ? kStatusAlarm : kStatusAcknowledged;
    bool high = false;
    bool low = false;
    if (high_on && v >= c.high_alarm_limit)
      high = true;
    else if (high_on && v < c.high_alarm_limit && has(f, analog_flag::kHighAlarmDeadbandEnable) &&
             has(s, held_bit) && has(s, kStatusAlarmHigh) && v >= c.high_alarm_deadband)
      high = true;
    else if (low_on && v <= c.low_alarm_limit)
      low = true;
    else if (low_on && v > c.low_alarm_limit && has(f, analog_flag::kLowAlarmDeadbandEnable) &&
             has(s, held_bit) && !has(s, kStatusAlarmHigh) && v <= c.low_alarm_deadband)
      low = true;
    if (high || low) {
      w = set_bit(w | kStatusAlarm, kStatusAlarmHigh, high);
      w = set_bit(w, kStatusAcknowledged, has(s, kStatusAcknowledged));
    } else {
      w &= ~(kStatusAlarm | kStatusAcknowledged);
    }
  }

  const bool raised = has(w ^ s, kStatusAlarm)
                          ? has(w, kStatusAlarm)
                          : has(w & s, kStatusAlarm) && has(w ^ s, kStatusAlarmHigh);
  if (raised) {
    const bool high = has(w, kStatusAlarmHigh);
    const uint16_t delay = high ? c.high_alarm_delay : c.low_alarm_delay;
    w = set_bit(w, kStatusAcknowledged, delay == 0);
    const bool drive_common =
        has(f, high ? analog_flag::kHighAlarmDriveCommon : analog_flag::kLowAlarmDriveCommon);
    ev.alarm_raised(i, w, drive_common, high ? c.high_alarm_priority : c.low_alarm_priority, delay,
                    v);
    if (delay == 0) w |= kStatusNoAck;
  } else if (has(w ^ s, kStatusAlarm)) {
    ev.alarm_cleared(i, s, v);
  }
  return w;
}

[[gnu::always_inline]] inline uint32_t evaluate_event(const ChannelAnalogView& c, bool on, uint32_t w, float v) {
  if (!on) return w & ~kStatusEvent;
  if (v >= c.high_event_limit) return w | kStatusEvent | kStatusEventHigh;
  if (v > c.low_event_limit) return w & ~kStatusEvent;
  return (w & ~kStatusEventHigh) | kStatusEvent;
}

// Stores the value and, where the owner keeps history, mirrors it in the channel's record: the
// stored mark in the first two bytes and the float at byte 8. The other bytes of the record are
// left alone.
void store_analog(const Table& t, uint32_t i, float v) {
  t.view.values[i] = v;
  if (!t.history || t.view.channel_records == nullptr) return;
  uint8_t* record = t.view.channel_records + kDbChannelRecordSize * i;
  std::memcpy(record, &kHistoryStored, sizeof kHistoryStored);
  std::memcpy(record + kHistoryValueOffset, &v, sizeof v);
}

// The flags that ask an analogue write for more than the value.
constexpr uint32_t kAnalogLimits = analog_flag::kSigChangeEnable | analog_flag::kHighWarningEnable |
                                   analog_flag::kLowWarningEnable | analog_flag::kHighAlarmEnable |
                                   analog_flag::kLowAlarmEnable | analog_flag::kEventEnable;
// What the evaluation below leaves of a word that carries no warning, alarm
// or event, for a channel without limits (the statistics' counters): its
// value and enable, and no significant change, nothing to send or count.
uint32_t without_limits(uint32_t s, bool enabled) {
  return set_bit(s | kStatusHasValue, kStatusBad, !enabled) &
         ~(kStatusState | kStatusWarning | kStatusAlarm | kStatusNoAck | kStatusAcknowledged |
           kStatusEvent);
}

[[gnu::noinline]] void evaluate_analog(const Table& t, const Evaluation& ev, bool force, uint32_t i,
                                       float v) {
  const TypeAndFlags head = peek(t, i);
  if (head.type != kChanTypeAO) return;
  uint32_t& status = t.view.status[i];
  const uint32_t s = status;
  const float x = t.view.values[i];
  const bool good = !has(s, kStatusBad);
  if (!force && has(head.flags, analog_flag::kEnable) && good && x == v) return;
  if (t.mode == 1 && (force || good) && (head.flags & kAnalogLimits) == 0 &&
      (s & (kStatusWarning | kStatusAlarm | kStatusEvent)) == 0) {
    status = without_limits(s, has(head.flags, analog_flag::kEnable));
  } else if (t.mode == 1 && (force || good)) {
    const ChannelConfig config = config_of(t, i);
    const ChannelAnalogView& c = config.analog;
    if (c.type != kChanTypeAO) return;
    const bool enabled = has(c.flags, analog_flag::kEnable);
    uint32_t w = set_bit(s | kStatusHasValue, kStatusBad, !enabled);
    if (enabled && good && has(c.flags, analog_flag::kSigChangeEnable)) {
      const bool sig = std::fabs(x - v) >= std::fabs(c.sig_change_value);
      w = set_bit(w, kStatusState, sig);
      if (sig) ev.sig_change(i);
    } else {
      w &= ~kStatusState;
    }
    w = evaluate_warning(c, enabled, s, w, v);
    warning_records(c, ev, i, s, w, v);
    w = evaluate_alarm(c, ev, enabled, Hold::kAlarmBit, i, s, w, v);
    w = evaluate_event(c, enabled && has(c.flags, analog_flag::kEventEnable), w, v);
    count_events(ev, i, s, w);
    status = w;
  }
  store_analog(t, i, v);
}

void put_analog(const Table& t, const Evaluation& ev, uint32_t i, float v) {
  if (peek(t, i).type != kChanTypeAO) return;
  if (t.mode != 1) {
    t.view.values[i] = v;
    return;
  }
  const ChannelConfig config = config_of(t, i);
  const ChannelAnalogView& c = config.analog;
  if (c.type != kChanTypeAO) return;
  const bool enabled = has(c.flags, analog_flag::kEnable);
  uint32_t& status = t.view.status[i];
  const uint32_t s = status;
  const float x = t.view.values[i];
  uint32_t w = (s & ~kStatusBad) | kStatusHasValue;
  if (enabled && has(c.flags, analog_flag::kSigChangeEnable)) {
    // This older write compares with the threshold as stored.
    const bool sig = std::fabs(x - v) >= c.sig_change_value;
    w = set_bit(w, kStatusState, sig);
    if (sig) ev.sig_change(i);
  } else {
    w &= ~kStatusState;
  }
  w = evaluate_warning(c, enabled, s, w, v);
  warning_records(c, ev, i, s, w, v);
  w = evaluate_alarm(c, ev, enabled, Hold::kAcknowledged, i, s, w, v);
  const bool events_on = enabled && has(c.flags, analog_flag::kEventEnable);
  w = evaluate_event(c, events_on, w, v);
  // Only starting and ending count here; an event that the configuration
  // no longer evaluates still ends, so the loggers' counts stay balanced.
  if (has(w ^ s, kStatusEvent)) {
    if (has(w, kStatusEvent))
      ev.event_start(i);
    else
      ev.event_end(i);
  }
  status = w;
  t.view.values[i] = v;
}

// Puts back the errno saved on entry, since the calls made while checking the table may have
// changed it.
int refuse_range(int saved_errno) {
  errno = saved_errno;
  return -1;
}

// The channels of a write. Most are passed over (another type, or unchanged
// and not forced), and the test for that is made here on what the record
// and the table hold, so only the channels that go further pay for a call.
template <bool kForced, typename Word, typename Same, typename Each>
void each_channel(const Table& t, const Evaluation& ev, int first, int last, const Word* values,
                  bool analog, Same same, Each each) {
  const uint8_t type = analog ? kChanTypeAO : kChanTypeDO;
  const auto begin = static_cast<uint32_t>(first - 1);
  const size_t count = static_cast<uint32_t>(last) - begin;
  const uint8_t* head = t.configs + offsetof(ChannelAnalogView, type) + kChannelConfigSize * begin;
  const uint32_t* status = t.view.status + begin;
  const float* stored = t.view.values + begin;
  for (size_t n = 0; n < count; ++n, head += kChannelConfigSize) {
    if (head[0] != type) continue;
    uint32_t flags;
    std::memcpy(&flags, head + (kChanFlagsOffset - offsetof(ChannelAnalogView, type)),
                sizeof flags);
    if (!kForced && has(flags, analog_flag::kEnable) && !has(status[n], kStatusBad) &&
        same(status[n], stored[n], values[n]))
      continue;
    [[unlikely]] each(t, ev, kForced, begin + static_cast<uint32_t>(n), values[n]);
  }
}

template <typename Word, typename Same, typename Each>
int write_outputs(int force, int lock, const char* code, int first, int last, const Word* values,
                  Evaluation& ev, bool analog, bool notify_others, Same same, Each each) {
  const int saved_errno = errno;
  Table t;
  const Check check = open_table(code, first, last, analog, t);
  if (check == Check::kRange) return refuse_range(saved_errno);
  if (check != Check::kOk) return -1;
  if (values == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  TableLock table_lock(t);
  if (lock != 0 && !table_lock.take()) return -1;
  begin_evaluation(t, ev, lock != 0);
  if (force != 0)
    each_channel<true>(t, ev, first, last, values, analog, same, each);
  else
    each_channel<false>(t, ev, first, last, values, analog, same, each);
  end_write(t, ev, notify_others, true, lock != 0);
  return 0;
}

static_assert(analog_flag::kEnable == digital_flag::kEnable);

int write_digital(int force, int lock, const char* code, int first, int last,
                  const uint32_t* values, Evaluation ev) {
  return write_outputs(
      force, lock, code, first, last, values, ev, false, g_digital_notify_others,
      [](uint32_t s, float, uint32_t w) { return ((w ^ s) & 1) == 0; },
      [](const Table& t, const Evaluation& e, bool f, uint32_t i, uint32_t w) {
        evaluate_digital(t, e, f, i, (w & 1) != 0);
      });
}

int write_analog(int force, int lock, const char* code, int first, int last, const float* values,
                 Evaluation ev) {
  return write_outputs(
      force, lock, code, first, last, values, ev, true, g_analog_notify_others,
      [](uint32_t, float x, float v) { return x == v; },
      [](const Table& t, const Evaluation& e, bool f, uint32_t i, float v) {
        evaluate_analog(t, e, f, i, v);
      });
}

}  // namespace

int val_WriteDigitalOutputs(int force, int lock, const char* code, int first, int last,
                            const uint32_t* values, const char* computer, const char* user) {
  return write_digital(force, lock, code, first, last, values, Evaluation(computer, user));
}

int val_WriteAnalogOutputs(int force, int lock, const char* code, int first, int last,
                           const float* values, const char* computer, const char* user) {
  return write_analog(force, lock, code, first, last, values, Evaluation(computer, user));
}

int val_WriteDigital(const char* code, int first, int last, const uint32_t* values) {
  return write_digital(0, 1, code, first, last, values, Evaluation::Own());
}

int val_WriteDigitalAs(const char* code, int first, int last, const uint32_t* values,
                       const char* computer, const char* user) {
  return val_WriteDigitalOutputs(0, 1, code, first, last, values, computer, user);
}

int val_ForceDigital(const char* code, int first, int last, const uint32_t* values) {
  return write_digital(1, 1, code, first, last, values, Evaluation::Own());
}

// Status words are read, changed and written back without protection here, so the caller has to
// keep other writers off the table for the duration.
int val_WriteDigitalNoLock(const char* code, int first, int last, const uint32_t* values) {
  return write_digital(0, 0, code, first, last, values, Evaluation::Own());
}

int val_WriteAnalog(const char* code, int first, int last, const float* values) {
  return write_analog(0, 1, code, first, last, values, Evaluation::Own());
}

int val_WriteAnalogAs(const char* code, int first, int last, const float* values,
                      const char* computer, const char* user) {
  return val_WriteAnalogOutputs(0, 1, code, first, last, values, computer, user);
}

int val_ForceAnalog(const char* code, int first, int last, const float* values) {
  return write_analog(1, 1, code, first, last, values, Evaluation::Own());
}

int val_WriteAnalogNoLock(const char* code, int first, int last, const float* values) {
  return write_analog(0, 0, code, first, last, values, Evaluation::Own());
}

int val_PutAnalogValues(const char* code, int first, int last, const float* values) {
  const int saved_errno = errno;
  if (first < 1 || first > last) return refuse_range(saved_errno);
  Table t;
  const Check check = open_table(code, first, last, false, t);
  if (check == Check::kRange) return refuse_range(saved_errno);
  if (check != Check::kOk) return -1;
  if (values == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  TableLock table_lock(t);
  if (!table_lock.take()) return -1;
  Evaluation ev = Evaluation::Own();
  begin_evaluation(t, ev, true);
  for (int c = first; c <= last; ++c)
    put_analog(t, ev, static_cast<uint32_t>(c - 1), values[c - first]);
  // Always the form that passes over this process; a table it does not
  // evaluate is not woken.
  end_write(t, ev, true, false, true);
  return 0;
}

int val_GetRawValues(const char* code, int first, int last, uint32_t* out) {
  const int saved_errno = errno;
  if (first < 1 || first > last) return refuse_range(saved_errno);
  void* segment = db_GetDataSegment(code);
  if (segment == nullptr) return -1;
  DbValueTableView view{};
  if (db_CheckValueTable(segment, &view) != 0) return -1;
  // The cast is sound because last is at least 1 by now. A read needs neither the configuration
  // nor the write mode, so neither is checked.
  if (static_cast<uint32_t>(last) > view.channel_count) return refuse_range(saved_errno);
  if (out == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  // Held for the whole copy, so the range cannot mix values from before and after a locked write.
  if (shm_Lock(segment) != 0) return -1;
  // Copies bits without converting them: a channel holding 1.0f arrives in out as 0x3F800000.
  std::memcpy(out, view.values + (first - 1),
              sizeof(uint32_t) * static_cast<size_t>(last - first + 1));
  OsErrorKeeper keep;
  shm_Unlock(segment);
  return 0;
}

void val_SetDigitalNotifyOthers(int flag) { g_digital_notify_others = flag != 0; }
void val_SetAnalogNotifyOthers(int flag) { g_analog_notify_others = flag != 0; }
