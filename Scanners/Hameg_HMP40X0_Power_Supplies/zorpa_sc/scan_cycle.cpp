#include "zorpa_sc/scan_cycle.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "database/alarm_events.h"
#include "database/shm_segment.h"

namespace {

// Bits the runtime owns in a status word: the cycle passes them through.
constexpr uint32_t kOwnedByOthers =
    kStatusAcknowledged | kStatusNoAck | kStatusRuntime100 | kStatusRuntime1000;

// Kinds in the order they are scanned.
constexpr int kScanOrder[kScanKinds] = {kKindCI, kKindDO, kKindAO, kKindDI, kKindAI};

bool IsBad(uint32_t word) { return (word & kStatusBad) != 0; }
bool IsOutput(int kind) { return kind == kKindAO || kind == kKindDO; }
bool IsNumeric(int kind) { return (kind & 1) == 0; }

void CopyBits(uint32_t& to, uint32_t from, uint32_t bits) { to = (to & ~bits) | (from & bits); }
void SetBits(uint32_t& word, uint32_t bits, bool on) { word = on ? (word | bits) : (word & ~bits); }

uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// What one channel's evaluation needs besides its words and values.
struct ChannelScan {
  int kind;
  bool force;
  uint16_t index;  // 0-based, as the batch's senders take it
  const char* computer;
  const char* user;
};

// The changed mark of a channel's type; the type byte comes from shared
// memory, so it is checked before it indexes the marks.
void MarkChanged(uint8_t type) {
  if (type < kScanKinds) scan_changed.marks[type] = 1;
}

struct AlarmRecordSettings {
  uint16_t delay;
  uint8_t priority;
  int drive_common;
};

// Sends the records of an alarm that appeared, ended, changed side or
// changed its bad state: the cleared record with the old word first, then
// the raised record with the new one. An alarm without delay is born
// acknowledged and needs no acknowledgement.
void SendAlarmRecords(const ChannelScan& ch, uint32_t& w, const uint32_t& p,
                      const AlarmRecordSettings& raised, const float* cleared_value,
                      const float* raised_value) {
  const uint32_t changed = w ^ p;
  const bool both = (w & p & kStatusAlarm) != 0;
  if ((changed & kStatusAlarm) == 0 && !(both && (changed & (kStatusAlarmHigh | kStatusBad)) != 0))
    return;
  if ((p & kStatusAlarm) != 0)
    alarm_SendAlarmCleared(ch.index, &p, ch.computer, ch.user, cleared_value);
  if ((w & kStatusAlarm) != 0) {
    SetBits(w, kStatusAcknowledged, raised.delay == 0);
    alarm_SendAlarmRaised(ch.index, &w, raised.drive_common, raised.priority, raised.delay,
                          ch.computer, ch.user, raised_value);
    if (raised.delay == 0) w |= kStatusNoAck;
  }
}

// Event start and end counts for the loggers. A forced scan counts the end
// of the old event and the start of the new one even when nothing changed,
// so that loggers hear about every channel in an event again.
void CountEvents(const ChannelScan& ch, uint32_t w, uint32_t p, bool event_enable) {
  if (!ch.force) {
    if (!event_enable) return;
    const uint32_t changed = w ^ p;
    const bool both = (w & p & kStatusEvent) != 0;
    if ((changed & kStatusEvent) == 0 && !(both && (changed & kStatusEventHigh) != 0)) return;
  }
  if ((p & kStatusEvent) != 0) alarm_CountEventEnd(ch.index);
  if ((w & kStatusEvent) != 0) alarm_CountEventStart(ch.index);
}

// A numeric channel (AI, AO, CI). v is the working value (scaled in place for
// inputs), pv the remembered one, r the value at the last reported
// significant change, zero the channel's zero offset (AI only).
// Not the value store's rules (database/value_store.h), on purpose: a scan
// follows the one before it, a write only the value stored.
void EvaluateNumeric(const ChannelScan& ch, const ChannelAnalogView& c, bool enabled, uint32_t& w,
                     uint32_t p, float& v, float pv, float& r, const float* zero) {
  namespace af = analog_flag;
  const uint32_t f = c.flags;

  if (!IsBad(w) && !std::isfinite(v)) w |= kStatusBad;

  if (!IsBad(w)) {
    if ((f & af::kScalingEnable) != 0 && ch.kind != kKindAO) {
      v = flt_Mul(&v, &c.gain);
      v = flt_Add(&v, &c.offset);
    }
    if (ch.kind == kKindAI && (f & af::kReferenceEnable) != 0 && zero != nullptr)
      v = flt_Sub(&v, zero);
    // Scaling can overflow (or meet an infinite gain): never publish that as
    // a good value.
    if (!std::isfinite(v)) w |= kStatusBad;
  }

  // The reference of a significant change is the value last reported, not
  // the previous reading, so a slow drift is reported once it adds up.
  const bool has_reference = FloatBits(r) != kScanNoValueBits;
  if ((f & af::kSigChangeEnable) != 0 && !IsBad(w) && has_reference) {
    const float diff = flt_Sub(&r, &v);
    const bool significant = std::fabs(diff) >= std::fabs(c.sig_change_value);
    SetBits(w, kStatusState, significant);
    if (significant) {
      alarm_CountSigChange(ch.index);
      r = v;
    }
  } else {
    w &= ~kStatusState;
    if (!IsBad(w) && !has_reference) r = v;
  }

  if (!ch.force && ((IsBad(p) && IsBad(w)) || (!IsBad(p) && !IsBad(w) && v == pv))) return;

  if (!IsBad(w)) MarkChanged(c.type);

  // Warnings. The alarm's deadband width also holds the warning.
  const bool high_pair = (f & af::kHighAlarmEnable) != 0 && (f & af::kHighWarningEnable) != 0;
  const bool low_pair = (f & af::kLowAlarmEnable) != 0 && (f & af::kLowWarningEnable) != 0;
  bool high_warning = false;
  bool low_warning = false;
  if (!IsBad(w)) {
    const float high_width = flt_Sub(&c.high_alarm_limit, &c.high_alarm_deadband);
    const float high_hold = flt_Sub(&c.high_warning_limit, &high_width);
    const float low_width = flt_Sub(&c.low_alarm_deadband, &c.low_alarm_limit);
    const float low_hold = flt_Add(&c.low_warning_limit, &low_width);
    const uint32_t was = p & (kStatusWarning | kStatusWarningHigh);
    high_warning = high_pair && (v >= c.high_warning_limit ||
                                 ((f & af::kHighAlarmDeadbandEnable) != 0 &&
                                  was == (kStatusWarning | kStatusWarningHigh) && v >= high_hold));
    low_warning = !high_warning && low_pair &&
                  (v <= c.low_warning_limit || ((f & af::kLowAlarmDeadbandEnable) != 0 &&
                                                was == kStatusWarning && v <= low_hold));
  }
  if (high_warning)
    w |= kStatusWarning | kStatusWarningHigh;
  else if (low_warning)
    w = (w & ~kStatusWarningHigh) | kStatusWarning;
  else
    w &= ~kStatusWarning;

  const float* value_or_none = IsBad(w) ? nullptr : &v;
  const uint32_t warning_changed = w ^ p;
  if (ch.force || ((high_pair || low_pair) && ((warning_changed & kStatusWarning) != 0 ||
                                               ((w & p & kStatusWarning) != 0 &&
                                                (warning_changed & kStatusWarningHigh) != 0)))) {
    if ((p & kStatusWarning) != 0) alarm_SendWarningCleared(ch.index, &p, ch.computer, ch.user, &v);
    if ((w & kStatusWarning) != 0) {
      const uint8_t priority =
          (w & kStatusWarningHigh) != 0 ? c.high_alarm_priority : c.low_alarm_priority;
      alarm_SendWarningRaised(ch.index, &w, priority, ch.computer, ch.user, value_or_none);
    }
  }

  // Alarms. A comparison with a NaN (only a scaled value can be one here)
  // matches no limit.
  enum { kNoAlarm, kHighAlarm, kLowAlarm } alarm = kNoAlarm;
  if (!IsBad(w)) {
    if ((f & af::kHighAlarmEnable) != 0) {
      if (v >= c.high_alarm_limit)
        alarm = kHighAlarm;
      else if (v < c.high_alarm_limit && (f & af::kHighAlarmDeadbandEnable) != 0 &&
               (p & (kStatusAlarm | kStatusAlarmHigh)) == (kStatusAlarm | kStatusAlarmHigh) &&
               v >= c.high_alarm_deadband)
        alarm = kHighAlarm;
    }
    if (alarm == kNoAlarm && (f & af::kLowAlarmEnable) != 0) {
      if (v <= c.low_alarm_limit)
        alarm = kLowAlarm;
      else if (v > c.low_alarm_limit && (f & af::kLowAlarmDeadbandEnable) != 0 &&
               (p & (kStatusAlarm | kStatusAlarmHigh)) == kStatusAlarm && v <= c.low_alarm_deadband)
        alarm = kLowAlarm;
    }
  } else if (enabled && (f & af::kErrorAlarmEnable) != 0) {
    alarm = kLowAlarm;  // the error alarm shares the low alarm's bits
  }
  if (alarm == kHighAlarm) {
    w |= kStatusAlarm | kStatusAlarmHigh;
    CopyBits(w, p, kStatusAcknowledged);
  } else if (alarm == kLowAlarm) {
    w = (w & ~kStatusAlarmHigh) | kStatusAlarm;
    CopyBits(w, p, kStatusAcknowledged);
  } else {
    w &= ~(kStatusAlarm | kStatusAcknowledged);
  }

  if ((f & af::kEventEnable) != 0 && !IsBad(w)) {
    if (v >= c.high_event_limit)
      w |= kStatusEvent | kStatusEventHigh;
    else if (v <= c.low_event_limit)
      w = (w & ~kStatusEventHigh) | kStatusEvent;
    else
      w &= ~kStatusEvent;
  } else {
    w &= ~kStatusEvent;
  }

  // The raised record's settings follow the side of the alarm: a held low
  // alarm (raised again when its bad bit changed) carries the low alarm's.
  AlarmRecordSettings raised;
  if (IsBad(w))
    raised = {c.error_alarm_delay, c.error_alarm_priority,
              (f & af::kErrorAlarmDriveCommon) ? 1 : 0};
  else if ((w & kStatusAlarmHigh) != 0)
    raised = {c.high_alarm_delay, c.high_alarm_priority, (f & af::kHighAlarmDriveCommon) ? 1 : 0};
  else
    raised = {c.low_alarm_delay, c.low_alarm_priority, (f & af::kLowAlarmDriveCommon) ? 1 : 0};
  SendAlarmRecords(ch, w, p, raised, &v, value_or_none);
  CountEvents(ch, w, p, (f & af::kEventEnable) != 0);
}

// A digital channel (DI, DO); its state is bit 0x1 of the working word.
void EvaluateDigital(const ChannelScan& ch, const ChannelDigitalView& c, bool enabled, uint32_t& w,
                     uint32_t p) {
  namespace df = digital_flag;
  const uint32_t f = c.flags;

  if (!ch.force && !IsBad(p) && !IsBad(w) && ((p ^ w) & kStatusState) == 0) {
    w = p;
    return;
  }
  if (IsBad(p) && IsBad(w)) {
    w = p;
    return;
  }
  if (!IsBad(w)) MarkChanged(c.type);

  const bool state = (w & kStatusState) != 0;
  if ((f & df::kAlarmEnable) != 0 && !IsBad(w) && state == ((f & df::kAlarmState) != 0)) {
    w = (w & ~kStatusAlarmHigh) | kStatusAlarm | (state ? kStatusAlarmHigh : 0);
    CopyBits(w, p, kStatusAcknowledged);
  } else if (enabled && (f & df::kErrorAlarmEnable) != 0 && IsBad(w)) {
    w = (w & ~kStatusAlarmHigh) | kStatusAlarm;
    CopyBits(w, p, kStatusAcknowledged);
  } else {
    w &= ~(kStatusAlarm | kStatusAcknowledged);
  }

  if ((f & df::kEventEnable) != 0 && !IsBad(w) && state == ((f & df::kEventState) != 0))
    w = (w & ~kStatusEventHigh) | kStatusEvent | (state ? kStatusEventHigh : 0);
  else
    w &= ~kStatusEvent;

  AlarmRecordSettings raised;
  if (IsBad(w))
    raised = {c.error_alarm_delay, c.error_alarm_priority,
              (f & df::kErrorAlarmDriveCommon) ? 1 : 0};
  else
    raised = {c.alarm_delay, c.alarm_priority, (f & df::kAlarmDriveCommon) ? 1 : 0};
  SendAlarmRecords(ch, w, p, raised, nullptr, nullptr);
  CountEvents(ch, w, p, (f & df::kEventEnable) != 0);
}

// Evaluates channel i of a kind whose handler has run.
void EvaluateChannel(const KindBinding& b, const ChannelScan& ch) {
  const uint16_t i = ch.index;
  // One copy of the record, so a reconfiguration writing the table meanwhile
  // cannot change the Type between its check and its use.
  ChannelConfig c;
  std::memcpy(&c, &b.channels[i], sizeof c);

  uint32_t w = b.working_status[i];
  uint32_t p = b.remembered_status[i];
  if (IsOutput(ch.kind))
    CopyBits(p, w, kOwnedByOthers);
  else
    CopyBits(w, p, kOwnedByOthers);

  // A record whose Type is not its table's kind would lead into arrays the
  // kind does not have: it counts as not enabled.
  const bool enabled = c.analog.type == ch.kind && (c.analog.flags & analog_flag::kEnable) != 0;
  if (!enabled) {
    w |= kStatusBad;
    if (!ch.force) {
      b.working_status[i] = w;
      return;
    }
  }

  if (IsNumeric(ch.kind)) {
    w |= kStatusHasValue;
    float v = b.working_values[i];
    float r = b.last_reported[i];
    const float* zero = b.zero_offsets != nullptr ? &b.zero_offsets[i] : nullptr;
    EvaluateNumeric(ch, c.analog, enabled, w, p, v, b.remembered_values[i], r, zero);
    if (!IsOutput(ch.kind)) b.working_values[i] = v;
    b.last_reported[i] = r;
  } else {
    w &= ~kStatusHasValue;
    EvaluateDigital(ch, c.digital, enabled, w, p);
  }
  b.working_status[i] = w;
}

// The bindings are the scanner's own set-up, so a missing array is a fault
// of ours; such a kind is passed over rather than followed into a null
// pointer.
bool BindingComplete(const KindBinding& b, int kind) {
  if (b.table == nullptr || b.working_status == nullptr || b.remembered_status == nullptr)
    return false;
  if (b.count > 0 && b.channels == nullptr) return false;
  if (IsNumeric(kind) &&
      (b.working_values == nullptr || b.remembered_values == nullptr || b.last_reported == nullptr))
    return false;
  return true;
}

}  // namespace

int scan_DeviceWith(const DriverHooks* hooks, int force) {
  int32_t total = 0;
  bool handler_ran = false;
  int last_result = 0;
  DeviceRecord* device = scan_state.device;
  const auto* config =
      device != nullptr ? reinterpret_cast<const DeviceConfigArea*>(device->config_area) : nullptr;

  const bool running_at_call = scan_state.running.load() != 0;
  for (int n = 0; running_at_call && n < kScanKinds; ++n) {
    const int kind = kScanOrder[n];
    Timestamp start;
    time_Now(&start);
    KindBinding& b = scan_bindings[kind];
    ScanHandler* handler = hooks->kinds[kind].scan;
    if (b.data_segment == nullptr || handler == nullptr || !BindingComplete(b, kind)) continue;

    const bool output = IsOutput(kind);
    const bool numeric = IsNumeric(kind);
    if (output) shm_Lock(b.data_segment);
    const int result = handler(config, b.count, b.channels, b.working_status,
                               numeric ? b.working_values : nullptr);
    handler_ran = true;
    last_result = result;
    if (result == -1) {
      if (output) {
        const int saved = errno;
        shm_Unlock(b.data_segment);
        errno = saved;
      }
      return -1;
    }
    if (result == 2) {
      if (output) shm_Unlock(b.data_segment);
      continue;
    }
    if (!output) shm_Lock(b.data_segment);
    alarm_BeginBatch(b.table);

    const ChannelScan base{kind, force != 0, 0, scan_state.computer_name, scan_state.user_name};
    for (uint32_t i = 0; i < b.count; ++i) {
      ChannelScan ch = base;
      ch.index = static_cast<uint16_t>(i);
      EvaluateChannel(b, ch);
    }

    if (output) {
      // The handler worked on the table: the next scan compares with what it
      // holds now.
      std::memcpy(b.remembered_status, b.working_status, sizeof(uint32_t) * b.count);
      if (numeric) std::memcpy(b.remembered_values, b.working_values, sizeof(float) * b.count);
    } else {
      // An input kind remembers what it published: its remembered arrays are
      // the table's own.
      uint32_t* const published_status = b.remembered_status;
      float* const published_values = b.remembered_values;
      std::memcpy(published_status, b.working_status, sizeof(uint32_t) * b.count);
      if (numeric) std::memcpy(published_values, b.working_values, sizeof(float) * b.count);
    }
    b.table->error_code = b.handler_error;

    alarm_EndBatch();
    shm_Signal(b.data_segment, 0);
    shm_Unlock(b.data_segment);

    Timestamp now;
    time_Now(&now);
    const int32_t duration = time_DiffMs(&now, &start);
    b.table->duration_ms = duration;
    total += duration;
    if (scan_state.running.load() == 0) break;
  }

  if (handler_ran && last_result != 2 && device != nullptr) device->scan_duration_ms = total;
  scan_RotateStatus(&hooks->messages);
  return 0;
}
