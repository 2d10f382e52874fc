/*
 * Supplies the current Unix time and turns fixed-layout local dates into Unix seconds.
 * ParseLocalTime checks length, then digits and separators, then ranges, and only then hands the
 * numbers to Local, which wraps mktime. LocalMidnight goes to Local directly, after carrying
 * surplus months into the year.
 */
#include "core/local_time.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace karuv::core {

namespace {

int64_t TestClockShift() {
  // The variable is looked up once per process, but the file it names is opened at each call, so a
  // test can move the clock while the server runs.
  static const char* const file = std::getenv("KARUV_TEST_CLOCK_FILE");
  if (file == nullptr || *file == '\0') return 0;
  std::ifstream in(file);
  long long shift = 0;
  return in >> shift ? static_cast<int64_t>(shift) : 0;
}

}  // namespace

int64_t UnixNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) + TestClockShift();
}

namespace {

// Does no bounds check: the caller must know that `at` + `n` lies within `text`. `out` is written
// only on success.
bool Digits(std::string_view text, size_t at, size_t n, int* out) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<int64_t> Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  // -1 is also a real time, one second before 1970 UTC, so only errno, cleared above, marks a
  // failure.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

std::optional<LocalTime> ParseLocalTime(std::string_view text, TimeLayout layout) {
  const size_t want = layout == TimeLayout::kDateTime ? 19 : layout == TimeLayout::kDate ? 10 : 7;
  if (text.size() != want) return std::nullopt;
  LocalTime out;
  int hour = 0, minute = 0, second = 0;
  // kMonth has no day field, so this value stands.
  out.day = 1;
  if (!Digits(text, 0, 4, &out.year) || text[4] != '-' || !Digits(text, 5, 2, &out.month)) {
    return std::nullopt;
  }
  if (layout != TimeLayout::kMonth && (text[7] != '-' || !Digits(text, 8, 2, &out.day))) {
    return std::nullopt;
  }
  if (layout == TimeLayout::kDateTime &&
      (text[10] != ' ' || !Digits(text, 11, 2, &hour) || text[13] != ':' || !Digits(text, 14, 2, &minute) ||
       text[16] != ':' || !Digits(text, 17, 2, &second))) {
    return std::nullopt;
  }
  // The month is tested before DaysIn uses it. Digits yields no negative numbers, so the clock
  // fields need upper bounds only.
  if (out.month < 1 || out.month > 12 || out.day < 1 || out.day > DaysIn(out.year, out.month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::optional<int64_t> t = Local(out.year, out.month, out.day, hour, minute, second);
  if (!t) return std::nullopt;
  out.unix = *t;
  return out;
}

std::optional<int64_t> LocalMidnight(int year, int month, int day) {
  // Month 14 of 2024 becomes year 2024 + 13 / 12 = 2025 and month 13 % 12 + 1 = 2.
  year += (month - 1) / 12;
  month = (month - 1) % 12 + 1;
  return Local(year, month, day, 0, 0, 0);
}

}  // namespace karuv::core
