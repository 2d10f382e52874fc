/*
 * Talks to the Upyun REST service: stores, copies, measures and deletes files, and builds the
 * signatures and tokens that others use to reach it directly. Put, PutFile, Copy, FileSize and
 * Delete go through Send, which signs and performs one request, and then through Check, which
 * turns the result into true or an error text. PutFile sends small files in one request and larger
 * ones in stages: initiate, numbered parts, complete. No state is kept between calls; what a
 * request needs comes from the Config passed in and the clock.
 */
#include "storage/kinds/upyun/upyun.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "core/files.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "core/tables.h"
#include "core/text.h"
#include "http/fetch.h"
#include "storage/file_body.h"

namespace karuv::storage::upyun {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char so that bytes above 0x7F index the table correctly: 0xE4 gives c >> 4 =
// 14 and c & 15 = 4, hence "%E4".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool IsAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Returns -1 for a character that is not a hex digit, which UnescapePath uses to leave a broken
// escape alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int64_t Now(const Config& cfg) { return cfg.clock ? cfg.clock() : core::UnixNow(); }

// Header names are compared without regard to case and the first match wins. A missing header and
// an empty one both give "", so callers cannot tell them apart.
std::string HeaderValue(const http::FetchResult& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (core::ToLower(k) == core::ToLower(name)) return v;
  }
  return "";
}

// One signed REST request. `md5` is the hex Content-MD5 of the body, or
// empty. A `file` region is sent in place of `body`.
http::FetchResult Send(const Config& cfg, std::string_view method, std::string_view key, std::string body,
                       std::string_view md5, std::vector<std::pair<std::string, std::string>> headers,
                       std::optional<http::FileBody> file = std::nullopt) {
  // The same escaped path goes into the URL and into the signature; if the two differed, the
  // service would compute another signature and refuse the request.
  const std::string uri = RequestUri(cfg.bucket, key);
  // Taken once, because the Date header must be the very string that was signed. Each call to Send
  // reads the clock again, so a retry carries a fresh date.
  const std::string date = MakeRFC1123Date(Now(cfg));
  http::FetchRequest req;
  req.method = std::string(method);
  req.url = cfg.base_url + uri;
  req.timeout_seconds = cfg.timeout_seconds;
  req.headers.emplace_back("Date", date);
  // The signing key is the MD5 of the password, not the password itself. An empty md5 is left out
  // of the signed text, matching the missing Content-MD5 header below.
  req.headers.emplace_back("Authorization",
                           UpyunSign(cfg.operator_name, core::Md5s(cfg.password), method, uri, date, "", md5));
  if (!md5.empty()) req.headers.emplace_back("Content-MD5", std::string(md5));
  bool has_type = false;
  for (const auto& h : headers) has_type = has_type || core::ToLower(h.first) == "content-type";
  // An empty value keeps libcurl from adding its form content type and
  // from waiting for "100 Continue".
  if (!has_type) headers.emplace_back("Content-Type", "");
  headers.emplace_back("Expect", "");
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  req.body_file = std::move(file);
  return http::Fetch(req);
}

// Separates a transport failure (res.ok false, no usable status) from an answer outside 200-299,
// so an unfollowed redirect counts as a failure too. At most 512 bytes of the reply go into the
// message, and err may be null.
bool Check(const http::FetchResult& res, std::string_view what, std::string* err) {
  if (!res.ok) {
    if (err) *err = "upyun " + std::string(what) + ": " + res.error;
    return false;
  }
  if (res.status < 200 || res.status >= 300) {
    if (err) {
      *err = "upyun " + std::string(what) + ": HTTP " + std::to_string(res.status);
      if (!res.body.empty()) *err += " " + res.body.substr(0, 512);
    }
    return false;
  }
  return true;
}

std::string ExtensionType(std::string_view key) {
  size_t slash = key.rfind('/');
  // Only the last path segment is searched for a dot, so "v1.2/readme" has no extension, while
  // "a/Photo.JPG" is looked up as "jpg".
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return core::GetContentType("");
  return core::GetContentType(core::ToLower(name.substr(dot + 1)));
}

}  // namespace

std::string MakeRFC1123Date(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // Day and month names come from the tables above, not from strftime, so the process locale
  // cannot change the header. 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string UpyunSign(std::string_view key, std::string_view secret, std::string_view method, std::string_view uri,
                      std::string_view date, std::string_view policy, std::string_view md5) {
  std::string text;
  for (std::string_view part : {method, uri, date, policy, md5}) {
    // An empty field is dropped together with its separator: PUT, "/b/k" and a date, with no
    // policy or md5, sign as "PUT&/b/k&" plus the date.
    if (part.empty()) continue;
    if (!text.empty()) text.push_back('&');
    text.append(part);
  }
  return "UPYUN " + std::string(key) + ":" + core::Base64Encode(core::HmacSha1(secret, text));
}

// The token is eight hex digits from the middle of an MD5, followed by the expiry time in clear:
// now 1000 and lifetime 600 end in "1600". The expiry is also part of the hashed text, so changing
// it invalidates the token. object_path is given without its leading "/", which is added here.
std::string GetUpyunTokenSign(std::string_view secret, std::string_view object_path, int64_t lifetime, int64_t now) {
  const std::string etime = std::to_string(now + lifetime);
  std::string text(secret);
  text += "&" + etime + "&/";
  text.append(object_path);
  return core::Md5s(text).substr(12, 8) + etime;
}

std::string GetUpyunTokenSign(std::string_view secret, std::string_view object_path, int64_t lifetime) {
  return GetUpyunTokenSign(secret, object_path, lifetime, core::UnixNow());
}

// For a single name, not a path, since "/" is escaped as well. A space and a "+" both come out as
// "%20", so "a b+c/d" gives "a%20b%20c%2Fd".
std::string EscapeName(std::string_view name) {
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  out.reserve(name.size() * 3);
  for (unsigned char c : name) {
    if (IsAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      if (c == '+') {
        out += "%20";
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string UnescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Decodes in one pass: "%2541" gives "%41", not "A". A "%" without two hex digits after it is
    // copied as it stands, so "100%" survives.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = HexValue(path[i + 1]);
      int lo = HexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

UpyunConf MakeUpyunConf(std::string_view operator_name, std::string_view password, std::string_view bucket,
                        std::string_view endpoint, std::string_view savepath, int64_t now) {
  UpyunConf conf;
  conf.date = MakeRFC1123Date(now);
  const std::string uri = "/" + std::string(bucket) + "/" + std::string(savepath);
  // Covers a PUT of exactly this path. savepath is signed as given, without the escaping or slash
  // stripping of RequestUri. The date is returned beside the signature because the signature holds
  // only with that same date.
  conf.upyunsign = UpyunSign(operator_name, core::Md5s(password), "PUT", uri, conf.date, "", "");
  conf.upyunbaseurl = std::string(endpoint);
  conf.bucket = std::string(bucket);
  conf.savepath = std::string(savepath);
  return conf;
}

boost::json::object UpyunConfJson(const UpyunConf& conf) {
  boost::json::object o;
  o["upyunsign"] = conf.upyunsign;
  o["upyunbaseurl"] = conf.upyunbaseurl;
  o["bucket"] = conf.bucket;
  o["savepath"] = conf.savepath;
  o["date"] = conf.date;
  return o;
}

Config ConfigFromPolicy(std::string_view bucket, std::string_view accesskeyid, std::string_view accesskeysecret,
                        std::string_view endpoint) {
  Config cfg;
  cfg.bucket = std::string(bucket);
  cfg.operator_name = std::string(accesskeyid);
  cfg.password = std::string(accesskeysecret);
  // An endpoint without a scheme is not used, and base_url keeps its default. Trailing slashes are
  // cut because RequestUri starts with one.
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    cfg.base_url = std::string(endpoint);
  }
  return cfg;
}

// Escapes the key byte by byte but keeps "/" as separator: bucket "b" and key "/a b.txt" give
// "/b/a%20b.txt". The bucket is inserted unescaped.
std::string RequestUri(std::string_view bucket, std::string_view key) {
  // Upyun paths are rooted at the service: a key that starts with "/" (empty
  // policy path) names the same file without it.
  while (key.starts_with('/')) key.remove_prefix(1);
  std::string out = "/" + std::string(bucket) + "/";
  for (unsigned char c : key) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

bool Put(const Config& cfg, std::string_view key, std::string_view content, std::string_view content_type,
         std::string* err) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  // Sent as Content-MD5 and signed, so the service can check the body it receives. Empty content
  // has a digest too.
  const std::string md5 = core::Md5s(content);
  return Check(Send(cfg, "PUT", key, std::string(content), md5, std::move(headers)), "put", err);
}

bool PutFile(const Config& cfg, std::string_view key, const std::string& local_path, std::string* err) {
  int64_t size = 0;
  std::string why;
  if (!RegularFileSize(local_path, &size, &why)) {
    if (err) *err = why;
    return false;
  }
  // The content goes from the file as it is sent, never held in memory.
  if (size < kResumeThreshold) {
    http::FileBody whole{local_path, 0, size};
    std::string md5;
    if (!FileBodyMd5(whole, &md5, &why)) {
      if (err) *err = why;
      return false;
    }
    // FileBodyMd5 yields the raw digest, while the header and the signature take hex.
    const std::string hex = core::HexEncode(md5);
    return Check(Send(cfg, "PUT", key, "", hex, {}, std::move(whole)), "put", err);
  }

  // The initiate stage announces the total size, part size and type without a body; the uuid in
  // its reply ties the later stages together.
  http::FetchResult res = Send(cfg, "PUT", key, "", "",
                               {{"X-Upyun-Multi-Stage", "initiate"},
                                {"X-Upyun-Multi-Length", std::to_string(size)},
                                {"X-Upyun-Multi-Part-Size", std::to_string(kPartSize)},
                                {"X-Upyun-Multi-Type", ExtensionType(key)}});
  if (!Check(res, "initiate", err)) return false;
  const std::string uuid = HeaderValue(res, "X-Upyun-Multi-Uuid");
  if (uuid.empty()) {
    if (err) *err = "upyun initiate: no X-Upyun-Multi-Uuid in the reply";
    return false;
  }

  // Rounds up, so a file one byte longer than two parts gets three, with ids 0 to 2; the last
  // holds the single byte that std::min leaves.
  const int64_t parts = (size + kPartSize - 1) / kPartSize;
  for (int64_t id = 0; id < parts; ++id) {
    const int64_t offset = id * kPartSize;
    const http::FileBody part{local_path, offset, std::min(kPartSize, size - offset)};
    std::string last_err;
    bool sent = false;
    // Retries follow at once, up to kPartTries attempts in all. The part is copied into each Send,
    // so every attempt covers the same region. When all fail, the last error is reported and the
    // complete stage is never sent.
    for (int attempt = 0; attempt < kPartTries && !sent; ++attempt) {
      sent = Check(Send(cfg, "PUT", key, "", "",
                        {{"X-Upyun-Multi-Stage", "upload"},
                         {"X-Upyun-Multi-Uuid", uuid},
                         {"X-Upyun-Part-Id", std::to_string(id)}},
                        part),
                   "upload part " + std::to_string(id), &last_err);
    }
    if (!sent) {
      if (err) *err = last_err;
      return false;
    }
  }
  return Check(Send(cfg, "PUT", key, "", "", {{"X-Upyun-Multi-Stage", "complete"}, {"X-Upyun-Multi-Uuid", uuid}}),
               "complete", err);
}

bool Copy(const Config& cfg, std::string_view source_key, std::string_view dest_key, std::string* err) {
  // The request is addressed to the destination; the source travels in a header as a
  // bucket-rooted, escaped path, with no body.
  return Check(Send(cfg, "PUT", dest_key, "", "", {{"X-Upyun-Copy-Source", RequestUri(cfg.bucket, source_key)}}),
               "copy", err);
}

bool FileSize(const Config& cfg, std::string_view key, int64_t* size, std::string* err) {
  http::FetchResult res = Send(cfg, "HEAD", key, "", "", {});
  if (!Check(res, "head", err)) return false;
  const std::optional<int64_t> n = core::ParseInt(HeaderValue(res, "x-upyun-file-size"));
  // Zero is a valid size; a missing, unreadable or negative value is an error, and *size is then
  // left untouched.
  if (!n || *n < 0) {
    if (err) *err = "upyun head: no x-upyun-file-size in the reply";
    return false;
  }
  *size = *n;
  return true;
}

bool Delete(const Config& cfg, std::string_view key, std::string* err) {
  // Asks for asynchronous deletion, so true means the service accepted the request, not that the
  // file is already gone.
  return Check(Send(cfg, "DELETE", key, "", "", {{"x-upyun-async", "true"}}), "delete", err);
}

}  // namespace karuv::storage::upyun
