/*
 * Finishes uploads whose bytes went straight to a storage service, by recording the stored object
 * in the catalogue. Both handlers first prove the request, one by the caller's token and pending
 * upload, the other by an RSA signature over the raw request. They then open the drive's backend
 * and hand RecordNewItem a callback that weighs the stored object, so the row is built before the
 * weighing and recorded through that one call. Public keys for the signature come through a
 * process-wide cache behind a mutex, filled by a replaceable fetcher.
 */
#include "upload/callbacks.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/guard.h"
#include "catalogue/edits_common.h"
#include "core/cache_store.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "http/fetch.h"
#include "storage/backend.h"
#include "storage/links.h"
#include "storage/writes.h"
#include "upload/new_items.h"
#include "upload/weigh_stored.h"

namespace karuv::transfer {

namespace json = boost::json;

namespace {

constexpr const char* kErrCallbackBody = "解析返回callback数据失败";

using http::Refuse;

// ---- OSS public keys ----

bool FetchOverHttp(const std::string& url, std::string* pem, std::string* err) {
  http::FetchResult res = http::Fetch(url, 10);
  if (!res.ok) {
    *err = res.error;
    return false;
  }
  // An empty body fails even with status 200 (the reason then reads "status 200"), so an empty
  // text is not cached as a key.
  if (res.status != 200 || res.body.empty()) {
    *err = "status " + std::to_string(res.status);
    return false;
  }
  *pem = std::move(res.body);
  return true;
}

// `mu` guards both the fetcher and the keys; an empty `fetcher` stands for FetchOverHttp.
struct KeyCache {
  std::mutex mu;
  OssKeyFetcher fetcher;
  std::map<std::string, std::string, std::less<>> keys;
};

KeyCache& Keys() {
  // Allocated once and never freed, so no destructor takes it away from a thread still running at
  // exit.
  static KeyCache* c = new KeyCache();
  return *c;
}

// Answers from the cache, else fetches with the mutex released, so a slow key server doesn't hold
// up requests whose key is known. Two requests may therefore fetch the same address at once; both
// store their result. A failed fetch stores nothing and the next request tries again.
bool OssPublicKey(const std::string& url, std::string* pem, std::string* err) {
  KeyCache& c = Keys();
  OssKeyFetcher fetch;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.keys.find(url); it != c.keys.end()) {
      *pem = it->second;
      return true;
    }
    // Copied under the lock, because SetOssKeyFetcher may replace the member while this call is
    // fetching.
    fetch = c.fetcher ? c.fetcher : OssKeyFetcher(FetchOverHttp);
  }
  if (!fetch(url, pem, err)) return false;
  std::lock_guard<std::mutex> lock(c.mu);
  c.keys[url] = *pem;
  return true;
}

// Tries the standard alphabet first, then the URL one. The raw form carries no padding, so "_w=="
// is cut to "_w" before the second try, which gives the single byte 0xFF.
bool DecodeBase64Header(std::string_view text, std::string* out) {
  std::string err;
  if (core::Base64Decode(text, out, &err)) return true;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return core::Base64RawUrlDecode(text, out, &err);
}

// The request is a callback signed by OSS.
bool SignedByOss(const http::Request& req, const std::string& body) {
  std::string signature;
  std::string url;
  // The key's address comes from the request itself, so it must pass OssKeyAddressAllowed before
  // anything is fetched from it. When the signature header already fails, `url` is still empty in
  // the log line.
  if (!DecodeBase64Header(req.Header("Authorization"), &signature) || signature.empty() ||
      !DecodeBase64Header(req.Header("x-oss-pub-key-url"), &url) || !OssKeyAddressAllowed(url)) {
    core::LogLine("OSS 回调签名无效: " + url);
    return false;
  }
  std::string pem;
  std::string err;
  if (!OssPublicKey(url, &pem, &err)) {
    core::LogLine("获取 OSS 公钥失败: " + err);
    return false;
  }
  // Rebuilds the exact bytes that were signed: path "/a", query "x=1" and body "{}" give
  // "/a?x=1\n{}". The body must be as received; parsed and written out again it could differ and
  // no longer verify.
  std::string text = req.path;
  if (!req.raw_query.empty()) text += "?" + req.raw_query;
  text += "\n";
  text += body;
  if (!VerifyOssSignature(pem, text, signature)) {
    core::LogLine("OSS 回调签名无效: " + req.path);
    return false;
  }
  return true;
}

// The callback's size as the column takes it: a number or a decimal text.
bool BodySize(const json::object& o, int64_t* out) {
  const json::value* v = o.if_contains("size");
  if (v == nullptr) return false;
  if (v->is_string()) return ParseFileSize(v->as_string(), out);
  if (v->is_int64() && v->as_int64() >= 0) {
    *out = v->as_int64();
    return true;
  }
  // A value above INT64_MAX would turn negative in the cast, so it is refused, as are negative
  // numbers, fractions and null.
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v->as_uint64());
    return true;
  }
  return false;
}

}  // namespace

// ---- OSS keys and signatures ----

bool OssKeyAddressAllowed(std::string_view url) {
  for (std::string_view origin : {"http://gosspublic.alicdn.com/", "https://gosspublic.alicdn.com/"}) {
    // The slash that ends each origin is part of the match; without it a longer host name with the
    // same beginning would pass. The bare origin names no key and is refused.
    if (url.starts_with(origin) && url.size() > origin.size()) return true;
  }
  const char* extra = std::getenv("KARUV_OSS_KEY_ORIGIN");
  if (extra == nullptr || *extra == '\0') return false;
  const std::string_view origin(extra);
  // A configured origin without its final slash allows nothing.
  return origin.ends_with('/') && url.starts_with(origin) && url.size() > origin.size();
}

void SetOssKeyFetcher(OssKeyFetcher fetcher) {
  KeyCache& c = Keys();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fetcher = std::move(fetcher);
  // Keys from the former fetcher would otherwise go on answering for their addresses.
  c.keys.clear();
}

bool VerifyOssSignature(std::string_view pem, std::string_view signed_text, std::string_view signature) {
  // The BIO reads `pem` in place without copying it, so the view must stay valid until the key is
  // parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL answers 0 for a mismatch and may answer a negative number for other errors, so only
  // exactly 1 counts as verified.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_md5(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
}

std::string OssCallbackKey(std::string_view cachekey) { return "callback_" + std::string(cachekey); }

// ---- OneDrive finish ----

http::Reply OneDriveFinishCallback(http::Request& req) {
  std::string hash;
  std::string driveid;
  std::string filetype;
  if (!http::BindTexts(req, {{"hash", &hash}, {"driveid", &driveid}, {"filetype", &filetype}})) {
    return Refuse(kErrCallbackBody, 400);
  }
  const std::string fileid = req.Param("fileid");
  std::string caller;
  std::string fzid;
  std::optional<storage::PendingUpload> p = storage::GetPendingUpload(fileid);
  // An unknown upload, a bad token, another drive type and another user's upload share one reply,
  // so the caller can't tell which it was. `!p` stands before the uses of `p->`.
  if (!auth::CheckToken(req, auth::ApiLookup(), &caller, &fzid) || !p || p->drivetype != "onedrive" ||
      p->userid != caller) {
    return Refuse(kErrPending, 400);
  }
  int64_t size = 0;
  if (hash.empty() || p->pfileid.empty() || driveid.empty() || p->filename.empty() ||
      !ParseFileSize(p->filesize, &size)) {
    return Refuse(kErrParams);
  }
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(driveid, p->userid, &ctx, &err) ||
      storage::KindOf(ctx.kind()) != storage::Kind::kOneDrive) {
    return Refuse(storage::kErrDriveContext);
  }
  // The request names the drive, so it is held to the one the upload was begun on.
  if (p->driveid != std::to_string(ctx.drive.id)) return Refuse(kErrPending, 400);

  catalogue::NewItem row = catalogue::FileItem(p->pfileid, p->filename);
  row.file_id = fileid;
  row.content_hash = hash;
  row.content_type = filetype;
  row.size = size;
  row.object = p->savepath;
  storage::Backend be;
  if (!storage::Backend::Open(ctx, storage::Use::kUpload, &be, &err)) return Refuse(err);
  std::string msg;
  bool removed = false;
  // The size recorded is the item's as OneDrive holds it.
  const bool ok = catalogue::RecordNewItem(
      ctx, &row, catalogue::RecordTexts{},
      [&](const catalogue::ParentFolder&, catalogue::NewItem* out, std::string* m) {
        return WeighStoredObject(be, out, &removed, m);
      },
      nullptr, &msg);
  // Tested before `ok`: a failed record with `removed` set still drops the pending upload, while a
  // failure without it keeps the row, so the finish can be called again.
  if (removed) storage::DeletePendingUpload(fileid);
  if (!ok) return Refuse(msg);
  storage::DeletePendingUpload(fileid);
  json::object o;
  o["status"] = 1;
  o["fileid"] = fileid;
  return http::SortedJsonReply(o);
}

// ---- OSS ----

http::Reply AliossCallback(http::Request& req) {
  std::string body;
  // The signature is checked over the raw body before any of it is parsed or logged.
  if (!req.ReadBody(&body) || !SignedByOss(req, body)) return Refuse(kErrCallbackBody, 400);
  json::value parsed;
  std::string err;
  bool readable = core::JsonDecode(body, &parsed, &err);
  // An array or a bare number is valid JSON too, but as_object below needs an object.
  if (readable && !parsed.is_object()) {
    err = "not a JSON object";
    readable = false;
  }
  core::LogLine(std::string("OSS 回调: ") + (readable ? "ok" : err));
  core::LogLine(body);
  if (!readable) return Refuse(kErrCallbackBody, 400);
  const json::object& o = parsed.as_object();

  // Drive, user, parent and file name come from this stored entry; the body supplies only type,
  // size and path.
  std::optional<OssCallbackEntry> entry =
      core::GlobalStore().Get<OssCallbackEntry>(OssCallbackKey(req.Param("cachekey")));
  if (!entry) return Refuse(kErrPending, 400);
  storage::DriveContext ctx;
  if (!storage::ReadDriveContext(entry->driveid, entry->uid, &ctx, &err)) {
    return Refuse(storage::kErrDriveContext, 400);
  }
  catalogue::NewItem row = catalogue::FileItem(entry->pfileid, entry->filename);
  row.content_hash_name.clear();
  // Unlike the OneDrive finish, no file id exists beforehand, so one is made here; an empty one
  // means that failed.
  row.file_id = core::NewId();
  if (row.file_id.empty()) return Refuse("获取fileid失败", 400);
  constexpr const char* kErrInsert = "添加文件信息失败";
  if (!http::Text(o, "mimeType", &row.content_type) || !BodySize(o, &row.size) ||
      !http::Text(o, "pathname", &row.object)) {
    return Refuse(kErrInsert, 400);
  }
  storage::Backend be;
  if (!storage::Backend::Open(ctx, storage::Use::kUpload, &be, &err)) return Refuse(err, 400);
  catalogue::RecordTexts texts;
  texts.insert = kErrInsert;
  std::string msg;
  bool removed = false;
  // The size recorded is the object's as OSS holds it, not the body's.
  const bool ok = catalogue::RecordNewItem(
      ctx, &row, texts,
      [&](const catalogue::ParentFolder&, catalogue::NewItem* out, std::string* m) {
        return WeighStoredObject(be, out, &removed, m);
      },
      nullptr, &msg);
  // The entry goes under the same key it was read by, and before `ok` is looked at, so a failed
  // record can drop it too.
  if (removed) core::GlobalStore().Delete(OssCallbackKey(req.Param("cachekey")));
  if (!ok) return Refuse(msg, 400);
  json::object out;
  out["status"] = 1;
  out["msg"] = "上传成功";
  out["fileid"] = row.file_id;
  return http::SortedJsonReply(out);
}

}  // namespace karuv::transfer
