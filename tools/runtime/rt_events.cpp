/*
 * Turns raw record bytes, status bits and error numbers into single lines of text. Error wording
 * is built in layers: a table lookup gives the bare words, a second step adds the number, and a
 * third names the instrument's address or serial port where the code concerns the link, falling
 * back to the second when it has nothing to add. Explaining a message first works backwards: it
 * takes the number off the end, restores the full code and then uses the same layers. No function
 * here keeps state between calls, so they can be called in any order.
 */
#include "runtime/rt_events.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "platform/os_serial.h"
#include "runtime/rt_demo.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

// Null makes the caller print the kind as a number, so an unknown kind still shows in its line.
const char* kind_text(uint32_t kind) {
  switch (kind) {
    case kEventAlarmRaised: return "alarm raised";
    case kEventAlarmCleared: return "alarm cleared";
    case kEventWarningRaised: return "warning raised";
    case kEventWarningCleared: return "warning cleared";
    default: return nullptr;
  }
}

struct CodeWords {
  int32_t code;
  const char* words;
};

// The codes the os layer and the scanner leave in errno, in words a user of
// the driver reads: the sockets' from the instrument's side.
constexpr CodeWords kCodeWords[] = {
    {2, "not found"},
    {3, "path not found"},
    {4, "too many open files"},
    {5, "access denied"},
    {6, "invalid handle"},
    {8, "not enough memory"},
    {11, "bad format"},
    {13, "the instrument's reply is not understood"},
    {38, "the file ended early"},
    {53, "network path not found"},
    {50, "not supported"},
    {87, "invalid parameter"},
    {109, "broken pipe"},
    {111, "buffer too small"},
    {112, "disk full"},
    {122, "buffer too small"},
    {123, "invalid name"},
    {183, "already exists"},
    // A setting the supply refused: its error number without the sign.
    {221, "the supply refused the setting: settings conflict (-221)"},
    {222, "the supply refused the value: data out of range (-222)"},
    {206, "name too long"},
    {234, "more data than the buffer holds"},
    {259, "no more items"},
    {1015, "registry store corrupt"},
    {1117, "input/output error on the device"},
    {1460, "timed out"},
    {10049, "address not available"},
    {10051, "network unreachable"},
    {10053, "connection aborted"},
    {10054, "connection reset by the instrument"},
    {10057, "not connected"},
    {10060, "the instrument did not answer in time"},
    {10061, "connection refused: nothing listens at the instrument's address and port"},
    {10065, "no route to the instrument's host"},
};

// Codes in kCodeWords have to differ in these bits to be read back. 10054 is 8192 + 1862, so it
// arrives as 1862; if another entry also ended in 1862, unmask would give up on both.
constexpr int32_t kMessageCodeMask = 0xFFF;

// The one known code whose low 12 bits are `masked`, or 0 when none or
// several are.
int32_t unmask(int32_t masked) {
  int32_t found = 0;
  for (const CodeWords& c : kCodeWords) {
    if ((c.code & kMessageCodeMask) != masked) continue;
    // A second match makes the number ambiguous, and no explanation is better than one for the
    // wrong error.
    if (found != 0) return 0;
    found = c.code;
  }
  return found;
}

}  // namespace

std::string rt_FieldText(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  std::string s(p, n);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative, compare below
  // 0x20 and turn into '?'.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

const char* rt_ErrorWords(int32_t code) {
  for (const CodeWords& c : kCodeWords)
    if (c.code == code) return c.words;
  return nullptr;
}

std::string rt_CodeText(int32_t code) {
  const char* words = rt_ErrorWords(code);
  return std::to_string(code) + (words != nullptr ? std::string(" (") + words + ")" : "");
}

RtInstrumentPlace rt_PlaceOf(const void* config_area) {
  DeviceConfigArea area{};
  // Copied because the caller passes plain bytes of unknown alignment; sizeof area bytes must be
  // readable there.
  std::memcpy(&area, config_area, sizeof area);
  RtInstrumentPlace p;
  if (area.settings.connection == kConnectionEthernet) {
    p.address = rt_FieldText(area.settings.ip_address, sizeof area.settings.ip_address);
    p.port = area.settings.tcp_port;
    p.known = !p.address.empty();
    return p;
  }
  // Every connection value other than Ethernet is read as serial.
  p.serial = true;
  p.com = rt_FieldText(area.settings.com_port, sizeof area.settings.com_port);
  p.known = !p.com.empty();
  // A COM name without a device path still counts as a known place; the texts then give the COM
  // name alone.
  if (p.known && os_SerialDevicePath(p.com.c_str(), &p.device) != 0) p.device.clear();
  return p;
}

// Codes that get no place leave `words` empty and end in rt_CodeText. 2, 5 and 1117 name the place
// on a serial link only.
std::string rt_DeviceCodeText(int32_t code, const RtInstrumentPlace& place) {
  if (!place.known) return rt_CodeText(code);
  const std::string at = place.serial
                             ? place.com + (place.device.empty() ? "" : " (" + place.device + ")")
                             : place.address + ":" + std::to_string(place.port);
  std::string words;
  switch (code) {
    case 2:
      if (place.serial) words = "no such serial port: " + at;
      break;
    case 5:
      if (place.serial) words = "the serial port is busy or not open to this user: " + at;
      break;
    case 1117:
      if (place.serial) words = "the serial port has gone: " + at;
      break;
    case 1460:
    case 10060: words = "the instrument did not answer in time: " + at; break;
    case 10049: {
      std::string host, why;
      uint16_t port = 0;
      // The port 1 is a valid filler, so a complaint from the parser concerns the address. Its
      // reason then replaces the general wording.
      words = rt_ParseInstrument(place.address + ":1", &host, &port, &why) != 0
                  ? why
                  : "address not available: " + at;
      break;
    }
    case 10061: words = "connection refused: nothing listens at " + at; break;
    case 10054: words = "connection reset by the instrument at " + at; break;
    case 13:
    case 10051:
    case 10053:
    case 10057:
    // Each code of this group must stay in kCodeWords: a std::string built from a null pointer is
    // undefined behaviour.
    case 10065: words = std::string(rt_ErrorWords(code)) + ": " + at; break;
    default: break;
  }
  if (words.empty()) return rt_CodeText(code);
  return std::to_string(code) + " (" + words + ")";
}

std::string rt_ExplainMessage(const std::string& message, const RtInstrumentPlace& place) {
  // The scanner's formats end in "-%04d" or "- %04d".
  size_t digits = message.size();
  while (digits > 0 && message[digits - 1] >= '0' && message[digits - 1] <= '9') --digits;
  const size_t count = message.size() - digits;
  // One to four digits with something before them may be a code; a longer number, or a message of
  // digits alone, is left as it is.
  if (count == 0 || count > 4 || digits == 0) return message;
  size_t dash = digits - 1;
  // Steps over the one blank of the "- %04d" form, so both forms end on the dash.
  if (message[dash] == ' ' && dash > 0) --dash;
  if (message[dash] != '-') return message;
  int32_t number = 0;
  std::from_chars(message.data() + digits, message.data() + message.size(), number);
  // Four digits reach 9999 but twelve bits only 4095, so a larger number is no cut code. 1862
  // gives 10054, and 0013 gives 13.
  const int32_t code = number > kMessageCodeMask ? 0 : unmask(number);
  if (code == 0) return message;
  // "10054 (words)" as "(error 10054, words)".
  const std::string text = rt_DeviceCodeText(code, place);
  // unmask returns only codes that have words, so " (" is found. The closing bracket of `text` is
  // kept and closes the new one.
  const size_t open = text.find(" (");
  return message + " (error " + text.substr(0, open) + ", " + text.substr(open + 2);
}

std::string rt_FormatValue(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // The widest float needs a sign, 39 digits, the point and 3 decimals, 44 characters in all, so
  // it fits. to_chars writes no NUL, hence the strings built from a length or an end pointer.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (r.ec != std::errc()) {
    const auto g = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, g.ptr);
  }
  return std::string(buf, r.ptr);
}

std::string rt_FormatStamp(const Timestamp& t) {
  if (t.seconds == 0 && t.milliseconds == 0) return "-";
  // The second modulo lifts a negative remainder into the day: -1 becomes 86399, shown as
  // 23:59:59.
  const int64_t day = ((static_cast<int64_t>(t.seconds) % 86400) + 86400) % 86400;
  char buf[32];
  // Milliseconds out of range print as 000, which keeps the field three digits wide.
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
  // Holds only when the alarm bit is set and both other bits are clear.
  if ((status & (kStatusAlarm | kStatusNoAck | kStatusAcknowledged)) == kStatusAlarm)
    add("unacknowledged");
  return out;
}

std::string rt_DescribeRecord(const void* bytes, size_t size, const RtTagLookup& tags) {
  if (size != sizeof(EventRecord)) return "malformed record of " + std::to_string(size) + " bytes";
  EventRecord r;
  // The bytes come from a message buffer, so they are copied rather than read in place through a
  // cast pointer.
  std::memcpy(&r, bytes, sizeof r);
  const uint32_t kind = r.flags & 7;
  const std::string code = rt_FieldText(r.code, 2);
  // The channel field also carries the bad mark tested below, so the number is taken from the low
  // 15 bits.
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
  // The marker is compared as an integer, before the bits are taken for a float.
  if (r.value_bits == kEventNoValue) {
    line += ", no value";
  } else {
    float v;
    std::memcpy(&v, &r.value_bits, sizeof v);
    line += ", value " + rt_FormatValue(v);
  }
  const std::string text = rt_FieldText(r.text, sizeof r.text);
  if (!text.empty()) line += ", \"" + text + "\"";
  if (r.flag & 1) line += ", flagged";
  line += " (" + rt_FieldText(r.computer, sizeof r.computer) + "/" +
          rt_FieldText(r.user, sizeof r.user) + ")";
  return line;
}
