// The process-wide in-memory store of short-lived entries.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace karuv::core {

class Store {
 public:
  static constexpr int64_t kDefaultSeconds = 60;
  // Stores or replaces; seconds <= 0 takes the default lifetime.
  void Set(const std::string& key, std::any value, int64_t seconds = 0);
  // Stores only when no live entry holds the key, as one step; true when it
  // stored. An expired entry counts as absent and is replaced.
  bool SetIfAbsent(const std::string& key, std::any value, int64_t seconds = 0);
  // The value when present, not expired and of type T.
  template <class T>
  std::optional<T> Get(const std::string& key) {
    std::any v = GetAny(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }
  std::any GetAny(const std::string& key);
  bool Delete(const std::string& key);  // false when absent or expired
  // Removes every expired entry; the sweeper calls it every 60 seconds.
  void Sweep();
  // Starts the sweeper thread (once), for a store that lives until the
  // process ends (GlobalStore()).
  void StartSweeper();
  // Ends the sweeper thread and waits for it.
  void StopSweeper();
  // Entries held, expired ones that are not swept yet included.
  size_t Size();
  // For tests: a clock offset.
  void SetClockForTest(std::chrono::steady_clock::time_point (*now)());

 private:
  struct Entry {
    std::any value;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point Now() const;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::chrono::steady_clock::time_point (*now_)() = nullptr;
  bool sweeper_started_ = false;
  bool sweeper_stop_ = false;
  std::condition_variable sweeper_cv_;
  std::thread sweeper_;
};

Store& GlobalStore();

}  // namespace karuv::core
