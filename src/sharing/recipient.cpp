// The recipient's side of user and group shares: the local stream routes
// /d/share and /d/shareview, and the download and preview links of items
// shared with the caller. Every call applies the recipient rule again: a
// share addressed to the caller or the caller's group, unexpired, holding
// the item.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "db/database.h"
#include "http/file_server.h"
#include "sharing/access.h"
#include "sharing/handlers.h"
#include "sharing/share.h"
#include "storage/backend.h"
#include "storage/links.h"
#include "transfer/links.h"
#include "transfer/office.h"

namespace karuv::sharing {

namespace json = boost::json;

namespace {

constexpr const char* kErrKind = "存储空间错误";
constexpr const char* kErrOpen = "打开文件失败";

// ---- Streams ----

// The open file of a /d/share or /d/shareview request. A refusal is the
// reply to send.
std::optional<http::Reply> OpenShared(http::Request& req, catalogue::Files* row, int* fd) {
  // Checks run from the outside in: share and recipient, item within the share, row, drive, and
  // last the file. The descriptor is opened as the final step, so no refusal has one to close.
  Share s;
  if (auto refused = RecipientShare(req, ShareBy::kShareId, req.Param("shareid"), &s)) return refused;
  const std::string file_id = req.Param("fileid");
  // The file id in the path is the client's choice; this ties it to the shared item before its row
  // is read.
  if (!panduanfolder(file_id, s.file_id)) return Refuse(kErrShareFile);
  // The streams take the row in whatever state it is, where FindShared asks for the live item.
  // Folders are excluded, as there is no single file to send for them.
  RowQuery q{Live::kAny};
  q.files_only = true;
  if (!ReadDriveRow(file_id, q, row)) return Refuse(kErrGetFile);
  storage::DriveContext ctx;
  if (!ReadRowDrive(*row, false, &ctx)) return Refuse(kErrDrive);
  if (!storage::ServedByServer(ctx)) return Refuse(kErrKind);
  std::string root;
  // `fd` is written only once the row has a root. On success the open descriptor belongs to the
  // caller, which must hand it to ServeFdOrMissing.
  if (!DriveRowRoot(ctx, *row, &root) || (*fd = core::OpenFileBelow(root, row->path)) < 0) return Refuse(kErrOpen);
  return std::nullopt;
}

// ---- Links ----

struct Found {
  // Filled in the order share, row, drive; complete only when FindShared returns nullopt.
  Share share;
  catalogue::Files row;
  storage::DriveContext ctx;
};

// The share (by item without `shareid`, else by id with the item inside it),
// the live item and its drive.
std::optional<http::Reply> FindShared(http::Request& req, const std::string& file_id, const std::string& share_id,
                                      const std::string* category, Found* f) {
  // Looked up by item, the share is that of the very file asked for, so no containment test is
  // needed. Looked up by id, the share may be a folder with the file somewhere inside, which has
  // to be checked.
  if (share_id.empty()) {
    if (auto refused = RecipientShare(req, ShareBy::kItem, file_id, &f->share)) return refused;
  } else {
    if (auto refused = RecipientShare(req, ShareBy::kShareId, share_id, &f->share)) return refused;
    if (!panduanfolder(file_id, f->share.file_id)) return Refuse(kErrShareFile);
  }
  RowQuery q;
  // A category given by the caller narrows the lookup, so an item of another category counts as
  // not found. Null, as DownURL and the app's preview pass, leaves it open.
  q.category = category;
  if (!ReadDriveRow(file_id, q, &f->row)) return Refuse(kErrGetFile);
  if (!ReadRowDrive(f->row, false, &f->ctx)) {
    core::LogErrorLine("shared item's drive " + f->row.drive_id + ": none");
    return Refuse(kErrDrive);
  }
  if (!storage::IsSupported(f->ctx)) return Refuse(kErrUnknownKind);
  return std::nullopt;
}

json::object Info(const Found& f) { return transfer::AppFileInfo(f.row, f.ctx.kind()); }

// Serves both download routes; `app` merely adds the item's facts under `info`.
http::Reply DownURL(http::Request& req, bool app) {
  std::string file_id, share_id;
  if (!http::BindTexts(req, {{"fileid", &file_id}, {"shareid", &share_id}})) return http::Msg(-1, kErrBind, 400);
  if (file_id.empty()) return Refuse(kErrParams);
  Found f;
  if (auto refused = FindShared(req, file_id, share_id, nullptr, &f)) return std::move(*refused);
  // Counted before the link is built: a request that fails later counts.
  CountShare(f.share.id, false, true);
  const storage::LinkEnv env = storage::LinkEnv::From(req);
  std::string link;
  if (storage::ServedByServer(f.ctx)) {
    // Uses the id of the share that was found, not the one sent: a request that named only the
    // item has an empty `share_id`, while FindShared has filled in `f.share`.
    link = RecipientDownLink(env, f.share.share_id, f.row);
  } else {
    // Cloud services hold no folder as one object.
    if (f.row.IsFolder()) return Refuse(FolderRefusal(f.ctx.kind()));
    storage::Backend be;
    std::string err;
    if (!storage::Backend::Open(f.ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
    storage::LinkResult r = storage::DownloadLink(be, catalogue::ToFileRow(f.row), env);
    if (!r.ok()) return Refuse(r.err);
    link = std::move(r.link);
  }
  json::object out;
  out["data"] = link;
  out["drivetype"] = f.ctx.kind();
  if (app) out["info"] = Info(f);
  out["status"] = 1;
  return http::SortedJsonReply(out);
}

// How the preview routes choose the form of a link.
enum class Mode { kDirect, kFolder };

// Borrows the backend and the link environment from the calling handler and must not outlive them.
// PreviewOf uses both pointers without a test, so they have to be set.
struct LinkContext {
  const storage::Backend* be = nullptr;
  storage::PreviewVariant variant = storage::PreviewVariant::kShareToMe;
  Mode mode = Mode::kDirect;
  const storage::LinkEnv* env = nullptr;
};

// The preview link of `row` reached through share `share_id`.
storage::LinkResult PreviewOf(const LinkContext& c, const catalogue::Files& row, const std::string& share_id,
                              bool picture, bool own) {
  // On drives this server serves itself, folder mode sends pictures to the thumbnail route, which
  // is given no share id. Direct mode, and whatever is no picture, goes through the share's view
  // route.
  if (storage::ServedByServer(c.be->kind())) {
    if (picture && c.mode == Mode::kFolder) return {storage::LocalThumbRoute(*c.env, catalogue::ToFileRow(row)), ""};
    return {RecipientViewLink(*c.env, share_id, row), ""};
  }
  const storage::FileRow fr = catalogue::ToFileRow(row);
  // The variant matters for pictures alone; audio and the rest get the plain link.
  storage::LinkResult r =
      picture ? storage::ImagePreviewLink(*c.be, fr, *c.env, c.variant) : storage::PlainLink(*c.be, fr, *c.env);
  // Only the failure of the requested item is reworded; that of a sibling keeps the text it came
  // with.
  if (!r.ok() && own) r.err = storage::OwnLinkFailure(*c.be, r.err);
  return r;
}

// In direct mode each row comes with the id of its own share; in folder mode the rows carry the
// one share the request went through. The link of a row must name the share that covers it.
struct Sibling {
  catalogue::Files row;
  std::string share_id;
};

// Direct mode: the caller's unexpired shares of that category in the
// item's drive. Folder mode: the live rows of the category beside the item.
bool Siblings(const http::Request& req, const Found& f, Mode mode, const std::string& share_id,
              const std::string& order_by, const std::string& direction, std::vector<Sibling>* out) {
  try {
    db::Conn conn = db::Acquire();
    if (mode == Mode::kDirect) {
      std::string order;
      if (!ShareListOrder(order_by, direction, &order)) return false;
      int64_t group = 0;
      // kAddressedToCaller needs the caller's group as well as the id, so a failed read of the
      // group fails the listing instead of leaving group shares out.
      if (!ReadCallerGroup(req.user_id, &group)) return false;
      // `s.share_id` must stay the first column, as the loop below reads it by index 0.
      SQLite::Statement st(
          conn.get(),
          std::string("SELECT s.share_id,f.id,f.uid,f.drive_id,f.file_id,f.p_file_id,f.name,f.file_extension,"
                      "f.category,f.content_hash,f.size,f.type,f.path,f.object FROM karuv_share s JOIN karuv_files f "
                      "ON f.file_id=CAST(s.file_id AS TEXT) AND f.drive_id=s.drive_id WHERE s.libid=0 AND ") +
              kAddressedToCaller +
              " AND (s.endtime=0 OR s.endtime>=?) AND s.drive_id=? AND f.status=1 AND f.category=?" + order);
      // Bound in the order of the text: caller and group for kAddressedToCaller, then time, drive
      // and category. At time 1000 a share ending at 1000 is still listed, one ending at 999 is
      // not, and an end of 0 means no end.
      db::BindAll(st, {req.user_id, group, core::UnixNow(), f.ctx.drive.id, f.row.category});
      while (st.executeStep()) out->push_back({catalogue::FilesFromRow(st), ColumnText(st.getColumn(0))});
      return true;
    }
    // The shared item's own folder lies outside the share.
    if (f.row.file_id == f.share.file_id) return true;
    // Folder mode sorts by updatetime and ignores `order_by`; a direction other than "ascend"
    // gives the newest first.
    const std::string order = direction == "ascend" ? " ORDER BY updatetime ASC" : " ORDER BY updatetime DESC";
    SQLite::Statement st(conn.get(),
                         "SELECT id,uid,drive_id,file_id,p_file_id,name,file_extension,category,content_hash,size,"
                         "type,path,object FROM karuv_files WHERE uid=? AND drive_id=? AND p_file_id=? AND "
                         "category=? AND status=1" +
                             order);
    // The uid is that of the item's row, not the caller's: the neighbours are the owner's files.
    db::BindAll(st, {f.row.uid, f.ctx.drive.id, f.row.p_file_id, f.row.category});
    while (st.executeStep()) out->push_back({catalogue::FilesFromRow(st), share_id});
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("shared preview list: ") + e.what());
    return false;
  }
}

}  // namespace

http::Reply PrivateShareFileDown(http::Request& req) {
  catalogue::Files row;
  int fd = -1;
  if (auto refused = OpenShared(req, &row, &fd)) return std::move(*refused);
  // The whole file every time: ranges and conditions are not offered here.
  http::Request plain;
  plain.method = req.method;
  http::ServeOptions opts;
  // A fixed binary type whatever the extension, as this route is for saving the file, not for
  // showing it.
  opts.content_type = "application/octet-stream";
  http::Reply r = http::ServeFdOrMissing(plain, fd, row.name, opts);
  // The name offered for saving is the one in the request's path; the row's own name went to the
  // file server above.
  r.SetHeader("Content-Disposition", http::ContentDisposition(req.Param("name")));
  return r;
}

http::Reply PrivateShareView(http::Request& req) {
  catalogue::Files row;
  int fd = -1;
  if (auto refused = OpenShared(req, &row, &fd)) return std::move(*refused);
  // Here the client's request itself is passed on, so a player may ask for ranges, which the
  // download route drops.
  http::ServeOptions opts;
  opts.content_type = core::GetContentType(row.file_extension);
  opts.inline_user_content = true;
  return http::ServeFdOrMissing(req, fd, row.name, opts);
}

http::Reply GetShareFileDownURL(http::Request& req) { return DownURL(req, false); }

http::Reply GetAppShareFileDownURL(http::Request& req) { return DownURL(req, true); }

http::Reply GetShareFilePreview(http::Request& req) {
  std::string file_id, category, pfileid, share_id, order_by, direction;
  if (!http::BindTexts(req, {{"fileid", &file_id},
                             {"category", &category},
                             {"pfileid", &pfileid},
                             {"shareid", &share_id},
                             {"order_by", &order_by},
                             {"order_direction", &direction}})) {
    return http::Msg(-1, kErrBind, 400);
  }
  // `pfileid` must be sent, but the folder to list is taken from the item's row, not from this
  // field.
  if (file_id.empty() || category.empty() || pfileid.empty()) return Refuse(kErrParams);
  Found f;
  if (auto refused = FindShared(req, file_id, share_id, &category, &f)) return std::move(*refused);
  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(f.ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  const storage::LinkEnv env = storage::LinkEnv::From(req);
  // Naming a share selects its folder view, where the neighbours are the files beside the item.
  // Without one, the neighbours are the caller's other shares of that category in the same drive.
  const Mode mode = share_id.empty() ? Mode::kDirect : Mode::kFolder;
  const LinkContext c{&be, storage::PreviewVariant::kShareToMe, mode, &env};
  const bool picture = category == "images";

  json::object out;
  out["drivetype"] = f.ctx.kind();
  // Both keys are part of each successful reply and stay null unless a list is filled in below.
  out["previewlist"] = nullptr;
  out["previewnamelist"] = nullptr;
  if (picture || category == "audio") {
    std::vector<Sibling> rows;
    if (!Siblings(req, f, mode, f.share.share_id, order_by, direction, &rows)) return Refuse(kErrFileList);
    // The list is empty when the requested item is itself the shared one in folder mode: its
    // neighbours are not part of the share.
    if (!rows.empty()) {
      // Audio lists carry names in each case, picture lists only for the kinds that
      // PicturePreviewsNamed accepts. Links and names are filled in step, so entry 3 of one
      // belongs to entry 3 of the other.
      const bool names_too = !picture || storage::PicturePreviewsNamed(be.kind());
      json::array links, names;
      for (const Sibling& s : rows) {
        storage::LinkResult r = PreviewOf(c, s.row, s.share_id, picture, false);
        // One sibling without a link refuses the whole request rather than leaving a gap in the
        // list.
        if (!r.ok()) return Refuse(r.err);
        links.emplace_back(r.link);
        names.emplace_back(s.row.name);
      }
      out["previewlist"] = std::move(links);
      if (names_too) out["previewnamelist"] = std::move(names);
    }
  }
  // Built for every category, so an item that is neither picture nor audio gets this link and null
  // lists.
  storage::LinkResult own = PreviewOf(c, f.row, f.share.share_id, picture, true);
  if (!own.ok()) return Refuse(own.err);
  out["preview"] = own.link;
  out["status"] = 1;
  return http::SortedJsonReply(out);
}

http::Reply GetAppShareFilePreview(http::Request& req) {
  std::string file_id, drive_id, share_id;
  if (!http::BindTexts(req, {{"fileid", &file_id}, {"driveid", &drive_id}, {"shareid", &share_id}})) {
    return http::Msg(-1, kErrBind, 400);
  }
  // The drive id must be present, but the drive used further on is the one FindShared reads from
  // the item's row.
  if (file_id.empty() || drive_id.empty()) return Refuse(kErrParams);
  Found f;
  if (auto refused = FindShared(req, file_id, share_id, nullptr, &f)) return std::move(*refused);
  const std::string view_type = transfer::OfficeViewType();
  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(f.ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  const storage::LinkEnv env = storage::LinkEnv::From(req);
  // The app's pictures are thumbnails on local drives whatever the mode,
  // and processed as on the owner's app route elsewhere.
  const LinkContext c{&be, storage::PreviewVariant::kStandard, Mode::kFolder, &env};
  // No category comes with this request, so the row's own decides whether the item is treated as a
  // picture.
  storage::LinkResult link = PreviewOf(c, f.row, f.share.share_id, f.row.category == "images", true);
  if (!link.ok()) return Refuse(link.err);
  json::object out;
  out["data"] = link.link;
  out["drivetype"] = f.ctx.kind();
  out["officeviewtype"] = view_type;
  out["status"] = 1;
  return http::SortedJsonReply(out);
}

}  // namespace karuv::sharing
