// Wrong passwords, counted per client (auth::ClientAddress) and per account,
// on every route that checks a password: the sign-in, the password change
// and WebDAV's Basic credentials. Beyond kMaxWrong of either within
// kWindowSeconds the caller is refused without a check until the window
// frees; a client that signed in to the account lately is never refused for
// the account's count. The password routes' lane serves clients in turns,
// those without wrong tries first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/window_counter.h"
#include "http/lane.h"
#include "http/request.h"

namespace karuv::auth {

inline constexpr int kMaxWrongPasswords = 10;
inline constexpr int64_t kPasswordWindowSeconds = 600;
// How long a right password keeps its client trusted for the account.
inline constexpr int64_t kPasswordTrustSeconds = 30 * 24 * 3600;
inline constexpr const char* kErrTooManyPasswords = "登录失败次数过多，请稍后再试";

core::TryLimiter& PasswordTries();

// What the counts are kept under: an account by id, a name no active account
// has by the name itself, so that it answers as a taken one would.
std::string AccountTryKey(int64_t id);
std::string NameTryKey(std::string_view name);

// Pre-guard of the JSON password routes: a client over its count is refused
// at once, on the I/O thread, with {"status":-1,"msg":kErrTooManyPasswords}.
std::optional<http::Reply> PasswordClientGuard(http::Request& req);

// The turns of the password routes' lane: per client, a client that signed
// in lately first, then the others by their wrong tries, fewest first.
http::Lane::Turns PasswordTurns();

}  // namespace karuv::auth
