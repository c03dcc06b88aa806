#include "database/time_util.h"

#include <time.h>

#include <cstring>
#include <limits>

namespace {

// Written only by time_Now without a buffer, and by the two tick rules.
Timestamp g_now{};
Timestamp g_tick{};

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMaxAlignment = 60000;

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Leap years in [1, year).
int64_t leaps_before(int64_t year) {
  const int64_t y = year - 1;
  return y / 4 - y / 100 + y / 400;
}

int32_t clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Stores a moment given in milliseconds since the epoch, normalised.
void store_ms(Timestamp* out, int64_t total_ms) {
  // Beyond 2038 the seconds wrap, as the 32-bit field of every stored stamp does.
  out->seconds = static_cast<int32_t>(floor_div(total_ms, 1000));
  out->milliseconds = static_cast<int16_t>(floor_mod(total_ms, 1000));
  out->microseconds = 0;
}

}  // namespace

Timestamp* time_Now(Timestamp* out) {
  OsSystemTime st{};
  os_GetLocalTime(&st);
  // A caller with its own buffer never touches the shared stamp, so threads
  // that pass one do not race.
  Timestamp* target = out != nullptr ? out : &g_now;
  Timestamp stamp{};
  time_FromSystemTime(&st, &stamp);
  stamp.microseconds = 0;
  std::memcpy(target, &stamp, sizeof(stamp));
  return target;
}

void time_FromSystemTime(const OsSystemTime* st, Timestamp* out) {
  if (st == nullptr || out == nullptr) return;
  int64_t days = 0;
  if (st->year > 1970) {
    days = 365 * (int64_t{st->year} - 1970) + leaps_before(st->year) - leaps_before(1970);
  }
  for (uint16_t m = 1; m < st->month && m <= 12; ++m) days += time_DaysInMonth(st->year, m);
  const int64_t seconds =
      (((days + st->day - 1) * 24 + st->hour) * 60 + st->minute) * 60 + st->second;
  out->seconds = static_cast<int32_t>(seconds);
  out->milliseconds = static_cast<int16_t>(st->milliseconds);
}

int time_DaysInMonth(uint16_t year, uint16_t month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

void time_FromSecondsMicros(const TimeSecondsMicros* tv, Timestamp* out) {
  if (tv == nullptr || out == nullptr) return;
  // Truncating division, as the field split has always been; a microsecond
  // count beyond the 16-bit field is carried into the seconds instead.
  int64_t ms = tv->microseconds / 1000;
  int64_t seconds = tv->seconds;
  if (ms > std::numeric_limits<int16_t>::max() || ms < std::numeric_limits<int16_t>::min()) {
    seconds += ms / 1000;
    ms %= 1000;
  }
  out->seconds = static_cast<int32_t>(seconds);
  out->milliseconds = static_cast<int16_t>(ms);
  out->microseconds = static_cast<int16_t>(tv->microseconds % 1000);
}

int32_t time_DiffMs(const Timestamp* a, const Timestamp* b) {
  const int64_t d = (int64_t{a->seconds} - b->seconds) * 1000 + a->milliseconds - b->milliseconds;
  return clamp32(d);
}

int64_t time_DiffUs64(const Timestamp* a, const Timestamp* b) {
  return (int64_t{a->seconds} - b->seconds) * 1000000 +
         (int64_t{a->milliseconds} - b->milliseconds) * 1000 +
         (int64_t{a->microseconds} - b->microseconds);
}

int32_t time_Compare(const Timestamp* a, const Timestamp* b) {
  if (a->seconds != b->seconds) return clamp32(int64_t{a->seconds} - b->seconds);
  return int32_t{a->milliseconds} - b->milliseconds;
}

void time_AddMs(Timestamp* t, int32_t ms) {
  const int64_t sum = int64_t{t->milliseconds} + ms;
  if (sum < 1000 && sum >= std::numeric_limits<int16_t>::min()) {
    t->milliseconds = static_cast<int16_t>(sum);
    return;
  }
  // Too negative for the field: borrow whole seconds so the moment stays right.
  t->seconds = static_cast<int32_t>(t->seconds + floor_div(sum, 1000));
  t->milliseconds = static_cast<int16_t>(floor_mod(sum, 1000));
}

const Timestamp* time_NextTick(const Timestamp* now, const Timestamp* start, uint32_t period_ms) {
  if (period_ms == 0) return now;
  const int64_t period = period_ms;
  int64_t elapsed =
      (int64_t{now->seconds} - start->seconds) * 1000 + now->milliseconds - start->milliseconds;
  if (elapsed < 0) elapsed = 0;
  const int64_t r = period - elapsed % period;  // 1 to period
  store_ms(&g_tick, int64_t{now->seconds} * 1000 + now->milliseconds + r);
  return &g_tick;
}

const Timestamp* time_NextAlignedTick(const Timestamp* t, uint32_t period_ms) {
  if (period_ms == 0) return t;
  const int64_t period = period_ms;
  const int64_t second_of_day = floor_mod(t->seconds, kSecondsPerDay);
  const int64_t day_start = int64_t{t->seconds} - second_of_day;
  int64_t ms_of_day = second_of_day * 1000 + t->milliseconds + period;
  const int64_t q = period < kMaxAlignment ? period : kMaxAlignment;
  ms_of_day -= floor_mod(ms_of_day, q);
  store_ms(&g_tick, day_start * 1000 + ms_of_day);
  return &g_tick;
}

void time_SetProcessTimeZone() {
  // The system's zone rules (TZ or /etc/localtime) already hold the standard
  // and daylight offsets; the C library only has to read them again.
  tzset();
}

float flt_FromDouble(double value) { return static_cast<float>(value); }

float flt_Add(const float* a, const float* b) { return *a + *b; }

float flt_Sub(const float* a, const float* b) { return *a - *b; }

float flt_Mul(const float* a, const float* b) { return *a * *b; }

float flt_Div(const float* a, const float* b) { return *a / *b; }

float flt_Negate(const float* a) { return *a * -1.0f; }
