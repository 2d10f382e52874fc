/*
 * Mints and checks the signed links for a viewer. A token is the encoded JSON claims, a dot and an
 * HMAC over that encoded text; MintViewToken builds it and VerifyViewToken recomputes the
 * signature before it decodes a claim. Both must be given the same key and a target cut by the
 * same rule, which ViewTarget supplies.
 */
#include "auth/view_token.h"

#include <boost/json.hpp>

#include "core/hash.h"
#include "core/json.h"

namespace karuv::auth {

namespace {

namespace json = boost::json;

constexpr std::string_view kUse = "view";

std::string SigningKey(std::string_view key) { return core::HmacSha256(key, "karuv view link"); }

std::string Signature(std::string_view key, std::string_view payload) {
  return core::Base64RawUrlEncode(core::HmacSha256(SigningKey(key), payload));
}

bool Refuse(std::string* err, const char* text) {
  *err = text;
  return false;
}

}  // namespace

std::string ViewTarget(std::string_view path) {
  const size_t slash = path.rfind('/');
  // A path without a slash gives an empty target.
  return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash));
}

std::string MintViewToken(std::string_view key, std::string_view uid, std::string_view target, int64_t now) {
  if (key.empty()) return "";
  json::object claims;
  claims["exp"] = now + kViewTokenLifetime;
  claims["id"] = uid;
  claims["path"] = target;
  claims["use"] = kUse;
  const std::string payload = core::Base64RawUrlEncode(core::JsonEncodeSorted(claims));
  return payload + "." + Signature(key, payload);
}

bool VerifyViewToken(std::string_view key, std::string_view token, std::string_view target, int64_t now,
                     std::string* uid, std::string* err) {
  if (key.empty()) return Refuse(err, "secret key is required");
  // Exactly one dot is accepted, so a token of three parts is refused here.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return Refuse(err, "view token is malformed");
  }
  const std::string_view payload = token.substr(0, dot);
  // The signature covers the payload as sent, so the JSON parser below sees only text signed with
  // this key.
  if (!core::ConstantTimeEqual(token.substr(dot + 1), Signature(key, payload))) {
    return Refuse(err, "signature is invalid");
  }
  std::string bytes;
  if (!core::Base64RawUrlDecode(payload, &bytes, nullptr)) return Refuse(err, "view token is malformed");
  boost::system::error_code ec;
  json::value v = json::parse(bytes, ec);
  if (ec || !v.is_object()) return Refuse(err, "view token is malformed");
  const json::object& claims = v.as_object();
  const json::value* use = claims.if_contains("use");
  const json::value* path = claims.if_contains("path");
  const json::value* id = claims.if_contains("id");
  const json::value* exp = claims.if_contains("exp");
  if (!use || !use->is_string() || use->get_string() != kUse || !id || !id->is_string() || !exp || !exp->is_int64()) {
    return Refuse(err, "view token is malformed");
  }
  if (!path || !path->is_string() || path->get_string() != target) return Refuse(err, "view token is for another file");
  // The last second still counts: minted at 1000, a token passes at 4600 and is refused at 4601.
  if (exp->get_int64() < now) return Refuse(err, "Token is expired");
  *uid = std::string(id->get_string());
  return true;
}

}  // namespace karuv::auth
