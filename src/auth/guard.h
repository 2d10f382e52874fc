// The token guards in front of route groups and the route table's wrappers
// of them, the chunk routes' body limit, the refusal reply, and the token
// check that handlers run themselves.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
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
// The JSON API's: header:Authorization alone. A cookie rides on requests
// that any page of the same site makes (an <img>, a form), so a route that
// reads or changes an account takes the header that only our own scripts set.
const TokenLookup& ApiLookup();
// The routes a browser navigates to for a file's bytes (links, <img>,
// frames): header:Authorization, cookie:token, query:token.
const TokenLookup& FileLookup();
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
// Admits a verified token whose user id is above 0 and names an active user,
// issued no earlier than the user's last password change or reset (the
// account's tokens_after). TokenGuard looks in ApiLookup, FileGuard in
// FileLookup.
GuardPair TokenGuard(std::string key);
GuardPair FileGuard(std::string key);
// The token guard of the view routes an office viewer is handed: a request
// with a view token (auth/view_token.h) is admitted by that token alone,
// bound to the request's path without its name; any other by FileGuard's
// checks.
GuardPair ViewLinkGuard(std::string key);
// TokenGuard's checks, then CheckAuth of the path's rule text.
GuardPair PermissionGuard(std::string key);
// The route with the guard's halves in front of its handler.
http::Route Guarded(const GuardPair& guard, http::Handler handler);

// The route table's guards, made once from the token key: each puts a
// handler behind one of them.
class RouteGuards {
 public:
  explicit RouteGuards(const std::string& key);
  http::Route Token(http::Handler handler) const { return Guarded(token_, std::move(handler)); }
  http::Route Rule(http::Handler handler) const { return Guarded(rule_, std::move(handler)); }
  http::Route File(http::Handler handler) const { return Guarded(file_, std::move(handler)); }
  http::Route View(http::Handler handler) const { return Guarded(view_, std::move(handler)); }

 private:
  GuardPair token_;  // TokenGuard
  GuardPair rule_;   // PermissionGuard
  GuardPair file_;   // FileGuard
  GuardPair view_;   // ViewLinkGuard
};

// The path in lower case without its leading and trailing "/" (up to three levels).
std::string RuleTextOfPath(std::string_view path);

// The token check of handlers: passwordkey read anew, the token found in
// `lookup`, orig_iat within 14 days and not before the user's tokens_after.
// Answers the id and fzid claims.
bool CheckToken(const http::Request& req, const TokenLookup& lookup, std::string* id, std::string* fzid);

// A verified token's claims name an active user whose tokens_after it is not
// older than.
bool TokenHolds(const boost::json::object& claims);

// A password change or reset ends every token of the account issued before
// it: the account's tokens_after becomes the next second, so that a token of
// this very second ends too, and tokens issued from then on carry IssueTime,
// no earlier than it.
int64_t TokensAfterNow();
int64_t IssueTime(int64_t tokens_after);

}  // namespace karuv::auth
