// Tokens of the links handed to an online office viewer: one file's view
// route, for one hour, for the user who asked. They are not access tokens:
// two parts, not three, and signed with a key of their own derived from
// passwordkey, so no token guard or check takes one, and a viewer that
// keeps a link holds nothing else of the user's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::auth {

inline constexpr int64_t kViewTokenLifetime = 3600;
// The query value of a link that carries one.
inline constexpr const char* kViewTokenParam = "viewtoken";

// What a token is bound to: the path without its last segment (the file
// name), e.g. "/d/view/<fileid>".
std::string ViewTarget(std::string_view path);

// A token for `target`, valid until now + kViewTokenLifetime; "" with an
// empty key.
std::string MintViewToken(std::string_view key, std::string_view uid, std::string_view target, int64_t now);

// True with the user id when the token was minted with `key` for `target`
// and has not expired; else false with the refusal text.
bool VerifyViewToken(std::string_view key, std::string_view token, std::string_view target, int64_t now,
                     std::string* uid, std::string* err);

}  // namespace karuv::auth
