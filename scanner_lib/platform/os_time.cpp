#include "platform/os_time.h"

#include <time.h>

namespace {

void fill(OsSystemTime* out, bool local) {
  if (out == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm fields{};
  const tm* ok = local ? localtime_r(&now.tv_sec, &fields) : gmtime_r(&now.tv_sec, &fields);
  if (ok == nullptr) {
    // Only a clock beyond the calendar's range gets here; give the epoch
    // rather than garbage.
    *out = OsSystemTime{1970, 1, 4, 1, 0, 0, 0, 0};
    return;
  }
  out->year = static_cast<uint16_t>(fields.tm_year + 1900);
  out->month = static_cast<uint16_t>(fields.tm_mon + 1);
  out->day_of_week = static_cast<uint16_t>(fields.tm_wday);
  out->day = static_cast<uint16_t>(fields.tm_mday);
  out->hour = static_cast<uint16_t>(fields.tm_hour);
  out->minute = static_cast<uint16_t>(fields.tm_min);
  // A leap second reads as the last second of the minute.
  out->second = static_cast<uint16_t>(fields.tm_sec > 59 ? 59 : fields.tm_sec);
  out->milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

}  // namespace

void os_GetLocalTime(OsSystemTime* out) { fill(out, true); }

void os_GetSystemTime(OsSystemTime* out) { fill(out, false); }
