// A mutex that knows which thread holds it, so that a function whose caller
// must hold a lock can check it (KARUV_CHECK).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace karuv::core {

class HeldMutex {
 public:
  void lock() {
    mu_.lock();
    holder_ = std::this_thread::get_id();
  }
  void unlock() {
    holder_ = std::thread::id();
    mu_.unlock();
  }
  // Whether the calling thread holds it.
  bool HeldHere() const { return holder_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace karuv::core
