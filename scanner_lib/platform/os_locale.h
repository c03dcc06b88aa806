// The user's number conventions, as the system's locale query
// (GetLocaleInfoA for the user's default locale) gives them. The user's
// locale is the one the environment sets (LC_ALL, LC_NUMERIC, LANG), read at
// each call; the process's own formatting is not changed by it. Linux
// locales carry no fractional-digit count and no leading-zero rule: those
// two come from the settings VTXOS_LOCALE_DIGITS and VTXOS_LOCALE_LZERO.
#pragma once

#include <cstdint>

// Locale items (the system's LOCALE_ numbers).
inline constexpr uint32_t kOsLocaleSDecimal = 0x0E;   // decimal separator
inline constexpr uint32_t kOsLocaleSThousand = 0x0F;  // thousands separator; "" for none
inline constexpr uint32_t kOsLocaleSGrouping = 0x10;  // first group size; "0" for none
inline constexpr uint32_t kOsLocaleIDigits = 0x11;    // fractional digits, "0" to "9"
inline constexpr uint32_t kOsLocaleILZero = 0x12;     // "0" no leading zero, "1" one

// ERROR_INVALID_FLAGS: an item this query does not know.
inline constexpr int32_t kOsErrorInvalidFlags = 1004;

// Copies the item's text (Windows-1252) with its terminator into buf: the
// characters written, terminator included. With size 0 nothing is written
// and the size needed is returned. 0 with errno 122 when buf is too small,
// 1004 for an unknown item.
int os_GetLocaleInfo(uint32_t item, char* buf, int size);

// Tests: replaces where the texts come from (NULL for an item: it cannot be
// read, 1004). A null source restores the user's locale. Returns the one
// replaced.
using OsLocaleSource = const char* (*)(uint32_t item);
OsLocaleSource os_TestSetLocaleSource(OsLocaleSource source);
