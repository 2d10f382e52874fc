// Wrong passcodes, counted per share and client (auth::ClientAddress) and
// per share: after kMaxWrong of either within kWindowSeconds the client, or
// every client trying that share, gets no passcode of the share compared
// until the oldest of them has left the window. A client that gave the
// share's right passcode lately is never refused for the share's count,
// only for its own, so guessing from elsewhere cannot lock its visitors out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/window_counter.h"

namespace karuv::sharing {

enum class Passcode { kAccepted, kWrong, kLocked };

class GuessLimiter {
 public:
  static constexpr int kMaxWrong = 10;
  static constexpr int64_t kWindowSeconds = 600;
  // How long a right passcode keeps its client trusted for the share.
  static constexpr int64_t kTrustSeconds = 30 * 24 * 3600;

  // kLocked without calling `matches` while `client` or share `id` is
  // locked at `now`; else `matches()` decides, and a wrong passcode is
  // counted. Concurrent guesses never pass the bound.
  Passcode Check(int64_t id, const std::string& client, int64_t now, const std::function<bool()>& matches);
  // Whether `client` is locked out of share `id` at `now`, counting nothing.
  bool Locked(int64_t id, const std::string& client, int64_t now);
  // Seconds a locked client must wait before share `id` compares its passcode.
  int64_t WaitSeconds(int64_t id, const std::string& client, int64_t now);

 private:
  core::TryLimiter tries_{kMaxWrong, kWindowSeconds, kTrustSeconds};
};

// The one limiter of the server's visitor routes.
GuessLimiter& VisitorGuesses();

}  // namespace karuv::sharing
