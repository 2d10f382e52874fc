#include "storage/kinds/oss/oss_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/hash.h"
#include "core/text.h"
#include "http/file_server.h"
#include "storage/file_body.h"

namespace karuv::storage::oss {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' ||
         c == ')';
}

// Query texts keep what encodeURIComponent keeps; object paths also keep "/"
// but escape "'", as the service's SDK writes them.
std::string Percent(std::string_view text, bool path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((IsUnreserved(c) && !(path && c == '\'')) || (path && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// OSS refuses names with a leading "/"; the key is addressed without it.
std::string_view StripLeadingSlashes(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return key;
}

std::string HttpDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string Md5Base64(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest, &len, EVP_md5(), nullptr);
  return core::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string XmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [ent, ch] : kEntities) {
      if (s.substr(i, ent.size()) == ent) {
        out.push_back(ch);
        i += ent.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

// Text of the first <tag> element; the replies used here are flat.
bool XmlText(std::string_view xml, std::string_view tag, std::string* out) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t b = xml.find(open);
  if (b == std::string_view::npos) return false;
  b += open.size();
  size_t e = xml.find(close, b);
  if (e == std::string_view::npos) return false;
  *out = XmlUnescape(xml.substr(b, e - b));
  return true;
}

std::string HeaderValue(const http::FetchResult& res, std::string_view name) {
  std::string lower = core::ToLower(name);
  for (const auto& [k, v] : res.headers) {
    if (core::ToLower(k) == lower) return v;
  }
  return "";
}

bool IsIpv4(std::string_view host) {
  int groups = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view g = host.substr(i, j - i);
    if (g.empty() || g.size() > 3) return false;
    for (char c : g) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(std::string(g)) > 255) return false;
    ++groups;
    i = j + 1;
  }
  return groups == 4;
}

}  // namespace

// ---- Signature pieces ----

std::string EncodeKey(std::string_view key) { return Percent(key, true); }
std::string EncodeQuery(std::string_view text) { return Percent(text, false); }

std::string CanonicalizedResource(std::string_view bucket, std::string_view key,
                                  const Params& params) {
  std::string out = "/";
  out += bucket;
  out += "/";
  out += key;
  if (params.empty()) return out;
  Params sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  char sep = '?';
  for (const auto& [name, value] : sorted) {
    out.push_back(sep);
    out += name;
    if (!value.empty()) {
      out.push_back('=');
      out += value;
    }
    sep = '&';
  }
  return out;
}

std::string CanonicalizedOssHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& [k, v] : headers) {
    std::string lower = core::ToLower(k);
    if (lower.rfind("x-oss-", 0) == 0) picked.emplace_back(lower, std::string(core::Trim(v)));
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : picked) out += k + ":" + v + "\n";
  return out;
}

std::string StringToSign(std::string_view method, std::string_view content_md5,
                         std::string_view content_type, std::string_view date_or_expires,
                         std::string_view canonical_headers, std::string_view canonical_resource) {
  std::string s;
  s += method;
  s += "\n";
  s += content_md5;
  s += "\n";
  s += content_type;
  s += "\n";
  s += date_or_expires;
  s += "\n";
  s += canonical_headers;
  s += canonical_resource;
  return s;
}

std::string Signature(std::string_view secret, std::string_view string_to_sign) {
  return core::Base64Encode(core::HmacSha1(secret, string_to_sign));
}

// ---- Bodies and batches ----

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string CompleteMultipartXml(const std::vector<Part>& parts) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>\n";
  for (const auto& p : parts) {
    xml += "<Part>\n<PartNumber>" + std::to_string(p.part_number) + "</PartNumber>\n<ETag>";
    // Quotes stay literal: ETags carry them.
    for (char c : p.etag) {
      if (c == '&') xml += "&amp;";
      else if (c == '<') xml += "&lt;";
      else if (c == '>') xml += "&gt;";
      else xml.push_back(c);
    }
    xml += "</ETag>\n</Part>\n";
  }
  xml += "</CompleteMultipartUpload>";
  return xml;
}

std::string DeleteObjectsXml(const std::vector<std::string>& keys, bool quiet) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>";
  xml += quiet ? "true" : "false";
  xml += "</Quiet>";
  for (const auto& k : keys) {
    xml += "<Object><Key>" + XmlEscape(StripLeadingSlashes(k)) + "</Key></Object>";
  }
  xml += "</Delete>";
  return xml;
}

std::vector<std::vector<std::string>> SplitBatches(const std::vector<std::string>& keys,
                                                   size_t max) {
  std::vector<std::vector<std::string>> out;
  if (max == 0) return out;
  for (size_t i = 0; i < keys.size(); i += max) {
    out.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(i),
                     keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + max)));
  }
  return out;
}

bool ParseInitiateResult(std::string_view xml, MultipartHandle* out, std::string* err) {
  std::string upload_id;
  if (!XmlText(xml, "UploadId", &upload_id) || upload_id.empty()) {
    *err = "oss: no UploadId in the initiate reply";
    return false;
  }
  std::string bucket, key;
  if (XmlText(xml, "Bucket", &bucket)) out->bucket = bucket;
  if (XmlText(xml, "Key", &key)) out->key = key;
  out->upload_id = upload_id;
  return true;
}

std::string ErrorText(long status, std::string_view body) {
  std::string code, message, request_id;
  XmlText(body, "Code", &code);
  XmlText(body, "Message", &message);
  XmlText(body, "RequestId", &request_id);
  std::string out = "oss: service returned error: StatusCode=" + std::to_string(status);
  if (!code.empty()) out += ", ErrorCode=" + code;
  if (!message.empty()) out += ", ErrorMessage=\"" + message + "\"";
  if (!request_id.empty()) out += ", RequestId=" + request_id;
  return out;
}

// ---- Client ----

bool Client::New(const Config& config, Client* out, std::string* err) {
  std::string_view ep = core::Trim(config.endpoint);
  std::string scheme = "https://";
  if (ep.rfind("http://", 0) == 0) {
    scheme = "http://";
    ep.remove_prefix(7);
  } else if (ep.rfind("https://", 0) == 0) {
    ep.remove_prefix(8);
  }
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  if (ep.empty()) {
    *err = "oss: endpoint is empty";
    return false;
  }
  for (unsigned char c : ep) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) {
      *err = "oss: invalid endpoint";
      return false;
    }
  }
  std::string_view host = ep;
  bool ipv6 = host.front() == '[';
  if (ipv6) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      *err = "oss: invalid endpoint";
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
      *err = "oss: invalid endpoint port";
      return false;
    }
    host = host.substr(0, close + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
        *err = "oss: invalid endpoint port";
        return false;
      }
      host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) {
      *err = "oss: invalid endpoint";
      return false;
    }
  }
  Client c;
  c.config_ = config;
  c.scheme_ = scheme;
  c.host_ = std::string(ep);
  c.path_style_ = ipv6 || IsIpv4(host);
  *out = std::move(c);
  return true;
}

bool Client::CheckBucket(std::string* err) const {
  const std::string& b = config_.bucket;
  if (b.size() < 3 || b.size() > 63) {
    *err = "bucket name " + b + " len is between [3-63],now is " + std::to_string(b.size());
    return false;
  }
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      *err = "bucket name " + b + " can only include lowercase letters, numbers, and -";
      return false;
    }
  }
  if (b.front() == '-' || b.back() == '-') {
    *err = "bucket name " + b + " must start and end with a lowercase letter or number";
    return false;
  }
  return true;
}

std::string Client::BucketBase() const {
  if (path_style_) return scheme_ + host_ + "/" + config_.bucket;
  return scheme_ + config_.bucket + "." + host_;
}

std::string Client::ObjectUrl(std::string_view key) const {
  return BucketBase() + "/" + EncodeKey(StripLeadingSlashes(key));
}

std::string Client::SignUrl(std::string_view method, std::string_view key,
                            int64_t lifetime_seconds, const Params& params, int64_t now) const {
  std::string_view k = StripLeadingSlashes(key);
  std::string expires = std::to_string(now + lifetime_seconds);
  std::string sts = StringToSign(method, "", "", expires, "",
                                 CanonicalizedResource(config_.bucket, k, params));
  std::string url = ObjectUrl(k);
  url += "?OSSAccessKeyId=" + EncodeQuery(config_.accesskeyid);
  url += "&Expires=" + expires;
  url += "&Signature=" + EncodeQuery(Signature(config_.accesskeysecret, sts));
  for (const auto& [name, value] : params) url += "&" + EncodeQuery(name) + "=" + EncodeQuery(value);
  return url;
}

std::string Client::SignPartUrl(const MultipartHandle& handle, int64_t part_number,
                                int64_t lifetime_seconds, int64_t now) const {
  return SignUrl("PUT", handle.key, lifetime_seconds,
                 {{"partNumber", std::to_string(part_number)}, {"uploadId", handle.upload_id}},
                 now);
}

http::FetchRequest Client::MakeRequest(std::string_view method, std::string_view key,
                                       const Params& sub_resources,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::string body, int64_t now) const {
  std::string_view k = StripLeadingSlashes(key);
  std::string date = HttpDate(now);
  std::string content_type, content_md5;
  for (const auto& [name, value] : headers) {
    std::string lower = core::ToLower(name);
    if (lower == "content-type") content_type = value;
    if (lower == "content-md5") content_md5 = value;
  }
  if (!body.empty() && content_md5.empty()) {
    content_md5 = Md5Base64(body);
    headers.emplace_back("Content-MD5", content_md5);
  }
  // Sent explicitly (empty disables libcurl's own), so what is signed is sent.
  bool has_type = false;
  for (const auto& h : headers) has_type = has_type || core::ToLower(h.first) == "content-type";
  if (!has_type) headers.emplace_back("Content-Type", "");
  headers.emplace_back("Date", date);
  headers.emplace_back("x-oss-date", date);
  std::string sts = StringToSign(method, content_md5, content_type, date,
                                 CanonicalizedOssHeaders(headers),
                                 CanonicalizedResource(config_.bucket, k, sub_resources));
  headers.emplace_back("Authorization",
                       "OSS " + config_.accesskeyid + ":" + Signature(config_.accesskeysecret, sts));
  headers.emplace_back("Expect", "");

  http::FetchRequest req;
  req.method = std::string(method);
  req.url = k.empty() ? BucketBase() + "/" : ObjectUrl(k);
  char sep = '?';
  for (const auto& [name, value] : sub_resources) {
    req.url.push_back(sep);
    req.url += EncodeQuery(name);
    if (!value.empty()) req.url += "=" + EncodeQuery(value);
    sep = '&';
  }
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout_seconds = kTimeoutSeconds;
  return req;
}

int64_t Client::Now() const {
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

bool Client::Send(http::FetchRequest req, http::FetchResult* res, std::string* err) const {
  *res = http::Fetch(req);
  if (!res->ok) {
    *err = "oss: " + res->error;
    return false;
  }
  if (res->status < 200 || res->status > 299) {
    *err = ErrorText(res->status, res->body);
    return false;
  }
  return true;
}

bool Client::InitiateMultipartUpload(const std::string& key, MultipartHandle* out,
                                     std::string* err) const {
  http::FetchResult res;
  if (!Send(MakeRequest("POST", key, {{"uploads", ""}},
                        {{"Content-Type", http::ContentTypeByName(key)}}, "", Now()),
            &res, err)) {
    return false;
  }
  MultipartHandle h;
  if (!ParseInitiateResult(res.body, &h, err)) return false;
  h.bucket = h.bucket.empty() ? config_.bucket : h.bucket;
  h.key = key;
  *out = std::move(h);
  return true;
}

bool Client::CompleteMultipartUpload(const MultipartHandle& handle, std::vector<Part> parts,
                                     std::string* err) const {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part& a, const Part& b) { return a.part_number < b.part_number; });
  parts.erase(std::unique(parts.begin(), parts.end(),
                          [](const Part& a, const Part& b) { return a.part_number == b.part_number; }),
              parts.end());
  http::FetchResult res;
  return Send(MakeRequest("POST", handle.key, {{"uploadId", handle.upload_id}},
                          {{"Content-Type", "application/xml"}}, CompleteMultipartXml(parts),
                          Now()),
              &res, err);
}

bool Client::CopyObject(const std::string& source_key, const std::string& key,
                        std::string* err) const {
  std::string source =
      "/" + config_.bucket + "/" + EncodeQuery(StripLeadingSlashes(source_key));
  http::FetchResult res;
  return Send(MakeRequest("PUT", key, {},
                          {{"Content-Type", http::ContentTypeByName(key)},
                           {"x-oss-copy-source", source}},
                          "", Now()),
              &res, err);
}

bool Client::PutObject(const std::string& key, std::string_view content, std::string* err) const {
  http::FetchResult res;
  auto req = MakeRequest("PUT", key, {}, {{"Content-Type", http::ContentTypeByName(key)}},
                         std::string(content), Now());
  req.timeout_seconds = kLongTimeoutSeconds;
  return Send(std::move(req), &res, err);
}

std::vector<DeleteBatch> Client::DeleteObjects(
    const std::vector<std::string>& keys,
    const std::function<void(const std::vector<std::string>&)>& before_send) const {
  std::vector<DeleteBatch> out;
  for (auto& batch : SplitBatches(keys, kMaxDeleteBatch)) {
    if (before_send) before_send(batch);
    DeleteBatch result;
    http::FetchResult res;
    result.ok = Send(MakeRequest("POST", "", {{"delete", ""}},
                                 {{"Content-Type", "application/xml"}},
                                 DeleteObjectsXml(batch, false), Now()),
                     &res, &result.error);
    result.status = res.status;
    result.reply = res.body;
    result.keys = std::move(batch);
    out.push_back(std::move(result));
  }
  return out;
}

bool Client::UploadFile(const std::string& key, const std::string& path,
                        const ProgressListener& listener, std::string* err) const {
  std::mutex mu;
  auto report = [&](ProgressKind kind, int64_t consumed, int64_t total) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mu);
    listener(ProgressEvent{kind, consumed, total});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *err = "stat " + path + ": " + std::strerror(errno);
    return false;
  }
  const int64_t total = st.st_size;
  report(ProgressKind::kStarted, 0, total);
  if (total == 0) {
    if (!PutObject(key, "", err)) {
      report(ProgressKind::kFailed, 0, total);
      return false;
    }
    report(ProgressKind::kCompleted, 0, total);
    return true;
  }

  MultipartHandle handle;
  if (!InitiateMultipartUpload(key, &handle, err)) {
    report(ProgressKind::kFailed, 0, total);
    return false;
  }
  const int64_t count = (total + kPartSize - 1) / kPartSize;
  std::vector<Part> parts(static_cast<size_t>(count));
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::string first_error;
  int64_t consumed = 0;

  auto worker = [&] {
    while (!failed.load()) {
      int64_t index = next.fetch_add(1);
      if (index >= count) return;
      int64_t offset = index * kPartSize;
      int64_t size = std::min(kPartSize, total - offset);
      // Each part goes from the file as it is sent; only its digest is read first.
      http::FileBody part{path, offset, size};
      std::string md5;
      std::string part_err;
      http::FetchResult res;
      if (FileBodyMd5(part, &md5, &part_err)) {
        auto req = MakeRequest("PUT", key,
                               {{"partNumber", std::to_string(index + 1)},
                                {"uploadId", handle.upload_id}},
                               {{"Content-Type", http::ContentTypeByName(key)},
                                {"Content-MD5", core::Base64Encode(md5)}},
                               "", Now());
        req.body_file = std::move(part);
        req.timeout_seconds = kLongTimeoutSeconds;
        Send(std::move(req), &res, &part_err);
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!part_err.empty()) {
        if (!failed.exchange(true)) first_error = part_err;
        return;
      }
      parts[static_cast<size_t>(index)] = Part{index + 1, HeaderValue(res, "ETag")};
      consumed += size;
      if (listener) listener(ProgressEvent{ProgressKind::kData, consumed, total});
    }
  };
  std::vector<std::thread> threads;
  int n_threads = static_cast<int>(std::min<int64_t>(kUploadRoutines, count));
  for (int i = 0; i < n_threads; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  if (failed.load()) {
    // Without a checkpoint the parts can't be resumed; free them at the service.
    http::FetchResult res;
    std::string ignored;
    Send(MakeRequest("DELETE", key, {{"uploadId", handle.upload_id}}, {}, "", Now()), &res,
         &ignored);
    *err = first_error;
    report(ProgressKind::kFailed, consumed, total);
    return false;
  }
  if (!CompleteMultipartUpload(handle, parts, err)) {
    report(ProgressKind::kFailed, consumed, total);
    return false;
  }
  report(ProgressKind::kCompleted, consumed, total);
  return true;
}

}  // namespace karuv::storage::oss
