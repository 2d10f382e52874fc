#include "sharing/guesses.h"

namespace karuv::sharing {

Passcode GuessLimiter::Check(int64_t id, const std::string& client, int64_t now, const std::function<bool()>& matches) {
  const std::string share = std::to_string(id);
  // A visitor's count is its own on each share: typos on one close no other.
  switch (tries_.Check(share + "\n" + client, share, now, matches)) {
    case core::TryLimiter::Outcome::kRight:
      return Passcode::kAccepted;
    case core::TryLimiter::Outcome::kWrong:
      return Passcode::kWrong;
    case core::TryLimiter::Outcome::kRefused:
      break;
  }
  return Passcode::kLocked;
}

bool GuessLimiter::Locked(int64_t id, const std::string& client, int64_t now) {
  const std::string share = std::to_string(id);
  return tries_.Refused(share + "\n" + client, share, now);
}

int64_t GuessLimiter::WaitSeconds(int64_t id, const std::string& client, int64_t now) {
  const std::string share = std::to_string(id);
  return tries_.WaitSeconds(share + "\n" + client, share, now);
}

GuessLimiter& VisitorGuesses() {
  static GuessLimiter limiter;
  return limiter;
}

}  // namespace karuv::sharing
