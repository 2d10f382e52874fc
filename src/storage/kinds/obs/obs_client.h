// Huawei OBS client: OBS header signatures (HMAC-SHA1, "OBS ak:sig"), signed
// URLs, object writes, batch deletes and the resumable upload of a local file
// with its checkpoint record. Signing is local; requests go through http::Fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/fetch.h"
#include "storage/kinds/xml_service.h"

namespace karuv::storage::obs {

// Built from the policy fields.
struct Config {
  // As stored: "obs.cn-north-4.myhuaweicloud.com" or with a scheme;
  // without one https is used. "http://127.0.0.1:port" serves tests.
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
};

// Query parameters signed with a URL or request, in the order given.
using Params = xml_service::Params;

inline constexpr int64_t kPartSize = 5242880;
inline constexpr int kUploadTasks = 5;
inline constexpr size_t kMaxDeleteBatch = 500;
inline constexpr long kTimeoutSeconds = 300;
inline constexpr char kCheckpointSuffix[] = ".uploadfile_record";

// Kept in the pending upload; the same types as OSS's.
using MultipartHandle = xml_service::MultipartHandle;
using Part = xml_service::Part;
// One request of a batch deletion, for the caller to print.
using DeleteBatch = xml_service::DeleteBatch;

class Client {
 public:
  Client() = default;

  // False when the endpoint can't form an address ("链接obs失败").
  static bool New(const Config& config, Client* out, std::string* err);

  const Config& config() const { return config_; }
  void set_clock(std::function<int64_t()> clock) { service_.set_clock(std::move(clock)); }

  // scheme + bucket + "." + host (path style for an IP host).
  std::string BucketBase() const;
  std::string ObjectUrl(std::string_view key) const;

  // Signed URL: AccessKeyId, Expires = now + lifetime, Signature, and the
  // params (signed with it). Never fails.
  std::string CreateSignedUrl(std::string_view method, std::string_view key, int64_t lifetime_seconds,
                              const Params& params, int64_t now) const;
  // PUT address of one part: params uploadId and partNumber.
  std::string SignPartUrl(const MultipartHandle& handle, int64_t part_number, int64_t lifetime_seconds,
                          int64_t now) const;

  bool InitiateMultipartUpload(const std::string& key, MultipartHandle* out, std::string* err) const;
  // Parts are sent in the order given.
  bool CompleteMultipartUpload(const MultipartHandle& handle, const std::vector<Part>& parts, std::string* err) const;
  // Same-bucket copy; x-obs-copy-source carries the key percent-encoded.
  bool CopyObject(const std::string& source_key, const std::string& key, std::string* err) const;
  bool PutObject(const std::string& key, std::string_view content, std::string* err) const;
  // The stored size of `key`, from a HEAD request's Content-Length.
  bool HeadObjectSize(const std::string& key, int64_t* size, std::string* err) const;
  // Quiet batches of at most 500 keys in list order; none for an empty list.
  std::vector<DeleteBatch> DeleteObjects(const std::vector<std::string>& keys) const;
  // Resumable upload: parts of kPartSize, kUploadTasks at a time; progress is
  // kept in path + kCheckpointSuffix, resumed from when it matches the file,
  // and removed once the object is complete. A zero-byte file is a plain put.
  bool UploadFile(const std::string& key, const std::string& path, std::string* err) const;

  // The signed request of an operation, for tests.
  http::FetchRequest MakeRequest(std::string_view method, std::string_view key, const Params& sub_resources,
                                 std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                 int64_t now) const;

 private:
  static const xml_service::Dialect& ObsDialect();

  Config config_;
  xml_service::Service service_{&ObsDialect()};
};

// ---- Signature pieces (exposed for tests) ----

// OBS's URL encoding of an object key ("/" kept, other reserved bytes %XX).
std::string EncodeKey(std::string_view key);
std::string EncodeQuery(std::string_view text);
// "/" + bucket + "/" + key, then the sub-resources OBS signs, sorted.
std::string CanonicalizedResource(std::string_view bucket, std::string_view key, const Params& params);
// Lower-cased x-obs-* headers sorted, each "name:value\n".
std::string CanonicalizedObsHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
// VERB \n Content-MD5 \n Content-Type \n Date-or-Expires \n headers resource
using xml_service::StringToSign;
// Base64 of HMAC-SHA1(secret, string to sign).
using xml_service::Signature;

// ---- Request bodies, batches and the checkpoint (exposed for tests) ----

std::string XmlEscape(std::string_view text);
std::string CompleteMultipartXml(const std::vector<Part>& parts);
std::string DeleteObjectsXml(const std::vector<std::string>& keys, bool quiet);
// Consecutive batches of at most `max` keys; none for an empty list.
using xml_service::SplitBatches;
bool ParseInitiateResult(std::string_view xml, MultipartHandle* out, std::string* err);
std::string ErrorText(long status, std::string_view body);

// The upload record: what identifies the file and the upload, and the parts
// already stored.
struct Checkpoint {
  std::string bucket;
  std::string key;
  std::string path;
  int64_t file_size = 0;
  int64_t file_mtime = 0;
  int64_t part_size = 0;
  std::string upload_id;
  std::vector<Part> parts;  // done parts, any order
};
std::string CheckpointJson(const Checkpoint& cp);
bool ParseCheckpoint(std::string_view json, Checkpoint* out);

}  // namespace karuv::storage::obs
