// The visitor's landing on a passcode share: the shared item's facts, with
// one folder level or the file's preview link once the passcode fits.
#include <boost/json.hpp>

#include <string>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "core/json.h"
#include "core/local_time.h"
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

// One folder level of a share: its table and conditions after "FROM".
struct Level {
  std::string from;
  std::vector<db::Param> params;
};

// `folders_only` for the page's folder tree.
Level LevelOf(const Share& s, const catalogue::Files& shared, const std::string& level, bool folders_only) {
  Level l;
  if (s.IsLibrary()) {
    l.from = "karuv_libfiles WHERE libid=?";
    l.params.emplace_back(s.libid);
  } else {
    // A folder's rows are its owner's, in its drive.
    l.from = "karuv_files WHERE uid=? AND drive_id=?";
    l.params.emplace_back(shared.uid);
    l.params.emplace_back(shared.drive_id);
  }
  l.from += " AND p_file_id=? AND status=1";
  l.params.emplace_back(level);
  if (folders_only) l.from += " AND type='folder'";
  return l;
}

// The level's records, counted in the folder index alone; 0 when the count
// fails.
int64_t CountLevel(const Level& l) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), "SELECT count(*) FROM " + l.from);
    db::BindAll(*st, l.params);
    return st->executeStep() ? st->getColumn(0).getInt64() : 0;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share level: ") + e.what());
    return 0;
  }
}

// Appends the level as JSON text, folders first, then by name; a failing
// listing is an empty one. The records go straight into the reply's body,
// sized once for them: a level of ten thousand built as JSON values, or in
// a text grown step by step and then copied, spent more on fresh memory
// than on its query.
void AppendLevel(std::string& out, const Level& l) {
  const size_t start = out.size();
  out.push_back('[');
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), "SELECT file_id,name,size,updatetime,type,category,p_file_id,file_extension FROM " +
                                l.from + " ORDER BY type DESC, name ASC");
    db::BindAll(*st, l.params);
    catalogue::FilesReader reader(*st);
    while (st->executeStep()) {
      if (out.size() > start + 1) out.push_back(',');
      catalogue::AppendJson(out, reader.Read());
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share level: ") + e.what());
    out.resize(start + 1);
  }
  out.push_back(']');
}

// Room for one record of a level: most take about 300 bytes, and a longer
// one only makes the body grow once.
constexpr int64_t kRecordBytes = 384;

}  // namespace

http::Reply GetFrontShareInfo(http::Request& req) {
  const std::string share_id = req.Query("shareid");
  const std::string file_id = req.Query("fileid");
  const std::string passcode = req.Query("passcode");
  const std::string type = req.Query("type");

  std::optional<Share> s = ReadShare(share_id);
  if (!s) return http::Msg(-1, kErrShareFile);
  if (IsExpired(s->endtime, core::UnixNow())) return http::Msg(-3, kErrExpired);
  catalogue::Files item;
  const bool found =
      s->IsLibrary() ? ReadLibraryRow(s->file_id, s->libid, {}, &item) : ReadDriveRow(s->file_id, {}, &item);
  if (!found) return http::Msg(-1, kErrGetFile);
  std::string username;
  if (!ReadUsername(s->uid, &username)) return http::Msg(-2, kErrSharer);
  storage::DriveContext ctx;
  if (!s->IsLibrary() && !ReadDriveById(s->drive_id, &ctx)) return http::Msg(-1, kErrDrive);
  const std::string drivetype = s->IsLibrary() ? "local" : ctx.kind();
  if (!VisitorTypeServed(*s, VisitorRoute::kLanding)) return http::Msg(-1, kErrShareType);

  json::object data;
  const Passcode verdict = CheckVisitorPasscode(req, *s, passcode, VisitorRoute::kLanding);
  if (verdict != Passcode::kAccepted) {
    data["drivetype"] = drivetype;
    data["endtime"] = s->endtime;
    data["libid"] = Dec(s->libid);
    data["name"] = item.name;
    data["size"] = item.size;
    data["starttime"] = s->sharetime;
    data["username"] = username;
    if (verdict != Passcode::kLocked) return http::MsgData(2, kAskPasscode, std::move(data));
    return WithGuessWait(req, *s, http::MsgData(2, kErrTooManyGuesses, std::move(data)));
  }
  if (!file_id.empty() && !InShare(*s, file_id)) return http::Msg(-1, kErrShareFile);

  data["category"] = item.category;
  data["drivetype"] = drivetype;
  data["endtime"] = s->endtime;
  data["file_extension"] = s->IsLibrary() ? std::string() : item.file_extension;
  data["file_id"] = item.file_id;
  // Its place in the reply; the level itself is written as text below.
  if (item.IsFolder()) data["filelist"] = nullptr;
  data["libid"] = Dec(s->libid);
  data["name"] = item.name;
  if (!item.IsFolder()) {
    const storage::LinkEnv env = storage::LinkEnv::From(req);
    const bool picture = item.category == "images";
    if (s->IsLibrary()) {
      data["preview"] = ShareViewLink(env, share_id, item, passcode);
    } else if (storage::IsSupported(ctx)) {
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
  if (!item.IsFolder()) return http::MsgData(1, kListed, std::move(data));
  const Level level = LevelOf(*s, item, file_id.empty() ? item.file_id : file_id, type == "folder");
  const size_t room = static_cast<size_t>(CountLevel(level) * kRecordBytes) + 1024;
  return http::MsgDataWritten(1, kListed, room, [&](std::string& body) {
    body.push_back('{');
    bool first = true;
    for (const json::key_value_pair& kv : data) {
      if (!first) body.push_back(',');
      first = false;
      core::JsonAppendText(body, kv.key());
      body.push_back(':');
      if (kv.key() == "filelist") {
        AppendLevel(body, level);
      } else {
        core::JsonEncodeTo(body, kv.value(), false);
      }
    }
    body.push_back('}');
  });
}

}  // namespace karuv::sharing
