/*
 * Builds time-limited Qiniu links without a request: the deadline is appended first, the whole
 * link is signed, and the token goes last.
 */
#include "storage/kinds/qiniu/qiniu.h"

#include "core/hash.h"
#include "core/text.h"

namespace karuv::storage::qiniu {

std::string DownloadToken(std::string_view access_key, std::string_view secret_key, std::string_view link) {
  return std::string(access_key) + ":" + core::Base64UrlEncode(core::HmacSha1(secret_key, link));
}

std::string PrivateDownloadUrl(std::string_view link, std::string_view access_key, std::string_view secret_key,
                               int64_t deadline) {
  std::string signed_link(link);
  // A cover link already carries its processing query and gets "&e="; a link without a query gets
  // "?e=".
  signed_link += signed_link.find('?') == std::string::npos ? "?e=" : "&e=";
  signed_link += std::to_string(deadline);
  return signed_link + "&token=" + DownloadToken(access_key, secret_key, signed_link);
}

std::string PrivateCoverLink(std::string_view base, std::string_view key, std::string_view access_key,
                             std::string_view secret_key, int64_t deadline) {
  std::string link(base);
  // Encoded before signing, because the token covers the exact link text and a raw "?" in the key
  // would start the query early.
  link += "/" + EncodeKey(key) + "?" + std::string(kCoverProcess);
  return PrivateDownloadUrl(link, access_key, secret_key, deadline);
}

std::string EncodeKey(std::string_view key) { return core::PercentEncode(key, "-._~!$&'()*+,;=:@/"); }

}  // namespace karuv::storage::qiniu
