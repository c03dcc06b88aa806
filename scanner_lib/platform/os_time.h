// The wall clock as calendar fields, in local time or in UTC.
#pragma once

#include <cstdint>

// Calendar fields of a moment, as the system's time functions give them.
struct OsSystemTime {
  uint16_t year;
  uint16_t month;        // 1 to 12
  uint16_t day_of_week;  // 0 Sunday to 6
  uint16_t day;          // 1 to 31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
static_assert(sizeof(OsSystemTime) == 16);

// The current time in the process's time zone (TZ, as last read by tzset).
void os_GetLocalTime(OsSystemTime* out);
// The current time in UTC.
void os_GetSystemTime(OsSystemTime* out);
