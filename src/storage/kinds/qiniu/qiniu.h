// Qiniu private download links, signed by the server itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::storage::qiniu {

inline constexpr std::string_view kCoverProcess = "imageView2/2/w/250/q/75";
inline constexpr int64_t kCoverLifetime = 600;

// Qiniu download token for `link` (which already ends in "e=" + deadline):
// access_key + ":" + URL-safe Base64 (padding kept) of HMAC-SHA1(secret, link).
std::string DownloadToken(std::string_view access_key, std::string_view secret_key, std::string_view link);

// link + ("&" or "?") + "e=" + deadline + "&token=" + DownloadToken.
// `link` is used exactly as given.
std::string PrivateDownloadUrl(std::string_view link, std::string_view access_key, std::string_view secret_key,
                               int64_t deadline);

// Private cover of `key`: base + "/" + the key in URL form + "?" +
// kCoverProcess + "&e=" + deadline + "&token=" + token. `base` is the
// bucket's public base (domain, or "https://" + bucket + "." + endpoint);
// the caller takes `deadline` = now + kCoverLifetime once per listing.
std::string PrivateCoverLink(std::string_view base, std::string_view key, std::string_view access_key,
                             std::string_view secret_key, int64_t deadline);

// Key as a URL path: RFC 3986 path characters (unreserved, sub-delims,
// ":" "@") and "/" stay; "%", "?", "#", blanks, other bytes become %XX.
// A key of plain path characters is unchanged, as it is stored.
std::string EncodeKey(std::string_view key);

}  // namespace karuv::storage::qiniu
