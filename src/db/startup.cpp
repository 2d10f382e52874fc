#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "core/settings.h"
#include "db/database.h"
#include "db/kept.h"
#include "db/schema.h"

namespace karuv::db {

namespace {

constexpr const char* kSettingsFile = "./conf/setting.json";
constexpr const char* kDbFile = "./data/karuv.db";

// Anything under the name counts, a dangling link included.
bool Exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

void WriteFirstRunSettings() {
  ::mkdir("conf", 0700);
  boost::json::object o;
  o["auth_admin_user"] = "admin";
  o["port"] = "3030";
  o["domain_url"] = "http://127.0.0.1:3030";
  o["ossimagethumb"] = "1";
  std::string err;
  if (!core::SetSettings(core::JsonEncodeSorted(o), &err)) core::Fatal("初始化配置文件失败");
}

// Makes passwordkey and stores it; a key the next start would not find is
// worse than not starting.
void AddPasswordKey() {
  std::string bytes;
  if (!core::SecureRandomBytes(20, &bytes)) core::Fatal("读取系统安全随机数失败");
  boost::json::object all;
  std::string err;
  if (!core::GetAllSettings(&all, &err)) core::Fatal("获取配置文件失败");
  all["passwordkey"] = core::HexEncode(bytes);
  if (!core::SetSettings(core::JsonEncodeSorted(all), &err)) core::Fatal("保存配置文件失败");
}

bool HasRows(SQLite::Database& db, const std::string& table, std::string* err) {
  try {
    SQLite::Statement st(db, "SELECT 1 FROM " + table + " LIMIT 1");
    return st.executeStep();
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

// 1 when the row exists, 0 when free, -1 on error.
int RowExists(SQLite::Database& db, const std::string& table, int64_t id, std::string* err) {
  try {
    SQLite::Statement st(db, "SELECT 1 FROM " + table + " WHERE id=?");
    st.bind(1, id);
    return st.executeStep() ? 1 : 0;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return -1;
  }
}

bool InsertIfFree(SQLite::Database& db, const std::string& table, int64_t id, const std::string& sql,
                  const std::vector<Param>& params, std::string* err) {
  int found = RowExists(db, table, id, err);
  if (found < 0) return false;
  if (found == 1) return true;
  return Exec(db, sql, params, err);
}

bool BuildSchema(SQLite::Database& db, const std::string& password_hash, int64_t now, std::string* err) {
  // Which tables held no rows before; only those get the fresh sequence values.
  std::map<std::string, bool> was_empty;
  for (const TableDef& t : Tables()) {
    std::string probe_err;
    bool exists = TableExists(db, t.name, &probe_err);
    if (!probe_err.empty()) {
      *err = probe_err;
      return false;
    }
    bool empty = true;
    if (exists) {
      std::string rows_err;
      empty = !HasRows(db, t.name, &rows_err);
      if (!rows_err.empty()) {
        *err = rows_err;
        return false;
      }
    } else if (!CreateTable(db, t, err)) {
      return false;
    }
    was_empty[t.name] = empty;
  }

  if (!InsertIfFree(db, "karuv_auth_group", 1, "INSERT INTO karuv_auth_group (id,title,status,rules) VALUES (1,?,1,'')",
                    {"默认分组"}, err) ||
      !InsertIfFree(db, "karuv_auth_group", 2, "INSERT INTO karuv_auth_group (id,title,status,rules) VALUES (2,?,1,?)",
                    {"管理员", kAdminGroupRules}, err)) {
    return false;
  }
  for (const RuleSeed& r : Rules()) {
    int found = RowExists(db, "karuv_auth_rule", r.id, err);
    if (found < 0) return false;
    if (found == 0 && !InsertRule(db, r.id, err)) return false;
  }
  int user = RowExists(db, "karuv_users", 1, err);
  if (user < 0) return false;
  if (user == 1) {
    if (!Exec(db, "UPDATE karuv_users SET password=? WHERE id=1", {password_hash}, err)) return false;
  } else if (!Exec(db,
                   "INSERT INTO karuv_users (id,group_id,username,nickname,email,mobile,password,"
                   "regtime,lastlogintime,status,login) VALUES (1,1,'admin','','','',?,?,1612844127,1,4)",
                   {password_hash, now}, err)) {
    return false;
  }
  if (!InsertIfFree(db, "karuv_drive", 1,
                    "INSERT INTO karuv_drive (id,uid,ployid,name,type,addby,capacity,addtime) "
                    "VALUES (1,1,1,?,'local','admin',1099511627776,?)",
                    {"本地磁盘", now}, err) ||
      !InsertIfFree(db, "karuv_ploy", 1,
                    "INSERT INTO karuv_ploy (id,title,name,status,addtime,path,endpoint,accesskeyid,"
                    "accesskeysecret,bucket,domain,alc,options,odredirect,oddriver,region,thumb) "
                    "VALUES (1,?,'local',1,1614505579,'./files','','','','','','',?,'','','',0)",
                    {"默认策略", kDefaultPloyOptions}, err)) {
    return false;
  }
  for (const TableDef& t : Tables()) {
    if (was_empty[t.name] && !SetSequence(db, t.name, t.first_seq, err)) return false;
  }
  return true;
}

void FirstRunCreation(bool has_key) {
  if (!has_key) AddPasswordKey();
  std::string password = core::GetRandomString(8);
  std::string hash = core::HashPassword(password);
  int64_t now = core::UnixNow();

  std::string err;
  bool ok = false;
  try {
    Conn conn = Acquire();
    WriteTxn txn(conn.get());
    if (!txn.ok()) {
      err = txn.begin_error();
    } else if (BuildSchema(conn.get(), hash, now, &err)) {
      ok = txn.Commit(&err);
    }
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!ok) {
    core::PrintLine(err);
    core::Fatal("初始化数据库失败");
  }
  core::PrintLine("初始化数据库成功");
  core::PrintLine("初始管理员账号: admin");
  core::PrintLine("初始管理员密码: " + password);
}

using Probe = std::function<bool(SQLite::Database&)>;
using Action = std::function<bool(SQLite::Database&, std::string*)>;

Probe HasSequenceRow(const char* table) {
  return [table](SQLite::Database& db) {
    try {
      SQLite::Statement st(db, "SELECT 1 FROM sqlite_sequence WHERE name=?");
      st.bind(1, table);
      return st.executeStep();
    } catch (const std::exception&) {
      return false;
    }
  };
}

Probe HasRule(int64_t id) {
  return [id](SQLite::Database& db) {
    std::string err;
    return RowExists(db, "karuv_auth_rule", id, &err) == 1;
  };
}

Probe CreateSqlHas(const char* table, const char* word) {
  return [table, word](SQLite::Database& db) {
    try {
      SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? AND sql LIKE ?");
      st.bind(1, table);
      st.bind(2, std::string("%") + word + "%");
      return st.executeStep();
    } catch (const std::exception&) {
      return false;
    }
  };
}

Action Sql(std::string sql) {
  return [sql = std::move(sql)](SQLite::Database& db, std::string* err) { return Exec(db, sql, {}, err); };
}

Action InsertRules(int64_t from, int64_t to) {
  return [from, to](SQLite::Database& db, std::string* err) {
    for (int64_t id = from; id <= to; ++id) {
      if (!InsertRule(db, id, err)) return false;
    }
    return true;
  };
}

Action CreateIfMissing(const char* table) {
  return [table](SQLite::Database& db, std::string* err) {
    const TableDef* t = FindTable(table);
    return t != nullptr && CreateTable(db, *t, err);
  };
}

// A column that the table's CREATE statement does not name yet.
Action AddColumn(const char* table, const char* column, const char* type) {
  return [table, column, type](SQLite::Database& db, std::string* err) {
    if (!CreateSqlHas(table, "")(db) || CreateSqlHas(table, column)(db)) return true;
    return Exec(db, std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + type, {}, err);
  };
}

Action AddSequenceRow(const char* table) {
  return [table](SQLite::Database& db, std::string* err) { return EnsureSequence(db, table, err); };
}

struct Step {
  Probe probe;
  std::vector<Action> actions;
  const char* ok_line;  // nullptr: silent when it works, so the start prints what it always did
  const char* fail_line;
  bool print_error = false;
};

std::vector<Step> UpgradeSteps() {
  const char* kOk = "升级数据库成功";
  const char* kFail = "升级数据库失败";
  return {
      // createwebdavfield
      {HasSequenceRow("karuv_webdav"),
       {CreateIfMissing("karuv_webdav"), AddSequenceRow("karuv_webdav")},
       "升级数据库webdav表成功",
       "升级数据库webdav表失败"},
      // createauthrule
      {HasRule(20),
       {InsertRules(20, 22), Sql("UPDATE karuv_auth_rule SET status=1, isshow=1 WHERE id=3")},
       "升级数据库authrule表成功",
       "升级数据库authrule表失败"},
      // createploynew
      {CreateSqlHas("karuv_ploy", "options"),
       {Sql("ALTER TABLE karuv_ploy ADD COLUMN options TEXT NOT NULL DEFAULT ''"),
        Sql("ALTER TABLE karuv_ploy ADD COLUMN odredirect TEXT NOT NULL DEFAULT ''"),
        Sql("ALTER TABLE karuv_ploy ADD COLUMN oddriver TEXT NOT NULL DEFAULT ''"),
        [](SQLite::Database& db, std::string* err) {
          return Exec(db, "UPDATE karuv_ploy SET options=? WHERE id=1", {kDefaultPloyOptions}, err);
        }},
       "升级策略数据库表成功",
       "升级策略数据库表失败"},
      // createsharenew
      {CreateSqlHas("karuv_share", "hasview"),
       {Sql("ALTER TABLE karuv_share ADD COLUMN hasview INTEGER(11) NOT NULL DEFAULT 0"),
        Sql("ALTER TABLE karuv_share ADD COLUMN hasdown INTEGER(11) NOT NULL DEFAULT 0"),
        Sql("ALTER TABLE karuv_share ADD COLUMN touid INTEGER(11) NOT NULL DEFAULT 0"),
        Sql("ALTER TABLE karuv_share ADD COLUMN groupid INTEGER(11) NOT NULL DEFAULT 0")},
       "升级分享数据表成功",
       "升级分享数据表失败"},
      // createauthrule1
      {HasRule(22), {InsertRules(21, 22)}, "升级数据库authrule表成功", "升级数据库authrule表失败"},
      // createauthrule2
      {HasRule(52),
       {InsertRules(23, 52), Sql("ALTER TABLE karuv_share ADD COLUMN libid INTEGER(11) NOT NULL DEFAULT 0"),
        CreateIfMissing("karuv_libfiles"), CreateIfMissing("karuv_library")},
       "1.8.7版本升级数据库成功",
       "1.8.7版本升级数据库失败"},
      // createauthrule3
      {HasRule(53), {InsertRules(53, 53)}, kOk, kFail},
      // createauthrule4
      {HasRule(61), {InsertRules(54, 61)}, kOk, kFail},
      // createauthrule5
      {HasRule(62), {InsertRules(62, 62)}, kOk, kFail},
      // createthumbfield
      {HasSequenceRow("karuv_thumb"),
       {CreateIfMissing("karuv_thumb"), AddSequenceRow("karuv_thumb")},
       "升级数据库thumb表成功",
       "升级数据库thumb表失败"},
      // createalbumfield
      {HasSequenceRow("karuv_album"),
       {CreateIfMissing("karuv_album"), AddSequenceRow("karuv_album")},
       "升级数据库album表成功",
       "升级数据库album表失败"},
      // createnotesfield
      {HasSequenceRow("karuv_notes"),
       {CreateIfMissing("karuv_notes"), AddSequenceRow("karuv_notes")},
       "升级数据库notes表成功",
       "升级数据库notes表失败"},
      // create185
      {CreateSqlHas("karuv_ploy", "region"),
       {Sql("ALTER TABLE karuv_ploy ADD COLUMN region TEXT NOT NULL DEFAULT ''"),
        Sql("ALTER TABLE karuv_ploy ADD COLUMN thumb INTEGER(2) NOT NULL DEFAULT 0")},
       "升级策略数据表成功",
       "升级策略数据表失败",
       true},
      // createdownloadfield
      {HasSequenceRow("karuv_download"),
       {CreateIfMissing("karuv_download"), AddSequenceRow("karuv_download")},
       kOk,
       kFail},
      // Where each top item of the trash came from, so a restore can offer
      // it; rows trashed before stay without one.
      // A table not there yet gets the column when it is made.
      {[](SQLite::Database& db) {
         const auto has = [&db](const char* table) {
           return !CreateSqlHas(table, "")(db) || CreateSqlHas(table, "origin_p_file_id")(db);
         };
         return has("karuv_files") && has("karuv_libfiles");
       },
       {AddColumn("karuv_files", "origin_p_file_id", "TEXT(64)"),
        AddColumn("karuv_libfiles", "origin_p_file_id", "TEXT(64)")},
       nullptr,
       kFail,
       true},
      // The second before which an account's tokens no longer open.
      {[](SQLite::Database& db) {
         return !CreateSqlHas("karuv_users", "")(db) || CreateSqlHas("karuv_users", "tokens_after")(db);
       },
       {AddColumn("karuv_users", "tokens_after", "INTEGER(11) NOT NULL DEFAULT 0")},
       nullptr,
       kFail,
       true},
  };
}

// A step is applied whole or not at all, so its probe keeps finding nothing
// until it has succeeded. False when a step failed.
bool RunUpgradeSteps() {
  bool all = true;
  Conn conn = Acquire();
  SQLite::Database& db = conn.get();
  for (const Step& step : UpgradeSteps()) {
    if (step.probe(db)) continue;
    std::string err;
    bool ok = false;
    {
      WriteTxn txn(db);
      if (!txn.ok()) {
        err = txn.begin_error();
      } else {
        ok = true;
        for (const Action& action : step.actions) {
          if (!action(db, &err)) {
            ok = false;
            break;
          }
        }
        if (ok) ok = txn.Commit(&err);
      }
    }
    if (ok) {
      if (step.ok_line != nullptr) core::PrintLine(step.ok_line);
    } else {
      if (step.print_error) core::PrintLine(err);
      core::PrintLine(step.fail_line);
      all = false;
    }
  }
  return all;
}

// The user_version this build writes and knows: it never set one. A newer
// version that changes the schema in a way this build cannot serve marks
// the file with a higher one.
constexpr int64_t kKnownUserVersion = 0;

constexpr const char* kProtectData = "，为了保护数据，本次不启动。";

// A connection that writes nothing, not even the -wal and -shm beside the
// file that a reader of a WAL database makes and may leave: while no -wal
// is there the whole database is in the file, which is then read as
// immutable; one left by a crash is read through, as it must be.
SQLite::Database ReadOnly(const char* path) {
  if (Exists((std::string(path) + "-wal").c_str())) return SQLite::Database(path, SQLite::OPEN_READONLY);
  std::string uri = "file:";
  for (const char c : std::string_view(path)) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  return SQLite::Database(uri + "?immutable=1", SQLite::OPEN_READONLY | SQLite::OPEN_URI);
}

// Reads the whole file's structure without writing anything (a read-only
// connection, closed without a checkpoint): pages that do not read as they
// should are damage that every later write could spread. The engine's
// first complaint, or "" when the file is sound.
std::string QuickCheck(const char* path) {
  try {
    SQLite::Database db = ReadOnly(path);
    db.setBusyTimeout(5000);
    SQLite::Statement st(db, "PRAGMA quick_check(5)");
    std::string found;
    while (st.executeStep()) {
      const std::string line = st.getColumn(0).getString();
      if (line == "ok") continue;
      found += (found.empty() ? "" : "; ") + line;
    }
    return found;
  } catch (const std::exception& e) {
    return e.what();
  }
}

void StopOnDamage(const char* path) {
  const std::string found = QuickCheck(path);
  if (found.empty()) return;
  core::Fatal(std::string("数据库文件 ") + path + " 已损坏（" + found + "）" + kProtectData +
              "请从备份恢复该文件后再启动。");
}

int64_t UserVersion(SQLite::Database& db) {
  SQLite::Statement st(db, "PRAGMA user_version");
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

// 1 when karuv_users holds a row, 0 when it holds none or is missing, -1
// when that cannot be told.
int HasUsers(SQLite::Database& db) {
  std::string err;
  const bool exists = TableExists(db, "karuv_users", &err);
  if (!err.empty()) return -1;
  if (!exists) return 0;
  const bool rows = HasRows(db, "karuv_users", &err);
  if (!err.empty()) return -1;
  return rows ? 1 : 0;
}

// The columns of a table as its CREATE statement makes them.
std::vector<std::string> ColumnsOf(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement st(db, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, table);
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

// What this build reads and writes that the file lacks (after the upgrade
// steps, which add what older versions lacked): a column of one of its
// tables that a newer version dropped or renamed. Empty when every one is
// there.
std::string MissingSchema(SQLite::Database& db) {
  SQLite::Database model(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  std::string missing;
  for (const TableDef& t : Tables()) {
    std::string err;
    if (!CreateTable(model, t, &err)) return "表 " + std::string(t.name) + ": " + err;
    const std::vector<std::string> have = ColumnsOf(db, t.name);
    if (have.empty()) continue;
    for (const std::string& column : ColumnsOf(model, t.name)) {
      if (std::find(have.begin(), have.end(), column) == have.end()) {
        missing += (missing.empty() ? "" : "，") + std::string("表 ") + t.name + " 的列 " + column;
      }
    }
  }
  return missing;
}

void StopOnUnknownSchema() {
  std::string missing;
  try {
    Conn conn = Acquire();
    missing = MissingSchema(conn.get());
  } catch (const std::exception& e) {
    missing = e.what();
  }
  if (missing.empty()) return;
  // Closed, so that no -wal or -shm of this start stays beside the file.
  Close();
  core::Fatal(std::string("数据库文件 ") + kDbFile + " 的结构本版本不认识（缺少" + missing +
              "），可能由更新的版本写入" + kProtectData + "请使用写入它的版本启动。");
}

// New and existing databases alike; silent, as the console lines of the
// start are fixed. A database that misses them still answers, only slower.
void EnsureIndexes() {
  std::string err;
  try {
    Conn conn = Acquire();
    if (CreateIndexes(conn.get(), &err) && EnsureKept(conn.get(), &err)) return;
  } catch (const std::exception& e) {
    err = e.what();
  }
  core::LogLine("创建索引失败: " + err);
}

// The refusals that need the database's content: its version, and whether
// it has users beside a settings file without a key.
void StopOnForeignState(int64_t version, int has_users, bool has_key) {
  if (version > kKnownUserVersion) {
    core::Fatal(std::string("数据库文件 ") + kDbFile + " 由更新的版本写入（user_version " + std::to_string(version) +
                "，本版本认识 " + std::to_string(kKnownUserVersion) + "）" + kProtectData + "请使用写入它的版本启动。");
  }
  // Every token, mount password and sealed policy secret hangs on the key:
  // a new one would open none of them, and the administrator's password
  // would be reset.
  if (!has_key && has_users != 0) {
    core::Fatal("配置文件缺少 passwordkey，而数据库中已有用户（令牌、挂载密码和存储策略密钥都依赖它）" +
                std::string(kProtectData) + "请恢复之前的配置文件。");
  }
}

// The same, read before anything opens the database for writing, so that a
// refused start leaves every file as it was. What cannot be read so is
// decided once the database is open.
void StopOnForeignStateUnopened(bool has_key) {
  try {
    SQLite::Database db = ReadOnly(kDbFile);
    db.setBusyTimeout(5000);
    const int64_t version = UserVersion(db);
    StopOnForeignState(version, HasUsers(db), has_key);
  } catch (const std::exception&) {
  }
}

// A key is made only beside the database it was made with: a settings
// file that has one beside no database, or an empty one, lost its
// database (a data folder on a disk that did not mount, the settings
// restored alone), and building a new one would leave the files without
// their catalogue and the administrator with a new password.
void StopOnLostDatabase(bool has_db) {
  struct stat st;
  if (has_db && (::stat(kDbFile, &st) != 0 || st.st_size > 0)) return;
  core::Fatal(std::string("数据库文件 ") + kDbFile + (has_db ? " 是空文件" : " 不存在") + "，而配置文件 " +
              kSettingsFile + " 中已有 passwordkey，这不是首次启动" + kProtectData +
              "请恢复数据库文件；若要重新开始，请先移走配置文件。");
}

void RunPhase() {
  bool has_settings = Exists(kSettingsFile);
  bool has_db = Exists(kDbFile);
  if (!has_settings && !has_db) {
    WriteFirstRunSettings();
  } else if (!has_settings) {
    core::Fatal("配置文件不存在，数据库存在，为了保护数据，请恢复之前的配置文件。");
  }

  // An empty or non-text key would sign and verify with nothing.
  std::optional<boost::json::value> key = core::GetSettings("passwordkey");
  bool has_key = key.has_value();
  if (has_key && (!key->is_string() || key->as_string().empty())) {
    core::Fatal("配置文件缺少 passwordkey");
  }
  if (has_key) StopOnLostDatabase(has_db);

  // Before anything is written to it.
  if (has_db) {
    StopOnDamage(kDbFile);
    StopOnForeignStateUnopened(has_key);
  }

  ::mkdir("data", 0700);
  std::string err;
  if (!Open(kDatabasePath, &err)) core::Fatal(err);

  bool has_admin = false;
  int has_users = 0;
  int64_t version = 0;
  try {
    Conn conn = Acquire();
    version = UserVersion(conn.get());
    has_users = HasUsers(conn.get());
    SQLite::Statement st(conn.get(), "select id from karuv_users where id=1");
    has_admin = st.executeStep();
  } catch (const std::exception&) {
    has_admin = false;
  }
  if (version > kKnownUserVersion || (!has_key && has_users != 0)) {
    // Found only now (the file could not be read before it opened): closed
    // first, as above.
    Close();
    StopOnForeignState(version, has_users, has_key);
  }
  if (!has_admin || !has_key) FirstRunCreation(has_key);
  // A failed step has said so and runs again at the next start; the
  // columns it adds are not asked for before then.
  if (RunUpgradeSteps()) StopOnUnknownSchema();
  EnsureIndexes();
}

}  // namespace

void StartupPhase() {
  try {
    RunPhase();
  } catch (const core::SettingsAbandon&) {
    // The settings access has printed why.
    std::exit(1);
  }
}

void ResetAdminPassword() {
  try {
    std::optional<std::string> key = core::GetSettingText("passwordkey");
    if (!key || key->empty()) core::Fatal("配置文件缺少 passwordkey");
  } catch (const core::SettingsAbandon&) {
    std::exit(1);
  }
  std::string password = core::GetRandomString(8);
  std::string err;
  int64_t changed = 0;
  // As every reset, it ends the tokens issued before it (auth::TokensAfterNow).
  if (!Exec("update karuv_users set password=?,tokens_after=? where id=1",
            {core::HashPassword(password), core::UnixNow() + 1}, &err, &changed) ||
      changed != 1) {
    core::Fatal("重置admin账号密码失败");
  }
  core::PrintLine("重置密码成功： " + password);
}

}  // namespace karuv::db
