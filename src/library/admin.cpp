// Libraries and their rights: the flags the front-end reads, the list, one
// library, add and rename, delete, and the start of a scan.
#include <boost/json.hpp>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <vector>

#include "auth/rights.h"
#include "catalogue/listing.h"
#include "catalogue/rescan.h"
#include "catalogue/rows.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "library/library.h"
#include "storage/kinds/local/local.h"
#include "storage/writes.h"

namespace karuv::library {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kListed = "获取成功";
constexpr const char* kErrData = "数据获取失败";
constexpr const char* kErrSelect = "获取失败";
constexpr const char* kErrReadLibrary = "获取资料库失败";
constexpr const char* kErrExists = "路径或名称已存在";
constexpr const char* kErrBadPath = "资料库路径不合法";

using http::Refuse;

struct Caller {
  std::string username;
  int64_t group_id = 0;
};

// False both when the user has no row and when the read fails, so handlers refuse either case
// alike; only the failure is logged.
bool ReadCaller(SQLite::Database& db, const http::Request& req, Caller* out) {
  try {
    db::Stmt st(db, "select username,group_id from karuv_users where id=?");
    st->bind(1, UserId(req));
    if (!st->executeStep()) return false;
    out->username = st->getColumn(0).getString();
    out->group_id = st->getColumn(1).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return false;
  }
}

// The flags in the order the front-end reads them, each with the rule ids
// of the group's list that it needs (all of them).
struct Flag {
  const char* key;
  // For example, cantrash is held only by a group that lists 40, 41 and 42 together.
  std::vector<std::string> rules;
  // The flag is one of administering the libraries themselves.
  bool administers = false;
};
// The table is built on the first call and shared after that. GetLibraryAuth turns it into the
// reply, and SeesFolders uses its administering flags, so a change here alters both.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> kFlags = {
      {"cansave", {"29"}, true},
      {"cansaomiao", {"32"}, true},
      {"candelete", {"30"}, true},
      {"cantrash", {"40", "41", "42"}},
      {"cancreatefolder", {"36"}},
      {"canrenamefile", {"37"}},
      {"candeletefile", {"38"}},
      {"canuploadfile", {"47"}},
      {"candownloadfile", {"50"}},
      {"canpreviewfile", {"33"}},
      // The screens offer favourites, moves and shares only where they go
      // through, as they do every other action.
      {"canfavorite", {"43"}},
      {"canmovefile", {"39"}},
      {"canshare", {"44"}},
  };
  return kFlags;
}

// A library folder receives what every right holder writes and is walked by
// the scan: a folder of its own, as a local policy's is, and apart from every
// local policy's folder (whose users' content it would otherwise show or be
// shown in).
bool SafeLibraryPath(SQLite::Database& db, const std::string& path) {
  if (!storage::local::SafeLocalRoot(path)) return false;
  const std::optional<fs::path> full = storage::local::ResolvedFolder(path);
  const std::optional<fs::path> work = storage::local::ResolvedFolder("");
  if (!full || !work || storage::local::InsideFolder(*work, *full)) return false;
  try {
    db::Stmt st(db, "select path from karuv_ploy where name='local'");
    while (st->executeStep()) {
      const std::string policy = st->getColumn(0).getString();
      if (policy.empty()) continue;
      const std::optional<fs::path> folder = storage::local::ResolvedFolder(policy);
      // Tested both ways, so that neither folder may lie within the other. A policy folder that
      // cannot be resolved refuses the path too, since it cannot be compared.
      if (!folder || storage::local::InsideFolder(*full, *folder) || storage::local::InsideFolder(*folder, *full)) {
        return false;
      }
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    // Without the list of policy folders nothing shows that the path is apart from them, so a
    // failed read refuses it.
    return false;
  }
  return true;
}

// The answer goes to `found`, while the return value says whether the query ran at all. Callers
// need both: a failed query must not pass for a name that is still free.
bool Exists(SQLite::Database& db, const std::string& sql, const std::vector<db::Param>& params, bool* found) {
  try {
    SQLite::Statement st(db, sql);
    db::BindAll(st, params);
    *found = st.executeStep();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return false;
  }
}

// A library id of a delete list: integral JSON numbers only.
std::optional<int64_t> NumberId(const json::value& v) {
  // The JSON parser yields an unsigned value only for a number too large for int64_t, which the
  // next line turns down.
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return std::nullopt;
  // 3.0 gives 3, while 3.5 gives nothing. Below 9e15, which is under 2^53, a double holds every
  // whole number exactly, so the cast neither overflows nor lands on a neighbouring id.
  if (v.is_double() && std::isfinite(v.as_double()) && v.as_double() == std::floor(v.as_double()) &&
      std::fabs(v.as_double()) < 9e15) {
    return static_cast<int64_t>(v.as_double());
  }
  return std::nullopt;
}

// The rule ids of the caller's group; none when the read fails.
std::vector<std::string> GroupRules(SQLite::Database& db, const Caller& caller) {
  // An empty result grants nothing, because each entry of Flags names at least one rule. A missing
  // group and a failed read therefore both leave the caller without rights.
  try {
    db::Stmt st(db, "select rules from karuv_auth_group where id=?");
    st->bind(1, caller.group_id);
    if (st->executeStep()) return core::Split(st->getColumn(0).getString(), ',');
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
  }
  return {};
}

bool HoldsFlag(const Flag& f, const std::vector<std::string>& rules) {
  // Starts as true, so a flag added with an empty rule list would be held by everyone.
  bool held = true;
  for (const std::string& rule : f.rules) held = held && core::InArray(rules, rule);
  return held;
}

// A library's folder on the server is told to those who administer the
// libraries (add, scan or delete them), not to everyone who browses them.
bool SeesFolders(SQLite::Database& db, const Caller& caller) {
  // A super administrator needs no rules, so the group is not read for one.
  if (auth::IsSuperAdmin(caller.username)) return true;
  const std::vector<std::string> rules = GroupRules(db, caller);
  for (const Flag& f : Flags()) {
    if (f.administers && HoldsFlag(f, rules)) return true;
  }
  return false;
}

}  // namespace

// Tells the front-end what the caller may do, as one boolean for each entry of Flags. If the
// group's rules cannot be read, the reply still succeeds, with every flag false unless the caller
// is a super administrator.
http::Reply GetLibraryAuth(http::Request& req) {
  db::Conn conn = db::Acquire();
  Caller caller;
  if (!ReadCaller(conn.get(), req, &caller)) return Refuse(kErrData);
  const std::vector<std::string> rules = GroupRules(conn.get(), caller);
  const bool super = auth::IsSuperAdmin(caller.username);
  json::object flags;
  for (const Flag& f : Flags()) flags[f.key] = super || HoldsFlag(f, rules);
  return http::MsgData(1, kListed, std::move(flags));
}

http::Reply GetLibraryList(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse(kErrData);
  db::Conn conn = db::Acquire();
  Caller caller;
  if (!ReadCaller(conn.get(), req, &caller)) return Refuse(kErrData);

  std::string order = " order by l.name asc";
  // With any other direction, an empty one included, the requested column is ignored and the list
  // stays sorted by name.
  if (r.order_direction == "ascend" || r.order_direction == "descend") {
    static const std::vector<std::string> kColumns = {"id", "name", "path", "addtime", "mname"};
    // A column name cannot be bound as a parameter and is joined into the SQL text below, so only
    // names from this fixed list may get through.
    if (!core::InArray(kColumns, r.order_by)) return Refuse(kErrSelect);
    // mname is an alias of the select and takes no table prefix; the others are columns of
    // karuv_library. So "addtime" with "descend" gives " order by l.addtime desc".
    const std::string column = r.order_by == "mname" ? "mname" : "l." + r.order_by;
    order = " order by " + column + (r.order_direction == "ascend" ? " asc" : " desc");
  }
  const catalogue::ListWindow window = catalogue::WindowOf(r);
  const bool super = auth::IsSuperAdmin(caller.username);
  const bool folders = SeesFolders(conn.get(), caller);
  json::array list;
  int64_t total = 0;
  try {
    // The count and the page share this text, so the total matches the rows that paging can reach.
    // The inner join leaves out a library whose uid has no user, and callers other than super
    // administrators get only those with status 1.
    const std::string from_where =
        std::string(" from karuv_library l join karuv_users u on u.id=l.uid") + (super ? "" : " where l.status=1");
    total = db::CountRows(conn.get(), from_where, {});
    SQLite::Statement st(conn.get(), "select l.id,l.name,l.path,l.addtime,u.username as mname" + from_where + order +
                                         " limit ? offset ?");
    db::BindAll(st, {window.limit, window.offset});
    while (st.executeStep()) {
      Library lib;
      lib.id = st.getColumn(0).getInt64();
      lib.name = st.getColumn(1).getString();
      // For callers who may not see folders the path keeps its empty default.
      if (folders) lib.path = st.getColumn(2).getString();
      lib.addtime = st.getColumn(3).getInt64();
      lib.mname = st.getColumn(4).getString();
      list.emplace_back(ToJson(lib));
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return Refuse(kErrSelect);
  }
  http::Reply reply = http::MsgData(1, kListed, std::move(list));
  http::AppendField(reply, "total", total);
  return reply;
}

http::Reply GetLibraryInfo(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse(kErrData);
  if (r.libid.empty()) return Refuse(kErrParams);
  db::Conn conn = db::Acquire();
  Caller caller;
  if (!ReadCaller(conn.get(), req, &caller)) return Refuse(kErrData);
  Library lib;
  // A library that is not there and one whose status hides it get the same refusal, so the reply
  // does not tell an ordinary caller that a hidden one exists.
  if (!ReadLibrary(conn.get(), r.libid, &lib) || (lib.status != 1 && !auth::IsSuperAdmin(caller.username))) {
    core::LogLine("资料库不存在: " + r.libid);
    return Refuse(kErrSelect);
  }
  // Only chosen fields are copied into a fresh object, which keeps the uid and status that were
  // read out of the reply.
  Library shown;
  shown.id = lib.id;
  shown.name = lib.name;
  if (SeesFolders(conn.get(), caller)) shown.path = lib.path;
  shown.addtime = lib.addtime;
  return http::MsgData(1, kListed, ToJson(shown));
}

// Adds a library when the posted id is 0 or absent, and otherwise renames the one with that id. Of
// the posted fields only the id, name and path have an effect; the owner, time and status that get
// stored are set here.
http::Reply SaveLibraryInfo(http::Request& req) {
  std::string body;
  core::JsonBinder b;
  Library posted;
  if (!req.ReadBody(&body) || !b.Parse(body)) return http::Msg(-1, "绑定数据失败", 400);
  b.Int("id", &posted.id)
      .Int("uid", &posted.uid)
      .Text("name", &posted.name)
      .Text("path", &posted.path)
      .Int("addtime", &posted.addtime)
      .Int("status", &posted.status)
      .Text("mname", &posted.mname);
  if (!b.ok()) return http::Msg(-1, "绑定数据失败", 400);
  if (posted.name.empty()) return Refuse("资料库名称不能为空");
  core::PrintLine(core::JsonEncode(ToJson(posted)));

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // The name and path tests and the write are one step.
  db::WriteTxn txn(db);
  std::string err;
  bool taken = false;
  if (posted.id != 0) {
    Library lib;
    if (!txn.ok() || !ReadLibrary(db, posted.id, &lib)) return Refuse(kErrReadLibrary);
    // The library's own row is left out, so saving it under its present name does not count as a
    // duplicate.
    if (!Exists(db, "select 1 from karuv_library where id<>? and (name=? or path=?) limit 1",
                {posted.id, posted.name, posted.path}, &taken)) {
      return Refuse("编辑资料库失败");
    }
    if (taken) return Refuse(kErrExists);
    // The folder stays as it was added. Status becomes 1 again, so renaming a hidden library also
    // brings it back into the list for everyone.
    if (!db::Exec(db, "update karuv_library set name=?,status=1 where id=?", {posted.name, posted.id}, &err) ||
        !txn.Commit(&err)) {
      core::LogLine(err);
      return Refuse("编辑资料库失败");
    }
    return http::Msg(1, "编辑资料库成功");
  }
  if (posted.path.empty()) return Refuse("资料库路径不能为空");
  // Checked on adding only, as a rename does not write the path.
  if (!SafeLibraryPath(db, posted.path)) return Refuse(kErrBadPath);
  if (!txn.ok() ||
      !Exists(db, "select 1 from karuv_library where name=? or path=? limit 1", {posted.name, posted.path}, &taken)) {
    return Refuse("添加资料库失败");
  }
  if (taken) return Refuse(kErrExists);
  // The owner is the user making the request, not the posted uid, and the time is the server's
  // clock.
  if (!db::Exec(db, "insert into karuv_library (uid,name,path,status,addtime) values (?,?,?,1,?)",
                {UserId(req), posted.name, posted.path, core::UnixNow()}, &err) ||
      !txn.Commit(&err)) {
    core::LogLine(err);
    return Refuse("添加资料库失败");
  }
  return http::Msg(1, "添加资料库成功");
}

// Deletes the listed libraries together with their rows in the catalogue and their shares, all
// committed as one edit.
http::Reply DeleteLibrary(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, "数据提交错误", 400);
  const json::value* list = body.if_contains("libids");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return Refuse(kErrParams);
  std::vector<db::Param> ids;
  std::vector<int64_t> lock_ids;
  for (const json::value& v : list->as_array()) {
    // Anything but a number refuses the whole request, while a number that is no possible id is
    // merely skipped: [3, 4.5] deletes library 3, and [3, "4"] deletes nothing.
    if (!v.is_number()) return Refuse(kErrParams);
    if (std::optional<int64_t> id = NumberId(v)) {
      ids.emplace_back(*id);
      lock_ids.push_back(*id);
    }
  }
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // No edit of these libraries runs meanwhile.
  catalogue::TreeEdit edit(db, lock_ids, catalogue::TreeEdit::kLockOnly);
  if (!edit.Begin()) return Refuse("创建事务失败");
  std::string err;
  const auto remove = [&](const char* head) { return catalogue::ExecInBatches(db, head, {}, ids, "", &err); };
  // The first delete that fails stops the rest and returns before the commit. Shares with libid 0
  // belong to no library, so they are kept even when 0 is in the posted list.
  if (!remove("delete from karuv_library where id in ") || !catalogue::DeleteLibraryRows(db, ids, &err) ||
      !remove("delete from karuv_share where libid<>0 and libid in ")) {
    core::LogLine(err);
    return Refuse("删除资料库错误");
  }
  if (!edit.Commit(&err)) return Refuse(err);
  return http::Msg(1, "删除成功");
}

// Starts a scan of the library given by `id`, or of all of them when `id` is empty, whatever their
// status.
http::Reply SaomiaoLibrary(http::Request& req) {
  const std::string id = req.Query("id");
  std::vector<Library> libs;
  db::Conn conn = db::Acquire();
  if (!id.empty()) {
    Library lib;
    if (!ReadLibrary(conn.get(), id, &lib)) return Refuse(kErrReadLibrary);
    libs.push_back(std::move(lib));
  } else {
    try {
      // Only the id and path are read, as the walk takes nothing else.
      db::Stmt st(conn.get(), "select id,path from karuv_library order by id");
      while (st->executeStep()) {
        Library lib;
        lib.id = st->getColumn(0).getInt64();
        lib.path = st->getColumn(1).getString();
        libs.push_back(std::move(lib));
      }
    } catch (const SQLite::Exception& e) {
      core::LogLine(e.what());
      return Refuse(kErrReadLibrary);
    }
  }
  for (const Library& lib : libs) {
    // The id and path are copied into the job, because `libs` goes away when this handler returns
    // and the walk may still be running then.
    storage::RunInBackground([id = lib.id, path = lib.path] {
      core::LogLine((catalogue::WalkLibrary(id, path) ? "资料库扫描结束: " : "资料库扫描未完成: ") +
                    std::to_string(id));
    });
  }
  // Says only that the scans were handed over; how each one ended is told in the log alone.
  return http::Msg(1, "已启动后台扫描");
}

}  // namespace karuv::library
