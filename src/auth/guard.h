// The token guards in front of route groups, the refusal reply, and the
// token check that handlers run themselves.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/router.h"

namespace karuv::auth {

inline constexpr const char* kRealm = "karuvspace";

// "source:name" entries, in order: header, query, cookie, param.
using TokenLookup = std::vector<std::pair<std::string, std::string>>;
TokenLookup ParseTokenLookup(std::string_view spec);
// The guards' order: header:Authorization, cookie:token, query:token.
const TokenLookup& GuardLookup();
// The token check's order: header, query, cookie, param.
const TokenLookup& CheckLookup();

// Finds the token in the request; false with the last source's error text.
bool FindToken(const http::Request& req, const TokenLookup& lookup, std::string* token, std::string* err);

// 401/403/500 with WWW-Authenticate "JWT realm=karuvspace" and {"msg","status"}.
http::Reply Unauthorized(unsigned code, std::string_view msg);

// A guard in two halves: `verify` (token lookup, signature, expiry; no I/O)
// runs on the I/O thread, `admit` (database checks) with the handler.
struct GuardPair {
  http::Guard verify;
  http::Guard admit;
};
// Admits a verified token whose user id is above 0 and names an active user.
GuardPair TokenGuard(std::string key);
// The token guard of the view routes an office viewer is handed: a request
// with a view token (auth/view_token.h) is admitted by that token alone,
// bound to the request's path without its name; any other by the token
// guard's checks.
GuardPair ViewLinkGuard(std::string key);
// A verified token, then CheckAuth of the path's rule text.
GuardPair PermissionGuard(std::string key);
// The route with the guard's halves in front of its handler.
http::Route Guarded(const GuardPair& guard, http::Handler handler);
// The path in lower case without its leading and trailing "/" (up to three levels).
std::string RuleTextOfPath(std::string_view path);

// The token check of handlers: passwordkey read anew, the check's lookup
// order, orig_iat within 14 days. Answers the id and fzid claims.
bool CheckToken(const http::Request& req, std::string* id, std::string* fzid);

}  // namespace karuv::auth
