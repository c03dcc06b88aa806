// Texts of what vtx-runtime receives and reads: alarm and event records from
// the mailslot `xalarms`, status words, values and times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "database/time_util.h"

// The text of a fixed-width field of a record: up to its first NUL, never
// beyond the field, with control characters shown as '?'.
std::string rt_FieldText(const char* p, size_t width);

// The Tag of channel `channel` (1-based) of table `code`, or "".
using RtTagLookup = std::function<std::string(const std::string& code, int channel)>;

// One line for a message read from `xalarms`: its table and channel, the
// kind in words, its bits, the value, who sent it and its text. A message
// that is not 296 bytes long is reported as malformed, not decoded.
std::string rt_DescribeRecord(const void* bytes, size_t size, const RtTagLookup& tags);

// The status bits of a channel in words ("bad", "alarm high", "warning low",
// "event"...), separated by blanks; "" when none is set.
std::string rt_StatusWords(uint32_t status);

// What a Windows error code of the system means, in words ("connection
// reset by the instrument"), or null for a code it does not know.
const char* rt_ErrorWords(int32_t code);
// A code with its meaning: "10054 (connection reset by the instrument)", or
// the number alone for a code without words.
std::string rt_CodeText(int32_t code);
// Where a device's instrument is, as its configuration area says: its TCP
// address and port, or its serial port and the device that port names.
struct RtInstrumentPlace {
  bool known = false;  // the area names a place
  bool serial = false;
  std::string address;  // TCP: the IPAddress text
  uint32_t port = 0;
  std::string com;     // serial: the ComPort text
  std::string device;  // its device path; "" when no device is found
};
// The place a DeviceConfigArea of the driver names (kDeviceConfigAreaSize
// bytes).
RtInstrumentPlace rt_PlaceOf(const void* config_area);

// A code of the device's link with its meaning and the place it concerns:
// "10061 (connection refused: nothing listens at 10.0.0.7:5025)", the
// serial port and its device for a port that is missing or gone. One cause
// has one wording over either link: a silent instrument "did not answer in
// time" whether its code is the serial 1460 or the socket 10060. Without a
// known place, rt_CodeText.
std::string rt_DeviceCodeText(int32_t code, const RtInstrumentPlace& place);

// A system-error message with the meaning of the code it ends in. The
// scanner's messages carry the code cut to its low 12 bits ("CAN'T SCAN
// DEVICE -1862" for 10054); such a number is read back as the one code it
// can stand for, and left alone where it could stand for several. With
// the device's place, its link's codes name it (rt_DeviceCodeText).
std::string rt_ExplainMessage(const std::string& message,
                              const RtInstrumentPlace& place = RtInstrumentPlace{});

// A float with three decimals, in the C locale; "nan" and "inf" as such.
std::string rt_FormatValue(float v);
// HH:MM:SS.mmm of a Timestamp (taken as local calendar seconds); "-" for 0.
std::string rt_FormatStamp(const Timestamp& t);
