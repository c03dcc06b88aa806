/*
 * Checks how tag, description and units texts are stored in separate pieces of a 216-byte record
 * and joined again, how their maximum sizes are read from the registry, and how long logger names
 * are shortened. The piece tests fill a record with '#', write through the setters, then compare
 * raw bytes and the getters' whole buffers. Pieces of different texts lie side by side, the tag's
 * second at 138 to 141 right before the description's at 142, so an overrun would damage a
 * neighbour. The size tests share a fixture for writing registry values.
 */
#include "database/tag_pieces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os_registry.h"
#include "support/test_env.h"

namespace {

using Record = std::vector<uint8_t>;

Record Stale() { return Record(216, '#'); }

std::string Bytes(const Record& r, size_t offset, size_t n) {
  return std::string(reinterpret_cast<const char*>(r.data()) + offset, n);
}

// The whole returned buffer, terminator and tail included.
std::string Buffer(const char* p, size_t size) { return std::string(p, size); }

// Fifteen characters split 8 + 4 + 3 over offsets 0, 138 and 158. The record has no room for a
// terminator then, so the piece sizes end the text, and the NUL appears first in the 16-byte
// buffer the getter returns.
TEST(TagPieces, FullTagFillsAllPiecesWithoutTerminators) {
  Record r = Stale();
  tag_SetTag(r.data(), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(Bytes(r, 0, 8), "ABCDEFGH");
  EXPECT_EQ(Bytes(r, 138, 4), "IJKL");
  EXPECT_EQ(Bytes(r, 158, 3), "MNO");
  // Bytes 8, 142 and 161 directly follow the three pieces; two of them begin the description's
  // pieces, the last one the units' second piece.
  EXPECT_EQ(r[8], '#');
  EXPECT_EQ(r[142], '#');
  EXPECT_EQ(r[161], '#');
  EXPECT_EQ(Buffer(tag_GetTag(r.data()), 16), std::string("ABCDEFGHIJKLMNO\0", 16));

  tag_SetTag(r.data(), "ABCDEFGHIJKLMNOPQRST");  // 20 characters: 15 kept
  EXPECT_STREQ(tag_GetTag(r.data()), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(r[161], '#');
}

// Pieces the text does not reach get only a NUL first byte.
TEST(TagPieces, ShortTextsMarkUnusedPiecesWithOneNul) {
  // Strings with embedded NULs need explicit lengths. A piece the text reaches is padded to its
  // end, and so is the first one even for an empty text: "ABCDEFGHIJ" gives IJ and two NULs at
  // 138, but at 158 one NUL before the old '##'.
  struct Case {
    const char* text;
    std::string piece1, piece2, piece3;
  } cases[] = {
      {"ABCDEFGH", "ABCDEFGH", std::string("\0###", 4), std::string("\0##", 3)},
      {"ABC", std::string("ABC\0\0\0\0\0", 8), std::string("\0###", 4), std::string("\0##", 3)},
      {"", std::string(8, '\0'), std::string("\0###", 4), std::string("\0##", 3)},
      {"ABCDEFGHIJ", "ABCDEFGH", std::string("IJ\0\0", 4), std::string("\0##", 3)},
      {"ABCDEFGHIJKLM", "ABCDEFGH", "IJKL", std::string("M\0\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r = Stale();
    tag_SetTag(r.data(), c.text);
    EXPECT_EQ(Bytes(r, 0, 8), c.piece1);
    EXPECT_EQ(Bytes(r, 138, 4), c.piece2);
    EXPECT_EQ(Bytes(r, 158, 3), c.piece3);
    const std::string text(c.text);
    EXPECT_EQ(Buffer(tag_GetTag(r.data()), 16), text + std::string(16 - text.size(), '\0'));
  }
}

TEST(TagPieces, JoiningStopsAtTheFirstNulAndZeroesTheRest) {
  Record r = Stale();
  std::memcpy(&r[0], "AB\0XYZUV", 8);  // stale bytes behind the NUL
  std::memcpy(&r[138], "CDEF", 4);
  std::memcpy(&r[158], "GHI", 3);
  EXPECT_EQ(Buffer(tag_GetTag(r.data()), 16), std::string("AB") + std::string(14, '\0'));

  r = Stale();
  std::memcpy(&r[0], "ABCDEFGH", 8);
  std::memcpy(&r[138], "IJ\0K", 4);
  EXPECT_EQ(Buffer(tag_GetTag(r.data()), 16), std::string("ABCDEFGHIJ") + std::string(6, '\0'));

  r = Stale();
  // A full first piece holds no NUL, so the one at 142, the first byte of the second piece, has to
  // end the text: 16 characters, then 17 NULs in the 33-byte buffer.
  std::memcpy(&r[8], "0123456789abcdef", 16);
  r[142] = '\0';
  EXPECT_EQ(Buffer(tag_GetDescription(r.data()), 33),
            std::string("0123456789abcdef") + std::string(17, '\0'));
}

TEST(TagPieces, DescriptionAndUnits) {
  Record r = Stale();
  const std::string d32 = "The quick brown fox jumps over t";  // 32
  tag_SetDescription(r.data(), (d32 + "he lazy dog").c_str());
  EXPECT_EQ(Bytes(r, 8, 16), d32.substr(0, 16));
  EXPECT_EQ(Bytes(r, 142, 16), d32.substr(16));
  EXPECT_EQ(r[24], '#');
  EXPECT_EQ(r[158], '#');
  EXPECT_EQ(Buffer(tag_GetDescription(r.data()), 33), d32 + '\0');

  const std::string d16 = "exactly 16 chars";
  tag_SetDescription(r.data(), d16.c_str());
  EXPECT_EQ(Bytes(r, 8, 16), d16);
  EXPECT_EQ(r[142], '\0');
  EXPECT_EQ(Bytes(r, 143, 15), d32.substr(17));  // stale, not part of the text
  EXPECT_STREQ(tag_GetDescription(r.data()), d16.c_str());

  tag_SetUnits(r.data(), "TIMEOUTS");
  EXPECT_EQ(Bytes(r, 32, 4), "TIME");
  EXPECT_EQ(Bytes(r, 161, 4), "OUTS");
  EXPECT_EQ(r[36], '#');
  EXPECT_EQ(r[165], '#');
  EXPECT_EQ(Buffer(tag_GetUnits(r.data()), 9), std::string("TIMEOUTS\0", 9));
  tag_SetUnits(r.data(), "mV");
  EXPECT_EQ(Bytes(r, 32, 4), std::string("mV\0\0", 4));
  // Just the O of the earlier OUTS is replaced by the NUL; UTS stays behind it and must not reach
  // the joined text.
  EXPECT_EQ(Bytes(r, 161, 4), std::string("\0UTS", 4));
  EXPECT_EQ(Buffer(tag_GetUnits(r.data()), 9), std::string("mV") + std::string(7, '\0'));
}

TEST(TagPieces, BytesAreNotText) {
  // Windows-1252 bytes, some of them invalid as UTF-8, pass unchanged.
  Record r = Stale();
  // The literal is split after \xB0 because a hex escape runs on as long as hex digits follow and
  // would swallow the C.
  const std::string tag =
      "\xB0"
      "C\xE9t\xE9\xFF\x80\x81\x9D\xA0\xC0\xC1\xF5\xF8\xFE";
  ASSERT_EQ(tag.size(), 15u);
  tag_SetTag(r.data(), tag.c_str());
  EXPECT_EQ(tag_GetTag(r.data()), tag);
}

// ---- maximum sizes from the registry

class TagSizes : public vtxtest::IsolatedTest {
 protected:
  // Type and size are taken as given, so that a test can store malformed values too. A failed
  // ASSERT leaves this function but not the calling test.
  static void Put(HKEY hive, const char* name, uint32_t type, const void* data, uint32_t size) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(
        os_RegCreateKeyEx(hive, "SOFTWARE\\Quenvald\\Vantorix", 0, "", REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &key, &disposition),
        0);
    ASSERT_EQ(os_RegSetValueEx(key, name, 0, type, static_cast<const uint8_t*>(data), size), 0);
    os_RegCloseKey(key);
  }
  static void PutDword(HKEY hive, const char* name, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Put(hive, name, REG_DWORD, b, 4);
  }
};

TEST_F(TagSizes, DefaultsWithoutValues) {
  EXPECT_EQ(tag_ReadTagSize(), 15);
  EXPECT_EQ(tag_ReadDescSize(), 32);
  EXPECT_EQ(tag_ReadUnitsSize(), 8);
}

TEST_F(TagSizes, ValuesWithinTheirRange) {
  PutDword(HKEY_LOCAL_MACHINE, "TagSize", 10);
  PutDword(HKEY_LOCAL_MACHINE, "DescSize", 32);
  PutDword(HKEY_LOCAL_MACHINE, "UnitsSize", 1);
  EXPECT_EQ(tag_ReadTagSize(), 10);
  EXPECT_EQ(tag_ReadDescSize(), 32);
  EXPECT_EQ(tag_ReadUnitsSize(), 1);
  // The current user's value comes first.
  PutDword(HKEY_CURRENT_USER, "TagSize", 6);
  EXPECT_EQ(tag_ReadTagSize(), 6);
}

// An unusable value is replaced by the maximum, not moved to the nearest limit: a description size
// of 0 gives 32, not 1. A string is refused although its text is a number.
TEST_F(TagSizes, BadValuesGiveTheMaximum) {
  PutDword(HKEY_LOCAL_MACHINE, "TagSize", 20);
  PutDword(HKEY_LOCAL_MACHINE, "DescSize", 0);
  Put(HKEY_LOCAL_MACHINE, "UnitsSize", REG_SZ, "5", 2);
  EXPECT_EQ(tag_ReadTagSize(), 15);
  EXPECT_EQ(tag_ReadDescSize(), 32);
  EXPECT_EQ(tag_ReadUnitsSize(), 8);
}

// Both values would read as 5 if their bytes alone counted. The first is refused for its length of
// 2, the second for its type, despite four correct bytes.
TEST_F(TagSizes, MalformedDwordsGiveTheMaximum) {
  const uint8_t two[2] = {5, 0};
  Put(HKEY_LOCAL_MACHINE, "TagSize", REG_DWORD, two, 2);
  const uint8_t four[4] = {5, 0, 0, 0};
  Put(HKEY_LOCAL_MACHINE, "DescSize", REG_BINARY, four, 4);
  EXPECT_EQ(tag_ReadTagSize(), 15);
  EXPECT_EQ(tag_ReadDescSize(), 32);
}

TEST_F(TagSizes, UnusableUserValueDoesNotFallBackWhenItWasRead) {
  // A value that was read decides, even when its type is wrong.
  Put(HKEY_CURRENT_USER, "TagSize", REG_BINARY, "\x05\0\0\0", 4);
  PutDword(HKEY_LOCAL_MACHINE, "TagSize", 7);
  EXPECT_EQ(tag_ReadTagSize(), 15);
  // One that cannot be read (too big for a DWORD) falls back.
  Put(HKEY_CURRENT_USER, "UnitsSize", REG_SZ, "a long text", 12);
  PutDword(HKEY_LOCAL_MACHINE, "UnitsSize", 3);
  EXPECT_EQ(tag_ReadUnitsSize(), 3);
}

// ---- short names of long logger names

TEST(TagShortName, DerivedFormsForResubOwners) {
  // The owner counts by its first five letters in any case. The name is cut at underscores and its
  // first field dropped; the second, cut to two characters or blank when empty, and the third fill
  // 15 columns. Two more fields follow with up to 15 characters, or 14 in the long case where a
  // further field is appended: 15 + 1 + 15 + 1 + 15 and 15 + 1 + 14 + 1 + 14 + 2 both make 47.
  // Fewer than four underscores leave the name as it is.
  struct Case {
    const char* owner;
    const char* name;
    std::string expect;
  } cases[] = {
      {"RESUB", "L_AB_STATION_IN_VALUES", "AB_STATION     _IN_VALUES"},
      {"resubX", "L_AB_STATION_IN_VALUES_X", "AB_STATION     _IN_VALUES_X"},
      {"ReSuB", "L_AB_STATIONNUMBER1_IN_VALUES", "AB_STATIONNUMBE_IN_VALUES"},
      {"resub", "LOGGER_ONE_TWO", "LOGGER_ONE_TWO"},      // 14 characters
      {"resub", "LOGGER_ONE_TWO_3", "LOGGER_ONE_TWO_3"},  // only three '_'
      {"resub", "X_ABCD_S_IN_VALUES_",
       "AB_S" + std::string(11, ' ') + "_IN_VALUES"},  // nothing after a 5th '_'
      {"resub", "L__STATION_IN_VALUES", " _STATION" + std::string(6, ' ') + "_IN_VALUES"},
      {"resub", "L_AB_STATION_THIRDFIELDISLONG_FOURTHFIELDISLONG",
       "AB_STATION     _THIRDFIELDISLON_FOURTHFIELDISLO"},
      {"resub", "L_AB_STATION_THIRDFIELDISLONG_FOURTHFIELDISLONG_Z",
       "AB_STATION     _THIRDFIELDISLO_FOURTHFIELDISL_Z"},
      {"other", "L_AB_STATION_IN_VALUES", "L_AB_STATION_IN_VALUES"},
      {"resu", "L_AB_STATION_IN_VALUES", "L_AB_STATION_IN_VALUES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " " + c.name);
    char owner[8] = {};
    std::memcpy(owner, c.owner, std::strlen(c.owner));
    const char* s = tag_ShortName(owner, c.name);
    EXPECT_EQ(std::string(s), c.expect);
    EXPECT_LE(std::strlen(s), 47u);
  }
}

TEST(TagShortName, ShortNamesAreTheCallersTextLongOnesAreCut) {
  const char owner[] = "resub";
  const char* fifteen = "ABCDEFGHIJKLMNO";
  // Both sides are pointers, so this compares addresses: a name of 15 characters comes back as the
  // caller's own pointer and lives as long as that text.
  EXPECT_EQ(tag_ShortName(owner, fifteen), fifteen);
  const std::string long_name(60, 'n');
  const char* cut = tag_ShortName("other", long_name.c_str());
  EXPECT_EQ(std::string(cut), long_name.substr(0, 47));
  // A name beyond 129 characters is split from its first 129.
  const std::string huge = "L_AB_ST_IN_" + std::string(200, 'v');
  EXPECT_STREQ(tag_ShortName(owner, huge.c_str()),
               ("AB_ST" + std::string(10, ' ') + "_IN_" + std::string(15, 'v')).c_str());
}

TEST(TagShortName, ExpName) {
  EXPECT_STREQ(tag_ExpName("RESUB", "L_AB_STATION_IN_VALUES"), "EXP AB_STATION     _IN_VALUES");
  EXPECT_STREQ(tag_ExpName("x", "SHORT"), "EXP SHORT");
  const std::string long_name(60, 'q');
  // The four characters of the prefix count towards the limit of 47, which leaves 43 for the name.
  EXPECT_EQ(std::string(tag_ExpName("x", long_name.c_str())), "EXP " + std::string(43, 'q'));
}

}  // namespace
