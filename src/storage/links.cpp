#include "storage/links.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "core/local_time.h"
#include "core/random.h"
#include "core/tables.h"
#include "http/file_server.h"
#include "storage/kinds/qiniu/qiniu.h"

namespace karuv::storage {

namespace {

constexpr const char* kErrUnsupported = "空间暂不支持";
// Enough for a full page of images at once; a larger page waits its turn.
constexpr size_t kMaxCoverTasks = 64;

}  // namespace

// ---- Kinds ----

Kind KindOf(std::string_view type) {
  if (type == "local") return Kind::kLocal;
  if (type == "onedrive") return Kind::kOneDrive;
  if (type == "oss") return Kind::kOss;
  if (type == "obs") return Kind::kObs;
  if (type == "upyun") return Kind::kUpyun;
  if (type == "s3") return Kind::kS3;
  if (type == "cos") return Kind::kCos;
  if (type == "qiniu") return Kind::kQiniu;
  return Kind::kOther;
}

bool IsS3Family(Kind kind) { return kind == Kind::kS3 || kind == Kind::kCos || kind == Kind::kQiniu; }

bool IsObjectStore(Kind kind) {
  return kind == Kind::kOss || kind == Kind::kObs || kind == Kind::kUpyun || IsS3Family(kind);
}

bool IsSupported(Kind kind) { return kind != Kind::kOther; }
bool OnServerDisk(Kind kind) { return kind == Kind::kLocal; }
bool ServedByServer(Kind kind) { return OnServerDisk(kind); }
bool KeepsTreeByPath(Kind kind) { return kind == Kind::kLocal || kind == Kind::kOneDrive; }
bool ObjectIsItemPath(Kind kind) { return kind == Kind::kOneDrive; }
bool UploadsInSignedParts(Kind kind) { return kind == Kind::kOss || kind == Kind::kObs || IsS3Family(kind); }
bool CopiesAfterCommit(Kind kind) { return kind == Kind::kOneDrive; }
bool DeletesFileByFile(Kind kind) { return kind == Kind::kUpyun; }
bool PreviewListInAskedOrder(Kind kind) { return kind == Kind::kOneDrive || IsS3Family(kind); }
bool PicturePreviewsNamed(Kind kind) { return kind == Kind::kLocal || kind == Kind::kOneDrive; }
bool IsSupported(const DriveContext& ctx) { return IsSupported(KindOf(ctx.kind())); }
bool OnServerDisk(const DriveContext& ctx) { return OnServerDisk(KindOf(ctx.kind())); }
bool ServedByServer(const DriveContext& ctx) { return ServedByServer(KindOf(ctx.kind())); }
bool KeepsTreeByPath(const DriveContext& ctx) { return KeepsTreeByPath(KindOf(ctx.kind())); }
bool ObjectIsItemPath(const DriveContext& ctx) { return ObjectIsItemPath(KindOf(ctx.kind())); }

std::string DriveTypeOf(Kind kind) {
  switch (kind) {
    case Kind::kLocal:
      return "local";
    case Kind::kOneDrive:
      return "onedrive";
    case Kind::kOss:
      return "oss";
    case Kind::kObs:
      return "obs";
    case Kind::kUpyun:
      return "upyun";
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      return "s3";
    case Kind::kOther:
      break;
  }
  return "";
}

// ---- Keys and paths ----

std::string ObjectKeyAt(std::string_view policy_path, std::string_view name, int64_t unix_seconds,
                        std::string_view random10) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string key(policy_path);
  key += "/" + std::to_string(tm.tm_year + 1900) + "/" + std::to_string(tm.tm_mon + 1) + "/" +
         std::to_string(tm.tm_mday) + "/";
  key += random10;
  key += "_";
  key += name;
  return key;
}

std::string NewObjectKey(std::string_view policy_path, std::string_view name) {
  return ObjectKeyAt(policy_path, name, core::UnixNow(), core::GetRandomString(10));
}

std::string ItemPath(std::string_view policy_path, std::string_view user_id, std::string_view catalogue_path) {
  std::string p(policy_path);
  p += "/";
  p += user_id;
  p += catalogue_path;
  return p;
}

std::string ItemPath(const DriveContext& ctx, const FileRow& row) {
  return ItemPath(ctx.policy_path(), row.uid.empty() ? ctx.user_id() : row.uid, row.path);
}

std::string NewItemPath(std::string_view policy_path, std::string_view user_id, std::string_view parent_path,
                        std::string_view name) {
  std::string p = ItemFolder(policy_path, user_id, parent_path);
  p += "/";
  p += name;
  return p;
}

std::string ItemFolder(std::string_view policy_path, std::string_view user_id, std::string_view parent_path) {
  return ItemPath(policy_path, user_id, parent_path);
}

std::string JoinCleanPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "/";
    joined += parts[i];
  }
  const bool rooted = !joined.empty() && joined.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "/";
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string PublicBase(const Drive& d) {
  if (!d.domain.empty()) return d.domain;
  return "https://" + d.bucket + "." + d.endpoint;
}

bool CoversUnsigned(std::string_view alc) { return alc == "public"; }

bool CoversNeedClient(const DriveContext& ctx) {
  switch (KindOf(ctx.kind())) {
    case Kind::kOss:
    case Kind::kObs:
      return !CoversUnsigned(ctx.drive.alc);
    case Kind::kOneDrive:
      return true;
    default:
      return false;
  }
}
bool PublicLinksRefused(std::string_view alc) { return alc == "private"; }

std::string Disposition(std::string_view name) { return http::ContentDisposition(name); }

// ---- Client set-up ----

bool Backend::Open(const DriveContext& ctx, Use use, Backend* out, std::string* err) {
  Backend be;
  be.ctx_ = ctx;
  be.kind_ = KindOf(ctx.kind());
  const Drive& d = ctx.drive;
  std::string client_err;
  // List views sign covers only on private OSS and OBS buckets; public covers
  // and the COS and Qiniu links are built without a client.
  const bool list = use == Use::kList;
  const bool needs_signer = !list || !CoversUnsigned(d.alc);
  switch (be.kind_) {
    case Kind::kOss: {
      if (!needs_signer) break;
      oss::Config c{d.endpoint, d.accesskeyid, d.accesskeysecret, d.bucket};
      if (!oss::Client::New(c, &be.oss_, &client_err)) {
        *err = kErrOssClient;
        return false;
      }
      if (!be.oss_.CheckBucket(&client_err)) {
        if (use == Use::kList) {
          be.covers_off_ = true;
        } else {
          *err = use == Use::kUpload ? kErrOssBucketUpload : kErrOssBucket;
          return false;
        }
      }
      break;
    }
    case Kind::kObs: {
      if (!needs_signer) break;
      obs::Config c{d.endpoint, d.accesskeyid, d.accesskeysecret, d.bucket};
      if (!obs::Client::New(c, &be.obs_, &client_err)) {
        *err = kErrObsClient;
        return false;
      }
      break;
    }
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu: {
      if (list) break;
      s3::Config c;
      c.endpoint = d.endpoint;
      c.region = d.region;
      c.accesskeyid = d.accesskeyid;
      c.accesskeysecret = d.accesskeysecret;
      c.bucket = d.bucket;
      if (!s3::Client::New(c, &be.s3_, &client_err)) {
        *err = kErrS3Client;
        return false;
      }
      break;
    }
    case Kind::kUpyun:
      be.upyun_ = upyun::ConfigFromPolicy(d.bucket, d.accesskeyid, d.accesskeysecret, d.endpoint);
      break;
    case Kind::kOneDrive: {
      if (ctx.ploy.id == 0 || ctx.ploy.name != "onedrive") {
        *err = kErrOneDrivePolicy;
        return false;
      }
      be.graph_ = onedrive::NewClient(ctx.ploy, &client_err);
      if (!be.graph_) {
        *err = kErrOneDriveClient;
        return false;
      }
      break;
    }
    case Kind::kLocal:
    case Kind::kOther:
      break;
  }
  *out = std::move(be);
  return true;
}

cos::Config Backend::cos() const {
  const Drive& d = ctx_.drive;
  return cos::Config{d.bucket, d.region, d.accesskeyid, d.accesskeysecret};
}

// ---- Links ----

LinkEnv LinkEnv::From(const http::Request& req) { return LinkEnv{http::GetDomainURL(req), core::UnixNow()}; }

std::string UpyunToken(const Drive& d, std::string_view object_path, int64_t now) {
  if (d.region.empty()) return "";
  return upyun::GetUpyunTokenSign(d.region, object_path, kUpyunTokenSeconds, now);
}

std::string LocalDownloadRoute(const LinkEnv& env, const FileRow& row) {
  return env.base + "/d/file/" + row.file_id + "/" + row.name;
}
std::string LocalViewRoute(const LinkEnv& env, const FileRow& row) {
  return env.base + "/d/view/" + row.file_id + "/" + row.name;
}
std::string LocalThumbRoute(const LinkEnv& env, const FileRow& row) {
  return env.base + "/d/thumb/" + row.content_hash + "?type=mid";
}
std::string LocalCoverRoute(const LinkEnv& env, const FileRow& row) {
  return env.base + "/d/thumb/" + row.content_hash;
}

namespace {

LinkResult Ok(std::string link) { return LinkResult{std::move(link), ""}; }
LinkResult Fail(std::string err) { return LinkResult{"", std::move(err)}; }

// Upyun link: domain + "/" + key + suffix, then `query_lead` + existing
// query, and the token (over key + suffix) when region is set.
std::string UpyunLink(const Drive& d, std::string_view key, std::string_view suffix, std::string_view query,
                      int64_t now) {
  std::string object_path(key);
  object_path += suffix;
  std::string link = d.domain + "/" + object_path;
  link += query;
  const std::string token = UpyunToken(d, object_path, now);
  if (!token.empty()) link += (query.empty() ? "?_upt=" : "&_upt=") + token;
  return link;
}

LinkResult GraphLink(const Backend& be, const FileRow& row, const char* failure) {
  onedrive::FileInfo info;
  std::string err;
  if (!be.graph() || !be.graph()->Get({}, "", row.object, &info, &err)) return Fail(failure);
  return Ok(info.download_url);
}

LinkResult S3Link(const Backend& be, const FileRow& row, std::string_view disposition, const LinkEnv& env,
                  const char* failure) {
  std::string url;
  std::string err;
  if (!be.s3().PresignGetObject(row.object, disposition, env.now, kS3LinkSeconds, &url, &err)) {
    return Fail(failure);
  }
  return Ok(std::move(url));
}

}  // namespace

bool PreviewAsPicture(Kind kind, std::string_view row_category, std::string_view asked_category) {
  switch (kind) {
    case Kind::kLocal:
      return row_category == "images";
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kUpyun:
      return asked_category == "images";
    default:
      return false;
  }
}

std::string OwnLinkFailure(const Backend& be, std::string_view err) {
  return be.kind() == Kind::kOneDrive ? kErrGetFile : std::string(err);
}

LinkResult DownloadLink(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const Drive& d = be.drive();
  switch (be.kind()) {
    case Kind::kLocal:
      return Ok(LocalDownloadRoute(env, row));
    case Kind::kOss:
      return Ok(be.oss().SignUrl("GET", row.object, kLinkSeconds,
                                 {{"response-content-disposition", Disposition(row.name)}}, env.now));
    case Kind::kObs:
      return Ok(be.obs().CreateSignedUrl("GET", row.object, kLinkSeconds,
                                         {{"response-content-disposition", Disposition(row.name)}}, env.now));
    case Kind::kUpyun:
      return Ok(UpyunLink(d, row.object, "", "?action=download", env.now));
    case Kind::kOneDrive:
      return GraphLink(be, row, kErrGetFile);
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      return S3Link(be, row, Disposition(row.name), env, kErrGetFile);
    case Kind::kOther:
      break;
  }
  return Fail(kErrUnsupported);
}

LinkResult PlainLink(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const Drive& d = be.drive();
  switch (be.kind()) {
    case Kind::kLocal:
      return Ok(LocalViewRoute(env, row));
    case Kind::kOss:
      return Ok(be.oss().SignUrl("GET", row.object, kLinkSeconds, {}, env.now));
    case Kind::kObs:
      return Ok(be.obs().CreateSignedUrl("GET", row.object, kLinkSeconds, {}, env.now));
    case Kind::kUpyun:
      return Ok(UpyunLink(d, row.object, "", "", env.now));
    case Kind::kOneDrive:
      return GraphLink(be, row, kErrGetFileLink);
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      return S3Link(be, row, "", env, kErrGetFileLink);
    case Kind::kOther:
      break;
  }
  return Fail(kErrUnsupported);
}

LinkResult ImagePreviewLink(const Backend& be, const FileRow& row, const LinkEnv& env, PreviewVariant variant) {
  const Drive& d = be.drive();
  const bool share_to_me = variant == PreviewVariant::kShareToMe;
  switch (be.kind()) {
    case Kind::kLocal:
      return Ok(LocalThumbRoute(env, row));
    case Kind::kOss: {
      const std::string_view process = share_to_me ? kOssPreviewProcessShareToMe : kOssPreviewProcess;
      return Ok(be.oss().SignUrl("GET", row.object, kLinkSeconds, {{"x-oss-process", std::string(process)}}, env.now));
    }
    case Kind::kObs: {
      obs::Params params;
      if (!share_to_me) params.emplace_back("x-image-process", std::string(kObsPreviewProcess));
      return Ok(be.obs().CreateSignedUrl("GET", row.object, kLinkSeconds, params, env.now));
    }
    case Kind::kUpyun:
      return Ok(UpyunLink(d, row.object, kUpyunPreviewSuffix, "", env.now));
    case Kind::kOneDrive:
      return GraphLink(be, row, kErrGetFileLink);
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      return S3Link(be, row, "", env, kErrGetFileLink);
    case Kind::kOther:
      break;
  }
  return Fail(kErrUnsupported);
}

// ---- Covers ----

bool CoverCandidate(const Backend& be, const FileRow& row, ListKind list) {
  const Drive& d = be.drive();
  if (d.thumb != 1 || row.category != "images") return false;
  const bool ext_ok = core::IsCoverImageExt(row.file_extension);
  switch (be.kind()) {
    case Kind::kLocal:
      return ext_ok;
    case Kind::kCos:
      return CoversUnsigned(d.alc) || ext_ok;
    case Kind::kUpyun:
      return list == ListKind::kFileInfo || ext_ok;
    case Kind::kOss:
      return !be.covers_off();
    case Kind::kObs:
    case Kind::kQiniu:
    case Kind::kOneDrive:
      return true;
    case Kind::kS3:
    case Kind::kOther:
      break;
  }
  return false;
}

std::string LocalCover(const FileRow& row, const LinkEnv& env) {
  if (row.category != "images" || !core::IsCoverImageExt(row.file_extension)) return "";
  return LocalCoverRoute(env, row);
}

namespace {

// The cover of one candidate on the kinds whose covers are built locally.
std::string LocalBuiltCover(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const Drive& d = be.drive();
  const bool unsigned_cover = CoversUnsigned(d.alc);
  switch (be.kind()) {
    case Kind::kLocal:
      return LocalCoverRoute(env, row);
    case Kind::kOss:
      if (unsigned_cover) {
        return PublicBase(d) + "/" + row.object + "?x-oss-process=" + std::string(kOssCoverProcess);
      }
      return be.oss().SignUrl("GET", row.object, kLinkSeconds, {{"x-oss-process", std::string(kOssCoverProcess)}},
                              env.now);
    case Kind::kObs:
      if (unsigned_cover) {
        return PublicBase(d) + "/" + row.object + "?x-image-process=" + std::string(kObsCoverProcess);
      }
      return be.obs().CreateSignedUrl("GET", row.object, kObsCoverSeconds,
                                      {{"x-image-process", std::string(kObsCoverProcess)}}, env.now);
    case Kind::kUpyun:
      return UpyunLink(d, row.object, kUpyunCoverSuffix, "", env.now);
    case Kind::kCos: {
      if (unsigned_cover) return PublicBase(d) + "/" + row.object + "?" + std::string(kCosCoverProcess);
      std::string url;
      std::string err;
      if (!cos::PresignGetObjectUrl(be.cos(), row.object, env.now, cos::kCoverLifetime, &url, &err)) {
        return "";
      }
      return url + "&" + std::string(kCosCoverProcess);
    }
    case Kind::kQiniu:
      if (unsigned_cover) {
        return PublicBase(d) + "/" + row.object + "?" + std::string(kQiniuCoverProcess);
      }
      return qiniu::PrivateCoverLink(PublicBase(d), row.object, d.accesskeyid, d.accesskeysecret,
                                     env.now + qiniu::kCoverLifetime);
    case Kind::kOneDrive:
    case Kind::kS3:
    case Kind::kOther:
      break;
  }
  return "";
}

// One GetThumbnails per candidate, side by side; every task ends before this returns.
void OneDriveCovers(const Backend& be, const std::vector<FileRow>& rows, const std::vector<size_t>& candidates,
                    const onedrive::Context& ctx, std::vector<std::string>* covers) {
  if (candidates.empty() || !be.graph()) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < candidates.size() && !ctx.stop_requested(); i = next++) {
      const size_t k = candidates[i];
      onedrive::ThumbResponse thumbs;
      std::string err;
      // Each task writes only its own row's slot.
      if (be.graph()->GetThumbnails(ctx, rows[k].object, &thumbs, &err)) {
        (*covers)[k] = thumbs.CoverURL();
      }
    }
  };
  const size_t n = std::min(candidates.size(), kMaxCoverTasks);
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) tasks.emplace_back(work);
  for (std::thread& t : tasks) t.join();
}

}  // namespace

std::vector<std::string> CoverLinks(const Backend& be, const std::vector<FileRow>& rows, const LinkEnv& env,
                                    ListKind list) {
  return CoverLinks(be, rows, env, list, {});
}

std::vector<std::string> CoverLinks(const Backend& be, const std::vector<FileRow>& rows, const LinkEnv& env,
                                    ListKind list, const onedrive::Context& ctx) {
  std::vector<std::string> covers(rows.size());
  std::vector<size_t> graph_rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!CoverCandidate(be, rows[i], list)) continue;
    if (be.kind() == Kind::kOneDrive) {
      graph_rows.push_back(i);
    } else {
      covers[i] = LocalBuiltCover(be, rows[i], env);
    }
  }
  OneDriveCovers(be, rows, graph_rows, ctx, &covers);
  return covers;
}

// ---- Public links ----

bool PublicLinksAllowed(const DriveContext& ctx, std::string* err) {
  if (KindOf(ctx.kind()) == Kind::kLocal || PublicLinksRefused(ctx.drive.alc)) {
    *err = kErrPublicRefused;
    return false;
  }
  return true;
}

bool PublicLinks(const DriveContext& ctx, const std::vector<FileRow>& rows, int64_t now,
                 std::vector<std::string>* links, std::string* err) {
  if (!PublicLinksAllowed(ctx, err)) return false;
  const Drive& d = ctx.drive;
  const Kind kind = KindOf(ctx.kind());
  std::vector<std::string> out;
  out.reserve(rows.size());
  if (kind == Kind::kUpyun) {
    if (d.domain.empty()) {
      *err = kErrUpyunDomain;
      return false;
    }
    for (const FileRow& row : rows) out.push_back(UpyunLink(d, row.object, "", "", now));
  } else if (kind == Kind::kOss || kind == Kind::kObs || IsS3Family(kind)) {
    const std::string base = PublicBase(d);
    for (const FileRow& row : rows) out.push_back(base + "/" + row.object);
  } else {
    *err = kErrPublicUnsupported;
    return false;
  }
  *links = std::move(out);
  return true;
}

}  // namespace karuv::storage
