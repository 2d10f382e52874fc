#include "http/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/leftovers.h"
#include "core/random.h"

namespace karuv::http {

namespace {

// Spooled bodies are mkstemp files "body-XXXXXX".
constexpr std::string_view kSpoolPrefix = "body-";
constexpr size_t kSpoolSuffixLen = 6;

}  // namespace

int CreateSpoolFile(const std::string& dir, std::string* path) {
  ::mkdir(dir.c_str(), 0700);
  std::string tmpl = dir + "/" + std::string(kSpoolPrefix) + std::string(kSpoolSuffixLen, 'X');
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) *path = std::move(tmpl);
  return fd;
}

namespace {

// A second name for `from` in dir, named as spooled bodies are (`follow`:
// `from` is a /proc/self/fd link to an unnamed file).
bool LinkSpoolName(const std::string& dir, const std::string& from, bool follow, std::string* path) {
  for (int tries = 0; tries < 16; ++tries) {
    const std::string suffix = core::GetRandomString(kSpoolSuffixLen);
    if (suffix.empty()) return false;
    std::string name = dir + "/" + std::string(kSpoolPrefix) + suffix;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), follow ? AT_SYMLINK_FOLLOW : 0) == 0) {
      *path = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Unnamed files (O_TMPFILE) made ahead in each spool folder by a thread of
// their own: finding a new file's inode can take the file system longer
// than a small write takes to write and flush its bytes, and an unnamed
// file is made without holding its folder, so the write that takes one
// only links it in. Those left at an exit vanish with the process.
class SpoolStock {
 public:
  int Take(const std::string& dir, std::string* path) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::deque<int>& made = stock_[dir];
      if (!made.empty()) {
        fd = made.front();
        made.pop_front();
      }
      if (!started_) {
        started_ = true;
        std::thread([this] { Fill(); }).detach();
      }
      wanted_ = true;
    }
    cv_.notify_one();
    if (fd >= 0) {
      if (LinkSpoolName(dir, "/proc/self/fd/" + std::to_string(fd), true, path)) return fd;
      ::close(fd);
    }
    return CreateSpoolFile(dir, path);
  }

 private:
  static constexpr size_t kAhead = 8;

  void Fill() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return wanted_; });
      wanted_ = false;
      std::vector<std::string> dirs;
      for (const auto& [dir, made] : stock_) {
        if (made.size() < kAhead) dirs.push_back(dir);
      }
      for (const std::string& dir : dirs) {
        while (stock_[dir].size() < kAhead) {
          lock.unlock();
          const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
          lock.lock();
          // A file system without unnamed files: each write makes its own.
          if (fd < 0) break;
          stock_[dir].push_back(fd);
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::deque<int>> stock_;
  bool started_ = false;
  bool wanted_ = false;
};

SpoolStock& Stock() {
  static auto* stock = new SpoolStock();  // never destroyed: its thread outlives main
  return *stock;
}

}  // namespace

bool LinkIntoSpool(const std::string& dir, const std::string& from, std::string* path) {
  return LinkSpoolName(dir, from, false, path);
}

int TakeSpoolFile(const std::string& dir, std::string* path) { return Stock().Take(dir, path); }

void RemoveSpoolLeftovers(const std::string& dir) {
  core::RemoveLeftoverFiles(dir, [](std::string_view name) { return core::IsTempName(name, kSpoolPrefix); });
}

}  // namespace karuv::http
