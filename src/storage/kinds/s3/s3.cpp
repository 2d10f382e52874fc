/*
 * Works with an S3-compatible service through Signature Version 4, either sending signed requests
 * itself or handing out presigned URLs for others to use. New checks the configuration and settles
 * scheme, host and addressing style once; TargetOf then derives the host and path of each request
 * from them. An operation fills a Call, Send signs and fetches it, and the reply is judged by its
 * status and, for completions, copies and batch deletions, by an Error element in the body as
 * well. DeleteObjects returns one result per batch, while the other operations return a bool with
 * an error text.
 */
#include "storage/kinds/s3/s3.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "core/hash.h"
#include "core/local_time.h"
#include "core/markup.h"
#include "core/text.h"
#include "http/fetch.h"
#include "storage/file_body.h"
#include "storage/kinds/xml_service.h"

namespace karuv::storage::s3 {

namespace {

constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";
constexpr char kContentType[] = "application/octet-stream";
// A whole-file put may carry gigabytes.
constexpr long kFileTimeoutSeconds = 6 * 3600;

// A leading bracket is enough for IPv6, as New has already parsed what is inside. The copy gives
// inet_pton the terminated string it needs.
bool IsIpLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  std::string h(host);
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

// Knows lower case only, so New folds each character before asking.
bool HostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; }

// A bucket that can be the first label(s) of a host name.
bool DnsCompatibleBucket(std::string_view b, bool tls) {
  // A DNS label holds at most 63 characters. This test also keeps front() and back() below from
  // seeing an empty name.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  if (b.front() == '-' || b.front() == '.' || b.back() == '-' || b.back() == '.') return false;
  if (b.find("..") != std::string_view::npos) return false;
  if (IsIpLiteral(b)) return false;
  // A dotted name would not match the service's wildcard certificate.
  if (tls && b.find('.') != std::string_view::npos) return false;
  return true;
}

// For text nodes, where quotes need no escape (ETags keep theirs).
std::string XmlEscape(std::string_view s) { return core::EscapeMarkup(s, {}); }

using xml_service::XmlText;

// A reply may be 200 and still carry an Error element, at its root or (batch
// deletions) inside it.
bool HasXmlError(std::string_view body) { return xml_service::XmlHasElement(body, "Error"); }

// A failed transfer returns its own text. Otherwise the parts found are joined, as in "HTTP 403
// AccessDenied: Access Denied"; a reply without a body, such as that of a HEAD, leaves just "HTTP
// 404".
std::string ServiceError(const http::FetchResult& res) {
  if (!res.ok) return res.error;
  std::string code, message;
  XmlText(res.body, "Code", &code);
  XmlText(res.body, "Message", &message);
  std::string err = "HTTP " + std::to_string(res.status);
  if (!code.empty()) err += " " + code;
  if (!message.empty()) err += ": " + message;
  return err;
}

// Takes the whole 2xx range because S3 answers some calls, such as aborting an upload, with 204.
bool Success(const http::FetchResult& res) { return res.ok && res.status >= 200 && res.status < 300; }

// Content-MD5 is the Base64 of the 16 raw digest bytes, 24 characters, and not of their hex form.
std::string Md5Base64(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return core::Base64Encode(std::string_view(reinterpret_cast<char*>(out), len));
}

}  // namespace

bool Client::New(const Config& config, Client* out, std::string* err) {
  auto fail = [err](std::string why) {
    if (err) *err = std::move(why);
    return false;
  };
  if (config.accesskeyid.empty() || config.accesskeysecret.empty()) return fail("missing key pair");
  if (config.region.empty()) return fail("missing region");
  if (config.bucket.empty()) return fail("missing bucket");
  std::string_view ep = config.endpoint;
  std::string scheme = "https";
  // Ignores case in the endpoint only, so the prefix must be passed in lower case.
  auto starts = [&](std::string_view prefix) {
    if (ep.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = ep[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("https://")) {
    ep.remove_prefix(8);
  } else if (starts("http://")) {
    scheme = "http";
    ep.remove_prefix(7);
  }
  // Drops a single slash. An endpoint with a path is refused further down, since "/" is neither a
  // host character nor a digit.
  if (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  if (ep.empty()) return fail("missing endpoint");
  std::string host;
  std::string port;
  // An IPv6 address contains colons itself, so it must be handled before the split at the port.
  // The brackets stay in host because URLs need them: "[::1]:9000" gives host "[::1]" and port
  // "9000".
  if (ep.front() == '[') {
    size_t close = ep.find(']');
    if (close == std::string_view::npos) return fail("malformed endpoint");
    std::string inner(ep.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return fail("malformed endpoint");
    host = std::string(ep.substr(0, close + 1));
    std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("malformed endpoint");
      port = std::string(rest.substr(1));
      if (port.empty()) return fail("malformed endpoint");
    }
  } else {
    // Splits at the first colon; a second one lands in port and fails the digit test below.
    // Without a colon, substr takes the whole text.
    size_t colon = ep.find(':');
    std::string_view h = ep.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = std::string(ep.substr(colon + 1));
      if (port.empty()) return fail("malformed endpoint");
    }
    for (char c : h) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!HostChar(c)) return fail("malformed endpoint");
      host.push_back(c);
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return fail("malformed endpoint");
  }
  if (!port.empty()) {
    // Five digits at most keep n far from overflow in the loop.
    if (port.size() > 5) return fail("malformed endpoint");
    long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("malformed endpoint");
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return fail("malformed endpoint");
    // Writing the number back drops leading zeros, so "0443" becomes "443". The host text is part
    // of what is signed, so it has to equal the Host a client sends.
    port = std::to_string(n);
    // Browsers drop a default port from the Host they send.
    if ((scheme == "https" && n == 443) || (scheme == "http" && n == 80)) port.clear();
  }
  Client c;
  c.config_ = config;
  c.scheme_ = scheme;
  c.host_ = port.empty() ? host : host + ":" + port;
  // Path style puts the bucket in the path, for hosts that can't take it as a leading label or
  // names that don't fit one. The test uses host without its port, as "localhost:9000" would not
  // compare equal.
  c.path_style_ = IsIpLiteral(host) || host == "localhost" || !DnsCompatibleBucket(config.bucket, scheme == "https");
  *out = std::move(c);
  return true;
}

// The bucket needs encoding only in path style; the other form is chosen only for names of
// lower-case letters, digits, "-" and ".".
std::string Client::BucketBase() const {
  if (path_style_) return scheme_ + "://" + host_ + "/" + UriEncode(config_.bucket, false);
  return scheme_ + "://" + config_.bucket + "." + host_;
}

std::string Client::ObjectUrl(std::string_view key) const { return BucketBase() + "/" + UriEncode(key, true); }

namespace {

struct Target {
  std::string host;
  std::string path;  // encoded
  std::string base;  // scheme://host
};

// Where a request for `key` goes; an empty key addresses the bucket itself.
Target TargetOf(const Config& config, const std::string& scheme, const std::string& host, bool path_style,
                std::string_view key) {
  // For bucket "pics" and key "a.jpg", path style gives "/pics/a.jpg" on the plain host, the other
  // style "/a.jpg" on "pics." plus the host. The same path serves the signature and the URL, so
  // the two agree.
  Target t;
  if (path_style) {
    t.host = host;
    t.path = "/" + UriEncode(config.bucket, false) + (key.empty() ? "" : "/" + UriEncode(key, true));
  } else {
    t.host = config.bucket + "." + host;
    t.path = "/" + UriEncode(key, true);
  }
  t.base = scheme + "://" + t.host;
  return t;
}

struct Call {
  std::string method;
  // A view, so the caller's key must stay alive until Send returns.
  std::string_view key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the signing ones
  std::string body;
  std::optional<http::FileBody> body_file;  // sent in place of body
  // Must be set whenever body_file is, because Send would otherwise hash the empty body.
  std::string payload_hash;                 // computed from body when empty
  long timeout_seconds = 0;
};

http::FetchResult Send(const Config& config, const std::string& scheme, const std::string& host, bool path_style,
                       Call call) {
  Target t = TargetOf(config, scheme, host, path_style, call.key);
  // Has to run before call.body is moved into the request below.
  if (call.payload_hash.empty()) call.payload_hash = core::Sha256Hex(call.body);
  SignInput in;
  in.method = call.method;
  in.canonical_uri = t.path;
  in.query = call.query;
  in.payload_hash = call.payload_hash;
  in.amz_date = AmzDate(core::UnixNow());
  in.region = config.region;
  in.headers = call.headers;
  // These three join the caller's headers before signing, and the same list is then sent. A host
  // or date that differed from the signed one would make the service reject the request.
  in.headers.emplace_back("host", t.host);
  in.headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  in.headers.emplace_back("x-amz-date", in.amz_date);

  http::FetchRequest req;
  req.method = call.method;
  // The URL reuses the canonical form, so the query travels with the order and encoding used for
  // signing.
  std::string query = CanonicalQuery(call.query);
  req.url = t.base + t.path + (query.empty() ? "" : "?" + query);
  req.headers = in.headers;
  // Added to the request alone, after signing, since the signature can't cover itself.
  req.headers.emplace_back("Authorization", AuthorizationHeader(in, config.accesskeyid, config.accesskeysecret));
  req.body = std::move(call.body);
  req.body_file = std::move(call.body_file);
  req.timeout_seconds = call.timeout_seconds > 0 ? call.timeout_seconds : config.timeout_seconds;
  return http::Fetch(req);
}

// The URL of `method` on `key` signed in its query, the payload unsigned;
// `query` is signed beside the signing fields.
std::string PresignedUrl(const Config& config, const std::string& scheme, const std::string& host, bool path_style,
                         std::string method, std::string_view key,
                         std::vector<std::pair<std::string, std::string>> query, int64_t now, int64_t expires_seconds) {
  Target t = TargetOf(config, scheme, host, path_style, key);
  SignInput in;
  in.method = std::move(method);
  in.canonical_uri = t.path;
  // Host is the only header signed, so whoever uses the URL needs no special headers.
  in.headers.emplace_back("host", t.host);
  // The body isn't known when the URL is made, so this marker stands where Send puts the body's
  // digest.
  in.payload_hash = kUnsignedPayload;
  in.amz_date = AmzDate(now);
  in.region = config.region;
  in.query.emplace_back("X-Amz-Content-Sha256", kUnsignedPayload);
  for (auto& q : query) in.query.push_back(std::move(q));
  return t.base + t.path + "?" +
         PresignedQuery(std::move(in), config.accesskeyid, config.accesskeysecret, expires_seconds);
}

}  // namespace

// A local computation that sends nothing, so success does not tell whether the object exists. *url
// is written only on success.
bool Client::PresignGetObject(std::string_view key, std::string_view content_disposition, int64_t now,
                              int64_t expires_seconds, std::string* url, std::string* err) const {
  // An empty key would address the bucket itself, and a GET there is a listing.
  if (key.empty()) {
    if (err) *err = "empty object key";
    return false;
  }
  std::vector<std::pair<std::string, std::string>> query{{"x-id", "GetObject"}};
  // Becomes part of the signed query, so the download name can't be altered without breaking the
  // signature.
  if (!content_disposition.empty()) query.emplace_back("response-content-disposition", content_disposition);
  *url = PresignedUrl(config_, scheme_, host_, path_style_, "GET", key, std::move(query), now, expires_seconds);
  return true;
}

bool Client::PresignUploadPart(std::string_view key, int64_t part_number, std::string_view upload_id, int64_t now,
                               int64_t expires_seconds, std::string* url, std::string* err) const {
  // S3 numbers parts from 1 to 10000.
  if (key.empty() || upload_id.empty() || part_number < 1 || part_number > 10000) {
    if (err) *err = "bad part address request";
    return false;
  }
  *url = PresignedUrl(
      config_, scheme_, host_, path_style_, "PUT", key,
      {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}, {"x-id", "UploadPart"}}, now,
      expires_seconds);
  return true;
}

bool Client::CreateMultipartUpload(std::string_view key, std::string* upload_id, std::string* err) const {
  Call call;
  call.method = "POST";
  call.key = key;
  // On S3 this sub-resource is what makes a POST on a key start a multipart upload.
  call.query = {{"uploads", ""}};
  call.headers = {{"Content-Type", kContentType}};
  http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
  if (!Success(res)) {
    if (err) *err = ServiceError(res);
    return false;
  }
  std::string id;
  // A 2xx reply without an id counts as a failure, because the part, completion and abort calls
  // all need it.
  if (!XmlText(res.body, "UploadId", &id) || id.empty()) {
    if (err) *err = "no UploadId in the reply";
    return false;
  }
  *upload_id = id;
  return true;
}

bool Client::CompleteMultipartUpload(std::string_view key, std::string_view upload_id, const std::vector<Part>& parts,
                                     std::string* reply, std::string* err) const {
  if (parts.empty()) {
    // The service refuses a completion without parts.
    if (!PutObject(key, "", err)) return false;
    std::string abort_err;
    AbortMultipartUpload(key, upload_id, &abort_err);
    if (reply) *reply = abort_err.empty() ? "empty object put" : "empty object put; abort: " + abort_err;
    return true;
  }
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given. S3 expects ascending part numbers, so the caller must
  // pass them sorted.
  for (const Part& p : parts) {
    body += "<Part><ETag>" + XmlEscape(p.etag) + "</ETag><PartNumber>" + std::to_string(p.part_number) +
            "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Call call;
  call.method = "POST";
  call.key = key;
  call.query = {{"uploadId", std::string(upload_id)}};
  call.headers = {{"Content-Type", "application/xml"}};
  call.body = std::move(body);
  http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
  // Set before the check so that the caller has the body of a refused completion too.
  if (reply) *reply = res.body;
  // The service may answer 200 and report the failure in the body.
  if (!Success(res) || HasXmlError(res.body)) {
    if (err) *err = ServiceError(res);
    return false;
  }
  return true;
}

bool Client::AbortMultipartUpload(std::string_view key, std::string_view upload_id, std::string* err) const {
  Call call;
  call.method = "DELETE";
  call.key = key;
  call.query = {{"uploadId", std::string(upload_id)}};
  http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
  if (!Success(res)) {
    if (err) *err = ServiceError(res);
    return false;
  }
  return true;
}

bool Client::CopyObject(std::string_view source_key, std::string_view dest_key, std::string* err) const {
  if (source_key.empty() || dest_key.empty()) {
    if (err) *err = "empty object key";
    return false;
  }
  Call call;
  call.method = "PUT";
  call.key = dest_key;
  // The copy stays within the configured bucket; the header names the source as "/" + bucket + "/"
  // + key, each encoded by itself.
  call.headers = {{"x-amz-copy-source", "/" + UriEncode(config_.bucket, false) + "/" + UriEncode(source_key, true)}};
  http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
  // S3 can start a copy's reply with 200 and fail afterwards, so the status alone doesn't prove
  // success.
  if (!Success(res) || HasXmlError(res.body)) {
    if (err) *err = ServiceError(res);
    return false;
  }
  return true;
}

bool Client::HeadObjectSize(std::string_view key, int64_t* size, std::string* err) const {
  if (key.empty()) {
    if (err) *err = "empty object key";
    return false;
  }
  Call call;
  call.method = "HEAD";
  call.key = key;
  http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
  // A missing or malformed header leaves length empty, and the next test then fails the call
  // instead of reporting a size of 0.
  const std::optional<int64_t> length = core::ParseInt(xml_service::HeaderValue(res, "content-length"));
  if (!Success(res) || !length || *length < 0) {
    if (err) *err = ServiceError(res);
    return false;
  }
  *size = *length;
  return true;
}

// Copies content into the request. Empty content is accepted, which CompleteMultipartUpload relies
// on for an upload without parts.
bool Client::PutObject(std::string_view key, std::string_view content, std::string* err) const {
  if (key.empty()) {
    if (err) *err = "empty object key";
    return false;
  }
  Call call;
  call.method = "PUT";
  call.key = key;
  call.headers = {{"Content-Type", kContentType}};
  call.body = std::string(content);
  http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
  if (!Success(res)) {
    if (err) *err = ServiceError(res);
    return false;
  }
  return true;
}

bool Client::PutObjectFile(std::string_view key, const std::string& path, std::string* err) const {
  if (key.empty()) {
    if (err) *err = "empty object key";
    return false;
  }
  // The file is read twice, for its signed digest and by the transfer, and
  // never held in memory.
  http::FileBody file{path, 0, 0};
  std::string digest;
  std::string read_err;
  // The size is read first because the digest works on file with its length filled in. If the file
  // changes between this pass and the transfer, the body no longer matches the signed digest and
  // the service refuses it.
  if (!RegularFileSize(path, &file.length, &read_err) || !FileBodySha256(file, &digest, &read_err)) {
    if (err) *err = read_err;
    return false;
  }
  Call call;
  call.method = "PUT";
  call.key = key;
  call.headers = {{"Content-Type", kContentType}};
  call.body_file = std::move(file);
  // The digest arrives as raw bytes, while the signature takes it in hex, the form Sha256Hex gives
  // for other bodies.
  call.payload_hash = core::HexEncode(digest);
  call.timeout_seconds = kFileTimeoutSeconds;
  http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
  if (!Success(res)) {
    if (err) *err = ServiceError(res);
    return false;
  }
  return true;
}

// A failed batch doesn't stop the ones after it; each has its own entry in the result, in list
// order. An empty list sends nothing and returns no entries.
std::vector<DeleteBatch> Client::DeleteObjects(const std::vector<std::string>& keys) const {
  std::vector<std::string_view> todo;
  todo.reserve(keys.size());
  for (const std::string& k : keys) {
    // Empty keys are skipped, so the batches' key counts can add up to less than keys.size().
    if (!k.empty()) todo.push_back(k);
  }
  std::vector<DeleteBatch> out;
  for (size_t start = 0; start < todo.size(); start += kDeleteBatchSize) {
    // The last batch takes whatever remains.
    size_t end = std::min(todo.size(), start + kDeleteBatchSize);
    // In quiet mode S3 lists only the keys it could not delete, so an Error element in the reply
    // means that at least one key failed.
    std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
    for (size_t i = start; i < end; ++i) body += "<Object><Key>" + XmlEscape(todo[i]) + "</Key></Object>";
    body += "</Delete>";
    Call call;
    call.method = "POST";
    // No key is set, so the request goes to the bucket.
    call.query = {{"delete", ""}};
    // The service requires a digest of the body on this call.
    call.headers = {{"Content-MD5", Md5Base64(body)}, {"Content-Type", "application/xml"}};
    // Moved only now, after Md5Base64 has read it for the header.
    call.body = std::move(body);
    http::FetchResult res = Send(config_, scheme_, host_, path_style_, std::move(call));
    DeleteBatch batch;
    batch.keys = end - start;
    batch.status = res.status;
    batch.reply = res.body;
    // A batch that deleted some keys and failed on others comes back as 200, yet counts as not ok;
    // batch.reply keeps the details for each key.
    batch.ok = Success(res) && !HasXmlError(res.body);
    if (!batch.ok) batch.error = ServiceError(res);
    out.push_back(std::move(batch));
  }
  return out;
}

}  // namespace karuv::storage::s3
