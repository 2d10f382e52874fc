/*
 * Turns a file row and its drive into storage keys, item paths and the URLs a browser opens.
 * DownloadLink, PlainLink and ImagePreviewLink ask LinksOf for the function table of the backend's
 * kind and call one entry; a kind without a table gets a failure text. CoverLinks filters rows
 * through CoverCandidate and uses the same tables, except that OneDrive covers are fetched
 * afterwards by a group of threads. PublicLinks stands apart: it works from the DriveContext
 * alone, with no Backend opened.
 */
#include "storage/links.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "core/local_time.h"
#include "core/random.h"
#include "core/tables.h"
#include "http/file_server.h"
#include "storage/backend.h"
#include "storage/kinds/qiniu/qiniu.h"

namespace karuv::storage {

namespace {

constexpr const char* kErrUnsupported = "空间暂不支持";
// Enough for a full page of images at once; a larger page waits its turn.
constexpr size_t kMaxCoverTasks = 64;

}  // namespace

// ---- Keys and paths ----

std::string ObjectKeyAt(std::string_view policy_path, std::string_view name, int64_t unix_seconds,
                        std::string_view random10) {
  // The date follows the process's local time zone. localtime_r fills the caller's own buffer,
  // which keeps parallel requests apart. tm_year counts from 1900 and tm_mon from 0, hence the
  // additions: 5 March 2024 with policy path "p" gives a key starting "p/2024/3/5/".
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

// Nothing is put between the user id and the catalogue path, so that path must be empty or start
// with "/": "p", "7" and "/a/b" give "p/7/a/b".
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

// Uses kept as a stack of segments. For {"a/", "../b", "c"} the joined text is "a//../b/c": "a" is
// kept, the empty segment skipped, ".." removes "a", and the result is "b/c".
std::string JoinCleanPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "/";
    joined += parts[i];
  }
  // Decided on the joined text, not the first part: {"", "a"} joins to "/a" and so counts as
  // rooted.
  const bool rooted = !joined.empty() && joined.front() == '/';
  // The segments are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> kept;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is kept in a relative path, so "../../x" survives, and
      // dropped in a rooted one, so "/../x" becomes "/x".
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

// Callers append "/" and the key, and domain is used as it stands, so it has to bring its own
// scheme and no trailing slash.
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
    case Kind::kLocal:
    case Kind::kUpyun:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
    case Kind::kOther:
      return false;
  }
  return false;
}
bool PublicLinksRefused(std::string_view alc) { return alc == "private"; }

std::string Disposition(std::string_view name) { return http::ContentDisposition(name); }

// ---- Links ----

LinkEnv LinkEnv::From(const http::Request& req) { return LinkEnv{http::GetDomainURL(req), core::UnixNow()}; }

// For Upyun the region field is what the token is signed with; leaving it empty turns tokens off,
// and UpyunLink then adds no _upt parameter.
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
// The text must not be empty, or ok() would report this as a success.
LinkResult Fail(std::string err) { return LinkResult{"", std::move(err)}; }

// Upyun link: domain + "/" + key + suffix, then `query_lead` + existing
// query, and the token (over key + suffix) when region is set.
std::string UpyunLink(const Drive& d, std::string_view key, std::string_view suffix, std::string_view query,
                      int64_t now) {
  // The suffix is part of the path that gets signed, so it has to be appended before the token is
  // computed.
  std::string object_path(key);
  object_path += suffix;
  std::string link = d.domain + "/" + object_path;
  link += query;
  const std::string token = UpyunToken(d, object_path, now);
  // query brings its own "?", so the separator depends on it: "?action=download" is followed by
  // "&_upt=", an empty query by "?_upt=".
  if (!token.empty()) link += (query.empty() ? "?_upt=" : "&_upt=") + token;
  return link;
}

// Asks the service on each call, so unlike a locally signed link this one costs a round trip.
LinkResult GraphLink(const Backend& be, const FileRow& row, const char* failure) {
  onedrive::FileInfo info;
  std::string err;
  // The null test must come first. A missing client and a failed lookup both give the caller's
  // text; the detail in err is dropped.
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
    case Kind::kOneDrive:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
    case Kind::kOther:
      return false;
  }
  return false;
}

std::string OwnLinkFailure(const Backend& be, std::string_view err) {
  return be.kind() == Kind::kOneDrive ? kErrGetFile : std::string(err);
}

namespace {

// The links of one kind: a download (attachment), a plain one, an image
// preview, and a cover built here without asking the service (null where the
// kind has none, or asks the service for it).
struct KindLinks {
  // DownloadLink, PlainLink and ImagePreviewLink call these three without a null test, so every
  // table must fill them; cover alone may be null.
  LinkResult (*download)(const Backend& be, const FileRow& row, const LinkEnv& env);
  LinkResult (*plain)(const Backend& be, const FileRow& row, const LinkEnv& env);
  LinkResult (*preview)(const Backend& be, const FileRow& row, const LinkEnv& env, bool share_to_me);
  std::string (*cover)(const Backend& be, const FileRow& row, const LinkEnv& env);
};

// ---- local ----

LinkResult LocalDownload(const Backend&, const FileRow& row, const LinkEnv& env) {
  return Ok(LocalDownloadRoute(env, row));
}
LinkResult LocalPlain(const Backend&, const FileRow& row, const LinkEnv& env) { return Ok(LocalViewRoute(env, row)); }
LinkResult LocalPreview(const Backend&, const FileRow& row, const LinkEnv& env, bool) {
  return Ok(LocalThumbRoute(env, row));
}
std::string LocalBuiltCover(const Backend&, const FileRow& row, const LinkEnv& env) {
  return LocalCoverRoute(env, row);
}

// ---- oss ----

LinkResult OssDownload(const Backend& be, const FileRow& row, const LinkEnv& env) {
  // The disposition goes to the signer and is not appended to the finished URL: OSS includes it in
  // the signature, so a link changed afterwards would be rejected.
  return Ok(be.oss().SignUrl("GET", row.object, kLinkSeconds, {{"response-content-disposition", Disposition(row.name)}},
                             env.now));
}
LinkResult OssPlain(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return Ok(be.oss().SignUrl("GET", row.object, kLinkSeconds, {}, env.now));
}
LinkResult OssPreview(const Backend& be, const FileRow& row, const LinkEnv& env, bool share_to_me) {
  const std::string_view process = share_to_me ? kOssPreviewProcessShareToMe : kOssPreviewProcess;
  return Ok(be.oss().SignUrl("GET", row.object, kLinkSeconds, {{"x-oss-process", std::string(process)}}, env.now));
}
std::string OssCover(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const Drive& d = be.drive();
  // On a public drive the cover address carries no signature or expiry, so it stays the same from
  // one listing to the next and a browser can reuse its cached picture.
  if (CoversUnsigned(d.alc))
    return PublicBase(d) + "/" + row.object + "?x-oss-process=" + std::string(kOssCoverProcess);
  return be.oss().SignUrl("GET", row.object, kLinkSeconds, {{"x-oss-process", std::string(kOssCoverProcess)}}, env.now);
}

// ---- obs ----

LinkResult ObsDownload(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return Ok(be.obs().CreateSignedUrl("GET", row.object, kLinkSeconds,
                                     {{"response-content-disposition", Disposition(row.name)}}, env.now));
}
LinkResult ObsPlain(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return Ok(be.obs().CreateSignedUrl("GET", row.object, kLinkSeconds, {}, env.now));
}
LinkResult ObsPreview(const Backend& be, const FileRow& row, const LinkEnv& env, bool share_to_me) {
  // For the shares-to-me variant the list stays empty, so the link equals the one ObsPlain
  // returns.
  obs::Params params;
  if (!share_to_me) params.emplace_back("x-image-process", std::string(kObsPreviewProcess));
  return Ok(be.obs().CreateSignedUrl("GET", row.object, kLinkSeconds, params, env.now));
}
std::string ObsCover(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const Drive& d = be.drive();
  if (CoversUnsigned(d.alc)) {
    return PublicBase(d) + "/" + row.object + "?x-image-process=" + std::string(kObsCoverProcess);
  }
  return be.obs().CreateSignedUrl("GET", row.object, kObsCoverSeconds,
                                  {{"x-image-process", std::string(kObsCoverProcess)}}, env.now);
}

// ---- upyun ----

LinkResult UpyunDownload(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return Ok(UpyunLink(be.drive(), row.object, "", "?action=download", env.now));
}
LinkResult UpyunPlain(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return Ok(UpyunLink(be.drive(), row.object, "", "", env.now));
}
LinkResult UpyunPreview(const Backend& be, const FileRow& row, const LinkEnv& env, bool) {
  return Ok(UpyunLink(be.drive(), row.object, kUpyunPreviewSuffix, "", env.now));
}
std::string UpyunCover(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return UpyunLink(be.drive(), row.object, kUpyunCoverSuffix, "", env.now);
}

// ---- onedrive: every link is the item's download address ----

LinkResult GraphDownload(const Backend& be, const FileRow& row, const LinkEnv&) {
  return GraphLink(be, row, kErrGetFile);
}
LinkResult GraphPlain(const Backend& be, const FileRow& row, const LinkEnv&) {
  return GraphLink(be, row, kErrGetFileLink);
}
LinkResult GraphPreview(const Backend& be, const FileRow& row, const LinkEnv&, bool) {
  return GraphLink(be, row, kErrGetFileLink);
}

// ---- the S3 family ----

LinkResult S3Download(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return S3Link(be, row, Disposition(row.name), env, kErrGetFile);
}
LinkResult S3Plain(const Backend& be, const FileRow& row, const LinkEnv& env) {
  return S3Link(be, row, "", env, kErrGetFileLink);
}
LinkResult S3Preview(const Backend& be, const FileRow& row, const LinkEnv& env, bool) {
  return S3Link(be, row, "", env, kErrGetFileLink);
}
std::string CosCover(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const Drive& d = be.drive();
  if (CoversUnsigned(d.alc)) return PublicBase(d) + "/" + row.object + "?" + std::string(kCosCoverProcess);
  std::string url;
  std::string err;
  // A signing failure becomes an empty string, which CoverLinks hands on as a row without a cover,
  // so one bad row does not end the list.
  if (!cos::PresignGetObjectUrl(be.cos(), row.object, env.now, cos::kCoverLifetime, &url, &err)) return "";
  // The presigned URL already has a query, so the processing value follows "&", while the unsigned
  // form above opens its query with "?".
  return url + "&" + std::string(kCosCoverProcess);
}
std::string QiniuCover(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const Drive& d = be.drive();
  if (CoversUnsigned(d.alc)) return PublicBase(d) + "/" + row.object + "?" + std::string(kQiniuCoverProcess);
  // Takes the absolute expiry moment, env.now plus the lifetime, where the other signers take the
  // start and a duration.
  return qiniu::PrivateCoverLink(PublicBase(d), row.object, d.accesskeyid, d.accesskeysecret,
                                 env.now + qiniu::kCoverLifetime);
}

// Entries are positional: download, plain, preview, cover. The first two have the same signature,
// so swapping them would compile and quietly move the attachment disposition to the wrong links.
constexpr KindLinks kLocalLinks{LocalDownload, LocalPlain, LocalPreview, LocalBuiltCover};
constexpr KindLinks kOssLinks{OssDownload, OssPlain, OssPreview, OssCover};
constexpr KindLinks kObsLinks{ObsDownload, ObsPlain, ObsPreview, ObsCover};
constexpr KindLinks kUpyunLinks{UpyunDownload, UpyunPlain, UpyunPreview, UpyunCover};
// A null cover has two meanings: OneDrive covers come from OneDriveCovers instead, while kS3Links
// has none at all.
constexpr KindLinks kGraphLinks{GraphDownload, GraphPlain, GraphPreview, nullptr};
constexpr KindLinks kS3Links{S3Download, S3Plain, S3Preview, nullptr};
// COS and Qiniu reuse the S3 functions and differ in the cover alone, so their Backend must offer
// s3() too.
constexpr KindLinks kCosLinks{S3Download, S3Plain, S3Preview, CosCover};
constexpr KindLinks kQiniuLinks{S3Download, S3Plain, S3Preview, QiniuCover};

// Null for kinds outside the eight.
const KindLinks* LinksOf(Kind kind) {
  switch (kind) {
    case Kind::kLocal:
      return &kLocalLinks;
    case Kind::kOss:
      return &kOssLinks;
    case Kind::kObs:
      return &kObsLinks;
    case Kind::kUpyun:
      return &kUpyunLinks;
    case Kind::kOneDrive:
      return &kGraphLinks;
    case Kind::kS3:
      return &kS3Links;
    case Kind::kCos:
      return &kCosLinks;
    case Kind::kQiniu:
      return &kQiniuLinks;
    case Kind::kOther:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

LinkResult DownloadLink(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const KindLinks* k = LinksOf(be.kind());
  return k ? k->download(be, row, env) : Fail(kErrUnsupported);
}

LinkResult PlainLink(const Backend& be, const FileRow& row, const LinkEnv& env) {
  const KindLinks* k = LinksOf(be.kind());
  return k ? k->plain(be, row, env) : Fail(kErrUnsupported);
}

LinkResult ImagePreviewLink(const Backend& be, const FileRow& row, const LinkEnv& env, PreviewVariant variant) {
  const KindLinks* k = LinksOf(be.kind());
  return k ? k->preview(be, row, env, variant == PreviewVariant::kShareToMe) : Fail(kErrUnsupported);
}

// ---- Covers ----

bool CoverCandidate(const Backend& be, const FileRow& row, ListKind list) {
  const Drive& d = be.drive();
  // Holds for every kind and comes before the extension rules: with thumb other than 1 even
  // OneDrive is not asked for covers.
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
  // Repeats the local case of CoverCandidate without the thumb test, so a change to the local rule
  // has to be made in both places.
  if (row.category != "images" || !core::IsCoverImageExt(row.file_extension)) return "";
  return LocalCoverRoute(env, row);
}

namespace {

// One GetThumbnails per candidate, side by side; every task ends before this returns.
void OneDriveCovers(const Backend& be, const std::vector<FileRow>& rows, const std::vector<size_t>& candidates,
                    const onedrive::Context& ctx, std::vector<std::string>* covers) {
  // CoverLinks calls this for every kind; the others collect no candidates and leave here. A
  // missing client leaves the covers empty and does not fail the list.
  if (candidates.empty() || !be.graph()) return;
  // Shared cursor over candidates. Each increment hands an index to exactly one thread, so no
  // candidate is fetched twice and a slow call holds up only its own thread.
  std::atomic<size_t> next{0};
  // Captures by reference, which works only because the joins below finish before these locals go
  // away.
  auto work = [&] {
    // The stop is tested before each new call. An index taken just before a stop is simply left,
    // its cover staying empty.
    for (size_t i = next++; i < candidates.size() && !ctx.stop_requested(); i = next++) {
      // i counts candidates, k is the row: with candidates {2, 5}, i = 1 fetches rows[5] and fills
      // slot 5.
      const size_t k = candidates[i];
      onedrive::ThumbResponse thumbs;
      std::string err;
      // Each task writes only its own row's slot.
      if (be.graph()->GetThumbnails(ctx, rows[k].object, &thumbs, &err)) {
        (*covers)[k] = thumbs.CoverURL();
      }
    }
  };
  // No more threads than work: 3 candidates start 3, while 200 start 64, which pick up the
  // remaining 136 as they finish.
  const size_t n = std::min(candidates.size(), kMaxCoverTasks);
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) tasks.emplace_back(work);
  // Joining also makes the threads' writes visible to the caller, so covers can then be read
  // without a lock.
  for (std::thread& t : tasks) t.join();
}

}  // namespace

std::vector<std::string> CoverLinks(const Backend& be, const std::vector<FileRow>& rows, const LinkEnv& env,
                                    ListKind list) {
  return CoverLinks(be, rows, env, list, {});
}

std::vector<std::string> CoverLinks(const Backend& be, const std::vector<FileRow>& rows, const LinkEnv& env,
                                    ListKind list, const onedrive::Context& ctx) {
  // Sized in full before any thread starts: the threads write by index, and growing the vector
  // meanwhile would move the slots under them.
  std::vector<std::string> covers(rows.size());
  std::vector<size_t> graph_rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!CoverCandidate(be, rows[i], list)) continue;
    if (be.kind() == Kind::kOneDrive) {
      graph_rows.push_back(i);
    } else {
      const KindLinks* k = LinksOf(be.kind());
      if (k != nullptr && k->cover != nullptr) covers[i] = k->cover(be, rows[i], env);
    }
  }
  OneDriveCovers(be, rows, graph_rows, ctx, &covers);
  return covers;
}

// ---- Public links ----

bool PublicLinksAllowed(const DriveContext& ctx, std::string* err) {
  // PublicLinks runs this test first, so a private Upyun drive without a domain reports the
  // refusal, not the missing domain.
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
  // Filled apart from *links, so the caller's vector is untouched when a later test fails.
  std::vector<std::string> out;
  out.reserve(rows.size());
  // Upyun has no bucket-and-endpoint fallback here. Its public links still carry a token when
  // region is set, which is what now is needed for.
  if (kind == Kind::kUpyun) {
    if (d.domain.empty()) {
      *err = kErrUpyunDomain;
      return false;
    }
    for (const FileRow& row : rows) out.push_back(UpyunLink(d, row.object, "", "", now));
  } else if (kind == Kind::kOss || kind == Kind::kObs || IsS3Family(kind)) {
    // These links are bare addresses with neither signature nor expiry; whether they open is up to
    // the bucket's own access setting.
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
