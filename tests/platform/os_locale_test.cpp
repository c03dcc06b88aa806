// The user locale's number conventions: from the locale the environment
// names (compiled into the test's own directory), the settings for what
// Linux locales lack, a test's own source, and the buffer contract.
#include "platform/os_locale.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_env.h"

namespace {

std::string Item(uint32_t item) {
  char buf[32] = {};
  const int n = os_GetLocaleInfo(item, buf, sizeof buf);
  if (n == 0) return "<error " + std::to_string(errno) + ">";
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)) + 1);
  return buf;
}

class LocaleInfo : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    for (const char* v : {"LC_ALL", "LC_NUMERIC", "LANG", "VTXOS_LOCALE_DIGITS",
                          "VTXOS_LOCALE_LZERO"})
      unsetenv(v);
  }
  void TearDown() override { os_TestSetLocaleSource(nullptr); }
};

TEST_F(LocaleInfo, TheCLocaleHasAPointAndNoGrouping) {
  EXPECT_EQ(Item(kOsLocaleSDecimal), ".");
  EXPECT_EQ(Item(kOsLocaleSThousand), "");
  EXPECT_EQ(Item(kOsLocaleSGrouping), "0");
  EXPECT_EQ(Item(kOsLocaleIDigits), "2");
  EXPECT_EQ(Item(kOsLocaleILZero), "1");
  // A locale the environment names that is not installed reads as C.
  setenv("LC_ALL", "xx_XX.UTF-8", 1);
  EXPECT_EQ(Item(kOsLocaleSDecimal), ".");
}

TEST_F(LocaleInfo, ComesFromTheLocaleTheEnvironmentNames) {
  struct Case {
    const char* name;
    const char* source;
    const char* decimal;
    const char* thousands;
  };
  // The French group separator, a narrow no-break space in UTF-8, is
  // 1252's no-break space. (A locale takes seconds to compile: one.)
  const Case cases[] = {
      {"French", "fr_FR", ",", "\xA0"},
  };
  for (const Case& c : cases) {
    std::string name;
    ASSERT_TRUE(vtxtest::MakeLocale(env_.root(), c.source, &name)) << vtxtest::kNoLocale;
    setenv("LC_NUMERIC", name.c_str(), 1);
    EXPECT_EQ(Item(kOsLocaleSDecimal), c.decimal) << c.name;
    EXPECT_EQ(Item(kOsLocaleSThousand), c.thousands) << c.name;
    EXPECT_EQ(Item(kOsLocaleSGrouping), "3") << c.name;
  }
  // The process's own formatting is untouched.
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

TEST_F(LocaleInfo, DigitsAndLeadingZeroComeFromTheSettings) {
  struct Case {
    const char* name;
    const char* digits;
    const char* lzero;
    const char* want_digits;
    const char* want_lzero;
  };
  const Case cases[] = {
      {"Given", "3", "0", "3", "0"},
      {"NoDigits", "0", "1", "0", "1"},
      {"NotADigit", "x", "2", "2", "1"},
      {"TwoDigits", "10", "00", "2", "1"},
  };
  for (const Case& c : cases) {
    setenv("VTXOS_LOCALE_DIGITS", c.digits, 1);
    setenv("VTXOS_LOCALE_LZERO", c.lzero, 1);
    EXPECT_EQ(Item(kOsLocaleIDigits), c.want_digits) << c.name;
    EXPECT_EQ(Item(kOsLocaleILZero), c.want_lzero) << c.name;
  }
}

TEST_F(LocaleInfo, KeepsTheBufferContractAndTakesATestSource) {
  char small[2] = {'z', 'z'};
  EXPECT_EQ(os_GetLocaleInfo(0x9999, small, sizeof small), 0);
  EXPECT_EQ(errno, kOsErrorInvalidFlags);
  os_TestSetLocaleSource([](uint32_t item) -> const char* {
    return item == kOsLocaleSGrouping ? "3;0" : item == kOsLocaleSDecimal ? "," : nullptr;
  });
  EXPECT_EQ(os_GetLocaleInfo(kOsLocaleSGrouping, nullptr, 0), 4);
  EXPECT_EQ(os_GetLocaleInfo(kOsLocaleSGrouping, small, sizeof small), 0);
  EXPECT_EQ(errno, 122);
  EXPECT_EQ(small[0], 'z');
  EXPECT_EQ(Item(kOsLocaleSDecimal), ",");
  EXPECT_EQ(Item(kOsLocaleIDigits), "<error 1004>");
  os_TestSetLocaleSource(nullptr);
  EXPECT_EQ(Item(kOsLocaleSDecimal), ".");
}

}  // namespace
