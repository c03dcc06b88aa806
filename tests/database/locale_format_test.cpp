// Numbers in fields of fixed width for the user's locale: grouping into the
// field's blanks, exponent notation when a number does not fit, the leading
// zero rule, and the digit count lowered to fit, with locales played by a
// source of the test's own (an English-style and a German-style one).
#include "database/locale_format.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace {

// Per item: English-style and German-style texts; the leading zero rule
// and the digit count can be changed by a test.
struct FakeLocale {
  const char* decimal;
  const char* thousands;
  const char* grouping;
};
constexpr FakeLocale kEnglish{".", ",", "3"};
constexpr FakeLocale kGerman{",", ".", "3"};
// Source is a plain function and cannot carry state, so the locale in play is held in these three
// globals.
const FakeLocale* g_locale = &kEnglish;
const char* g_lzero = "0";
const char* g_digits = "2";

const char* Source(uint32_t item) {
  switch (item) {
    case kOsLocaleSDecimal: return g_locale->decimal;
    case kOsLocaleSThousand: return g_locale->thousands;
    case kOsLocaleSGrouping: return g_locale->grouping;
    case kOsLocaleIDigits: return g_digits;
    case kOsLocaleILZero: return g_lzero;
    // Null stands for an item the locale does not have; the number and character readers turn it
    // into 0.
    default: return nullptr;
  }
}

class LocaleFormat : public ::testing::Test {
 protected:
  void SetUp() override { Use(kEnglish); }
  // Takes the test's source out again so that it does not reach tests outside this fixture.
  void TearDown() override { os_TestSetLocaleSource(nullptr); }
  // Formatting keeps locale values from their first use, so they must be forgotten here or the
  // earlier test's separators would still apply.
  static void Use(const FakeLocale& locale, const char* lzero = "0", const char* digits = "2") {
    g_locale = &locale;
    g_lzero = lzero;
    g_digits = digits;
    os_TestSetLocaleSource(Source);
    num_TestForgetLocale();
  }
};

struct FieldCase {
  const char* name;
  char justify;
  char pad;
  int width;
  int precision;
  float value;
  const char* text;
};

void ExpectFields(const FieldCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const FieldCase& c = cases[i];
    EXPECT_EQ(std::string(num_FormatFloatGrouped(c.justify, c.pad, c.width, c.precision, &c.value)),
              c.text)
        << c.name;
  }
}

TEST_F(LocaleFormat, GroupsIntoTheFieldsBlanks) {
  // Separators use up blanks only. 1234567.50 has 10 characters, so a width of 11 has room for
  // one, and it goes to the rightmost group: 1234,567.50. Zero fill leaves no blanks and gets
  // none.
  const FieldCase cases[] = {
      {"Right", ' ', ' ', 10, 2, 1234.5f, "  1,234.50"},
      {"LeftTwoGroups", '-', ' ', 12, 2, 1234567.5f, "1,234,567.50"},
      {"RightTwoGroups", ' ', ' ', 13, 2, 1234567.5f, " 1,234,567.50"},
      {"OneSeparatorOfRoom", ' ', ' ', 11, 2, 1234567.5f, "1234,567.50"},
      {"LeftOneGroup", '-', ' ', 10, 2, 1234.5f, "1,234.50  "},
      {"NotAbove999", ' ', ' ', 10, 2, 999.5f, "    999.50"},
      {"ZeroFill", ' ', '0', 10, 2, 1234.5f, "0001234.50"},
      {"NoRoom", ' ', ' ', 7, 2, 1234.5f, "1234.50"},
      {"NoFraction", ' ', ' ', 9, 0, 1234567.0f, "1,234,567"},
  };
  ExpectFields(cases, std::size(cases));
  const float v = 1234.5f;
  // A separator of 0 turns grouping off even though the field has room.
  EXPECT_STREQ(num_FormatFloatField(' ', ' ', 0, 10, 2, &v), "   1234.50");
}

TEST_F(LocaleFormat, AGermanStyleLocaleHasItsOwnDecimalSeparator) {
  Use(kGerman, "1");
  const FieldCase cases[] = {
      {"Right", ' ', ' ', 10, 2, 1234.5f, "  1.234,50"},
      {"Left", '-', ' ', 14, 3, 1234567.25f, "1.234.567,250 "},
      {"Small", ' ', ' ', 6, 2, 0.5f, "  0,50"},
      {"ZeroFill", ' ', '0', 10, 2, 1234.5f, "0001234,50"},
      {"Exponent", ' ', ' ', 8, 2, 123456789.0f, "1,23E+08"},
  };
  ExpectFields(cases, std::size(cases));
  Use(kGerman, "0");
  const FieldCase no_zero[] = {
      {"Right", ' ', ' ', 6, 2, 0.5f, "   ,50"},
      {"Left", '-', ' ', 6, 2, 0.5f, ",50   "},
  };
  ExpectFields(no_zero, std::size(no_zero));
}

// The user's real locales, made for the test (localedef, from the locales
// package that scripts/setup installs): the text reads as that locale's own
// printf prints the number, while the process's formatting stays C.
TEST_F(LocaleFormat, NumbersReadAsTheUsersLocalePrintsThem) {
  os_TestSetLocaleSource(nullptr);
  vtxtest::TempTree tree;
  struct Case {
    const char* source;
    const char* right;   // 1234.5, width 10, 2 digits
    const char* left;    // 1234567.25, left-justified, width 14, 3 digits
    const char* small;   // 0.5, width 6, 2 digits, without the leading zero
  };
  const Case cases[] = {
      {"de_DE", "  1.234,50", "1.234.567,250 ", "   ,50"},
      // French groups with a narrow no-break space: 1252's no-break space.
      {"fr_FR", "  1\xA0" "234,50", "1\xA0" "234\xA0" "567,250 ", "   ,50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string name;
    ASSERT_TRUE(vtxtest::MakeLocale(tree.root(), c.source, &name))
        << "localedef cannot make " << c.source << " (the locales package, scripts/setup)";
    setenv("LC_NUMERIC", name.c_str(), 1);
    setenv("VTXOS_LOCALE_LZERO", "0", 1);
    num_TestForgetLocale();
    const float right = 1234.5f, left = 1234567.25f, small = 0.5f;
    EXPECT_EQ(std::string(num_FormatFloatGrouped(' ', ' ', 10, 2, &right)), c.right);
    EXPECT_EQ(std::string(num_FormatFloatGrouped('-', ' ', 14, 3, &left)), c.left);
    EXPECT_EQ(std::string(num_FormatFloatGrouped(' ', ' ', 6, 2, &small)), c.small);
    if (std::string(c.source) == "de_DE") {
      // That locale's printf, which a user of it reads.
      const locale_t loc = newlocale(LC_NUMERIC_MASK, name.c_str(), static_cast<locale_t>(nullptr));
      ASSERT_NE(loc, static_cast<locale_t>(nullptr));
      const locale_t old = uselocale(loc);
      char printed[32];
      std::snprintf(printed, sizeof printed, "%'10.2f", 1234.5);
      uselocale(old);
      freelocale(loc);
      EXPECT_STREQ(printed, c.right);
    }
    // The process's own formatting is untouched.
    char own[16];
    std::snprintf(own, sizeof own, "%.2f", 1.5);
    EXPECT_STREQ(own, "1.50");
  }
  unsetenv("LC_NUMERIC");
  unsetenv("VTXOS_LOCALE_LZERO");
}

TEST_F(LocaleFormat, DropsTheLeadingZeroWhereTheLocaleAsks) {
  // A negative number keeps its zero, and with zero fill the freed place is filled with a 0 again,
  // so that text looks unchanged.
  const FieldCase cases[] = {
      {"Right", ' ', ' ', 6, 2, 0.5f, "   .50"},
      {"Left", '-', ' ', 6, 2, 0.5f, ".50   "},
      {"Negative", ' ', ' ', 6, 2, -0.5f, " -0.50"},
      {"ZeroFill", ' ', '0', 6, 2, 0.5f, "000.50"},
  };
  ExpectFields(cases, std::size(cases));
  // The rule is read at each use.
  g_lzero = "1";
  const float v = 0.5f;
  EXPECT_STREQ(num_FormatFloatGrouped(' ', ' ', 6, 2, &v), "  0.50");
}

TEST_F(LocaleFormat, TooWideForFixedNotationGivesTheLargestExponentThatFits) {
  // In fixed notation this number needs 12 characters. Width 7 lowers the digits from 4 to 1, and
  // width 3 gives the shortest form, 1E+08, which runs over the field and is not cut.
  const FieldCase cases[] = {
      {"Fits", ' ', ' ', 8, 2, 123456789.0f, "1.23E+08"},
      {"FitsWithFewerDigits", ' ', ' ', 7, 4, 123456789.0f, "1.2E+08"},
      {"NeverFits", ' ', ' ', 3, 2, 123456789.0f, "1E+08"},
  };
  ExpectFields(cases, std::size(cases));
}

TEST_F(LocaleFormat, RefusesWidthsAndPrecisionsTheTextCannotHold) {
  const float v = 1.0f;
  EXPECT_STREQ(num_FormatFloatField(' ', ' ', ',', 1000, 2, &v), "");
  EXPECT_STREQ(num_FormatFloatField(' ', ' ', ',', 10, 2000, &v), "");
  EXPECT_STREQ(num_FormatFloatField(' ', ' ', ',', -1, 2, &v), "");
  EXPECT_STREQ(num_FormatFloatField(' ', ' ', ',', 10, -1, &v), "");
  EXPECT_STREQ(num_FormatFloatField(' ', ' ', ',', 10, 2, nullptr), "");
  const float big = 3.4e38f;
  // 39 integer digits, the point and 950 decimals make 990 characters, padded to the full 998.
  EXPECT_EQ(std::string(num_FormatFloatField('-', ' ', ',', 998, 950, &big)).size(), 998u);
}

TEST_F(LocaleFormat, TheAutomaticDigitCountIsLoweredAndStaysLowered) {
  const float v = 1.5f;
  // One column stays free: 1.50 would fill all four, so the count drops from 2 to 1. The later
  // calls depend on this order, because width 10 does not bring the digits back.
  EXPECT_STREQ(num_FormatFloatAuto(' ', ' ', 4, &v), " 1.5");
  EXPECT_STREQ(num_FormatFloatAuto(' ', ' ', 10, &v), "       1.5");
  EXPECT_STREQ(num_FormatFloatAuto(' ', ' ', 2, &v), " 2");
  EXPECT_STREQ(num_FormatFloatAuto(' ', ' ', 10, &v), "         2");
}

TEST_F(LocaleFormat, LocaleValuesAsTheFormattingReadsThem) {
  // Changed after SetUp but before the first read; two characters show that the whole number is
  // read.
  g_digits = "12";
  EXPECT_EQ(num_GetLocaleNumber(kOsLocaleIDigits), 12);
  EXPECT_EQ(num_GetLocaleNumber(0x4242), 0);
  EXPECT_EQ(num_GetLocaleChar(kOsLocaleSDecimal), '.');
  EXPECT_EQ(num_GetLocaleChar(0x4242), 0);
  // Kept from the first use: a changed locale is not seen.
  const float v = 1234.5f;
  // This first formatting call fixes the separators, so the switch to the German style below has
  // no effect.
  EXPECT_STREQ(num_FormatFloatGrouped(' ', ' ', 10, 2, &v), "  1,234.50");
  g_locale = &kGerman;
  EXPECT_STREQ(num_FormatFloatGrouped(' ', ' ', 10, 2, &v), "  1,234.50");
}

TEST_F(LocaleFormat, TheProcessLocaleDoesNotChangeTheDigits) {
  // A host may set a locale with a decimal comma.
  vtxtest::TempTree tree;
  std::string name;
  ASSERT_TRUE(vtxtest::MakeLocale(tree.root(), "de_DE", &name) &&
              std::setlocale(LC_NUMERIC, name.c_str()) != nullptr)
      << vtxtest::kNoLocale;
  const float v = 1234.5f;
  EXPECT_STREQ(num_FormatFloatGrouped(' ', ' ', 10, 2, &v), "  1,234.50");
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
