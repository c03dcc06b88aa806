#include "config/channel_config.h"

#include <cstring>
#include <iterator>

#include "config/struct_fieldtypes.h"
#include "structs/structs_types.h"

namespace {

// The null name ends the list; new names go before it.
constexpr structs_id kTypeIds[] = {
    {"AI", kChanTypeAI, 0}, {"DI", kChanTypeDI, 0}, {"AO", kChanTypeAO, 0},
    {"DO", kChanTypeDO, 0}, {"CI", kChanTypeCI, 0}, {nullptr, 0, 0},
};
constexpr structs_type kTypeType = structs_id_type(kTypeIds, 1);
constexpr structs_type kFixedText = fixedstring_type(32);
// The hardware blocks are plain fixed-size data here. chan_MakeViewType can put a more detailed
// description in their place.
constexpr structs_type kAnalogHw = structs_fixeddata_type(kChanAnalogHwSize);
constexpr structs_type kDigitalHw = structs_fixeddata_type(kChanDigitalHwSize);

// Each flag field has a position of its own, 28 + its bit number, and the
// distance back to the flags word is the bit number.
constexpr structs_type Flag(int bit, const structs_id* list) {
  return bitfield_type(bit, bit, list);
}
// Bit 15 gets position 28 + 15 = 43; going back 15 bytes leads to the flags word at 28, where bit
// 15 is used. Without distinct positions, the flag fields would all share one offset.
constexpr uint32_t FlagAt(int bit) { return static_cast<uint32_t>(kChanFlagsOffset) + bit; }

// Analogue flags.
constexpr structs_type kAnEnable = Flag(7, bitfield_OnOff);
constexpr structs_type kAnEventEnable = Flag(6, bitfield_OnOff);
constexpr structs_type kAnHighAlarmEnable = Flag(5, bitfield_OnOff);
constexpr structs_type kAnHighAlarmDeadbandEnable = Flag(4, bitfield_OnOff);
constexpr structs_type kAnHighAlarmDriveCommon = Flag(3, bitfield_OnOff);
constexpr structs_type kAnLowAlarmEnable = Flag(2, bitfield_OnOff);
constexpr structs_type kAnLowAlarmDeadbandEnable = Flag(1, bitfield_OnOff);
constexpr structs_type kAnLowAlarmDriveCommon = Flag(0, bitfield_OnOff);
// The analogue flags continue in the upper half of the word with bits 15 down to 9; bit 8 has no
// field.
constexpr structs_type kAnSigChangeEnable = Flag(15, bitfield_OnOff);
constexpr structs_type kAnReferenceEnable = Flag(14, bitfield_OnOff);
constexpr structs_type kAnScalingEnable = Flag(13, bitfield_OnOff);
constexpr structs_type kAnHighWarningEnable = Flag(12, bitfield_OnOff);
constexpr structs_type kAnLowWarningEnable = Flag(11, bitfield_OnOff);
constexpr structs_type kAnErrorAlarmEnable = Flag(10, bitfield_OnOff);
constexpr structs_type kAnErrorAlarmDriveCommon = Flag(9, bitfield_OnOff);

// Digital flags.
constexpr structs_type kDiEnable = Flag(7, bitfield_OnOff);
// The digital view gives the same bits other meanings: bit 6 is AlarmDriveCommon here but
// EventEnable in the analogue view. Reading a record through the wrong table therefore yields
// plausible but false flags.
constexpr structs_type kDiAlarmDriveCommon = Flag(6, bitfield_OnOff);
constexpr structs_type kDiEventEnable = Flag(5, bitfield_OnOff);
constexpr structs_type kDiAlarmEnable = Flag(4, bitfield_OnOff);
// The two state flags use the low/high word list, unlike the switches around them, so their texts
// differ from those of an on/off flag.
constexpr structs_type kDiEventState = Flag(3, bitfield_LowHigh);
constexpr structs_type kDiAlarmState = Flag(2, bitfield_LowHigh);
constexpr structs_type kDiErrorAlarmEnable = Flag(1, bitfield_OnOff);
constexpr structs_type kDiErrorAlarmDriveCommon = Flag(0, bitfield_OnOff);

// Offsets follow the view structures, so moving a member there moves its field here. The sizes in
// the tables are partly literals and have to be kept in step by hand.
#define AN(f) static_cast<uint32_t>(offsetof(ChannelAnalogView, f))
#define DI(f) static_cast<uint32_t>(offsetof(ChannelDigitalView, f))
// Takes the bit number back out of the type's second argument, so a flag's position cannot drift
// from its bit. This relies on bitfield_type keeping the bit there.
#define FLAG(name, type) \
  { name, &type, 0, FlagAt(type.args[1].i) }

// The order is what cfg_ListFields and the element writers follow, so moving an entry reorders the
// written XML. The hardware field must stay last before the end marker, since chan_MakeViewType
// finds it by position.
const structs_field kAnalogFields[] = {
    FLAG("Enable", kAnEnable),
    {"Tag", &chanconfignstring_Tag, 8, AN(tag1)},
    {"Description", &chanconfignstring_Description, 16, AN(description1)},
    {"Type", &kTypeType, 1, AN(type)},
    FLAG("ErrorAlarmEnable", kAnErrorAlarmEnable),
    FLAG("ErrorAlarmDriveCommon", kAnErrorAlarmDriveCommon),
    {"ErrorAlarmPriority", &structs_type_uint8, 1, AN(error_alarm_priority)},
    {"ErrorAlarmDelay", &structs_type_uint16, 2, AN(error_alarm_delay)},
    FLAG("EventEnable", kAnEventEnable),
    {"LowEventLimit", &structs_type_float, 4, AN(low_event_limit)},
    {"HighEventLimit", &structs_type_float, 4, AN(high_event_limit)},
    {"Units", &chanconfignstring_Units, 4, AN(units1)},
    {"MinimumUnits", &structs_type_float, 4, AN(minimum_units)},
    {"MaximumUnits", &structs_type_float, 4, AN(maximum_units)},
    FLAG("ReferenceEnable", kAnReferenceEnable),
    FLAG("SigChangeEnable", kAnSigChangeEnable),
    {"SigChangeValue", &structs_type_float, 4, AN(sig_change_value)},
    FLAG("ScalingEnable", kAnScalingEnable),
    {"Gain", &structs_type_float, 4, AN(gain)},
    {"Offset", &structs_type_float, 4, AN(offset)},
    FLAG("LowAlarmEnable", kAnLowAlarmEnable),
    FLAG("LowAlarmDriveCommon", kAnLowAlarmDriveCommon),
    {"LowAlarmLimit", &structs_type_float, 4, AN(low_alarm_limit)},
    FLAG("LowWarningEnable", kAnLowWarningEnable),
    {"LowWarningLimit", &structs_type_float, 4, AN(low_warning_limit)},
    FLAG("LowAlarmDeadbandEnable", kAnLowAlarmDeadbandEnable),
    {"LowAlarmDeadband", &structs_type_float, 4, AN(low_alarm_deadband)},
    {"LowAlarmPriority", &structs_type_uint8, 1, AN(low_alarm_priority)},
    {"LowAlarmDelay", &structs_type_uint16, 2, AN(low_alarm_delay)},
    {"LowAlarmText", &kFixedText, 32, AN(low_alarm_text)},
    FLAG("HighAlarmEnable", kAnHighAlarmEnable),
    FLAG("HighAlarmDriveCommon", kAnHighAlarmDriveCommon),
    {"HighAlarmLimit", &structs_type_float, 4, AN(high_alarm_limit)},
    FLAG("HighWarningEnable", kAnHighWarningEnable),
    {"HighWarningLimit", &structs_type_float, 4, AN(high_warning_limit)},
    FLAG("HighAlarmDeadbandEnable", kAnHighAlarmDeadbandEnable),
    {"HighAlarmDeadband", &structs_type_float, 4, AN(high_alarm_deadband)},
    {"HighAlarmPriority", &structs_type_uint8, 1, AN(high_alarm_priority)},
    {"HighAlarmDelay", &structs_type_uint16, 2, AN(high_alarm_delay)},
    {"HighAlarmText", &kFixedText, 32, AN(high_alarm_text)},
    {"Analogue", &kAnalogHw, kChanAnalogHwSize, AN(analogue)},
    STRUCTS_FIELD_END,
};

// Follows the same rules as the analogue table: hardware field last, then the end marker. Names
// common to both tables, such as "Tag", take their offsets from the digital view here.
const structs_field kDigitalFields[] = {
    FLAG("Enable", kDiEnable),
    {"Tag", &chanconfignstring_Tag, 8, DI(tag1)},
    {"Description", &chanconfignstring_Description, 16, DI(description1)},
    {"Type", &kTypeType, 1, DI(type)},
    FLAG("ErrorAlarmEnable", kDiErrorAlarmEnable),
    FLAG("ErrorAlarmDriveCommon", kDiErrorAlarmDriveCommon),
    {"ErrorAlarmPriority", &structs_type_uint8, 1, DI(error_alarm_priority)},
    {"ErrorAlarmDelay", &structs_type_uint16, 2, DI(error_alarm_delay)},
    FLAG("EventEnable", kDiEventEnable),
    FLAG("EventState", kDiEventState),
    {"LowStateText", &kFixedText, 32, DI(low_state_text)},
    {"HighStateText", &kFixedText, 32, DI(high_state_text)},
    FLAG("AlarmEnable", kDiAlarmEnable),
    FLAG("AlarmState", kDiAlarmState),
    FLAG("AlarmDriveCommon", kDiAlarmDriveCommon),
    {"AlarmPriority", &structs_type_uint8, 1, DI(alarm_priority)},
    {"AlarmDelay", &structs_type_uint16, 2, DI(alarm_delay)},
    {"AlarmText", &kFixedText, 32, DI(alarm_text)},
    {"Digital", &kDigitalHw, kChanDigitalHwSize, DI(digital)},
    STRUCTS_FIELD_END,
};

#undef AN
#undef DI
#undef FLAG

// The end marker is not counted, hence the 1 taken off.
constexpr size_t kAnalogFieldCount = std::size(kAnalogFields) - 1;
constexpr size_t kDigitalFieldCount = std::size(kDigitalFields) - 1;
// Adding or removing a field stops the build here until the expected count is changed as well.
static_assert(kAnalogFieldCount == 41 && kDigitalFieldCount == 19);
// The caller's array must hold the 41 analogue fields and the end marker, 42 entries. The digital
// table needs only 20, so both fit the copy in chan_MakeViewType.
static_assert(std::size(ChannelViewType{}.fields) == kAnalogFieldCount + 1);

// Indexed by kind from 0; kinds 5 and 6 share one heading.
constexpr const char* kGroupNames[] = {
    "ANALOG INPUTS",  "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS",
    "COUNTER INPUTS", "DIAGNOSTICS",    "DIAGNOSTICS",
};

}  // namespace

// Both descriptions cover the whole record, so either can be applied to the same memory; only the
// type byte tells which one is right.
const structs_type ChannelConfigAnalog = structs_struct_type(kChannelConfigSize, kAnalogFields);
const structs_type ChannelConfigDigital = structs_struct_type(kChannelConfigSize, kDigitalFields);

const structs_type* chan_ViewType(uint8_t type) {
  // Whatever is not digital falls to the analogue description, so the result is never null. It
  // points to a shared constant that the caller does not release.
  return chan_ViewOfType(type) == kChannelViewDigital ? &ChannelConfigDigital
                                                      : &ChannelConfigAnalog;
}

// The result points into *out, and its type points to the fields in *out. The object must
// therefore outlive every use of the description, and a plain copy of it would still refer to the
// first object's fields.
const structs_type* chan_MakeViewType(ChannelViewType* out, uint8_t type, const structs_type* hw) {
  const bool digital = chan_ViewOfType(type) == kChannelViewDigital;
  const structs_field* fields = digital ? kDigitalFields : kAnalogFields;
  const size_t count = digital ? kDigitalFieldCount : kAnalogFieldCount;
  // One entry more than the count brings the end marker along, without which a walk over the
  // fields would run on into the rest of the array.
  std::memcpy(out->fields, fields, (count + 1) * sizeof(structs_field));
  // Index 40 is "Analogue" and index 18 is "Digital". Only the type changes; name, size and offset
  // stay as in the table, so hw has to describe that same block. It is kept by pointer and must
  // live as long as *out is used.
  if (hw != nullptr) out->fields[count - 1].type = hw;
  out->type = structs_struct_type(kChannelConfigSize, out->fields);
  return &out->type;
}

const char* chan_GetGroupName(int kind) {
  // Valid kinds are 0 to 6. Others get an empty text instead of null, so the result can be printed
  // without a test.
  if (kind < 0 || kind >= static_cast<int>(std::size(kGroupNames))) return "";
  return kGroupNames[kind];
}
