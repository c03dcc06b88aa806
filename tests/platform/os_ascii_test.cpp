#include "platform/os_ascii.h"

#include <gtest/gtest.h>

namespace {

// Only A-Z and a-z fold. The bytes that differ from a letter's other case
// by the same bit (@ and `, [ and {) and Windows-1252 letters (É and é) are
// other names.
TEST(OsAscii, OnlyAsciiLettersFold) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"SERIALCOMM", "SerialComm", true},
               {"qv_4711.SLT", "QV_4711.slt", true},
               {"", "", true},
               {"COM1", "COM10", false},
               {"@", "`", false},
               {"[", "{", false},
               {"^", "~", false},
               {"\xC9T\xC9", "\xE9t\xE9", false},
               {"\xC9", "\xC9", true}};
  for (const auto& c : cases) EXPECT_EQ(os_EqualNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(os_StartsNoCase("Provider=SQLOLEDB", "PROVIDER="));
  EXPECT_FALSE(os_StartsNoCase("PROV", "PROVIDER="));
  EXPECT_EQ(os_AsciiLower('\xC9'), '\xC9');
  EXPECT_EQ(os_AsciiUpper('z'), 'Z');
}

}  // namespace
