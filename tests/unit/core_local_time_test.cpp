/*
 * Checks how date texts and calendar days turn into Unix seconds in the local zone, and how a file
 * extension is classed as video or image. The time tests first create a LocalZone, which changes
 * TZ and restores it at the end of the test, so the expected seconds do not depend on the machine.
 * TZ belongs to the whole process, so these tests must not share it with threads that use local
 * time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "album/album.h"
#include "core/local_time.h"

namespace karuv {
namespace {

// Runs a test in a fixed zone with daylight saving, so that local days and
// the shifted hours of its changes are known.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which old_ alone cannot; the two can mean different
  // zones.
  bool had_ = false;
  std::string old_;
};

using core::ParseLocalTime;
using core::TimeLayout;

// Shanghai is eight hours ahead of UTC, so midnight of 2024-05-03 is 1714665600, and 10:20:30 adds
// 37230 seconds to give 1714702830. A month text stands for midnight of its first day.
TEST(LocalTimeTest, ReadsTheThreeLayoutsInTheLocalZone) {
  LocalZone zone("Asia/Shanghai");
  struct Case {
    const char* text;
    TimeLayout layout;
    int64_t unix;
    int year, month, day;
  };
  const Case cases[] = {
      {"2024-05-03 10:20:30", TimeLayout::kDateTime, 1714702830, 2024, 5, 3},
      {"2024-02-29 00:00:00", TimeLayout::kDateTime, 1709136000, 2024, 2, 29},
      {"2024-05-03", TimeLayout::kDate, 1714665600, 2024, 5, 3},
      {"2024-12", TimeLayout::kMonth, 1732982400, 2024, 12, 1},
      // Year 1 is read; its offset is whatever the zone database says of it.
      {"0001-01-01", TimeLayout::kDate, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const std::optional<core::LocalTime> t = ParseLocalTime(c.text, c.layout);
    ASSERT_TRUE(t.has_value()) << c.text;
    if (c.year != 1) EXPECT_EQ(t->unix, c.unix) << c.text;
    EXPECT_EQ(t->year, c.year) << c.text;
    EXPECT_EQ(t->month, c.month) << c.text;
    EXPECT_EQ(t->day, c.day) << c.text;
  }
}

// Digit counts are fixed, blanks and signs are refused, and numbers must exist in the calendar:
// 2023-02-29 fails although 2024-02-29 is read above.
TEST(LocalTimeTest, RefusesAnythingBesideTheLayout) {
  LocalZone zone("Asia/Shanghai");
  for (const char* text : {"", "2024-5-3 10:20:30", "2024-05-03T10:20:30", "2024-05-03 10:20", "2024-05-03 10:20:30 ",
                           " 2024-05-03 10:20:30", "2024-13-01 00:00:00", "2024-00-10 00:00:00", "2023-02-29 00:00:00",
                           "2024-04-31 00:00:00", "2024-05-03 24:00:00", "2024-05-03 10:60:00", "2024-05-03 10:20:60",
                           "+024-05-03 10:20:30", "2024-05-0a 10:20:30"}) {
    EXPECT_FALSE(ParseLocalTime(text, TimeLayout::kDateTime).has_value()) << text;
  }
  for (const char* text : {"2024-05", "2024-05-03 ", "2024/05/03", "2024-02-30"}) {
    EXPECT_FALSE(ParseLocalTime(text, TimeLayout::kDate).has_value()) << text;
  }
  for (const char* text : {"2024-5", "2024-13", "2024-05-01", "May 2024"}) {
    EXPECT_FALSE(ParseLocalTime(text, TimeLayout::kMonth).has_value()) << text;
  }
}

TEST(LocalTimeTest, MidnightsAcrossYearsAndDaylightSaving) {
  LocalZone zone("Europe/Berlin");
  // December rolls into January of the next year.
  EXPECT_EQ(core::LocalMidnight(2024, 13, 1), core::LocalMidnight(2025, 1, 1));
  // Berlin is one hour ahead of UTC in winter, so this is 1735689600 less 3600.
  EXPECT_EQ(*core::LocalMidnight(2025, 1, 1), 1735686000);
  // The day of the spring change is 23 hours long, of the autumn change 25.
  EXPECT_EQ(*core::LocalMidnight(2024, 4, 1) - *core::LocalMidnight(2024, 3, 1), 31 * 86400 - 3600);
  // The month lasts 2682000 seconds, so adding 31 days of 86400 seconds would end an hour early.
  EXPECT_EQ(*core::LocalMidnight(2024, 11, 1) - *core::LocalMidnight(2024, 10, 1), 31 * 86400 + 3600);
  // Summer time is two hours ahead, so noon is 10:00 UTC.
  EXPECT_EQ(ParseLocalTime("2024-07-01 12:00:00", TimeLayout::kDateTime)->unix, 1719828000);
}

// Extensions come without a dot and match as a whole in either case: MOV is a video, mov2 is not.
// Unlisted ones, even the empty text and mp3, fall to image.
TEST(AlbumCategoryTest, VideosByExtensionEverythingElseAnImage) {
  for (const char* ext : {"webm", "ogg", "mp4", "MOV", "mpeg", "m4v", "wmv", "flv", "rmvb", "MKV", "avi", "3gp"}) {
    EXPECT_EQ(album::GetAlbumCategory(ext), "video") << ext;
  }
  for (const char* ext : {"jpg", "HEIC", "svg", "webp", "", "mp3", "mov2", "txt"}) {
    EXPECT_EQ(album::GetAlbumCategory(ext), "image") << ext;
  }
}

}  // namespace
}  // namespace karuv
