/*
 * Parses cron expressions and runs jobs at the local times they name. Parse turns five fields into
 * bit sets, one bit per allowed value, or "@every" into a fixed interval; Next walks the wall
 * clock forward until the sets match and asks mktime for the instant. The Scheduler's loop thread
 * sleeps until the earliest `next` among its jobs, starts the due ones on detached threads and
 * works out their following times. The job list and flags are shared under mu_, and AddJob and
 * Stop wake the loop through cv_.
 */
#include "core/cron.h"

#include <ctime>
#include <exception>
#include <string>

#include "core/log.h"

namespace karuv::core {

namespace {

using SysClock = std::chrono::system_clock;

// The two maxima differ only for the weekday, where 7 may be written but "*" stops at 6.
struct Bounds {
  int min;
  int max;                   // what "*" and "N/step" reach
  int max_value;             // largest value that may be written
  const char* const* names;  // lower-case, indexed from min; nullptr for none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kMinutes{0, 59, 59, nullptr};
constexpr Bounds kHours{0, 23, 23, nullptr};
constexpr Bounds kDom{1, 31, 31, nullptr};
constexpr Bounds kMonths{1, 12, 12, kMonthNames};
constexpr Bounds kDow{0, 6, 7, kDayNames};  // 7 is Sunday too

// Nine digits at most, so the value fits an int without an overflow test.
bool ParseNumber(std::string_view s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Names match in either case: "Mar" is at index 2 of the months, which start at 1, and gives 3.
// What matches no name must be a number.
bool ParseValue(std::string_view s, const Bounds& b, int* out) {
  if (b.names != nullptr && s.size() == 3) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (int i = 0; i <= b.max - b.min; ++i) {
      if (lower == b.names[i]) {
        *out = b.min + i;
        return true;
      }
    }
  }
  return ParseNumber(s, out);
}

// One element of a list: "*", "?", "a", "a-b", each optionally "/step".
bool ParseRange(std::string_view expr, const Bounds& b, uint64_t* bits) {
  std::string_view range = expr, step_text;
  bool has_step = false;
  if (size_t slash = expr.find('/'); slash != std::string_view::npos) {
    range = expr.substr(0, slash);
    step_text = expr.substr(slash + 1);
    has_step = true;
  }
  int start, end, step = 1;
  if (range == "*" || range == "?") {
    start = b.min;
    end = b.max;
  } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
    if (!ParseValue(range.substr(0, dash), b, &start) || !ParseValue(range.substr(dash + 1), b, &end)) {
      return false;
    }
  } else {
    if (!ParseValue(range, b, &start)) return false;
    // "N/step" runs from N to the end of the field.
    end = has_step ? b.max : start;
  }
  // A step of 0 would keep the loop below from ending.
  if (has_step && (!ParseNumber(step_text, &step) || step == 0)) return false;
  // A range does not wrap around: "22-2" is refused.
  if (start < b.min || end > b.max_value || start > end) return false;
  // For minutes, "5/15" sets 5, 20, 35 and 50. Values stay below 60, so a bit fits in 64, and bits
  // are added to those of earlier list elements.
  for (int v = start; v <= end; v += step) *bits |= uint64_t{1} << v;
  return true;
}

bool ParseField(std::string_view field, const Bounds& b, uint64_t* bits) {
  *bits = 0;
  while (true) {
    size_t comma = field.find(',');
    // Without a comma the rest of the field is taken. An empty element, as in "1,,2" or "1,",
    // fails here.
    if (!ParseRange(field.substr(0, comma), b, bits)) return false;
    if (comma == std::string_view::npos) return true;
    field.remove_prefix(comma + 1);
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Go's time.ParseDuration, in nanoseconds.
bool ParseGoDuration(std::string_view s, int64_t* out) {
  // 2^63 is the magnitude of INT64_MIN, one more than a positive result may have; the sign is
  // settled at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty()) return false;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so v * 10 plus a digit cannot wrap around in 64 bits.
      if (v > kLimit / 10) return false;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return false;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Digits beyond what f can hold are read past and dropped, so a long fraction loses
        // precision but does not fail.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return false;
    // The unit runs up to the next digit or point, so "1h30m" is read as 1 "h" and then 30 "m".
    for (i = 0; i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'); ++i) {
    }
    if (i == 0) return false;
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {  // also µs and μs
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60000000000;
    } else if (u == "h") {
      unit = 3600000000000;
    } else {
      return false;
    }
    if (v > kLimit / unit) return false;
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10: half of 3600000000000 is added to the whole hour.
      v += static_cast<uint64_t>(double(f) * (double(unit) / scale));
      if (v > kLimit) return false;
    }
    d += v;
    if (d > kLimit) return false;
  }
  // 2^63 has no positive int64_t to negate, so that one magnitude is mapped directly.
  if (neg) {
    *out = d == kLimit ? INT64_MIN : -static_cast<int64_t>(d);
    return true;
  }
  if (d > kLimit - 1) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// ---- Calendar arithmetic on wall-clock minutes (no time zone) ----------

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, which puts the leap day at the end. They are grouped in eras of 400
  // years, 146097 days long, and 719468 moves day 0 to 1970-01-01.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

struct Wall {
  int64_t year;
  int month, day, hour, minute;  // month 1-12, day 1-31
};

Wall WallFromTm(const std::tm& tm) {
  return {int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

bool SameWall(const Wall& a, const Wall& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute;
}

// Minutes since 1970-01-01 00:00 of the naive wall clock.
int64_t WallMinutes(const Wall& w) { return (DaysFromCivil(w.year, w.month, w.day) * 24 + w.hour) * 60 + w.minute; }

Wall WallFromMinutes(int64_t minutes) {
  // Rounds down for negative values too: minute -1 gives day -1 and, below, minute 1439 of that
  // day, 23:59.
  int64_t days = (minutes >= 0 ? minutes : minutes - 1439) / 1440;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0, so January and February are 10 and 11 and belong to the next
  // calendar year.
  int64_t mp = (5 * doy + 2) / 153;
  Wall w;
  w.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  w.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  w.year = yoe + era * 400 + (w.month <= 2);
  int64_t in_day = minutes - days * 1440;
  w.hour = static_cast<int>(in_day / 60);
  w.minute = static_cast<int>(in_day % 60);
  return w;
}

long UtcOffset(time_t at) {
  std::tm tm{};
  if (localtime_r(&at, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

void NextDay(Wall& w) {
  w.hour = w.minute = 0;
  if (++w.day > DaysInMonth(w.year, w.month)) {
    w.day = 1;
    if (++w.month > 12) {
      w.month = 1;
      ++w.year;
    }
  }
}

}  // namespace

std::optional<CronSchedule> CronSchedule::Parse(std::string_view expr) {
  expr = TrimBlanks(expr);
  if (expr.empty()) return std::nullopt;
  if (expr[0] == '@') {
    static constexpr std::string_view kEvery = "@every ";
    if (expr.substr(0, kEvery.size()) == kEvery) {
      int64_t ns;
      if (!ParseGoDuration(expr.substr(kEvery.size()), &ns)) return std::nullopt;
      // Under a second is a second; otherwise whole seconds.
      CronSchedule s;
      // Zero or a negative duration also gives 1, so every_ stays above 0, which is how Next knows
      // an interval from a field schedule.
      s.every_ = std::chrono::seconds(ns < 1000000000 ? 1 : ns / 1000000000);
      return s;
    }
    static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
        {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"}};
    for (const auto& [name, fields] : kDescriptors) {
      if (expr == name) return Parse(fields);
    }
    return std::nullopt;
  }
  std::string_view fields[5];
  size_t n = 0;
  while (!expr.empty()) {
    size_t end = 0;
    while (end < expr.size() && !IsBlank(expr[end])) ++end;
    // Refuses a sixth field before it would be written past the array.
    if (n == 5) return std::nullopt;
    fields[n++] = expr.substr(0, end);
    expr = TrimBlanks(expr.substr(end));
  }
  if (n != 5) return std::nullopt;
  CronSchedule s;
  if (!ParseField(fields[0], kMinutes, &s.minute_) || !ParseField(fields[1], kHours, &s.hour_) ||
      !ParseField(fields[2], kDom, &s.dom_) || !ParseField(fields[3], kMonths, &s.month_) ||
      !ParseField(fields[4], kDow, &s.dow_)) {
    return std::nullopt;
  }
  // Moves Sunday written as 7 onto bit 0, the one Next tests: "5-7" ends as the bits 5, 6 and 0.
  if (s.dow_ & (uint64_t{1} << 7)) s.dow_ = (s.dow_ | 1) & ~(uint64_t{1} << 7);
  s.dom_star_ = fields[2][0] == '*' || fields[2][0] == '?';
  s.dow_star_ = fields[4][0] == '*' || fields[4][0] == '?';
  return s;
}

SysClock::time_point CronSchedule::Next(SysClock::time_point t) const {
  if (every_.count() > 0) {
    // The fraction of a second is dropped: 5 seconds after 10:00:00.7 is 10:00:05.
    auto second = std::chrono::floor<std::chrono::seconds>(t);
    if (second > SysClock::time_point::max() - every_) return SysClock::time_point::max();
    return second + every_;
  }
  auto bit = [](uint64_t set, int v) { return (set >> v) & 1; };
  auto day_matches = [&](const Wall& w) {
    if (w.day > DaysInMonth(w.year, w.month)) return false;
    // 1970-01-01 was a Thursday.
    int64_t days = DaysFromCivil(w.year, w.month, w.day);
    // Adding 11 keeps the sum positive for days before 1970 and makes day 0 a 4, Thursday; day 3
    // gives 14 % 7 = 0, Sunday.
    int weekday = static_cast<int>(((days % 7) + 11) % 7);
    bool dom = bit(dom_, w.day), dow = bit(dow_, weekday);
    // With a star in either field both must match; with none, one is enough: "0 0 13 * 5" fires on
    // the 13th and also on Fridays.
    if (dom_star_ || dow_star_) return dom && dow;
    return dom || dow;
  };

  const time_t start_secs = SysClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_r(&start_secs, &tm) == nullptr) return SysClock::time_point::max();
  Wall w = WallFromTm(tm);
  // Ends the search for a date that does not exist, such as 30 February.
  const int64_t year_limit = w.year + 5;
  // Wall-clock order is instant order except near a change of UTC offset,
  // where the search starts earlier and goes on past the first find.
  constexpr int64_t kSlackMinutes = 3 * 60;
  const bool steady = UtcOffset(start_secs - kSlackMinutes * 60) == tm.tm_gmtoff &&
                      UtcOffset(start_secs + kSlackMinutes * 60) == tm.tm_gmtoff;
  if (!steady) w = WallFromMinutes(WallMinutes(w) - kSlackMinutes);

  bool found = false;
  time_t best = 0;
  int64_t best_minutes = 0;
  while (w.year <= year_limit) {
    // Near an offset change a later wall minute can be an earlier instant, so the search goes on
    // for six hours of wall clock past the best find.
    if (found && (steady || WallMinutes(w) > best_minutes + 2 * kSlackMinutes)) break;
    // A miss jumps to the start of the next month, day or hour with the smaller fields reset, so
    // no candidate is passed over.
    if (!bit(month_, w.month)) {
      w.day = 1;
      w.hour = w.minute = 0;
      if (++w.month > 12) {
        w.month = 1;
        ++w.year;
      }
      continue;
    }
    if (!day_matches(w)) {
      NextDay(w);
      continue;
    }
    if (!bit(hour_, w.hour)) {
      w.minute = 0;
      if (++w.hour == 24) NextDay(w);
      continue;
    }
    if (bit(minute_, w.minute)) {
      // Each instant that shows this wall-clock minute: none in a skipped
      // hour, two in a repeated one.
      for (int isdst : {0, 1, -1}) {
        std::tm c{};
        c.tm_year = static_cast<int>(w.year - 1900);
        c.tm_mon = w.month - 1;
        c.tm_mday = w.day;
        c.tm_hour = w.hour;
        c.tm_min = w.minute;
        c.tm_isdst = isdst;
        time_t at = mktime(&c);
        std::tm back{};
        // mktime shifts a time that does not exist to another one. Converting back and comparing
        // drops it, so 02:30 in a skipped hour yields nothing.
        if (at == time_t(-1) || localtime_r(&at, &back) == nullptr || !SameWall(WallFromTm(back), w)) {
          continue;
        }
        // Strictly after the start: asked at exactly 10:00:00, "0 10 * * *" answers the next day,
        // so a job is not given the same instant twice.
        if (at > start_secs && (!found || at < best)) {
          found = true;
          best = at;
          best_minutes = WallMinutes(w);
        }
      }
    }
    if (++w.minute == 60) {
      w.minute = 0;
      if (++w.hour == 24) NextDay(w);
    }
  }
  if (!found) return SysClock::time_point::max();
  return SysClock::from_time_t(best);
}

Scheduler::~Scheduler() { Stop(); }

// Ends the loop thread and waits for it. Jobs already started run on detached threads and are not
// waited for.
void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Scheduler::AddJob(std::string_view expr, std::function<void()> job) {
  std::optional<CronSchedule> schedule = CronSchedule::Parse(expr);
  if (!schedule) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back({*schedule, std::move(job), schedule->Next(SysClock::now())});
    // Makes the loop work out its wake time again, since the new job may be due before the others.
    changed_ = true;
  }
  cv_.notify_all();
  return true;
}

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    SysClock::time_point wake = SysClock::time_point::max();
    for (const Job& job : jobs_) wake = std::min(wake, job.next);
    // Cleared under the same lock that covered the scan, so a job added later sets it again and
    // the wait returns.
    changed_ = false;
    if (wake == SysClock::time_point::max()) {
      cv_.wait(lock, [this] { return stop_ || changed_; });
    } else {
      cv_.wait_until(lock, wake, [this] { return stop_ || changed_; });
    }
    if (stop_) return;
    SysClock::time_point now = SysClock::now();
    for (Job& job : jobs_) {
      if (job.next > now) continue;
      // The function is copied into the thread, so changes to jobs_ do not touch a running job. A
      // slow job does not hold up the loop and may overlap its own next run. An exception leaving
      // the thread would end the process, hence the catches.
      std::thread([fn = job.fn] {
        try {
          fn();
        } catch (const std::exception& e) {
          LogErrorLine(std::string("scheduled job failed: ") + e.what());
        } catch (...) {
          LogErrorLine("scheduled job failed: unknown exception");
        }
      }).detach();
      // Counted from now and not from the missed time, so after a long delay a job runs once and
      // the times in between are dropped.
      job.next = job.schedule.Next(now);
    }
  }
}

}  // namespace karuv::core
