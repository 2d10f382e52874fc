#include "sharing/guesses.h"

#include <algorithm>
#include <iterator>

namespace karuv::sharing {

void GuessLimiter::Forget(Wrong& w, int64_t now) {
  int gone = 0;
  while (gone < w.count && now - w.at[gone] >= kWindowSeconds) ++gone;
  if (gone == 0) return;
  std::copy(w.at.begin() + gone, w.at.begin() + w.count, w.at.begin());
  w.count -= gone;
}

void GuessLimiter::Prune(int64_t now) {
  for (auto it = shares_.begin(); it != shares_.end();) {
    Forget(it->second, now);
    it = it->second.count == 0 ? shares_.erase(it) : std::next(it);
  }
  prune_at_ = std::max(kMinPruneAt, 2 * shares_.size());
}

Passcode GuessLimiter::Check(int64_t id, int64_t now, const std::function<bool()>& matches) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = shares_.find(id);
  if (found != shares_.end()) {
    Forget(found->second, now);
    if (found->second.count == kMaxWrong) return Passcode::kLocked;
  }
  if (matches()) return Passcode::kAccepted;
  if (found == shares_.end()) {
    if (shares_.size() >= prune_at_) Prune(now);
    found = shares_.try_emplace(id).first;
  }
  Wrong& w = found->second;
  // Not locked, so the window holds fewer than kMaxWrong.
  w.at[w.count++] = now;
  return Passcode::kWrong;
}

size_t GuessLimiter::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return shares_.size();
}

GuessLimiter& VisitorGuesses() {
  static GuessLimiter limiter;
  return limiter;
}

}  // namespace karuv::sharing
