/*
 * Tests a key-value store whose entries may be of different types and expire after a number of
 * seconds. The StoreTest cases run on a clock that moves only through Advance, so lifetimes are
 * checked to the second without waiting. An entry lives through the last second of its time; after
 * that Get, Delete and SetIfAbsent treat it as absent, even if no sweep has removed it yet. The
 * final test leaves the fake clock aside and looks for the sweeper thread of the global store.
 */
#include "core/cache_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace karuv::core {
namespace {

using Clock = std::chrono::steady_clock;

// Kept global because FakeNow takes no arguments, and atomic because threads of a test may read
// the time through the store at once.
std::atomic<int64_t> g_offset_seconds{0};
const Clock::time_point kEpoch = Clock::now();

Clock::time_point FakeNow() { return kEpoch + std::chrono::seconds(g_offset_seconds.load()); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The offset outlives a single test while store_ is new for each, so it has to go back to zero
    // here.
    g_offset_seconds = 0;
    store_.SetClockForTest(&FakeNow);
  }
  void Advance(int64_t seconds) { g_offset_seconds += seconds; }

  Store store_;
};

TEST_F(StoreTest, AnswersTheWritersObjectOfTheStoredTypeOnly) {
  auto shared = std::make_shared<std::vector<int>>(std::vector<int>{1, 2});
  store_.Set("obj", shared, 10);
  store_.Set("text", std::string("1"), 10);
  auto got = store_.Get<std::shared_ptr<std::vector<int>>>("obj");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), shared.get());  // the same object, not a copy of its data
  EXPECT_EQ(store_.Get<std::string>("text"), "1");
  // Asking for another type than the one stored is a miss, not an error or a conversion.
  EXPECT_FALSE(store_.Get<int>("text").has_value());
  EXPECT_FALSE(store_.Get<std::string>("absent").has_value());
  EXPECT_FALSE(store_.GetAny("absent").has_value());

  store_.Set("text", std::string("token"), 10);
  EXPECT_EQ(store_.Get<std::string>("text"), "token");
  EXPECT_EQ(store_.Size(), 2u);
}

TEST_F(StoreTest, ExpiredEntryIsAMissBeforeTheSweep) {
  store_.Set(
      "Yanzhengma"
      "a@b.c",
      std::string("123456"), 600);
  Advance(600);
  EXPECT_EQ(store_.Get<std::string>("Yanzhengmaa@b.c"), "123456");  // last second of its life
  Advance(1);
  EXPECT_FALSE(store_.Get<std::string>("Yanzhengmaa@b.c").has_value());
  EXPECT_EQ(store_.Size(), 1u);  // still held until swept
}

TEST_F(StoreTest, ZeroOrNegativeLifetimeTakesTheDefault) {
  for (int64_t seconds : {int64_t{0}, int64_t{-5}}) {
    g_offset_seconds = 0;
    store_.Set("k", 1, seconds);
    Advance(Store::kDefaultSeconds);
    EXPECT_EQ(store_.Get<int>("k"), 1) << seconds;
    Advance(1);
    EXPECT_FALSE(store_.Get<int>("k").has_value()) << seconds;
  }
}

TEST_F(StoreTest, ReplacingRenewsTheLifetime) {
  store_.Set("qrlogin_x", std::string("1"), 60);
  // The second reading comes 100 seconds after the first write, past its 60, but only 50 after the
  // second.
  Advance(50);
  store_.Set("qrlogin_x", std::string("tok"), 60);
  Advance(50);
  EXPECT_EQ(store_.Get<std::string>("qrlogin_x"), "tok");
}

TEST_F(StoreTest, HugeLifetimeNeverExpires) {
  // Adding this many seconds to the current time would overflow a time point, and a wrapped result
  // would lie in the past and expire at once.
  store_.Set("k", 1, INT64_MAX);
  Advance(int64_t{100} * 365 * 24 * 3600);
  EXPECT_EQ(store_.Get<int>("k"), 1);
}

TEST_F(StoreTest, SweepRemovesOnlyExpiredEntries) {
  store_.Set("short", 1, 10);
  store_.Set("long", 2, 100);
  Advance(11);
  store_.Sweep();
  EXPECT_EQ(store_.Size(), 1u);
  EXPECT_EQ(store_.Get<int>("long"), 2);
  EXPECT_FALSE(store_.Get<int>("short").has_value());
}

TEST_F(StoreTest, DeleteTellsWhetherALiveEntryWasThere) {
  store_.Set("a", 1, 10);
  store_.Set("b", 1, 10);
  EXPECT_TRUE(store_.Delete("a"));
  EXPECT_FALSE(store_.Delete("a"));
  EXPECT_FALSE(store_.Get<int>("a").has_value());
  Advance(11);
  // The expired entry answers false, yet the call still removes it, as the size of 0 shows.
  EXPECT_FALSE(store_.Delete("b"));
  EXPECT_EQ(store_.Size(), 0u);
}

TEST_F(StoreTest, ConcurrentWritersAndReadersKeepEveryEntry) {
  constexpr int kThreads = 8, kKeys = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(t) + "_" + std::to_string(i);
        // The key belongs to this thread alone, so the value read back must be its own. The clock
        // stands still, so the sweeps in between may not remove anything.
        store_.Set(key, i, 100);
        EXPECT_EQ(store_.Get<int>(key), i);
        store_.Set("shared", t, 100);
        store_.Get<int>("shared");
        if (i % 2 == 1) {
          EXPECT_TRUE(store_.Delete(key));
        }
        if (i % 50 == 0) store_.Sweep();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Odd keys were deleted, which leaves 250 for each of the 8 threads, and "shared" adds one:
  // 2001.
  EXPECT_EQ(store_.Size(), size_t{kThreads * kKeys / 2 + 1});
}

TEST_F(StoreTest, SetIfAbsentStoresOnlyOverNoLiveEntry) {
  EXPECT_TRUE(store_.SetIfAbsent("hasupdatedownload", std::string("1"), 600));
  EXPECT_FALSE(store_.SetIfAbsent("hasupdatedownload", std::string("2"), 600));
  EXPECT_EQ(store_.Get<std::string>("hasupdatedownload"), "1");  // the refused write changed nothing
  Advance(600);
  EXPECT_FALSE(store_.SetIfAbsent("hasupdatedownload", std::string("3"), 600));  // still live
  Advance(1);
  // An expired entry that the sweeper has not removed yet counts as absent.
  EXPECT_TRUE(store_.SetIfAbsent("hasupdatedownload", std::string("4"), 600));
  EXPECT_EQ(store_.Get<std::string>("hasupdatedownload"), "4");
  Advance(600);
  EXPECT_TRUE(store_.Get<std::string>("hasupdatedownload").has_value());  // lifetime counted from the new write
  EXPECT_TRUE(store_.Delete("hasupdatedownload"));
  EXPECT_TRUE(store_.SetIfAbsent("hasupdatedownload", std::string("5"), 0));
  Advance(Store::kDefaultSeconds + 1);
  EXPECT_FALSE(store_.Get<std::string>("hasupdatedownload").has_value());
}

// Used as a lock: a writer that got the marker holds it alone until it deletes it.
TEST_F(StoreTest, SetIfAbsentAdmitsOneHolderAtATime) {
  constexpr int kThreads = 8, kTries = 20000;
  std::atomic<int> holders{0}, overlaps{0}, taken{0};
  // Holds the threads back until all have arrived, so that they compete for the marker from the
  // first try.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kTries; ++i) {
        if (!store_.SetIfAbsent("marker", t, 100)) continue;
        if (holders.fetch_add(1) != 0) ++overlaps;
        ++taken;
        std::this_thread::yield();
        // Nobody who was refused may have replaced the holder's value.
        if (store_.Get<int>("marker") != t) ++overlaps;
        // Must come before the Delete. Once the marker is gone another thread may enter, and it
        // would still find this holder counted and report a false overlap.
        holders.fetch_sub(1);
        store_.Delete("marker");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(taken.load(), 0);
}

// Counts threads by name through Linux's /proc, where each thread of the process has a directory
// with its name in "comm". Linux keeps 15 characters of a name, so the 13 of "cache-sweeper" fit.
size_t SweeperThreads() {
  size_t n = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "cache-sweeper";
  }
  return n;
}

TEST(GlobalStoreTest, OneStoreAndOneSweeper) {
  EXPECT_EQ(&GlobalStore(), &GlobalStore());
  GlobalStore().StartSweeper();
  GlobalStore().StartSweeper();
  // The thread names itself once it runs.
  for (int i = 0; i < 200 && SweeperThreads() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(SweeperThreads(), 1u);
}

}  // namespace
}  // namespace karuv::core
