/*
 * Turns away password tries from clients or accounts with too many wrong ones, and ranks the
 * clients waiting for a check. The guards build a client key with ClientAddress and an account
 * key, then ask the one process-wide limiter. Sign-in knows only a name, so KeyOfName swaps it for
 * the key RememberNameKey stored; with an AccountTryKey stored, sign-in and password change share
 * one count.
 */
#include "auth/password_tries.h"

#include <mutex>
#include <unordered_map>

#include "auth/client.h"
#include "core/local_time.h"
#include "core/text.h"
#include "http/peer.h"

namespace karuv::auth {

namespace {

// Names seen at sign-in and the account keys they stood for. Forgetting them
// all at the bound only sends names back to their own count until checked.
constexpr size_t kMaxNames = size_t{1} << 16;
// Guards the map in Names() and must be held for as long as a reference or iterator into it is in
// use.
std::mutex names_mu;
std::unordered_map<std::string, std::string>& Names() {
  static std::unordered_map<std::string, std::string> names;
  return names;
}

std::optional<http::Reply> TooMany() { return http::Msg(-1, kErrTooManyPasswords); }

}  // namespace

core::TryLimiter& PasswordTries() {
  static core::TryLimiter tries(kMaxWrongPasswords, kPasswordWindowSeconds, kPasswordTrustSeconds,
                                kPasswordChecksPerClient, http::NetworkKeys,
                                {kMaxWrongPasswords56, kMaxWrongPasswords48});
  return tries;
}

// The prefixes keep the two kinds apart: account 7 is "u7", while a user named "7" is "n7".
std::string AccountTryKey(int64_t id) { return "u" + std::to_string(id); }

std::string NameTryKey(std::string_view name) { return "n" + std::string(name); }

void RememberNameKey(std::string_view name, const std::string& key) {
  std::lock_guard<std::mutex> lock(names_mu);
  auto& names = Names();
  if (names.size() >= kMaxNames) names.clear();
  names[std::string(name)] = key;
}

std::string KeyOfName(std::string_view name) {
  std::lock_guard<std::mutex> lock(names_mu);
  auto found = Names().find(std::string(name));
  return found != Names().end() ? found->second : NameTryKey(name);
}

bool PasswordTryRefused(const http::Request& req, const std::string& key) {
  return PasswordTries().Refused(ClientAddress(req), key, core::UnixNow());
}

std::optional<http::Reply> SignInTriesGuard(http::Request& req) {
  const std::string name = req.Query("username");
  // Without a name there is no account key to ask about, so the request passes on to the handler.
  if (name.empty()) return std::nullopt;
  return PasswordTryRefused(req, KeyOfName(name)) ? TooMany() : std::nullopt;
}

std::optional<http::Reply> PasswordChangeTriesGuard(http::Request& req) {
  // Needs the user_id that a token guard's verify half writes, so it has to run after that.
  const int64_t id = core::ParseInt(req.user_id).value_or(0);
  return PasswordTryRefused(req, AccountTryKey(id)) ? TooMany() : std::nullopt;
}

http::Lane::Turns PasswordTurns() {
  return {
      [](const http::Request& req) { return ClientAddress(req); },
      [](const std::string& client) {
        const int64_t now = core::UnixNow();
        core::TryLimiter& tries = PasswordTries();
        const int wrong = tries.WrongOf(client, now);
        // No wrong tries gives 0 for a client trusted on some account and 1 for others; one wrong
        // try gives 3, two give 5. A single wrong try thus cancels the advantage of trust.
        return 2 * wrong + (wrong == 0 && tries.TrustedAnywhere(client, now) ? 0 : 1);
      },
      kPasswordChecksPerClient,
  };
}

}  // namespace karuv::auth
