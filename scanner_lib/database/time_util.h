// Timestamps: the compact moment the runtime stamps values, scans and files
// with, its calendar conversion, arithmetic and the two tick rules of
// periodic work; and the single-precision helpers of scaling and limit code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/os_time.h"

// A moment: seconds since 1970-01-01 00:00 of the calendar it was made from
// (local time for the current time; no zone conversion is ever applied),
// milliseconds 0..999 when normalised, microseconds within the millisecond.
// Stored whole (8 bytes, little-endian) in files and shared tables.
struct Timestamp {
  int32_t seconds;
  int16_t milliseconds;
  int16_t microseconds;
};
static_assert(sizeof(Timestamp) == 8);
static_assert(offsetof(Timestamp, seconds) == 0);
static_assert(offsetof(Timestamp, milliseconds) == 4);
static_assert(offsetof(Timestamp, microseconds) == 6);
static_assert(std::endian::native == std::endian::little, "stored stamps are little-endian");

// Seconds and microseconds, as a time value of 32-bit fields.
struct TimeSecondsMicros {
  int32_t seconds;
  int32_t microseconds;
};

// The current local time (microseconds 0). Written into `out` and `out`
// returned; with NULL the process-wide stamp, valid until the next such call.
Timestamp* time_Now(Timestamp* out);

// Seconds and milliseconds from calendar fields (the day of week is ignored,
// the microseconds are left as they were).
void time_FromSystemTime(const OsSystemTime* st, Timestamp* out);

// Days of the month (1 to 12) of that year; 0 for a month out of range.
int time_DaysInMonth(uint16_t year, uint16_t month);

void time_FromSecondsMicros(const TimeSecondsMicros* tv, Timestamp* out);

// a - b in milliseconds; differences beyond 32 bits are held at the nearest
// limit, so their sign stays right.
int32_t time_DiffMs(const Timestamp* a, const Timestamp* b);
// a - b in microseconds.
int64_t time_DiffUs64(const Timestamp* a, const Timestamp* b);
// Negative, 0 or positive: the seconds decide, and the milliseconds when the
// seconds are equal (the seconds' difference, held within 32 bits).
int32_t time_Compare(const Timestamp* a, const Timestamp* b);

// Adds ms to the stamp in place. A sum of milliseconds below 1000 is kept as
// it is (even negative) as long as the field can hold it.
void time_AddMs(Timestamp* t, int32_t ms);

// The first point of the grid start + k * period strictly after now, in the
// process-wide tick stamp (microseconds 0); now itself when period is 0.
const Timestamp* time_NextTick(const Timestamp* now, const Timestamp* start, uint32_t period_ms);
// t + period rounded down to a multiple of min(period, 60000) ms counted from
// t's midnight, in the process-wide tick stamp (microseconds 0); t itself
// when period is 0. The stamp is shared with time_NextTick.
const Timestamp* time_NextAlignedTick(const Timestamp* t, uint32_t period_ms);

// Makes the C library read the process's time-zone setting again.
void time_SetProcessTimeZone();

// Single-precision arithmetic.
float flt_FromDouble(double value);
float flt_Add(const float* a, const float* b);
float flt_Sub(const float* a, const float* b);
float flt_Mul(const float* a, const float* b);
float flt_Div(const float* a, const float* b);  // by zero: an infinity (or NaN for 0/0)
float flt_Negate(const float* a);
