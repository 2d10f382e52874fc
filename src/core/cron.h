// Five-field cron expressions (minute hour day-of-month month day-of-week,
// local time) and the descriptors @yearly @annually @monthly @weekly @daily
// @midnight @hourly and "@every <duration>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace karuv::core {

class CronSchedule {
 public:
  // Nothing for the empty text and for any malformed expression.
  static std::optional<CronSchedule> Parse(std::string_view expr);
  // The first activation strictly after `t`; time_point::max() when there is
  // none within five years. A wall-clock time that a DST change skips is not
  // an activation; one that it repeats is activated at each occurrence.
  std::chrono::system_clock::time_point Next(std::chrono::system_clock::time_point t) const;

 private:
  uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool dom_star_ = false, dow_star_ = false;
  std::chrono::seconds every_{0};  // > 0 for "@every"
};

// Runs each job at its times; every run starts on a thread of its own, also
// while an earlier run is still going.
// An exception thrown by a run is logged and goes no further.
class Scheduler {
 public:
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Stops the timing thread; runs already started go on.
  ~Scheduler();
  // The same before the end: no run starts after it.
  void Stop();

  // False (and nothing added) when the expression does not parse.
  bool AddJob(std::string_view expr, std::function<void()> job);
  // Starts the timing thread (once).
  void Start();

 private:
  struct Job {
    CronSchedule schedule;
    std::function<void()> fn;
    std::chrono::system_clock::time_point next;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool changed_ = false;
  std::vector<Job> jobs_;
  std::thread thread_;
};

}  // namespace karuv::core
