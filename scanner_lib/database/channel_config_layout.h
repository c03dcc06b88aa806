// The channel configuration record's layout: 216 bytes, little-endian,
// fixed, shared with the runtime server and the configuration tool (the
// qv_<code>_conf tables, the channel files after their 8-byte header, the
// configuration tool's per-kind arrays).
//
// A record is read in one of two views chosen by its Type byte: even
// (AI, AO, CI) analogue, odd (DI, DO) digital. Bytes 0-31 and the text
// pieces at 138-160 mean the same in both. The Tag, Description and Units
// texts lie in pieces; reach them only through tag_GetTag and its twins.
// The views' structure descriptions, for text and XML, are the
// configuration layer's (config/channel_config.h).
//
// Where a record may lie misaligned (inside a byte buffer), copy it out or
// use memcpy for its multi-byte fields rather than a ChannelConfig pointer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kChannelConfigSize = 216;

// Channel types of the Type byte.
inline constexpr uint8_t kChanTypeAI = 0;
inline constexpr uint8_t kChanTypeDI = 1;
inline constexpr uint8_t kChanTypeAO = 2;
inline constexpr uint8_t kChanTypeDO = 3;
inline constexpr uint8_t kChanTypeCI = 4;

struct ChannelAnalogView {
  char tag1[8];
  char description1[16];
  uint8_t type;
  uint8_t reserved25[3];
  uint32_t flags;
  char units1[4];
  float gain;
  float offset;
  float high_event_limit;
  float low_event_limit;
  float high_alarm_limit;
  float high_alarm_deadband;
  float low_alarm_limit;
  float low_alarm_deadband;
  float sig_change_value;
  uint8_t high_alarm_priority;
  uint8_t low_alarm_priority;
  char high_alarm_text[32];
  char low_alarm_text[32];
  char tag2[4];
  char description2[16];
  char tag3[3];
  char units2[4];
  uint8_t error_alarm_priority;
  uint16_t error_alarm_delay;
  float maximum_units;
  float minimum_units;
  float high_warning_limit;
  float low_warning_limit;
  uint16_t high_alarm_delay;
  uint16_t low_alarm_delay;
  uint8_t analogue[16];  // driver's hardware area; bytes 0-1 its ChannelHwRecord
  uint8_t reserved204[12];
};

struct ChannelDigitalView {
  char tag1[8];
  char description1[16];
  uint8_t type;
  uint8_t reserved25[3];
  uint32_t flags;
  char high_state_text[32];
  char low_state_text[32];
  uint8_t alarm_priority;
  char alarm_text[32];
  uint8_t reserved129[9];
  char tag2[4];
  char description2[16];
  char tag3[3];
  uint8_t reserved161[25];
  uint8_t error_alarm_priority;
  uint8_t reserved187;
  uint16_t error_alarm_delay;
  uint16_t alarm_delay;
  uint8_t digital[24];  // driver's hardware area; bytes 0-1 its ChannelHwRecord
};

union ChannelConfig {
  uint8_t bytes[kChannelConfigSize];
  ChannelAnalogView analog;
  ChannelDigitalView digital;
};

#define VTX_CHAN_AT(view, field, at) static_assert(offsetof(view, field) == (at))
VTX_CHAN_AT(ChannelAnalogView, tag1, 0);
VTX_CHAN_AT(ChannelAnalogView, description1, 8);
VTX_CHAN_AT(ChannelAnalogView, type, 24);
VTX_CHAN_AT(ChannelAnalogView, flags, 28);
VTX_CHAN_AT(ChannelAnalogView, units1, 32);
VTX_CHAN_AT(ChannelAnalogView, gain, 36);
VTX_CHAN_AT(ChannelAnalogView, offset, 40);
VTX_CHAN_AT(ChannelAnalogView, high_event_limit, 44);
VTX_CHAN_AT(ChannelAnalogView, low_event_limit, 48);
VTX_CHAN_AT(ChannelAnalogView, high_alarm_limit, 52);
VTX_CHAN_AT(ChannelAnalogView, high_alarm_deadband, 56);
VTX_CHAN_AT(ChannelAnalogView, low_alarm_limit, 60);
VTX_CHAN_AT(ChannelAnalogView, low_alarm_deadband, 64);
VTX_CHAN_AT(ChannelAnalogView, sig_change_value, 68);
VTX_CHAN_AT(ChannelAnalogView, high_alarm_priority, 72);
VTX_CHAN_AT(ChannelAnalogView, low_alarm_priority, 73);
VTX_CHAN_AT(ChannelAnalogView, high_alarm_text, 74);
VTX_CHAN_AT(ChannelAnalogView, low_alarm_text, 106);
VTX_CHAN_AT(ChannelAnalogView, tag2, 138);
VTX_CHAN_AT(ChannelAnalogView, description2, 142);
VTX_CHAN_AT(ChannelAnalogView, tag3, 158);
VTX_CHAN_AT(ChannelAnalogView, units2, 161);
VTX_CHAN_AT(ChannelAnalogView, error_alarm_priority, 165);
VTX_CHAN_AT(ChannelAnalogView, error_alarm_delay, 166);
VTX_CHAN_AT(ChannelAnalogView, maximum_units, 168);
VTX_CHAN_AT(ChannelAnalogView, minimum_units, 172);
VTX_CHAN_AT(ChannelAnalogView, high_warning_limit, 176);
VTX_CHAN_AT(ChannelAnalogView, low_warning_limit, 180);
VTX_CHAN_AT(ChannelAnalogView, high_alarm_delay, 184);
VTX_CHAN_AT(ChannelAnalogView, low_alarm_delay, 186);
VTX_CHAN_AT(ChannelAnalogView, analogue, 188);
VTX_CHAN_AT(ChannelAnalogView, reserved204, 204);
VTX_CHAN_AT(ChannelDigitalView, tag1, 0);
VTX_CHAN_AT(ChannelDigitalView, description1, 8);
VTX_CHAN_AT(ChannelDigitalView, type, 24);
VTX_CHAN_AT(ChannelDigitalView, flags, 28);
VTX_CHAN_AT(ChannelDigitalView, high_state_text, 32);
VTX_CHAN_AT(ChannelDigitalView, low_state_text, 64);
VTX_CHAN_AT(ChannelDigitalView, alarm_priority, 96);
VTX_CHAN_AT(ChannelDigitalView, alarm_text, 97);
VTX_CHAN_AT(ChannelDigitalView, reserved129, 129);
VTX_CHAN_AT(ChannelDigitalView, tag2, 138);
VTX_CHAN_AT(ChannelDigitalView, description2, 142);
VTX_CHAN_AT(ChannelDigitalView, tag3, 158);
VTX_CHAN_AT(ChannelDigitalView, reserved161, 161);
VTX_CHAN_AT(ChannelDigitalView, error_alarm_priority, 186);
VTX_CHAN_AT(ChannelDigitalView, reserved187, 187);
VTX_CHAN_AT(ChannelDigitalView, error_alarm_delay, 188);
VTX_CHAN_AT(ChannelDigitalView, alarm_delay, 190);
VTX_CHAN_AT(ChannelDigitalView, digital, 192);
#undef VTX_CHAN_AT
static_assert(sizeof(ChannelAnalogView) == kChannelConfigSize);
static_assert(sizeof(ChannelDigitalView) == kChannelConfigSize);
static_assert(sizeof(ChannelConfig) == kChannelConfigSize);

// Offset of the flags word, and of the hardware areas of the two views.
inline constexpr size_t kChanFlagsOffset = 28;
inline constexpr size_t kChanAnalogHwOffset = 188;
inline constexpr size_t kChanAnalogHwSize = 16;
inline constexpr size_t kChanDigitalHwOffset = 192;
inline constexpr size_t kChanDigitalHwSize = 24;

// Mask in the little-endian flags word of flag bit n (byte n / 8, mask
// 0x80 >> (n % 8) within it).
constexpr uint32_t chan_FlagMask(int bit) { return (0x80u >> (bit & 7)) << (8 * (bit >> 3)); }

// Flags of the analogue view (masks of the flags word).
namespace analog_flag {
inline constexpr uint32_t kEnable = 0x1;
inline constexpr uint32_t kEventEnable = 0x2;
inline constexpr uint32_t kHighAlarmEnable = 0x4;
inline constexpr uint32_t kHighAlarmDeadbandEnable = 0x8;
inline constexpr uint32_t kHighAlarmDriveCommon = 0x10;
inline constexpr uint32_t kLowAlarmEnable = 0x20;
inline constexpr uint32_t kLowAlarmDeadbandEnable = 0x40;
inline constexpr uint32_t kLowAlarmDriveCommon = 0x80;
inline constexpr uint32_t kSigChangeEnable = 0x100;
inline constexpr uint32_t kReferenceEnable = 0x200;
inline constexpr uint32_t kScalingEnable = 0x400;
inline constexpr uint32_t kHighWarningEnable = 0x800;
inline constexpr uint32_t kLowWarningEnable = 0x1000;
inline constexpr uint32_t kErrorAlarmEnable = 0x2000;
inline constexpr uint32_t kErrorAlarmDriveCommon = 0x4000;
}  // namespace analog_flag

// Flags of the digital view.
namespace digital_flag {
inline constexpr uint32_t kEnable = 0x1;
inline constexpr uint32_t kAlarmDriveCommon = 0x2;
inline constexpr uint32_t kEventEnable = 0x4;
inline constexpr uint32_t kAlarmEnable = 0x8;
inline constexpr uint32_t kEventState = 0x10;  // set: High is the event state
inline constexpr uint32_t kAlarmState = 0x20;  // set: High is the alarm state
inline constexpr uint32_t kErrorAlarmEnable = 0x40;
inline constexpr uint32_t kErrorAlarmDriveCommon = 0x80;
}  // namespace digital_flag

enum ChannelView : int { kChannelViewAnalog = 0, kChannelViewDigital = 1 };

// The view of a Type byte: its parity alone, whatever its value.
constexpr ChannelView chan_ViewOfType(uint8_t type) {
  return (type & 1) != 0 ? kChannelViewDigital : kChannelViewAnalog;
}
// The view of a record (its byte 24).
inline ChannelView chan_GetView(const void* record) {
  return chan_ViewOfType(static_cast<const uint8_t*>(record)[offsetof(ChannelAnalogView, type)]);
}
