// Aliyun OSS client: header signatures (V1, HMAC-SHA1), signed URLs, object
// writes, batch deletes and the managed multipart upload of a local file.
// Signing is local; the request operations go through http::Fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/fetch.h"
#include "storage/kinds/xml_service.h"
#include "storage/progress.h"

namespace karuv::storage::oss {

// Built from the policy fields.
struct Config {
  // The host without a scheme ("oss-cn-hangzhou.aliyuncs.com"). A leading
  // "http://" or "https://" is honoured so tests can point at a local stub.
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
};

// Extra query parameters signed with a URL or request, e.g.
// {"response-content-disposition", "attachment;filename=\"a.txt\""}.
using Params = xml_service::Params;

inline constexpr int64_t kPartSize = 5242880;
inline constexpr int kUploadRoutines = 3;
inline constexpr size_t kMaxDeleteBatch = 500;
inline constexpr long kConnectTimeoutSeconds = 10;
inline constexpr long kTimeoutSeconds = 120;
inline constexpr long kLongTimeoutSeconds = 1200;

// Kept in the pending upload; the same types as OBS's.
using MultipartHandle = xml_service::MultipartHandle;
using Part = xml_service::Part;
// One request of a batch deletion, for the caller to print.
using DeleteBatch = xml_service::DeleteBatch;

using storage::ProgressEvent;
using storage::ProgressKind;
using storage::ProgressListener;

class Client {
 public:
  Client() = default;

  // False when the endpoint can't form an address ("链接oss失败").
  static bool New(const Config& config, Client* out, std::string* err);
  // OSS's bucket naming rule; false when the name is refused.
  bool CheckBucket(std::string* err) const;

  const Config& config() const { return config_; }
  // Unix seconds used for the Date of requests; tests fix it.
  void set_clock(std::function<int64_t()> clock) { service_.set_clock(std::move(clock)); }

  // Address of the bucket: scheme + bucket + "." + host (path style for an
  // IP host).
  std::string BucketBase() const;
  // Address of one object, the key percent-encoded as OSS does ("/" kept).
  std::string ObjectUrl(std::string_view key) const;

  // Query-string signed URL: OSSAccessKeyId, Expires = now + lifetime,
  // Signature, and the params (signed with it). Never fails.
  std::string SignUrl(std::string_view method, std::string_view key, int64_t lifetime_seconds, const Params& params,
                      int64_t now) const;
  // PUT address of one part: params partNumber and uploadId.
  std::string SignPartUrl(const MultipartHandle& handle, int64_t part_number, int64_t lifetime_seconds,
                          int64_t now) const;

  bool InitiateMultipartUpload(const std::string& key, MultipartHandle* out, std::string* err) const;
  // Parts are sent in ascending part-number order whatever the order given.
  bool CompleteMultipartUpload(const MultipartHandle& handle, std::vector<Part> parts, std::string* err) const;
  // Same-bucket copy; x-oss-copy-source carries the key percent-encoded.
  bool CopyObject(const std::string& source_key, const std::string& key, std::string* err) const;
  bool PutObject(const std::string& key, std::string_view content, std::string* err) const;
  // The stored size of `key`, from a HEAD request's Content-Length.
  bool HeadObjectSize(const std::string& key, int64_t* size, std::string* err) const;
  // Batches of at most 500 keys in list order, not quiet; no request for an
  // empty list. `before_send` sees each batch's keys before it goes out.
  std::vector<DeleteBatch> DeleteObjects(
      const std::vector<std::string>& keys,
      const std::function<void(const std::vector<std::string>&)>& before_send = nullptr) const;
  // Managed multipart upload: parts of kPartSize, kUploadRoutines at a time,
  // no checkpoint file. A zero-byte file is sent as a plain put.
  bool UploadFile(const std::string& key, const std::string& path, const ProgressListener& listener,
                  std::string* err) const;

  // The signed request of an operation, for tests.
  http::FetchRequest MakeRequest(std::string_view method, std::string_view key, const Params& sub_resources,
                                 std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                 int64_t now) const;

 private:
  static const xml_service::Dialect& OssDialect();

  Config config_;
  xml_service::Service service_{&OssDialect()};
};

// ---- Signature pieces (exposed for tests) ----

// OSS's URL encoding of an object key: unreserved bytes kept, "/" kept,
// everything else %XX upper-case.
std::string EncodeKey(std::string_view key);
// Query component encoding (encodeURIComponent-like, "/" encoded).
std::string EncodeQuery(std::string_view text);
// "/" + bucket + "/" + key, then the sub-resources and signed params that OSS
// signs, sorted by name, as "?a=1&b" (values raw, not encoded).
std::string CanonicalizedResource(std::string_view bucket, std::string_view key, const Params& params);
// Lower-cased x-oss-* headers sorted, each "name:value\n".
std::string CanonicalizedOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
// VERB \n Content-MD5 \n Content-Type \n Date-or-Expires \n headers resource
using xml_service::StringToSign;
// Base64 of HMAC-SHA1(secret, string to sign).
using xml_service::Signature;

// ---- Request bodies and batches (exposed for tests) ----

std::string XmlEscape(std::string_view text);
std::string CompleteMultipartXml(const std::vector<Part>& parts);
std::string DeleteObjectsXml(const std::vector<std::string>& keys, bool quiet);
// Consecutive batches of at most `max` keys; none for an empty list.
using xml_service::SplitBatches;
// Upload id from an InitiateMultipartUploadResult body.
bool ParseInitiateResult(std::string_view xml, MultipartHandle* out, std::string* err);
// The service's <Code>/<Message> of an error body, "" when absent.
std::string ErrorText(long status, std::string_view body);

}  // namespace karuv::storage::oss
