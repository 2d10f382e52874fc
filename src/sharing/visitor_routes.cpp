// The routes that hand shared content straight to a visitor's browser: the
// public link /p, the download /sdown (folders as zip archives) and the
// view /sview. Local drives and libraries are served from the disk, never
// through a link; cloud files of /p are redirected to their service.
#include <string>

#include "catalogue/edits_common.h"
#include "core/ids.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "db/database.h"
#include "http/file_server.h"
#include "sharing/access.h"
#include "sharing/archives.h"
#include "sharing/handlers.h"
#include "sharing/share.h"
#include "storage/backend.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"

namespace karuv::sharing {

namespace {

constexpr const char* kErrLinkExpired = "链接已过期";
constexpr const char* kErrZip = "压缩文件失败";
constexpr const char* kErrOpenArchive = "打开文件失败";
constexpr const char* kArchiveFolder = "tmp";
constexpr const char* kOctetStream = "application/octet-stream";

// The item of a visitor's share with its place on the disk.
struct Located {
  catalogue::Files row;
  std::string root;  // the owner's folder, or the library's
};

// The item `file_id` of the share (drive or library), the drive a local one
// and its folder. A refusal is the reply to send.
std::optional<http::Reply> Locate(const Share& s, const std::string& file_id, Located* out) {
  if (!InShare(s, file_id)) return Refuse(kErrShareFile);
  const RowQuery any{Live::kAny};
  if (s.IsLibrary()) {
    if (!ReadLibraryRow(file_id, s.libid, any, &out->row)) return Refuse(kErrGetFile);
    if (!ReadLibraryPath(s.libid, &out->root)) return Refuse(kErrLibrary);
    return std::nullopt;
  }
  if (!ReadDriveRow(file_id, any, &out->row)) return Refuse(kErrGetFile);
  storage::DriveContext ctx;
  if (!ReadRowDrive(out->row, false, &ctx)) return Refuse(kErrDrive);
  if (!storage::ServedByServer(ctx)) return Refuse(kErrOtherKind);
  if (!DriveRowRoot(ctx, out->row, &out->root)) return Refuse(kErrGetFile);
  return std::nullopt;
}

http::ServeOptions Inline(std::string content_type) {
  http::ServeOptions opts;
  opts.content_type = std::move(content_type);
  opts.inline_user_content = true;
  return opts;
}

// The archive of a shared folder: written under a name of its own, opened,
// and unlinked at once, so it goes when the reply has been sent or the
// client has left.
http::Reply SendFolder(const http::Request& req, int64_t share_id, const Located& at) {
  std::string err;
  const std::string id = core::NewId();
  if (id.empty() || !storage::local::MakeDirs(kArchiveFolder, &err)) return Refuse(kErrZip);
  const std::string archive = ArchiveName(id);
  int fd = -1;
  switch (ShareArchive(share_id, at.root, at.row.path, archive,
                       req.stop.stop_possible() ? req.stop.get_token() : std::stop_token(), &fd)) {
    case ArchiveOutcome::kBusy:
      return Refuse(kErrArchiveBusy);
    case ArchiveOutcome::kFailed:
      return Refuse(kErrZip);
    case ArchiveOutcome::kUnopened:
      return Refuse(kErrOpenArchive);
    case ArchiveOutcome::kMade:
      break;
  }
  http::ServeOptions opts;
  opts.content_type = kOctetStream;
  http::Reply r = http::ServeFdOrMissing(req, fd, archive, opts);
  r.SetHeader("Content-Disposition", http::ContentDisposition(at.row.name + ".zip"));
  return r;
}

}  // namespace

http::Reply GetPublicShare(http::Request& req) {
  Share s;
  bool found = false;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), std::string("SELECT ") + kShareColumns +
                                " FROM karuv_share WHERE share_id=? AND sharetype='public' AND (endtime>? OR "
                                "endtime=0) ORDER BY id LIMIT 1");
    db::BindAll(*st, {req.Param("shareid"), core::UnixNow()});
    if (st->executeStep()) {
      s = ShareFromRow(*st);
      found = true;
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("public share: ") + e.what());
  }
  if (!found) return Refuse(kErrLinkExpired);
  // Counted before the item is looked up: a request that fails later counts.
  // A HEAD fetches nothing and counts nothing.
  if (req.method != "HEAD") CountShare(s.id, true, true);

  const RowQuery any{Live::kAny};
  catalogue::Files row;
  if (s.IsLibrary()) {
    std::string root;
    if (!ReadLibraryRow(s.file_id, s.libid, any, &row)) return Refuse(kErrGetFile);
    if (!ReadLibraryPath(s.libid, &root)) return Refuse(kErrLibrary);
    return http::ServeBelow(req, root, row.path, row.name, Inline(core::GetContentType(row.file_extension)));
  }
  if (!ReadDriveRow(s.file_id, any, &row)) return Refuse(kErrGetFile);
  storage::DriveContext ctx;
  if (!ReadRowDrive(row, true, &ctx)) return Refuse(kErrDrive);
  if (storage::ServedByServer(ctx)) {
    std::string root;
    if (!DriveRowRoot(ctx, row, &root)) return Refuse(kErrGetFile);
    return http::ServeBelow(req, root, row.path, row.name, Inline(core::GetContentType(row.file_extension)));
  }
  if (!storage::IsSupported(ctx)) return Refuse(kErrUnknownKind);
  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  storage::LinkResult link = storage::PlainLink(be, catalogue::ToFileRow(row), storage::LinkEnv::From(req));
  if (!link.ok()) {
    return Refuse(storage::OwnLinkFailure(be, link.err));
  }
  return http::Redirect(301, link.link, req.method);
}

http::Reply ShareFileDown(http::Request& req) {
  Share s;
  if (auto refused = VisitorShare(req, req.Param("shareid"), req.Query("passcode"), &s)) return std::move(*refused);
  std::string file_id = req.Param("fileid");
  if (file_id.empty()) file_id = s.file_id;
  Located at;
  if (auto refused = Locate(s, file_id, &at)) return std::move(*refused);
  if (at.row.IsFolder()) return SendFolder(req, s.id, at);
  http::ServeOptions opts;
  opts.content_type = kOctetStream;
  http::Reply r = http::ServeBelow(req, at.root, at.row.path, at.row.name, opts);
  r.SetHeader("Content-Disposition", http::ContentDisposition(at.row.name));
  return r;
}

http::Reply ShareFileView(http::Request& req) {
  Share s;
  if (auto refused = VisitorShare(req, req.Param("shareid"), req.Query("passcode"), &s)) return std::move(*refused);
  Located at;
  if (auto refused = Locate(s, req.Param("fileid"), &at)) return std::move(*refused);
  return http::ServeBelow(req, at.root, at.row.path, at.row.name, Inline(""));
}

}  // namespace karuv::sharing
