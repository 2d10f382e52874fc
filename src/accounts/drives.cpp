// Drives: the administrator's list, add, edit and deletion, and the signed-in
// user's usage and dashboard.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/handlers.h"
#include "accounts/records.h"
#include "catalogue/drive_removal.h"
#include "catalogue/rows.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "db/database.h"
#include "storage/writes.h"

namespace karuv::accounts {

namespace json = boost::json;

namespace {

using http::Refuse;

// The order is relied on by GetDashBoard, which counts into an array by position here and reads it
// back by number: 0 is images, 1 video, 2 audio, 3 doc, 4 others. Reordering or inserting an entry
// means changing those numbers too.
constexpr const char* kCategories[] = {"images", "video", "audio", "doc", "others"};

// The list's filter on the drive's own name and kind.
std::string DriveFilter(const std::string& keywords, std::vector<db::Param>* params) {
  // Adds one value per placeholder, so the text and params stay in step: no keywords gives no
  // condition and no values, "ab" gives two placeholders and "%ab%" twice. The text starts with a
  // space because it is appended straight to a statement.
  if (keywords.empty()) return "";
  const std::string pattern = "%" + keywords + "%";
  params->push_back(pattern);
  params->push_back(pattern);
  return " where (d.name like ? or d.type like ?)";
}

// "2021-09-20-14-49-03": the local time that names a kept folder.
std::string LocalStamp(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[72];  // six ints at their widest: never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The body is bound as texts, numbers included; SaveDrive parses them itself and so can answer a
// bad one with its own message. An empty id means a new drive.
struct SaveDriveForm {
  std::string id, name, uid, ployid, capacity, unit;
};

}  // namespace

http::Reply GetDriveList(http::Request& req) {
  UserReq r;
  if (!BindUserReq(req, &r)) return Refuse("数据获取失败");
  std::vector<db::Param> params;
  const std::string where = DriveFilter(r.keywords, &params);
  std::string order;
  // The clause is concatenated into the statement, so order_by may name just one of these columns.
  // The "d." prefix is needed because the joined tables have an id as well and a bare one would be
  // ambiguous.
  if (!OrderClause(r, {"id", "uid", "ployid", "name", "type", "capacity", "addtime", "addby"}, "d.", "d.id desc",
                   &order)) {
    return Refuse("获取数据错误");
  }
  int64_t limit = 0, offset = 0;
  PageWindow(r, &limit, &offset);

  json::array rows;
  int64_t total = 0;
  try {
    auto conn = db::Acquire();
    try {
      SQLite::Statement q(conn.get(),
                          "select d.id,d.uid,d.ployid,d.name,d.type,d.addby,d.capacity,d.addtime,u.username,p.title,"
                          "p.path,p.endpoint,p.bucket,p.domain,p.alc from karuv_drive d "
                          "left join karuv_users u on u.id=d.uid left join karuv_ploy p on p.id=d.ployid" +
                              where + order + " limit ? offset ?");
      // A copy, because the count below binds params again and has no placeholder for limit and
      // offset. With keywords the page binds four values: the pattern twice, then limit, then
      // offset.
      std::vector<db::Param> page = params;
      page.push_back(limit);
      page.push_back(offset);
      db::BindAll(q, page);
      while (q.executeStep()) {
        Drive d;
        d.id = q.getColumn(0).getInt64();
        d.uid = q.getColumn(1).getInt64();
        d.ployid = q.getColumn(2).getInt64();
        d.name = q.getColumn(3).getString();
        d.type = q.getColumn(4).getString();
        d.addby = q.getColumn(5).getString();
        d.capacity = q.getColumn(6).getInt64();
        d.addtime = q.getColumn(7).getInt64();
        d.username = q.getColumn(8).getString();
        d.ployname = q.getColumn(9).getString();
        d.path = q.getColumn(10).getString();
        d.endpoint = q.getColumn(11).getString();
        d.bucket = q.getColumn(12).getString();
        d.domain = q.getColumn(13).getString();
        d.alc = q.getColumn(14).getString();
        rows.push_back(ToJson(d));
      }
    } catch (const SQLite::Exception& e) {
      core::PrintLine(e.what());
      return Refuse("获取数据错误");
    }
    try {
      SQLite::Statement c(conn.get(),
                          "select count(*) from karuv_drive d join karuv_users u on u.id=d.uid "
                          "join karuv_ploy p on p.id=d.ployid" +
                              where);
      db::BindAll(c, params);
      if (c.executeStep()) total = c.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
      return Refuse("提交失败");
    }
  } catch (const SQLite::Exception& e) {
    core::PrintLine(e.what());
    return Refuse("获取数据错误");
  }
  return PageReply(std::move(rows), total);
}

// The form checks come first and need no connection; the lookups and the write then share one
// transaction, and a refusal before Commit leaves it uncommitted.
http::Reply SaveDrive(http::Request& req) {
  SaveDriveForm f;
  if (!http::BindBody(req, http::BodyForm::kTexts,
                      {{"id", &f.id},
                       {"name", &f.name},
                       {"uid", &f.uid},
                       {"ployid", &f.ployid},
                       {"capacity", &f.capacity},
                       {"unit", &f.unit}})) {
    return http::Msg(-1, "绑定数据失败", 400);
  }
  if (f.name.empty() || f.uid.empty() || f.ployid.empty() || f.capacity.empty()) return Refuse("数据不能有空");
  // A capacity whose bytes would not fit is no usable number either.
  int64_t bytes = 0;
  if (!CapacityBytes(f.capacity, f.unit, &bytes)) return Refuse("空间请输入整数");

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // Opened before the lookups, so the policy, the user and the check for a duplicate belong to the
  // same transaction as the write that relies on them.
  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("建立事务错误");

  const std::optional<int64_t> ployid = core::ParseInt(f.ployid);
  const std::optional<int64_t> uid = core::ParseInt(f.uid);
  Ploy ploy;
  try {
    SQLite::Statement q(db, std::string("select ") + kPloyColumns + " from karuv_ploy where id=? and status=1");
    // The 0 is a mere filler: for a ployid such as "abc" the test below refuses before the
    // statement runs. The user and drive lookups work the same way.
    q.bind(1, ployid.value_or(0));
    if (!ployid || !q.executeStep()) return Refuse("获取存储策略失败");
    ploy = PloyFromRow(q);
  } catch (const SQLite::Exception&) {
    return Refuse("获取存储策略失败");
  }
  try {
    SQLite::Statement q(db, "select id from karuv_users where id=?");
    q.bind(1, uid.value_or(0));
    if (!uid || !q.executeStep()) return Refuse("获取用户信息失败");
  } catch (const SQLite::Exception&) {
    return Refuse("获取用户信息失败");
  }

  std::string err;
  const bool adding = f.id.empty();
  if (adding) {
    try {
      // A user gets at most one drive per policy. Edits skip this test because they change neither
      // uid nor ployid.
      SQLite::Statement q(db, "select id from karuv_drive where uid=? and ployid=?");
      q.bind(1, *uid);
      q.bind(2, *ployid);
      if (q.executeStep()) return Refuse("该用户已存在相同策略空间");
    } catch (const SQLite::Exception&) {
      return Refuse("添加存储空间失败");
    }
    // The policy's name is stored as the drive's type. DelDrive reads it back and passes it to
    // storage::KindOf to decide whether there is a folder on the server's disk.
    if (!db::Exec(db, "insert into karuv_drive (uid,ployid,name,type,addby,capacity,addtime) values (?,?,?,?,?,?,?)",
                  {*uid, *ployid, f.name, ploy.name, "back", bytes, core::UnixNow()}, &err)) {
      return Refuse("添加存储空间失败");
    }
  } else {
    const std::optional<int64_t> id = core::ParseInt(f.id);
    try {
      SQLite::Statement q(db, "select id from karuv_drive where id=? and uid=?");
      q.bind(1, id.value_or(0));
      q.bind(2, *uid);
      if (!id || !q.executeStep()) return Refuse("获取存储空间失败");
    } catch (const SQLite::Exception&) {
      return Refuse("获取存储空间失败");
    }
    if (!db::Exec(db, "update karuv_drive set name=?,capacity=? where id=?", {f.name, bytes, *id}, &err)) {
      return Refuse("编辑存储空间失败");
    }
  }
  // Commit comes before the folder is made, so the database transaction is not held open during
  // MakeUserFolder.
  if (!txn.Commit(&err)) return Refuse(err);

  // The user's folder on OneDrive is made once, with the drive; an edit finds
  // it there already.
  if (adding && !storage::MakeUserFolder(ploy, *uid, &err)) return Refuse(err);
  return http::Msg(1, adding ? "添加存储空间成功" : "编辑存储空间成功");
}

// Finds the drive, refuses a last one, prepares the folder's two paths and hands over to
// catalogue::RemoveDrive, which gets the row deletions as a callback.
http::Reply DelDrive(http::Request& req) {
  const std::string id_text = req.Query("id");
  if (id_text.empty()) return Refuse("空间ID错误");
  // Just the exact text "true" keeps the folder; a missing parameter or "1" means it is removed.
  const bool backup = req.Query("backup") == "true";
  const std::optional<int64_t> id = core::ParseInt(id_text);

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  int64_t uid = 0;
  std::string kind, policy_path;
  try {
    SQLite::Statement q(db,
                        "select d.uid,d.type,p.path from karuv_drive d join karuv_ploy p on p.id=d.ployid "
                        "where d.id=?");
    q.bind(1, id.value_or(0));
    if (!id || !q.executeStep()) return Refuse("获取存储空间错误");
    uid = q.getColumn(0).getInt64();
    kind = q.getColumn(1).getString();
    policy_path = q.getColumn(2).getString();
  } catch (const SQLite::Exception&) {
    return Refuse("获取存储空间错误");
  }

  // Counted again inside the transaction: two deletions at once must not
  // both take a user's last two drives.
  auto drive_count = [&]() -> int64_t {
    try {
      SQLite::Statement q(db, "select count(*) from karuv_drive where uid=?");
      q.bind(1, uid);
      return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (const SQLite::Exception&) {
      // A failed count is reported as 0, which the tests for 1 or fewer treat like a last drive:
      // the deletion is refused.
      return 0;
    }
  };
  constexpr const char* kLastDrive = "该用户至少需要一个存储空间";
  if (drive_count() <= 1) return Refuse(kLastDrive);

  catalogue::DriveFolder folder;
  if (storage::OnServerDisk(storage::KindOf(kind))) {
    const std::string owner = std::to_string(uid);
    // A folder to be removed waits under a name no user folder can have.
    const std::string nonce = backup ? "" : core::GetRandomString(12);
    // No random text means no distinct waiting name, so the deletion stops while nothing has been
    // changed.
    if (!backup && nonce.empty()) return Refuse("删除文件错误");
    // For user 7 a backup is named like "2021-09-20-14-49-03-7", a folder to be removed
    // ".deleting-7-" followed by the nonce.
    const std::string aside_name =
        backup ? LocalStamp(core::UnixNow()) + "-" + owner : ".deleting-" + owner + "-" + nonce;
    // Either join can yield nothing; the deletion is then refused before RemoveDrive is reached.
    std::optional<std::string> from = core::SafeJoin(policy_path, owner);
    std::optional<std::string> to = core::SafeJoin(policy_path, aside_name);
    if (!from || !to) return Refuse("删除文件错误");
    folder = {*from, *to, backup};
  }

  std::string msg;
  // The else-if chain stops at the first failure and msg keeps its text; an empty msg means that
  // every step succeeded. The drive's own row goes last, after the file rows and shares that
  // belong to it. msg is captured by reference because the switch below answers with it.
  const auto records = [&] {
    std::string err;
    if (drive_count() <= 1) {
      msg = kLastDrive;
    } else if (!catalogue::DeleteDriveRows(db, uid, *id, &err)) {
      msg = "删除文件数据库失败";
    } else if (!db::Exec(db, "delete from karuv_share where drive_id=? and uid=?", {*id, uid}, &err)) {
      msg = "删除分享数据库失败";
    } else if (!db::Exec(db, "delete from karuv_drive where id=?", {*id}, &err)) {
      msg = "删除存储空间失败";
    }
    return msg.empty();
  };
  std::string err;
  // kFolder's detail goes to the log while the client gets a general text, kRecords answers with
  // the msg set by the callback, and kCommit passes err on.
  switch (catalogue::RemoveDrive(db, uid, *id, folder, records, &err)) {
    case catalogue::DriveRemoval::kDone:
      break;
    case catalogue::DriveRemoval::kNoTransaction:
      return Refuse("创建事务错误");
    case catalogue::DriveRemoval::kFolder:
      core::LogLine(err);
      return Refuse("删除文件错误");
    case catalogue::DriveRemoval::kRecords:
      return Refuse(msg);
    case catalogue::DriveRemoval::kCommit:
      return Refuse(err);
  }
  return http::Msg(1, "删除存储空间成功");
}

// On an I/O thread just the cached figure is used; without one the handler returns Hop rather than
// call GetHasUseed there. On other threads GetHasUseed is called directly.
http::Reply GetUsedCapacity(http::Request& req) {
  std::string drive_id = req.Query("driveid");
  if (drive_id.empty()) return http::Msg(-1, "存储空间错误");
  if (req.on_io_thread) {
    const std::optional<int64_t> cached = db::CachedHasUseed(req.user_id, drive_id);
    if (!cached) return http::Hop();
    return http::MsgData(1, "获取成功", *cached);
  }
  return http::MsgData(1, "获取成功", db::GetHasUseed(req.user_id, drive_id));
}

// Database errors do not fail this request: counts fall back to 0 and the drive list to empty, and
// the answer still has status 1.
http::Reply GetDashBoard(http::Request& req) {
  const std::string drive_id = req.Query("driveid");
  if (drive_id.empty()) return Refuse("存储空间错误");

  int64_t all = 0;
  int64_t per_category[std::size(kCategories)] = {};
  json::array drives;
  try {
    auto conn = db::Acquire();
    try {
      SQLite::Statement q(conn.get(),
                          "select category,count(*) from karuv_files where uid=? and drive_id=? and status=1 and "
                          "type='file' group by category");
      q.bind(1, req.user_id);
      q.bind(2, drive_id);
      while (q.executeStep()) {
        const std::string category = q.getColumn(0).getString();
        const int64_t n = q.getColumn(1).getInt64();
        // The total takes in categories outside kCategories too. With 3 images and 2 files of an
        // unlisted category, allfile is 5 and images is 3.
        all += n;
        for (size_t i = 0; i < std::size(kCategories); ++i) {
          if (category == kCategories[i]) per_category[i] = n;
        }
      }
    } catch (const SQLite::Exception&) {
      // The loop may have added some rows before the exception, so partial counts are wiped.
      all = 0;
      for (int64_t& n : per_category) n = 0;
    }
    try {
      SQLite::Statement q(conn.get(), "select id,name,capacity,addtime from karuv_drive where uid=? order by id asc");
      q.bind(1, req.user_id);
      while (q.executeStep()) {
        Drive d;
        d.id = q.getColumn(0).getInt64();
        d.name = q.getColumn(1).getString();
        d.capacity = q.getColumn(2).getInt64();
        d.addtime = q.getColumn(3).getInt64();
        drives.push_back(ToJson(d));
      }
    } catch (const SQLite::Exception&) {
      drives.clear();
    }
  } catch (const SQLite::Exception&) {
    // No connection: every count 0 and no drives, as for failed queries.
  }

  // The counts are a map: keys in sorted order.
  json::object counts;
  counts["allfile"] = all;
  counts["audio"] = per_category[2];
  counts["doc"] = per_category[3];
  counts["images"] = per_category[0];
  counts["others"] = per_category[4];
  counts["video"] = per_category[1];
  json::object o;
  o["status"] = 1;
  o["msg"] = "获取成功";
  o["data"] = std::move(counts);
  o["drivelist"] = std::move(drives);
  return http::SortedJsonReply(o);
}

}  // namespace karuv::accounts
