#include "database/locale_format.h"

#include <locale.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kTextSize = 1000;
// The longest fixed-notation float: a sign, 39 integer digits and the point.
constexpr int kFixedOverhead = 41;

char g_text[kTextSize];

bool g_have_thousands = false;
char g_thousands = 0;
bool g_have_field = false;
char g_decimal = 0;
char g_grouping = 0;
bool g_have_digits = false;
int g_digits = 0;

// The process's own number formatting in the C locale, for this thread and
// this call, whatever locale a host has set.
class CNumbers {
 public:
  CNumbers() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // uselocale switches only the calling thread and returns its previous locale for the
    // destructor. If newlocale failed, old_ stays null and the thread's locale is left alone.
    if (c != static_cast<locale_t>(nullptr)) old_ = uselocale(c);
  }
  ~CNumbers() {
    if (old_ != static_cast<locale_t>(nullptr)) uselocale(old_);
  }
  CNumbers(const CNumbers&) = delete;
  CNumbers& operator=(const CNumbers&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// The number in the C locale, its decimal point then the user's decimal
// separator: the text a user of that locale reads, whatever locale the
// process has.
void format(bool left, bool zero, int width, int precision, char conversion, double value) {
  char pattern[32];
  std::snprintf(pattern, sizeof pattern, "%%%s%s%d.%d%c", left ? "-" : "", zero ? "0" : "",
                width, precision, conversion);
  {
    const CNumbers c;
    std::snprintf(g_text, kTextSize, pattern, value);
  }
  if (g_decimal == 0 || g_decimal == '.') return;
  if (char* point = std::strchr(g_text, '.')) *point = g_decimal;
}

// Thousands separators into the blanks of the field, before the digit that
// ends the integer part.
void group(bool left, char separator) {
  const size_t len = std::strlen(g_text);
  if (len == 0 || separator == 0 || g_grouping == '0') return;
  int room = 0;
  if (left) {
    for (size_t i = len; i > 0 && g_text[i - 1] == ' '; --i) ++room;
  } else {
    for (size_t i = 0; i < len && g_text[i] == ' '; ++i) ++room;
  }
  if (room == 0) return;
  int d = 0;
  while (d < static_cast<int>(len) && g_text[d] == ' ') ++d;
  while (d < static_cast<int>(len) && g_text[d] >= '0' && g_text[d] <= '9') ++d;
  // Left-justified text grows to the right, so the next separator is 3 places on. Right-justified
  // text pushes the digits before p one place left into a blank, so it is 4: "  1234567.50" has d
  // = 9, becomes " 1234,567.50" at p = 5 and "1,234,567.50" at p = 1. With too few blanks only the
  // rightmost groups are separated.
  const int step = left ? 3 : 4;
  for (int p = d - step; p > 0 && room > 0 && g_text[p] != ' '; p -= step) {
    if (left) {
      std::memmove(g_text + p + 1, g_text + p, len - static_cast<size_t>(p) - 1);
    } else {
      std::memmove(g_text, g_text + 1, static_cast<size_t>(p));
    }
    g_text[p] = separator;
    --room;
  }
}

void drop_leading_zero(bool left) {
  char* p = g_text;
  while (*p == ' ') ++p;
  if (p[0] != '0' || g_decimal == 0 || p[1] != g_decimal) return;
  p[0] = ' ';
  if (!left) return;
  // Appends a blank before shifting everything, NUL included, one place left, so the width is
  // kept: "0.50 " ends as ".50  ".
  const size_t len = std::strlen(g_text);
  g_text[len] = ' ';
  g_text[len + 1] = '\0';
  std::memmove(g_text, g_text + 1, len + 1);
}

}  // namespace

char num_GetLocaleChar(uint32_t item) {
  char buf[20] = {};
  return os_GetLocaleInfo(item, buf, sizeof buf) > 0 ? buf[0] : 0;
}

int num_GetLocaleNumber(uint32_t item) {
  char buf[6] = {};
  if (os_GetLocaleInfo(item, buf, sizeof buf) <= 0) return 0;
  int n = 0;
  for (const char* p = buf; *p != '\0'; ++p) n = n * 10 + (*p - '0');
  return n;
}

const char* num_FormatFloatField(char justify, char pad, char separator, int width, int precision,
                                 const float* value) {
  g_text[0] = '\0';
  if (!g_have_field) {
    g_decimal = num_GetLocaleChar(kOsLocaleSDecimal);
    g_grouping = num_GetLocaleChar(kOsLocaleSGrouping);
    g_have_field = true;
  }
  // Room for the widest fixed-notation text and for the blank the leading
  // zero rule may append.
  if (value == nullptr || width < 0 || precision < 0 || width > static_cast<int>(kTextSize) - 2 ||
      precision > static_cast<int>(kTextSize) - 2 - kFixedOverhead)
    return g_text;
  const bool left = justify == '-';
  const bool zero = pad == '0';
  const double v = *value;
  format(left, zero, width, precision, 'f', v);
  if (std::strlen(g_text) > static_cast<size_t>(width)) {
    // Gives up fractional digits until the text fits: 123456 in width 6 with precision 2 goes from
    // "1.23E+05" over "1.2E+05" to " 1E+05". If precision 0 is still too wide, that longer text is
    // returned.
    for (int p = precision; p >= 0; --p) {
      format(left, zero, width, p, 'E', v);
      if (std::strlen(g_text) <= static_cast<size_t>(width)) break;
    }
    return g_text;
  }
  if (zero) return g_text;
  // The limit is 999, not 1000, so that 999.5 printed as "1000" with precision 0 is grouped too.
  if (*value > 999.0f) group(left, separator);
  if (*value < 1.0f && num_GetLocaleNumber(kOsLocaleILZero) == 0) drop_leading_zero(left);
  return g_text;
}

const char* num_FormatFloatGrouped(char justify, char pad, int width, int precision,
                                   const float* value) {
  if (!g_have_thousands) {
    g_thousands = num_GetLocaleChar(kOsLocaleSThousand);
    g_have_thousands = true;
  }
  return num_FormatFloatField(justify, pad, g_thousands, width, precision, value);
}

const char* num_FormatFloatAuto(char justify, char pad, int width, const float* value) {
  if (!g_have_digits) {
    g_digits = num_GetLocaleNumber(kOsLocaleIDigits);
    g_have_digits = true;
  }
  // Keeps three places besides the fraction: 2 digits in width 4 become 1, and a later call with
  // width 10 still uses 1.
  if (g_digits + 3 > width) g_digits = width < 3 ? 0 : width - 3;
  return num_FormatFloatGrouped(justify, pad, width, g_digits, value);
}

void num_TestForgetLocale() {
  g_have_thousands = g_have_field = g_have_digits = false;
}
