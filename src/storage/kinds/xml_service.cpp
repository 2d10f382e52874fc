/*
 * Builds, signs and sends the HTTP requests of an XML-speaking object storage service, and reads
 * its replies. A Service must be given its endpoint and credentials by Open before it can form a
 * URL or signature. Object calls then go through Call: MakeRequest signs at the current time, Send
 * judges the outcome, and the XML helpers pull single elements out of the body. UploadParts makes
 * and sends its requests itself, from several threads, since its bodies come from a file. Wherever
 * services differ, the Dialect's strings, flags and function pointers decide.
 */
#include "storage/kinds/xml_service.h"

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
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "core/markup.h"
#include "core/text.h"
#include "core/xml_reader.h"
#include "http/file_server.h"
#include "storage/file_body.h"

namespace karuv::storage::xml_service {

namespace {

// Content-MD5 carries the Base64 of the raw 16 digest bytes (24 characters), not of their hex
// form. The length is passed along because the digest may contain zero bytes.
std::string Md5Base64(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest, &len, EVP_md5(), nullptr);
  return core::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The first element of a reply named `tag` in any namespace: whether it
// began, and its text (its descendants' included) once it has ended.
class FirstElement : public core::XmlReader {
 public:
  // The reader keeps only a view of `tag`, so the caller's string has to outlive it. With
  // `start_only` it finishes at the start tag, and `text` is not to be relied on.
  FirstElement(std::string_view tag, bool start_only) : tag_(tag), start_only_(start_only) {}

  bool began = false;
  bool ended = false;
  std::string text;

 private:
  void OnStart(const core::XmlName& name, const XML_Char**) override {
    // Testing the depth first makes an element of the same name nested inside the match count as a
    // descendant, not as a new match. For "<Code>a<Code>b</Code></Code>" the depth goes 1, 2, 1, 0
    // and the text is "ab".
    if (depth_ > 0) {
      ++depth_;
    } else if (name.local == tag_) {
      began = true;
      depth_ = 1;
      if (start_only_) Finish();
    }
  }
  void OnEnd() override {
    // Depth 0 means outside the match, so end tags of unrelated elements are passed over without
    // making the unsigned counter wrap. Finishing here matters: a later element with the same name
    // would otherwise append its text to this one's.
    if (depth_ > 0 && --depth_ == 0) {
      ended = true;
      Finish();
    }
  }
  void OnText(std::string_view t) override {
    if (depth_ > 0) text += t;
  }

  std::string_view tag_;
  bool start_only_;
  size_t depth_ = 0;  // inside the element: its depth below it, plus one
};

// Services may send blanks ahead of the XML declaration while they work
// (S3's completion does), which XML would refuse.
std::string_view Reply(std::string_view xml) {
  // A reply of nothing but blanks becomes an empty view, in which no element is found.
  const size_t first = xml.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string_view() : xml.substr(first);
}

// True only for four dot-separated groups of one to three digits, each at most 255. Open uses it
// to choose between path style and a bucket subdomain, so it must get the host without its port.
bool IsIpv4(std::string_view host) {
  int groups = 0;
  size_t i = 0;
  // The "<=" lets a trailing dot show up as an empty last group: "1.2.3." is refused at its end.
  // Without a trailing dot, i ends at size + 1 and the loop stops.
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view g = host.substr(i, j - i);
    if (g.empty() || g.size() > 3) return false;
    for (char c : g) {
      if (c < '0' || c > '9') return false;
    }
    // At most three digits get this far, so stoi can neither throw nor overflow.
    if (std::stoi(std::string(g)) > 255) return false;
    ++groups;
    i = j + 1;
  }
  return groups == 4;
}

}  // namespace

// ---- Pieces both signers use ----

std::string CanonicalResource(std::string_view bucket, std::string_view key, Params params) {
  // `params` is a copy, so sorting it leaves the caller's order alone. Bucket, key and values go
  // in exactly as given, without percent-encoding. With bucket "b", key "k" and the params
  // uploadId=X, partNumber=2 the result is "/b/k?partNumber=2&uploadId=X"; an empty value drops
  // the "=", as in "/b/k?uploads".
  std::string out = "/";
  out += bucket;
  out += "/";
  out += key;
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  char sep = '?';
  for (const auto& [name, value] : params) {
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

std::string CanonicalHeaders(const Headers& headers, std::string_view prefix, std::string_view trim_prefix) {
  Headers picked;
  for (const auto& [k, v] : headers) {
    std::string lower = core::ToLower(k);
    // rfind with position 0 can match only at the start, so this is a plain "starts with" test.
    // Names are lower-cased before it and before sorting, so the case the caller used does not
    // change the result.
    if (lower.rfind(prefix, 0) != 0) continue;
    picked.emplace_back(lower, lower.rfind(trim_prefix, 0) == 0 ? std::string(core::Trim(v)) : v);
  }
  // Headers of the same name are not merged: each keeps its own line, and the stable sort leaves
  // them in the order given.
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : picked) out += k + ":" + v + "\n";
  return out;
}

// Empty fields still keep their newline, since the service rebuilds the same string and compares
// signatures. No separator is put between headers and resource, because CanonicalHeaders ends each
// of its lines with "\n". A PUT without MD5, type or such headers gives "PUT\n\n\n<date>\n/b/k".
std::string StringToSign(std::string_view method, std::string_view content_md5, std::string_view content_type,
                         std::string_view date_or_expires, std::string_view canonical_headers,
                         std::string_view canonical_resource) {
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

// ---- Bodies and replies ----

std::string XmlEscape(std::string_view text, std::string_view apos_entity) {
  return core::EscapeMarkup(text, {.quot = "&quot;", .apos = apos_entity, .nul = {}});
}

bool XmlText(std::string_view xml, std::string_view tag, std::string* out) {
  FirstElement reader(tag, false);
  reader.Read(Reply(xml));
  // Whether the element was closed decides, not how the read as a whole went. On false `out` is
  // left untouched, which ServiceErrorText relies on; an empty element gives true and "".
  if (!reader.ended) return false;
  *out = std::move(reader.text);
  return true;
}

bool XmlHasElement(std::string_view xml, std::string_view tag) {
  FirstElement reader(tag, true);
  reader.Read(Reply(xml));
  // The start tag alone is enough, so a reply cut off inside the element still counts.
  return reader.began;
}

// What `key_text` returns is put into the XML unchanged, so it has to do the escaping of "&", "<"
// and the like.
std::string DeleteXml(const std::vector<std::string>& keys, bool quiet, std::string_view prolog,
                      const std::function<std::string(std::string_view)>& key_text) {
  std::string xml(prolog);
  xml += "<Delete><Quiet>";
  xml += quiet ? "true" : "false";
  xml += "</Quiet>";
  for (const auto& k : keys) xml += "<Object><Key>" + key_text(k) + "</Key></Object>";
  xml += "</Delete>";
  return xml;
}

std::vector<std::vector<std::string>> SplitBatches(const std::vector<std::string>& keys, size_t max) {
  std::vector<std::vector<std::string>> out;
  // With a step of 0 the loop below would never advance.
  if (max == 0) return out;
  // 2500 keys with a `max` of 1000 give batches of 1000, 1000 and 500; the min keeps the last end
  // iterator inside the list.
  for (size_t i = 0; i < keys.size(); i += max) {
    out.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(i),
                     keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + max)));
  }
  return out;
}

bool ParseInitiateReply(const Dialect& dialect, std::string_view xml, MultipartHandle* out, std::string* err) {
  std::string upload_id;
  // Without an upload id no part could be sent, so an empty one is refused like a missing one, and
  // `out` is not touched. Bucket and key are optional: if the reply lacks them, `out` keeps what
  // it held.
  if (!XmlText(xml, "UploadId", &upload_id) || upload_id.empty()) {
    *err = std::string(dialect.name) + ": no UploadId in the initiate reply";
    return false;
  }
  std::string bucket, key;
  if (XmlText(xml, "Bucket", &bucket)) out->bucket = bucket;
  if (XmlText(xml, "Key", &key)) out->key = key;
  out->upload_id = upload_id;
  return true;
}

// Fields that can't be read are left out, so a body that is empty or not XML, such as the reply to
// a HEAD, yields just the name and the status.
std::string ServiceErrorText(const Dialect& dialect, long status, std::string_view body) {
  std::string code, message, request_id;
  XmlText(body, "Code", &code);
  XmlText(body, "Message", &message);
  XmlText(body, "RequestId", &request_id);
  std::string out = std::string(dialect.name) + ": service returned error: " + std::string(dialect.status_label) + "=" +
                    std::to_string(status);
  if (!code.empty()) out += ", " + std::string(dialect.code_label) + "=" + code;
  if (!message.empty()) {
    out += ", " + std::string(dialect.message_label) + "=";
    out += dialect.quotes_message ? "\"" + message + "\"" : message;
  }
  if (!request_id.empty()) out += ", RequestId=" + request_id;
  return out;
}

std::string HeaderValue(const http::FetchResult& res, std::string_view name) {
  std::string lower = core::ToLower(name);
  for (const auto& [k, v] : res.headers) {
    // With repeated headers the first one wins.
    if (core::ToLower(k) == lower) return v;
  }
  return "";
}

bool StatFile(const std::string& path, int64_t* size, int64_t* mtime, std::string* err) {
  int fd = core::OpenReadable(path);
  if (fd < 0) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Asking the open descriptor, not the path again, takes size and time from one and the same
  // file. The error text is built before close, which may change errno.
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) *err = "stat " + path + ": " + std::strerror(errno);
  ::close(fd);
  if (!ok) return false;
  *size = st.st_size;
  *mtime = static_cast<int64_t>(st.st_mtime);
  return true;
}

// ---- Service ----

bool Service::Open(std::string_view endpoint, std::string bucket, std::string access_key_id, std::string secret,
                   std::string* err) {
  const std::string name(dialect_->name);
  std::string_view ep = core::Trim(endpoint);
  std::string scheme = "https://";
  if (ep.rfind("http://", 0) == 0) {
    scheme = "http://";
    ep.remove_prefix(7);
  } else if (ep.rfind("https://", 0) == 0) {
    ep.remove_prefix(8);
  }
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  if (ep.empty()) {
    *err = std::string(dialect_->empty_endpoint_error);
    return false;
  }
  for (unsigned char c : ep) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) {
      *err = name + ": invalid endpoint";
      return false;
    }
  }
  // From here `host` is narrowed to the name or address without the port, for the checks and the
  // style choice; `ep` keeps the port and is what gets stored. `ep` is known not to be empty,
  // which front() needs.
  std::string_view host = ep;
  bool ipv6 = host.front() == '[';
  if (ipv6) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      *err = name + ": invalid endpoint";
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
      *err = name + ": invalid endpoint port";
      return false;
    }
    host = host.substr(0, close + 1);
  } else {
    // An IPv6 address has to be in brackets: "::1" is split at its first colon, and the remaining
    // ":1" is refused as a port.
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
        *err = name + ": invalid endpoint port";
        return false;
      }
      host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) {
      *err = name + ": invalid endpoint";
      return false;
    }
  }
  scheme_ = scheme;
  host_ = std::string(ep);
  path_style_ = ipv6 || IsIpv4(host);
  bucket_ = std::move(bucket);
  access_key_id_ = std::move(access_key_id);
  secret_ = std::move(secret);
  return true;
}

int64_t Service::Now() const { return clock_ ? clock_() : core::UnixNow(); }

// MakeRequest passes the same stripped key to the signer and to the URL, so the two can't
// disagree. Stripping twice is harmless, as ObjectUrl does it again.
std::string_view Service::Key(std::string_view key) const {
  if (dialect_->strips_leading_slashes) {
    while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  }
  return key;
}

std::string Service::BucketBase() const {
  if (path_style_) return scheme_ + host_ + "/" + bucket_;
  return scheme_ + bucket_ + "." + host_;
}

std::string Service::ObjectUrl(std::string_view key) const {
  return BucketBase() + "/" + dialect_->encode_key(Key(key));
}

std::string Service::Sign(std::string_view string_to_sign) const { return Signature(secret_, string_to_sign); }

// The order of steps matters: headers that take part in the signature must be in the list before
// the string to sign is built, and Authorization can only follow it. The one `date` string is both
// sent and signed; formatting the time twice could give two different seconds.
http::FetchRequest Service::MakeRequest(std::string_view method, std::string_view key, const Params& sub_resources,
                                        Headers headers, std::string body, int64_t now) const {
  const Dialect& d = *dialect_;
  std::string_view k = Key(key);
  std::string date = http::HttpDate(now);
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
  // Only a body held in memory gets its digest here. A caller that attaches a file afterwards, as
  // UploadParts does, must pass Content-MD5 itself.
  if (!body.empty() && content_md5.empty()) {
    content_md5 = Md5Base64(body);
    headers.emplace_back("Content-MD5", content_md5);
  }
  if (!has_type) headers.emplace_back("Content-Type", "");
  headers.emplace_back("Date", date);
  // Its name starts with the service's own prefix, so it must be added before canonical_headers
  // picks the headers to sign.
  if (d.sends_prefixed_date) headers.emplace_back(std::string(d.header_prefix) + "date", date);
  std::string sts = StringToSign(method, content_md5, content_type, date, d.canonical_headers(headers),
                                 d.canonical_resource(bucket_, k, sub_resources));
  headers.emplace_back("Authorization", std::string(d.auth_scheme) + " " + access_key_id_ + ":" + Sign(sts));
  // Added after signing, so it is not in the signed string. libcurl may by itself announce a large
  // body with "Expect: 100-continue" and wait for an answer; the empty value is meant to replace
  // that.
  headers.emplace_back("Expect", "");

  http::FetchRequest req;
  req.method = std::string(method);
  req.url = ObjectUrl(k);
  char sep = '?';
  // The URL keeps the caller's order and encodes names and values, while the signer was handed
  // them raw.
  for (const auto& [name, value] : sub_resources) {
    req.url.push_back(sep);
    req.url += d.encode_query(name);
    if (!value.empty()) req.url += "=" + d.encode_query(value);
    sep = '&';
  }
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout_seconds = d.timeout_seconds;
  return req;
}

bool Service::Send(http::FetchRequest req, http::FetchResult* res, std::string* err) const {
  *res = http::Fetch(req);
  // `ok` tells only whether an HTTP exchange took place; the status is judged separately, and
  // redirects count as errors too. `res` is filled in either case, so callers can still look at
  // the status and body of a refused request.
  if (!res->ok) {
    *err = std::string(dialect_->name) + ": " + res->error;
    return false;
  }
  if (res->status < 200 || res->status > 299) {
    *err = ServiceErrorText(*dialect_, res->status, res->body);
    return false;
  }
  return true;
}

bool Service::Call(std::string_view method, std::string_view key, const Params& sub_resources, Headers headers,
                   std::string body, http::FetchResult* res, std::string* err, long timeout_seconds) const {
  // The time is taken per call, so each request is signed with a fresh date.
  auto req = MakeRequest(method, key, sub_resources, std::move(headers), std::move(body), Now());
  if (timeout_seconds > 0) req.timeout_seconds = timeout_seconds;
  return Send(std::move(req), res, err);
}

bool Service::InitiateMultipartUpload(const std::string& key, MultipartHandle* out, std::string* err) const {
  http::FetchResult res;
  if (!Call("POST", key, {{"uploads", ""}}, {{"Content-Type", http::ContentTypeByName(key)}}, "", &res, err)) {
    return false;
  }
  MultipartHandle h;
  if (!ParseInitiateReply(*dialect_, res.body, &h, err)) return false;
  // The reply may leave out the bucket, in which case the Service's own is used. The key is always
  // the caller's, whatever the reply said, so later calls address the object under the same name.
  // `out` is set only on success.
  h.bucket = h.bucket.empty() ? bucket_ : h.bucket;
  h.key = key;
  *out = std::move(h);
  return true;
}

// The handle's key and upload id must come from the initiate. MakeRequest adds the digest of the
// XML.
bool Service::CompleteMultipartUpload(const MultipartHandle& handle, std::string xml, std::string* err) const {
  http::FetchResult res;
  return Call("POST", handle.key, {{"uploadId", handle.upload_id}}, {{"Content-Type", "application/xml"}},
              std::move(xml), &res, err);
}

// `source` is sent unchanged as the header value, so the caller must already have put it in the
// form the service expects. Its header name carries the service's prefix, which offers it to the
// signer as well.
bool Service::CopyObject(std::string source, const std::string& key, std::string* err) const {
  http::FetchResult res;
  return Call("PUT", key, {},
              {{"Content-Type", http::ContentTypeByName(key)},
               {std::string(dialect_->header_prefix) + "copy-source", std::move(source)}},
              "", &res, err);
}

// The content is copied into the request, so memory use grows with its size.
bool Service::PutObject(const std::string& key, std::string_view content, long timeout_seconds,
                        std::string* err) const {
  http::FetchResult res;
  return Call("PUT", key, {}, {{"Content-Type", http::ContentTypeByName(key)}}, std::string(content), &res, err,
              timeout_seconds);
}

bool Service::HeadObjectSize(const std::string& key, int64_t* size, std::string* err) const {
  http::FetchResult res;
  if (!Call("HEAD", key, {}, {}, "", &res, err)) return false;
  // A size of 0 is valid. A value that doesn't parse or is negative is an error, and `size` then
  // stays unset.
  const std::optional<int64_t> length = core::ParseInt(HeaderValue(res, "content-length"));
  if (!length || *length < 0) {
    *err = std::string(dialect_->name) + ": no Content-Length in the reply";
    return false;
  }
  *size = *length;
  return true;
}

std::vector<DeleteBatch> Service::DeleteObjects(
    const std::vector<std::string>& keys, size_t max_batch, bool quiet,
    const std::function<void(const std::vector<std::string>&)>& before_send) const {
  std::vector<DeleteBatch> out;
  // A failed batch does not stop the ones after it, so the caller has to check `ok` in each
  // result. Results come in the order of the batches, and `before_send` runs right before each
  // request.
  for (auto& batch : SplitBatches(keys, max_batch)) {
    if (before_send) before_send(batch);
    DeleteBatch result;
    http::FetchResult res;
    result.ok = Call("POST", "", {{"delete", ""}}, {{"Content-Type", "application/xml"}},
                     dialect_->delete_xml(batch, quiet), &res, &result.error);
    result.status = res.status;
    result.reply = res.body;
    // Moved only now, because delete_xml still needed the keys above.
    result.keys = std::move(batch);
    out.push_back(std::move(result));
  }
  return out;
}

// Workers take indexes from one shared counter, so each entry of `numbers` goes to exactly one
// thread. Parts may finish in a different order than they are listed, so a caller that needs them
// sorted must do so itself. `on_part` must not throw: an exception leaving a thread ends the
// process.
bool Service::UploadParts(const std::string& key, const std::string& path, int64_t total, int64_t part_size,
                          const std::string& upload_id, const std::vector<int64_t>& numbers, int threads,
                          std::string_view content_type, long timeout_seconds,
                          const std::function<void(int64_t number, int64_t size, const std::string& etag)>& on_part,
                          std::string* err) const {
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string first_error;
  auto worker = [&] {
    // The flag is looked at only between parts. Parts already under way run to their end, and
    // `on_part` may still be called for them after another has failed.
    while (!failed.load()) {
      size_t i = next.fetch_add(1);
      if (i >= numbers.size()) return;
      int64_t number = numbers[i];
      // Part numbers start at 1, and each must begin inside the file. With 5 MiB parts and a total
      // of 12 MiB, part 3 starts at 10 MiB and has 2 MiB.
      int64_t offset = (number - 1) * part_size;
      int64_t size = std::min(part_size, total - offset);
      // Each part goes from the file as it is sent; only its digest is read first.
      http::FileBody part{path, offset, size};
      std::string md5;
      std::string part_err;
      http::FetchResult res;
      if (FileBodyMd5(part, &md5, &part_err)) {
        auto req = MakeRequest("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}},
                               {{"Content-Type", std::string(content_type)}, {"Content-MD5", core::Base64Encode(md5)}},
                               "", Now());
        // MakeRequest saw an empty body, so the digest it signed is the one passed in the headers
        // above.
        req.body_file = std::move(part);
        if (timeout_seconds > 0) req.timeout_seconds = timeout_seconds;
        Send(std::move(req), &res, &part_err);
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!part_err.empty()) {
        // exchange lets only the first failure store its text; later ones are dropped.
        if (!failed.exchange(true)) first_error = part_err;
        return;
      }
      // The lock is still held, so the callback can update shared state without one of its own,
      // but a slow callback holds up the other workers.
      on_part(number, size, HeaderValue(res, "ETag"));
    }
  };
  std::vector<std::thread> pool;
  // A thread count below 1 is taken as 1, and there are never more threads than parts. With no
  // parts no thread starts and the result is true.
  size_t n_threads = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), numbers.size());
  for (size_t i = 0; i < n_threads; ++i) pool.emplace_back(worker);
  // The workers use this function's locals and arguments by reference, so all must have ended
  // before it returns. That also makes it fine to read `first_error` below without the lock.
  for (auto& t : pool) t.join();
  if (failed.load()) {
    *err = first_error;
    return false;
  }
  return true;
}

}  // namespace karuv::storage::xml_service
