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
std::string GenerateToken(std::string_view uid, std::string_view fzid, std::string_view key, int64_t now,
                          int64_t timeout, int64_t* exp);

// Verifies a compact token at Unix second `now`: three parts of URL-safe
// Base64 without padding, the header and claims JSON objects. On failure
// answers false with the refusal text, checked in this order:
// "token contains an invalid number of segments", "token header is
// malformed", "signing method (alg) is unspecified." (no alg text),
// "signing method (alg) is unavailable." (no JWS name), "invalid signing
// algorithm" (not HS256), "token signature is malformed", "signature is
// invalid", "token claims are malformed", then the time claims: "Token is
// expired" (exp before now), "Token used before issued" (iat after now),
// "Token is not valid yet" (nbf after now), "token claims are invalid" (one
// of them no number). An empty key verifies nothing ("secret key is required").
bool ParseToken(std::string_view token, std::string_view key, int64_t now, boost::json::object* claims,
                std::string* err);

}  // namespace karuv::auth
