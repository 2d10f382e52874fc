/*
 * Gates passcode comparisons with window counters keyed by share or by share and client, all
 * behind one mutex. Check asks LockedNow first, runs the caller's comparison only when that lets
 * it through, then books the result. Locked and WaitSeconds read the same counters and add
 * nothing.
 */
#include "sharing/guesses.h"

#include <algorithm>

namespace karuv::sharing {

namespace {

// A visitor's count is its own on each share: typos on one close no other.
std::string PairKey(const std::string& share, const std::string& client) { return share + "\n" + client; }

}  // namespace

bool GuessLimiter::LockedNow(const std::string& share, const std::string& pair, int64_t now) {
  if (pairs_.Full(pair, now)) return true;
  // Asked after the client's own count and before the share's, so a right passcode lifts only the
  // share-wide locks.
  if (trusted_.Count(pair, now) > 0) return false;
  if (shares_minute_.Full(share, now)) return true;
  return shares_.Full(share, now) && pairs_recent_.Full(pair, now);
}

// `matches` runs with decide_ held, so it must not call back into this limiter.
Passcode GuessLimiter::Check(int64_t id, const std::string& client, int64_t now, const std::function<bool()>& matches) {
  const std::string share = std::to_string(id);
  const std::string pair = PairKey(share, client);
  std::lock_guard<std::mutex> lock(decide_);
  if (LockedNow(share, pair, now)) return Passcode::kLocked;
  if (matches()) {
    trusted_.Add(pair, now);
    return Passcode::kAccepted;
  }
  pairs_.Add(pair, now);
  pairs_recent_.Add(pair, now);
  shares_.Add(share, now);
  shares_minute_.Add(share, now);
  return Passcode::kWrong;
}

bool GuessLimiter::Locked(int64_t id, const std::string& client, int64_t now) {
  const std::string share = std::to_string(id);
  std::lock_guard<std::mutex> lock(decide_);
  return LockedNow(share, PairKey(share, client), now);
}

int64_t GuessLimiter::WaitSeconds(int64_t id, const std::string& client, int64_t now) {
  const std::string share = std::to_string(id);
  const std::string pair = PairKey(share, client);
  std::lock_guard<std::mutex> lock(decide_);
  int64_t wait = pairs_.WaitSeconds(pair, now);
  if (trusted_.Count(pair, now) > 0) return wait;
  wait = std::max(wait, shares_minute_.WaitSeconds(share, now));
  if (shares_.Full(share, now) && pairs_recent_.Full(pair, now)) {
    // Both counts must be full to lock, so the first to free ends it: waits of 400 and 90 seconds
    // give 90.
    wait = std::max(wait, std::min(shares_.WaitSeconds(share, now), pairs_recent_.WaitSeconds(pair, now)));
  }
  return wait;
}

GuessLimiter& VisitorGuesses() {
  static GuessLimiter limiter;
  return limiter;
}

}  // namespace karuv::sharing
