// Wrong passcodes per share: after kMaxWrong of them within kWindowSeconds
// the share takes no passcode, right or wrong, until the oldest of them has
// left the window. Counted per share, not per client address, which a
// reverse proxy hides. Kept in memory; shares whose wrong passcodes have all
// left the window are forgotten.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace karuv::sharing {

enum class Passcode { kAccepted, kWrong, kLocked };

class GuessLimiter {
 public:
  static constexpr int kMaxWrong = 10;
  static constexpr int64_t kWindowSeconds = 600;

  // kLocked without calling `matches` while share `id` is locked at `now`;
  // else `matches()` decides, and a wrong passcode is counted. One decision
  // at a time, so concurrent guesses never pass the bound.
  Passcode Check(int64_t id, int64_t now, const std::function<bool()>& matches);

  // Shares remembered (for tests of the bound).
  size_t size();

 private:
  // The times of the latest wrong passcodes still in the window, oldest first.
  struct Wrong {
    std::array<int64_t, kMaxWrong> at{};
    int count = 0;
  };
  static void Forget(Wrong& w, int64_t now);
  void Prune(int64_t now);

  std::mutex mu_;
  std::unordered_map<int64_t, Wrong> shares_;
  // The map is swept of forgotten shares whenever it reaches this size, which
  // then becomes twice what is left: pruning costs O(1) per entry added.
  size_t prune_at_ = kMinPruneAt;
  static constexpr size_t kMinPruneAt = 64;
};

// The one limiter of the server's visitor routes.
GuessLimiter& VisitorGuesses();

}  // namespace karuv::sharing
