// Upyun: REST request signing, link tokens, the browser upload configuration
// and a small REST client for the server's own writes.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace karuv::storage::upyun {

inline constexpr std::string_view kDefaultBaseUrl = "https://v0.api.upyun.com";
// Link tokens of every caller live this long.
inline constexpr int64_t kTokenLifetime = 600;
// Transfers: files from this size on go by the resumable upload.
inline constexpr int64_t kResumeThreshold = 10485760;
inline constexpr int64_t kPartSize = 5242880;
inline constexpr int kPartTries = 5;

// The instant in UTC as RFC 1123 with zone "GMT":
// "Tue, 07 Sep 2021 06:30:05 GMT". Independent of the process's TZ.
std::string MakeRFC1123Date(int64_t unix_seconds);

// Upyun's REST authorization: "UPYUN " + key + ":" + Base64(HMAC-SHA1 under
// `secret` of the non-empty ones of method, uri, date, policy, md5 joined
// with "&"). `secret` is Md5s(password) for REST requests.
std::string UpyunSign(std::string_view key, std::string_view secret, std::string_view method, std::string_view uri,
                      std::string_view date, std::string_view policy, std::string_view md5);

// Link token ("_upt") for `object_path` (the key as stored, with any
// processing suffix): 8 hex characters of the MD5 of
// secret&etime&/object_path, then etime = now + lifetime in decimal.
std::string GetUpyunTokenSign(std::string_view secret, std::string_view object_path, int64_t lifetime, int64_t now);
// The same at the current second.
std::string GetUpyunTokenSign(std::string_view secret, std::string_view object_path, int64_t lifetime);

// The uploaded name as the browser upload stores it: bytes outside
// [A-Za-z0-9] and - _ . ~ $ & + : = @ become %XX (upper case), then every
// "+" becomes %20. "a b+c.txt" -> "a%20b%20c.txt".
std::string EscapeName(std::string_view name);
// Decodes %XX escapes as in a URL path segment ("+" stays "+"); a "%" not
// followed by two hex digits is kept as it is. Turns a `savepath` back into
// the object key.
std::string UnescapePath(std::string_view path);

// `upyunconf` of the direct upload start.
struct UpyunConf {
  std::string upyunsign;     // "UPYUN " + operator + ":" + signature
  std::string upyunbaseurl;  // the policy's endpoint
  std::string bucket;        // service name
  std::string savepath;      // the object key, name already escaped
  std::string date;          // the signed date
};
// Signs a browser PUT of `savepath` (an object key whose name part went
// through EscapeName) at `now`. `password` is the policy's plain
// accesskeysecret.
UpyunConf MakeUpyunConf(std::string_view operator_name, std::string_view password, std::string_view bucket,
                        std::string_view endpoint, std::string_view savepath, int64_t now);
// {"upyunsign","upyunbaseurl","bucket","savepath","date"} in that order.
boost::json::object UpyunConfJson(const UpyunConf& conf);

// REST client of one Upyun service, built per request or task.
struct Config {
  std::string bucket;         // service name (policy `bucket`)
  std::string operator_name;  // policy `accesskeyid`
  std::string password;       // policy `accesskeysecret`, plain
  // Scheme and host of the REST API, no trailing "/".
  std::string base_url = std::string(kDefaultBaseUrl);
  // Current Unix second for the Date header; unset: the system clock.
  std::function<int64_t()> clock;
  long timeout_seconds = 300;
};
// Config from the policy. The REST host is Upyun's own, except when the
// policy's endpoint carries a scheme ("http://127.0.0.1:port"), which
// lets tests stand in for the service.
Config ConfigFromPolicy(std::string_view bucket, std::string_view accesskeyid, std::string_view accesskeysecret,
                        std::string_view endpoint);

// Request path of a key: "/" + bucket + "/" + key, every byte outside
// [A-Za-z0-9-_.~/] percent-encoded (upper case). Also the signed uri.
std::string RequestUri(std::string_view bucket, std::string_view key);

// Puts `content` under `key` in one request, with its Content-MD5. An empty
// content_type sends none, and the service picks one by the extension.
bool Put(const Config& cfg, std::string_view key, std::string_view content, std::string_view content_type,
         std::string* err);
// Puts a local file: under kResumeThreshold bytes in one request, else by the
// resumable upload (initiate, parts of kPartSize, complete), each part tried
// up to kPartTries times.
bool PutFile(const Config& cfg, std::string_view key, const std::string& local_path, std::string* err);
// Server-side copy of `source_key` to `dest_key` in the same service.
bool Copy(const Config& cfg, std::string_view source_key, std::string_view dest_key, std::string* err);
// The stored size of `key`, from the x-upyun-file-size header of a HEAD.
bool FileSize(const Config& cfg, std::string_view key, int64_t* size, std::string* err);
// Asynchronous delete (x-upyun-async: true); the service removes it later.
bool Delete(const Config& cfg, std::string_view key, std::string* err);

}  // namespace karuv::storage::upyun
