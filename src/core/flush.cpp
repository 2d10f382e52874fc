#include "core/flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace karuv::core {

struct Flush::State {
  int fd = -1;
  bool data_only = false;
  bool done = false;
  int result = 0;
  std::mutex mu;
  std::condition_variable cv;
};

namespace {

// Threads that only flush: a flush mostly waits for the device, so there
// are enough of them for every request thread's flush to run at once.
class Flushers {
 public:
  // False when every thread is busy and no more may start: the caller
  // flushes itself then.
  bool Post(std::shared_ptr<Flush::State> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (static_cast<size_t>(idle_) <= queue_.size()) {
        if (threads_ >= kMax) return false;
        ++threads_;
        std::thread([this] { Run(); }).detach();
      }
      queue_.push_back(std::move(s));
    }
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr int kMax = 32;

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Flush::State> s = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const int r = s->data_only ? ::fdatasync(s->fd) : ::fsync(s->fd);
      const int e = r == 0 ? 0 : errno;
      ::close(s->fd);
      {
        std::lock_guard<std::mutex> done(s->mu);
        s->result = e;
        s->done = true;
      }
      s->cv.notify_all();
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Flush::State>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

Flushers& Pool() {
  static auto* pool = new Flushers();  // never destroyed: its threads outlive main
  return *pool;
}

}  // namespace

Flush Flush::Start(int fd, bool data_only) {
  Flush f;
  // A flush of its own copy of the fd, so that the caller may close its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    f.result_ = errno;
    return f;
  }
  f.state_ = std::make_shared<State>();
  f.state_->fd = own;
  f.state_->data_only = data_only;
  if (!Pool().Post(f.state_)) {
    f.result_ = (data_only ? ::fdatasync(own) : ::fsync(own)) == 0 ? 0 : errno;
    ::close(own);
    f.state_.reset();
  }
  return f;
}

bool FolderFlushes::Add(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (std::find(seen_.begin(), seen_.end(), std::make_pair(st.st_dev, st.st_ino)) != seen_.end()) return true;
  seen_.emplace_back(st.st_dev, st.st_ino);
  flushes_.push_back(Flush::Start(fd));
  return true;
}

Flush& Flush::operator=(Flush&& other) noexcept {
  if (this != &other) {
    Wait();
    state_ = std::move(other.state_);
    result_ = other.result_;
  }
  return *this;
}

int Flush::Wait() {
  if (state_) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->done; });
    result_ = state_->result;
    lock.unlock();
    state_.reset();
  }
  return result_;
}

}  // namespace karuv::core
