// Where a file of a drive lies and the links handed to browsers and the app.
// The kinds and their traits are in kinds.h, the clients in backend.h, the
// rows in records.h.
//
//   DriveContext ctx;                      // drive_context.h
//   ReadDriveContext(drive_id, user_id, &ctx, &err);
//   Backend be;                            // backend.h: the kind's clients for this request or task
//   if (!Backend::Open(ctx, Use::kRequest, &be, &err)) return Msg(-1, err);
//   LinkEnv env = LinkEnv::From(req);      // own base address and one `now`
//   LinkResult r = DownloadLink(be, row, env);
//   if (!r.ok()) return Msg(-1, r.err);
//
// Links: DownloadLink, PlainLink, ImagePreviewLink (with the variant of the
// shares-to-me preview), CoverLinks for the list views (OneDrive covers run in
// parallel and are awaited), LocalCover for the shares-to-me list, and
// PublicLinks. Keys and paths: NewObjectKey, ItemPath, NewItemPath,
// PublicBase, and the alc rules. Nothing here is stored; every link is
// computed when asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <stop_token>

#include "http/request.h"
#include "storage/drive_context.h"
#include "storage/kinds.h"
#include "storage/records.h"

namespace karuv::storage {

// The links take the clients a caller opened (backend.h); declared here so
// that what only reads rows and links needs none of the clients' headers.
class Backend;

// ---- Failure texts of links ----

inline constexpr const char* kErrGetFile = "获取文件错误";          // OneDrive downloads
inline constexpr const char* kErrGetFileLink = "获取文件链接失败";  // OneDrive previews
inline constexpr const char* kErrPublicRefused = "获取失败";
inline constexpr const char* kErrPublicUnsupported = "空间暂不支持";
inline constexpr const char* kErrUpyunDomain = "upyun domain为空";

// ---- Keys and paths ----

// Policy path + "/" + year + "/" + month + "/" + day (local date, no leading
// zeros) + "/" + ten characters of [0-9a-zA-Z] + "_" + name.
std::string NewObjectKey(std::string_view policy_path, std::string_view name);
// The same with the moment and the random characters given.
std::string ObjectKeyAt(std::string_view policy_path, std::string_view name, int64_t unix_seconds,
                        std::string_view random10);
// Policy path + "/" + user id + catalogue path (local disk and OneDrive).
std::string ItemPath(std::string_view policy_path, std::string_view user_id, std::string_view catalogue_path);
// The row's item path under its owner.
std::string ItemPath(const DriveContext& ctx, const FileRow& row);
// Item path of a new item `name` in the folder whose catalogue path is
// `parent_path` ("" at the top level).
std::string NewItemPath(std::string_view policy_path, std::string_view user_id, std::string_view parent_path,
                        std::string_view name);
// The OneDrive folder of a new item: policy path + "/" + user id + parent path.
std::string ItemFolder(std::string_view policy_path, std::string_view user_id, std::string_view parent_path);
// Parts joined with "/" and cleaned as a path: no empty or "." segments,
// ".." resolved, no trailing "/" (transfers into OneDrive, folder parts of
// OneDrive renames).
std::string JoinCleanPath(const std::vector<std::string_view>& parts);

// The bucket's public base: `domain` when set, else "https://" + bucket + "." + endpoint.
std::string PublicBase(const Drive& d);
// Covers are unsigned exactly when alc is "public".
bool CoversUnsigned(std::string_view alc);
// The drive's list covers need a client that may fail to build (OSS and OBS
// signing, OneDrive asking): then a list is that failure. Other kinds build
// their covers as text, so a client they do not need never ends a list.
bool CoversNeedClient(const DriveContext& ctx);
// Public links are refused exactly when alc is "private".
bool PublicLinksRefused(std::string_view alc);

// Image-processing values.
inline constexpr std::string_view kOssCoverProcess = "image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80";
inline constexpr std::string_view kOssPreviewProcess = "image/auto-orient,1/quality,q_80";
inline constexpr std::string_view kOssPreviewProcessShareToMe = "image/auto-orient,1/quality,q_90";
inline constexpr std::string_view kObsCoverProcess = "image/resize,m_mfit,w_250,h_100/quality,q_80";
inline constexpr std::string_view kObsPreviewProcess = "image/auto-orient,1/quality,q_80";
inline constexpr std::string_view kUpyunCoverSuffix = "!/fw/250";
inline constexpr std::string_view kUpyunPreviewSuffix = "!/fwfh/1200x1200";
inline constexpr std::string_view kCosCoverProcess = "imageMogr2/thumbnail/250x/format/jpg/interlace/1/quality/80";
inline constexpr std::string_view kQiniuCoverProcess = "imageView2/2/w/250/q/75";

// Lifetimes of signed links, seconds.
inline constexpr int64_t kLinkSeconds = 600;  // oss, obs downloads and previews; oss covers
inline constexpr int64_t kObsCoverSeconds = 3600;
inline constexpr int64_t kS3LinkSeconds = 900;
inline constexpr int64_t kUpyunTokenSeconds = 600;

// The attachment text that signed download links ask the service for: the
// file server's one Content-Disposition (quotes and backslashes escaped,
// line breaks as blanks).
std::string Disposition(std::string_view name);

// ---- Links ----

// The request's own base address and one clock reading for all links of a reply.
struct LinkEnv {
  std::string base;  // GetDomainURL of the request
  int64_t now = 0;   // Unix seconds
  static LinkEnv From(const http::Request& req);
};

struct LinkResult {
  std::string link;
  std::string err;  // the failure text; empty on success
  bool ok() const { return err.empty(); }
};

// What a failed link of the very item asked for says: OneDrive's lookup of it
// "获取文件错误", whatever failed; other kinds `err` itself.
std::string OwnLinkFailure(const Backend& be, std::string_view err);

// Download link (attachment disposition). OneDrive failures: "获取文件错误".
LinkResult DownloadLink(const Backend& be, const FileRow& row, const LinkEnv& env);
// Plain link (non-image previews, play lists, the public share route):
// the download link without the disposition. OneDrive: "获取文件链接失败".
LinkResult PlainLink(const Backend& be, const FileRow& row, const LinkEnv& env);

enum class PreviewVariant {
  kStandard,   // every preview handler but one
  kShareToMe,  // previews of items shared with the signed-in user: OSS q_90, OBS unprocessed
};
// Whether the owner's preview of an item is the picture form: local drives go
// by the row's category, OSS, OBS and Upyun by the one the request names;
// OneDrive and the S3 family have one form.
bool PreviewAsPicture(Kind kind, std::string_view row_category, std::string_view asked_category);
// Preview link of an image. OneDrive: "获取文件链接失败".
LinkResult ImagePreviewLink(const Backend& be, const FileRow& row, const LinkEnv& env,
                            PreviewVariant variant = PreviewVariant::kStandard);

enum class ListKind {
  kList,      // GetFilesList, GetSearchList, GetFavotiteList
  kFileInfo,  // GetFilesInfo: Upyun covers need no cover extension
};
// True when the row may get a cover on this drive (thumb 1, category
// "images", and the cover extensions where the kind asks for them).
bool CoverCandidate(const Backend& be, const FileRow& row, ListKind list);
// One cover per row, in row order; "" for rows without one. OneDrive covers
// are fetched in parallel (one call per candidate) and all awaited.
std::vector<std::string> CoverLinks(const Backend& be, const std::vector<FileRow>& rows, const LinkEnv& env,
                                    ListKind list);
// The same under the request's context: once it is stopped (the request has
// ended) the OneDrive calls in flight end and no further one starts; the
// rows not done keep an empty cover.
std::vector<std::string> CoverLinks(const Backend& be, const std::vector<FileRow>& rows, const LinkEnv& env,
                                    ListKind list, const std::stop_token& ctx);
// The local rule alone ("/d/thumb/" + hash for images with a cover
// extension, "" otherwise): covers of the shares-to-me list, whatever thumb.
std::string LocalCover(const FileRow& row, const LinkEnv& env);

// False with "获取失败" for local drives and alc "private".
bool PublicLinksAllowed(const DriveContext& ctx, std::string* err);
// Public links of the rows in order. False with "获取失败", "upyun domain为空"
// (upyun without domain) or "空间暂不支持" (onedrive and other kinds).
bool PublicLinks(const DriveContext& ctx, const std::vector<FileRow>& rows, int64_t now,
                 std::vector<std::string>* links, std::string* err);

// Upyun link token of `object_path` under the policy's region, 600 s from now;
// "" when region is empty.
std::string UpyunToken(const Drive& d, std::string_view object_path, int64_t now);

// ---- Local server routes ----

std::string LocalDownloadRoute(const LinkEnv& env, const FileRow& row);  // /d/file/<id>/<name>
std::string LocalViewRoute(const LinkEnv& env, const FileRow& row);      // /d/view/<id>/<name>
std::string LocalThumbRoute(const LinkEnv& env, const FileRow& row);     // /d/thumb/<hash>?type=mid
std::string LocalCoverRoute(const LinkEnv& env, const FileRow& row);     // /d/thumb/<hash>

}  // namespace karuv::storage
