// Numbers for the user's eyes: a float in a field of fixed width with the
// user locale's thousands separator, exponent notation when it does not fit,
// and no zero before the decimal separator where the locale asks for that.
//
// The digits are formatted in the C locale, whatever the process's locale
// is; the decimal separator, the thousands separators and the leading-zero
// rule are the user's locale's, so a German user reads 1234.5 as
// "1.234,50". The locale's separators, grouping and digit count are read at
// their first use and kept for the process; the leading-zero rule is read
// at each use.
//
// Every formatting call overwrites one process-wide text of 1000
// characters and returns it: one caller at a time, and copy the text before
// the next call.
#pragma once

#include <cstdint>

#include "platform/os_locale.h"

// The first character of the user locale's item, or 0 when it cannot be read.
char num_GetLocaleChar(uint32_t item);
// The decimal value of the item's text (at most 5 characters), 0 when it
// cannot be read.
int num_GetLocaleNumber(uint32_t item);

// `justify` '-' left-justifies (anything else: right); `pad` '0' fills with
// zeros (anything else: blanks); `separator` is the thousands separator, 0
// for none. A width or precision that is negative or would not fit the
// result text gives "".
const char* num_FormatFloatField(char justify, char pad, char separator, int width, int precision,
                                 const float* value);
// With the locale's thousands separator.
const char* num_FormatFloatGrouped(char justify, char pad, int width, int precision,
                                   const float* value);
// With the locale's fractional digits, lowered to fit the width; a lowered
// count is kept for the later calls.
const char* num_FormatFloatAuto(char justify, char pad, int width, const float* value);

// Tests: forgets the kept locale values, so the next calls read them again.
void num_TestForgetLocale();
