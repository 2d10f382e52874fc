/*
 * Pins down when cron expressions next fire and how jobs are run. An expression is parsed into a
 * schedule whose Next maps one instant to the next activation, and the cases feed it fixed UTC
 * instants and compare the answer as UTC text. Schedules follow the process's local time zone, so
 * those tests share a fixture that sets the zone before Next is called and puts the old one back.
 * The scheduler cases use the real clock instead: jobs are added, Start is called, and atomic
 * counters show what ran.
 */
#include "core/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

namespace karuv::core {
namespace {

using SysClock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// timegm reads the fields as UTC whatever TZ says, so expected instants stay put when a test
// changes the zone. tm counts years from 1900 and months from 0: January 2024 goes in as 124 and
// 0.
SysClock::time_point Utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return SysClock::from_time_t(timegm(&tm));
}

// The largest time point is how a schedule says it has no next activation. It is tested first
// because it has no meaningful calendar form.
std::string Show(SysClock::time_point t) {
  if (t == SysClock::time_point::max()) return "never";
  time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Sets the process time zone for one test and restores it after.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset makes the C library read the changed TZ; without it, local time conversions could go on
  // using the previous zone.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // The value is copied into a string because the next setenv may overwrite what getenv points
    // at. had_tz_ keeps an unset TZ apart from one set to an empty text.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    SetZone("UTC");
  }
  // The environment belongs to the whole process, so a zone left behind would reach the tests that
  // run later.
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

using CronTest = ZoneTest;

struct NextCase {
  const char* expr;
  const char* next;  // UTC, or "never"
};

TEST_F(CronTest, NextActivationFromAFixedStart) {
  // Monday 2024-01-15 10:30:00.
  const SysClock::time_point start = Utc(2024, 1, 15, 10, 30);
  const NextCase cases[] = {
      {"* * * * *", "2024-01-15 10:31:00"},
      {"*/5 * * * *", "2024-01-15 10:35:00"},
      {"0 * * * *", "2024-01-15 11:00:00"},
      {"30 10 * * *", "2024-01-16 10:30:00"},  // strictly after the start
      {"0 0 1 1 *", "2025-01-01 00:00:00"},
      {"0 9 * * MON-FRI", "2024-01-16 09:00:00"},
      {"0 9 * * 0", "2024-01-21 09:00:00"},
      {"0 9 * * 7", "2024-01-21 09:00:00"},
      {"0 0 * * SAT", "2024-01-20 00:00:00"},
      {"0 0 ? * 5-7", "2024-01-19 00:00:00"},
      {"0 0 * 2 Fri", "2024-02-02 00:00:00"},
      // Both days restricted: either may match.
      {"0 0 13 * 5", "2024-01-19 00:00:00"},
      {"0 0 1 * MON", "2024-01-22 00:00:00"},
      {"0 0 1-7 * 1", "2024-01-22 00:00:00"},
      // A day field starting with "*" restricts together with the other.
      {"0 0 */10 * 1", "2024-03-11 00:00:00"},
      {"0 0 13 * *", "2024-02-13 00:00:00"},
      {"0 0 29 2 *", "2024-02-29 00:00:00"},
      {"0 0 31 * *", "2024-01-31 00:00:00"},
      {"59 23 31 12 *", "2024-12-31 23:59:00"},
      {"5/15 * * * *", "2024-01-15 10:35:00"},
      {"1-10/3 * * * *", "2024-01-15 11:01:00"},
      {"0 12 * JAN,jul *", "2024-01-15 12:00:00"},
      {"0 0 1 FEB-MAR/1 ?", "2024-02-01 00:00:00"},
      {"15,45 3-4 * * *", "2024-01-16 03:15:00"},
      {"  0   0  1  1  *  ", "2025-01-01 00:00:00"},
      {"0 0 30 2 *", "never"},
      {"0 0 31 4 *", "never"},
      {"@yearly", "2025-01-01 00:00:00"},
      {"@annually", "2025-01-01 00:00:00"},
      {"@monthly", "2024-02-01 00:00:00"},
      {"@weekly", "2024-01-21 00:00:00"},
      {"@daily", "2024-01-16 00:00:00"},
      {"@midnight", "2024-01-16 00:00:00"},
      {"@hourly", "2024-01-15 11:00:00"},
  };
  for (const NextCase& c : cases) {
    auto s = CronSchedule::Parse(c.expr);
    ASSERT_TRUE(s.has_value()) << c.expr;
    EXPECT_EQ(Show(s->Next(start)), c.next) << c.expr;
    // Any later moment of the same second gives the same answer.
    EXPECT_EQ(Show(s->Next(start + milliseconds(999))), c.next) << c.expr;
  }
}

TEST_F(CronTest, ActivationAtTheNextWholeMinute) {
  auto s = CronSchedule::Parse("30 10 * * *");
  ASSERT_TRUE(s.has_value());
  // One millisecond before the minute must still yield that minute; rounding the start up to a
  // whole second before stepping on would skip a day.
  EXPECT_EQ(Show(s->Next(Utc(2024, 1, 15, 10, 30) - milliseconds(1))), "2024-01-15 10:30:00");
  EXPECT_EQ(Show(s->Next(Utc(2024, 1, 15, 10, 29, 59))), "2024-01-15 10:30:00");
}

TEST_F(CronTest, ConsecutiveActivations) {
  auto s = CronSchedule::Parse("0,30 9-10 * * *");
  ASSERT_TRUE(s.has_value());
  SysClock::time_point t = Utc(2024, 1, 15, 8, 0);
  std::string seen;
  for (int i = 0; i < 5; ++i) {
    // Feeding each answer back in moves on only because Next is strictly later than its argument.
    // substr(5) cuts off "2024-".
    t = s->Next(t);
    seen += Show(t).substr(5) + ";";
  }
  EXPECT_EQ(seen, "01-15 09:00:00;01-15 09:30:00;01-15 10:00:00;01-15 10:30:00;01-16 09:00:00;");
}

TEST_F(CronTest, EveryAddsTheDurationToTheWholeSecond) {
  const SysClock::time_point start = Utc(2024, 1, 15, 10, 30) + milliseconds(700);
  // The start's 700 ms are dropped, so 90s gives 10:31:30 exactly. Durations lose their fraction
  // too (2m0.5s counts as 120), and whatever falls below one second, zero and negative ones
  // included, becomes 1.
  const std::pair<const char*, int64_t> cases[] = {
      {"@every 1h30m", 5400}, {"@every 90s", 90},         {"@every 1.5h", 5400},   {"@every 1500ms", 1},
      {"@every 2m0.5s", 120}, {"@every 500ms", 1},        {"@every 1µs", 1},       {"@every 0", 1},
      {"@every -5s", 1},      {"@every 3000000000ns", 3}, {"@every 1h1m1s", 3661}, {"@every .5m", 30},
  };
  for (const auto& [expr, secs] : cases) {
    auto s = CronSchedule::Parse(expr);
    ASSERT_TRUE(s.has_value()) << expr;
    EXPECT_EQ(s->Next(start), Utc(2024, 1, 15, 10, 30) + seconds(secs)) << expr;
  }
}

TEST_F(CronTest, MalformedExpressionsDoNotParse) {
  // Names belong to their own field, so JAN is no weekday, and only the three-letter forms count.
  // Month and day names ignore case, but the @ words do not. 9999999999h is about 3.6e22 ns,
  // beyond a signed 64-bit count.
  const char* bad[] = {
      "",
      "   ",
      "* * * *",
      "* * * * * *",
      "60 * * * *",
      "* 24 * * *",
      "* * 0 * *",
      "* * 32 * *",
      "* * * 13 *",
      "* * * 0 *",
      "* * * * 8",
      "* * * FOO *",
      "* * * * MONDAY",
      "* * * * JAN",
      "*/0 * * * *",
      "5-1 * * * *",
      "1-2-3 * * * *",
      "a * * * *",
      "-1 * * * *",
      "1,,2 * * * *",
      "1, * * * *",
      "*/5/2 * * * *",
      "1/ * * * *",
      "+5 * * * *",
      "*-5 * * * *",
      "@every",
      "@every ",
      "@every 1",
      "@every 1x",
      "@every 1h 30m",
      "@every .s",
      "@every 1.h2",
      "@every 9999999999h",
      "@reboot",
      "@HOURLY",
      "@hourly x",
  };
  for (const char* expr : bad) {
    EXPECT_FALSE(CronSchedule::Parse(expr).has_value()) << '"' << expr << '"';
  }
}

TEST_F(CronTest, DaylightSavingChanges) {
  // New York rules written out, so no zone database is needed.
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  // 02:30 does not exist on 2024-03-10: the next one is on the 11th (EDT).
  auto s = CronSchedule::Parse("30 2 * * *");
  ASSERT_TRUE(s.has_value());
  // The start is noon EST on the 9th, already past that day's 02:30. The 10th is skipped, and
  // 02:30 EDT on the 11th is 06:30 UTC.
  EXPECT_EQ(Show(s->Next(Utc(2024, 3, 9, 17, 0))), "2024-03-11 06:30:00");
  // The hour after 01:00 EST that day is 03:00 EDT.
  s = CronSchedule::Parse("0 * * * *");
  EXPECT_EQ(Show(s->Next(Utc(2024, 3, 10, 6, 30))), "2024-03-10 07:00:00");
  // 01:30 happens twice on 2024-11-03: first EDT, then EST.
  s = CronSchedule::Parse("30 1 * * *");
  // 04:00 UTC is midnight EDT. Both passes of 01:30 fire, at 05:30 and 06:30 UTC, one hour apart.
  SysClock::time_point t = s->Next(Utc(2024, 11, 3, 4, 0));
  EXPECT_EQ(Show(t), "2024-11-03 05:30:00");
  t = s->Next(t);
  EXPECT_EQ(Show(t), "2024-11-03 06:30:00");
  EXPECT_EQ(Show(s->Next(t)), "2024-11-04 06:30:00");
  // From 01:50 EDT, minute 0 next shows at 01:00 EST, before 02:00 EST.
  s = CronSchedule::Parse("*/20 * * * *");
  EXPECT_EQ(Show(s->Next(Utc(2024, 11, 3, 5, 50))), "2024-11-03 06:00:00");
  // Midnight in local time.
  s = CronSchedule::Parse("@daily");
  EXPECT_EQ(Show(s->Next(Utc(2024, 7, 1, 12, 0))), "2024-07-02 04:00:00");
}

TEST(SchedulerTest, RefusesUnparsableExpressions) {
  Scheduler scheduler;
  EXPECT_FALSE(scheduler.AddJob("", [] {}));
  EXPECT_FALSE(scheduler.AddJob("61 * * * *", [] {}));
  EXPECT_TRUE(scheduler.AddJob("@hourly", [] {}));
  // A second Start must do no harm. The job may be almost an hour away, so the destructor cannot
  // wait for it to come due.
  scheduler.Start();
  scheduler.Start();
}

TEST(SchedulerTest, RunsOverlapAndSurviveExceptions) {
  // Shared with runs that may outlive this test's frame.
  struct Counters {
    std::atomic<int> started{0}, running{0}, max_running{0}, thrown{0};
  };
  auto c = std::make_shared<Counters>();
  testing::internal::CaptureStderr();
  {
    Scheduler scheduler;
    // The lambda holds the shared_ptr by value, so a run still asleep after the scheduler is
    // destroyed keeps the counters alive.
    ASSERT_TRUE(scheduler.AddJob("@every 1s", [c] {
      int now = ++c->running;
      int seen = c->max_running.load();
      // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
      // the stored value is at least now.
      while (now > seen && !c->max_running.compare_exchange_weak(seen, now)) {
      }
      ++c->started;
      // Longer than the one-second interval, so a second run starts while the first is still
      // counted as running.
      std::this_thread::sleep_for(milliseconds(1600));
      --c->running;
    }));
    // Two throws are awaited, which shows that a run ending in an exception does not take its job
    // off the schedule.
    ASSERT_TRUE(scheduler.AddJob("@every 1s", [c] {
      ++c->thrown;
      throw std::runtime_error("disk gone");
    }));
    scheduler.Start();
    // Polls for at most 100 times 50 ms, five seconds, and leaves early once both jobs have run
    // twice.
    for (int i = 0; i < 100 && (c->started < 2 || c->thrown < 2); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  // The scheduler is gone; runs already started finish on their own.
  for (int i = 0; i < 100 && c->running > 0; ++i) std::this_thread::sleep_for(milliseconds(50));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(c->started.load(), 2);
  EXPECT_GE(c->thrown.load(), 2);
  EXPECT_GE(c->max_running.load(), 2);
  EXPECT_NE(err.find("disk gone"), std::string::npos) << err;
}

}  // namespace
}  // namespace karuv::core
