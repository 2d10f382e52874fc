// AWS Signature Version 4 for S3: canonical request, string to sign, key
// derivation and query-string presigning.
#include <time.h>

#include <algorithm>
#include <map>

#include "core/hash.h"
#include "core/text.h"
#include "storage/kinds/s3/s3.h"

namespace karuv::storage::s3 {

namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trimmed, with each run of blanks made one blank.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The blank is only noted here and written before the next visible character. Leading blanks
      // leave the flag false and trailing ones are never written, so "  a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Credential scope, cut from the date part of amz_date: "20240102T030405Z" with region "us-east-1"
// and service "s3" gives "20240102/us-east-1/s3/aws4_request". Signature takes the same eight
// characters for the key, so scope and key agree on the day.
std::string Scope(const SignInput& in) {
  return in.amz_date.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  return core::PercentEncode(text, keep_slash ? "-_.~/" : "-_.~");
}

std::string AmzDate(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  // UTC whatever the machine's time zone; 0 gives "19700101T000000Z".
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // The order is defined on the encoded bytes, so sorting must follow encoding: "{" becomes "%7B"
  // and sorts before "a", although the raw character sorts after it.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string CanonicalRequest(const SignInput& in, std::string* signed_headers) {
  // Repeated names are joined with "," in the order given.
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : in.headers) {
    std::string name = LowerAscii(CanonicalHeaderValue(k));
    std::string value = CanonicalHeaderValue(v);
    // Lowercased names as map keys give the sorted order the signature needs, and let "X-A: 1" and
    // "x-a: 2" meet in one line, "x-a:1,2".
    auto [it, fresh] = headers.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  std::string canonical_headers;
  std::string names;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!names.empty()) names.push_back(';');
    names += k;
  }
  if (signed_headers) *signed_headers = names;
  // Each header line already ends in a newline, so the one added after canonical_headers leaves
  // the blank line that the format requires before the signed names.
  return in.method + "\n" + in.canonical_uri + "\n" + CanonicalQuery(in.query) + "\n" + canonical_headers + "\n" +
         names + "\n" + in.payload_hash;
}

std::string StringToSign(const SignInput& in, const std::string& canonical_request) {
  return std::string(kAlgorithm) + "\n" + in.amz_date + "\n" + Scope(in) + "\n" + core::Sha256Hex(canonical_request);
}

std::string SigningKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service) {
  // Each step keys the next HMAC with the raw digest bytes; hex text in between would give a
  // different key.
  std::string k = core::HmacSha256("AWS4" + std::string(secret), date8);
  k = core::HmacSha256(k, region);
  k = core::HmacSha256(k, service);
  return core::HmacSha256(k, "aws4_request");
}

std::string Signature(const SignInput& in, std::string_view secret) {
  std::string canonical = CanonicalRequest(in, nullptr);
  std::string key = SigningKey(secret, in.amz_date.substr(0, 8), in.region, in.service);
  return core::HexEncode(core::HmacSha256(key, StringToSign(in, canonical)));
}

std::string AuthorizationHeader(const SignInput& in, std::string_view access_key_id, std::string_view secret) {
  std::string signed_headers;
  CanonicalRequest(in, &signed_headers);
  return std::string(kAlgorithm) + " Credential=" + std::string(access_key_id) + "/" + Scope(in) +
         ", SignedHeaders=" + signed_headers + ", Signature=" + Signature(in, secret);
}

std::string PresignedQuery(SignInput in, std::string_view access_key_id, std::string_view secret,
                           int64_t expires_seconds) {
  std::string signed_headers;
  // Run only for the header names; the query does not affect them, so it may still be incomplete
  // here.
  CanonicalRequest(in, &signed_headers);
  in.query.emplace_back("X-Amz-Algorithm", kAlgorithm);
  in.query.emplace_back("X-Amz-Credential", std::string(access_key_id) + "/" + Scope(in));
  in.query.emplace_back("X-Amz-Date", in.amz_date);
  in.query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  in.query.emplace_back("X-Amz-SignedHeaders", signed_headers);
  // The signature has to cover the five parameters above, so they are added first; X-Amz-Signature
  // follows because it cannot cover itself.
  std::string signature = Signature(in, secret);
  in.query.emplace_back("X-Amz-Signature", signature);
  // Sorting again moves X-Amz-Signature ahead of X-Amz-SignedHeaders.
  return CanonicalQuery(in.query);
}

}  // namespace karuv::storage::s3
