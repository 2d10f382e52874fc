/*
 * Decides in two stages whether a request may reach its handler. The verify half finds a token
 * through a lookup list, checks it with ParseToken or VerifyViewToken, and writes the user id into
 * the request. The admit half reads that id back and asks the database whether the account is
 * active and the token not ended. So verify has to run before admit, and Guarded places it in
 * pre_guards for that. CheckToken and TokenHolds repeat the ended test for code that handles
 * tokens itself.
 */
#include "auth/guard.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "auth/jwt.h"
#include "auth/rights.h"
#include "auth/view_token.h"
#include "core/local_time.h"
#include "core/settings.h"
#include "core/text.h"
#include "db/database.h"

namespace karuv::auth {

namespace {

// The account a token names, read on every request from the connection's
// prepared statement: a user disabled or deleted is refused from the next
// request on, and so is a token issued before the account's tokens_after.
struct Holder {
  bool active = false;
  // A Unix second; tokens with an earlier orig_iat are ended. At 0 even a token without orig_iat
  // passes, since IssuedAt then answers 0 and 0 < 0 is false.
  int64_t tokens_after = 0;
  std::string username;
};

// Empty for an id of 0 or below, for a missing row and for an SQLite exception alike. AdmitHolder
// therefore answers 403 when the query fails, instead of letting the request through.
std::optional<Holder> ReadHolder(int64_t uid) {
  if (uid <= 0) return std::nullopt;
  try {
    auto conn = db::Acquire();
    db::Stmt q(conn.get(), "select status,tokens_after,username from karuv_users where id=?");
    q->bind(1, static_cast<int64_t>(uid));
    if (!q->executeStep()) return std::nullopt;
    return Holder{q->getColumn(0).getInt64() == 1, q->getColumn(1).getInt64(), q->getColumn(2).getString()};
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

// The second a token was issued at; 0 when it does not say.
int64_t IssuedAt(const boost::json::object& claims) {
  const boost::json::value* v = claims.if_contains("orig_iat");
  if (v == nullptr || !v->is_number()) return 0;
  boost::system::error_code ec;
  const double t = v->to_number<double>(ec);
  return ec ? 0 : static_cast<int64_t>(t);
}

// A token was ended by a password change or reset after it was issued.
bool Ended(const Holder& h, const boost::json::object& claims) { return IssuedAt(claims) < h.tokens_after; }

constexpr const char* kErrEnded = "登录已失效，请重新登录";

// Verifies the request's token and stores its claims; a refusal otherwise.
std::optional<http::Reply> Authenticate(http::Request& req, const TokenLookup& lookup, const std::string& key) {
  std::string token, err;
  if (!FindToken(req, lookup, &token, &err)) return Unauthorized(401, err);
  boost::json::object claims;
  if (!ParseToken(token, key, core::UnixNow(), &claims, &err)) return Unauthorized(401, err);
  auto id = claims.if_contains("id");
  auto fzid = claims.if_contains("fzid");
  // Both claims are checked before the request is touched, so a refused token leaves user_id, fzid
  // and jwt_payload as they were.
  if (!id || !id->is_string() || !fzid || !fzid->is_string()) return Unauthorized(401, "token claims are invalid");
  req.user_id = std::string(id->as_string());
  req.fzid = std::string(fzid->as_string());
  req.jwt_payload = std::move(claims);
  return std::nullopt;
}

// Text that is no number becomes 0, which ReadHolder turns away without a query.
int64_t UidOf(const http::Request& req) { return core::ParseInt(req.user_id).value_or(0); }

}  // namespace

// The order of the entries is the order of the search in FindToken. An entry without a colon is
// dropped silently.
TokenLookup ParseTokenLookup(std::string_view spec) {
  TokenLookup out;
  for (const auto& entry : core::Split(spec, ',')) {
    std::string_view e = core::Trim(entry);
    size_t colon = e.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(core::Trim(e.substr(0, colon))), std::string(core::Trim(e.substr(colon + 1))));
  }
  return out;
}

const TokenLookup& ApiLookup() {
  static const TokenLookup kLookup = ParseTokenLookup("header:Authorization");
  return kLookup;
}

const TokenLookup& FileLookup() {
  static const TokenLookup kLookup = ParseTokenLookup("header:Authorization,cookie:token,query:token");
  return kLookup;
}

const TokenLookup& CheckLookup() {
  static const TokenLookup kLookup = ParseTokenLookup("header:Authorization,query:token,cookie:token,param:token");
  return kLookup;
}

bool FindToken(const http::Request& req, const TokenLookup& lookup, std::string* token, std::string* err) {
  token->clear();
  std::string last_err;
  // The first source that yields a token wins, and a missing or malformed one only moves the
  // search on. With FileLookup, a bad Authorization header still lets the cookie or query token
  // count; if those are empty too, the error is "query token is empty".
  for (const auto& [source, name] : lookup) {
    if (!token->empty()) break;
    if (source == "header") {
      std::string_view h = req.Header(name);
      if (h.empty()) {
        last_err = "auth header is empty";
        continue;
      }
      size_t blank = h.find(' ');
      // The scheme is compared exactly, so "bearer x" is refused, as is a bare token without a
      // blank.
      if (blank == std::string_view::npos || h.substr(0, blank) != "Bearer") {
        last_err = "auth header is invalid";
        continue;
      }
      *token = std::string(h.substr(blank + 1));
      if (token->empty()) last_err = "auth header is invalid";
    } else if (source == "query") {
      *token = req.Query(name);
      if (token->empty()) last_err = "query token is empty";
    } else if (source == "cookie") {
      *token = req.Cookie(name).value_or("");
      if (token->empty()) last_err = "cookie token is empty";
    } else if (source == "param") {
      *token = req.Param(name);
      if (token->empty()) last_err = "parameter token is empty";
    }
  }
  if (token->empty()) {
    *err = last_err;
    return false;
  }
  return true;
}

http::Reply Unauthorized(unsigned code, std::string_view msg) {
  http::Reply r = http::Msg(static_cast<int>(code), msg, code);
  r.SetHeader("WWW-Authenticate", std::string("JWT realm=") + kRealm);
  return r;
}

namespace {

// Two kinds, so that the route table tells which lookup a route takes.
http::Guard ApiVerifyGuard(std::string key) {
  return [key = std::move(key)](http::Request& req) { return Authenticate(req, ApiLookup(), key); };
}

http::Guard FileVerifyGuard(std::string key) {
  return [key = std::move(key)](http::Request& req) { return Authenticate(req, FileLookup(), key); };
}

// The account of a verified request: active, and its token not ended. A
// request admitted by a view token (no claims) has no issue time to judge.
std::optional<http::Reply> AdmitHolder(const http::Request& req, Holder* out) {
  // The account is judged before the token: a disabled user gets 403 even if the token has ended
  // as well. The holder is handed out only on success.
  std::optional<Holder> h = ReadHolder(UidOf(req));
  if (!h || !h->active) return Unauthorized(403, "您没有访问权限");
  if (!req.jwt_payload.empty() && Ended(*h, req.jwt_payload)) return Unauthorized(401, kErrEnded);
  *out = std::move(*h);
  return std::nullopt;
}

std::optional<http::Reply> AdmitActiveUser(http::Request& req) {
  Holder h;
  return AdmitHolder(req, &h);
}

}  // namespace

GuardPair TokenGuard(std::string key) { return {ApiVerifyGuard(std::move(key)), AdmitActiveUser}; }

GuardPair FileGuard(std::string key) { return {FileVerifyGuard(std::move(key)), AdmitActiveUser}; }

GuardPair ViewLinkGuard(std::string key) {
  return {[key = std::move(key)](http::Request& req) -> std::optional<http::Reply> {
            const std::string view = req.Query(kViewTokenParam);
            // The view parameter decides the path alone. If it is present but does not verify, the
            // request is refused even when it also carries a good cookie or header.
            if (view.empty()) return Authenticate(req, FileLookup(), key);
            std::string uid, err;
            if (!VerifyViewToken(key, view, ViewTarget(req.path), core::UnixNow(), &uid, &err))
              return Unauthorized(401, err);
            // Only user_id is set here; fzid and jwt_payload stay unfilled, so a handler behind
            // this guard can't count on them.
            req.user_id = std::move(uid);
            return std::nullopt;
          },
          AdmitActiveUser};
}

GuardPair PermissionGuard(std::string key) {
  return {ApiVerifyGuard(std::move(key)), [](http::Request& req) -> std::optional<http::Reply> {
            Holder h;
            // Calls AdmitHolder directly, not AdmitActiveUser, because the rule check needs the
            // username that the latter throws away.
            if (auto refusal = AdmitHolder(req, &h)) return refusal;
            if (!RulesAdmit(UidOf(req), h.username, RuleTextOfPath(req.path))) {
              return Unauthorized(403, "您没有访问权限");
            }
            return std::nullopt;
          }};
}

http::Route Guarded(const GuardPair& guard, http::Handler handler) {
  http::Route route{{guard.admit}, std::move(handler), false};
  route.pre_guards.push_back(guard.verify);
  return route;
}

// Each guard holds its own copy of the key. A passwordkey changed later does not reach them,
// whereas CheckToken reads the setting on each call.
RouteGuards::RouteGuards(const std::string& key)
    : token_(TokenGuard(key)), rule_(PermissionGuard(key)), file_(FileGuard(key)), view_(ViewLinkGuard(key)) {}

// "/API/File/List/7" splits into "", "api", "file", "list" and "7" and gives "api/file/list".
// Piece 0 is the text before the leading slash, and pieces past index 3 are ignored, so deeper
// paths share one rule.
std::string RuleTextOfPath(std::string_view path) {
  auto pieces = core::Split(core::ToLower(path), '/');
  std::string out;
  if (pieces.size() >= 2) out = pieces[1];
  for (size_t i = 2; i < pieces.size() && i <= 3; ++i) {
    if (pieces[i].empty()) continue;
    out += "/" + pieces[i];
  }
  return out;
}

bool CheckToken(const http::Request& req, const TokenLookup& lookup, std::string* id, std::string* fzid) {
  auto key = core::GetSettingText("passwordkey");
  if (!key || key->empty()) return false;
  std::string token, err;
  if (!FindToken(req, lookup, &token, &err)) return false;
  boost::json::object claims;
  int64_t now = core::UnixNow();
  if (!ParseToken(token, *key, now, &claims, &err)) return false;
  auto* iat = claims.if_contains("orig_iat");
  // Stricter than IssuedAt: a token without a numeric orig_iat is refused outright here.
  if (!iat || !iat->is_number()) return false;
  boost::system::error_code ec;
  double v = iat->to_number<double>(ec);
  // The limit is 14 * 24 * 3600 = 1209600 seconds. A token exactly that old still passes; one
  // second older fails.
  if (ec || static_cast<int64_t>(v) < now - kTokenMaxRefresh) return false;
  auto* idv = claims.if_contains("id");
  auto* fz = claims.if_contains("fzid");
  if (!idv || !idv->is_string() || !fz || !fz->is_string()) return false;
  // The callers judge a disabled or missing account themselves.
  std::optional<Holder> h = ReadHolder(core::ParseInt(idv->as_string()).value_or(0));
  // An empty holder passes, also when the read failed, so a true answer does not prove that the
  // account exists.
  if (h && Ended(*h, claims)) return false;
  *id = std::string(idv->as_string());
  *fzid = std::string(fz->as_string());
  return true;
}

// Takes claims that ParseToken has already accepted; signature and expiry are not looked at again.
// Unlike CheckToken, it answers false when the account can't be read.
bool TokenHolds(const boost::json::object& claims) {
  const boost::json::value* id = claims.if_contains("id");
  if (id == nullptr || !id->is_string()) return false;
  std::optional<Holder> h = ReadHolder(core::ParseInt(id->as_string()).value_or(0));
  return h && h->active && !Ended(*h, claims);
}

// A change at second 1000 stores 1001, so a token issued at 1000 is ended because 1000 < 1001.
int64_t TokensAfterNow() { return core::UnixNow() + 1; }

// A sign-in still within second 1000 gets 1001 as its issue time and is not ended. ParseToken
// compares iat with the clock, not orig_iat, so a token stamped one second ahead is not refused
// for it.
int64_t IssueTime(int64_t tokens_after) { return std::max(core::UnixNow(), tokens_after); }

}  // namespace karuv::auth
