// User administration: the paged account list with local quota and use, the
// creation of an account with its first drive, its edit and its deletion.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/handlers.h"
#include "accounts/records.h"
#include "accounts/user_names.h"
#include "auth/guard.h"
#include "auth/rights.h"
#include "catalogue/drive_removal.h"
#include "catalogue/rows.h"
#include "core/files.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "core/text.h"
#include "db/database.h"
#include "storage/writes.h"

namespace karuv::accounts {

namespace json = boost::json;

namespace {

constexpr int64_t kDefaultLimit = 30;
// The account made by the first run; it is never deleted.
constexpr int64_t kFirstUser = 1;
constexpr const char* kNoRight = "您没有访问权限";

using http::Refuse;

// A sum() result in whole bytes: NULL (no rows) and anything unreadable count 0.
int64_t SumOf(SQLite::Database& db, const std::string& sql, const std::vector<db::Param>& params) {
  try {
    SQLite::Statement q(db, sql);
    db::BindAll(q, params);
    if (!q.executeStep()) return 0;
    SQLite::Column c = q.getColumn(0);
    if (c.isInteger()) return c.getInt64();
    // Album sizes are decimal texts, which make the engine's sum a real.
    if (c.isFloat()) {
      const double d = c.getDouble();
      if (!(d > -9.2e18 && d < 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    return 0;
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

// Total quota and bytes used of the user's drives of kind "local".
void LocalUsage(SQLite::Database& db, int64_t uid, int64_t* quota, int64_t* used) {
  *quota = SumOf(db, "select sum(capacity) from karuv_drive where uid=? and type='local'", {uid});
  const std::string in_local = "drive_id in (select id from karuv_drive where uid=? and type='local')";
  const int64_t files = SumOf(db, "select sum(size) from karuv_files where uid=? and " + in_local, {uid, uid});
  const int64_t album = SumOf(db, "select sum(resourceSize) from karuv_album where uid=? and " + in_local, {uid, uid});
  if (__builtin_add_overflow(files, album, used)) *used = 0;
}

struct Account {
  int64_t id = 0;
  std::string username;
  std::string email;
  int64_t group_id = 0;
  int64_t status = 0;
};

bool ReadAccount(SQLite::Database& db, int64_t id, Account* out) {
  try {
    SQLite::Statement q(db, "select id,username,email,group_id,status from karuv_users where id=?");
    q.bind(1, id);
    if (!q.executeStep()) return false;
    out->id = q.getColumn(0).getInt64();
    out->username = q.getColumn(1).getString();
    out->email = q.getColumn(2).getString();
    out->group_id = q.getColumn(3).getInt64();
    out->status = q.getColumn(4).getInt64();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

int64_t ActorId(const http::Request& req) { return core::ParseInt(req.user_id).value_or(0); }

// Whether the signed-in user stands in auth_admin_user.
bool ActorIsSuperAdmin(SQLite::Database& db, const http::Request& req) {
  return auth::IsSuperAdminUser(db, ActorId(req));
}

// Accounts that only a super administrator may take over: the first one and
// every super administrator.
bool IsProtected(int64_t id, std::string_view username) { return id == kFirstUser || auth::IsSuperAdmin(username); }

// The folder of the user's content under a policy path, or its renamed form.
std::optional<std::string> UserFolder(const std::string& policy_path, std::string_view name) {
  return core::SafeJoin(policy_path, name);
}

// Local time as year-month-day-hour-minute-second, each part zero-padded.
std::string BackupStamp() {
  const time_t now = static_cast<std::time_t>(core::UnixNow());
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
  return buf;
}

// Where the user's folder of a local policy waits while its drive is
// deleted, and whether it stays there as a backup; false when it cannot be
// named.
bool FolderAside(const std::string& policy_path, int64_t uid, bool backup, catalogue::DriveFolder* out) {
  const std::string id = std::to_string(uid);
  std::optional<std::string> folder = UserFolder(policy_path, id);
  if (!folder) return false;
  std::string name;
  if (backup) {
    name = BackupStamp() + "-" + id;
  } else {
    const std::string suffix = core::GetRandomString(12);
    if (suffix.empty()) return false;
    name = id + ".deleting-" + suffix;
  }
  std::optional<std::string> aside = UserFolder(policy_path, name);
  if (!aside) return false;
  *out = {*folder, *aside, backup};
  return true;
}

struct DriveRow {
  int64_t id = 0;
  std::string type;
  int64_t ployid = 0;
};

// Deletes one drive of the user with its catalogue rows and the user's
// shares of it; false with the reply text.
bool DeleteDrive(SQLite::Database& db, int64_t uid, const DriveRow& d, bool backup, std::string* msg) {
  catalogue::DriveFolder folder;
  if (storage::OnServerDisk(storage::KindOf(d.type)) && d.ployid > 0) {
    std::string path;
    try {
      SQLite::Statement q(db, "select path from karuv_ploy where id=?");
      q.bind(1, d.ployid);
      if (!q.executeStep()) {
        *msg = "获取存储策略失败";
        return false;
      }
      path = q.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
      *msg = "获取存储策略失败";
      return false;
    }
    if (!FolderAside(path, uid, backup, &folder)) {
      *msg = "删除文件夹失败";
      return false;
    }
  }
  const auto records = [&] {
    std::string err;
    if (!catalogue::DeleteDriveRows(db, uid, d.id, &err)) {
      *msg = "删除文件数据库失败";
    } else if (!db::Exec(db, "delete from karuv_share where drive_id=? and uid=?", {d.id, uid}, &err)) {
      *msg = "删除分享数据库失败";
    } else if (!db::Exec(db, "delete from karuv_drive where id=?", {d.id}, &err)) {
      *msg = "删除存储空间失败";
    } else {
      return true;
    }
    return false;
  };
  std::string err;
  switch (catalogue::RemoveDrive(db, uid, d.id, folder, records, &err)) {
    case catalogue::DriveRemoval::kDone:
      return true;
    case catalogue::DriveRemoval::kNoTransaction:
      *msg = "创建事务失败";
      break;
    case catalogue::DriveRemoval::kFolder:
      core::LogLine(err);
      *msg = "删除文件夹失败";
      break;
    case catalogue::DriveRemoval::kRecords:
      break;
    case catalogue::DriveRemoval::kCommit:
      *msg = err;
      break;
  }
  return false;
}

struct AddUserForm {
  std::string id, username, email, password, group_id, status, ployid, capacity, unit;
};

http::Reply CreateAccount(http::Request& req, const AddUserForm& f) {
  // Hashing is slow on purpose; it runs before the write lock is taken.
  const std::string hash = f.password.empty() ? "" : core::HashPassword(f.password);
  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  const bool super_admin = ActorIsSuperAdmin(db, req);

  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("建立事务错误");
  const std::optional<int64_t> status = core::ParseInt(f.status);
  const std::optional<int64_t> group_id = core::ParseInt(f.group_id);
  if (!status || f.capacity.empty() || f.username.empty() || f.password.empty() || f.email.empty() || !group_id ||
      f.ployid.empty()) {
    return Refuse("数据不能有空");
  }
  int64_t bytes = 0;
  if (!CapacityBytes(f.capacity, f.unit, &bytes)) return Refuse("空间请输入整数");
  // A name listed in auth_admin_user would make its holder a super administrator.
  if (!super_admin && auth::IsSuperAdmin(f.username)) return Refuse(kNoRight);
  if (const std::string refusal = UserNameRefusal(f.username); !refusal.empty()) return Refuse(refusal);
  try {
    SQLite::Statement q(db, "select id from karuv_users where username=? or email=? limit 1");
    q.bind(1, f.username);
    q.bind(2, f.email);
    NameClash clash = NameClash::kNone;
    if (q.executeStep()) return Refuse("用户名或者邮箱已存在，请确认");
    if (!FindNameClash(db, f.username, &clash)) return Refuse("添加用户失败");
    if (clash == NameClash::kSame) return Refuse("用户名或者邮箱已存在，请确认");
    if (clash == NameClash::kLookAlike) return Refuse(kErrLookAlikeName);
  } catch (const SQLite::Exception&) {
    return Refuse("添加用户失败");
  }

  const int64_t now = core::UnixNow();
  int64_t uid = 0;
  std::string err;
  if (hash.empty() ||
      !db::Exec(db, "insert into karuv_users (username,email,password,regtime,group_id,status) values (?,?,?,?,?,?)",
                {f.username, f.email, hash, now, *group_id, *status}, &err, nullptr, &uid) ||
      uid <= 0) {
    return Refuse("添加用户失败");
  }
  // Weighed on the inserted row, so that a leftover extra row of its id counts.
  if (!super_admin && !auth::HoldsRulesOfGroup(db, ActorId(req), uid, *group_id)) return Refuse(kNoRight);

  Ploy ploy;
  const std::optional<int64_t> ployid = core::ParseInt(f.ployid);
  if (!ployid) return Refuse("获取存储策略失败");
  try {
    SQLite::Statement q(db, std::string("select ") + kPloyColumns + " from karuv_ploy where id=? and status=1");
    q.bind(1, *ployid);
    if (!q.executeStep()) return Refuse("获取存储策略失败");
    ploy = PloyFromRow(q);
  } catch (const SQLite::Exception&) {
    return Refuse("获取存储策略失败");
  }
  if (!db::Exec(db, "insert into karuv_drive (uid,ployid,name,type,addby,capacity,addtime) values (?,?,?,?,?,?,?)",
                {uid, ploy.id, "默认空间", ploy.name, "admin", bytes, now}, &err)) {
    return Refuse("添加默认空间失败");
  }
  if (!txn.Commit(&err)) return Refuse(err);

  // As with a drive added by hand, the committed account stays when the
  // service refuses its folder.
  if (!storage::MakeUserFolder(ploy, uid, &err)) return Refuse(err);
  return http::Msg(1, "添加用户成功");
}

http::Reply EditAccount(http::Request& req, const AddUserForm& f) {
  const std::string hash = f.password.empty() ? "" : core::HashPassword(f.password);
  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  const bool super_admin = ActorIsSuperAdmin(db, req);

  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("建立事务错误");
  const std::optional<int64_t> status = core::ParseInt(f.status);
  const std::optional<int64_t> group_id = core::ParseInt(f.group_id);
  if (!status || f.email.empty() || !group_id) return Refuse("请输入必填项");
  Account target;
  const std::optional<int64_t> id = core::ParseInt(f.id);
  if (!id || !ReadAccount(db, *id, &target)) return Refuse("获取用户信息失败");
  try {
    SQLite::Statement q(db, "select id from karuv_users where email=? and id<>? limit 1");
    q.bind(1, f.email);
    q.bind(2, target.id);
    if (q.executeStep()) return Refuse("邮箱已存在，请确认1");
  } catch (const SQLite::Exception&) {
    return Refuse("编辑用户信息失败");
  }
  // The e-mail address is a sign-in name and the way to a password reset.
  const bool takes_over =
      !f.password.empty() || *status != target.status || *group_id != target.group_id || f.email != target.email;
  if (takes_over && !super_admin &&
      (IsProtected(target.id, target.username) ||
       // Neither an account with rules beyond the caller's own nor a group
       // holding such rules is the caller's to hand out, itself included.
       !auth::HoldsRulesOfGroup(db, ActorId(req), target.id, target.group_id) ||
       !auth::HoldsRulesOfGroup(db, ActorId(req), target.id, *group_id))) {
    return Refuse(kNoRight);
  }

  std::string err;
  bool ok = false;
  if (f.password.empty()) {
    ok = db::Exec(db, "update karuv_users set email=?,group_id=?,status=? where id=?",
                  {f.email, *group_id, *status, target.id}, &err);
  } else {
    // A new password ends every token the account was issued before.
    ok = !hash.empty() &&
         db::Exec(db, "update karuv_users set email=?,group_id=?,password=?,status=?,tokens_after=? where id=?",
                  {f.email, *group_id, hash, *status, auth::TokensAfterNow(), target.id}, &err);
  }
  if (!ok) return Refuse("编辑用户信息失败");
  if (!txn.Commit(&err)) return Refuse(err);
  return http::Msg(1, "编辑用户成功");
}

}  // namespace

bool BindUserReq(const http::Request& req, UserReq* out) {
  std::string body;
  core::JsonBinder b;
  if (!req.ReadBody(&body) || !b.Parse(body)) return false;
  UserReq r;
  b.Text("driveid", &r.driveid)
      .Int("page", &r.page)
      .Int("limit", &r.limit)
      .Text("order_by", &r.order_by)
      .Text("order_direction", &r.order_direction)
      .Text("keywords", &r.keywords);
  if (!b.ok()) return false;
  *out = std::move(r);
  return true;
}

void PageWindow(const UserReq& r, int64_t* limit, int64_t* offset) {
  *limit = r.limit > 0 ? r.limit : kDefaultLimit;
  *offset = 0;
  // A page past any table is an empty page, never a wrapped offset.
  if (r.page > 1 && __builtin_mul_overflow(r.page - 1, *limit, offset)) *offset = INT64_MAX;
}

http::Reply PageReply(boost::json::array data, int64_t total) {
  boost::json::object o;
  o["status"] = 1;
  o["msg"] = "获取成功";
  o["data"] = std::move(data);
  o["total"] = total;
  return http::SortedJsonReply(o);
}

bool OrderClause(const UserReq& r, std::initializer_list<std::string_view> columns, std::string_view prefix,
                 std::string_view fallback, std::string* out) {
  const bool ascend = r.order_direction == "ascend";
  if (!ascend && r.order_direction != "descend") {
    *out = " order by " + std::string(fallback);
    return true;
  }
  for (std::string_view c : columns) {
    if (c == r.order_by) {
      *out = " order by " + std::string(prefix) + std::string(c) + (ascend ? " asc" : " desc");
      return true;
    }
  }
  return false;
}

http::Reply GetUserList(http::Request& req) {
  UserReq r;
  if (!BindUserReq(req, &r)) return Refuse("数据获取失败");
  std::string where;
  std::vector<db::Param> params;
  if (!r.keywords.empty()) {
    where = " where (a.username like ? or a.email like ?)";
    const std::string pattern = "%" + r.keywords + "%";
    params = {pattern, pattern};
  }
  std::string order;
  if (!OrderClause(r, {"id", "username", "email", "regtime", "lastlogintime", "group_id", "login", "status"}, "a.",
                   "a.id desc", &order)) {
    return Refuse("获取数据错误");
  }
  int64_t limit = 0, offset = 0;
  PageWindow(r, &limit, &offset);

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  std::vector<Users> users;
  try {
    SQLite::Statement q(db,
                        "select a.id,a.username,a.email,a.regtime,a.lastlogintime,a.group_id,a.login,a.status,"
                        "b.title from karuv_users a join karuv_auth_group b on a.group_id=b.id" +
                            where + order + " limit ? offset ?");
    std::vector<db::Param> page = params;
    page.emplace_back(limit);
    page.emplace_back(offset);
    db::BindAll(q, page);
    while (q.executeStep()) {
      Users u;
      u.id = q.getColumn(0).getInt64();
      u.username = q.getColumn(1).getString();
      u.email = q.getColumn(2).getString();
      u.regtime = q.getColumn(3).getInt64();
      u.lastlogintime = q.getColumn(4).getInt64();
      u.group_id = q.getColumn(5).getInt64();
      u.login = q.getColumn(6).getInt64();
      u.status = q.getColumn(7).getInt64();
      u.groupname = q.getColumn(8).getString();
      users.push_back(std::move(u));
    }
  } catch (const SQLite::Exception&) {
    return Refuse("获取数据错误");
  }
  json::array data;
  for (Users& u : users) {
    LocalUsage(db, u.id, &u.localcapacity, &u.capacity);
    data.push_back(ToJson(u));
  }

  // Users whose group is gone count here although the list leaves them out.
  int64_t total = 0;
  try {
    SQLite::Statement q(db, "select count(*) from karuv_users a" + where);
    db::BindAll(q, params);
    if (q.executeStep()) total = q.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    return Refuse("提交失败");
  }
  return PageReply(std::move(data), total);
}

http::Reply AddUser(http::Request& req) {
  AddUserForm f;
  if (!http::BindTexts(req, {{"id", &f.id},
                             {"username", &f.username},
                             {"email", &f.email},
                             {"password", &f.password},
                             {"group_id", &f.group_id},
                             {"status", &f.status},
                             {"ployid", &f.ployid},
                             {"capacity", &f.capacity},
                             {"unit", &f.unit}})) {
    return http::Msg(-1, "绑定数据失败", 400);
  }
  return f.id.empty() ? CreateAccount(req, f) : EditAccount(req, f);
}

http::Reply DelUser(http::Request& req) {
  const std::string id_text = req.Query("id");
  if (id_text.empty()) return Refuse("用户ID错误");
  const std::optional<int64_t> id = core::ParseInt(id_text);
  if (id && *id == kFirstUser) return Refuse("用户ID为1的用户不可删除");
  const bool backup = req.Query("backup") == "true";

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  Account target;
  if (!id || !ReadAccount(db, *id, &target)) return Refuse("获取用户数据错误");
  // Deleting a super administrator would free the name for a new account; a
  // delegate removes only accounts that hold no more than it does.
  if (!ActorIsSuperAdmin(db, req) &&
      (auth::IsSuperAdmin(target.username) || !auth::HoldsRulesOfGroup(db, ActorId(req), target.id, target.group_id))) {
    return Refuse(kNoRight);
  }

  std::vector<DriveRow> drives;
  try {
    SQLite::Statement q(db, "select id,type,ployid from karuv_drive where uid=? order by id asc");
    q.bind(1, target.id);
    while (q.executeStep()) {
      drives.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64()});
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return Refuse("获取存储空间失败");
  }
  if (drives.empty()) {
    core::LogLine("sql: no rows in result set");
    return Refuse("获取存储空间失败");
  }

  for (const DriveRow& d : drives) {
    std::string msg;
    if (!DeleteDrive(db, target.id, d, backup, &msg)) return Refuse(msg);
  }
  std::string err;
  if (!db::Exec(db, "delete from karuv_users where id=?", {target.id}, &err)) return Refuse("删除用户失败");
  return http::Msg(1, "删除用户成功");
}

}  // namespace karuv::accounts
