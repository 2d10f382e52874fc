// Request plumbing shared by the two services that sign with HMAC-SHA1 header
// signatures and answer in XML (OSS and OBS): the endpoint, the signed request,
// sending it, the service's error text, multipart and batch-delete calls, and
// the parallel sending of file parts. What is each service's own (its signer's
// canonical forms, header names, key encoding) comes in through a Dialect.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/fetch.h"

namespace karuv::storage::xml_service {

using Params = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the service answered to an initiate; kept in the pending upload.
struct MultipartHandle {
  std::string bucket;
  std::string key;
  std::string upload_id;
};

struct Part {
  int64_t part_number = 0;
  std::string etag;
};

// One request of a batch deletion, for the caller to print.
struct DeleteBatch {
  std::vector<std::string> keys;
  bool ok = false;  // the service answered 2xx
  long status = 0;
  std::string reply;  // the service's body
  std::string error;  // transport failure or the service's error text
};

// One service's names and its signer's pieces.
struct Dialect {
  std::string_view name;           // "oss": starts our own error texts
  std::string_view auth_scheme;    // "OSS" of "OSS id:signature"
  std::string_view header_prefix;  // "x-oss-": the service's own headers
  bool sends_prefixed_date;        // Date is also sent as header_prefix + "date"
  bool strips_leading_slashes;     // keys are addressed without a leading "/"
  std::string_view empty_endpoint_error;
  // ErrorText reads "<name>: service returned error: <status_label>=403,
  // <code_label>=..., <message_label>=..., RequestId=...".
  std::string_view status_label;
  std::string_view code_label;
  std::string_view message_label;
  bool quotes_message;
  long timeout_seconds;  // of a request unless the call says otherwise
  std::string (*encode_key)(std::string_view key);
  std::string (*encode_query)(std::string_view text);  // query names and values of requests
  std::string (*canonical_resource)(std::string_view bucket, std::string_view key, const Params& params);
  std::string (*canonical_headers)(const Headers& headers);
  std::string (*delete_xml)(const std::vector<std::string>& keys, bool quiet);
};

// ---- Pieces both signers use ----

using core::PercentEncode;
// "/" + bucket + "/" + key, then the params sorted by name as "?a=1&b".
std::string CanonicalResource(std::string_view bucket, std::string_view key, Params params);
// Headers whose lower-cased name starts with `prefix`, sorted, each
// "name:value\n"; values of names starting with `trim_prefix` are trimmed.
std::string CanonicalHeaders(const Headers& headers, std::string_view prefix, std::string_view trim_prefix);
// VERB \n Content-MD5 \n Content-Type \n Date-or-Expires \n headers resource
std::string StringToSign(std::string_view method, std::string_view content_md5, std::string_view content_type,
                         std::string_view date_or_expires, std::string_view canonical_headers,
                         std::string_view canonical_resource);
// Base64 of HMAC-SHA1(secret, string to sign).
std::string Signature(std::string_view secret, std::string_view string_to_sign);

// ---- Bodies and replies ----

// &, <, >, " and ' escaped; the services' SDKs differ in the entity for "'".
std::string XmlEscape(std::string_view text, std::string_view apos_entity);
// Replies are read with core::XmlReader, element names in any namespace or
// none. The text of the first element named `tag` at any depth (character
// references, entities and CDATA decoded), false when there is none or the
// reply is not well-formed up to its end; blanks ahead of the reply are
// passed over.
bool XmlText(std::string_view xml, std::string_view tag, std::string* out);
// Whether an element named `tag` begins in the reply, before anything
// malformed.
bool XmlHasElement(std::string_view xml, std::string_view tag);
// <Delete><Quiet>..</Quiet><Object><Key>..</Key></Object>...</Delete> after
// `prolog`, each key written by `key_text`.
std::string DeleteXml(const std::vector<std::string>& keys, bool quiet, std::string_view prolog,
                      const std::function<std::string(std::string_view)>& key_text);
// Consecutive batches of at most `max` keys; none for an empty list.
std::vector<std::vector<std::string>> SplitBatches(const std::vector<std::string>& keys, size_t max);
// Upload id (and the bucket and key when named) of an InitiateMultipartUploadResult.
bool ParseInitiateReply(const Dialect& dialect, std::string_view xml, MultipartHandle* out, std::string* err);
// The service's Code, Message and RequestId of an error body in the dialect's words.
std::string ServiceErrorText(const Dialect& dialect, long status, std::string_view body);
// Value of a reply header, names compared case-insensitively; "" when absent.
std::string HeaderValue(const http::FetchResult& res, std::string_view name);
// Size and modification time of the file at `path`.
bool StatFile(const std::string& path, int64_t* size, int64_t* mtime, std::string* err);

// ---- The connection to one bucket ----

class Service {
 public:
  explicit Service(const Dialect* dialect) : dialect_(dialect) {}

  // Takes "host[:port]" with an optional "http://" or "https://" first (https
  // when none) and trailing "/" dropped; IP hosts are addressed in path style.
  // False when the endpoint can't form an address.
  bool Open(std::string_view endpoint, std::string bucket, std::string access_key_id, std::string secret,
            std::string* err);
  void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Unix seconds from the clock set, else the system's.
  int64_t Now() const;

  const Dialect& dialect() const { return *dialect_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  bool path_style() const { return path_style_; }
  const std::string& bucket() const { return bucket_; }
  const std::string& access_key_id() const { return access_key_id_; }

  // The key as the service addresses it.
  std::string_view Key(std::string_view key) const;
  std::string BucketBase() const;
  std::string ObjectUrl(std::string_view key) const;
  std::string Sign(std::string_view string_to_sign) const;

  // Content-MD5 for a body that has none, Content-Type always sent (empty
  // when not given, so libcurl adds none and what is signed is sent), Date,
  // Authorization, and the sub-resources as the query.
  http::FetchRequest MakeRequest(std::string_view method, std::string_view key, const Params& sub_resources,
                                 Headers headers, std::string body, int64_t now) const;
  // False with `err` on a transport failure or a reply outside 2xx.
  bool Send(http::FetchRequest req, http::FetchResult* res, std::string* err) const;
  // MakeRequest at Now() and Send; a `timeout_seconds` of 0 keeps the dialect's.
  bool Call(std::string_view method, std::string_view key, const Params& sub_resources, Headers headers,
            std::string body, http::FetchResult* res, std::string* err, long timeout_seconds = 0) const;

  bool InitiateMultipartUpload(const std::string& key, MultipartHandle* out, std::string* err) const;
  // Sends the parts as given.
  bool CompleteMultipartUpload(const MultipartHandle& handle, std::string xml, std::string* err) const;
  bool CopyObject(std::string source, const std::string& key, std::string* err) const;
  bool PutObject(const std::string& key, std::string_view content, long timeout_seconds, std::string* err) const;
  // The stored size of `key`, from a HEAD request's Content-Length.
  bool HeadObjectSize(const std::string& key, int64_t* size, std::string* err) const;
  std::vector<DeleteBatch> DeleteObjects(const std::vector<std::string>& keys, size_t max_batch, bool quiet,
                                         const std::function<void(const std::vector<std::string>&)>& before_send) const;

  // Sends the parts numbered `numbers` of the file at `path` (`total` bytes,
  // parts of `part_size`) to the upload, `threads` at a time, each part read
  // from the file as it is sent. `on_part(number, size, etag)` runs under a
  // lock once a part is stored. Stops at the first failure: false, its text.
  bool UploadParts(const std::string& key, const std::string& path, int64_t total, int64_t part_size,
                   const std::string& upload_id, const std::vector<int64_t>& numbers, int threads,
                   std::string_view content_type, long timeout_seconds,
                   const std::function<void(int64_t number, int64_t size, const std::string& etag)>& on_part,
                   std::string* err) const;

 private:
  const Dialect* dialect_;
  std::string scheme_ = "https://";
  std::string host_;
  bool path_style_ = false;
  std::string bucket_;
  std::string access_key_id_;
  std::string secret_;
  std::function<int64_t()> clock_;
};

}  // namespace karuv::storage::xml_service
