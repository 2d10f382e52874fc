#include "storage/kinds/obs/obs_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/hash.h"
#include "core/text.h"
#include "http/file_server.h"
#include "storage/file_body.h"

namespace karuv::storage::obs {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Percent(std::string_view text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Query names that OBS counts as sub-resources of the signed resource.
bool IsSignedParam(std::string_view name) {
  static const char* const kNames[] = {
      "acl", "append", "attname", "backtosource", "cors", "delete", "deletebucket",
      "directcoldaccess", "encryption", "lifecycle", "location", "logging", "metadata", "modify",
      "name", "notification", "partnumber", "policy", "position", "quota", "rename",
      "replication", "requestpayment", "response-cache-control", "response-content-disposition",
      "response-content-encoding", "response-content-language", "response-content-type",
      "response-expires", "restore", "storageclass", "storageinfo", "storagepolicy", "tagging",
      "torrent", "truncate", "uploadid", "uploads", "versionid", "versioning", "versions",
      "website", "x-image-process", "x-image-save-bucket", "x-image-save-object",
      "x-oss-process"};
  std::string lower = core::ToLower(name);
  if (lower.rfind("x-obs-", 0) == 0) return true;
  for (const char* n : kNames) {
    if (lower == n) return true;
  }
  return false;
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

// Splits "host[:port]"; the signed URLs name the port, as OBS's own SDKs do.
std::string HostWithPort(const std::string& host, const std::string& scheme) {
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (has_port) return host;
  return host + (scheme == "http://" ? ":80" : ":443");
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
  out += EncodeKey(key);
  Params signed_params;
  for (const auto& p : params) {
    if (IsSignedParam(p.first)) signed_params.push_back(p);
  }
  std::stable_sort(signed_params.begin(), signed_params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  char sep = '?';
  for (const auto& [name, value] : signed_params) {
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

std::string CanonicalizedObsHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& [k, v] : headers) {
    std::string lower = core::ToLower(k);
    if (lower.rfind("x-obs-", 0) != 0) continue;
    picked.emplace_back(lower, lower.rfind("x-obs-meta-", 0) == 0 ? std::string(core::Trim(v)) : v);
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

// ---- Bodies, batches, checkpoint ----

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string CompleteMultipartXml(const std::vector<Part>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    xml += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>" +
           XmlEscape(p.etag) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  return xml;
}

std::string DeleteObjectsXml(const std::vector<std::string>& keys, bool quiet) {
  std::string xml = "<Delete><Quiet>";
  xml += quiet ? "true" : "false";
  xml += "</Quiet>";
  for (const auto& k : keys) xml += "<Object><Key>" + XmlEscape(k) + "</Key></Object>";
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
    *err = "obs: no UploadId in the initiate reply";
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
  std::string out = "obs: service returned error: Status=" + std::to_string(status);
  if (!code.empty()) out += ", Code=" + code;
  if (!message.empty()) out += ", Message=" + message;
  if (!request_id.empty()) out += ", RequestId=" + request_id;
  return out;
}

std::string CheckpointJson(const Checkpoint& cp) {
  boost::json::array parts;
  for (const auto& p : cp.parts) {
    parts.push_back(boost::json::object{{"part_number", p.part_number}, {"etag", p.etag}});
  }
  boost::json::object o{{"bucket", cp.bucket},       {"key", cp.key},
                        {"path", cp.path},           {"file_size", cp.file_size},
                        {"file_mtime", cp.file_mtime}, {"part_size", cp.part_size},
                        {"upload_id", cp.upload_id}, {"parts", std::move(parts)}};
  return boost::json::serialize(o);
}

bool ParseCheckpoint(std::string_view json, Checkpoint* out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.as_object();
  auto text = [&](const char* name, std::string* dst) {
    const auto* f = o.if_contains(name);
    if (!f || !f->is_string()) return false;
    *dst = std::string(f->as_string());
    return true;
  };
  auto number = [&](const char* name, int64_t* dst) {
    const auto* f = o.if_contains(name);
    if (!f || !f->is_int64()) return false;
    *dst = f->as_int64();
    return true;
  };
  Checkpoint cp;
  if (!text("bucket", &cp.bucket) || !text("key", &cp.key) || !text("path", &cp.path) ||
      !text("upload_id", &cp.upload_id) || !number("file_size", &cp.file_size) ||
      !number("file_mtime", &cp.file_mtime) || !number("part_size", &cp.part_size)) {
    return false;
  }
  const auto* parts = o.if_contains("parts");
  if (!parts || !parts->is_array()) return false;
  for (const auto& p : parts->as_array()) {
    if (!p.is_object()) return false;
    const auto* n = p.as_object().if_contains("part_number");
    const auto* e = p.as_object().if_contains("etag");
    if (!n || !n->is_int64() || !e || !e->is_string()) return false;
    cp.parts.push_back(Part{n->as_int64(), std::string(e->as_string())});
  }
  *out = std::move(cp);
  return true;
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
    *err = "endpoint is not set";
    return false;
  }
  for (unsigned char c : ep) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) {
      *err = "obs: invalid endpoint";
      return false;
    }
  }
  std::string_view host = ep;
  bool ipv6 = host.front() == '[';
  if (ipv6) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      *err = "obs: invalid endpoint";
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
      *err = "obs: invalid endpoint port";
      return false;
    }
    host = host.substr(0, close + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
        *err = "obs: invalid endpoint port";
        return false;
      }
      host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) {
      *err = "obs: invalid endpoint";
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

std::string Client::BucketBase() const {
  if (path_style_) return scheme_ + host_ + "/" + config_.bucket;
  return scheme_ + config_.bucket + "." + host_;
}

std::string Client::ObjectUrl(std::string_view key) const {
  return BucketBase() + "/" + EncodeKey(key);
}

std::string Client::CreateSignedUrl(std::string_view method, std::string_view key,
                                    int64_t lifetime_seconds, const Params& params,
                                    int64_t now) const {
  std::string expires = std::to_string(now + lifetime_seconds);
  std::string sts = StringToSign(method, "", "", expires, "",
                                 CanonicalizedResource(config_.bucket, key, params));
  Params query = params;
  query.emplace_back("AccessKeyId", config_.accesskeyid);
  query.emplace_back("Expires", expires);
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string host = path_style_ ? HostWithPort(host_, scheme_) + "/" + config_.bucket
                                 : HostWithPort(config_.bucket + "." + host_, scheme_);
  std::string url = scheme_ + host + "/" + EncodeKey(key) + "?";
  for (const auto& [name, value] : query) {
    url += Percent(name, true);
    if (!value.empty()) url += "=" + Percent(value, true);
    url += "&";
  }
  url += "Signature=" + Percent(Signature(config_.accesskeysecret, sts), true);
  return url;
}

std::string Client::SignPartUrl(const MultipartHandle& handle, int64_t part_number,
                                int64_t lifetime_seconds, int64_t now) const {
  return CreateSignedUrl("PUT", handle.key, lifetime_seconds,
                         {{"uploadId", handle.upload_id}, {"partNumber", std::to_string(part_number)}},
                         now);
}

http::FetchRequest Client::MakeRequest(std::string_view method, std::string_view key,
                                       const Params& sub_resources,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::string body, int64_t now) const {
  std::string date = HttpDate(now);
  std::string content_type, content_md5;
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    std::string lower = core::ToLower(name);
    if (lower == "content-type") {
      content_type = value;
      has_type = true;
    }
    if (lower == "content-md5") content_md5 = value;
  }
  if (!body.empty() && content_md5.empty()) {
    content_md5 = Md5Base64(body);
    headers.emplace_back("Content-MD5", content_md5);
  }
  // Sent explicitly (empty disables libcurl's own), so what is signed is sent.
  if (!has_type) headers.emplace_back("Content-Type", "");
  headers.emplace_back("Date", date);
  std::string sts = StringToSign(method, content_md5, content_type, date,
                                 CanonicalizedObsHeaders(headers),
                                 CanonicalizedResource(config_.bucket, key, sub_resources));
  headers.emplace_back("Authorization",
                       "OBS " + config_.accesskeyid + ":" + Signature(config_.accesskeysecret, sts));
  headers.emplace_back("Expect", "");

  http::FetchRequest req;
  req.method = std::string(method);
  req.url = ObjectUrl(key);
  char sep = '?';
  for (const auto& [name, value] : sub_resources) {
    req.url.push_back(sep);
    req.url += Percent(name, true);
    if (!value.empty()) req.url += "=" + Percent(value, true);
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
    *err = "obs: " + res->error;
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

bool Client::CompleteMultipartUpload(const MultipartHandle& handle, const std::vector<Part>& parts,
                                     std::string* err) const {
  http::FetchResult res;
  return Send(MakeRequest("POST", handle.key, {{"uploadId", handle.upload_id}},
                          {{"Content-Type", "application/xml"}}, CompleteMultipartXml(parts),
                          Now()),
              &res, err);
}

bool Client::CopyObject(const std::string& source_key, const std::string& key,
                        std::string* err) const {
  http::FetchResult res;
  return Send(MakeRequest("PUT", key, {},
                          {{"Content-Type", http::ContentTypeByName(key)},
                           {"x-obs-copy-source", "/" + config_.bucket + "/" + EncodeKey(source_key)}},
                          "", Now()),
              &res, err);
}

bool Client::PutObject(const std::string& key, std::string_view content, std::string* err) const {
  http::FetchResult res;
  return Send(MakeRequest("PUT", key, {}, {{"Content-Type", http::ContentTypeByName(key)}},
                          std::string(content), Now()),
              &res, err);
}

std::vector<DeleteBatch> Client::DeleteObjects(const std::vector<std::string>& keys) const {
  std::vector<DeleteBatch> out;
  for (auto& batch : SplitBatches(keys, kMaxDeleteBatch)) {
    DeleteBatch result;
    http::FetchResult res;
    result.ok = Send(MakeRequest("POST", "", {{"delete", ""}},
                                 {{"Content-Type", "application/xml"}},
                                 DeleteObjectsXml(batch, true), Now()),
                     &res, &result.error);
    result.status = res.status;
    result.reply = res.body;
    result.keys = std::move(batch);
    out.push_back(std::move(result));
  }
  return out;
}

namespace {

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << data;
    f.flush();
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

bool Client::UploadFile(const std::string& key, const std::string& path, std::string* err) const {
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
  const std::string record_path = path + kCheckpointSuffix;
  if (total == 0) {
    std::remove(record_path.c_str());
    return PutObject(key, "", err);
  }

  Checkpoint cp;
  std::string saved;
  bool resumed = ReadWholeFile(record_path, &saved) && ParseCheckpoint(saved, &cp) &&
                 cp.bucket == config_.bucket && cp.key == key && cp.path == path &&
                 cp.file_size == total && cp.file_mtime == static_cast<int64_t>(st.st_mtime) &&
                 cp.part_size == kPartSize && !cp.upload_id.empty();
  if (!resumed) {
    MultipartHandle h;
    if (!InitiateMultipartUpload(key, &h, err)) return false;
    cp = Checkpoint{config_.bucket, key, path, total, static_cast<int64_t>(st.st_mtime),
                    kPartSize, h.upload_id, {}};
    if (!WriteFileAtomically(record_path, CheckpointJson(cp))) {
      *err = "write " + record_path + ": " + std::strerror(errno);
      return false;
    }
  }

  const int64_t count = (total + kPartSize - 1) / kPartSize;
  std::map<int64_t, std::string> done;
  for (const auto& p : cp.parts) {
    if (p.part_number >= 1 && p.part_number <= count && !p.etag.empty()) done[p.part_number] = p.etag;
  }
  std::vector<int64_t> todo;
  for (int64_t n = 1; n <= count; ++n) {
    if (!done.count(n)) todo.push_back(n);
  }

  std::mutex mu;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string first_error;
  const MultipartHandle handle{config_.bucket, key, cp.upload_id};
  auto worker = [&] {
    while (!failed.load()) {
      size_t i = next.fetch_add(1);
      if (i >= todo.size()) return;
      int64_t number = todo[i];
      int64_t offset = (number - 1) * kPartSize;
      int64_t size = std::min(kPartSize, total - offset);
      // Each part goes from the file as it is sent; only its digest is read first.
      http::FileBody part{path, offset, size};
      std::string md5;
      std::string part_err;
      http::FetchResult res;
      if (FileBodyMd5(part, &md5, &part_err)) {
        auto req = MakeRequest(
            "PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", handle.upload_id}},
            {{"Content-Type", "application/octet-stream"}, {"Content-MD5", core::Base64Encode(md5)}},
            "", Now());
        req.body_file = std::move(part);
        Send(std::move(req), &res, &part_err);
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!part_err.empty()) {
        if (!failed.exchange(true)) first_error = part_err;
        return;
      }
      done[number] = HeaderValue(res, "ETag");
      cp.parts.push_back(Part{number, done[number]});
      // The record follows every stored part so a later run resumes after it.
      WriteFileAtomically(record_path, CheckpointJson(cp));
    }
  };
  std::vector<std::thread> threads;
  size_t n_threads = std::min<size_t>(kUploadTasks, todo.size());
  for (size_t i = 0; i < n_threads; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  if (failed.load()) {
    // A resumed upload that the service no longer knows can never finish.
    if (resumed && first_error.find("NoSuchUpload") != std::string::npos) {
      std::remove(record_path.c_str());
    }
    *err = first_error;
    return false;
  }
  std::vector<Part> parts;
  for (const auto& [n, etag] : done) parts.push_back(Part{n, etag});
  if (!CompleteMultipartUpload(handle, parts, err)) {
    if (err->find("NoSuchUpload") != std::string::npos) std::remove(record_path.c_str());
    return false;
  }
  std::remove(record_path.c_str());
  return true;
}

}  // namespace karuv::storage::obs
