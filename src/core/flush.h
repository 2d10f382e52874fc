// Flushes started on threads of their own, so that a write that needs
// several files durable waits for the slowest flush, not for their sum.
#pragma once

#include <memory>

namespace karuv::core {

// fsync (or, with `data_only`, fdatasync) of the file `fd` is open on,
// running until Wait() (the destructor waits too). It flushes a copy of
// the fd, so the caller may close its own at once.
class Flush {
 public:
  Flush() = default;
  static Flush Start(int fd, bool data_only = false);
  Flush(Flush&&) noexcept = default;
  Flush& operator=(Flush&& other) noexcept;
  ~Flush() { Wait(); }
  // Whether one was started and not yet waited for.
  bool pending() const { return state_ != nullptr; }
  // 0 once the flush is done (or when none was started), else its errno.
  int Wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
  int result_ = 0;
};

}  // namespace karuv::core
