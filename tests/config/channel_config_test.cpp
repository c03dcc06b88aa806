/*
 * Checks the two descriptions that give a 216-byte channel record its named text fields. The
 * analogue and digital views lie over the same bytes, and the lowest bit of the type byte at
 * offset 24 picks the view. The helpers read, write and list fields through the generic structure
 * calls, while hand-written tables say which flag bits and bytes each field owns. Comparing the
 * two shows both that a value is stored where it belongs and that nothing else moves. Later tests
 * cover refused values, texts cut into pieces, and hardware fields described per record.
 */
#include "config/channel_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "config/struct_fieldtypes.h"
#include "database/tag_pieces.h"
#include "structs/structs.h"
#include "structs/structs_types.h"
#include "structs/typed_mem.h"

namespace {

constexpr const char* kMem = "chan_test";
using Record = std::vector<uint8_t>;

// Byte i holds i * mul + add modulo 256, so neighbouring bytes differ and a stray write is likely
// to show. The type byte is set last: with mul 7 and add 3 it would otherwise be 171, which is odd
// and belongs to the digital view.
Record Pattern(uint8_t type, unsigned mul, unsigned add) {
  Record r(kChannelConfigSize);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * mul + add);
  r[24] = type;
  return r;
}

// Copied out with memcpy because the record is a plain byte buffer; the masks in these tests apply
// to the word in the host's byte order.
uint32_t Flags(const Record& r) {
  uint32_t f;
  std::memcpy(&f, r.data() + kChanFlagsOffset, 4);
  return f;
}

// A failure comes back as a text with its errno, so a comparison prints the reason instead of
// reading a null pointer. The round-trip test looks for the "<null" at its start.
std::string Get(const structs_type* t, const char* name, const Record& r) {
  char* s = structs_get_string(t, name, r.data(), kMem);
  if (s == nullptr) return "<null errno=" + std::to_string(errno) + ">";
  std::string out(s);
  typed_mem_free(kMem, s);
  return out;
}

struct SetResult {
  int rc;
  int err;
  std::string ebuf;
};

// errno is cleared first so that an old value cannot pass for this call's reason. After a success
// the error number and the text are reported as 0 and empty, whatever the call left in them; after
// a failure an empty ebuf means that no reason was written.
SetResult Set(const structs_type* t, const char* name, const std::string& text, Record& r) {
  char ebuf[256] = "";
  errno = 0;
  const int rc = structs_set_string(t, name, text.c_str(), r.data(), ebuf, sizeof ebuf);
  return {rc, rc == 0 ? 0 : errno, rc == 0 ? "" : ebuf};
}

// The caller owns both the array and each name in it, so they are released one by one and then
// together. If the call fails with a negative count the loop does not run, and freeing the null
// list is allowed.
std::vector<std::string> Names(const structs_type* t, const Record& r) {
  char** list = nullptr;
  const int n = structs_traverse(t, r.data(), &list, kMem);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.emplace_back(list[i]);
    typed_mem_free(kMem, list[i]);
  }
  typed_mem_free(kMem, list);
  return names;
}

// The order is that in which the description lists its fields, not their order in the record: Tag
// starts at byte 0 but comes second. The hardware field has to stay last, since the per-record
// test replaces the final entry by its sub-fields.
const std::vector<std::string> kAnalogNames = {
    "Enable",
    "Tag",
    "Description",
    "Type",
    "ErrorAlarmEnable",
    "ErrorAlarmDriveCommon",
    "ErrorAlarmPriority",
    "ErrorAlarmDelay",
    "EventEnable",
    "LowEventLimit",
    "HighEventLimit",
    "Units",
    "MinimumUnits",
    "MaximumUnits",
    "ReferenceEnable",
    "SigChangeEnable",
    "SigChangeValue",
    "ScalingEnable",
    "Gain",
    "Offset",
    "LowAlarmEnable",
    "LowAlarmDriveCommon",
    "LowAlarmLimit",
    "LowWarningEnable",
    "LowWarningLimit",
    "LowAlarmDeadbandEnable",
    "LowAlarmDeadband",
    "LowAlarmPriority",
    "LowAlarmDelay",
    "LowAlarmText",
    "HighAlarmEnable",
    "HighAlarmDriveCommon",
    "HighAlarmLimit",
    "HighWarningEnable",
    "HighWarningLimit",
    "HighAlarmDeadbandEnable",
    "HighAlarmDeadband",
    "HighAlarmPriority",
    "HighAlarmDelay",
    "HighAlarmText",
    "Analogue",
};

// Listed like the analogue names, again with the hardware field at the end.
const std::vector<std::string> kDigitalNames = {
    "Enable",
    "Tag",
    "Description",
    "Type",
    "ErrorAlarmEnable",
    "ErrorAlarmDriveCommon",
    "ErrorAlarmPriority",
    "ErrorAlarmDelay",
    "EventEnable",
    "EventState",
    "LowStateText",
    "HighStateText",
    "AlarmEnable",
    "AlarmState",
    "AlarmDriveCommon",
    "AlarmPriority",
    "AlarmDelay",
    "AlarmText",
    "Digital",
};

// ---- layout of the descriptions

TEST(ChannelConfigDescriptions, FieldNamesInElementOrder) {
  // A record of zeros will do here, as the names come from the description and not from the stored
  // values.
  const Record r(kChannelConfigSize);
  EXPECT_EQ(Names(&ChannelConfigAnalog, r), kAnalogNames);
  EXPECT_EQ(Names(&ChannelConfigDigital, r), kDigitalNames);
  EXPECT_EQ(ChannelConfigAnalog.size, 216u);
  EXPECT_EQ(ChannelConfigDigital.size, 216u);
  // The first nine fields are common to both views.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(kAnalogNames[i], kDigitalNames[i]);
}

TEST(ChannelConfigDescriptions, ViewFollowsTheParityOfTheTypeByte) {
  // All 256 values are tried, because the view must follow from the parity even for type bytes
  // that have no identifier.
  for (int type = 0; type < 256; ++type) {
    const bool digital = (type & 1) != 0;
    EXPECT_EQ(chan_ViewOfType(static_cast<uint8_t>(type)) == kChannelViewDigital, digital);
    EXPECT_EQ(chan_ViewType(static_cast<uint8_t>(type)),
              digital ? &ChannelConfigDigital : &ChannelConfigAnalog);
  }
  Record r = Pattern(kChanTypeDO, 1, 0);
  EXPECT_EQ(chan_GetView(r.data()), kChannelViewDigital);
  // A counter input has an even type byte and so shows the analogue view.
  r[24] = kChanTypeCI;
  EXPECT_EQ(chan_GetView(r.data()), kChannelViewAnalog);
}

// Field types as the schema generator reads them.
TEST(ChannelConfigDescriptions, FieldTypesAndSizes) {
  // The sizes of pieced texts are the sums of their pieces: 8 + 4 + 3 = 15 for Tag, 16 + 16 = 32
  // for Description, 4 + 4 = 8 for Units. A flag has size 0 because it owns one bit of a shared
  // word and no bytes of its own.
  struct Case {
    const structs_type* view;
    const char* field;
    const char* type_name;
    size_t size;
  } cases[] = {
      {&ChannelConfigAnalog, "Tag", "chanconfignstring", 15},
      {&ChannelConfigAnalog, "Description", "chanconfignstring", 32},
      {&ChannelConfigAnalog, "Units", "chanconfignstring", 8},
      {&ChannelConfigAnalog, "HighAlarmText", "fixedstring", 32},
      {&ChannelConfigDigital, "AlarmText", "fixedstring", 32},
      {&ChannelConfigAnalog, "Analogue", "fixeddata", 16},
      {&ChannelConfigDigital, "Digital", "fixeddata", 24},
      {&ChannelConfigAnalog, "ErrorAlarmPriority", "uint", 1},
      {&ChannelConfigAnalog, "ErrorAlarmDelay", "uint", 2},
      {&ChannelConfigAnalog, "Gain", "float", 4},
      {&ChannelConfigAnalog, "Enable", "bitfield", 0},
      {&ChannelConfigDigital, "Type", "id", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const structs_type* t = structs_find(c.view, c.field, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, c.type_name);
    EXPECT_EQ(t->size, c.size);
  }
  // Kind code 4 is unsigned 8 bits and 5 unsigned 16 bits, in line with the sizes 1 and 2 above;
  // for Gain the 0 is single precision.
  EXPECT_EQ(structs_find(&ChannelConfigAnalog, "ErrorAlarmPriority", nullptr)->args[0].i, 4);
  EXPECT_EQ(structs_find(&ChannelConfigAnalog, "ErrorAlarmDelay", nullptr)->args[0].i, 5);
  EXPECT_EQ(structs_find(&ChannelConfigAnalog, "Gain", nullptr)->args[0].i, 0);
  // A flag carries its word list in args[2], which is how EventState reads Low and High where
  // other flags read Off and On.
  EXPECT_EQ(structs_find(&ChannelConfigDigital, "EventState", nullptr)->args[2].v,
            bitfield_LowHigh);
  // Our fixedstring is another object than the strict one of the same name.
  EXPECT_NE(structs_find(&ChannelConfigAnalog, "HighAlarmText", nullptr)->binify,
            &structs_fixedstring_binify);
  // The digital view has no Units.
  errno = 0;
  EXPECT_EQ(structs_find(&ChannelConfigDigital, "Units", nullptr), nullptr);
  EXPECT_EQ(errno, structs_err::kNotFound);
}

// ---- flags

struct FlagCase {
  const structs_type* view;
  uint8_t type;
  const char* field;
  uint32_t mask;
  const char* clear_word;
  const char* set_word;
};

// The two views give the same bit different meanings: 0x2 is EventEnable in the analogue view but
// AlarmDriveCommon in the digital one. Footprint and the round-trip test also look flags up here,
// so a new flag needs an entry.
const FlagCase kFlags[] = {
    {&ChannelConfigAnalog, kChanTypeAI, "Enable", 0x1, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "EventEnable", 0x2, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "HighAlarmEnable", 0x4, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "HighAlarmDeadbandEnable", 0x8, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "HighAlarmDriveCommon", 0x10, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "LowAlarmEnable", 0x20, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "LowAlarmDeadbandEnable", 0x40, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "LowAlarmDriveCommon", 0x80, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "SigChangeEnable", 0x100, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "ReferenceEnable", 0x200, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "ScalingEnable", 0x400, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "HighWarningEnable", 0x800, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "LowWarningEnable", 0x1000, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "ErrorAlarmEnable", 0x2000, "Off", "On"},
    {&ChannelConfigAnalog, kChanTypeAI, "ErrorAlarmDriveCommon", 0x4000, "Off", "On"},
    {&ChannelConfigDigital, kChanTypeDI, "Enable", 0x1, "Off", "On"},
    {&ChannelConfigDigital, kChanTypeDI, "AlarmDriveCommon", 0x2, "Off", "On"},
    {&ChannelConfigDigital, kChanTypeDI, "EventEnable", 0x4, "Off", "On"},
    {&ChannelConfigDigital, kChanTypeDI, "AlarmEnable", 0x8, "Off", "On"},
    {&ChannelConfigDigital, kChanTypeDI, "EventState", 0x10, "Low", "High"},
    {&ChannelConfigDigital, kChanTypeDI, "AlarmState", 0x20, "Low", "High"},
    {&ChannelConfigDigital, kChanTypeDI, "ErrorAlarmEnable", 0x40, "Off", "On"},
    {&ChannelConfigDigital, kChanTypeDI, "ErrorAlarmDriveCommon", 0x80, "Off", "On"},
};

TEST(ChannelConfigFlags, EachFlagOwnsExactlyItsMask) {
  uint32_t seen_analog = 0;
  uint32_t seen_digital = 0;
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(std::string(c.view == &ChannelConfigAnalog ? "analog " : "digital ") + c.field);
    (c.view == &ChannelConfigAnalog ? seen_analog : seen_digital) |= c.mask;
    // Starting from all zeros shows bits wrongly set, starting from all ones shows bits wrongly
    // cleared, and the mixed word has some of each. With 0xA5C35A3C and mask 0x20 the bit is
    // already set: setting it changes nothing, and clearing it gives 0xA5C35A1C.
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0xA5C35A3Cu}) {
      Record r = Pattern(c.type, 7, 3);
      std::memcpy(r.data() + kChanFlagsOffset, &start, 4);
      // Taken after the start word is in place, so the later comparison sees only what the two
      // writes did.
      const Record before = r;

      ASSERT_EQ(Set(c.view, c.field, c.set_word, r).rc, 0);
      EXPECT_EQ(Flags(r), start | c.mask);
      EXPECT_EQ(Get(c.view, c.field, r), c.set_word);
      ASSERT_EQ(Set(c.view, c.field, c.clear_word, r).rc, 0);
      EXPECT_EQ(Flags(r), start & ~c.mask);
      EXPECT_EQ(Get(c.view, c.field, r), c.clear_word);

      // Only the flags word ever changes.
      for (size_t i = 0; i < r.size(); ++i) {
        if (i < kChanFlagsOffset || i >= kChanFlagsOffset + 4) {
          ASSERT_EQ(r[i], before[i]) << i;
        }
      }
    }
  }
  // The tables name every flag once.
  EXPECT_EQ(seen_analog, 0x7FFFu);
  // An OR would hide a repeated mask, but there are just 15 analogue and 8 digital entries, so
  // they can fill 15 and 8 bits only if no mask occurs twice.
  EXPECT_EQ(seen_digital, 0xFFu);
}

TEST(ChannelConfigFlags, WordsMatchWithCaseAndNothingElse) {
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(c.field);
    Record r = Pattern(c.type, 5, 1);
    const Record before = r;
    std::string lower = c.set_word;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // These are near misses: wrong case, a leading blank, a digit, nothing, and a trailing
    // character. The plain boolean types accept several of them, so exchanging the flag type for
    // one of those would fail here.
    for (const std::string& bad : {lower, std::string(" ") + c.set_word, std::string("1"),
                                   std::string(""), std::string(c.set_word) + "x"}) {
      const SetResult res = Set(c.view, c.field, bad, r);
      EXPECT_EQ(res.rc, -1);
      EXPECT_EQ(res.err, 22);
      EXPECT_EQ(res.ebuf, "invalid value \"" + bad + "\"");
      EXPECT_EQ(r, before);
    }
  }
}

TEST(ChannelConfigFlags, MaskOfABitNumber) {
  // Bits are numbered from the top of each byte, with the first byte lowest in the word. Bit 7 is
  // therefore 0x1 and bit 0 is 0x80, while bit 10 is the third from the top of the second byte:
  // 0x20 shifted up by 8, or 0x2000.
  EXPECT_EQ(chan_FlagMask(7), 0x1u);
  EXPECT_EQ(chan_FlagMask(0), 0x80u);
  EXPECT_EQ(chan_FlagMask(10), 0x2000u);
  EXPECT_EQ(chan_FlagMask(9), 0x4000u);
  EXPECT_EQ(chan_FlagMask(15), 0x100u);
  // A flag's field has a position of its own; the type finds the flags word
  // from it.
  void* a = nullptr;
  std::vector<uintptr_t> seen;
  for (const FlagCase& c : kFlags) {
    if (c.view != &ChannelConfigAnalog) continue;
    Record r(kChannelConfigSize);
    a = r.data();
    // The lookup moves the pointer from the start of the record to the field, which gives the
    // field's position.
    const structs_type* t = structs_find(c.view, c.field, &a);
    ASSERT_NE(t, nullptr);
    const uintptr_t pos = static_cast<uint8_t*>(a) - r.data();
    // args[0] holds the distance from the field's own position back to the flags word and args[1]
    // the bit number. Both must agree with the field's place in the description, so moving a flag
    // field means changing its distance too.
    EXPECT_EQ(pos - t->args[0].i, kChanFlagsOffset);
    EXPECT_EQ(chan_FlagMask(t->args[1].i), c.mask);
    // Positions are relative to each record's start, so they can be compared although every round
    // has a new record.
    for (uintptr_t p : seen) EXPECT_NE(p, pos);
    seen.push_back(pos);
  }
}

// ---- every field through text

// Which bytes a field owns, from the record's layout.
struct Span {
  size_t offset;
  size_t width;
};

// Written by hand and not derived from the descriptions, so an offset that is wrong there cannot
// confirm itself. A flag yields the whole four-byte word; the caller narrows that down to the
// mask.
std::vector<Span> Footprint(const structs_type* view, const std::string& name) {
  const bool analog = view == &ChannelConfigAnalog;
  if (name == "Tag") return {{0, 8}, {138, 4}, {158, 3}};
  if (name == "Description") return {{8, 16}, {142, 16}};
  if (name == "Units") return {{32, 4}, {161, 4}};
  if (name == "Type") return {{24, 1}};
  for (const FlagCase& c : kFlags) {
    if (c.view == view && name == c.field) return {{kChanFlagsOffset, 4}};
  }
  struct Named {
    const char* name;
    size_t offset;
    size_t width;
  };
  static const Named analog_fields[] = {
      {"Gain", 36, 4},
      {"Offset", 40, 4},
      {"HighEventLimit", 44, 4},
      {"LowEventLimit", 48, 4},
      {"HighAlarmLimit", 52, 4},
      {"HighAlarmDeadband", 56, 4},
      {"LowAlarmLimit", 60, 4},
      {"LowAlarmDeadband", 64, 4},
      {"SigChangeValue", 68, 4},
      {"HighAlarmPriority", 72, 1},
      {"LowAlarmPriority", 73, 1},
      {"HighAlarmText", 74, 32},
      {"LowAlarmText", 106, 32},
      {"ErrorAlarmPriority", 165, 1},
      {"ErrorAlarmDelay", 166, 2},
      {"MaximumUnits", 168, 4},
      {"MinimumUnits", 172, 4},
      {"HighWarningLimit", 176, 4},
      {"LowWarningLimit", 180, 4},
      {"HighAlarmDelay", 184, 2},
      {"LowAlarmDelay", 186, 2},
      {"Analogue", 188, 16},
  };
  static const Named digital_fields[] = {
      {"HighStateText", 32, 32}, {"LowStateText", 64, 32},       {"AlarmPriority", 96, 1},
      {"AlarmText", 97, 32},     {"ErrorAlarmPriority", 186, 1}, {"ErrorAlarmDelay", 188, 2},
      {"AlarmDelay", 190, 2},    {"Digital", 192, 24},
  };
  // The two tables differ in length and so in type; the spans give both branches of the choice one
  // common type.
  for (const Named& n :
       analog ? std::span<const Named>(analog_fields) : std::span<const Named>(digital_fields)) {
    if (name == n.name) return {{n.offset, n.width}};
  }
  // The test is marked as failed, and the empty result then treats every byte as not owned by the
  // field.
  ADD_FAILURE() << "no footprint for " << name;
  return {};
}

// Patterns without NUL bytes, so every text fills its pieces, and without
// float NaNs, so every value has a text.
Record TextPattern(uint8_t type, unsigned mul, unsigned add) {
  // Zero bytes become 0x41, since a zero would end a text early and leave the rest of its pieces
  // unused.
  Record r = Pattern(type, mul, add);
  for (uint8_t& b : r) {
    if (b == 0) b = 0x41;
  }
  // Set again because a type of 0 would have been replaced by the loop above.
  r[24] = type;
  // Offsets 36 to 183 take in every float of the analogue view. Some of the words checked hold
  // texts or small integers, which merely makes the demand on the pattern stricter than needed.
  for (size_t off = 36; off + 4 <= 184; off += 4) {
    float f;
    std::memcpy(&f, r.data() + off, 4);
    EXPECT_FALSE(std::isnan(f)) << off;
  }
  return r;
}

TEST(ChannelConfigText, EveryFieldRoundTripsAndTouchesOnlyItsBytes) {
  for (const structs_type* view : {&ChannelConfigAnalog, &ChannelConfigDigital}) {
    const uint8_t type = view == &ChannelConfigAnalog ? kChanTypeAO : kChanTypeDO;
    const Record source = TextPattern(type, 37, 11);
    for (const std::string& name : Names(view, source)) {
      SCOPED_TRACE(name);
      const std::string text = Get(view, name.c_str(), source);
      ASSERT_EQ(text.find("<null"), std::string::npos) << text;

      // Written back into its own record, the text changes nothing.
      Record same = source;
      // Writing a field's own text back must give the identical record, so neither the conversion
      // to text nor the one from it may lose anything, down to the last bit of a float.
      ASSERT_EQ(Set(view, name.c_str(), text, same).rc, 0);
      EXPECT_EQ(same, source);

      // Written into another record, it reads back the same and only the
      // field's own bytes (for a flag: its bit) differ.
      Record target = TextPattern(type, 53, 97);
      const Record before = target;
      ASSERT_EQ(Set(view, name.c_str(), text, target).rc, 0);
      EXPECT_EQ(Get(view, name.c_str(), target), text);
      // One mark per byte, which handles texts lying in several separate pieces just like plain
      // fields.
      std::vector<bool> owned(kChannelConfigSize, false);
      for (const Span& s : Footprint(view, name)) {
        for (size_t i = s.offset; i < s.offset + s.width; ++i) owned[i] = true;
      }
      for (size_t i = 0; i < kChannelConfigSize; ++i) {
        if (!owned[i]) {
          ASSERT_EQ(target[i], before[i]) << "byte " << i;
        }
      }
      // For a flag all four bytes of the word count as owned, so the byte check cannot see a
      // neighbouring flag change. The mask closes that gap: writing ScalingEnable may alter 0x400
      // and nothing else.
      const uint32_t changed = Flags(target) ^ Flags(before);
      for (const FlagCase& c : kFlags) {
        if (c.view == view && name == c.field) {
          EXPECT_EQ(changed & ~c.mask, 0u);
        }
      }
    }
  }
}

TEST(ChannelConfigText, DigitalViewShowsStateTextWhereAnalogueHasUnitsAndGain) {
  Record r(kChannelConfigSize, 0);
  r[24] = kChanTypeDI;
  ASSERT_EQ(Set(&ChannelConfigDigital, "HighStateText", "Running", r).rc, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data()) + 32), "Running");
  // Read through the analogue description, the same bytes are Units and Gain.
  EXPECT_EQ(Get(&ChannelConfigAnalog, "Units", r), "Runn");
  float gain;
  std::memcpy(&gain, r.data() + 36, 4);  // "ing\0"
  // The expected text comes from the plain single-precision type, so no float literal has to be
  // kept here.
  char* as_float = structs_type_float.ascify(&structs_type_float, kMem, &gain);
  EXPECT_EQ(Get(&ChannelConfigAnalog, "Gain", r), as_float);
  typed_mem_free(kMem, as_float);
}

TEST(ChannelConfigText, BadValuesAreRefusedWithTheirReason) {
  // It has the full 48 digits that 24 bytes need, so the refusal is due to the characters and not
  // to the length.
  const std::string not_hex(48, 'g');
  struct Case {
    const structs_type* view;
    const char* field;
    const char* text;
    int err;
    const char* ebuf;
  } cases[] = {
      {&ChannelConfigAnalog, "Type", "ai", 22, "invalid value \"ai\""},
      {&ChannelConfigAnalog, "Type", "XX", 22, "invalid value \"XX\""},
      {&ChannelConfigAnalog, "ErrorAlarmPriority", "256", 34, "integer value \"256\" out of range"},
      {&ChannelConfigAnalog, "ErrorAlarmDelay", "-1", 22, "invalid integer value \"-1\""},
      {&ChannelConfigDigital, "AlarmDelay", "ten", 22, "invalid integer value \"ten\""},
      {&ChannelConfigAnalog, "Gain", "1,5", 22, "invalid floating point value \"1,5\""},
      {&ChannelConfigAnalog, "Gain", "1e40", 34, "floating point value \"1e40\" out of range"},
      {&ChannelConfigAnalog, "Analogue", "00", 22,
       "fixed data needs exactly 32 hexadecimal digits"},
      {&ChannelConfigDigital, "Digital", not_hex.c_str(), 22, nullptr},
      {&ChannelConfigDigital, "Units", "V", 2, "unknown field \"Units\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.text);
    Record r = Pattern(c.view == &ChannelConfigAnalog ? kChanTypeAI : kChanTypeDI, 3, 9);
    const Record before = r;
    const SetResult res = Set(c.view, c.field, c.text, r);
    EXPECT_EQ(res.rc, -1);
    EXPECT_EQ(res.err, c.err);
    // A null entry leaves the wording open; the check below still demands some reason.
    if (c.ebuf != nullptr) {
      EXPECT_EQ(res.ebuf, c.ebuf);
    }
    EXPECT_FALSE(res.ebuf.empty());
    // A refused value must leave the record as it was, including bytes of the same field.
    EXPECT_EQ(r, before);
  }
}

TEST(ChannelConfigText, TypeIdentifiers) {
  Record r(kChannelConfigSize, 0);
  const char* names[] = {"AI", "DI", "AO", "DO", "CI"};
  for (uint8_t t = 0; t < 5; ++t) {
    // The view is chosen afresh for each type, so the identifiers are tried in both: 0, 2 and 4
    // through the analogue one, 1 and 3 through the digital one.
    ASSERT_EQ(Set(chan_ViewType(t), "Type", names[t], r).rc, 0);
    EXPECT_EQ(r[24], t);
    EXPECT_EQ(Get(chan_ViewType(t), "Type", r), names[t]);
  }
  // 7 is odd, so it belongs to the digital view, but it has no identifier; reading gives a
  // placeholder text and does not fail.
  r[24] = 7;
  EXPECT_EQ(Get(&ChannelConfigDigital, "Type", r), "INVALID");
}

// ---- the texts in pieces

TEST(ChannelConfigText, TagDescriptionAndUnitsGoThroughTheirPieces) {
  // Filling with 0xEE makes stray writes visible and leaves no zero that could end a text by
  // chance.
  Record r(kChannelConfigSize, 0xEE);
  r[24] = kChanTypeAI;
  ASSERT_EQ(Set(&ChannelConfigAnalog, "Tag", "ABCDEFGHIJKLMNO", r).rc, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[0]), 8), "ABCDEFGH");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[138]), 4), "IJKL");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[158]), 3), "MNO");
  EXPECT_EQ(Get(&ChannelConfigAnalog, "Tag", r), "ABCDEFGHIJKLMNO");
  // Of the 20 letters the first 15 are kept. An overlong pieced text is cut and accepted, not
  // refused.
  ASSERT_EQ(Set(&ChannelConfigAnalog, "Tag", "ABCDEFGHIJKLMNOPQRST", r).rc, 0);
  EXPECT_EQ(Get(&ChannelConfigAnalog, "Tag", r), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(r[161], 0xEE);  // piece 3 ends before Units piece 2

  ASSERT_EQ(Set(&ChannelConfigAnalog, "Units", "TIMEOUTS", r).rc, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[32]), 4), "TIME");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[161]), 4), "OUTS");
  EXPECT_EQ(Get(&ChannelConfigAnalog, "Units", r), "TIMEOUTS");

  const std::string desc(40, 'd');
  ASSERT_EQ(Set(&ChannelConfigAnalog, "Description", desc, r).rc, 0);
  EXPECT_EQ(Get(&ChannelConfigAnalog, "Description", r), desc.substr(0, 32));
  // Byte 158 still holds the first letter of Tag's third piece, "MNO", since the second
  // Description piece covers 142 to 157.
  EXPECT_EQ(r[158], 'M');  // piece 2 ends at 157
}

TEST(ChannelConfigText, UnknownTextSelectorIsRefused) {
  // These are static because a constexpr description stores the addresses of the others, and such
  // an address is a constant only for objects with static storage.
  static constexpr structs_type kOdd = chanconfignstring_type(10, 5);
  static constexpr structs_field kFields[] = {{"X", &kOdd, 4, 5}, STRUCTS_FIELD_END};
  static constexpr structs_type kRec = structs_struct_type(kChannelConfigSize, kFields);
  Record r(kChannelConfigSize, 'a');
  const Record before = r;
  // The two directions differ: reading yields the placeholder "INVALID" while writing fails with
  // 22 and leaves the record alone.
  EXPECT_EQ(Get(&kRec, "X", r), "INVALID");
  const SetResult res = Set(&kRec, "X", "text", r);
  EXPECT_EQ(res.rc, -1);
  EXPECT_EQ(res.err, 22);
  EXPECT_EQ(res.ebuf, "invalid value \"text\"");
  EXPECT_EQ(r, before);
}

// ---- the lenient fixed string

TEST(ChannelConfigFixedString, CutsLongTextsAndKeepsBytesBehindTheTerminator) {
  Record r(kChannelConfigSize, 0);
  r[24] = kChanTypeAI;
  // Exactly as long as the field, so the text fills it without a terminator. Reading has to stop
  // at the size, or the Z placed at byte 106 would be appended.
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";  // 32
  std::memcpy(&r[74], letters.data(), 32);
  r[106] = 'Z';  // the next field starts right behind it
  EXPECT_EQ(Get(&ChannelConfigAnalog, "HighAlarmText", r), letters);

  const std::string forty = letters + "12345678";
  ASSERT_EQ(Set(&ChannelConfigAnalog, "HighAlarmText", forty, r).rc, 0);
  EXPECT_EQ(std::memcmp(&r[74], letters.data(), 32), 0);
  EXPECT_EQ(r[106], 'Z');  // no terminator written

  std::memcpy(&r[74], "ABCDEF", 6);
  ASSERT_EQ(Set(&ChannelConfigAnalog, "HighAlarmText", "AB", r).rc, 0);
  // Only "AB" and its terminator are written. D, E and F stay behind it, so the bytes of two
  // records may differ although their texts agree.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[74]), 6), std::string("AB\0DEF", 6));
  EXPECT_EQ(std::memcmp(&r[80], letters.data() + 6, 26), 0);
  EXPECT_EQ(Get(&ChannelConfigAnalog, "HighAlarmText", r), "AB");

  Record other(kChannelConfigSize, 0);
  std::memcpy(&other[74], "AB\0xyz", 6);
  // One record has "DEF" behind the terminator and the other "xyz"; they count as equal because
  // the comparison stops at the terminator, where a plain byte compare would not.
  EXPECT_EQ(structs_equal(&ChannelConfigAnalog, "HighAlarmText", r.data(), other.data()), 1);
  // Byte 75 is the second letter, so the texts are now "AB" and "AC".
  other[75] = 'C';
  EXPECT_EQ(structs_equal(&ChannelConfigAnalog, "HighAlarmText", r.data(), other.data()), 0);
  // Flags and pieced texts have no comparison of their own.
  errno = 0;
  EXPECT_EQ(structs_equal(&ChannelConfigAnalog, "Enable", r.data(), other.data()), -1);
  EXPECT_EQ(errno, 40);
}

// ---- the hardware field

TEST(ChannelConfigHardware, DefaultIsHexOfTheWholeArea) {
  Record r = Pattern(kChanTypeAI, 1, 0);
  // With mul 1 and add 0 each byte holds its own offset, so the 16 bytes from 188 to 203 read as
  // bc to cb.
  EXPECT_EQ(Get(&ChannelConfigAnalog, "Analogue", r), "bcbdbebfc0c1c2c3c4c5c6c7c8c9cacb");
  r[24] = kChanTypeDI;
  EXPECT_EQ(Get(&ChannelConfigDigital, "Digital", r).size(), 48u);
  ASSERT_EQ(Set(&ChannelConfigDigital, "Digital", std::string(48, 'F'), r).rc, 0);
  for (size_t i = 192; i < 216; ++i) EXPECT_EQ(r[i], 0xFF);
  // 191 is the last byte before the digital area and keeps its pattern value; the area itself runs
  // to the end of the record.
  EXPECT_EQ(r[191], 191);
}

constexpr structs_id kHwKinds[] = {{"Voltage", 0, 0}, {"Current", 1, 0}, {nullptr, 0, 0}};
constexpr structs_type kHwKindType = structs_id_type(kHwKinds, 1);
// List order and byte order differ on purpose for the test: Channel is listed first but lies in
// the second byte, and Type lies in the first.
constexpr structs_field kHwFields[] = {
    {"Channel", &structs_type_int8, 1, 1},
    {"Type", &kHwKindType, 1, 0},
    STRUCTS_FIELD_END,
};
constexpr structs_type kHwType = structs_struct_type(2, kHwFields);

TEST(ChannelConfigHardware, PerRecordDescriptionGivesDottedSubFields) {
  for (uint8_t type : {kChanTypeAO, kChanTypeDO}) {
    const bool digital = (type & 1) != 0;
    SCOPED_TRACE(digital ? "digital" : "analog");
    ChannelViewType vt;
    const structs_type* view = chan_MakeViewType(&vt, type, &kHwType);
    Record r(kChannelConfigSize, 0);
    r[24] = type;
    std::vector<std::string> expect = digital ? kDigitalNames : kAnalogNames;
    const std::string hw = expect.back();
    // The hardware field no longer appears under its own name. Its sub-fields take its place, so
    // "Analogue" turns into "Analogue.Channel" and "Analogue.Type".
    expect.back() = hw + ".Channel";
    expect.push_back(hw + ".Type");
    EXPECT_EQ(Names(view, r), expect);
    ASSERT_EQ(Set(view, (hw + ".Channel").c_str(), "-3", r).rc, 0);
    ASSERT_EQ(Set(view, (hw + ".Type").c_str(), "Current", r).rc, 0);
    const size_t at = digital ? kChanDigitalHwOffset : kChanAnalogHwOffset;
    EXPECT_EQ(r[at], 1);
    // The record holds unsigned bytes, so -3 is stored as 253 and has to be cast back before it is
    // compared.
    EXPECT_EQ(static_cast<int8_t>(r[at + 1]), -3);
    EXPECT_EQ(Get(view, (hw + ".Type").c_str(), r), "Current");

    // Without a library description the view is the shared one.
    const structs_type* plain = chan_MakeViewType(&vt, type, nullptr);
    EXPECT_EQ(Names(plain, r), digital ? kDigitalNames : kAnalogNames);
    // With no description of its own the field falls back to the hexadecimal text, the same as
    // through the shared view.
    EXPECT_EQ(Get(plain, hw.c_str(), r), Get(chan_ViewType(type), hw.c_str(), r));
  }
  // The shared descriptions are never changed by a per-record copy.
  EXPECT_STREQ(structs_find(&ChannelConfigAnalog, "Analogue", nullptr)->name, "fixeddata");
}

// Kinds 5 and 6 share one title, so a title does not identify its kind.
TEST(ChannelConfigGroups, TitlesByKind) {
  const char* expect[] = {"ANALOG INPUTS",  "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS",
                          "COUNTER INPUTS", "DIAGNOSTICS",    "DIAGNOSTICS"};
  for (int k = 0; k < 7; ++k) {
    EXPECT_STREQ(chan_GetGroupName(k), expect[k]);
    // Sixteen characters is the limit a new title has to keep; the longest here have 15.
    EXPECT_LE(std::strlen(expect[k]), 16u);
  }
  // A Type byte read from a file may be anything.
  EXPECT_STREQ(chan_GetGroupName(7), "");
  EXPECT_STREQ(chan_GetGroupName(255), "");
  EXPECT_STREQ(chan_GetGroupName(-1), "");
}

}  // namespace
