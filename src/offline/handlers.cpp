/*
 * Answers the web requests that add, list, start, pause, cancel and select downloads, test the
 * engine and retry a transfer. Handlers combine two sources: rows of karuv_download, limited to
 * the requesting user, and the engine task named by a row's gid. Engine calls run under the shared
 * lock, and a row is changed after the engine has answered. Adding goes from the link check
 * through the engine and the insert to a monitor. TestAria2Rpc must not hold that lock when it
 * calls Init, which takes it exclusively.
 */
#include "offline/handlers.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <shared_mutex>

#include "catalogue/edits_common.h"
#include "catalogue/listing.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "db/database.h"
#include "offline/download.h"
#include "offline/engine.h"
#include "offline/folders.h"
#include "offline/links.h"
#include "offline/monitor.h"
#include "offline/save_download.h"
#include "storage/drive_context.h"

namespace karuv::offline {

namespace json = boost::json;

namespace {

constexpr const char* kErrParams = "参数错误";
constexpr const char* kErrNoEngine = "aria2连接错误";
constexpr const char* kErrNoEngineAdd = "aria2错误,请前往基本设置重新保存aria2配置或者重启应用";
constexpr const char* kErrInfo = "获取信息失败";
constexpr const char* kErrTarget = "目标文件夹错误";
constexpr const char* kErrTooMany = "一次最多添加100个链接";

// Links one add takes; a longer list is refused whole.
constexpr std::ptrdiff_t kMaxLinks = 100;

// Text that does not begin with a number, or is too large, leaves 0.
int64_t UserId(const http::Request& req) {
  int64_t v = 0;
  std::from_chars(req.user_id.data(), req.user_id.data() + req.user_id.size(), v);
  return v;
}

// A row id as sent; nullopt for anything but a decimal.
std::optional<int64_t> RowId(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12" is accepted, while "12a", " 12" and "" are refused.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string Select(std::string_view where) {
  return std::string("select ") + kDownloadColumns + " from karuv_download where " + std::string(where);
}

bool OneRow(std::string_view where, const std::vector<db::Param>& params, Download* out) {
  std::vector<Download> rows;
  std::string err;
  // A failed query and an empty result look the same to the caller, and the error text is dropped.
  if (!SelectDownloads(Select(where) + " limit 1", params, &rows, &err) || rows.empty()) return false;
  *out = std::move(rows.front());
  return true;
}

// ---- Add ----

// The target of new tasks: a drive of the user, and "root" or a folder of it.
bool TargetOk(const http::Request& req, const std::string& driveid, const std::string& pfileid) {
  storage::DriveContext ctx;
  std::string err;
  // The drive is looked up together with the user id, so this must come before the folder query,
  // which relies on the drive it fills in.
  if (!storage::ReadDriveContext(driveid, req.user_id, &ctx, &err)) return false;
  // "root" is accepted by name, without a lookup in karuv_files.
  if (pfileid == "root") return true;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(),
                "select 1 from karuv_files where uid=? and drive_id=? and file_id=? and type='folder' limit 1");
    db::BindAll(st.get(), {ctx.drive.uid, ctx.drive.id, pfileid});
    return st->executeStep();
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return false;
  }
}

// `url` may hold several links separated by newlines; the other three fields apply to all of them.
struct AddURLService {
  std::string driveid;
  std::string url;
  std::string dst;
  std::string pfileid;
};

bool Add(const http::Request& req, const AddURLService& s, const std::string& line, int type, std::string* err) {
  std::string root;
  if (!DownloadRoot(&root)) {
    *err = kErrTmpDir;
    return false;
  }
  const auto allow = core::GetSettingText(kKeyAllowPrivate);
  // The link is checked before the engine is called, so a refused one leaves neither a task nor a
  // row. The setting must be exactly "1" to admit private addresses.
  if (!CheckLink(line, allow && *allow == "1", err)) return false;
  std::string gid;
  std::string folder;
  {
    // The lock ends with this block, so the database insert below does not hold up a swap of the
    // connection.
    std::shared_lock<RwLock> shared(Lock());
    auto inst = Instance();
    if (!inst) {
      *err = kErrNoEngineAdd;
      return false;
    }
    std::string why;
    // One link per call gives each line its own gid, folder and row. The engine's reason goes to
    // the console and the user gets a general text.
    if (!inst->CreateURI({line}, {}, &gid, &folder, &why)) {
      core::LogLine("任务创建失败: " + why);
      *err = "任务创建失败";
      return false;
    }
  }
  int64_t id = 0;
  // The folder chosen here is the one the monitor and the transfer accept.
  if (!db::Exec("insert into karuv_download (uid,driveid,status,type,src,gid,parent,pfileid,dst,addtime) "
                "values (?,?,0,?,?,?,?,?,?,?)",
                {UserId(req), RowId(s.driveid).value_or(0), type, line, gid, folder, s.pfileid, s.dst, core::UnixNow()},
                err, nullptr, &id)) {
    // No row, no monitor: the engine must not keep the task either.
    std::shared_lock<RwLock> shared(Lock());
    std::string why;
    // The folder is removed only once the engine no longer knows the task; until then it could
    // still write there. Without a connection the task cannot be withdrawn, and its gid is logged.
    if (auto inst = Instance(); inst && inst->Forget(gid, &why)) {
      RemoveDownloadFolderLater(folder);
    } else {
      core::LogLine("无法移除离线下载任务[" + gid + "], " + why);
    }
    return false;
  }
  Download d;
  // Read back by its new id, so the monitor starts from the row as stored, including columns the
  // insert does not name.
  if (!OneRow("id=?", {id}, &d)) {
    *err = "读取任务失败";
    return false;
  }
  NewMonitor(std::move(d));
  return true;
}

// ---- Start and pause ----

struct StepTexts {
  const char* statuses;  // SQL list of the statuses the step applies to
  int new_status;
  // The engine operation as a member pointer, which lets StepTasks serve both starting and
  // pausing.
  bool (RPCService::*call)(const std::string&, std::string*);
  const char* partial;
  const char* call_failed;
  const char* update_failed;
  const char* done_all;
  const char* done_one;
};

// Starting applies to rows of status 2, pausing to 0 and 1. A row in another status is not
// selected, so the engine is not asked about it.
constexpr StepTexts kStart{"(2)",          kDownloading,   &RPCService::UnPause,
                           "部分开始失败", "开始下载失败", "开始下载成功，更新数据失败",
                           "设置成功",     "设置成功"};
constexpr StepTexts kPause{"(0,1)",        kPaused,        &RPCService::Pause,
                           "部分暂停失败", "暂停下载失败", "任务暂停成功，更新数据失败",
                           "设置成功",     "暂停成功"};

bool SetStatusOf(int64_t uid, const std::vector<int64_t>& ids, int status, std::string* err) {
  if (ids.empty()) return true;
  // The order follows the statement: status, uid, then the ids. For ids 7 and 9 four values are
  // bound.
  std::vector<db::Param> params{status, uid};
  for (int64_t id : ids) params.emplace_back(id);
  return db::Exec("update karuv_download set status=? where uid=? and id in (" + db::Placeholders(ids.size()) + ")",
                  params, err);
}

bool DeleteRows(int64_t uid, const std::vector<int64_t>& ids, std::string* err) {
  if (ids.empty()) return true;
  // The uid is bound first and limits the deletion to the user's own rows, whatever ids are
  // passed.
  std::vector<db::Param> params{uid};
  for (int64_t id : ids) params.emplace_back(id);
  return db::Exec("delete from karuv_download where uid=? and id in (" + db::Placeholders(ids.size()) + ")", params,
                  err);
}

// An empty id means all of the user's tasks in a fitting status; otherwise it names one row. In
// both cases the engine is called first, and the new status is written after the lock is released.
http::Reply StepTasks(http::Request& req, const StepTexts& t) {
  std::string id;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"id", &id}})) return http::Msg(-1, kErrParams, 400);
  const int64_t uid = UserId(req);
  const std::string where = std::string("uid=? and status in ") + t.statuses;
  std::string err;
  if (id.empty()) {
    std::vector<int64_t> done;
    bool failed = false;
    {
      std::shared_lock<RwLock> shared(Lock());
      auto inst = Instance();
      if (!inst) return http::Msg(-1, kErrNoEngine);
      std::vector<Download> rows;
      if (!SelectDownloads(Select(where), {uid}, &rows, &err)) return http::Msg(-1, kErrInfo);
      for (const Download& d : rows) {
        // One refusal does not stop the loop, so the remaining tasks still get their call.
        if (((*inst).*t.call)(d.GID, &err)) {
          done.push_back(d.ID);
        } else {
          failed = true;
        }
      }
    }
    if (failed) return http::Msg(-1, t.partial);
    // The engine has already carried out the step here, which is why this text differs from the
    // one for a failed call.
    if (!SetStatusOf(uid, done, t.new_status, &err)) return http::Msg(-1, t.update_failed);
    return http::Msg(1, t.done_all);
  }
  Download d;
  {
    std::shared_lock<RwLock> shared(Lock());
    auto inst = Instance();
    if (!inst) return http::Msg(-1, kErrNoEngine);
    const auto row = RowId(id);
    // The status condition applies here too: asking to start a task that is already running finds
    // no row and answers kErrInfo.
    if (!row || !OneRow(where + " and id=?", {uid, *row}, &d)) return http::Msg(-1, kErrInfo);
    if (!((*inst).*t.call)(d.GID, &err)) return http::Msg(-1, t.call_failed);
  }
  if (!SetStatusOf(uid, {d.ID}, t.new_status, &err)) return http::Msg(-1, t.update_failed);
  return http::Msg(1, t.done_one);
}

}  // namespace

http::Reply AddNewDownload(http::Request& req) {
  std::string body;
  core::JsonBinder b;
  AddURLService s;
  if (!req.ReadBody(&body) || !b.Parse(body)) {
    core::LogLine("添加下载失败: body is no JSON object");
    return http::Msg(-1, "添加下载失败");
  }
  b.Text("driveid", &s.driveid).Text("url", &s.url).Text("dst", &s.dst).Text("pfileid", &s.pfileid);
  // An empty field is treated like a missing one, so later steps can rely on all four having text.
  if (!b.ok() || s.driveid.empty() || s.url.empty() || s.dst.empty() || s.pfileid.empty()) {
    core::LogLine("添加下载失败: " + (b.ok() ? std::string("a required field is empty") : b.error()));
    return http::Msg(-1, "添加下载失败");
  }
  if (!TargetOk(req, s.driveid, s.pfileid)) return http::Msg(-1, kErrTarget);
  const std::vector<std::string> lines = core::Split(s.url, '\n');
  // Blank lines do not count, so 100 links followed by a newline pass and 101 are refused before
  // the first one is added.
  if (std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); }) > kMaxLinks) {
    return http::Msg(-1, kErrTooMany);
  }
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    // A client that has gone gets no more tasks.
    if (req.stop.stop_requested()) return http::Msg(-1, "添加下载失败");
    std::string err;
    // The first failure ends the request, but earlier links stay added: if the second of three
    // fails, the first keeps running and the third is not tried.
    if (!Add(req, s, line, kURLTask, &err)) {
      core::LogLine(err);
      return http::Msg(-1, err);
    }
  }
  return http::Msg(1, "添加下载成功");
}

namespace {

// Why tasks cannot be added now, for the page to say so before anyone
// tries: "unset" (no engine address), "offline" (no connection),
// "tmpdir" (no usable download folder), else "ok".
std::string EngineState() {
  // The lock is held just long enough to test the pointer; the settings are read after it is
  // released.
  bool connected = false;
  {
    std::shared_lock<RwLock> shared(Lock());
    connected = Instance() != nullptr;
  }
  // The live connection is looked at before the address, so "unset" and "offline" appear only when
  // there is none.
  if (!connected) {
    const auto rpcurl = core::GetSettingText(kKeyRpcUrl);
    return rpcurl && !rpcurl->empty() ? "offline" : "unset";
  }
  std::string root;
  return DownloadRoot(&root) ? "ok" : "tmpdir";
}

}  // namespace

http::Reply GetAria2List(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return http::Msg(-1, "数据获取失败");
  const catalogue::ListWindow w = catalogue::WindowOf(r);
  json::array data;
  try {
    db::Conn conn = db::Acquire();
    // The inner join leaves out downloads whose drive has no row in karuv_drive.
    db::Stmt st(conn.get(),
                "select d.id,d.driveid,d.status,d.type,d.src,d.totalsize,d.downloadedsize,d.gid,d.speed,"
                "d.parent,d.attrs,d.error,d.pfileid,d.dst,d.uid,d.addtime,d.updatetime,d.zcstatus,"
                "d.zcpersent,k.name from karuv_download d join karuv_drive k on k.id=d.driveid where "
                "d.uid=? order by d.status asc, d.addtime desc limit ? offset ?");
    db::BindAll(st.get(), {UserId(req), w.limit, w.offset});
    while (st->executeStep()) {
      Download d = DownloadFromRow(st.get());
      // Columns count from 0: the 19 download columns take 0 to 18 and k.name is 19. A column
      // added before it shifts this index.
      d.Drivename = st->getColumn(19).getString();
      d.StatusInfo = ParseStatus(d.Attrs);
      data.emplace_back(ToJson(d));
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return http::Msg(-1, "获取失败");
  }
  json::object o;
  // The state is read after the query block has given its database connection back.
  o["aria2state"] = EngineState();
  o["data"] = std::move(data);
  o["msg"] = "获取成功";
  o["status"] = 1;
  return http::JsonReply(o);
}

http::Reply TestAria2Rpc(http::Request&) {
  const auto rpcurl = core::GetSettingText(kKeyRpcUrl);
  std::string server;
  // An empty or missing address is not reported here. It leaves `server` empty and is answered by
  // the next check.
  if (rpcurl && !rpcurl->empty() && !RpcEndpoint(*rpcurl, &server)) {
    return http::Msg(-1, "无法解析 aria2 RPC 服务地址");
  }
  const auto token = core::GetSettingText(kKeyToken);
  // A separate connection, so a failed test does not disturb the shared one. Its destructor closes
  // it on the early returns.
  RPCService test;
  std::string err;
  if (server.empty() || !test.NewRPCService(server, token ? *token : "", 5, {}, &err)) {
    return http::Msg(-1, "无法初始化连接");
  }
  std::string version;
  if (!test.GetVersion(&version, &err)) {
    core::LogLine(err);
    // The engine reached refuses the secret: the address is right.
    if (err == "Unauthorized") return http::Msg(-1, "Aria2 RPC 密钥错误");
    return http::Msg(-1, "无法请求 RPC 服务");
  }
  // GetVersion also succeeds on an answer without version text, which suggests that something
  // other than aria2 is listening.
  if (version.empty()) return http::Msg(-1, "RPC 服务返回非预期响应");
  test.Close();
  // Init reads the settings again and opens its own connection, so the test connection is closed
  // first. Its failures go to the console, not into this reply.
  Init(true);
  // The connection works, yet users would meet a temporary folder that
  // takes no download at their first add: the test tells it now.
  std::string root;
  if (!DownloadRoot(&root)) return http::Msg(-1, kErrTmpDir);
  if (!DownloadRootWritable(root)) return http::Msg(-1, kErrTmpDirWrite);
  return http::MsgData(1, "", json::value(version));
}

http::Reply SetAria2Start(http::Request& req) { return StepTasks(req, kStart); }
http::Reply SetAria2Pause(http::Request& req) { return StepTasks(req, kPause); }

http::Reply SetAria2Cancel(http::Request& req) {
  std::string id;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"id", &id}})) return http::Msg(-1, kErrParams, 400);
  const int64_t uid = UserId(req);
  std::string err;
  // Clearing all takes ended tasks alone: statuses 3 to 6 are selected, and tasks in 0, 1 or 2
  // stay.
  if (id.empty()) {
    std::vector<int64_t> collected;
    bool partial = false;
    {
      std::shared_lock<RwLock> shared(Lock());
      auto inst = Instance();
      if (!inst) return http::Msg(-1, kErrNoEngine);
      std::vector<Download> rows;
      if (!SelectDownloads(Select("uid=? and status in (3,4,5,6)"), {uid}, &rows, &err)) {
        return http::Msg(-1, kErrInfo);
      }
      for (const Download& d : rows) {
        json::object st;
        if (!inst->TellStatus(d.GID, &st, &err)) {
          collected.push_back(d.ID);
        } else if (!inst->RemoveDownloadResult(d.GID, &err)) {
          partial = true;
        } else {
          collected.push_back(d.ID);
          RemoveDownloadFolderLater(d.Parent);
        }
      }
    }
    if (partial) return http::Msg(-1, "部分删除失败");
    if (!DeleteRows(uid, collected, &err)) return http::Msg(-1, "删除任务失败");
    return http::Msg(1, "设置成功");
  }
  Download d;
  // Stays locked through the engine calls below. The paths that write to the database afterwards
  // unlock it first.
  std::shared_lock<RwLock> shared(Lock());
  auto inst = Instance();
  if (!inst) return http::Msg(-1, kErrNoEngine);
  const auto row = RowId(id);
  if (!row || !OneRow("uid=? and id=?", {uid, *row}, &d)) return http::Msg(-1, kErrInfo);
  json::object st;
  // With no status from the engine there is nothing to cancel, so the row alone is deleted.
  if (!inst->TellStatus(d.GID, &st, &err)) {
    core::LogLine(err);
    shared.unlock();
    if (!DeleteRows(uid, {d.ID}, &err)) return http::Msg(-1, "删除任务失败");
    return http::Msg(1, "任务已删除");
  }
  // A task that could be stopped keeps its row as kCanceled. A later request finds nothing to
  // stop, falls through to RemoveDownloadResult and then deletes the row and the folder.
  if (inst->Cancel(d.GID, &err)) {
    shared.unlock();
    if (!SetStatusOf(uid, {d.ID}, kCanceled, &err)) return http::Msg(-1, "取消下载失败");
    return http::Msg(1, "任务已删除");
  }
  if (!inst->RemoveDownloadResult(d.GID, &err)) {
    core::LogLine(err);
    return http::Msg(-1, "删除下载失败");
  }
  shared.unlock();
  // The row goes before the folder: if the deletion fails, the files are still there for the row
  // that remains.
  if (!DeleteRows(uid, {d.ID}, &err)) return http::Msg(-1, "删除下载失败");
  RemoveDownloadFolderLater(d.Parent);
  return http::Msg(1, "任务已删除");
}

http::Reply SetAria2Select(http::Request& req) {
  std::string body;
  json::value v;
  std::string err;
  if (!req.ReadBody(&body) || !core::JsonDecode(body, &v, &err) || !v.is_object()) {
    return http::Msg(-1, kErrParams, 400);
  }
  const json::object& o = v.as_object();
  const json::value* id = o.if_contains("id");
  const json::value* fileids = o.if_contains("fileids");
  std::vector<std::string> files;
  // The tests run from left to right, so the type of a field is checked before its content is
  // touched.
  bool ok = id != nullptr && id->is_string() && !id->as_string().empty() && fileids != nullptr && fileids->is_array() &&
            !fileids->as_array().empty();
  if (ok) {
    for (const json::value& f : fileids->as_array()) {
      // File numbers must come as text: ["1","3"] is accepted and [1,3] is refused. One wrong
      // entry refuses the whole list.
      if (!f.is_string()) {
        ok = false;
        break;
      }
      files.emplace_back(f.as_string());
    }
  }
  if (!ok) return http::Msg(-1, kErrParams);
  Download d;
  // `id` can be used without a null check here, because `ok` has already covered it.
  const auto row = RowId(std::string(id->as_string()));
  if (!row || !OneRow("uid=? and id=?", {UserId(req), *row}, &d)) return http::Msg(-1, "信息错误");
  // The torrent mode is found in the status text saved in the row, so a row without a readable one
  // cannot be judged.
  const auto st = ParseStatus(d.Attrs);
  if (!st) return http::Msg(-1, "信息错误");
  // Selection needs a torrent with several files that is still downloading or paused; a finished
  // one is refused.
  if (TorrentMode(*st) != "multi" || (d.Status != kDownloading && d.Status != kPaused)) {
    return http::Msg(-1, "此下载无法选择文件");
  }
  // Taken after the database checks, so a refused request does not touch the connection at all.
  std::shared_lock<RwLock> shared(Lock());
  auto inst = Instance();
  if (!inst) return http::Msg(-1, kErrNoEngine);
  if (!inst->Select(d.GID, files, &err)) return http::Msg(-1, "操作失败");
  return http::Msg(1, "操作成功");
}

http::Reply RetryAria2Zhuancun(http::Request& req) {
  std::string id;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"id", &id}})) return http::Msg(-1, kErrParams, 400);
  if (id.empty()) return http::Msg(-1, kErrParams);
  Download d;
  const auto row = RowId(id);
  // Only status 4 with zcstatus 3 qualifies. Once the update below has set 0, a second click finds
  // no row and starts no second transfer.
  if (!row || !OneRow("uid=? and id=? and status=4 and zcstatus=3", {UserId(req), *row}, &d)) {
    return http::Msg(-1, kErrInfo);
  }
  std::string err;
  // Stored before the transfer starts: if the process ends in between, Init picks the row up at
  // the next start, since it looks for status 4 with zcstatus 0.
  if (!db::Exec("update karuv_download set zcstatus=0 where id=?", {d.ID}, &err)) return http::Msg(-1, "提交失败");
  // The copy was read before the update, so it is brought in line with the row before being handed
  // on.
  d.Zcstatus = 0;
  StartSaveDownload(std::move(d));
  return http::Msg(1, "提交成功");
}

}  // namespace karuv::offline
