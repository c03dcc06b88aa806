/*
 * Checks calendar conversion, timestamp arithmetic, two rules for finding the next tick, the clock
 * with its time zone, and single-precision arithmetic. Most tests walk a table of inputs and
 * expected results. A timestamp holds 32-bit seconds with signed 16-bit fields for milliseconds
 * and microseconds, which is why many cases sit at the edges of those ranges. The tick functions
 * hand out one shared result that the next call overwrites. The aligned-tick cases build their
 * days with the calendar conversion, which other tests compare with fixed numbers and with the C
 * library.
 */
#include "database/time_util.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

Timestamp At(int32_t seconds, int16_t ms, int16_t us = 0) { return Timestamp{seconds, ms, us}; }

// Seconds of a calendar moment by our conversion.
int32_t SecondsOf(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0,
                  uint16_t s = 0) {
  const OsSystemTime st{y, mo, 0, d, h, mi, s, 0};
  Timestamp t{};
  time_FromSystemTime(&st, &t);
  return t.seconds;
}

// A day's midnight plus a time of day.
Timestamp OfDay(int32_t midnight, int h, int mi, int s, int16_t ms) {
  return At(midnight + (h * 60 + mi) * 60 + s, ms);
}

TEST(TimeUtil, SecondsOfCalendarFields) {
  struct Case {
    OsSystemTime st;
    int32_t seconds;
  };
  const Case cases[] = {
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 0},
      {{2000, 3, 3, 1, 0, 0, 0, 0}, 951868800},
      {{2024, 2, 4, 29, 12, 0, 0, 0}, 1709208000},
      {{1970, 1, 0, 2, 0, 0, 1, 0}, 86401},
      {{2038, 1, 2, 19, 3, 14, 7, 0}, kMax32},
  };
  for (const Case& c : cases) {
    // Odd starting values show which fields are written: seconds and milliseconds are replaced,
    // microseconds are not.
    Timestamp t = At(-5, -5, 123);
    time_FromSystemTime(&c.st, &t);
    EXPECT_EQ(t.seconds, c.seconds) << c.st.year << "-" << c.st.month << "-" << c.st.day;
    EXPECT_EQ(t.milliseconds, 0);
    EXPECT_EQ(t.microseconds, 123);  // left as it was
  }
  // The day of week is ignored; the millisecond field is taken over.
  const OsSystemTime wrong_weekday{2024, 2, 6, 29, 12, 0, 0, 789};
  Timestamp t{};
  time_FromSystemTime(&wrong_weekday, &t);
  EXPECT_EQ(t.seconds, 1709208000);
  EXPECT_EQ(t.milliseconds, 789);
}

TEST(TimeUtil, CalendarAgreesWithTheCLibrary) {
  // The range ends with 2037 because 32-bit seconds run out on 19 January 2038. The first and the
  // last day of a month catch errors in month lengths and leap days, and timegm applies no time
  // zone, so the conversion may not apply one either.
  for (int year = 1970; year <= 2037; ++year) {
    for (int month = 1; month <= 12; ++month) {
      const int last = time_DaysInMonth(static_cast<uint16_t>(year), static_cast<uint16_t>(month));
      for (const int day : {1, last}) {
        tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = 23;
        fields.tm_min = 59;
        fields.tm_sec = 58;
        const auto expected = static_cast<int64_t>(timegm(&fields));
        ASSERT_EQ(SecondsOf(static_cast<uint16_t>(year), static_cast<uint16_t>(month),
                            static_cast<uint16_t>(day), 23, 59, 58),
                  expected)
            << year << "-" << month << "-" << day;
      }
    }
  }
}

TEST(TimeUtil, DaysInMonth) {
  struct Case {
    uint16_t year, month;
    int days;
  };
  // Years divisible by 100 are leap years only when 400 divides them, hence 28 days in 1900 and
  // 2100 but 29 in 2000. Months 0 and 13 give 0 days.
  const Case cases[] = {
      {1900, 2, 28}, {2000, 2, 29}, {2100, 2, 28},  {2024, 2, 29}, {2023, 2, 28},
      {2023, 1, 31}, {2023, 4, 30}, {2023, 12, 31}, {2023, 0, 0},  {2023, 13, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_DaysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
  }
}

TEST(TimeUtil, FromSecondsMicros) {
  struct Case {
    TimeSecondsMicros in;
    Timestamp out;
  };
  // Milliseconds are not carried into seconds as long as they fit: 5000000 microseconds stay 5000
  // ms. 2000000123 would need 2000000 ms, far above 32767, so 2000 s move over and 123
  // microseconds remain.
  const Case cases[] = {
      {{12, 345678}, At(12, 345, 678)},
      {{12, 999}, At(12, 0, 999)},
      {{12, -1500}, At(12, -1, -500)},  // truncating toward zero
      {{12, 5000000}, At(12, 5000, 0)},
      // Beyond the 16-bit millisecond field the whole seconds are carried.
      {{12, 2000000123}, At(2012, 0, 123)},
  };
  for (const Case& c : cases) {
    Timestamp t{};
    time_FromSecondsMicros(&c.in, &t);
    EXPECT_EQ(t.seconds, c.out.seconds) << c.in.microseconds;
    EXPECT_EQ(t.milliseconds, c.out.milliseconds) << c.in.microseconds;
    EXPECT_EQ(t.microseconds, c.out.microseconds) << c.in.microseconds;
  }
}

TEST(TimeUtil, AddMs) {
  struct Case {
    Timestamp t;
    int32_t ms;
    Timestamp out;
  };
  // 800 + 1500 = 2300 ms becomes 2 s and 300 ms. A negative sum stays in the field while it fits,
  // as -500 does; -40000 lies below -32768 and turns into -40 s.
  const Case cases[] = {
      {At(100, 800), 1500, At(102, 300)},
      {At(100, 100), 200, At(100, 300)},
      {At(100, 999), 1, At(101, 0)},
      {At(100, 0), -500, At(100, -500)},  // kept as it is
      {At(100, 0), -40000, At(60, 0)},    // too negative for the field
      {At(100, 0), kMax32, At(100 + 2147483, 647)},
  };
  for (const Case& c : cases) {
    Timestamp t = c.t;
    time_AddMs(&t, c.ms);
    EXPECT_EQ(t.seconds, c.out.seconds) << c.ms;
    EXPECT_EQ(t.milliseconds, c.out.milliseconds) << c.ms;
  }
}

TEST(TimeUtil, DifferencesAndComparison) {
  const Timestamp a = At(1000, 250, 7);
  const Timestamp b = At(998, 750, 9);
  // The millisecond difference leaves the microseconds out: 2000 - 500 = 1500. The 64-bit one
  // counts them: 1500000 + 7 - 9 = 1499998.
  EXPECT_EQ(time_DiffMs(&a, &b), 1500);
  EXPECT_EQ(time_DiffMs(&b, &a), -1500);
  EXPECT_EQ(time_DiffUs64(&a, &b), 1499998);
  EXPECT_GT(time_Compare(&a, &b), 0);
  EXPECT_LT(time_Compare(&b, &a), 0);
  EXPECT_EQ(time_Compare(&a, &a), 0);
  const Timestamp a2 = At(1000, 300);
  EXPECT_LT(time_Compare(&a, &a2), 0);

  // Far apart: the millisecond difference holds at the limit with its sign.
  const Timestamp early = At(0, 0);
  const Timestamp month_later = At(30 * 86400, 0);
  // Thirty days are 2592000000 ms, more than a signed 32-bit result can hold, so it is clamped
  // rather than wrapped to the wrong sign.
  EXPECT_EQ(time_DiffMs(&month_later, &early), kMax32);
  EXPECT_EQ(time_DiffMs(&early, &month_later), kMin32);
  EXPECT_EQ(time_DiffUs64(&month_later, &early), int64_t{30} * 86400 * 1000000);
  const Timestamp lo = At(kMin32, 0);
  const Timestamp hi = At(kMax32, 0);
  // The two lie 4294967295 s apart; comparing them by a 32-bit subtraction would overflow and
  // could reverse the order.
  EXPECT_GT(time_Compare(&hi, &lo), 0);
  EXPECT_LT(time_Compare(&lo, &hi), 0);
  EXPECT_EQ(time_DiffUs64(&hi, &lo), (int64_t{kMax32} - kMin32) * 1000000);
}

TEST(TimeUtil, NextTick) {
  struct Case {
    Timestamp now, start;
    uint32_t period;
    Timestamp out;
  };
  // The next tick is the start plus a whole number of periods and lies after now, even when now is
  // itself a tick: from 100 in steps of 3 s, 107 gives 109. Before the start it is simply now plus
  // one period, 99.5 giving 100.5.
  const Case cases[] = {
      {At(100, 0), At(100, 0), 1000, At(101, 0)},
      {At(100, 1), At(100, 0), 1000, At(101, 0)},
      {At(99, 500), At(100, 0), 1000, At(100, 500)},  // before start
      {At(101, 100), At(100, 900), 1000, At(101, 900)},
      {At(100, 0), At(100, 0), 250, At(100, 250)},
      {At(107, 0), At(100, 0), 3000, At(109, 0)},
      // Intermediate products beyond 32 bits.
      {At(3000000, 0), At(0, 0), 4000000000u, At(4000000, 0)},
      {At(2000000, 1), At(0, 0), 2147483647u, At(2147483, 647)},
  };
  for (const Case& c : cases) {
    const Timestamp* r = time_NextTick(&c.now, &c.start, c.period);
    EXPECT_EQ(r->seconds, c.out.seconds) << c.now.seconds << " " << c.period;
    EXPECT_EQ(r->milliseconds, c.out.milliseconds) << c.now.seconds << " " << c.period;
    EXPECT_EQ(r->microseconds, 0);
  }
  const Timestamp now = At(5, 5);
  // A period of 0 has no next tick; the caller's own pointer comes back, not the shared result.
  EXPECT_EQ(time_NextTick(&now, &now, 0), &now);
}

TEST(TimeUtil, NextAlignedTick) {
  const int32_t day = SecondsOf(2024, 2, 29);
  const int32_t next_day = SecondsOf(2024, 3, 1);
  struct Case {
    Timestamp t;
    uint32_t period;
    Timestamp out;
  };
  // The period is added first and the sum cut back: 10:00:07.5 plus 5 s is 12.5, cut to 10. The
  // periods of 90 s and more are cut to whole minutes, so 10:15:30.25 gives 10:17:00. With 7 s,
  // 10:00:12.5 falls back to 10:00:08, which is 36008 = 7 * 5144 s after midnight.
  const Case cases[] = {
      {OfDay(day, 10, 0, 7, 500), 5000, OfDay(day, 10, 0, 10, 0)},
      {OfDay(day, 10, 0, 7, 500), 120000, OfDay(day, 10, 2, 0, 0)},
      {OfDay(day, 10, 15, 30, 250), 1000, OfDay(day, 10, 15, 31, 0)},
      {OfDay(day, 10, 15, 30, 250), 90000, OfDay(day, 10, 17, 0, 0)},
      {OfDay(day, 10, 0, 5, 500), 7000, OfDay(day, 10, 0, 8, 0)},
      {OfDay(day, 23, 59, 59, 900), 1000, At(next_day, 0)},
      {OfDay(day, 0, 0, 0, 0), 250, OfDay(day, 0, 0, 0, 250)},
      // t + period far beyond 32 bits of milliseconds, whole minutes.
      {OfDay(day, 10, 0, 0, 0), 4000000000u, At(day + 4035960, 0)},
  };
  for (const Case& c : cases) {
    const Timestamp* r = time_NextAlignedTick(&c.t, c.period);
    EXPECT_EQ(r->seconds, c.out.seconds) << c.t.seconds - day << " " << c.period;
    EXPECT_EQ(r->milliseconds, c.out.milliseconds) << c.t.seconds - day << " " << c.period;
  }
  const Timestamp t = OfDay(day, 10, 0, 7, 500);
  EXPECT_EQ(time_NextAlignedTick(&t, 0), &t);
}

TEST(TimeUtil, TickRulesShareOneResult) {
  const Timestamp t = At(100, 0);
  // A caller that needs both ticks has to copy the first before asking for the second.
  const Timestamp* a = time_NextTick(&t, &t, 1000);
  const Timestamp* b = time_NextAlignedTick(&t, 5000);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->seconds, 105);
}

TEST(TimeUtil, NowIsTheLocalTime) {
  OsSystemTime st{};
  os_GetLocalTime(&st);
  Timestamp expected{};
  time_FromSystemTime(&st, &expected);
  Timestamp mine{};
  EXPECT_EQ(time_Now(&mine), &mine);
  EXPECT_EQ(mine.microseconds, 0);
  EXPECT_GE(mine.milliseconds, 0);
  EXPECT_LT(mine.milliseconds, 1000);
  EXPECT_LE(std::abs(mine.seconds - expected.seconds), 2);

  Timestamp* shared = time_Now(nullptr);
  ASSERT_NE(shared, nullptr);
  EXPECT_LE(std::abs(shared->seconds - expected.seconds), 2);
  // A call with its own buffer leaves the shared stamp alone.
  shared->seconds = 5;
  time_Now(&mine);
  EXPECT_EQ(shared->seconds, 5);
}

TEST(TimeUtil, TimeZoneSettingIsReadAgain) {
  // The zone is set again after each change of TZ. POSIX counts offsets west of UTC as positive,
  // so -5 lies to the east.
  setenv("TZ", "UTC0", 1);
  time_SetProcessTimeZone();
  Timestamp utc{};
  time_Now(&utc);
  setenv("TZ", "XST-5", 1);  // five hours east of UTC
  time_SetProcessTimeZone();
  Timestamp east{};
  time_Now(&east);
  EXPECT_LE(std::abs(east.seconds - utc.seconds - 5 * 3600), 2);
}

TEST(FloatUtil, SinglePrecisionArithmetic) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float zero = 0.0f;
  const float one = 1.0f;
  const float minus_one = -1.0f;
  const float big = FLT_MAX;
  const float tiny = FLT_MIN;
  const float x = 2.5f;

  EXPECT_EQ(flt_FromDouble(0.1), 0.1f);
  EXPECT_EQ(flt_FromDouble(1e300), inf);
  EXPECT_EQ(flt_FromDouble(1e-300), 0.0f);

  EXPECT_EQ(flt_Div(&one, &zero), inf);
  EXPECT_EQ(flt_Div(&minus_one, &zero), -inf);
  EXPECT_TRUE(std::isnan(flt_Div(&zero, &zero)));
  EXPECT_EQ(flt_Mul(&big, &x), inf);  // overflows float, not double
  EXPECT_EQ(flt_Mul(&tiny, &tiny), 0.0f);
  EXPECT_EQ(flt_Add(&big, &big), inf);

  const float s = flt_Sub(&x, &x);
  EXPECT_EQ(s, 0.0f);
  // The difference has to be +0. Since -0 compares equal to it, the sign bit is looked at
  // separately.
  EXPECT_FALSE(std::signbit(s));
  EXPECT_TRUE(std::isnan(flt_Sub(&inf, &inf)));

  for (float (*op)(const float*, const float*) : {flt_Add, flt_Sub, flt_Mul, flt_Div}) {
    EXPECT_TRUE(std::isnan(op(&nan, &x)));
    EXPECT_TRUE(std::isnan(op(&x, &nan)));
  }
  EXPECT_TRUE(std::isnan(flt_Negate(&nan)));
  EXPECT_EQ(flt_Negate(&x), -2.5f);
  EXPECT_TRUE(std::signbit(flt_Negate(&zero)));
  EXPECT_EQ(flt_Add(&x, &one), 3.5f);
  EXPECT_EQ(flt_Mul(&x, &minus_one), -2.5f);
}

}  // namespace
