#include "http/lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace karuv::http {
namespace {

// Jobs that note when they start and run until let go, so that a test sees
// which jobs a lane runs at once and in which order.
class Gates {
 public:
  std::function<void()> Job(std::string name) {
    return [this, name = std::move(name)] {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_.count(name) > 0 || all_open_; });
    };
  }
  // Waits until `n` jobs have started; false when they never do.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= n; });
  }
  void Open(const std::string& name) {
    std::lock_guard lock(mu_);
    open_.insert(name);
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mu_);
    all_open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::set<std::string> open_;
  bool all_open_ = false;
};

// Lets every job go and waits for the lane's threads, also when a test
// stops early, before the lane is torn down.
struct Release {
  Gates& gates;
  Lane& lane;
  ~Release() {
    gates.OpenAll();
    lane.pool().join();
  }
};

Request From(const std::string& caller) {
  Request req;
  req.remote_addr = caller;
  return req;
}

Lane::Turns ByPeer(size_t per_caller) {
  return {[](const Request& req) { return req.remote_addr; }, nullptr, per_caller};
}

TEST(LaneTest, OneCallerRunsUpToItsCountAndAnotherStillGetsAThread) {
  Gates gates;
  Lane lane(8, ByPeer(4));
  Release release{gates, lane};
  for (int i = 0; i < 6; ++i) lane.Post(From("nat"), gates.Job("nat" + std::to_string(i)));
  ASSERT_TRUE(gates.WaitStarted(4)) << "four checks of one caller run at once";
  lane.Post(From("other"), gates.Job("other"));
  ASSERT_TRUE(gates.WaitStarted(5));
  EXPECT_EQ(gates.started().at(4), "other") << "the caller's fifth waits while a thread is free for another";
  gates.Open("nat0");
  ASSERT_TRUE(gates.WaitStarted(6)) << "a finished check lets the caller's next one start";
  EXPECT_EQ(gates.started().at(5), "nat4");
  gates.OpenAll();
  ASSERT_TRUE(gates.WaitStarted(7));
}

TEST(LaneTest, AFreeThreadGoesToTheCallerWithFewestRunning) {
  Gates gates;
  Lane lane(2, ByPeer(4));
  Release release{gates, lane};
  lane.Post(From("a"), gates.Job("a1"));
  lane.Post(From("a"), gates.Job("a2"));
  ASSERT_TRUE(gates.WaitStarted(2));
  lane.Post(From("b"), gates.Job("b1"));
  // Ready after b, but with a check still running.
  lane.Post(From("a"), gates.Job("a3"));
  gates.Open("a1");
  ASSERT_TRUE(gates.WaitStarted(3));
  EXPECT_EQ(gates.started().at(2), "b1");
  gates.OpenAll();
  ASSERT_TRUE(gates.WaitStarted(4));
  EXPECT_EQ(gates.started().at(3), "a3");
}

}  // namespace
}  // namespace karuv::http
