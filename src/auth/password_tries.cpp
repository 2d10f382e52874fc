#include "auth/password_tries.h"

#include "auth/client.h"
#include "core/local_time.h"

namespace karuv::auth {

core::TryLimiter& PasswordTries() {
  static core::TryLimiter tries(kMaxWrongPasswords, kPasswordWindowSeconds, kPasswordTrustSeconds);
  return tries;
}

std::string AccountTryKey(int64_t id) { return "u" + std::to_string(id); }

std::string NameTryKey(std::string_view name) { return "n" + std::string(name); }

std::optional<http::Reply> PasswordClientGuard(http::Request& req) {
  if (!PasswordTries().ClientRefused(ClientAddress(req), core::UnixNow())) return std::nullopt;
  return http::Msg(-1, kErrTooManyPasswords);
}

http::Lane::Turns PasswordTurns() {
  return {
      [](const http::Request& req) { return ClientAddress(req); },
      [](const std::string& client) {
        const int64_t now = core::UnixNow();
        core::TryLimiter& tries = PasswordTries();
        const int wrong = tries.WrongOf(client, now);
        return 2 * wrong + (wrong == 0 && tries.TrustedAnywhere(client, now) ? 0 : 1);
      },
  };
}

}  // namespace karuv::auth
