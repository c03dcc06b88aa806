#include "structs/structs.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "structs/structs_types.h"
#include "structs/typed_mem.h"
#include "support/test_env.h"

namespace {

constexpr const char* kMem = "structs_test";

// Text of the whole item of a primitive type; "<null errno=N>" on failure.
std::string Get(const structs_type* type, const void* data) {
  // The library hands over an allocated block, so the text is copied and the block released under
  // the same tag.
  char* s = structs_get_string(type, "", data, kMem);
  if (s == nullptr) return "<null errno=" + std::to_string(errno) + ">";
  std::string out(s);
  typed_mem_free(kMem, s);
  return out;
}

// err and ebuf carry something only when rc is not 0; a success leaves them 0 and empty.
struct SetResult {
  int rc;
  int err;
  std::string ebuf;
};

SetResult Set(const structs_type* type, const char* name, const char* text, void* data) {
  // The preset word shows up in the result if a failure writes no message.
  char ebuf[256] = "untouched";
  errno = 0;
  const int rc = structs_set_string(type, name, text, data, ebuf, sizeof ebuf);
  // Braced initialisers are evaluated left to right, so errno is read before building the string
  // can change it.
  return {rc, rc == 0 ? 0 : errno, rc == 0 ? std::string() : std::string(ebuf)};
}

// The caller owns both the array and the names in it, hence a free per name and one for the list.
// A negative count is reported by the EXPECT, skips the loop and gives an empty vector.
std::vector<std::string> Traverse(const structs_type* type, const void* data) {
  char** list = nullptr;
  const int n = structs_traverse(type, data, &list, kMem);
  EXPECT_GE(n, 0);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.emplace_back(list[i]);
    typed_mem_free(kMem, list[i]);
  }
  typed_mem_free(kMem, list);
  return names;
}

// ---- integers

struct IntCase {
  // Failing rows leave reads_as null, since they never reach the read-back.
  const structs_type* type;
  const char* text;
  int64_t stored;  // expected value after a good conversion
  int err;         // 0 success, else errno
  const char* reads_as;
};

TEST(StructsIntegers, ConvertDecimalTextWithinTheFieldRange) {
  // Limits are paired with the first value beyond them, such as 127 and 128 for int8. A negative
  // text for an unsigned type is invalid rather than out of range, and blanks are accepted around
  // a number but not inside it.
  const IntCase cases[] = {
      {&structs_type_int8, "-128", -128, 0, "-128"},
      {&structs_type_int8, "127", 127, 0, "127"},
      {&structs_type_int8, "128", 0, structs_err::kRange, nullptr},
      {&structs_type_int8, "-129", 0, structs_err::kRange, nullptr},
      {&structs_type_uint8, "255", 255, 0, "255"},
      {&structs_type_uint8, "256", 0, structs_err::kRange, nullptr},
      {&structs_type_uint8, "-1", 0, structs_err::kInvalid, nullptr},
      {&structs_type_int16, "-32768", -32768, 0, "-32768"},
      {&structs_type_uint16, "65535", 65535, 0, "65535"},
      {&structs_type_uint16, "65536", 0, structs_err::kRange, nullptr},
      {&structs_type_int32, "60000", 60000, 0, "60000"},
      {&structs_type_int32, " +42 ", 42, 0, "42"},
      {&structs_type_int32, "-2147483648", INT32_MIN, 0, "-2147483648"},
      {&structs_type_int32, "2147483648", 0, structs_err::kRange, nullptr},
      {&structs_type_uint32, "4294967295", 4294967295LL, 0, "4294967295"},
      {&structs_type_int64, "-9223372036854775808", INT64_MIN, 0, "-9223372036854775808"},
      {&structs_type_uint64, "18446744073709551615", -1, 0, "18446744073709551615"},
      {&structs_type_int32, "12abc", 0, structs_err::kInvalid, nullptr},
      {&structs_type_int32, "0x10", 0, structs_err::kInvalid, nullptr},
      {&structs_type_int32, "", 0, structs_err::kInvalid, nullptr},
      {&structs_type_int32, "+", 0, structs_err::kInvalid, nullptr},
      {&structs_type_int32, "1 2", 0, structs_err::kInvalid, nullptr},
      {&structs_type_int32, "12.5", 0, structs_err::kInvalid, nullptr},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string(c.type->name) + std::to_string(c.type->size) + " '" + c.text + "'");
    unsigned char field[8];
    // Eight marked bytes hold the widest type; for a narrower one the bytes behind it must keep
    // 0x5A.
    std::memset(field, 0x5A, sizeof field);
    const SetResult r = Set(c.type, "", c.text, field);
    if (c.err != 0) {
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, c.err);
      // The message has to quote the refused text. An empty text is found in any string, so for
      // that row the other checks decide.
      EXPECT_NE(r.ebuf.find(c.text), std::string::npos) << r.ebuf;
      for (unsigned char b : field) EXPECT_EQ(b, 0x5A);  // unchanged on failure
      continue;
    }
    ASSERT_EQ(r.rc, 0) << r.ebuf;
    unsigned char expect[8];
    // The signed 64-bit value stands for the bit pattern: -1 gives the eight 0xFF bytes of the
    // uint64 maximum, and -32768 gives 00 80 in the two bytes compared for int16.
    std::memcpy(expect, &c.stored, 8);  // little-endian: the low bytes
    EXPECT_EQ(std::memcmp(field, expect, c.type->size), 0);
    for (size_t i = c.type->size; i < 8; ++i) EXPECT_EQ(field[i], 0x5A);
    EXPECT_EQ(Get(c.type, field), c.reads_as);
  }
}

TEST(StructsIntegers, NameAndKindCodeForSchemaGeneration) {
  // The position in this array is the expected kind code: 0 to 3 signed, 4 to 7 unsigned, each
  // group by rising width.
  const structs_type* types[] = {&structs_type_int8,   &structs_type_int16, &structs_type_int32,
                                 &structs_type_int64,  &structs_type_uint8, &structs_type_uint16,
                                 &structs_type_uint32, &structs_type_uint64};
  for (int code = 0; code < 8; ++code) {
    EXPECT_EQ(types[code]->args[0].i, code);
    EXPECT_STREQ(types[code]->name, code < 4 ? "int" : "uint");
    // Code 6 gives 1 << (6 % 4) = 4 bytes, which is uint32.
    EXPECT_EQ(types[code]->size, size_t{1} << (code % 4));
    EXPECT_EQ(types[code]->tclass, STRUCTS_TYPE_PRIMITIVE);
  }
  EXPECT_STREQ(structs_type_float.name, "float");
  EXPECT_EQ(structs_type_float.args[0].i, 0);
  EXPECT_EQ(structs_type_double.args[0].i, 1);
  EXPECT_EQ(structs_type_double.size, 8u);
}

// ---- floats

template <typename T, typename Bits>
void ExpectRoundTrips(const structs_type* type, uint64_t seed) {
  // A fixed seed repeats the same values on each run. The function must return void, because the
  // ASSERT macros leave it with a plain return.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random numbers reach all exponents, subnormals included; for float
    // the cast keeps the low 32 bits.
    const Bits bits = static_cast<Bits>(rng());
    T value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isnan(value)) continue;  // a NaN's payload has no text
    const std::string text = Get(type, &value);
    T back;
    std::memset(&back, 0, sizeof back);
    ASSERT_EQ(Set(type, "", text.c_str(), &back).rc, 0) << text;
    // Comparing bytes tells -0 from +0, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

TEST(StructsFloats, TextReadsBackToTheSameBits) {
  ExpectRoundTrips<float, uint32_t>(&structs_type_float, 1);
  ExpectRoundTrips<double, uint64_t>(&structs_type_double, 2);
  // Subnormals, the extremes and signed zero too.
  for (float f : {1e-45f, 1.17549e-38f, 3.4028235e38f, -0.0f, INFINITY, -INFINITY}) {
    // Starting from 1, a value none of the inputs has, means a Set that stores nothing cannot
    // pass.
    float back = 1;
    ASSERT_EQ(Set(&structs_type_float, "", Get(&structs_type_float, &f).c_str(), &back).rc, 0);
    EXPECT_EQ(std::memcmp(&back, &f, 4), 0) << f;
  }
}

TEST(StructsFloats, ShortestTextAndErrors) {
  float f = 12.5f;
  EXPECT_EQ(Get(&structs_type_float, &f), "12.5");
  // 0.1f is not exactly 0.1, yet the shortest text that reads back to the same float is expected,
  // not its longer decimal expansion.
  f = 0.1f;
  EXPECT_EQ(Get(&structs_type_float, &f), "0.1");
  EXPECT_EQ(Set(&structs_type_float, "", " -2.25e1 ", &f).rc, 0);
  EXPECT_EQ(f, -22.5f);

  // The three refused texts below must all leave this 7.0 in place. 1e39 is above the largest
  // float, about 3.4e38, so it is a range error and not infinity.
  const float before = 7.0f;
  f = before;
  SetResult r = Set(&structs_type_float, "", "1e39", &f);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, structs_err::kRange);
  r = Set(&structs_type_float, "", "12,5", &f);
  EXPECT_EQ(r.err, structs_err::kInvalid);
  EXPECT_NE(r.ebuf.find("\"12,5\""), std::string::npos);
  r = Set(&structs_type_float, "", "", &f);
  EXPECT_EQ(r.err, structs_err::kInvalid);
  EXPECT_EQ(f, before);
}

// Builds a German locale in the test's own directory (none may be
// installed), so the decimal comma of a host's locale can be tried.
bool UseGermanLocale(const std::string& dir) {
  std::string out = dir + "/de_DE.UTF-8";
  const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // glibc looks in LOCPATH for compiled locales, so it has to be set before setlocale. Success is
  // judged by the locale loading and its decimal point being a comma.
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
         std::strcmp(std::localeconv()->decimal_point, ",") == 0;
}

TEST(StructsFloats, IndependentOfTheProcessLocale) {
  vtxtest::TempTree tree;
  ASSERT_TRUE(UseGermanLocale(tree.root())) << vtxtest::kNoLocale;
  char printed[16];
  std::snprintf(printed, sizeof printed, "%g", 12.5);
  ASSERT_STREQ(printed, "12,5");  // the locale is in force
  float f = 12.5f;
  EXPECT_EQ(Get(&structs_type_float, &f), "12.5");
  EXPECT_EQ(Set(&structs_type_float, "", "0.75", &f).rc, 0);
  EXPECT_EQ(f, 0.75f);
  EXPECT_EQ(Set(&structs_type_float, "", "0,75", &f).rc, -1);
  int32_t i = 1234567;
  EXPECT_EQ(Get(&structs_type_int32, &i), "1234567");
  std::setlocale(LC_ALL, "C");
}

// ---- booleans

TEST(StructsBooleans, AcceptTheWordPairsInAnyCase) {
  // Blanks around a word are ignored, but a blank inside it, an extra letter or a number other
  // than 0 and 1 is refused.
  struct Case {
    const char* text;
    int value;  // -1 refused
  } cases[] = {
      {"On", 1},   {"ON", 1},      {" on\t", 1},   {"Yes", 1},      {"yes", 1},    {"True", 1},
      {"TRUE", 1}, {"Enabled", 1}, {"enabled", 1}, {"1", 1},        {" 1 ", 1},    {"Off", 0},
      {"off", 0},  {"No", 0},      {"false", 0},   {"DISABLED", 0}, {"0", 0},      {"Maybe", -1},
      {"", -1},    {"O n", -1},    {"2", -1},      {"Onn", -1},     {"Truee", -1},
  };
  // The same words must work for a four-byte and a one-byte field.
  for (const structs_type* type : {&structs_type_boolean_int, &structs_type_boolean_char}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(type->size));
      unsigned char field[4];
      std::memset(field, 0x77, sizeof field);
      const SetResult r = Set(type, "", c.text, field);
      if (c.value < 0) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, structs_err::kInvalid);
        EXPECT_EQ(r.ebuf, "invalid Boolean value");
        EXPECT_EQ(field[0], 0x77);
        continue;
      }
      ASSERT_EQ(r.rc, 0);
      // Zeroed first because a one-byte field fills only part of it.
      int32_t v = 0;
      std::memcpy(&v, field, type->size);
      if (type->size == 1) v = field[0];
      EXPECT_EQ(v, c.value);
      // Reading back gives On or Off whichever word was written, so "Yes" returns as "On".
      EXPECT_EQ(Get(type, field), c.value ? "On" : "Off");
    }
  }
  // Reading is wider than writing: -5 reads as On, while the text "2" is refused above.
  const int32_t any_non_zero = -5;
  EXPECT_EQ(Get(&structs_type_boolean_int, &any_non_zero), "On");
  EXPECT_STREQ(structs_type_boolean_int.name, "boolean");
}

// ---- identifier lists

constexpr structs_id kColours[] = {
    {"Red", 0, 0}, {"Green", 1, 0}, {"blue", 2, 1}, {"Alias", 1, 0}, {nullptr, 0, 0}};

TEST(StructsIds, MatchByListAndCaseRule) {
  for (size_t width : {1u, 2u, 4u}) {
    SCOPED_TRACE(width);
    // The descriptor keeps a pointer to the list, not a copy, so the list must outlive it.
    const structs_type type = structs_id_type(kColours, width);
    EXPECT_STREQ(type.name, "id");
    EXPECT_EQ(type.args[0].v, kColours);
    // Six bytes leave at least two marked ones behind the widest field of four.
    unsigned char field[6];
    std::memset(field, 0xEE, sizeof field);
    ASSERT_EQ(Set(&type, "", "Green", field).rc, 0);
    EXPECT_EQ(field[0], 1);
    for (size_t i = 1; i < width; ++i) EXPECT_EQ(field[i], 0);
    EXPECT_EQ(field[width], 0xEE);
    EXPECT_EQ(Get(&type, field), "Green");  // the first entry of a value
    ASSERT_EQ(Set(&type, "", "Alias", field).rc, 0);
    EXPECT_EQ(Get(&type, field), "Green");
    ASSERT_EQ(Set(&type, "", "BLUE", field).rc, 0);  // this entry ignores case
    EXPECT_EQ(field[0], 2);
    const SetResult r = Set(&type, "", "red", field);  // this one does not
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, structs_err::kInvalid);
    EXPECT_EQ(r.ebuf, "invalid value \"red\"");
    EXPECT_EQ(field[0], 2);
    // The upper bytes are still zero from the last good Set, so the value is 7 at each width. An
    // unlisted value reads as a text, not as a failure.
    field[0] = 7;
    EXPECT_EQ(Get(&type, field), "INVALID");
    if (width > 1) {
      field[0] = 0;
      field[1] = 1;  // 256 is no entry, though its low byte is Red's
      EXPECT_EQ(Get(&type, field), "INVALID");
    }
  }
}

// ---- strings and data

TEST(StructsFixedString, RefusesTextsWithoutRoomForTheTerminator) {
  // The size of 6 includes the terminator, so five characters are the most that fit: "COM12" is
  // stored, while "COM123" is refused and leaves the X bytes alone. The two Y bytes lie outside
  // the field.
  const structs_type type = structs_fixedstring_type(6);
  char field[8] = {'X', 'X', 'X', 'X', 'X', 'X', 'Y', 'Y'};
  SetResult r = Set(&type, "", "COM1234", field);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, structs_err::kInvalid);
  EXPECT_EQ(Set(&type, "", "COM123", field).rc, -1);
  EXPECT_EQ(field[0], 'X');
  ASSERT_EQ(Set(&type, "", "COM12", field).rc, 0);
  // The explicit length of 8 keeps the embedded NUL, so the bytes behind the field are compared
  // too.
  EXPECT_EQ(std::string(field, 8), std::string("COM12\0YY", 8));
  EXPECT_EQ(Get(&type, field), "COM12");
  ASSERT_EQ(Set(&type, "", "C", field).rc, 0);
  EXPECT_EQ(std::string(field, 8), std::string("C\0\0\0\0\0YY", 8));  // zero padded

  // The two differ only behind the terminator, which equality has to ignore.
  char a[6] = {'A', 'B', 0, 'x', 'y', 'z'};
  char b[6] = {'A', 'B', 0, 'q', 'r', 's'};
  EXPECT_EQ(type.equal(&type, a, b), 1);
  b[1] = 'C';
  EXPECT_EQ(type.equal(&type, a, b), 0);
  // A field without a terminator is read within its size.
  char full[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(Get(&type, full), "abcdef");
}

TEST(StructsFixedData, HexadecimalOfEveryByte) {
  // Four bytes take exactly eight hexadecimal digits, in either case; reading gives lower case.
  // The fifth byte is a guard.
  const structs_type type = structs_fixeddata_type(4);
  unsigned char field[5] = {0x00, 0xAB, 0x7F, 0xFF, 0x99};
  EXPECT_EQ(Get(&type, field), "00ab7fff");
  ASSERT_EQ(Set(&type, "", "0102A0fF", field).rc, 0);
  EXPECT_EQ(field[0], 0x01);
  EXPECT_EQ(field[2], 0xA0);
  EXPECT_EQ(field[3], 0xFF);
  EXPECT_EQ(field[4], 0x99);
  // In turn: seven digits, ten digits, a letter that is no hexadecimal digit, and a blank in place
  // of a digit.
  for (const char* bad : {"0102A0f", "0102A0fF00", "0102A0fG", "01 2A0fF"}) {
    SCOPED_TRACE(bad);
    SetResult r = Set(&type, "", bad, field);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, structs_err::kInvalid);
    EXPECT_EQ(field[0], 0x01);
  }
  EXPECT_STREQ(type.name, "fixeddata");
}

// ---- structures

#pragma pack(push, 1)
struct Inner {
  uint8_t kind;
  int8_t channel;
};
// Packed, the offsets are rate 0, port 4, hw 10, delay 12 and reserved 14, 18 bytes in all.
// reserved has no entry in the field table, so tests can see how undescribed bytes are treated.
struct Outer {
  int32_t rate;
  char port[6];
  Inner hw;
  uint16_t delay;
  uint8_t reserved[4];
};
#pragma pack(pop)

// These tables refer to one another by address, from the kinds up to kOuterType, so each must be
// defined before the one that uses it. The entry with a null name ends the list.
constexpr structs_id kKinds[] = {{"Volt", 0, 0}, {"Amp", 1, 0}, {nullptr, 0, 0}};
constexpr structs_type kKindType = structs_id_type(kKinds, 1);
// Channel is listed before Type although kind comes first in memory; the offsets locate the data,
// while the table sets the order of traversal.
constexpr structs_field kInnerFields[] = {
    {"Channel", &structs_type_int8, 1, offsetof(Inner, channel)},
    {"Type", &kKindType, 1, offsetof(Inner, kind)},
    STRUCTS_FIELD_END,
};
constexpr structs_type kInnerType = structs_struct_type(sizeof(Inner), kInnerFields);
constexpr structs_type kPortType = structs_fixedstring_type(6);
// Hw stands before Port here, the reverse of their order in memory, so a traversal by address
// would give a different list.
constexpr structs_field kOuterFields[] = {
    {"Rate", &structs_type_int32, 4, offsetof(Outer, rate)},
    {"Hw", &kInnerType, 2, offsetof(Outer, hw)},
    {"Port", &kPortType, 6, offsetof(Outer, port)},
    {"Delay", &structs_type_uint16, 2, offsetof(Outer, delay)},
    STRUCTS_FIELD_END,
};
constexpr structs_type kOuterType = structs_struct_type(sizeof(Outer), kOuterFields);

TEST(StructsStructures, TraverseListsLeavesDepthFirstInFieldOrder) {
  Outer o{};
  EXPECT_EQ(Traverse(&kOuterType, &o),
            (std::vector<std::string>{"Rate", "Hw.Channel", "Hw.Type", "Port", "Delay"}));
  // A primitive is its own single leaf, with the empty name that Get and Set use for the whole
  // item.
  EXPECT_EQ(Traverse(&structs_type_int32, &o), (std::vector<std::string>{""}));
  // Static storage is needed for the address of the table to be a constant expression in the type
  // below.
  static constexpr structs_field kNone[] = {STRUCTS_FIELD_END};
  static constexpr structs_type kEmpty = structs_struct_type(0, kNone);
  EXPECT_TRUE(Traverse(&kEmpty, &o).empty());
}

TEST(StructsStructures, FindComputesTheFieldAddressFromDottedPaths) {
  Outer o{};
  void* p = &o;
  // p goes in as the start of the structure and comes out as the field's address: 10 for Hw plus 0
  // for kind.
  EXPECT_EQ(structs_find(&kOuterType, "Hw.Type", &p), &kKindType);
  EXPECT_EQ(p, &o.hw.kind);
  // The address argument may be null when only the type is wanted.
  EXPECT_EQ(structs_find(&kOuterType, "Hw", nullptr), &kInnerType);
  p = &o;
  EXPECT_EQ(structs_find(&kOuterType, "", &p), &kOuterType);
  EXPECT_EQ(p, &o);
  // Names are case sensitive, empty path parts are refused, and a path cannot go on below a
  // primitive. A failed search leaves p as it was.
  for (const char* bad : {"hw.Type", "Hw.", "Hw..Type", ".Hw", "Rate.X", "Hw.Type.Z", "Nope"}) {
    SCOPED_TRACE(bad);
    p = &o;
    errno = 0;
    EXPECT_EQ(structs_find(&kOuterType, bad, &p), nullptr);
    EXPECT_EQ(errno, structs_err::kNotFound);
    EXPECT_EQ(p, &o);
  }
}

TEST(StructsStructures, GetAndSetByNameTouchOnlyTheField) {
  Outer o;
  // A non-zero fill makes stray zeroing visible as well as stray writes.
  std::memset(&o, 0xC3, sizeof o);
  const Outer before = o;
  ASSERT_EQ(Set(&kOuterType, "Hw.Type", "Amp", &o).rc, 0);
  ASSERT_EQ(Set(&kOuterType, "Delay", "500", &o).rc, 0);
  EXPECT_EQ(o.hw.kind, 1);
  EXPECT_EQ(o.delay, 500);
  EXPECT_EQ(o.rate, before.rate);
  EXPECT_EQ(o.hw.channel, before.hw.channel);
  EXPECT_EQ(std::memcmp(o.reserved, before.reserved, 4), 0);

  char* s = structs_get_string(&kOuterType, "Hw.Type", &o, kMem);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "Amp");
  typed_mem_free(kMem, s);

  SetResult r = Set(&kOuterType, "Hw.Bogus", "1", &o);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, structs_err::kNotFound);
  // The message gives the full path, not just the part that was not found.
  EXPECT_NE(r.ebuf.find("Hw.Bogus"), std::string::npos);
  // A structure has no text of its own.
  errno = 0;
  EXPECT_EQ(structs_get_string(&kOuterType, "Hw", &o, kMem), nullptr);
  EXPECT_EQ(errno, structs_err::kNotSupported);
  r = Set(&kOuterType, "Hw", "x", &o);
  EXPECT_EQ(r.err, structs_err::kNotSupported);
}

TEST(StructsStructures, EqualAndInit) {
  Outer a;
  std::memset(&a, 0, sizeof a);
  ASSERT_EQ(Set(&kOuterType, "Port", "COM1", &a).rc, 0);
  Outer b = a;
  b.reserved[0] = 9;  // not described: not compared
  b.port[4] = 0;
  b.port[5] = 'z';  // behind the terminator
  // Port still ends at index 4, so the z at index 5 does not count, and neither does reserved.
  EXPECT_EQ(structs_equal(&kOuterType, "", &a, &b), 1);
  b.hw.channel = 3;
  EXPECT_EQ(structs_equal(&kOuterType, "", &a, &b), 0);
  EXPECT_EQ(structs_equal(&kOuterType, "Port", &a, &b), 1);
  EXPECT_EQ(structs_equal(&kOuterType, "Hw.Channel", &a, &b), 0);
  // An unknown name gives -1, which is also true in a condition, so callers must compare with 1.
  EXPECT_EQ(structs_equal(&kOuterType, "Missing", &a, &b), -1);

  std::memset(&b, 0xFF, sizeof b);
  ASSERT_EQ(structs_init(&kOuterType, "Hw", &b), 0);
  EXPECT_EQ(b.hw.kind, 0);
  EXPECT_EQ(b.hw.channel, 0);
  // Initialising Hw clears its two bytes only; the delay behind it keeps the fill.
  EXPECT_EQ(b.delay, 0xFFFF);
  ASSERT_EQ(structs_init(&kOuterType, "", &b), 0);
  const Outer zero{};
  // Unlike equality, initialising the whole structure also covers the undescribed reserved bytes,
  // as the comparison of all 18 bytes shows.
  EXPECT_EQ(std::memcmp(&b, &zero, sizeof b), 0);
}

TEST(StructsTypedMemory, BlocksAreOrdinaryHeapBlocks) {
  char* s = typed_mem_strdup("a", "text");
  ASSERT_NE(s, nullptr);
  s = static_cast<char*>(typed_mem_realloc("a", s, 100));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "text");
  free(s);  // another module may release it with the C library
  // A null block with size 0 still yields a block, which is then freed under another tag than the
  // one it was allocated with.
  void* p = typed_mem_realloc("b", nullptr, 0);
  EXPECT_NE(p, nullptr);
  typed_mem_free("c", p);
  typed_mem_free("c", nullptr);
  errno = 0;
  EXPECT_EQ(typed_mem_strdup("a", nullptr), nullptr);
  EXPECT_EQ(errno, structs_err::kInvalid);
}

TEST(StructsMethods, UnsupportedMethodsSayENOSYS) {
  char ebuf[128] = "";
  unsigned char data[4] = {};
  errno = 0;
  EXPECT_EQ(structs_notsupp_init(&structs_type_int32, data), -1);
  EXPECT_EQ(errno, structs_err::kNotSupported);
  errno = 0;
  EXPECT_EQ(structs_notsupp_decode(&structs_type_int32, data, 4, data, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, structs_err::kNotSupported);
  EXPECT_STREQ(ebuf, "binary decoding is not supported by this structs type");
  // Equality answers -1 here, distinct from 0 for different data, and ascify below signals failure
  // with a null pointer.
  EXPECT_EQ(structs_notsupp_equal(&structs_type_int32, data, data), -1);
  EXPECT_EQ(structs_notsupp_ascify(&structs_type_int32, kMem, data), nullptr);
}

TEST(StructsMethods, ErrorTextIsBoundedAndTerminated) {
  int32_t v = 0;
  char ebuf[8];
  // The fill ensures that the terminator found at index 7 was written by the call.
  std::memset(ebuf, 'Q', sizeof ebuf);
  EXPECT_EQ(structs_set_string(&structs_type_int32, "", "garbage-text", &v, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(ebuf[7], '\0');
  // Eight bytes hold the first seven characters of the message and the terminator.
  EXPECT_EQ(std::string(ebuf), "invalid");
  // With no buffer at all, the failure is still reported by the return value.
  EXPECT_EQ(structs_set_string(&structs_type_int32, "", "bad", &v, nullptr, 0), -1);
}

}  // namespace
