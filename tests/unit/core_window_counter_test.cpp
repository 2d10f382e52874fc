// The per-key window counts every per-client limit stands on, the tries
// limiter of accounts and shares, and the client address of a request.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/client.h"
#include "core/window_counter.h"
#include "http/peer.h"
#include "http/request.h"

namespace karuv {
namespace {

// Start time in seconds handed to the limiters, so the tests step through a window by adding to it
// instead of sleeping.
constexpr int64_t kT = 1700000000;

TEST(WindowCounter, AtMostLimitWithinTheWindow) {
  core::WindowCounter c(3, 60);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.TryAdd("a", kT + i)) << i;
  EXPECT_FALSE(c.TryAdd("a", kT + 10));
  EXPECT_TRUE(c.Full("a", kT + 59));
  EXPECT_EQ(c.WaitSeconds("a", kT + 10), 50) << "until the oldest is 60 s old";
  EXPECT_TRUE(c.TryAdd("b", kT + 10)) << "per key";
  // At kT + 60 the entry of kT is exactly 60 s old and no longer counts, which leaves kT + 1 and
  // kT + 2. Had the refused try at kT + 10 been recorded, this would be 3.
  EXPECT_EQ(c.Count("a", kT + 60), 2);
  EXPECT_TRUE(c.TryAdd("a", kT + 60));
  EXPECT_FALSE(c.TryAdd("a", kT + 60));
  c.Remove("a", kT + 60);
  EXPECT_EQ(c.Count("a", kT + 60), 2) << "one taken back";
  // After the removal kT + 1 and kT + 2 remain. The first Add makes three; the second pushes out
  // kT + 1, leaving kT + 2 and two entries of kT + 60. At kT + 62 the former expires, hence the 2
  // below.
  c.Add("a", kT + 60);
  c.Add("a", kT + 60);
  EXPECT_EQ(c.Count("a", kT + 60), 3) << "Add past the limit drops the oldest";
  EXPECT_EQ(c.Count("a", kT + 62), 2) << "kT + 2 was the one left";
  EXPECT_EQ(c.WaitSeconds("b", kT + 10), 0);
}

// The limits are 2 for a key and 3 for its wider key, and a try needs room in both. a1 twice and
// a2 once fill "a", so a3 is refused although it has no entry of its own.
TEST(NestedCounter, KeysOfOneWiderKeyShareItsLimit) {
  // "a1", "a2", ... lie in "a"; "b1" in "b".
  core::NestedCounter c(2, 60, [](const std::string& k) { return std::vector<std::string>{k.substr(0, 1)}; }, {3});
  EXPECT_TRUE(c.TryAdd("a1", kT));
  EXPECT_TRUE(c.TryAdd("a1", kT));
  EXPECT_FALSE(c.TryAdd("a1", kT)) << "the key's own limit";
  EXPECT_TRUE(c.TryAdd("a2", kT));
  EXPECT_FALSE(c.TryAdd("a3", kT)) << "the wider key's limit";
  EXPECT_TRUE(c.Full("a3", kT));
  EXPECT_EQ(c.Count("a3", kT), 0) << "a refusal counts nothing";
  // The wait comes from the wider key, whose oldest entry is kT: 60 - 10 = 50.
  EXPECT_EQ(c.WaitSeconds("a3", kT + 10), 50);
  EXPECT_TRUE(c.TryAdd("b1", kT)) << "another wider key";
  c.Remove("a2", kT);
  EXPECT_TRUE(c.TryAdd("a3", kT)) << "taken back from the wider key too";
  // Add records without asking for room. "a" already holds three entries of kT, so one of them
  // gives way and kT, kT, kT + 1 remain: full now, but down to one entry at kT + 60.
  c.Add("a4", kT + 1);
  EXPECT_TRUE(c.Full("a5", kT + 1));
  EXPECT_FALSE(c.Full("a5", kT + 60)) << "the window frees the wider key";
  core::NestedCounter plain(1, 60);
  EXPECT_TRUE(plain.TryAdd("a1", kT));
  EXPECT_TRUE(plain.TryAdd("a2", kT)) << "without wider keys, a WindowCounter";
}

// The limit is 2 wrong tries for a client and 3 for its wider key. a1 fails twice and a2 once, so
// a3 is refused before its first try, while b1 belongs to another wider key and is checked.
TEST(TryLimiter, WrongTriesCountForTheClientsWiderKeys) {
  core::TryLimiter t(2, 600, 86400, 4, [](const std::string& k) { return std::vector<std::string>{k.substr(0, 1)}; },
                     {3});
  // Each at a thing of its own: only the clients' counts fill.
  int thing = 0;
  for (const char* client : {"a1", "a1", "a2"}) {
    EXPECT_EQ(t.Check(client, "x" + std::to_string(thing++), kT, [] { return false; }),
              core::TryLimiter::Outcome::kWrong);
  }
  EXPECT_TRUE(t.ClientRefused("a3", kT));
  EXPECT_EQ(t.Check("b1", "y", kT, [] { return true; }), core::TryLimiter::Outcome::kRight);
}

TEST(WindowCounter, MemoryStaysBounded) {
  // The third argument bounds the number of keys held. The first 2000 stay below it, so none of
  // them may be dropped while its window runs.
  core::WindowCounter c(2, 600, 4096);
  for (int i = 0; i < 2000; ++i) c.Add("old" + std::to_string(i), kT);
  EXPECT_EQ(c.size(), 2000u) << "live keys are kept";
  // Once their window has passed, new keys sweep the old ones.
  for (int i = 0; i < 2000; ++i) c.Add("new" + std::to_string(i), kT + 600);
  EXPECT_LE(c.size(), 2u * 2000u);
  // A flood of live keys past the bound drops the least recently counted.
  for (int i = 0; i < 20000; ++i) c.Add("flood" + std::to_string(i), kT + 700 + i);
  EXPECT_LE(c.size(), 4096u);
  // The last key was counted at kT + 700 + 19999 = kT + 20699 and is read in that same second, so
  // it must have survived the dropping of keys.
  EXPECT_EQ(c.Count("flood19999", kT + 20699), 1);
}

TEST(TryLimiter, TriesUnderWayNeverPassTheBoundAndFurtherOnesWait) {
  core::TryLimiter t(3, 600, 86400, 8);
  // A Try holds its place until it is destroyed, and it counts as wrong unless Right was called on
  // it. Keeping the objects in a vector is what keeps the tries under way.
  std::vector<core::TryLimiter::Try> open;
  for (int i = 0; i < 3; ++i) open.push_back(t.Begin("c" + std::to_string(i), "acct", kT));
  for (const auto& a : open) EXPECT_TRUE(a.allowed());
  // A fourth would pass the bound if the three turn out wrong: it waits.
  std::promise<bool> fourth;
  // Begin blocks while the outcome is open, so it needs a thread of its own; on this one the test
  // would hang before it reached the Right call that makes room.
  std::thread waiting([&] { fourth.set_value(t.Begin("c3", "acct", kT).allowed()); });
  std::future<bool> got = fourth.get_future();
  open[0].Right();
  EXPECT_TRUE(got.get()) << "a right try makes room";
  // The fourth Try is a temporary that lives until set_value has returned, so the future may be
  // ready before the try has ended. Only the join ensures that it is counted as wrong by now.
  waiting.join();
  // The fourth ended without a right answer: 1 wrong, 2 under way.
  std::promise<bool> fifth;
  std::thread waiting2([&] { fifth.set_value(t.Begin("c5", "acct", kT).allowed()); });
  // Destroying the vector ends c1 and c2 without a right answer. With the fourth try that makes
  // three wrong ones, the limit, so the waiting fifth is refused; c0 was right and adds nothing.
  open.clear();
  EXPECT_FALSE(fifth.get_future().get()) << "three found wrong fill the count";
  waiting2.join();
  EXPECT_EQ(t.WrongOf("c1", kT), 1);
}

// The last argument lets a client have 2 tries under way. Each try names another account and the
// limit of wrong tries is 10, so this cap alone makes the third one wait.
TEST(TryLimiter, OneClientsTriesRunAFewAtOnceAndTheRestWait) {
  core::TryLimiter t(10, 600, 86400, 2);
  std::vector<core::TryLimiter::Try> open;
  for (int i = 0; i < 2; ++i) open.push_back(t.Begin("c", "acct" + std::to_string(i), kT));
  std::promise<bool> third;
  std::thread waiting([&] { third.set_value(t.Begin("c", "acct9", kT).allowed()); });
  open[1].Right();
  EXPECT_TRUE(third.get_future().get());
  waiting.join();
  // open[0] is still under way and is not counted yet, and open[1] was right.
  EXPECT_EQ(t.WrongOf("c", kT), 1) << "the third ended unchecked, as a wrong one";
}

TEST(TryLimiter, ATrustedClientIsRefusedOnlyForItsOwnCount) {
  core::TryLimiter t(3, 600, 86400, 8);
  t.Begin("owner", "acct", kT).Right();
  EXPECT_TRUE(t.TrustedAnywhere("owner", kT));
  // Each Try is a temporary that ends unanswered within its statement, so wrong tries at kT, kT +
  // 1 and kT + 2 fill the count of g and that of the account.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.Begin("g", "acct", kT + i).allowed()) << i;
  EXPECT_TRUE(t.ClientRefused("g", kT + 3));
  EXPECT_FALSE(t.Begin("other", "acct", kT + 3).allowed()) << "the account is over its count";
  // How long each must wait: the guesser and a newcomer until the first
  // wrong try leaves the window, the trusted owner not at all.
  EXPECT_EQ(t.WaitSeconds("g", "acct", kT + 3), 597);
  // The first wrong try leaves the window at kT + 600, which is 597 s after kT + 3. A client that
  // never tried waits as long, because the account's count holds it back.
  EXPECT_EQ(t.WaitSeconds("other", "acct", kT + 3), 597);
  EXPECT_EQ(t.WaitSeconds("owner", "acct", kT + 3), 0);
  // The owner's concurrent tries do not refuse each other.
  std::vector<core::TryLimiter::Try> mine;
  // Five open tries exceed the limit of 3 on an account that is already full. If Begin made the
  // owner wait, this loop would hang, since the same thread ends the tries only afterwards.
  for (int i = 0; i < 5; ++i) mine.push_back(t.Begin("owner", "acct", kT + 4));
  for (auto& a : mine) {
    EXPECT_TRUE(a.allowed());
    a.Right();
  }
  EXPECT_EQ(t.WrongOf("owner", kT + 4), 0);
  { auto typo = t.Begin("owner", "acct", kT + 5); }
  EXPECT_EQ(t.WrongOf("owner", kT + 5), 1) << "a try never found right counts";
  // The last entry to expire is the owner's typo at kT + 5, gone by kT + 605.
  EXPECT_TRUE(t.Begin("other", "acct", kT + 606).allowed()) << "the window frees the account";
}

// Each element becomes a header line of its own, while commas inside an element stay, so both ways
// of chaining proxies can be built.
http::Request From(std::string peer, std::vector<std::string> forwarded) {
  http::Request req;
  req.remote_addr = std::move(peer);
  for (const auto& f : forwarded) req.headers.insert("X-Forwarded-For", f);
  return req;
}

TEST(ClientAddress, ThePeerOrTheLastAddressALoopbackProxyAdded) {
  // The proxy list is held for the whole process, so it is emptied first; otherwise the result
  // would depend on which test ran before.
  http::SetTrustedProxies({});
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;
    std::string client;
  } cases[] = {
      {"203.0.113.5", {}, "203.0.113.5"},
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},  // not from a local proxy: ignored
      {"::ffff:203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"::ffff:127.0.0.1", {"10.0.0.1, 198.51.100.1"}, "198.51.100.1"},
      {"::1", {"10.0.0.1", "198.51.100.2 "}, "198.51.100.2"},
      {"127.0.0.2", {"2001:db8::1"}, "2001:db8::/64"},
      {"127.0.0.1", {"[2001:db8::1]:443"}, "2001:db8::/64"},
      {"127.0.0.1", {"2001:db8:0:0:ffff::7"}, "2001:db8::/64"},  // a neighbour in the /64
      {"127.0.0.1", {"2001:db8:0:1::1"}, "2001:db8:0:1::/64"},
      {"2001:db8:5:6::1", {}, "2001:db8:5:6::/64"},
      {"2001:db8:5:6::1", {"198.51.100.1"}, "2001:db8:5:6::/64"},
      {"127.0.0.1", {"198.51.100.1:5000"}, "198.51.100.1"},
      {"127.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1, junk"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::ClientAddress(From(c.peer, c.forwarded)), c.client) << c.peer;
  }
}

TEST(ClientAddress, TheForwardedAddressOfATrustedProxyOnly) {
  std::string bad;
  EXPECT_FALSE(auth::ApplyTrustedProxies("172.16.0.0/12, nonsense", &bad));
  EXPECT_EQ(bad, "nonsense");
  ASSERT_TRUE(auth::ApplyTrustedProxies("172.16.0.0/12 fd00::/8,192.0.2.7", &bad));
  struct Case {
    std::string peer;
    std::string client;
  } cases[] = {
      {"172.17.0.1", "198.51.100.1"}, {"172.32.0.1", "172.32.0.1"},  {"fd12::5", "198.51.100.1"},
      {"fe80::5", "fe80::/64"},       {"192.0.2.7", "198.51.100.1"}, {"192.0.2.8", "192.0.2.8"},
      {"127.0.0.1", "198.51.100.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::ClientAddress(From(c.peer, {"198.51.100.1"})), c.client) << c.peer;
  // An empty text is valid and clears the list, so the former proxy is now itself the client. It
  // also leaves no setting behind for later tests.
  ASSERT_TRUE(auth::ApplyTrustedProxies("", &bad));
  EXPECT_EQ(auth::ClientAddress(From("172.17.0.1", {"198.51.100.1"})), "172.17.0.1");
}

}  // namespace
}  // namespace karuv
