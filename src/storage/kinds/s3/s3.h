// S3-compatible client (AWS Signature Version 4) used by the kinds "s3",
// "cos" and "qiniu". A Client is built per request or task from the policy
// fields and dropped afterwards; presigning is local and never calls the
// service.
//
// Addressing: virtual-host style ("https://" + bucket + "." + endpoint) for
// real endpoints; path style ("/" + bucket + "/" + key) when the endpoint host
// is an IP address or "localhost", or when the bucket name cannot be a host
// label. The endpoint is stored without scheme (https is used); an explicit
// "http://" or "https://" prefix is honoured.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karuv::storage::s3 {

// Lifetimes of presigned addresses, in seconds.
inline constexpr int64_t kPresignGetSeconds = 900;
// Part addresses of direct uploads live as long as the pending upload.
inline constexpr int64_t kPresignPartSeconds = 86400;
// The service's own limit is 1000 keys per request.
inline constexpr size_t kDeleteBatchSize = 500;

// Built from the policy row: `endpoint`, `region`, `accesskeyid`,
// `accesskeysecret`, `bucket`.
struct Config {
  std::string endpoint;
  std::string region;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  long timeout_seconds = 120;  // each request but whole-file puts
};

struct Part {
  int64_t part_number = 0;
  std::string etag;  // as the part's PUT answered it, quotes included
};

// Outcome of one batch of a multi-object delete: for the console only.
struct DeleteBatch {
  size_t keys = 0;
  bool ok = false;
  long status = 0;
  std::string reply;  // the service's body (quiet mode lists only failures)
  std::string error;  // transport or service error, empty when ok
};

// --- Signature Version 4, exposed for tests -------------------------------

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper case);
// "/" is kept when keep_slash (object keys in paths).
std::string UriEncode(std::string_view text, bool keep_slash);
// "YYYYMMDDTHHMMSSZ" of a Unix time, UTC.
std::string AmzDate(int64_t now);

struct SignInput {
  std::string method;         // "GET", "PUT", ...
  std::string canonical_uri;  // already encoded path, e.g. "/bucket/a%20b"
  // Unencoded query parameters; encoded and sorted while signing.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign (names in any case); "host" must be among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string amz_date;      // AmzDate(now)
  std::string region;
  std::string service = "s3";
};

// The canonical query string: each name and value UriEncode'd (no slash
// kept), sorted by encoded name then value, joined with "&".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
std::string CanonicalRequest(const SignInput& in, std::string* signed_headers);
std::string StringToSign(const SignInput& in, const std::string& canonical_request);
// Raw bytes of the derived key "AWS4" + secret -> date -> region -> service -> "aws4_request".
std::string SigningKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service);
// Lowercase hex signature of `in` under the secret.
std::string Signature(const SignInput& in, std::string_view secret);
// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
std::string AuthorizationHeader(const SignInput& in, std::string_view access_key_id, std::string_view secret);
// Query-string signing: adds X-Amz-Algorithm, -Credential, -Date, -Expires and
// -SignedHeaders to in.query, signs with in.payload_hash (callers pass
// "UNSIGNED-PAYLOAD") and answers the whole query string, X-Amz-Signature
// included, in canonical order.
std::string PresignedQuery(SignInput in, std::string_view access_key_id, std::string_view secret,
                           int64_t expires_seconds);

// --- Client ----------------------------------------------------------------

class Client {
 public:
  Client() = default;

  // Validates and takes the configuration. False with `err` when it cannot be
  // used (empty endpoint, key pair, region or bucket; a malformed endpoint);
  // callers answer "aws初始错误".
  static bool New(const Config& config, Client* out, std::string* err);

  const Config& config() const { return config_; }
  bool path_style() const { return path_style_; }
  // "https://bucket.host" or "http://host:port/bucket" (no trailing "/").
  std::string BucketBase() const;
  // Base + "/" + UriEncode(key, keep_slash).
  std::string ObjectUrl(std::string_view key) const;

  // Presigned GetObject; `content_disposition` (may be empty) becomes the
  // signed "response-content-disposition" parameter.
  bool PresignGetObject(std::string_view key, std::string_view content_disposition, int64_t now,
                        int64_t expires_seconds, std::string* url, std::string* err) const;
  // Presigned UploadPart: PUT of one part, "partNumber" and "uploadId" signed.
  bool PresignUploadPart(std::string_view key, int64_t part_number, std::string_view upload_id, int64_t now,
                         int64_t expires_seconds, std::string* url, std::string* err) const;

  // Requests to the service (signed with the current time). `err` gets the
  // service's Code and Message, or the transport error.
  bool CreateMultipartUpload(std::string_view key, std::string* upload_id, std::string* err) const;
  // Completes with the parts in the order given. An empty part list (a zero-byte
  // file) puts an empty object under the key and aborts the multipart upload.
  // `reply` gets the service's answer for the console.
  bool CompleteMultipartUpload(std::string_view key, std::string_view upload_id, const std::vector<Part>& parts,
                               std::string* reply, std::string* err) const;
  bool AbortMultipartUpload(std::string_view key, std::string_view upload_id, std::string* err) const;
  // Server-side copy inside the bucket; the copy source "/" + bucket + "/" + key
  // is sent percent-encoded as the service defines it.
  bool CopyObject(std::string_view source_key, std::string_view dest_key, std::string* err) const;
  // The stored size of `key`, from a HEAD request's Content-Length.
  bool HeadObjectSize(std::string_view key, int64_t* size, std::string* err) const;
  // One request with the whole content.
  bool PutObject(std::string_view key, std::string_view content, std::string* err) const;
  // One request with the whole file at `path`.
  bool PutObjectFile(std::string_view key, const std::string& path, std::string* err) const;
  // Quiet-mode multi-object delete in list order, batches of at most
  // kDeleteBatchSize keys; no request for an empty list. Empty keys (folders)
  // are skipped. Answers one entry per request sent.
  std::vector<DeleteBatch> DeleteObjects(const std::vector<std::string>& keys) const;

 private:
  Config config_;
  std::string scheme_;  // "https" or "http"
  std::string host_;    // host[:port] of the endpoint
  bool path_style_ = false;
};

}  // namespace karuv::storage::s3
