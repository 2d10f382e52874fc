/*
 * Builds the COS request signature and puts it into presigned GET links. Query and header entries
 * are first brought into one canonical form, which feeds both the signed text and the name lists
 * sent beside the signature, so the two agree. PresignGetObjectUrl checks the configuration, signs
 * the plain key with the host header and then writes the encoded key into the link. No state is
 * kept between calls.
 */
#include "storage/kinds/cos/cos.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/text.h"

namespace karuv::storage::cos {

namespace {

// Percent-encoding of everything but RFC 3986 unreserved bytes (and "/"
// when `keep_slash`), upper-case hex: what COS signs and routes.
std::string Encode(std::string_view text, bool keep_slash) {
  return core::PercentEncode(text, keep_slash ? "-_.~/" : "-_.~");
}

// Entries with their names encoded and lower-cased, in name order.
std::vector<std::pair<std::string, std::string>> Canonical(const std::map<std::string, std::string>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : entries) out.emplace_back(core::ToLower(Encode(k, false)), Encode(v, false));
  // The map's order cannot be kept, because lower-casing changes it: "B" sorts before "a", but "b"
  // sorts after "a".
  std::sort(out.begin(), out.end());
  return out;
}

std::string JoinPairs(const std::vector<std::pair<std::string, std::string>>& list) {
  std::string out;
  for (const auto& [k, v] : list) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string JoinNames(const std::vector<std::pair<std::string, std::string>>& list) {
  std::string out;
  for (const auto& entry : list) {
    if (!out.empty()) out.push_back(';');
    out += entry.first;
  }
  return out;
}

}  // namespace

std::string Host(const Config& cfg) { return cfg.bucket + ".cos." + cfg.region + ".myqcloud.com"; }

std::string BaseUrl(const Config& cfg) { return "https://" + Host(cfg); }

std::string EncodeKey(std::string_view key) { return Encode(key, true); }

std::string Authorization(std::string_view secret_id, std::string_view secret_key, std::string_view method,
                          std::string_view pathname, const std::map<std::string, std::string>& query,
                          const std::map<std::string, std::string>& headers, int64_t start, int64_t lifetime) {
  // Start and end in seconds: a start of 1000 with a lifetime of 3600 gives "1000;4600".
  const std::string key_time = std::to_string(start) + ";" + std::to_string(start + lifetime);
  const auto params = Canonical(query);
  const auto heads = Canonical(headers);
  // The signing key depends on the validity period, and its hex text, not the raw digest bytes, is
  // the key of the second HMAC below.
  const std::string sign_key = core::HexEncode(core::HmacSha1(secret_key, key_time));
  std::string format =
      core::ToLower(method) + "\n" + std::string(pathname) + "\n" + JoinPairs(params) + "\n" + JoinPairs(heads) + "\n";
  const std::string string_to_sign = "sha1\n" + key_time + "\n" + core::Sha1s(format) + "\n";
  const std::string signature = core::HexEncode(core::HmacSha1(sign_key, string_to_sign));
  // The period appears here exactly as it was signed; changing either copy in a link makes the
  // signature fail.
  return "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) + "&q-sign-time=" + key_time +
         "&q-key-time=" + key_time + "&q-header-list=" + JoinNames(heads) + "&q-url-param-list=" + JoinNames(params) +
         "&q-signature=" + signature;
}

bool PresignGetObjectUrl(const Config& cfg, std::string_view key, int64_t now, int64_t lifetime, std::string* url,
                         std::string* err) {
  if (cfg.secret_id.empty() || cfg.secret_key.empty()) {
    if (err) *err = "cos: missing SecretId or SecretKey";
    return false;
  }
  if (cfg.bucket.empty() || cfg.region.empty()) {
    if (err) *err = "cos: missing bucket or region";
    return false;
  }
  while (key.starts_with('/')) key.remove_prefix(1);
  // The signature takes the key unencoded while the link carries it encoded. For "//a b.jpg" the
  // slashes are stripped first, then "/a b.jpg" is signed and "/a%20b.jpg" goes into the URL.
  const std::string pathname = "/" + std::string(key);
  const std::string auth =
      Authorization(cfg.secret_id, cfg.secret_key, "get", pathname, {}, {{"host", Host(cfg)}}, now, lifetime);
  *url = BaseUrl(cfg) + "/" + EncodeKey(key) + "?" + auth;
  return true;
}

}  // namespace karuv::storage::cos
