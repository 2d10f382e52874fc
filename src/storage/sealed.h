// Sealing of the policy secrets kept in karuv_ploy (`accesskeysecret`, and
// the OneDrive refresh token in `accesskeyid`): AES-256-GCM under a key
// derived from the settings' passwordkey, stored as
// "sealed1:" + base64(nonce | ciphertext | tag).
//
// Values written before sealing existed carry no prefix and read unchanged;
// they are sealed on their next write. A sealed value that fails
// authentication (wrong passwordkey, edited bytes) is an error, never handed
// out as plain text.
#pragma once

#include <string>
#include <string_view>

namespace karuv::storage {

inline constexpr std::string_view kSealedPrefix = "sealed1:";

bool IsSealed(std::string_view stored);

// The sealed form of `plain` under `passwordkey`. The empty text stays empty,
// so that "not set" (a OneDrive policy before its consent) reads as such.
// False with `err` for an empty passwordkey or a failure of the cipher.
bool Seal(std::string_view passwordkey, std::string_view plain, std::string* out, std::string* err);
// The plain text of `stored`: unsealed when it carries the prefix, else
// `stored` itself. False with `err` when a sealed value does not
// authenticate or is malformed; `out` is then left unchanged.
bool Unseal(std::string_view passwordkey, std::string_view stored, std::string* out, std::string* err);

// The same under the passwordkey of the settings file (conf/setting.json).
// Throw core::SettingsAbandon when the settings file is unusable.
bool SealSecret(std::string_view plain, std::string* out, std::string* err);
bool UnsealSecret(std::string_view stored, std::string* out, std::string* err);

}  // namespace karuv::storage
