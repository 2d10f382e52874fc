/*
 * Keeps values in one map under one mutex, each with an expiry on the steady clock, so setting the
 * system time does not change lifetimes. Readers treat an expired entry as absent at once; its
 * memory goes when Sweep, Delete or a replacing write reaches it.
 */
#include "core/cache_store.h"

#include <pthread.h>

#include <thread>

namespace karuv::core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSweepInterval = std::chrono::seconds(60);

Clock::time_point ExpiryAfter(Clock::time_point now, int64_t seconds) {
  // Lifetimes beyond what the clock can hold never expire.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // Compared with the room left, because the addition itself would overflow.
  if (seconds >= room.count()) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace

// Callers hold mu_, which guards now_ as well.
Clock::time_point Store::Now() const { return now_ != nullptr ? now_() : Clock::now(); }

void Store::Set(const std::string& key, std::any value, int64_t seconds) {
  if (seconds <= 0) seconds = kDefaultSeconds;
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[key];
  e.value = std::move(value);
  e.expires = ExpiryAfter(Now(), seconds);
}

bool Store::SetIfAbsent(const std::string& key, std::any value, int64_t seconds) {
  if (seconds <= 0) seconds = kDefaultSeconds;
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Now();
  auto [it, inserted] = entries_.try_emplace(key);
  // An entry is still live at the exact instant of its expiry, as in GetAny, Delete and Sweep.
  if (!inserted && now <= it->second.expires) return false;
  it->second.value = std::move(value);
  it->second.expires = ExpiryAfter(now, seconds);
  return true;
}

std::any Store::GetAny(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  // Expired entries wait for the sweeper but are never answered.
  if (it == entries_.end() || Now() > it->second.expires) return {};
  return it->second.value;
}

bool Store::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  bool live = Now() <= it->second.expires;
  entries_.erase(it);
  return live;
}

void Store::Sweep() {
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now > it->second.expires) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Store::StartSweeper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is not cleared by StopSweeper, so a stopped sweeper does not start again.
    if (sweeper_started_) return;
    sweeper_started_ = true;
  }
  sweeper_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "cache-sweeper");
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (sweeper_cv_.wait_for(lock, kSweepInterval, [this] { return sweeper_stop_; })) return;
      }
      // Called after the block has released mu_, since Sweep locks the same non-recursive mutex.
      Sweep();
    }
  });
}

void Store::StopSweeper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so the sweeper cannot miss it between testing the flag and going to
    // sleep.
    sweeper_stop_ = true;
  }
  sweeper_cv_.notify_all();
  // Joined without the lock, which the sweeper needs in order to wake and return.
  if (sweeper_.joinable()) sweeper_.join();
}

size_t Store::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void Store::SetClockForTest(Clock::time_point (*now)()) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now;
}

Store& GlobalStore() {
  // Never destroyed, so the sweeper can outlive static destruction.
  static Store& store = *new Store();
  return store;
}

}  // namespace karuv::core
