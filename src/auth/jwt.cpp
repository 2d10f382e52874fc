#include "auth/jwt.h"

#include <deque>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/json.h"

namespace karuv::auth {

namespace {

namespace json = boost::json;

// {"alg":"HS256","typ":"JWT"}
constexpr std::string_view kHeaderPart = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// The JWS algorithm names (RFC 7518): a token naming one of them for another
// algorithm than ours is told apart from one naming nothing we know.
bool KnownAlgorithm(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                                                "ES384", "ES512", "PS256", "PS384", "PS512", "none"};
  for (std::string_view k : kKnown) {
    if (alg == k) return true;
  }
  return false;
}

// A part as a JSON object: URL-safe Base64 without padding, then strict JSON
// (valid UTF-8, no trailing bytes).
bool DecodeObjectPart(std::string_view part, json::object* out) {
  std::string bytes;
  if (!core::Base64RawUrlDecode(part, &bytes, nullptr)) return false;
  boost::system::error_code ec;
  json::value v = json::parse(bytes, ec);
  if (ec || !v.is_object()) return false;
  *out = std::move(v.as_object());
  return true;
}

// The refusal of the time claims, empty when they hold. A present claim that
// is no number is refused: this server writes every one as an integer.
std::string TimeClaimsError(const json::object& claims, int64_t now) {
  struct Check {
    std::string_view key;
    bool after_now;  // fails when the claim lies after now (else before it)
    std::string_view text;
  };
  static constexpr Check kChecks[] = {
      {"exp", false, "Token is expired"},
      {"iat", true, "Token used before issued"},
      {"nbf", true, "Token is not valid yet"},
  };
  const double at = static_cast<double>(now);
  for (const Check& c : kChecks) {
    const json::value* v = claims.if_contains(c.key);
    if (v == nullptr) continue;
    if (!v->is_number()) return "token claims are invalid";
    const double t = v->to_number<double>();
    if (c.after_now ? t > at : t < at) return std::string(c.text);
  }
  return {};
}

// The tokens this thread verified last, with their claims: a client sends
// the same token with every request, and its signature and claims need
// checking only once per key; the time claims are read every time.
struct Verified {
  std::string key;
  std::string token;
  json::object claims;
};

std::deque<Verified>& VerifiedHere() {
  thread_local std::deque<Verified> kept;
  return kept;
}

constexpr size_t kVerifiedKept = 8;

// Compared in constant time: a kept token is another client's.
const json::object* VerifiedBefore(std::string_view token, std::string_view key) {
  for (const Verified& v : VerifiedHere()) {
    if (v.token.size() == token.size() && core::ConstantTimeEqual(v.token, token) && v.key == key) return &v.claims;
  }
  return nullptr;
}

void KeepVerified(std::string_view token, std::string_view key, const json::object& claims) {
  std::deque<Verified>& kept = VerifiedHere();
  if (kept.size() == kVerifiedKept) kept.pop_back();
  kept.push_front({std::string(key), std::string(token), claims});
}

}  // namespace

std::string GenerateToken(std::string_view uid, std::string_view fzid, std::string_view key, int64_t now,
                          int64_t timeout, int64_t* exp) {
  if (key.empty()) return "";
  const int64_t expires = now + timeout;
  json::object claims;
  claims["exp"] = expires;
  claims["fzid"] = fzid;
  claims["id"] = uid;
  claims["orig_iat"] = now;
  std::string token(kHeaderPart);
  token.push_back('.');
  token += core::Base64RawUrlEncode(core::JsonEncodeSorted(claims));
  const std::string mac = core::HmacSha256(key, token);
  token.push_back('.');
  token += core::Base64RawUrlEncode(mac);
  if (exp != nullptr) *exp = expires;
  return token;
}

bool ParseToken(std::string_view token, std::string_view key, int64_t now, json::object* claims, std::string* err) {
  if (key.empty()) {
    *err = "secret key is required";
    return false;
  }
  if (const json::object* seen = VerifiedBefore(token, key)) {
    if (std::string e = TimeClaimsError(*seen, now); !e.empty()) {
      *err = std::move(e);
      return false;
    }
    if (claims != nullptr) *claims = *seen;
    err->clear();
    return true;
  }
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    *err = "token contains an invalid number of segments";
    return false;
  }
  const std::string_view signed_part = token.substr(0, dot2);
  const std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sig_part = token.substr(dot2 + 1);

  json::object header;
  if (!DecodeObjectPart(token.substr(0, dot1), &header)) {
    *err = "token header is malformed";
    return false;
  }
  const json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) {
    *err = "signing method (alg) is unspecified.";
    return false;
  }
  if (!KnownAlgorithm(alg->get_string())) {
    *err = "signing method (alg) is unavailable.";
    return false;
  }
  if (alg->get_string() != "HS256") {
    *err = "invalid signing algorithm";
    return false;
  }

  // Only the one spelling this server writes: a signature whose unused bits
  // are set would be a second text for the same token.
  std::string sig;
  if (!core::Base64RawUrlDecode(sig_part, &sig, nullptr) || core::Base64RawUrlEncode(sig) != sig_part) {
    *err = "token signature is malformed";
    return false;
  }
  if (!core::ConstantTimeEqual(sig, core::HmacSha256(key, signed_part))) {
    *err = "signature is invalid";
    return false;
  }

  json::object parsed;
  if (!DecodeObjectPart(claims_part, &parsed)) {
    *err = "token claims are malformed";
    return false;
  }
  if (std::string e = TimeClaimsError(parsed, now); !e.empty()) {
    *err = std::move(e);
    return false;
  }
  KeepVerified(token, key, parsed);
  if (claims != nullptr) *claims = std::move(parsed);
  err->clear();
  return true;
}

}  // namespace karuv::auth
