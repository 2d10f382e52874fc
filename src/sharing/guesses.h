// Wrong passcodes, counted per share and client (auth::ClientAddress) and
// per share. A client has at most kMaxWrong on a share within kWindowSeconds;
// a share at most kMaxWrongPerMinute within a minute, past which it compares
// no passcode of a client that has not given its right one lately, until
// the minute frees. Once a share has had kMaxWrong within kWindowSeconds it
// is being guessed: until that count frees, a client with a wrong try on it
// in the window gets no further passcode compared, while a client new to
// it still has its one try. So a visitor with the right passcode gets in
// within a minute of the last burst of guesses, one address cannot keep a
// share closed, and the share sees at most kMaxWrongPerMinute guesses a
// minute from however many clients. A client that gave the right passcode
// lately is never refused for the share's counts, only for its own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/window_counter.h"

namespace karuv::sharing {

enum class Passcode { kAccepted, kWrong, kLocked };

class GuessLimiter {
 public:
  static constexpr int kMaxWrong = 10;
  static constexpr int64_t kWindowSeconds = 600;
  static constexpr int kMaxWrongPerMinute = 10;
  static constexpr int64_t kMinuteSeconds = 60;
  // How long a right passcode keeps its client trusted for the share.
  static constexpr int64_t kTrustSeconds = 30 * 24 * 3600;

  // kLocked without calling `matches` while `client` is locked out of share
  // `id` at `now`; else `matches()` decides, and a wrong passcode is
  // counted. Concurrent guesses never pass the bounds.
  Passcode Check(int64_t id, const std::string& client, int64_t now, const std::function<bool()>& matches);
  // Whether `client` is locked out of share `id` at `now`, counting nothing.
  bool Locked(int64_t id, const std::string& client, int64_t now);
  // Seconds a locked client must wait before share `id` compares its passcode.
  int64_t WaitSeconds(int64_t id, const std::string& client, int64_t now);

 private:
  bool LockedNow(const std::string& share, const std::string& pair, int64_t now);

  std::mutex decide_;
  core::WindowCounter pairs_{kMaxWrong, kWindowSeconds};
  core::WindowCounter pairs_recent_{1, kWindowSeconds};  // a wrong try in the window
  core::WindowCounter shares_{kMaxWrong, kWindowSeconds};
  core::WindowCounter shares_minute_{kMaxWrongPerMinute, kMinuteSeconds};
  core::WindowCounter trusted_{1, kTrustSeconds};
};

// The one limiter of the server's visitor routes.
GuessLimiter& VisitorGuesses();

}  // namespace karuv::sharing
