/*
 * Limits how often something may happen per key within a sliding window, and builds a limiter of
 * wrong tries on that. WindowCounter keeps the event times of its keys under one mutex,
 * NestedCounter passes events on to further WindowCounters for wider keys, and TryLimiter combines
 * such counters for clients, things and recent successes. A try goes either through Check, which
 * decides and tests in one step, or through Begin, whose Try reports to End when it is destroyed
 * or told Right. Times come from the caller, in the unit of the window; no clock is read here.
 */
#include "core/window_counter.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace karuv::core {

namespace {
// The floor for both the sweep threshold and max_keys, so that a small map is not swept at nearly
// every new key.
constexpr size_t kMinPruneAt = 64;
}  // namespace

// A limit below 1 is raised to 1, so a key without events is never full; TryAdd and WaitSeconds
// rely on that.
WindowCounter::WindowCounter(int limit, int64_t window_seconds, size_t max_keys)
    : limit_(std::max(1, limit)),
      window_(window_seconds),
      max_keys_(std::max(kMinPruneAt, max_keys)),
      prune_at_(kMinPruneAt) {}

// Stops at the first event still in the window, so the times have to be oldest first. With a
// window of 60, an event at 100 counts at 159 and is gone at 160.
void WindowCounter::Forget(Times& t, int64_t now) const {
  auto kept = std::find_if(t.begin(), t.end(), [&](int64_t at) { return now - at < window_; });
  t.erase(t.begin(), kept);
}

// Runs under the caller's lock and can erase any key, so iterators and references into the map
// must not be carried across it.
void WindowCounter::Prune(int64_t now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    Forget(it->second, now);
    it = it->second.empty() ? keys_.erase(it) : std::next(it);
  }
  if (keys_.size() >= max_keys_) {
    // Still full of live keys: the least recently counted quarter goes.
    std::vector<std::pair<int64_t, const std::string*>> newest;
    newest.reserve(keys_.size());
    // The sweep above left no key without events, so back() is valid.
    for (const auto& [key, times] : keys_) newest.emplace_back(times.back(), &key);
    // With max_keys_ at 65536 and as many live keys, 65536 - 49152 = 16384 go, which makes room
    // for that many new keys before the next sweep.
    const size_t drop = keys_.size() - max_keys_ * 3 / 4;
    std::nth_element(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(drop), newest.end());
    // The names are copied because `newest` points at the map's own keys, which erase destroys.
    std::vector<std::string> gone;
    gone.reserve(drop);
    for (size_t i = 0; i < drop; ++i) gone.push_back(*newest[i].second);
    for (const std::string& key : gone) keys_.erase(key);
  }
  // 100 keys left put the next sweep at 200, which spreads its cost over the new keys; the cap
  // keeps the map from growing past max_keys_.
  prune_at_ = std::min(max_keys_, std::max(kMinPruneAt, 2 * keys_.size()));
}

// The caller holds mu_ and adds an event at once, as a new key starts empty. The sweep comes
// before the insertion, so it cannot drop the new key.
WindowCounter::Times& WindowCounter::Entry(const std::string& key, int64_t now) {
  auto found = keys_.find(key);
  if (found != keys_.end()) {
    Forget(found->second, now);
    return found->second;
  }
  if (keys_.size() >= prune_at_) Prune(now);
  return keys_[key];
}

int WindowCounter::Count(const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = keys_.find(key);
  if (found == keys_.end()) return 0;
  Forget(found->second, now);
  return static_cast<int>(found->second.size());
}

bool WindowCounter::TryAdd(const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  {
    // Fullness is decided before Entry, so a refusal neither inserts nor sweeps. The inner scope
    // ends `found` before Entry can invalidate it.
    auto found = keys_.find(key);
    if (found != keys_.end()) {
      Forget(found->second, now);
      if (static_cast<int>(found->second.size()) >= limit_) return false;
    }
  }
  Entry(key, now).push_back(now);
  return true;
}

void WindowCounter::Add(const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Times& t = Entry(key, now);
  if (static_cast<int>(t.size()) >= limit_) t.erase(t.begin());
  // A clock moved back still keeps the times in order.
  t.insert(std::upper_bound(t.begin(), t.end(), now), now);
}

void WindowCounter::Remove(const std::string& key, int64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = keys_.find(key);
  if (found == keys_.end()) return;
  Times& t = found->second;
  // An event that has expired or been pushed out is not found and nothing changes; of several at
  // the same time one goes.
  auto it = std::find(t.begin(), t.end(), at);
  if (it != t.end()) t.erase(it);
  if (t.empty()) keys_.erase(found);
}

// With a limit of 3, a window of 60 and events at 10, 20 and 30, the wait at 40 is 10 + 60 - 40 =
// 30.
int64_t WindowCounter::WaitSeconds(const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = keys_.find(key);
  if (found == keys_.end()) return 0;
  Times& t = found->second;
  Forget(t, now);
  if (static_cast<int>(t.size()) < limit_) return 0;
  // Room comes when the one that makes the count full leaves the window.
  return std::max<int64_t>(1, t[t.size() - static_cast<size_t>(limit_)] + window_ - now);
}

size_t WindowCounter::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.size();
}

NestedCounter::NestedCounter(int limit, int64_t window_seconds, Wider wider, std::vector<int> wider_limits)
    : own_(limit, window_seconds), wider_(std::move(wider)) {
  for (const int l : wider_limits) levels_.push_back(std::make_unique<WindowCounter>(l, window_seconds));
}

bool NestedCounter::Full(const std::string& key, int64_t now) {
  if (own_.Full(key, now)) return true;
  if (!wider_) return false;
  const std::vector<std::string> keys = wider_(key);
  // Keys and levels are paired by place; a surplus on either side is ignored.
  for (size_t i = 0; i < keys.size() && i < levels_.size(); ++i) {
    if (levels_[i]->Full(keys[i], now)) return true;
  }
  return false;
}

// All or nothing: when level 1 is full, the event is taken back from level 0 and then from the key
// itself, so a refused event uses up no room.
bool NestedCounter::TryAdd(const std::string& key, int64_t now) {
  if (!own_.TryAdd(key, now)) return false;
  if (!wider_) return true;
  const std::vector<std::string> keys = wider_(key);
  for (size_t i = 0; i < keys.size() && i < levels_.size(); ++i) {
    if (levels_[i]->TryAdd(keys[i], now)) continue;
    while (i-- > 0) levels_[i]->Remove(keys[i], now);
    own_.Remove(key, now);
    return false;
  }
  return true;
}

void NestedCounter::Add(const std::string& key, int64_t now) {
  own_.Add(key, now);
  if (!wider_) return;
  const std::vector<std::string> keys = wider_(key);
  for (size_t i = 0; i < keys.size() && i < levels_.size(); ++i) levels_[i]->Add(keys[i], now);
}

void NestedCounter::Remove(const std::string& key, int64_t at) {
  own_.Remove(key, at);
  if (!wider_) return;
  const std::vector<std::string> keys = wider_(key);
  for (size_t i = 0; i < keys.size() && i < levels_.size(); ++i) levels_[i]->Remove(keys[i], at);
}

int64_t NestedCounter::WaitSeconds(const std::string& key, int64_t now) {
  int64_t wait = own_.WaitSeconds(key, now);
  if (!wider_) return wait;
  const std::vector<std::string> keys = wider_(key);
  for (size_t i = 0; i < keys.size() && i < levels_.size(); ++i)
    wait = std::max(wait, levels_[i]->WaitSeconds(keys[i], now));
  return wait;
}

TryLimiter::TryLimiter(int max_wrong, int64_t window_seconds, int64_t trust_seconds, size_t checks_at_once,
                       NestedCounter::Wider wider, std::vector<int> wider_max_wrong)
    : checks_at_once_(std::max<size_t>(1, checks_at_once)),
      clients_(max_wrong, window_seconds, std::move(wider), std::move(wider_max_wrong)),
      things_(max_wrong, window_seconds),
      trusted_pairs_(1, trust_seconds),
      trusted_clients_(1, trust_seconds) {}

// The newline keeps "ab" with "c" apart from "a" with "bc".
std::string TryLimiter::Pair(const std::string& client, const std::string& thing) {
  std::string pair;
  pair.reserve(client.size() + 1 + thing.size());
  pair.append(client).push_back('\n');
  pair.append(thing);
  return pair;
}

bool TryLimiter::Trusted(const std::string& client, const std::string& thing, int64_t now) {
  return trusted_pairs_.Count(Pair(client, thing), now) > 0;
}

void TryLimiter::CountWrong(const std::string& client, const std::string& thing, int64_t now) {
  clients_.Add(client, now);
  things_.Add(thing, now);
}

// Both trust counters have a limit of 1, so a new success replaces the last one and trust runs
// anew from it.
void TryLimiter::Trust(const std::string& client, const std::string& thing, int64_t now) {
  trusted_pairs_.Add(Pair(client, thing), now);
  trusted_clients_.Add(client, now);
}

// `matches` runs with decide_ held, so it must not call Check on the same limiter. A refused try
// is not counted, and a right one leaves earlier wrong ones standing.
TryLimiter::Outcome TryLimiter::Check(const std::string& client, const std::string& thing, int64_t now,
                                      const std::function<bool()>& matches) {
  std::lock_guard<std::mutex> lock(decide_);
  if (clients_.Full(client, now)) return Outcome::kRefused;
  if (!Trusted(client, thing, now) && things_.Full(thing, now)) return Outcome::kRefused;
  if (matches()) {
    Trust(client, thing, now);
    return Outcome::kRight;
  }
  CountWrong(client, thing, now);
  return Outcome::kWrong;
}

TryLimiter::Try::Try(TryLimiter* owner, std::string client, std::string thing, int64_t at)
    : owner_(owner), client_(std::move(client)), thing_(std::move(thing)), at_(at) {}

// The moved-from Try loses its owner, so its destructor does nothing and the try ends once.
TryLimiter::Try::Try(Try&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      client_(std::move(other.client_)),
      thing_(std::move(other.thing_)),
      at_(other.at_) {}

TryLimiter::Try::~Try() {
  if (owner_ != nullptr) owner_->End(client_, thing_, at_, false);
}

void TryLimiter::Try::Right() {
  if (owner_ == nullptr) return;
  // The owner is cleared before End, so the destructor does not count the same try as wrong.
  std::exchange(owner_, nullptr)->End(client_, thing_, at_, true);
}

void TryLimiter::End(const std::string& client, const std::string& thing, int64_t at, bool right) {
  std::lock_guard<std::mutex> lock(flight_mu_);
  // Counted before it leaves the tries under way, so that no decision in
  // between sees it in neither.
  if (right) {
    Trust(client, thing, at);
  } else {
    CountWrong(client, thing, at);
  }
  // A key is erased when its number reaches 0, so these maps hold only keys with tries under way.
  for (auto [flight, key] : {std::pair{&client_flight_, &client}, std::pair{&thing_flight_, &thing}}) {
    auto it = flight->find(*key);
    if (it != flight->end() && --it->second <= 0) flight->erase(it);
  }
  // Waiters may stand for different clients and things; waking just one could pick one that still
  // has no room.
  ended_.notify_all();
}

// Can block, so a thread that already holds a Try may end up waiting for its own. The Try keeps a
// plain pointer to the limiter and must not outlive it.
TryLimiter::Try TryLimiter::Begin(const std::string& client, const std::string& thing, int64_t now) {
  std::unique_lock<std::mutex> lock(flight_mu_);
  const auto under_way = [](const std::unordered_map<std::string, int>& flight, const std::string& key) {
    auto it = flight.find(key);
    return it == flight.end() ? 0 : it->second;
  };
  // Each wake starts the decision over, since the try that ended may have filled a count or earned
  // trust.
  for (;;) {
    if (clients_.Full(client, now)) return Try(nullptr, client, thing, now);
    const bool trusted = Trusted(client, thing, now);
    if (!trusted && things_.Full(thing, now)) return Try(nullptr, client, thing, now);
    const int own = under_way(client_flight_, client);
    bool room = static_cast<size_t>(own) < checks_at_once_;
    if (!trusted) {
      // With a limit of 5, 3 wrong and 1 under way, 3 + 1 < 5 lets another start; the next finds 3
      // + 2 = 5 and waits, because both failing would fill the count.
      room = room && clients_.Count(client, now) + own < clients_.limit() &&
             things_.Count(thing, now) + under_way(thing_flight_, thing) < things_.limit();
    }
    if (room) {
      ++client_flight_[client];
      ++thing_flight_[thing];
      return Try(this, client, thing, now);
    }
    ended_.wait(lock);
  }
}

bool TryLimiter::ClientRefused(const std::string& client, int64_t now) { return clients_.Full(client, now); }

bool TryLimiter::Refused(const std::string& client, const std::string& thing, int64_t now) {
  return clients_.Full(client, now) || (things_.Full(thing, now) && !Trusted(client, thing, now));
}

// Follows the rule of Refused: trust sets aside the thing's wait but not the client's own, and
// otherwise the longer one decides.
int64_t TryLimiter::WaitSeconds(const std::string& client, const std::string& thing, int64_t now) {
  const int64_t own = clients_.WaitSeconds(client, now);
  if (Trusted(client, thing, now)) return own;
  return std::max(own, things_.WaitSeconds(thing, now));
}

// Counts the client's own key only, not its wider keys.
int TryLimiter::WrongOf(const std::string& client, int64_t now) { return clients_.Count(client, now); }

bool TryLimiter::TrustedAnywhere(const std::string& client, int64_t now) {
  return trusted_clients_.Count(client, now) > 0;
}

}  // namespace karuv::core
