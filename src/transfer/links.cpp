/*
 * Answers the preview and download link requests for one file of the caller. Each route binds its
 * texts, has ReadTarget load the drive and the live row, opens the storage backend for that drive
 * and asks the storage layer for the link. The web preview also lists links for the file's
 * siblings when it is a picture or audio. Every step that fails ends the request with its own
 * refusal, so a reply with status 1 carries a complete result.
 */
#include "transfer/links.h"

#include <optional>
#include <string>
#include <vector>

#include "catalogue/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/database.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/links.h"

namespace karuv::transfer {

namespace {

constexpr const char* kErrBind = "绑定参数失败";
constexpr const char* kErrParams = "参数错误";
constexpr const char* kErrFile = "获取文件失败";
constexpr const char* kErrList = "获取文件列表失败";
constexpr const char* kErrKind = "获取错误";

// Shared by both queries here, so FilesFromRow gets the same columns in the same order from each.
constexpr const char* kRowColumns =
    "id,uid,drive_id,file_id,p_file_id,name,file_extension,category,content_hash,content_type,size,type,"
    "path,object";

using http::Refuse;

// The caller's live row `file_id` in the drive; `category` non-empty adds
// that condition. Folders count as not found.
bool ReadLiveRow(const storage::DriveContext& ctx, const std::string& user_id, const std::string& file_id,
                 const std::string* category, catalogue::Files* out) {
  try {
    db::Conn conn = db::Acquire();
    std::string sql = std::string("SELECT ") + kRowColumns +
                      " FROM karuv_files WHERE uid=? AND drive_id=? AND file_id=? AND status=1";
    std::vector<db::Param> params{user_id, ctx.drive.id, file_id};
    // The pointer decides, not the text: null means any category, while an empty string would
    // still be compared. Clause and parameter are added together to keep the placeholders in step.
    if (category) {
      sql += " AND category=?";
      params.emplace_back(*category);
    }
    // Should several rows match, the lowest id wins each time.
    sql += " ORDER BY id LIMIT 1";
    SQLite::Statement st(conn.get(), sql);
    db::BindAll(st, params);
    // No row, a folder and a database error all come back as false; only the last is logged.
    if (!st.executeStep()) return false;
    *out = catalogue::FilesFromRow(st);
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("file row: ") + e.what());
    return false;
  }
  return !out->IsFolder();
}

// What every link route starts with: the drive of the caller and the live
// row. A failure is the reply to send.
struct Target {
  storage::DriveContext ctx;
  catalogue::Files row;
};

// An empty optional means success and a filled `t`; a value is the refusal to send. The storage
// kind is checked last, so a missing file is reported before an unsupported kind.
std::optional<http::Reply> ReadTarget(const http::Request& req, const std::string& drive_id, const std::string& file_id,
                                      const std::string* category, Target* t) {
  std::string err;
  if (!storage::ReadDriveContext(drive_id, req.user_id, &t->ctx, &err)) return Refuse(err);
  if (!ReadLiveRow(t->ctx, req.user_id, file_id, category, &t->row)) return Refuse(kErrFile);
  // Kinds outside the eight have no link.
  if (!storage::IsSupported(t->ctx)) return Refuse(kErrKind);
  return std::nullopt;
}

std::string OfficeViewType() {
  auto v = core::GetSettingText("office_view_type");
  // An unset and an empty setting both mean "custom".
  return v && !v->empty() ? *v : "custom";
}

// The same-folder list of live rows of one category; the order by
// `order_by` with "ascend" or "descend", else newest update first.
bool SiblingRows(const Target& t, const std::string& user_id, const std::string& order_by, const std::string& direction,
                 std::vector<catalogue::Files>* rows) {
  // Any other direction keeps this order, and `order_by` is then ignored without being checked.
  std::string order = "updatetime DESC";
  if (direction == "ascend" || direction == "descend") {
    // Column names come from the table's own list only.
    if (!catalogue::IsFilesColumn(order_by)) return false;
    // A column name cannot be bound as a parameter, so it is joined into the SQL, which is why the
    // check above must come first. `name` with "descend" gives "name DESC".
    order = order_by + (direction == "ascend" ? " ASC" : " DESC");
  }
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), std::string("SELECT ") + kRowColumns +
                                         " FROM karuv_files WHERE uid=? AND drive_id=? AND p_file_id=? AND "
                                         "category=? AND status=1 ORDER BY " +
                                         order);
    // Folder and category come from the row that was read, not from the request.
    db::BindAll(st, {user_id, t.ctx.drive.id, t.row.p_file_id, t.row.category});
    while (st.executeStep()) rows->push_back(catalogue::FilesFromRow(st));
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("preview list: ") + e.what());
    return false;
  }
}

// The preview form of one row: pictures by the picture rule, the rest plain.
storage::LinkResult PreviewOf(const storage::Backend& be, const catalogue::Files& row, bool picture,
                              const storage::LinkEnv& env) {
  const storage::FileRow fr = catalogue::ToFileRow(row);
  return picture ? storage::ImagePreviewLink(be, fr, env) : storage::PlainLink(be, fr, env);
}

// Both download routes end here; `app` only adds the file's details under "info".
http::Reply DownURL(http::Request& req, bool app) {
  std::string drive_id, file_id;
  if (!http::BindTexts(req, {{"driveid", &drive_id}, {"fileid", &file_id}})) return http::Msg(-1, kErrBind, 400);
  if (drive_id.empty() || file_id.empty()) return Refuse(kErrParams);
  Target t;
  if (auto refused = ReadTarget(req, drive_id, file_id, nullptr, &t)) return std::move(*refused);
  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(t.ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  storage::LinkResult link = storage::DownloadLink(be, catalogue::ToFileRow(t.row), storage::LinkEnv::From(req));
  if (!link.ok()) return Refuse(link.err);
  boost::json::object out;
  out["status"] = 1;
  out["data"] = link.link;
  if (app) out["info"] = AppFileInfo(t.row, t.ctx.kind());
  return http::SortedJsonReply(out);
}

}  // namespace

http::Reply GetFilePreview(http::Request& req) {
  std::string drive_id, file_id, category, pfileid, order_by, direction;
  if (!http::BindTexts(req, {{"driveid", &drive_id},
                             {"fileid", &file_id},
                             {"category", &category},
                             {"pfileid", &pfileid},
                             {"order_by", &order_by},
                             {"order_direction", &direction}})) {
    return http::Msg(-1, kErrBind, 400);
  }
  // `pfileid` must be present, but the sibling list uses the folder stored in the row.
  if (drive_id.empty() || file_id.empty() || category.empty() || pfileid.empty()) return Refuse(kErrParams);
  Target t;
  // Passing the category makes a file of another category count as not found.
  if (auto refused = ReadTarget(req, drive_id, file_id, &category, &t)) return std::move(*refused);
  const bool pictures = category == "images";
  const bool with_list = pictures || category == "audio";
  std::vector<catalogue::Files> siblings;
  // Read before the backend is opened, so a bad order column is refused without touching storage.
  if (with_list && !SiblingRows(t, req.user_id, order_by, direction, &siblings)) return Refuse(kErrList);

  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(t.ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  const storage::LinkEnv env = storage::LinkEnv::From(req);
  storage::LinkResult own = PreviewOf(be, t.row, pictures, env);
  // A failure on the requested file has its text chosen by OwnLinkFailure; a sibling's error below
  // is sent as it is.
  if (!own.ok()) return Refuse(storage::OwnLinkFailure(be, own.err));
  boost::json::object out;
  out["status"] = 1;
  out["preview"] = own.link;
  // The three list keys are present in each successful reply and stay null for categories without
  // a list.
  out["previewlist"] = nullptr;
  out["previewnamelist"] = nullptr;
  out["previewidlist"] = nullptr;
  if (with_list) {
    // The viewer pairs each link with the list's row by its file id: rows
    // that tie on the order may come in another order than the list's.
    boost::json::array links, names, ids;
    for (const catalogue::Files& row : siblings) {
      storage::LinkResult r = PreviewOf(be, row, pictures, env);
      // One sibling without a link refuses the whole reply, so the arrays keep equal lengths and
      // matching positions.
      if (!r.ok()) return Refuse(r.err);
      links.emplace_back(r.link);
      names.emplace_back(row.name);
      ids.emplace_back(row.file_id);
    }
    out["previewlist"] = std::move(links);
    out["previewidlist"] = std::move(ids);
    // Pictures get links and ids only; their name list stays null.
    if (!pictures) out["previewnamelist"] = std::move(names);
  }
  return http::SortedJsonReply(out);
}

// Here the request's category does not filter the row and may be empty; it only helps decide
// whether the link takes the picture form.
http::Reply GetAppFilePreview(http::Request& req) {
  std::string drive_id, file_id, category;
  if (!http::BindTexts(req, {{"driveid", &drive_id}, {"fileid", &file_id}, {"category", &category}})) {
    return http::Msg(-1, kErrBind, 400);
  }
  if (drive_id.empty() || file_id.empty()) return Refuse(kErrParams);
  Target t;
  if (auto refused = ReadTarget(req, drive_id, file_id, nullptr, &t)) return std::move(*refused);
  const std::string view_type = OfficeViewType();
  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(t.ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  // Weighs the storage kind, the row's own category and the requested one, unlike the web preview,
  // which looks at the requested category alone.
  const bool picture = storage::PreviewAsPicture(be.kind(), t.row.category, category);
  storage::LinkResult link = PreviewOf(be, t.row, picture, storage::LinkEnv::From(req));
  if (!link.ok()) return Refuse(storage::OwnLinkFailure(be, link.err));
  boost::json::object out;
  out["status"] = 1;
  out["data"] = link.link;
  out["officeviewtype"] = view_type;
  return http::SortedJsonReply(out);
}

// Fills the "info" object of the app's download reply; the size goes under "total", and the drive
// type comes from the caller because the row does not supply it here.
boost::json::object AppFileInfo(const catalogue::Files& r, std::string_view drive_type) {
  boost::json::object info;
  info["name"] = r.name;
  info["total"] = r.size;
  info["filehash"] = r.content_hash;
  info["fileid"] = r.file_id;
  info["filetype"] = r.content_type;
  info["extension"] = r.file_extension;
  info["category"] = r.category;
  info["drivetype"] = drive_type;
  return info;
}

http::Reply GetFileDownURL(http::Request& req) { return DownURL(req, false); }

http::Reply GetAppFileDownURL(http::Request& req) { return DownURL(req, true); }

}  // namespace karuv::transfer
