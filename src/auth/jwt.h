// HS256 access tokens in compact form.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::auth {

inline constexpr int64_t kTokenTimeout = 7 * 24 * 3600;
inline constexpr int64_t kTokenMaxRefresh = 14 * 24 * 3600;

// A signed token with the claims exp, fzid, id, orig_iat (keys sorted).
// An empty key signs nothing: "" is answered.
std::string GenerateToken(std::string_view uid, std::string_view fzid, std::string_view key,
                          int64_t now, int64_t timeout, int64_t* exp);

// Verifies a compact token at Unix second `now`. On failure answers false
// with the refusal text ("token contains an invalid number of segments",
// "signing method (alg) is unavailable.", "invalid signing algorithm",
// "Token is expired", "signature is invalid", decoder texts, ...).
// An empty key verifies nothing.
bool ParseToken(std::string_view token, std::string_view key, int64_t now,
                boost::json::object* claims, std::string* err);

}  // namespace karuv::auth
