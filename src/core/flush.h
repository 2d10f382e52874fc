// Flushes started on threads of their own, so that a write that needs
// several files durable waits for the slowest flush, not for their sum.
#pragma once

#include <sys/types.h>

#include <memory>
#include <utility>
#include <vector>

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

// Flushes of folders whose names changed, one for each folder however many
// of its names did.
class FolderFlushes {
 public:
  // Starts a flush of the folder `fd` is open on unless one of that folder
  // was started here; false when the folder cannot be told (fstat failed).
  bool Add(int fd);
  // The flushes started, which stay under way.
  std::vector<Flush> Take() { return std::move(flushes_); }

 private:
  std::vector<std::pair<dev_t, ino_t>> seen_;
  std::vector<Flush> flushes_;
};

}  // namespace karuv::core
