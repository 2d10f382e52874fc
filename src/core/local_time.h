// Dates and times the mobile app sends as text, read in the server's local
// time zone with fixed layouts and nothing else accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace karuv::core {

// Unix seconds now, from the precise clock. time() reads the kernel's coarse
// clock, which can be a tick behind it across a second's turn, and so behind
// every other program's idea of the second.
//
// For tests of time windows only: when the environment names a file in
// KARUV_TEST_CLOCK_FILE, the decimal number of seconds it holds (read anew
// each time; none when missing or unreadable) is added.
int64_t UnixNow();

// 1 January of the year 1, 00:00:00 UTC: what an unreadable date stands for.
inline constexpr int64_t kEarliestTime = -62135596800;

enum class TimeLayout {
  kDateTime,  // 2024-05-03 10:20:30
  kDate,      // 2024-05-03 (local midnight)
  kMonth,     // 2024-05 (local midnight of the first day)
};

struct LocalTime {
  int64_t unix = 0;  // Unix seconds of that local time
  int year = 0;
  int month = 0;
  int day = 0;
};

// Four-digit year, two-digit month, day, hour, minute and second as the
// layout has them, each in its range (the day within its month). nullopt
// for anything else.
std::optional<LocalTime> ParseLocalTime(std::string_view text, TimeLayout layout);

// Unix seconds of local midnight at the start of that day; months past 12
// roll into the next year. nullopt when the system can't tell.
std::optional<int64_t> LocalMidnight(int year, int month, int day);

}  // namespace karuv::core
