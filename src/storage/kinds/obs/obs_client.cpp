/*
 * Signs OBS requests and links, and uploads files in parts so that an interrupted upload can be
 * resumed. Requests go through the shared xml_service client, which learns the OBS rules from a
 * dialect table; signed URLs and the checkpoint record are made here. A client must come from a
 * successful `Client::New` before use. UploadFile reads the record kept beside the file, starts or
 * resumes a multipart upload, sends the parts still lacking, rewrites the record after each one
 * and completes the upload with the collected ETags.
 */
#include "storage/kinds/obs/obs_client.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text.h"

namespace karuv::storage::obs {

namespace {

// The shared client calls back into this code through the function entries, so the canonical forms
// it signs are the ones the signed URLs use too. A change to one of those functions affects both.
constexpr xml_service::Dialect kDialect{
    .name = "obs",
    .auth_scheme = "OBS",
    .header_prefix = "x-obs-",
    .sends_prefixed_date = false,
    .strips_leading_slashes = false,
    .empty_endpoint_error = "endpoint is not set",
    .status_label = "Status",
    .code_label = "Code",
    .message_label = "Message",
    .quotes_message = false,
    .timeout_seconds = kTimeoutSeconds,
    .encode_key = EncodeKey,
    .encode_query = EncodeKey,  // query texts keep "/" as the SDK sends them
    .canonical_resource = CanonicalizedResource,
    .canonical_headers = CanonicalizedObsHeaders,
    .delete_xml = DeleteObjectsXml,
};

// Query names that OBS counts as sub-resources of the signed resource.
bool IsSignedParam(std::string_view name) {
  // Entries must be lower case, because the name is lower-cased before it is compared: "uploadId"
  // matches "uploadid".
  static const char* const kNames[] = {"acl",
                                       "append",
                                       "attname",
                                       "backtosource",
                                       "cors",
                                       "delete",
                                       "deletebucket",
                                       "directcoldaccess",
                                       "encryption",
                                       "lifecycle",
                                       "location",
                                       "logging",
                                       "metadata",
                                       "modify",
                                       "name",
                                       "notification",
                                       "partnumber",
                                       "policy",
                                       "position",
                                       "quota",
                                       "rename",
                                       "replication",
                                       "requestpayment",
                                       "response-cache-control",
                                       "response-content-disposition",
                                       "response-content-encoding",
                                       "response-content-language",
                                       "response-content-type",
                                       "response-expires",
                                       "restore",
                                       "storageclass",
                                       "storageinfo",
                                       "storagepolicy",
                                       "tagging",
                                       "torrent",
                                       "truncate",
                                       "uploadid",
                                       "uploads",
                                       "versionid",
                                       "versioning",
                                       "versions",
                                       "website",
                                       "x-image-process",
                                       "x-image-save-bucket",
                                       "x-image-save-object",
                                       "x-oss-process"};
  std::string lower = core::ToLower(name);
  // rfind from position 0 is a prefix test: any name starting with "x-obs-" is signed without
  // being listed.
  if (lower.rfind("x-obs-", 0) == 0) return true;
  for (const char* n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// Splits "host[:port]"; the signed URLs name the port, as OBS's own SDKs do.
std::string HostWithPort(const std::string& host, const std::string& scheme) {
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address. "[::1]:8080" already has a
  // port, while "[::1]" has none and becomes "[::1]:443" for https.
  bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (has_port) return host;
  return host + (scheme == "http://" ? ":80" : ":443");
}

}  // namespace

// ---- Signature pieces ----

std::string EncodeKey(std::string_view key) { return xml_service::PercentEncode(key, "-_.~/"); }
// Unlike EncodeKey this also encodes "/". The dialect and CreateSignedUrl use EncodeKey for query
// texts, so swapping the two would change the links.
std::string EncodeQuery(std::string_view text) { return xml_service::PercentEncode(text, "-_.~"); }

std::string CanonicalizedResource(std::string_view bucket, std::string_view key, const Params& params) {
  Params signed_params;
  for (const auto& p : params) {
    // Lower-casing serves only the test; the parameter is signed with the spelling the caller
    // gave.
    if (IsSignedParam(p.first)) signed_params.push_back(p);
  }
  // The key is encoded the same way as in the URL path, so the signed resource and the requested
  // one match.
  return xml_service::CanonicalResource(bucket, EncodeKey(key), std::move(signed_params));
}

std::string CanonicalizedObsHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  return xml_service::CanonicalHeaders(headers, "x-obs-", "x-obs-meta-");
}

// ---- Bodies, batches, checkpoint ----

std::string XmlEscape(std::string_view text) { return xml_service::XmlEscape(text, "&apos;"); }

// Parts are written in the order given, so the caller has to pass them sorted by number.
std::string CompleteMultipartXml(const std::vector<Part>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    xml += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>" + XmlEscape(p.etag) +
           "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  return xml;
}

std::string DeleteObjectsXml(const std::vector<std::string>& keys, bool quiet) {
  return xml_service::DeleteXml(keys, quiet, "", [](std::string_view k) { return XmlEscape(k); });
}

bool ParseInitiateResult(std::string_view xml, MultipartHandle* out, std::string* err) {
  return xml_service::ParseInitiateReply(kDialect, xml, out, err);
}

std::string ErrorText(long status, std::string_view body) {
  return xml_service::ServiceErrorText(kDialect, status, body);
}

// The field names and types here must match what ParseCheckpoint demands. A field made mandatory
// there makes older records unreadable, and their uploads start over.
std::string CheckpointJson(const Checkpoint& cp) {
  boost::json::array parts;
  for (const auto& p : cp.parts) {
    parts.push_back(boost::json::object{{"part_number", p.part_number}, {"etag", p.etag}});
  }
  boost::json::object o{{"bucket", cp.bucket},
                        {"key", cp.key},
                        {"path", cp.path},
                        {"file_size", cp.file_size},
                        {"file_mtime", cp.file_mtime},
                        {"part_size", cp.part_size},
                        {"upload_id", cp.upload_id},
                        {"parts", std::move(parts)}};
  return boost::json::serialize(o);
}

// Strict on purpose of resuming: one field that is absent or of the wrong type rejects the whole
// record, and the caller then begins a new upload.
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
    // Boost.JSON keeps whole numbers that fit as int64, so 5 passes, while 5.0, "5" and values
    // beyond the int64 range are refused.
    if (!f || !f->is_int64()) return false;
    *dst = f->as_int64();
    return true;
  };
  // Filled locally and moved out at the end, so a rejected record leaves `out` unchanged.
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

const xml_service::Dialect& Client::ObsDialect() { return kDialect; }

bool Client::New(const Config& config, Client* out, std::string* err) {
  // Built aside, so `out` keeps its old state when Open fails.
  Client c;
  if (!c.service_.Open(config.endpoint, config.bucket, config.accesskeyid, config.accesskeysecret, err)) {
    return false;
  }
  // Kept beside the service because the signed URLs need the bucket and the access key id
  // directly.
  c.config_ = config;
  *out = std::move(c);
  return true;
}

std::string Client::BucketBase() const { return service_.BucketBase(); }

std::string Client::ObjectUrl(std::string_view key) const { return service_.ObjectUrl(key); }

std::string Client::CreateSignedUrl(std::string_view method, std::string_view key, int64_t lifetime_seconds,
                                    const Params& params, int64_t now) const {
  // An absolute time in seconds: `now` 1000 with a lifetime of 900 gives "1900". It is part of the
  // signed text, so a holder of the link cannot extend it.
  std::string expires = std::to_string(now + lifetime_seconds);
  std::string sts = StringToSign(method, "", "", expires, "", CanonicalizedResource(config_.bucket, key, params));
  Params query = params;
  query.emplace_back("AccessKeyId", config_.accesskeyid);
  query.emplace_back("Expires", expires);
  // Byte order puts capitals first, so a part link reads AccessKeyId, Expires, partNumber,
  // uploadId. The stable sort keeps repeated names in the order given.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string& scheme = service_.scheme();
  // Path style puts the bucket after the host, as in "host:443/bucket"; otherwise it becomes a
  // subdomain, "bucket.host:443".
  std::string host = service_.path_style() ? HostWithPort(service_.host(), scheme) + "/" + config_.bucket
                                           : HostWithPort(config_.bucket + "." + service_.host(), scheme);
  std::string url = scheme + host + "/" + EncodeKey(key) + "?";
  for (const auto& [name, value] : query) {
    url += EncodeKey(name);
    // A parameter without a value is written as a bare name, with no "=".
    if (!value.empty()) url += "=" + EncodeKey(value);
    url += "&";
  }
  // Each pair above ended in "&", so the signature can follow directly. It is added last because
  // it is not part of what it signs.
  url += "Signature=" + EncodeKey(service_.Sign(sts));
  return url;
}

std::string Client::SignPartUrl(const MultipartHandle& handle, int64_t part_number, int64_t lifetime_seconds,
                                int64_t now) const {
  // Both parameters are signed sub-resources, so a link is good only for this part of this upload.
  return CreateSignedUrl("PUT", handle.key, lifetime_seconds,
                         {{"uploadId", handle.upload_id}, {"partNumber", std::to_string(part_number)}}, now);
}

http::FetchRequest Client::MakeRequest(std::string_view method, std::string_view key, const Params& sub_resources,
                                       std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                       int64_t now) const {
  return service_.MakeRequest(method, key, sub_resources, std::move(headers), std::move(body), now);
}

bool Client::InitiateMultipartUpload(const std::string& key, MultipartHandle* out, std::string* err) const {
  return service_.InitiateMultipartUpload(key, out, err);
}

bool Client::CompleteMultipartUpload(const MultipartHandle& handle, const std::vector<Part>& parts,
                                     std::string* err) const {
  return service_.CompleteMultipartUpload(handle, CompleteMultipartXml(parts), err);
}

bool Client::CopyObject(const std::string& source_key, const std::string& key, std::string* err) const {
  // The source is named within the same bucket, with its key encoded: "a b/c.txt" becomes
  // "/bucket/a%20b/c.txt".
  return service_.CopyObject("/" + config_.bucket + "/" + EncodeKey(source_key), key, err);
}

bool Client::PutObject(const std::string& key, std::string_view content, std::string* err) const {
  return service_.PutObject(key, content, 0, err);
}

bool Client::HeadObjectSize(const std::string& key, int64_t* size, std::string* err) const {
  return service_.HeadObjectSize(key, size, err);
}

std::vector<DeleteBatch> Client::DeleteObjects(const std::vector<std::string>& keys) const {
  return service_.DeleteObjects(keys, kMaxDeleteBatch, true, nullptr);
}

namespace {

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  // Placed beside the target so that the rename stays within one file system.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << data;
    // Buffered data may fail to reach the disk only now, so the stream is tested again after the
    // flush.
    f.flush();
    if (!f) return false;
  }
  // The inner block has closed the file by now. The rename replaces the old record in one step, so
  // a reader finds either the old text or the new one.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  // An empty file still counts as read; ParseCheckpoint rejects the empty text, and the upload
  // starts afresh.
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// Needs a non-null `err`, which is written and searched directly. A false return usually leaves
// the record in place, so calling again with the unchanged file sends only the parts not yet
// stored.
bool Client::UploadFile(const std::string& key, const std::string& path, std::string* err) const {
  int64_t total = 0, mtime = 0;
  if (!xml_service::StatFile(path, &total, &mtime, err)) return false;
  const std::string record_path = path + kCheckpointSuffix;
  // An empty file has no parts to send, so it goes as one plain PUT, and a record left from
  // earlier content is dropped.
  if (total == 0) {
    std::remove(record_path.c_str());
    return PutObject(key, "", err);
  }

  Checkpoint cp;
  std::string saved;
  // The record counts only for the same bucket, key, path and part size, and for a file whose size
  // and modification time are unchanged. Otherwise the stored parts could be pieces of different
  // content or be cut at other offsets.
  bool resumed = ReadWholeFile(record_path, &saved) && ParseCheckpoint(saved, &cp) && cp.bucket == config_.bucket &&
                 cp.key == key && cp.path == path && cp.file_size == total && cp.file_mtime == mtime &&
                 cp.part_size == kPartSize && !cp.upload_id.empty();
  if (!resumed) {
    MultipartHandle h;
    if (!InitiateMultipartUpload(key, &h, err)) return false;
    // Replaces the whole checkpoint, so parts read from a record that did not match are not
    // carried into the new upload.
    cp = Checkpoint{config_.bucket, key, path, total, mtime, kPartSize, h.upload_id, {}};
    // Written before the first part is sent, so the upload id survives an interruption at any
    // later point.
    if (!WriteFileAtomically(record_path, CheckpointJson(cp))) {
      *err = "write " + record_path + ": " + std::strerror(errno);
      return false;
    }
  }

  // Rounds up: with a part size of 10, a file of 25 bytes gives 34 / 10 = 3 parts, and one of 20
  // gives 29 / 10 = 2.
  const int64_t count = (total + kPartSize - 1) / kPartSize;
  std::map<int64_t, std::string> done;
  for (const auto& p : cp.parts) {
    // A recorded part with a number out of range or no ETag is ignored and therefore sent again.
    if (p.part_number >= 1 && p.part_number <= count && !p.etag.empty()) done[p.part_number] = p.etag;
  }
  std::vector<int64_t> todo;
  for (int64_t n = 1; n <= count; ++n) {
    if (!done.count(n)) todo.push_back(n);
  }

  const MultipartHandle handle{config_.bucket, key, cp.upload_id};
  bool sent = service_.UploadParts(
      key, path, total, kPartSize, handle.upload_id, todo, kUploadTasks, "application/octet-stream", 0,
      [&](int64_t number, int64_t, const std::string& etag) {
        // `done` feeds the final part list, while `cp.parts` feeds the record. If saving the
        // record fails, the upload goes on; a later run would just send those parts again.
        done[number] = etag;
        cp.parts.push_back(Part{number, etag});
        // The record follows every stored part so a later run resumes after it.
        WriteFileAtomically(record_path, CheckpointJson(cp));
      },
      err);
  if (!sent) {
    // A resumed upload that the service no longer knows can never finish.
    if (resumed && err->find("NoSuchUpload") != std::string::npos) {
      // Without the record, the next call starts a new upload instead of failing on the same id
      // again.
      std::remove(record_path.c_str());
    }
    return false;
  }
  // The map iterates by part number, so the list is ascending even when parts finished as 3, 1, 2.
  std::vector<Part> parts;
  for (const auto& [n, etag] : done) parts.push_back(Part{n, etag});
  if (!CompleteMultipartUpload(handle, parts, err)) {
    // Applies to an upload begun in this call too, since its id is now in the record. After other
    // errors the record stays, and a later call with all parts stored goes straight to completing.
    if (err->find("NoSuchUpload") != std::string::npos) std::remove(record_path.c_str());
    return false;
  }
  // Removed only once the service has confirmed the completed object; until then the record is
  // what makes resuming possible.
  std::remove(record_path.c_str());
  return true;
}

}  // namespace karuv::storage::obs
