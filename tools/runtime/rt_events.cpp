#include "runtime/rt_events.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "database/alarm_events.h"
#include "database/db_directory.h"

namespace {

// A fixed field's text up to its first NUL, never beyond the field.
std::string field_text(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  std::string s(p, n);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

const char* kind_text(uint32_t kind) {
  switch (kind) {
    case kEventAlarmRaised: return "alarm raised";
    case kEventAlarmCleared: return "alarm cleared";
    case kEventWarningRaised: return "warning raised";
    case kEventWarningCleared: return "warning cleared";
    default: return nullptr;
  }
}

}  // namespace

std::string rt_FormatValue(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (r.ec != std::errc()) {
    const auto g = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, g.ptr);
  }
  return std::string(buf, r.ptr);
}

std::string rt_FormatStamp(const Timestamp& t) {
  if (t.seconds == 0 && t.milliseconds == 0) return "-";
  const int64_t day = ((static_cast<int64_t>(t.seconds) % 86400) + 86400) % 86400;
  char buf[32];
  const int ms = t.milliseconds >= 0 && t.milliseconds < 1000 ? t.milliseconds : 0;
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(day / 3600),
                static_cast<int>(day / 60 % 60), static_cast<int>(day % 60), ms);
  return buf;
}

std::string rt_StatusWords(uint32_t status) {
  std::string out;
  auto add = [&](const char* w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  if (status & kStatusBad) add("bad");
  if (status & kStatusAlarm) add(status & kStatusAlarmHigh ? "alarm high" : "alarm low");
  if (status & kStatusWarning) add(status & kStatusWarningHigh ? "warning high" : "warning low");
  if (status & kStatusEvent) add(status & kStatusEventHigh ? "event high" : "event");
  if ((status & (kStatusAlarm | kStatusNoAck | kStatusAcknowledged)) == kStatusAlarm)
    add("unacknowledged");
  return out;
}

std::string rt_DescribeRecord(const void* bytes, size_t size, const RtTagLookup& tags) {
  if (size != sizeof(EventRecord)) return "malformed record of " + std::to_string(size) + " bytes";
  EventRecord r;
  std::memcpy(&r, bytes, sizeof r);
  const uint32_t kind = r.flags & 7;
  const std::string code = field_text(r.code, 2);
  const int channel = r.channel & 0x7FFF;
  std::string line = code + "." + std::to_string(channel);
  if (tags) {
    const std::string tag = tags(code, channel);
    if (!tag.empty()) line += " " + tag;
  }
  if (const char* k = kind_text(kind); k != nullptr)
    line += std::string(" ") + k;
  else
    line += " kind " + std::to_string(kind);
  if (kind == kEventAlarmRaised || kind == kEventAlarmCleared || kind == kEventWarningRaised ||
      kind == kEventWarningCleared)
    line += (r.flags & kEventFlagHigh) ? " high" : " low";
  if (r.channel & kEventChannelBad) line += ", channel bad";
  const uint32_t priority = (r.flags >> kEventPriorityShift) & 0xFF;
  if (priority != 0) line += ", priority " + std::to_string(priority);
  if (r.flags & kEventFlagDriveCommon) line += ", drives the common alarm";
  if (r.delay != 0) line += ", delay " + std::to_string(r.delay);
  if (r.value_bits == kEventNoValue) {
    line += ", no value";
  } else {
    float v;
    std::memcpy(&v, &r.value_bits, sizeof v);
    line += ", value " + rt_FormatValue(v);
  }
  const std::string text = field_text(r.text, sizeof r.text);
  if (!text.empty()) line += ", \"" + text + "\"";
  if (r.flag & 1) line += ", flagged";
  line += " (" + field_text(r.computer, sizeof r.computer) + "/" +
          field_text(r.user, sizeof r.user) + ")";
  return line;
}
