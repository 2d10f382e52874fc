// Wrong passwords, counted per client (auth::ClientAddress) and per account,
// on every route that checks a password: the sign-in, the password change
// and WebDAV's Basic credentials. Beyond kMaxWrong of either within
// kWindowSeconds the caller is refused without a check until the window
// frees; a client that signed in to the account lately is never refused for
// the account's count. The password routes' lane serves clients in turns,
// those without wrong tries first, a few checks of one client at a time
// (people behind one NAT are one client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/window_counter.h"
#include "http/lane.h"
#include "http/request.h"

namespace karuv::auth {

inline constexpr int kMaxWrongPasswords = 10;
// The same of all the /64s of an IPv6 client's /56, and of its /48.
inline constexpr int kMaxWrongPasswords56 = 30;
inline constexpr int kMaxWrongPasswords48 = 100;
inline constexpr int64_t kPasswordWindowSeconds = 600;
// How long a right password keeps its client trusted for the account.
inline constexpr int64_t kPasswordTrustSeconds = 30 * 24 * 3600;
// Password checks of one client that run at once, on the lane and on any
// route; further ones wait their turn.
inline constexpr size_t kPasswordChecksPerClient = 4;
inline constexpr const char* kErrTooManyPasswords = "登录失败次数过多，请稍后再试";

core::TryLimiter& PasswordTries();

// What the counts are kept under: an account by id, a name no active account
// has by the name itself, so that it answers as a taken one would.
std::string AccountTryKey(int64_t id);
std::string NameTryKey(std::string_view name);
// The account key a sign-in name stood for at its last check (else
// NameTryKey), so that the pre-guards decide without the database.
void RememberNameKey(std::string_view name, const std::string& key);
std::string KeyOfName(std::string_view name);

// Whether the client, or its try at the account `key`, is over its count now.
bool PasswordTryRefused(const http::Request& req, const std::string& key);

// Pre-guards that refuse at once, on the I/O thread, a try over a count
// (the client's, or the account's for a client it does not trust), with
// {"status":-1,"msg":kErrTooManyPasswords}: the sign-in by its name, the
// password change by the signed-in user.
std::optional<http::Reply> SignInTriesGuard(http::Request& req);
std::optional<http::Reply> PasswordChangeTriesGuard(http::Request& req);

// The turns of the password routes' lane: per client (kPasswordChecksPerClient
// at once), a client that signed in lately first, then the others by their
// wrong tries, fewest first.
http::Lane::Turns PasswordTurns();

}  // namespace karuv::auth
