// Storage-policy administration: the list with its secrets blanked, add and
// edit, deletion, the default policy and the start of the OneDrive consent.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "accounts/handlers.h"
#include "accounts/records.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "storage/kinds/local/local.h"
#include "storage/kinds/onedrive/auth.h"
#include "storage/sealed.h"

namespace karuv::accounts {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Joined to the site address by AddPloy and EditPloy; the result is stored in the row as
// odredirect.
constexpr const char* kCallbackPath = "/api/callback/onedrive/auth";
// Authorities and Graph bases of the two clouds a OneDrive policy may use.
constexpr const char* kGlobalAuthority = "https://login.microsoftonline.com/common/oauth2/v2.0";
// Also the mark by which GetPloyList tells the clouds apart: a stored domain equal to this text is
// reported as type "1". If the text changes, rows saved with the old one are reported as "2".
constexpr const char* kGlobalGraph = "https://graph.microsoft.com/v1.0";
constexpr const char* kChinaAuthority = "https://login.chinacloudapi.cn/common/oauth2";
constexpr const char* kChinaGraph = "https://microsoftgraph.chinacloudapi.cn/v1.0";
// Takes the place of any endpoint posted for an upyun policy.
constexpr const char* kUpyunHost = "v0.api.upyun.com";

constexpr const char* kDefaultCapacity = "50";
constexpr const char* kDefaultUnit = "MB";

using http::Refuse;

// Whether the statement finds a row; false when it cannot run.
bool Found(SQLite::Database& db, const std::string& sql, const std::vector<db::Param>& params, bool* found) {
  // *found is written only when the statement runs, so a caller must test the return value before
  // reading it. That keeps a database failure from passing for "no such row".
  try {
    SQLite::Statement q(db, sql);
    db::BindAll(q, params);
    *found = q.executeStep();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// The sealed form of a secret for the row; the empty text stays empty.
bool SealForRow(std::string_view plain, std::string* out) {
  // The reason goes to the log only; callers answer with their general failure text and write no
  // row.
  std::string err;
  if (storage::SealSecret(plain, out, &err)) return true;
  core::LogLine("密钥加密失败: " + err);
  return false;
}

// The posted fields, all as texts. SavePloy parses status and thumb into the two numbers before it
// calls AddPloy or EditPloy, and the statements bind those numbers, not the texts.
struct PloyForm {
  std::string id, title, name, status, path, thumb, endpoint, accesskeyid, accesskeysecret, bucket, domain, alc, region,
      onedrivetype, oddriver;
  int64_t status_value = 0;
  int64_t thumb_value = 0;
};

// Inserts the row; a failure is printed and answered "添加策略失败".
bool InsertPloy(SQLite::Database& db, const std::string& sql, const std::vector<db::Param>& params) {
  std::string err;
  if (db::Exec(db, sql, params, &err)) return true;
  core::LogLine(err);
  return false;
}

// Checks and inserts by kind: local, onedrive, then the kinds with a key pair and a bucket. An
// empty optional means the row is in and SavePloy may commit; a reply means refusal. The duplicate
// test and the insert rely on the write transaction SavePloy has opened, which keeps another
// writer from slipping in between. The form is taken by value because the upyun case overwrites
// its endpoint.
std::optional<http::Reply> AddPloy(SQLite::Database& db, const http::Request& req, PloyForm f) {
  const int64_t now = core::UnixNow();
  bool found = false;
  if (f.name == "local") {
    if (!storage::local::SafeLocalRoot(f.path)) return Refuse("本地存储路径不合法");
    // The query does not filter on the kind, so a title already held by a policy of another kind
    // is refused as well.
    if (!Found(db, "select id from karuv_ploy where title=? or path=? limit 1", {f.title, f.path}, &found)) {
      return Refuse("添加策略失败");
    }
    if (found) return Refuse("路径或名称已存在");
    if (!InsertPloy(db, "insert into karuv_ploy (title,name,addtime,path,status,thumb) values (?,?,?,?,?,?)",
                    {f.title, f.name, now, f.path, f.status_value, f.thumb_value})) {
      return Refuse("添加策略失败");
    }
    return std::nullopt;
  }

  if (f.name == "onedrive") {
    if (f.onedrivetype.empty() || f.accesskeysecret.empty() || f.bucket.empty() || f.alc.empty()) {
      return Refuse("数据不能有空");
    }
    // For this kind the bucket column holds the client ID, which is why a match is answered as a
    // duplicate client ID.
    if (!Found(db, "select id from karuv_ploy where bucket=? limit 1", {f.bucket}, &found)) {
      return Refuse("添加策略失败");
    }
    if (found) return Refuse("已存在相同的客户端ID");
    std::string endpoint, domain;
    // The type picks endpoint and domain as a pair and is not stored itself; GetPloyList works it
    // out again from the domain.
    if (f.onedrivetype == "1") {
      endpoint = kGlobalAuthority;
      domain = kGlobalGraph;
    } else if (f.onedrivetype == "2") {
      endpoint = kChinaAuthority;
      domain = kChinaGraph;
    } else {
      return Refuse("OneDrive类型错误");
    }
    std::string secret;
    // Sealed before the insert, so a failure here ends the call and the plain secret is never
    // written to the row.
    if (!SealForRow(f.accesskeysecret, &secret)) return Refuse("添加策略失败");
    const std::string redirect = http::GetDomainURL(req) + kCallbackPath;
    // accesskeyid is left out of the columns: for this kind it holds the refresh token, and
    // GetPloyList reports the policy as authorized once it is not empty.
    if (!InsertPloy(db,
                    "insert into karuv_ploy (title,name,addtime,path,status,endpoint,accesskeysecret,bucket,domain,alc,"
                    "odredirect,oddriver,thumb) values (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                    {f.title, f.name, now, f.path, f.status_value, endpoint, secret, f.bucket, domain, f.alc, redirect,
                     f.oddriver, f.thumb_value})) {
      return Refuse("添加策略失败");
    }
    return std::nullopt;
  }

  // This must come before the test for empty fields, or an upyun form without an endpoint would be
  // refused.
  if (f.name == "upyun") f.endpoint = kUpyunHost;
  if (f.accesskeyid.empty() || f.accesskeysecret.empty() || f.endpoint.empty() || f.bucket.empty() || f.path.empty() ||
      f.alc.empty()) {
    return Refuse("数据不能有空");
  }
  // The pair has to be unique, not the bucket alone: a bucket "photos" may be stored once for each
  // of two endpoints. For upyun the endpoint is fixed, so there the bucket alone decides.
  if (!Found(db, "select id from karuv_ploy where endpoint=? and bucket=? limit 1", {f.endpoint, f.bucket}, &found)) {
    return Refuse("添加策略失败");
  }
  if (found) return Refuse("已存在相同地域及bucket");
  std::string secret;
  if (!SealForRow(f.accesskeysecret, &secret)) return Refuse("添加策略失败");
  // domain and region may be empty here; neither is part of the test for empty fields above.
  if (!InsertPloy(db,
                  "insert into karuv_ploy (title,name,addtime,path,status,endpoint,accesskeyid,accesskeysecret,bucket,"
                  "domain,alc,region,thumb) values (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  {f.title, f.name, now, f.path, f.status_value, f.endpoint, f.accesskeyid, secret, f.bucket, f.domain,
                   f.alc, f.region, f.thumb_value})) {
    return Refuse("添加策略失败");
  }
  return std::nullopt;
}

// Reads the stored row first, then tests the title, then runs the update that fits the stored
// kind. The posted name is not used. As in AddPloy, an empty optional means success and leaves the
// commit to SavePloy.
std::optional<http::Reply> EditPloy(SQLite::Database& db, const http::Request& req, const PloyForm& f) {
  const std::optional<int64_t> id = core::ParseInt(f.id);
  std::string stored_path, stored_kind;
  try {
    SQLite::Statement q(db, "select id,title,path,name from karuv_ploy where id=?");
    // The 0 only fills the parameter when the id is no number; the next line tests id before it
    // steps, so the statement is not run in that case.
    q.bind(1, id.value_or(0));
    if (!id || !q.executeStep()) return Refuse("获取策略失败");
    stored_path = q.getColumn(2).getString();
    stored_kind = q.getColumn(3).getString();
  } catch (const SQLite::Exception&) {
    return Refuse("获取策略失败");
  }
  bool found = false;
  // Leaving out the policy's own id lets an edit keep the title unchanged. From here on *id is
  // valid, since a missing id was refused above.
  if (!Found(db, "select id from karuv_ploy where title=? and id<>? limit 1", {f.title, *id}, &found)) {
    return Refuse("编辑策略失败");
  }
  if (found) return Refuse("策略名称已存在");

  // The stored kind chooses what an edit may change, so that a posted kind
  // can never rewrite the cloud or the key pair of another kind's policy.
  std::string err;
  bool ok = false;
  if (stored_kind == "local") {
    // Only a changed path is tested, so a policy whose stored path would not pass the test today
    // can still have its title, status or thumb edited.
    if (f.path != stored_path && !storage::local::SafeLocalRoot(f.path)) return Refuse("本地存储路径不合法");
    ok = db::Exec(db, "update karuv_ploy set title=?,path=?,status=?,thumb=? where id=?",
                  {f.title, f.path, f.status_value, f.thumb_value, *id}, &err);
  } else if (stored_kind == "onedrive") {
    // Worked out again on each edit, so a changed site address reaches the row the next time the
    // policy is saved. endpoint and domain are not in the update: the cloud chosen when the policy
    // was added stays.
    const std::string redirect = http::GetDomainURL(req) + kCallbackPath;
    std::string sql = "update karuv_ploy set title=?,path=?,status=?,alc=?,odredirect=?,oddriver=?,thumb=?,bucket=?";
    // The order must follow the question marks: eight values here, then the sealed secret if one
    // was posted, and the id last, as parameter 9 or 10.
    std::vector<db::Param> params = {f.title,  f.path,     f.status_value, f.alc,
                                     redirect, f.oddriver, f.thumb_value,  f.bucket};
    // A blank secret keeps the stored one.
    if (!f.accesskeysecret.empty()) {
      std::string secret;
      if (!SealForRow(f.accesskeysecret, &secret)) return Refuse("编辑策略失败");
      sql += ",accesskeysecret=?";
      params.emplace_back(secret);
    }
    sql += " where id=?";
    params.emplace_back(*id);
    ok = db::Exec(db, sql, params, &err);
  } else {
    // endpoint, bucket and the key pair are not in this update, so posted values for them have no
    // effect; they stay as AddPloy stored them.
    ok = db::Exec(db, "update karuv_ploy set title=?,path=?,status=?,domain=?,alc=?,thumb=?,region=? where id=?",
                  {f.title, f.path, f.status_value, f.domain, f.alc, f.thumb_value, f.region, *id}, &err);
  }
  if (!ok) return Refuse("编辑策略失败");
  return std::nullopt;
}

}  // namespace

// Runs two queries over one where clause, the first for the page of rows and the second for the
// total. Each row is decoded, stripped of its secrets and only then turned into JSON.
http::Reply GetPloyList(http::Request& req) {
  UserReq r;
  if (!BindUserReq(req, &r)) return Refuse("数据获取失败");
  // A condition that is there in any case, so that the keyword clause can be joined on with "and".
  std::string where = " where id>0";
  std::vector<db::Param> params;
  if (!r.keywords.empty()) {
    where += " and (name like ? or title like ?)";
    const std::string pattern = "%" + r.keywords + "%";
    params = {pattern, pattern};
  }
  std::string order;
  // The secrets stay out of the sort columns: an order by them would tell
  // something about their values.
  if (!OrderClause(r,
                   {"id", "title", "name", "status", "addtime", "path", "endpoint", "bucket", "domain", "alc",
                    "odredirect", "oddriver", "options", "region", "thumb"},
                   "", "id desc", &order)) {
    // When OrderClause returns false the request is not refused; the list comes in descending id
    // order instead.
    order = " order by id desc";
  }
  int64_t limit = 0, offset = 0;
  PageWindow(r, &limit, &offset);

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  json::array data;
  try {
    SQLite::Statement q(
        db, std::string("select ") + kPloyColumns + " from karuv_ploy" + where + order + " limit ? offset ?");
    // A copy, because the count below binds params again and its statement has no limit or offset
    // to fill.
    std::vector<db::Param> page = params;
    page.emplace_back(limit);
    page.emplace_back(offset);
    db::BindAll(q, page);
    while (q.executeStep()) {
      Ploy p = PloyFromRow(q);
      // Set for rows of each kind, so a policy that is not OneDrive also gets "2" unless its
      // domain equals the global base. The value means something only where name is "onedrive".
      p.onedrivetype = p.domain == kGlobalGraph ? "1" : "2";
      DecodePolyOption(p.options, &p.optionsfmt);
      const bool onedrive = p.name == "onedrive";
      // Must be read before accesskeyid is cleared below; afterwards each OneDrive policy would
      // look unauthorized.
      const bool authorized = onedrive && !p.accesskeyid.empty();
      p.accesskeysecret.clear();
      // Other kinds keep their accesskeyid in the reply; accesskeysecret is blanked for all.
      if (onedrive) p.accesskeyid.clear();
      json::object row = ToJson(p);
      // The refresh token stays on the server; the screen only learns whether there is one.
      if (onedrive) row["authorized"] = authorized ? 1 : 0;
      data.push_back(std::move(row));
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return Refuse("获取数据错误");
  }
  // Counts all matches and not just this page: with 45 matches and a limit of 20 the total is 45.
  int64_t total = 0;
  try {
    SQLite::Statement q(db, "select count(*) from karuv_ploy" + where);
    db::BindAll(q, params);
    if (q.executeStep()) total = q.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    return Refuse("获取失败");
  }
  return PageReply(std::move(data), total);
}

// An empty id means add, anything else means edit. Only the fields both ways need are tested here;
// AddPloy tests those that depend on the kind. Both work inside the transaction opened here, and
// the commit happens only when neither refuses.
http::Reply SavePloy(http::Request& req) {
  PloyForm f;
  if (!http::BindBody(req, http::BodyForm::kTexts,
                      {{"id", &f.id},
                       {"title", &f.title},
                       {"name", &f.name},
                       {"status", &f.status},
                       {"path", &f.path},
                       {"thumb", &f.thumb},
                       {"endpoint", &f.endpoint},
                       {"accesskeyid", &f.accesskeyid},
                       {"accesskeysecret", &f.accesskeysecret},
                       {"bucket", &f.bucket},
                       {"domain", &f.domain},
                       {"alc", &f.alc},
                       {"region", &f.region},
                       {"onedrivetype", &f.onedrivetype},
                       {"oddriver", &f.oddriver}})) {
    return http::Msg(-1, "绑定数据失败", 400);
  }
  if (f.title.empty() || f.status.empty() || f.path.empty()) return Refuse("数据不能有空");
  // A status that is no number is refused like an empty one, unlike thumb, which falls back to 0.
  const std::optional<int64_t> status = core::ParseInt(f.status);
  if (!status) return Refuse("数据不能有空");
  f.status_value = *status;
  // A cover switch that is absent or no number is off.
  f.thumb_value = core::ParseInt(f.thumb).value_or(0);

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // Opened before the duplicate tests, so two requests with the same title cannot both find it
  // free and both store it.
  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("建立事务错误");
  const bool adding = f.id.empty();
  // A refusal returns with the transaction still open: it rolls back on the way out.
  std::optional<http::Reply> refused = adding ? AddPloy(db, req, f) : EditPloy(db, req, f);
  if (refused) return std::move(*refused);
  std::string err;
  if (!txn.Commit(&err)) return Refuse(err);
  return http::Msg(1, adding ? "添加策略成功" : "编辑策略成功");
}

http::Reply DelPloy(http::Request& req) {
  const std::string id_text = req.Query("id");
  if (id_text.empty()) return Refuse("策略ID错误");
  const std::optional<int64_t> id = core::ParseInt(id_text);

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // The checks and the deletion hold the write lock together, so that no
  // drive is added on the policy meanwhile and two deletions cannot take the
  // last two policies.
  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("删除策略失败");
  bool found = false;
  // The order of the tests matters: *id is read only once id is known to hold a number. A failed
  // query and a missing row get the same answer.
  if (!id || !Found(db, "select id from karuv_ploy where id=?", {*id}, &found) || !found) {
    return Refuse("获取策略数据错误");
  }
  int64_t count = 0;
  try {
    SQLite::Statement q(db, "select count(*) from karuv_ploy");
    if (q.executeStep()) count = q.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    return Refuse("获取数量失败");
  }
  // The row is known to exist by now, so a count of 1 means it is the last one; from 2 on, at
  // least one policy remains after the deletion.
  if (count <= 1) return Refuse("您至少需要一个存储策略");
  // found is still true from the first lookup; this call overwrites it, and a failure returns
  // before it is read again.
  if (!Found(db, "select id from karuv_drive where ployid=? limit 1", {*id}, &found)) return Refuse("删除策略失败");
  if (found) return Refuse("有存储空间使用该策略，不可删除");
  std::string err;
  if (!db::Exec(db, "delete from karuv_ploy where id=?", {*id}, &err)) return Refuse("删除策略失败");
  if (!txn.Commit(&err)) return Refuse(err);
  return http::Msg(1, "删除策略成功");
}

// The default is not a column of its own but part of the options text: the chosen row gets def 1
// with capacity and unit, and the other rows have their options emptied. A policy that loses the
// default therefore loses its capacity and unit too.
http::Reply SetPloyDef(http::Request& req) {
  const std::string id_text = req.Query("id");
  if (id_text.empty()) return Refuse("策略ID错误");
  const std::optional<int64_t> id = core::ParseInt(id_text);
  PolyOption option;
  option.def = 1;
  // The default stands in only for an absent parameter: without capacity and unit the result is
  // "50" and "MB", while "capacity=" stores an empty capacity.
  option.capacity = req.HasQuery("capacity") ? req.Query("capacity") : kDefaultCapacity;
  option.unit = req.HasQuery("unit") ? req.Query("unit") : kDefaultUnit;

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // Both updates or neither: a half-done switch would leave two defaults or none.
  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("设置失败");
  bool found = false;
  if (!id || !Found(db, "select id from karuv_ploy where id=?", {*id}, &found) || !found) {
    return Refuse("获取策略错误");
  }
  std::string err;
  // The second update runs only if the first succeeded. Either failure returns without a commit,
  // so the former default stays.
  if (!db::Exec(db, "update karuv_ploy set options=? where id=?", {StoredOptions(option), *id}, &err) ||
      !db::Exec(db, "update karuv_ploy set options='' where id<>?", {*id}, &err)) {
    return Refuse("设置失败");
  }
  if (!txn.Commit(&err)) return Refuse(err);
  return http::Msg(1, "设置成功");
}

// BeginConsent fills address on success and msg on failure. The address goes back as data in the
// JSON reply; no redirect is sent from here.
http::Reply GetPloyAuth(http::Request& req) {
  std::string address, msg;
  if (!storage::onedrive::BeginConsent(req.Query("id"), &address, &msg)) return Refuse(msg);
  json::object o;
  o["status"] = 1;
  o["data"] = address;
  return http::SortedJsonReply(o);
}

}  // namespace karuv::accounts
