// Counts of recent events per key (wrong passwords, mails sent), each event
// counted for a fixed window, and the limits of wrong tries at things many
// clients share (an account, a share) built on them. Kept in memory: a
// restart forgets them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace karuv::core {

// At most `limit` events per key, each counted for `window_seconds` after it
// happened. Keys whose events have all left the window are swept whenever the
// map has doubled since the last sweep; beyond `max_keys` the keys with the
// oldest newest events go first, so memory stays bounded under a flood of
// new keys.
class WindowCounter {
 public:
  static constexpr size_t kDefaultMaxKeys = size_t{1} << 16;

  WindowCounter(int limit, int64_t window_seconds, size_t max_keys = kDefaultMaxKeys);
  WindowCounter(const WindowCounter&) = delete;
  WindowCounter& operator=(const WindowCounter&) = delete;

  int limit() const { return limit_; }
  int64_t window() const { return window_; }

  // Events of `key` still in the window at `now`.
  int Count(const std::string& key, int64_t now);
  bool Full(const std::string& key, int64_t now) { return Count(key, now) >= limit_; }
  // Records an event at `now` unless the key is full; whether it did. One
  // decision at a time, so concurrent callers never pass the limit.
  bool TryAdd(const std::string& key, int64_t now);
  // Records an event at `now` even when full (the oldest then goes).
  void Add(const std::string& key, int64_t now);
  // Takes back one event recorded at `at`.
  void Remove(const std::string& key, int64_t at);
  // Seconds from `now` until the key has room for one more; 0 when it has.
  int64_t WaitSeconds(const std::string& key, int64_t now);

  // Keys remembered (for tests of the bound).
  size_t size();

 private:
  using Times = std::vector<int64_t>;  // oldest first
  void Forget(Times& t, int64_t now) const;
  Times& Entry(const std::string& key, int64_t now);
  void Prune(int64_t now);

  const int limit_;
  const int64_t window_;
  const size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Times> keys_;
  size_t prune_at_;
};

// A WindowCounter of clients whose keys lie inside wider ones (an IPv6
// client's /64 in its /56 and its /48): each event of a key also counts for
// its wider keys, each of those with a limit of its own, and a key is full
// when it or one of them is, so that a party holding many keys of one wider
// one gains only that one's larger limit. Without `wider` it is a plain
// WindowCounter.
class NestedCounter {
 public:
  // The wider keys of a key, widest last; one limit for each place.
  using Wider = std::function<std::vector<std::string>(const std::string&)>;

  NestedCounter(int limit, int64_t window_seconds, Wider wider = {}, std::vector<int> wider_limits = {});
  NestedCounter(const NestedCounter&) = delete;
  NestedCounter& operator=(const NestedCounter&) = delete;

  // The key's own limit and events, as WindowCounter's.
  int limit() const { return own_.limit(); }
  int Count(const std::string& key, int64_t now) { return own_.Count(key, now); }
  bool Full(const std::string& key, int64_t now);
  // Records the event for the key and its wider keys unless one is full.
  bool TryAdd(const std::string& key, int64_t now);
  void Add(const std::string& key, int64_t now);
  void Remove(const std::string& key, int64_t at);
  // Until the key and each of its wider keys has room.
  int64_t WaitSeconds(const std::string& key, int64_t now);

 private:
  WindowCounter own_;
  Wider wider_;
  std::vector<std::unique_ptr<WindowCounter>> levels_;  // one per place of wider_'s answer
};

// Wrong tries of clients at shared things (an account, a share): each client
// and each thing may have at most `max_wrong` within `window_seconds`; a
// client over its count, or trying a thing over its count, is refused
// without its try being checked. A client that was right about a thing
// lately (within `trust_seconds`) is never refused for the thing's count,
// only for its own: guessing from elsewhere cannot lock the owner out. A
// client's wrong tries also count for its wider keys (NestedCounter).
class TryLimiter {
 public:
  // `checks_at_once`: the tries of one client Begin lets run together.
  TryLimiter(int max_wrong, int64_t window_seconds, int64_t trust_seconds, size_t checks_at_once,
             NestedCounter::Wider wider = {}, std::vector<int> wider_max_wrong = {});
  TryLimiter(const TryLimiter&) = delete;
  TryLimiter& operator=(const TryLimiter&) = delete;

  enum class Outcome { kRight, kWrong, kRefused };
  // A try cheap enough to check under the limiter's lock: one decision at a
  // time, so concurrent tries never pass the bound. `matches` is called
  // only when the try is not refused.
  Outcome Check(const std::string& client, const std::string& thing, int64_t now, const std::function<bool()>& matches);

  // A try checked outside the lock (a password hash), counted as wrong only
  // once it ends without Right(). So that concurrent guesses never pass the
  // bound, a client not yet trusted for the thing starts a try only while
  // its wrong tries and those under way stay below the bound (the thing's
  // likewise); beyond that, or beyond `checks_at_once`, Begin waits for one
  // under way to end rather than refuse: a burst of right passwords passes.
  class Try {
   public:
    Try(Try&& other) noexcept;
    Try& operator=(Try&&) = delete;
    Try(const Try&) = delete;
    // Counts a try that was never found right.
    ~Try();
    // False when refused: the try must not be checked.
    bool allowed() const { return owner_ != nullptr; }
    // The try was right: it is not counted, and the client is trusted for
    // the thing.
    void Right();

   private:
    friend class TryLimiter;
    Try(TryLimiter* owner, std::string client, std::string thing, int64_t at);
    TryLimiter* owner_;
    std::string client_;
    std::string thing_;
    int64_t at_;
  };
  Try Begin(const std::string& client, const std::string& thing, int64_t now);

  // Whether the client is over its own count now (refused whatever it tries).
  bool ClientRefused(const std::string& client, int64_t now);
  // Whether a try of the client at the thing would be refused now.
  bool Refused(const std::string& client, const std::string& thing, int64_t now);
  // Seconds from `now` until such a try is no longer refused; 0 when it is not.
  int64_t WaitSeconds(const std::string& client, const std::string& thing, int64_t now);
  // The client's wrong tries in the window, and whether it was right about
  // anything lately: what a queue of tries serves first.
  int WrongOf(const std::string& client, int64_t now);
  bool TrustedAnywhere(const std::string& client, int64_t now);

 private:
  static std::string Pair(const std::string& client, const std::string& thing);
  bool Trusted(const std::string& client, const std::string& thing, int64_t now);
  void CountWrong(const std::string& client, const std::string& thing, int64_t now);
  void Trust(const std::string& client, const std::string& thing, int64_t now);
  void End(const std::string& client, const std::string& thing, int64_t at, bool right);

  const size_t checks_at_once_;
  std::mutex decide_;     // Check's decisions
  std::mutex flight_mu_;  // Begin's decisions and the tries under way
  std::condition_variable ended_;
  std::unordered_map<std::string, int> client_flight_;
  std::unordered_map<std::string, int> thing_flight_;
  NestedCounter clients_;
  WindowCounter things_;
  WindowCounter trusted_pairs_;
  WindowCounter trusted_clients_;
};

}  // namespace karuv::core
