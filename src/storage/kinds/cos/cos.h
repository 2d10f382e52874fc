// Tencent COS request signature (q-sign-algorithm=sha1) and the presigned
// GET links that private COS buckets use for list covers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace karuv::storage::cos {

// Cover links live an hour.
inline constexpr int64_t kCoverLifetime = 3600;

struct Config {
  std::string bucket;      // "name-appid"
  std::string region;      // e.g. "ap-guangzhou"
  std::string secret_id;   // policy `accesskeyid`
  std::string secret_key;  // policy `accesskeysecret`
};

// bucket + ".cos." + region + ".myqcloud.com".
std::string Host(const Config& cfg);
// "https://" + Host(cfg).
std::string BaseUrl(const Config& cfg);

// The COS authorization text
// "q-sign-algorithm=sha1&q-ak=..&q-sign-time=..&q-key-time=..&q-header-list=..
//  &q-url-param-list=..&q-signature=..", valid from `start` for `lifetime`
// seconds. `pathname` is "/" + the key, not encoded. Header and query names
// are matched case-insensitively and lower-cased; values are taken as given.
std::string Authorization(std::string_view secret_id, std::string_view secret_key, std::string_view method,
                          std::string_view pathname, const std::map<std::string, std::string>& query,
                          const std::map<std::string, std::string>& headers, int64_t start, int64_t lifetime);

// Presigned GET of `key` on the bucket's address, host signed, valid from
// `now` for `lifetime` seconds: BaseUrl + "/" + the encoded key + "?" + the
// authorization. False with `err` when a credential or the bucket is missing
// (the cover is then left out).
bool PresignGetObjectUrl(const Config& cfg, std::string_view key, int64_t now, int64_t lifetime, std::string* url,
                         std::string* err);

// Key as COS puts it into a URL path: RFC 3986 unreserved bytes and "/"
// stay, everything else is %XX (upper case).
std::string EncodeKey(std::string_view key);

}  // namespace karuv::storage::cos
