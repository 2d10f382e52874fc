// The visitor's landing on a passcode share: the shared item's facts, with
// one folder level or the file's preview link once the passcode fits.
#include <boost/json.hpp>

#include <string>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "core/log.h"
#include "db/database.h"
#include "sharing/access.h"
#include "sharing/handlers.h"
#include "sharing/share.h"
#include "storage/links.h"

namespace karuv::sharing {

namespace json = boost::json;

namespace {

constexpr const char* kListed = "获取成功";
constexpr const char* kErrSharer = "获取分享者名称失败";
constexpr const char* kErrShareType = "分享文件错误";
constexpr const char* kAskPasscode = "请输入提取码";

bool ReadUsername(int64_t uid, std::string* out) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), "SELECT username FROM karuv_users WHERE id=?");
    st->bind(1, static_cast<int64_t>(uid));
    if (!st->executeStep()) {
      core::LogErrorLine("sharer " + Dec(uid) + ": no user");
      return false;
    }
    *out = st->getColumn(0).getString();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("sharer: ") + e.what());
    return false;
  }
}

// One folder level: folders first, then by name; `folders_only` for the
// page's folder tree. A failing listing is an empty one.
json::array Level(const ShareRow& s, const catalogue::Files& shared, const std::string& level, bool folders_only) {
  std::string sql =
      "SELECT file_id,name,size,updatetime,type,category,p_file_id,file_extension FROM ";
  std::vector<db::Param> params;
  if (s.IsLibrary()) {
    sql += "karuv_libfiles WHERE libid=?";
    params.emplace_back(s.libid);
  } else {
    // A folder's rows are its owner's, in its drive.
    sql += "karuv_files WHERE uid=? AND drive_id=?";
    params.emplace_back(shared.uid);
    params.emplace_back(shared.drive_id);
  }
  sql += " AND p_file_id=? AND status=1";
  params.emplace_back(level);
  if (folders_only) sql += " AND type='folder'";
  sql += " ORDER BY type DESC, name ASC";
  json::array out;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), sql);
    db::BindAll(*st, params);
    catalogue::FilesReader reader(*st);
    while (st->executeStep()) out.emplace_back(catalogue::ToJson(reader.Read()));
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share level: ") + e.what());
    out.clear();
  }
  return out;
}

}  // namespace

http::Reply GetFrontShareInfo(http::Request& req) {
  const std::string share_id = req.Query("shareid");
  const std::string file_id = req.Query("fileid");
  const std::string passcode = req.Query("passcode");
  const std::string type = req.Query("type");

  std::optional<ShareRow> s = ReadShare(share_id);
  if (!s) return http::Msg(-1, kErrShareFile);
  if (IsExpired(s->endtime, catalogue::NowSeconds())) return http::Msg(-3, kErrExpired);
  catalogue::Files item;
  const bool found = s->IsLibrary() ? ReadLibraryRow(s->file_id, s->libid, {}, &item)
                                    : ReadDriveRow(s->file_id, {}, &item);
  if (!found) return http::Msg(-1, kErrGetFile);
  std::string username;
  if (!ReadUsername(s->uid, &username)) return http::Msg(-2, kErrSharer);
  storage::DriveContext ctx;
  if (!s->IsLibrary() && !ReadDriveById(s->drive_id, &ctx)) return http::Msg(-1, kErrDrive);
  const std::string drivetype = s->IsLibrary() ? "local" : ctx.kind();
  if (!VisitorTypeServed(*s, VisitorRoute::kLanding)) return http::Msg(-1, kErrShareType);

  json::object data;
  const Passcode verdict = CheckVisitorPasscode(*s, passcode, VisitorRoute::kLanding);
  if (verdict != Passcode::kAccepted) {
    data["drivetype"] = drivetype;
    data["endtime"] = s->endtime;
    data["libid"] = Dec(s->libid);
    data["name"] = item.name;
    data["size"] = item.size;
    data["starttime"] = s->sharetime;
    data["username"] = username;
    return http::MsgData(2, verdict == Passcode::kLocked ? kErrTooManyGuesses : kAskPasscode, std::move(data));
  }
  if (!file_id.empty() && !InShare(*s, file_id)) return http::Msg(-1, kErrShareFile);

  data["category"] = item.category;
  data["drivetype"] = drivetype;
  data["endtime"] = s->endtime;
  data["file_extension"] = s->IsLibrary() ? std::string() : item.file_extension;
  data["file_id"] = item.file_id;
  if (item.IsFolder()) {
    data["filelist"] = Level(*s, item, file_id.empty() ? item.file_id : file_id, type == "folder");
  }
  data["libid"] = Dec(s->libid);
  data["name"] = item.name;
  if (!item.IsFolder()) {
    const storage::LinkEnv env = storage::LinkEnv::From(req);
    const bool picture = item.category == "images";
    if (s->IsLibrary()) {
      data["preview"] = ShareViewLink(env, share_id, item, passcode);
    } else if (storage::KindOf(ctx.kind()) != storage::Kind::kOther) {
      storage::Backend be;
      std::string err;
      if (!storage::Backend::Open(ctx, storage::Use::kRequest, &be, &err)) return http::Msg(-1, err);
      storage::LinkResult link = VisitorPreviewLink(&be, item, picture, env, share_id, passcode, true);
      if (!link.ok()) return http::Msg(-1, link.err);
      data["preview"] = link.link;
    }
  }
  data["size"] = item.size;
  data["starttime"] = s->sharetime;
  data["type"] = item.type;
  data["username"] = username;
  CountShare(s->id, true, false);
  return http::MsgData(1, kListed, std::move(data));
}

}  // namespace karuv::sharing
