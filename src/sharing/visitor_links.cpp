// The visitor's preview and download links of one item of a share: local
// drives and libraries point to the share's stream routes, which check the
// share again; cloud kinds get their service's links.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "catalogue/files.h"
#include "core/log.h"
#include "db/database.h"
#include "sharing/access.h"
#include "sharing/handlers.h"
#include "sharing/share.h"
#include "storage/backend.h"
#include "storage/links.h"

namespace karuv::sharing {

namespace json = boost::json;

namespace {

enum class LinkRoute { kPreview, kPreviewV2, kDownload };

struct Body {
  std::string shareid, fileid, passcode, category, order_by, order_direction;
};

// The share, the item and (drive shares) its drive, checked in the order
// every visitor link route shares. A refusal is the reply to send.
struct Target {
  Share share;
  catalogue::Files row;
  storage::DriveContext ctx;  // drive shares
  bool whole_share = false;   // getsdown without an item
};

std::optional<http::Reply> ReadTarget(http::Request& req, LinkRoute route, Body* b, Target* t) {
  if (!http::BindTexts(req, {{"shareid", &b->shareid},
                             {"fileid", &b->fileid},
                             {"passcode", &b->passcode},
                             {"category", &b->category},
                             {"order_by", &b->order_by},
                             {"order_direction", &b->order_direction}})) {
    return http::Msg(-1, kErrBind, 400);
  }
  if (b->shareid.empty() || (route != LinkRoute::kDownload && b->fileid.empty()) ||
      (route == LinkRoute::kPreview && b->category.empty())) {
    return Refuse(kErrParams);
  }
  if (auto refused = VisitorShare(req, req.Param("shareid"), b->passcode, &t->share)) return refused;
  if (route == LinkRoute::kDownload && b->fileid.empty()) {
    t->whole_share = true;
    b->fileid = t->share.file_id;
  }
  if (!InShare(t->share, b->fileid)) return Refuse(kErrShareFile);
  RowQuery q;
  if (route == LinkRoute::kPreview) q.category = &b->category;
  const bool found = t->share.IsLibrary() ? ReadLibraryRow(b->fileid, t->share.libid, q, &t->row)
                                          : ReadDriveRow(b->fileid, q, &t->row);
  if (!found) return Refuse(kErrGetFile);
  if (!t->share.IsLibrary() && !ReadRowDrive(t->row, true, &t->ctx)) return Refuse(kErrDrive);
  return std::nullopt;
}

// The clients of a drive share's kind; none (`be` stays empty) for libraries.
std::optional<http::Reply> OpenBackend(const Target& t, storage::Backend* be, bool* has_backend) {
  *has_backend = false;
  if (t.share.IsLibrary()) return std::nullopt;
  if (!storage::IsSupported(t.ctx)) return Refuse(kErrUnknownKind);
  std::string err;
  if (!storage::Backend::Open(t.ctx, storage::Use::kRequest, be, &err)) return Refuse(err);
  *has_backend = true;
  return std::nullopt;
}

// The rows beside an item inside the shared folder, of its category, in the
// order the kind's preview lists follow.
bool Siblings(const Target& t, const Body& b, std::vector<catalogue::Files>* out) {
  std::string order = " ORDER BY id";
  if (storage::PreviewListInAskedOrder(storage::KindOf(t.ctx.kind()))) {
    order = " ORDER BY updatetime DESC";
    if (b.order_direction == "ascend" || b.order_direction == "descend") {
      if (!catalogue::IsFilesColumn(b.order_by)) return false;
      order = " ORDER BY " + b.order_by + (b.order_direction == "ascend" ? " ASC" : " DESC");
    }
  }
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(),
                         "SELECT id,uid,drive_id,file_id,p_file_id,name,file_extension,category,content_hash,size,"
                         "type,path,object FROM karuv_files WHERE uid=? AND drive_id=? AND p_file_id=? AND "
                         "category=? AND status=1" +
                             order);
    db::BindAll(st, {t.row.uid, t.ctx.drive.id, t.row.p_file_id, t.row.category});
    while (st.executeStep()) out->push_back(catalogue::FilesFromRow(st));
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share preview list: ") + e.what());
    return false;
  }
}

http::Reply Preview(http::Request& req, LinkRoute route) {
  Body b;
  Target t;
  if (auto refused = ReadTarget(req, route, &b, &t)) return std::move(*refused);
  storage::Backend be;
  bool has_backend = false;
  if (auto refused = OpenBackend(t, &be, &has_backend)) return std::move(*refused);
  const storage::Backend* backend = has_backend ? &be : nullptr;
  const storage::LinkEnv env = storage::LinkEnv::From(req);
  const std::string& share_id = t.share.share_id;
  const bool picture = b.category == "images";
  storage::LinkResult own = VisitorPreviewLink(backend, t.row, picture, env, share_id, b.passcode, true);
  if (!own.ok()) return Refuse(own.err);

  json::object out;
  out["preview"] = own.link;
  if (route == LinkRoute::kPreview) {
    out["previewlist"] = nullptr;
    out["previewnamelist"] = nullptr;
    // Only items strictly inside a shared folder of a drive have neighbours
    // that the share covers.
    const bool listed = (picture || b.category == "audio") && !t.share.IsLibrary() && t.row.file_id != t.share.file_id;
    if (listed) {
      std::vector<catalogue::Files> rows;
      if (!Siblings(t, b, &rows)) return Refuse(kErrFileList);
      json::array links, names;
      for (const catalogue::Files& row : rows) {
        storage::LinkResult r = VisitorPreviewLink(backend, row, picture, env, share_id, b.passcode, false);
        if (!r.ok()) return Refuse(r.err);
        links.emplace_back(r.link);
        names.emplace_back(row.name);
      }
      out["previewlist"] = std::move(links);
      if (!picture) out["previewnamelist"] = std::move(names);
    }
  }
  out["status"] = 1;
  return http::SortedJsonReply(out);
}

}  // namespace

http::Reply GetSharePreview(http::Request& req) { return Preview(req, LinkRoute::kPreview); }

http::Reply GetSharePreviewv2(http::Request& req) { return Preview(req, LinkRoute::kPreviewV2); }

http::Reply GetShareDownURL(http::Request& req) {
  Body b;
  Target t;
  if (auto refused = ReadTarget(req, LinkRoute::kDownload, &b, &t)) return std::move(*refused);
  // Counted before the link is built: a request that fails later counts.
  CountShare(t.share.id, false, true);
  const storage::LinkEnv env = storage::LinkEnv::From(req);
  const std::string& share_id = t.share.share_id;
  std::string link;
  if (t.share.IsLibrary() || storage::ServedByServer(t.ctx)) {
    link =
        t.whole_share ? WholeShareDownLink(env, share_id, b.passcode) : ShareDownLink(env, share_id, t.row, b.passcode);
  } else {
    if (!storage::IsSupported(t.ctx)) return Refuse(kErrUnknownKind);
    // Cloud services hold no folder as one object.
    if (t.row.IsFolder()) return Refuse(FolderRefusal(t.ctx.kind()));
    storage::Backend be;
    std::string err;
    if (!storage::Backend::Open(t.ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
    storage::LinkResult r = storage::DownloadLink(be, catalogue::ToFileRow(t.row), env);
    if (!r.ok()) return Refuse(r.err);
    link = std::move(r.link);
  }
  json::object out;
  out["data"] = link;
  out["status"] = 1;
  return http::SortedJsonReply(out);
}

}  // namespace karuv::sharing
