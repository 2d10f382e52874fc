/*
 * Fits the shared XML storage service to OSS and adds what is particular to it: signed URLs, the
 * bucket naming rule and the upload of a local file in parts. kDialect hands the service this
 * file's encoders and canonical forms, and Client forwards its requests to service_, which was
 * opened with the endpoint and key pair in New. UploadFile starts an upload, sends the parts from
 * several workers and completes it, reporting progress along the way. Signed URLs are computed
 * locally and need no request.
 */
#include "storage/kinds/oss/oss_client.h"

#include <algorithm>

#include "core/markup.h"
#include "http/file_server.h"

namespace karuv::storage::oss {

namespace {

// Has static storage because each Client's service_ is constructed with its address. The encoders
// listed here are also used by SignUrl, so changing one affects requests signed in headers and in
// the URL alike.
constexpr xml_service::Dialect kDialect{
    .name = "oss",
    .auth_scheme = "OSS",
    .header_prefix = "x-oss-",
    .sends_prefixed_date = true,
    .strips_leading_slashes = true,
    .empty_endpoint_error = "oss: endpoint is empty",
    .status_label = "StatusCode",
    .code_label = "ErrorCode",
    .message_label = "ErrorMessage",
    .quotes_message = true,
    .timeout_seconds = kTimeoutSeconds,
    .encode_key = EncodeKey,
    .encode_query = EncodeQuery,
    .canonical_resource = CanonicalizedResource,
    .canonical_headers = CanonicalizedOssHeaders,
    .delete_xml = DeleteObjectsXml,
};

// OSS refuses names with a leading "/"; the key is addressed without it.
std::string_view StripLeadingSlashes(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return key;
}

}  // namespace

// ---- Signature pieces ----

// Query texts keep what encodeURIComponent keeps; object paths also keep "/"
// but escape "'", as the service's SDK writes them.
std::string EncodeKey(std::string_view key) { return xml_service::PercentEncode(key, "-_.!~*()/"); }
// The text "it's/a" becomes "it's%2Fa" here but "it%27s/a" in EncodeKey, so the two can't be
// swapped.
std::string EncodeQuery(std::string_view text) { return xml_service::PercentEncode(text, "-_.!~*'()"); }

std::string CanonicalizedResource(std::string_view bucket, std::string_view key, const Params& params) {
  return xml_service::CanonicalResource(bucket, key, params);
}

std::string CanonicalizedOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  return xml_service::CanonicalHeaders(headers, "x-oss-", "x-oss-");
}

// ---- Bodies and batches ----

std::string XmlEscape(std::string_view text) { return xml_service::XmlEscape(text, "&#39;"); }

// Writes the parts in the order received; CompleteMultipartUpload sorts and deduplicates them
// beforehand.
std::string CompleteMultipartXml(const std::vector<Part>& parts) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>\n";
  for (const auto& p : parts) {
    xml += "<Part>\n<PartNumber>" + std::to_string(p.part_number) + "</PartNumber>\n<ETag>";
    // Quotes stay literal: ETags carry them.
    xml += core::EscapeMarkup(p.etag, {});
    xml += "</ETag>\n</Part>\n";
  }
  xml += "</CompleteMultipartUpload>";
  return xml;
}

// Each key loses its leading slashes before escaping, so "/a/b" names the object "a/b", the same
// one SignUrl addresses.
std::string DeleteObjectsXml(const std::vector<std::string>& keys, bool quiet) {
  return xml_service::DeleteXml(keys, quiet, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
                                [](std::string_view k) { return XmlEscape(StripLeadingSlashes(k)); });
}

bool ParseInitiateResult(std::string_view xml, MultipartHandle* out, std::string* err) {
  return xml_service::ParseInitiateReply(kDialect, xml, out, err);
}

std::string ErrorText(long status, std::string_view body) {
  return xml_service::ServiceErrorText(kDialect, status, body);
}

// ---- Client ----

const xml_service::Dialect& Client::OssDialect() { return kDialect; }

// Builds into a local client and moves it out at the end, so a failed call leaves *out as it was.
bool Client::New(const Config& config, Client* out, std::string* err) {
  Client c;
  if (!c.service_.Open(config.endpoint, config.bucket, config.accesskeyid, config.accesskeysecret, err)) {
    return false;
  }
  c.config_ = config;
  *out = std::move(c);
  return true;
}

bool Client::CheckBucket(std::string* err) const {
  const std::string& b = config_.bucket;
  // Runs first, so front() and back() below never see an empty name.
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

std::string Client::BucketBase() const { return service_.BucketBase(); }

std::string Client::ObjectUrl(std::string_view key) const { return service_.ObjectUrl(key); }

std::string Client::SignUrl(std::string_view method, std::string_view key, int64_t lifetime_seconds,
                            const Params& params, int64_t now) const {
  // The stripped key goes into both the signed resource and the address; if they differed, the
  // service would compute another signature.
  std::string_view k = StripLeadingSlashes(key);
  // An absolute time in Unix seconds: now 1000 with a lifetime of 600 gives "1600".
  std::string expires = std::to_string(now + lifetime_seconds);
  // Expires takes the place of the date. Content-MD5, Content-Type and the x-oss- headers are
  // signed as empty, so the URL suits requests that send none of them.
  std::string sts = StringToSign(method, "", "", expires, "", CanonicalizedResource(config_.bucket, k, params));
  std::string url = ObjectUrl(k);
  url += "?OSSAccessKeyId=" + EncodeQuery(config_.accesskeyid);
  url += "&Expires=" + expires;
  // Base64 can contain "+", "/" and "=", which would be misread in a query unless encoded.
  url += "&Signature=" + EncodeQuery(service_.Sign(sts));
  // The values were signed raw and are encoded only here, since the service decodes the query
  // before it checks the signature.
  for (const auto& [name, value] : params) url += "&" + EncodeQuery(name) + "=" + EncodeQuery(value);
  return url;
}

// The part number and upload id are covered by the signature, so each part needs its own URL.
std::string Client::SignPartUrl(const MultipartHandle& handle, int64_t part_number, int64_t lifetime_seconds,
                                int64_t now) const {
  return SignUrl("PUT", handle.key, lifetime_seconds,
                 {{"partNumber", std::to_string(part_number)}, {"uploadId", handle.upload_id}}, now);
}

http::FetchRequest Client::MakeRequest(std::string_view method, std::string_view key, const Params& sub_resources,
                                       std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                       int64_t now) const {
  return service_.MakeRequest(method, key, sub_resources, std::move(headers), std::move(body), now);
}

bool Client::InitiateMultipartUpload(const std::string& key, MultipartHandle* out, std::string* err) const {
  return service_.InitiateMultipartUpload(key, out, err);
}

bool Client::CompleteMultipartUpload(const MultipartHandle& handle, std::vector<Part> parts, std::string* err) const {
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Being stable,
  // it lets the first entry given for a number win: (2,a), (1,b), (2,c) becomes (1,b), (2,a).
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part& a, const Part& b) { return a.part_number < b.part_number; });
  parts.erase(std::unique(parts.begin(), parts.end(),
                          [](const Part& a, const Part& b) { return a.part_number == b.part_number; }),
              parts.end());
  return service_.CompleteMultipartUpload(handle, CompleteMultipartXml(parts), err);
}

bool Client::CopyObject(const std::string& source_key, const std::string& key, std::string* err) const {
  // EncodeQuery turns slashes inside the key into %2F, so only the two around the bucket stay
  // literal: "dir/a.txt" in bucket "pics" gives "/pics/dir%2Fa.txt".
  std::string source = "/" + config_.bucket + "/" + EncodeQuery(StripLeadingSlashes(source_key));
  return service_.CopyObject(std::move(source), key, err);
}

bool Client::PutObject(const std::string& key, std::string_view content, std::string* err) const {
  return service_.PutObject(key, content, kLongTimeoutSeconds, err);
}

bool Client::HeadObjectSize(const std::string& key, int64_t* size, std::string* err) const {
  return service_.HeadObjectSize(key, size, err);
}

std::vector<DeleteBatch> Client::DeleteObjects(
    const std::vector<std::string>& keys,
    const std::function<void(const std::vector<std::string>&)>& before_send) const {
  return service_.DeleteObjects(keys, kMaxDeleteBatch, false, before_send);
}

// The listener gets kStarted once the file's size is known, kData for each finished part, then one
// kCompleted or kFailed. A file that can't be examined returns false with no event at all.
bool Client::UploadFile(const std::string& key, const std::string& path, const ProgressListener& listener,
                        std::string* err) const {
  auto report = [&](ProgressKind kind, int64_t consumed, int64_t total) {
    if (listener) listener(ProgressEvent{kind, consumed, total});
  };
  int64_t total = 0, mtime = 0;
  if (!xml_service::StatFile(path, &total, &mtime, err)) return false;
  report(ProgressKind::kStarted, 0, total);
  // No bytes would mean zero parts below, and a multipart upload can't be completed without one.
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
  // Rounds up: 12000000 bytes make two full parts of 5242880 and a last one of 1514240, so 3. An
  // exact multiple such as 10485760 gives 2, with no empty part at the end.
  const int64_t count = (total + kPartSize - 1) / kPartSize;
  std::vector<int64_t> numbers;
  for (int64_t n = 1; n <= count; ++n) numbers.push_back(n);
  // Sized up front so that each finished part has its own slot, whatever order the workers finish
  // in.
  std::vector<Part> parts(static_cast<size_t>(count));
  int64_t consumed = 0;
  // Parts report from the worker threads, one at a time under the upload's lock.
  bool sent = service_.UploadParts(
      key, path, total, kPartSize, handle.upload_id, numbers, kUploadRoutines, http::ContentTypeByName(key),
      kLongTimeoutSeconds,
      [&](int64_t number, int64_t size, const std::string& etag) {
        // Part numbers start at 1 and slots at 0.
        parts[static_cast<size_t>(number - 1)] = Part{number, etag};
        // Grows by whole parts in order of completion: if part 3 of the 12000000-byte file ends
        // first, the reports read 1514240, 6757120, 12000000.
        consumed += size;
        report(ProgressKind::kData, consumed, total);
      },
      err);
  if (!sent) {
    // Without a checkpoint the parts can't be resumed; free them at the service.
    http::FetchResult res;
    // Takes the cleanup's own error, so *err still tells why the parts failed.
    std::string ignored;
    service_.Call("DELETE", key, {{"uploadId", handle.upload_id}}, {}, "", &res, &ignored);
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
