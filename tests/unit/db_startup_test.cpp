/*
 * Runs the start-up phase against a SQLite file in an empty working directory and checks what it
 * leaves: settings, tables, seed rows, console lines and, where it must stop, the exit code. Most
 * tests call Startup once to build an install, change it through a connection of their own, call
 * Startup again and compare. That connection bypasses the pool, so it sees what was really
 * committed to the file. Cases that end the process run in a child, after which the parent
 * inspects the files. Password reset, used capacity and write transactions are tested on the same
 * fixture.
 */
#include "db/database.h"
#include "db/schema.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/local_time.h"
#include "core/password.h"

#include "temp_workdir.h"

namespace karuv::db {
namespace {

namespace fs = std::filesystem;

// getline drops the closing line feed, so "a\nb\n" gives two lines and empty text gives none. The
// counts below are therefore counts of printed lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the bytes unchanged, so two readings can be compared for an untouched file. A file that
// cannot be opened reads as empty text.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole content. It does not create folders: without conf/ in place nothing is
// written, which is why tests that skip Startup call mkdir first.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The mask keeps the permission bits together with setuid, setgid and sticky, so an extra bit
// fails the comparison too. A missing path gives 0, which matches none of the modes expected
// below.
unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test runs in a fresh empty working directory, as the server does.
class DbTest : public ::testing::Test {
 protected:
  // The start-up phase with its console output.
  static std::string Startup() { return testutil::BuildDatabase(); }

  // Constructed with the fixture, before the test body runs, so the relative paths conf/ and data/
  // used by the static helpers lie in the directory of this test.
  testutil::TempWorkdir workdir_{"db"};

  // A connection of our own, apart from the pool under test.
  static SQLite::Database Raw() { return SQLite::Database("data/karuv.db", SQLite::OPEN_READWRITE); }

  // Returns -1 when the query yields no row, so a missing row is not mistaken for a stored 0. A
  // text result is converted to a number by SQLite.
  static int64_t Int(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement st(db, sql);
    if (!st.executeStep()) return -1;
    return st.getColumn(0).getInt64();
  }
  // The marker tells a missing row from a row holding empty text. Many queries below join columns
  // with ||, which gives NULL as soon as one operand is NULL, so an unexpected NULL fails those
  // comparisons as well.
  static std::string Text(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement st(db, sql);
    if (!st.executeStep()) return "<no row>";
    return st.getColumn(0).getString();
  }
  // sqlite_sequence keeps the highest id handed out per AUTOINCREMENT table. A table normally gets
  // its row there with its first insert, so an absent name differs from a stored number.
  static std::map<std::string, int64_t> Sequences(SQLite::Database& db) {
    std::map<std::string, int64_t> out;
    SQLite::Statement st(db, "SELECT name, seq FROM sqlite_sequence");
    while (st.executeStep()) out[st.getColumn(0).getString()] = st.getColumn(1).getInt64();
    return out;
  }
  // "name TYPE [NN] [=default]" per column, in table order.
  static std::vector<std::string> Columns(SQLite::Database& db, const std::string& table) {
    std::vector<std::string> out;
    SQLite::Statement st(db, "PRAGMA table_info(" + table + ")");
    while (st.executeStep()) {
      std::string c = st.getColumn(1).getString() + " " + st.getColumn(2).getString();
      if (st.getColumn(3).getInt() != 0) c += " NN";
      // The default comes back as the SQL text of the declaration, quotes included, so an empty
      // string shows as ='' while a column without any default gets no = part.
      if (!st.getColumn(4).isNull()) c += " =" + st.getColumn(4).getString();
      out.push_back(c);
    }
    return out;
  }
  // Parses the file anew on each call, so it reflects what the last start wrote. A missing or
  // malformed file throws and fails the test.
  static boost::json::object Settings() { return boost::json::parse(Slurp("conf/setting.json")).as_object(); }
  static void SaveSettings(const boost::json::object& o) { WriteText("conf/setting.json", boost::json::serialize(o)); }
  // Returns empty text when no password line was printed, which callers notice by its size or by
  // the failing match. The line feed in the pattern rejects a password longer than eight
  // characters.
  static std::string PrintedPassword(const std::string& out) {
    std::smatch m;
    static const std::regex re("初始管理员密码: ([0-9A-Za-z]{8})\n");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }
  // Takes the key from the settings file as it is now, so a match proves that the printed
  // password, the stored hash and the saved key belong together. Without a passwordkey text in the
  // settings it throws.
  static bool PasswordMatches(SQLite::Database& db, const std::string& password) {
    std::string stored = Text(db, "SELECT password FROM karuv_users WHERE id=1");
    bool rehash = false;
    std::string key(Settings()["passwordkey"].as_string());
    return core::VerifyPassword(password, stored, key, &rehash);
  }
};

// karuv_files and karuv_libfiles differ only in their third column, the owner passed in. The
// strings have the format Columns produces, so both sides compare directly, order included.
std::vector<std::string> FilesColumns(const char* owner) {
  return {"id INTEGER", "uid INTEGER(11) NN =0", std::string(owner) + " INTEGER(11) NN =0", "file_id TEXT(64) NN =''",
          "p_file_id TEXT(64) NN =''", "name TEXT(50) NN =''", "file_extension TEXT(10) NN =''",
          "addtime INTEGER(11) NN =0", "updatetime INTEGER(11) NN =0", "status INTEGER(2) NN =1",
          "category TEXT(10) NN =''", "content_hash TEXT(64) NN =''", "content_hash_name TEXT(10) NN =''",
          "content_type TEXT(50) NN =''", "download_url TEXT(500) NN =''", "size NUMBER(11) NN =0",
          "thumbnail TEXT(500) NN =''", "type TEXT(20) NN =''", "url TEXT(500) NN =''", "labels TEXT(100) NN =''",
          "path TEXT(100) NN =''", "deep INTEGER(5) NN =0", "special INTEGER(2) NN =0", "public INTEGER(2) NN =0",
          "share INTEGER(2) NN =0", "favorite INTEGER(2) NN =0", "object TEXT(200) NN =''",
          // Where a trashed item came from; empty (NULL) for every live row.
          "origin_p_file_id TEXT(64)"};
}

// The fifteen tables in creation order with every column as declared.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ExpectedSchema() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends. The order of the entries matters: one test compares it with the order in which
  // the tables were created.
  static const auto* schema = new std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"karuv_auth_group", {"id INTEGER", "title TEXT NN =''", "status INTEGER(11) NN =0", "rules TEXT NN =''"}},
      {"karuv_auth_rule",
       {"id INTEGER", "pid INTEGER(11) NN =0", "title TEXT(20) NN =''", "backpath TEXT(40) NN =''",
        "frontpath TEXT(40) NN =''", "status INTEGER(2) NN =0", "sort INTEGER(5) NN =10", "isshow INTEGER(2) NN =0",
        "icon TEXT(20) NN =''"}},
      {"karuv_auth_user", {"id INTEGER", "uid INTEGER(11) NN =0", "rules TEXT NN =''"}},
      {"karuv_drive",
       {"id INTEGER", "uid INTEGER(11) NN =0", "ployid INTEGER(11) NN =0", "name TEXT(20) NN =''", "type TEXT(2) NN =1",
        "addby TEXT(10) NN =''", "capacity INTEGER(16) NN =0", "addtime INTEGER(11) NN =0"}},
      {"karuv_files", FilesColumns("drive_id")},
      {"karuv_ploy",
       {"id INTEGER", "title TEXT(20) NN =''", "name TEXT(20) NN =''", "status INTEGER(2) NN =1",
        "addtime INTEGER(11) NN =0", "path TEXT(50) NN =''", "endpoint TEXT(200) NN =''", "accesskeyid TEXT(50) NN =''",
        "accesskeysecret TEXT(100) NN =''", "bucket TEXT(100) NN =''", "domain TEXT(50) NN =''", "alc TEXT(20) NN =''",
        "options TEXT NN =''", "odredirect TEXT NN =''", "oddriver TEXT NN =''", "region TEXT NN =''",
        "thumb INTEGER(2) NN =0"}},
      {"karuv_share",
       {"id INTEGER", "uid INTEGER(11) NN =0", "drive_id INTEGER(11) NN =0", "share_id TEXT(64) NN =''",
        "file_id INTEGER(11) NN =0", "passcode TEXT(4) NN =''", "sharetime INTEGER(11) NN =0",
        "endtime INTEGER(11) NN =0", "sharetype TEXT(10) NN =''", "hasview INTEGER(11) NN =0",
        "hasdown INTEGER(11) NN =0", "touid INTEGER(11) NN =0", "groupid INTEGER(11) NN =0",
        "libid INTEGER(11) NN =0"}},
      {"karuv_users",
       {"id INTEGER", "group_id INTEGER(11) NN =0", "username TEXT(20) NN =''", "nickname TEXT(20) NN =''",
        "email TEXT(20) NN =''", "mobile TEXT(20) NN =''", "password TEXT(64) NN =''", "regtime INTEGER(11) NN =0",
        "lastlogintime INTEGER(11) NN =0", "status INTEGER(2) NN =1", "login INTEGER(11) NN =0",
        "tokens_after INTEGER(11) NN =0"}},
      {"karuv_webdav",
       {"id INTEGER", "uid INTEGER(11) NN =0", "driveid INTEGER(11) NN =0", "fileid INTEGER(11) NN =0",
        "path TEXT(50) NN =''", "password TEXT(64) NN =''", "addtime INTEGER(11) NN =0", "name TEXT(20) NN =''"}},
      {"karuv_thumb", {"id INTEGER", "hash TEXT(64) NN =''", "thumb TEXT(400) NN =''", "middle TEXT(400) NN =''"}},
      {"karuv_album",
       {"id INTEGER", "uid INTEGER NN =0", "drive_id INTEGER NN =0", "file_id TEXT", "cover TEXT", "path TEXT",
        "name TEXT", "extension TEXT", "filehash TEXT", "videoDuration TEXT", "resourceSize TEXT", "thumbPath TEXT",
        "originalPath TEXT", "creationDate TEXT", "resourceType TEXT", "localIdentifier TEXT",
        "backup INTEGER(2) NN =0"}},
      {"karuv_notes",
       {"id INTEGER", "uid INTEGER NN =0", "title TEXT(30) NN =''", "content TEXT NN", "addtime INTEGER NN =0",
        "edittime INTEGER NN =0", "feel INTEGER NN =0", "feeling TEXT NN =''", "weather TEXT NN =''"}},
      {"karuv_libfiles", FilesColumns("libid")},
      {"karuv_library",
       {"id INTEGER", "uid INTEGER(11) NN =0", "name TEXT(30) NN =''", "path TEXT(100) NN =''",
        "addtime INTEGER(11) NN =0", "status INTEGER(2) NN =1"}},
      {"karuv_download",
       {"id INTEGER", "uid INTEGER(11) NN =0", "driveid INTEGER(11) NN =0", "status INTEGER(2) NN =0",
        "type INTEGER(2) NN =0", "src TEXT NN =''", "totalsize INTEGER(11) NN =0", "downloadedsize INTEGER(11) NN =0",
        "gid TEXT NN =''", "speed INTEGER(11) NN =0", "parent TEXT NN =''", "attrs TEXT NN =''", "error TEXT NN =''",
        "pfileid TEXT NN =''", "dst TEXT NN =''", "addtime INTEGER(11) NN =0", "updatetime INTEGER(11) NN =0",
        "zcstatus INTEGER(2) NN =0", "zcpersent NUMBER(5) NN =0"}},
  };
  return *schema;
}

// A fresh database has a sequence of 1 for each table, even for those without rows such as
// karuv_share, so their first real row gets id 2.
std::map<std::string, int64_t> FreshSequences() {
  std::map<std::string, int64_t> m;
  for (const auto& [name, cols] : ExpectedSchema()) m[name] = 1;
  m["karuv_auth_group"] = 2;
  // The table holds rules up to id 62 all the same. SQLite continues after the larger of the
  // sequence and the highest existing id, so the next rule is 63.
  m["karuv_auth_rule"] = 20;
  return m;
}

// --- first run ---------------------------------------------------------------

TEST_F(DbTest, FirstRunWritesPrivateSettingsAndPrintsTheAdministrator) {
  std::string out = Startup();

  std::vector<std::string> lines = Lines(out);
  // One line for the creation, one for the account and one for the password. The later seeding of
  // a missing user 1 prints three lines as well.
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "初始化数据库成功");
  EXPECT_EQ(lines[1], "初始管理员账号: admin");
  std::string password = PrintedPassword(out);
  ASSERT_EQ(password.size(), 8u) << lines[2];

  std::string settings = Slurp("conf/setting.json");
  // regex_match spans the whole file, so the keys must come in this order, without spaces between
  // them and without a closing line feed. The generated key is 40 lower-case hex digits.
  std::regex re(R"(\{"auth_admin_user":"admin","domain_url":"http://127\.0\.0\.1:3030",)"
                R"("ossimagethumb":"1","passwordkey":"[0-9a-f]{40}","port":"3030"\})");
  EXPECT_TRUE(std::regex_match(settings, re)) << settings;

  // Only the owner may enter the folders or read the files, which hold the key and the password
  // hashes.
  EXPECT_EQ(Mode("conf"), 0700u);
  EXPECT_EQ(Mode("data"), 0700u);
  EXPECT_EQ(Mode("conf/setting.json"), 0600u);
  EXPECT_EQ(Mode("data/karuv.db"), 0600u);

  SQLite::Database db = Raw();
  EXPECT_TRUE(PasswordMatches(db, password));
  // The counterpart to the line above: without it a check that accepts any password would pass as
  // well.
  EXPECT_FALSE(PasswordMatches(db, password + "x"));
}

TEST_F(DbTest, FirstRunBuildsEveryTableWithItsColumnsInOrder) {
  Startup();
  SQLite::Database db = Raw();
  std::vector<std::string> names;
  // Nothing has been dropped from this fresh file, so rowid order in sqlite_master is creation
  // order. The name filter leaves out SQLite's own sqlite_sequence table.
  SQLite::Statement st(db,
                       "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'karuv_%' "
                       "ORDER BY rowid");
  while (st.executeStep()) names.push_back(st.getColumn(0).getString());
  std::vector<std::string> want;
  for (const auto& [name, cols] : ExpectedSchema()) {
    want.push_back(name);
    EXPECT_EQ(Columns(db, name), cols) << name;
  }
  EXPECT_EQ(names, want);
  // No unique constraint or foreign key beyond the primary keys: the only
  // indexes are the lists' own, none of them unique.
  std::vector<std::string> indexes, want_indexes;
  // A UNIQUE constraint inside a CREATE TABLE would show up here as an automatic index with a name
  // of its own, and the comparison with Indexes() would fail.
  SQLite::Statement ix(db, "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name");
  while (ix.executeStep()) indexes.push_back(ix.getColumn(0).getString());
  for (const auto& def : Indexes()) want_indexes.push_back(def.name);
  // SQLite orders text byte by byte by default, and std::sort does the same for strings, so the
  // two lists line up.
  std::sort(want_indexes.begin(), want_indexes.end());
  EXPECT_EQ(indexes, want_indexes);
  // Catches an index declared with CREATE UNIQUE INDEX. Automatic indexes have no SQL text and
  // cannot match here; the name comparison above covers those.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql LIKE '%UNIQUE%'"), 0);
}

TEST_F(DbTest, FirstRunSeedsRowsAndSequences) {
  // The clock the seed reads, not the coarser std::time.
  int64_t before = core::UnixNow();
  Startup();
  int64_t after = core::UnixNow();
  SQLite::Database db = Raw();

  EXPECT_EQ(Text(db, "SELECT title||'|'||status||'|'||rules FROM karuv_auth_group WHERE id=1"), "默认分组|1|");
  EXPECT_EQ(Text(db, "SELECT title||'|'||status||'|'||rules FROM karuv_auth_group WHERE id=2"),
            "管理员|1|1,2,7,3,4,5,6,8,9,12,13,14,15,10,11,16,17,18,19,20,21,22,23,24,25,26,27,"
            "28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52");
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_auth_group"), 2);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_auth_user"), 0);

  // nickname, email and mobile are empty, hence the run of bars after admin. regtime is left out
  // because it depends on the clock and is checked as a range below.
  EXPECT_EQ(Text(db,
                 "SELECT group_id||'|'||username||'|'||nickname||'|'||email||'|'||mobile||'|'||"
                 "lastlogintime||'|'||status||'|'||login FROM karuv_users WHERE id=1"),
            "1|admin||||1612844127|1|4");
  int64_t regtime = Int(db, "SELECT regtime FROM karuv_users WHERE id=1");
  EXPECT_GE(regtime, before);
  EXPECT_LE(regtime, after);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_users"), 1);

  EXPECT_EQ(Text(db,
                 "SELECT uid||'|'||ployid||'|'||name||'|'||type||'|'||addby||'|'||capacity "
                 "FROM karuv_drive WHERE id=1"),
            "1|1|本地磁盘|local|admin|1099511627776");
  // The drive must carry exactly the registration time of the user, not merely one close to it.
  EXPECT_EQ(Int(db, "SELECT addtime FROM karuv_drive WHERE id=1"), regtime);

  // The fields endpoint to alc are joined without bars, as are odredirect, oddriver and region.
  // Each group must be empty as a whole, and a value in any of them would break the match.
  EXPECT_EQ(Text(db,
                 "SELECT title||'|'||name||'|'||status||'|'||addtime||'|'||path||'|'||endpoint||"
                 "accesskeyid||accesskeysecret||bucket||domain||alc||'|'||options||'|'||"
                 "odredirect||oddriver||region||'|'||thumb FROM karuv_ploy WHERE id=1"),
            R"(默认策略|local|1|1614505579|./files||{"capacity":"50","def":1,"unit":"MB"}||0)");

  EXPECT_EQ(Sequences(db), FreshSequences());
}

TEST_F(DbTest, FirstRunStoresThe62Rules) {
  Startup();
  SQLite::Database db = Raw();
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_auth_rule"), 62);
  // Joins the two ids as text and reads the result as a number: lowest 1 and highest 62 give 162.
  // With the count of 62 this means that the ids have no gap.
  EXPECT_EQ(Int(db, "SELECT min(id)||max(id) FROM karuv_auth_rule"), 162);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_auth_rule WHERE status<>1"), 0);
  // Only the menu entries and the pick-list parent differ from the plain display values.
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(id) FROM (SELECT id FROM karuv_auth_rule WHERE "
                 "frontpath<>'' OR sort<>10 OR isshow<>0 OR icon<>'' ORDER BY id)"),
            "1,2,3,4,5,16");
  // One less than the number of rules, because 33 and its child 34 share the path
  // api/library/filelist.
  EXPECT_EQ(Int(db, "SELECT count(DISTINCT backpath) FROM karuv_auth_rule"), 61);

  struct Want {
    int id;
    std::string row;  // pid|title|backpath|frontpath|sort|isshow|icon
  };
  const Want kWant[] = {
      {1, "0|用户管理|api/set/getuserlist|/setting/user|70|1|ContactsFilled"},
      {2, "0|存储空间|api/set/getdrivelist|/setting/drive|80|1|DatabaseFilled"},
      {3, "0|基本设置|api/set/setting|/setting/set|10|1|SettingFilled"},
      {4, "0|权限设置|api/set/getgrouplist|/setting/auth|60|1|IdcardFilled"},
      {5, "0|存储策略|api/set/getploylist|/setting/ploy|90|1|SaveFilled"},
      {6, "1|添加/编辑用户|api/set/adduser||10|0|"},
      {16, "0|公共操作|api/set/public||100|0|"},
      {20, "3|保存设置|api/set/savesetting||10|0|"},
      {26, "25|下载预览|api/lib||10|0|"},
      {27, "26|下载文件|api/lib/downfile||10|0|"},
      {33, "25|文件管理|api/library/filelist||10|0|"},
      {34, "33|获取文件列表|api/library/filelist||10|0|"},
      {49, "33|完成上传|api/library/complateupload||10|0|"},
      {53, "33|删除分享|api/library/sharedelete||10|0|"},
      {54, "0|离线下载|api/aria2||10|0|"},
      {61, "54|选择bt下载文件|api/aria2/selectfiles||10|0|"},
      {62, "54|重试转存|api/aria2/retryzhuancun||10|0|"},
  };
  // The rule id goes into the failure message, since the query text alone does not say which row
  // of the table failed.
  for (const Want& w : kWant) {
    EXPECT_EQ(Text(db,
                   "SELECT pid||'|'||title||'|'||backpath||'|'||frontpath||'|'||sort||'|'||"
                   "isshow||'|'||icon FROM karuv_auth_rule WHERE id=" +
                       std::to_string(w.id)),
              w.row)
        << "rule " << w.id;
  }
}

// Callers may rely on these ids: the first share is 2 although the table is empty, the next group
// is 3 after the two seeded ones, and the next rule is 63.
TEST_F(DbTest, NewRowsAfterFirstRunGetTheFollowingIds) {
  Startup();
  std::string err;
  struct Case {
    const char* insert;
    int64_t want;
  };
  // The notes row has to name its content, which is NOT NULL without a default; DEFAULT VALUES
  // would be rejected there.
  const Case kCases[] = {
      {"INSERT INTO karuv_share DEFAULT VALUES", 2},      {"INSERT INTO karuv_files DEFAULT VALUES", 2},
      {"INSERT INTO karuv_library DEFAULT VALUES", 2},    {"INSERT INTO karuv_users DEFAULT VALUES", 2},
      {"INSERT INTO karuv_drive DEFAULT VALUES", 2},      {"INSERT INTO karuv_auth_group DEFAULT VALUES", 3},
      {"INSERT INTO karuv_auth_rule DEFAULT VALUES", 63}, {"INSERT INTO karuv_notes (content) VALUES ('x')", 2},
  };
  for (const Case& c : kCases) {
    int64_t id = 0;
    // The last two arguments are optional outputs. The number of changed rows is not wanted here,
    // and the id of the inserted row is.
    ASSERT_TRUE(Exec(c.insert, {}, &err, nullptr, &id)) << err;
    EXPECT_EQ(id, c.want) << c.insert;
  }
}

TEST_F(DbTest, SecondRunPrintsNothingAndChangesNothing) {
  Startup();
  std::string settings = Slurp("conf/setting.json");
  std::string password;
  {
    // The block closes this connection before the second start, so that start meets the file
    // without another reader.
    SQLite::Database db = Raw();
    password = Text(db, "SELECT password FROM karuv_users WHERE id=1");
  }
  // Empty output covers two things at once: no upgrade step found work, and no administrator was
  // seeded again.
  EXPECT_EQ(Startup(), "");
  EXPECT_EQ(Slurp("conf/setting.json"), settings);
  SQLite::Database db = Raw();
  // The stored hash is compared, not the password. A reset would replace it even if nothing had
  // been printed.
  EXPECT_EQ(Text(db, "SELECT password FROM karuv_users WHERE id=1"), password);
  EXPECT_EQ(Sequences(db), FreshSequences());
}

TEST_F(DbTest, MissingUserOneIsSeededAgainWithoutTouchingOtherRows) {
  Startup();
  std::string key(Settings()["passwordkey"].as_string());
  std::string err;
  ASSERT_TRUE(Exec("DELETE FROM karuv_users WHERE id=1", {}, &err)) << err;
  // A changed name marks the row as user data. Seeding must notice that the row exists and leave
  // it, even though user 1 is created anew.
  ASSERT_TRUE(Exec("UPDATE karuv_drive SET name='mine' WHERE id=1", {}, &err)) << err;
  std::string out = Startup();
  ASSERT_EQ(Lines(out).size(), 3u) << out;
  // The key must survive: replacing it would cut off whatever was made with it, for the sake of
  // one missing row.
  EXPECT_EQ(std::string(Settings()["passwordkey"].as_string()), key);
  SQLite::Database db = Raw();
  // admin, then group 1, status 1 and login 4, run together without separators.
  EXPECT_EQ(Text(db, "SELECT username||group_id||status||login FROM karuv_users WHERE id=1"), "admin114");
  EXPECT_EQ(Text(db, "SELECT name FROM karuv_drive WHERE id=1"), "mine");
  EXPECT_TRUE(PasswordMatches(db, PrintedPassword(out)));
}

// --- upgrade steps -------------------------------------------------------------

struct UpgradeCase {
  // Becomes the suffix of the generated test name, so it has to be unique and consist of letters,
  // digits and underscores.
  const char* name;
  std::vector<const char*> mutate;  // applied to a freshly built database
  // The exact output of the next start, in order. An extra line means that a step ran although its
  // work was already done.
  std::vector<std::string> lines;
};

// Joins the fixture's fresh directory and helpers with a parameter, so each case below damages a
// database of its own.
class UpgradeTest : public DbTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeTest, RunsExactlyTheStepsWhoseProbesFindNothing) {
  Startup();
  {
    SQLite::Database db = Raw();
    // Applied through a separate connection that closes with the block, so the next start finds
    // the damage already in the file.
    for (const char* sql : GetParam().mutate) db.exec(sql);
  }
  EXPECT_EQ(Lines(Startup()), GetParam().lines);
  EXPECT_EQ(Startup(), "") << "a successful step must not run again";
  SQLite::Database db = Raw();
  // Holds in each case: rules that were deleted are back, and steps that do not concern rules have
  // neither removed nor doubled any.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_auth_rule"), 62);
}

// The cases show what the steps look at. A thumb table that exists but has no sequence row still
// triggers its step, so that step must cope with an existing table. The policy case drops thumb
// together with region, because the step adds both and fails if thumb is still there. Rules ending
// at 53 need two steps, rules ending at 61 only one.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpgradeTest,
    ::testing::Values(
        UpgradeCase{"RulesEndAt61", {"DELETE FROM karuv_auth_rule WHERE id=62"}, {"升级数据库成功"}},
        UpgradeCase{"RulesEndAt53", {"DELETE FROM karuv_auth_rule WHERE id>53"}, {"升级数据库成功", "升级数据库成功"}},
        UpgradeCase{"NoWebdavTable",
                    {"DROP TABLE karuv_webdav", "DELETE FROM sqlite_sequence WHERE name='karuv_webdav'"},
                    {"升级数据库webdav表成功"}},
        UpgradeCase{
            "ThumbTableWithoutSequenceRow",
            {"INSERT INTO karuv_thumb (hash) VALUES ('h')", "DELETE FROM sqlite_sequence WHERE name='karuv_thumb'"},
            {"升级数据库thumb表成功"}},
        UpgradeCase{"NoAlbumNotesDownload",
                    {"DROP TABLE karuv_album", "DROP TABLE karuv_notes", "DROP TABLE karuv_download",
                     "DELETE FROM sqlite_sequence WHERE name IN "
                     "('karuv_album','karuv_notes','karuv_download')"},
                    {"升级数据库album表成功", "升级数据库notes表成功", "升级数据库成功"}},
        UpgradeCase{"PloyWithoutRegion",
                    {"ALTER TABLE karuv_ploy DROP COLUMN thumb", "ALTER TABLE karuv_ploy DROP COLUMN region"},
                    {"升级策略数据表成功"}},
        UpgradeCase{
            "RuleTwentyMissing", {"DELETE FROM karuv_auth_rule WHERE id IN (20,21,22)"}, {"升级数据库authrule表成功"}}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

// An install from before most of the upgrades, built by hand.
TEST_F(DbTest, OldInstallIsBroughtUpToDateStepByStep) {
  ::mkdir("conf", 0700);
  ::mkdir("data", 0700);
  // A key must already be present. With users in the database and no key the start would stop
  // instead of upgrading.
  WriteText("conf/setting.json",
            R"({"auth_admin_user":"admin","passwordkey":"0123456789abcdef0123456789abcdef01234567","port":"3030"})");
  {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // karuv_ploy ends at alc, karuv_share at sharetype, and several tables are absent altogether.
    // Inserting the thumb row creates its sequence entry, so the closing DELETE is needed to make
    // the thumb step run.
    db.exec(R"(
      CREATE TABLE karuv_auth_group (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL DEFAULT '', status INTEGER(11) NOT NULL DEFAULT 0, rules TEXT NOT NULL DEFAULT '');
      CREATE TABLE karuv_auth_rule (id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER(11) NOT NULL DEFAULT 0, title TEXT(20) NOT NULL DEFAULT '', backpath TEXT(40) NOT NULL DEFAULT '', frontpath TEXT(40) NOT NULL DEFAULT '', status INTEGER(2) NOT NULL DEFAULT 0, sort INTEGER(5) NOT NULL DEFAULT 10, isshow INTEGER(2) NOT NULL DEFAULT 0, icon TEXT(20) NOT NULL DEFAULT '');
      CREATE TABLE karuv_users (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER(11) NOT NULL DEFAULT 0, username TEXT(20) NOT NULL DEFAULT '', nickname TEXT(20) NOT NULL DEFAULT '', email TEXT(20) NOT NULL DEFAULT '', mobile TEXT(20) NOT NULL DEFAULT '', password TEXT(64) NOT NULL DEFAULT '', regtime INTEGER(11) NOT NULL DEFAULT 0, lastlogintime INTEGER(11) NOT NULL DEFAULT 0, status INTEGER(2) NOT NULL DEFAULT 1, login INTEGER(11) NOT NULL DEFAULT 0);
      CREATE TABLE karuv_ploy (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT(20) NOT NULL DEFAULT '', name TEXT(20) NOT NULL DEFAULT '', status INTEGER(2) NOT NULL DEFAULT 1, addtime INTEGER(11) NOT NULL DEFAULT 0, path TEXT(50) NOT NULL DEFAULT '', endpoint TEXT(200) NOT NULL DEFAULT '', accesskeyid TEXT(50) NOT NULL DEFAULT '', accesskeysecret TEXT(100) NOT NULL DEFAULT '', bucket TEXT(100) NOT NULL DEFAULT '', domain TEXT(50) NOT NULL DEFAULT '', alc TEXT(20) NOT NULL DEFAULT '');
      CREATE TABLE karuv_share (id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER(11) NOT NULL DEFAULT 0, drive_id INTEGER(11) NOT NULL DEFAULT 0, share_id TEXT(64) NOT NULL DEFAULT '', file_id INTEGER(11) NOT NULL DEFAULT 0, passcode TEXT(4) NOT NULL DEFAULT '', sharetime INTEGER(11) NOT NULL DEFAULT 0, endtime INTEGER(11) NOT NULL DEFAULT 0, sharetype TEXT(10) NOT NULL DEFAULT '');
      CREATE TABLE karuv_thumb (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT(64) NOT NULL DEFAULT '', thumb TEXT(400) NOT NULL DEFAULT '', middle TEXT(400) NOT NULL DEFAULT '');
      INSERT INTO karuv_users (id, username, password) VALUES (1, 'admin', 'old');
      INSERT INTO karuv_ploy (id, title, name) VALUES (1, '默认策略', 'local');
      INSERT INTO karuv_share (id, share_id) VALUES (7, 'abc');
      INSERT INTO karuv_thumb (id, hash) VALUES (3, 'h');
      DELETE FROM sqlite_sequence WHERE name='karuv_thumb';
    )");
    // The rules stop at 19, and rule 3 is switched off and hidden. Its state is checked after the
    // upgrade, where both flags must be 1.
    for (int id = 1; id <= 19; ++id) {
      db.exec("INSERT INTO karuv_auth_rule (id, title, status, isshow) VALUES (" + std::to_string(id) + ", 'r', " +
              (id == 3 ? "0, 0" : "1, 1") + ")");
    }
  }

  // Order is part of the expectation. The policy table comes up twice, as third and as next to
  // last, because its columns are added by two separate steps. No administrator lines appear,
  // since user 1 exists.
  EXPECT_EQ(Lines(Startup()), (std::vector<std::string>{
                                  "升级数据库webdav表成功", "升级数据库authrule表成功", "升级策略数据库表成功",
                                  "升级分享数据表成功", "1.8.7版本升级数据库成功", "升级数据库成功", "升级数据库成功",
                                  "升级数据库成功", "升级数据库thumb表成功", "升级数据库album表成功",
                                  "升级数据库notes表成功", "升级策略数据表成功", "升级数据库成功"}));
  EXPECT_EQ(Startup(), "");

  SQLite::Database db = Raw();
  // Copied into a map to look tables up by name. The creation order is lost, which does not matter
  // because an upgraded file has a different one.
  std::map<std::string, std::vector<std::string>> want(ExpectedSchema().begin(), ExpectedSchema().end());
  for (const char* t : {"karuv_ploy", "karuv_share", "karuv_webdav", "karuv_thumb", "karuv_album", "karuv_notes",
                        "karuv_libfiles", "karuv_library", "karuv_download"}) {
    EXPECT_EQ(Columns(db, t), want[t]) << t;
  }
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_auth_rule"), 62);
  // status and isshow side by side; both were 0 before the start.
  EXPECT_EQ(Text(db, "SELECT status||isshow FROM karuv_auth_rule WHERE id=3"), "11");
  EXPECT_EQ(Text(db, "SELECT backpath||sort FROM karuv_auth_rule WHERE id=53"), "api/library/sharedelete10");
  // The old policy row had no options column at all. The upgrade must fill in the value a fresh
  // install has, not leave the column's empty default.
  EXPECT_EQ(Text(db, "SELECT options FROM karuv_ploy WHERE id=1"), R"({"capacity":"50","def":1,"unit":"MB"})");
  // The old share keeps its share_id, and the new columns hasview and libid read 0.
  EXPECT_EQ(Text(db, "SELECT share_id||hasview||libid FROM karuv_share WHERE id=7"), "abc00");
  EXPECT_EQ(Text(db, "SELECT hash FROM karuv_thumb WHERE id=3"), "h");
  // The sequence of karuv_thumb is 1 although its row has id 3. That does no harm, since the next
  // id also has to exceed the highest one in the table.
  std::map<std::string, int64_t> seq = Sequences(db);
  for (const char* t : {"karuv_webdav", "karuv_thumb", "karuv_album", "karuv_notes", "karuv_download"}) {
    EXPECT_EQ(seq[t], 1) << t;
  }
  // count is used because operator[] would insert the missing name. These two tables are created
  // without a sequence entry, unlike on a first run.
  EXPECT_EQ(seq.count("karuv_libfiles"), 0u);
  EXPECT_EQ(seq.count("karuv_library"), 0u);
  // The account existed, so the start must not touch its password, not even one that is plainly no
  // valid hash.
  EXPECT_EQ(Text(db, "SELECT password FROM karuv_users WHERE id=1"), "old");
}

TEST_F(DbTest, FailedStepIsRolledBackWholeAndRunsAgain) {
  Startup();
  {
    SQLite::Database db = Raw();
    // The missing column is what makes the 1.8.7 step run; the rules deleted below give it rows to
    // insert.
    db.exec("ALTER TABLE karuv_share DROP COLUMN libid");
    // Rule 30 in the way: the step fails after inserting 23 to 29.
    db.exec("DELETE FROM karuv_auth_rule WHERE id BETWEEN 23 AND 62 AND id<>30");
  }
  // Gives the number of rules, a bar, and 1 or 0 for the presence of libid. A new connection per
  // call makes sure that committed data is read.
  auto state = [] {
    SQLite::Database db = Raw();
    return Text(db, "SELECT count(*) FROM karuv_auth_rule") + "|" +
           Text(db, "SELECT count(*) FROM pragma_table_info('karuv_share') WHERE name='libid'");
  };
  // A failed step does not end the start: the three later rule steps still run and succeed.
  const std::vector<std::string> kFailed = {"1.8.7版本升级数据库失败", "升级数据库成功", "升级数据库成功",
                                            "升级数据库成功"};
  EXPECT_EQ(Lines(Startup()), kFailed);
  // 22 older rules, rule 30, 53 to 62 from the later steps; no libid.
  EXPECT_EQ(state(), "33|0");
  // The later steps have done their work and stay silent; the failed one is tried again and fails
  // for the same reason. The state must not drift with repeated starts.
  EXPECT_EQ(Lines(Startup()), std::vector<std::string>{"1.8.7版本升级数据库失败"});
  EXPECT_EQ(state(), "33|0");

  {
    SQLite::Database db = Raw();
    // Takes away the row in conflict, so the same step can insert 23 to 52 without hitting an
    // existing id.
    db.exec("DELETE FROM karuv_auth_rule WHERE id=30");
  }
  EXPECT_EQ(Lines(Startup()), std::vector<std::string>{"1.8.7版本升级数据库成功"});
  // 22 old rules, 30 from this step (23 to 52) and 10 from the later ones make 62, and libid is
  // back.
  EXPECT_EQ(state(), "62|1");
  EXPECT_EQ(Startup(), "");
}

TEST_F(DbTest, FailedPolicyStepPrintsTheEngineErrorFirst) {
  Startup();
  {
    SQLite::Database db = Raw();
    // Only region goes. thumb stays, so the step, which adds both, runs into a column that already
    // exists.
    db.exec("ALTER TABLE karuv_ploy DROP COLUMN region");
  }
  std::vector<std::string> lines = Lines(Startup());
  ASSERT_EQ(lines.size(), 2u);
  // Searched for within the line, because the engine's text may be wrapped in other words. It
  // comes before the general failure line.
  EXPECT_NE(lines[0].find("duplicate column name: thumb"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "升级策略数据表失败");
  SQLite::Database db = Raw();
  // region must be absent as well: a step that fails leaves neither of its columns behind.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM pragma_table_info('karuv_ploy') WHERE name='region'"), 0);
}

// --- password reset, used capacity, pool -----------------------------------------

TEST_F(DbTest, ResetAdminPasswordChangesOnlyThePassword) {
  Startup();
  std::string err;
  // Both values differ from the seeded ones. A reset that wrote the whole row anew would put them
  // back and be noticed.
  ASSERT_TRUE(Exec("UPDATE karuv_users SET status=0, nickname='n' WHERE id=1", {}, &err)) << err;
  std::string before;
  {
    SQLite::Database db = Raw();
    before = Text(db,
                  "SELECT group_id||username||nickname||regtime||status||login FROM karuv_users "
                  "WHERE id=1");
  }
  ::testing::internal::CaptureStdout();
  ResetAdminPassword();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::smatch m;
  // regex_match requires the entire output to be this one line, so nothing else may be printed
  // during a reset.
  ASSERT_TRUE(std::regex_match(out, m, std::regex("重置密码成功： ([0-9A-Za-z]{8})\n"))) << out;
  SQLite::Database db = Raw();
  EXPECT_TRUE(PasswordMatches(db, m[1].str()));
  EXPECT_EQ(Text(db,
                 "SELECT group_id||username||nickname||regtime||status||login FROM karuv_users "
                 "WHERE id=1"),
            before);
}

TEST_F(DbTest, GetHasUseedSumsFilesAndAlbumOfOneDrive) {
  Startup();
  EXPECT_EQ(GetHasUseed("1", "1"), 0);
  std::string err;
  // For user 1 on drive 1 the sizes are 10 + 20 + 0 = 30. The row with status -1 counts like the
  // others; the last two rows belong to another user and another drive.
  ASSERT_TRUE(
      Exec("INSERT INTO karuv_files (uid,drive_id,size,status) VALUES "
           "(1,1,10,1),(1,1,20,-1),(1,1,0,1),(2,1,1000,1),(1,2,1000,1)",
           {}, &err))
      << err;
  // resourceSize is text: '300' and '4.6' add up to 304.6, which comes out as 305, so the fraction
  // is rounded and not cut off. The NULL row adds nothing.
  ASSERT_TRUE(
      Exec("INSERT INTO karuv_album (uid,drive_id,resourceSize) VALUES "
           "(1,1,'300'),(1,1,'4.6'),(1,1,NULL),(2,1,'9999')",
           {}, &err))
      << err;
  EXPECT_EQ(GetHasUseed("1", "1"), 30 + 305);
  EXPECT_EQ(GetHasUseed("2", "1"), 1000 + 9999);
  EXPECT_EQ(GetHasUseed("1", "2"), 1000);
  // A user id that is no number matches no row and gives 0 rather than an error.
  EXPECT_EQ(GetHasUseed("x", "1"), 0);
  ASSERT_TRUE(Exec("DROP TABLE karuv_album", {}, &err)) << err;
  EXPECT_EQ(GetHasUseed("1", "1"), 30);  // a failing sum counts 0, the other still counts
}

TEST_F(DbTest, WriteTxnRollsBackUnlessCommittedAndPoolStaysUsable) {
  Startup();
  std::string err;
  {
    Conn conn = Acquire();
    // Declared after the connection and therefore destroyed before it, so the rollback runs while
    // the lease is still held. The row "dropped" must be gone afterwards.
    WriteTxn txn(conn.get());
    ASSERT_TRUE(txn.ok()) << txn.begin_error();
    ASSERT_TRUE(Exec(conn.get(), "INSERT INTO karuv_notes (content) VALUES (?)", {"dropped"}, &err));
  }
  {
    Conn conn = Acquire();
    WriteTxn txn(conn.get());
    ASSERT_TRUE(Exec(conn.get(), "INSERT INTO karuv_notes (content) VALUES (?)", {"kept"}, &err));
    ASSERT_TRUE(txn.Commit(&err)) << err;
  }
  {
    // A connection handed back inside a transaction is not reused.
    Conn conn = Acquire();
    // This takes the write lock and is never ended here. If the lock outlived the lease, the
    // update below could not write.
    conn->exec("BEGIN IMMEDIATE");
  }
  // Starts at a value no update can report, so the check for 1 shows that Exec filled it in.
  int64_t changes = -1;
  ASSERT_TRUE(Exec("UPDATE karuv_notes SET feel=? WHERE content=?", {7, std::string("kept")}, &err, &changes)) << err;
  EXPECT_EQ(changes, 1);
  SQLite::Database db = Raw();
  // Only the committed row is left, joined with its new feel value of 7. The row from the
  // abandoned transaction would appear here too.
  EXPECT_EQ(Text(db, "SELECT group_concat(content||feel) FROM karuv_notes"), "kept7");
  EXPECT_EQ(Placeholders(3), "?,?,?");
  // A failing statement is reported by the return value and the error text, not by an exception
  // reaching the caller.
  EXPECT_FALSE(Exec("INSERT INTO no_such_table VALUES (1)", {}, &err));
  EXPECT_NE(err.find("no such table"), std::string::npos) << err;
}

// --- paths that end the process ----------------------------------------------------

using DbDeathTest = DbTest;

// A new key would open no token, mount password or sealed secret, and the
// administrator's password would be reset: with users in the database the
// start stops instead and changes nothing.
TEST_F(DbDeathTest, RemovedKeyBesideUsersStopsAndTouchesNothing) {
  Startup();
  std::string err;
  // Adds a second user beside the administrator, so the database plainly holds accounts that
  // depend on the key.
  ASSERT_TRUE(Exec("INSERT INTO karuv_users (username) VALUES ('bob')", {}, &err)) << err;
  boost::json::object s = Settings();
  s.erase("passwordkey");
  SaveSettings(s);
  std::string password;
  {
    SQLite::Database db = Raw();
    password = Text(db, "SELECT password FROM karuv_users WHERE id=1");
  }
  const std::string settings_before = Slurp("conf/setting.json");
  // The statement runs in a child process, and the pattern is searched for in its stderr. The
  // parent goes on afterwards and can check the files the child left.
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1), "配置文件缺少 passwordkey");
  EXPECT_EQ(Slurp("conf/setting.json"), settings_before);
  SQLite::Database db = Raw();
  EXPECT_EQ(Text(db, "SELECT password FROM karuv_users WHERE id=1"), password);
  // The administrator and bob; no account was added or removed.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM karuv_users"), 2);
}

TEST_F(DbDeathTest, MissingSettingsBesideDatabaseStopsAndTouchesNothing) {
  Startup();
  fs::remove("conf/setting.json");
  // The file is compared byte for byte, so even a rewrite that leaves the same rows would be
  // noticed.
  std::string db_before = Slurp("data/karuv.db");
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1),
              "配置文件不存在，数据库存在，为了保护数据，请恢复之前的配置文件。");
  // A settings file written here would carry a new key, and the next start would then take it for
  // the one belonging to the old data.
  EXPECT_FALSE(fs::exists("conf/setting.json"));
  EXPECT_EQ(Slurp("data/karuv.db"), db_before);
}

// A key beside no database is a data folder that did not mount or a
// restore of the settings alone, not a first run: nothing is made anew.
TEST_F(DbDeathTest, LostDatabaseBesideAKeyStopsAndWritesNothing) {
  Startup();
  const std::string settings_before = Slurp("conf/setting.json");
  // The -wal and -shm files go too, because the folder must be empty for the check at the end.
  // remove only returns false for a file that is not there.
  for (const char* f : {"data/karuv.db", "data/karuv.db-wal", "data/karuv.db-shm"}) fs::remove(f);
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1), "passwordkey");
  EXPECT_EQ(Slurp("conf/setting.json"), settings_before);
  // Not even an empty database may appear, since the next start would find one beside the key and
  // go on.
  EXPECT_TRUE(fs::is_empty("data"));
}

TEST_F(DbDeathTest, EmptyPasswordKeyStopsStartUp) {
  ::mkdir("conf", 0700);
  WriteText("conf/setting.json", R"({"auth_admin_user":"admin","passwordkey":"","port":"3030"})");
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1), "配置文件缺少 passwordkey");
  // The key is checked before the data folder is created, so a start that stops here leaves no
  // trace.
  EXPECT_FALSE(fs::exists("data"));
  // A key of the wrong JSON type is handled like a missing one and ends with the same message.
  WriteText("conf/setting.json", R"({"passwordkey":42})");
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1), "配置文件缺少 passwordkey");
}

TEST_F(DbDeathTest, UnwritableFirstRunSettingsStopStartUp) {
  // A plain file occupies the name of the folder, so neither the folder nor a file inside it can
  // be created. This fails whatever rights the test runs with.
  WriteText("conf", "not a folder");
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1), "初始化配置文件失败");
  // Settings are written before the database is made. Otherwise a failure here could leave a
  // database without the key it needs.
  EXPECT_FALSE(fs::exists("data"));
}

TEST_F(DbDeathTest, UnparsableSettingsStopStartUp) {
  ::mkdir("conf", 0700);
  // A file that exists but cannot be read as JSON must not pass for a missing one, which would
  // start a first run with a new key.
  WriteText("conf/setting.json", "{not json");
  // The settings access prints why; the phase only has to stop.
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1), "");
}

TEST_F(DbDeathTest, UnopenableDatabaseStopsWithTheEngineText) {
  ::mkdir("conf", 0700);
  ::mkdir("data", 0700);
  WriteText("conf/setting.json", R"({"passwordkey":"0123456789abcdef0123456789abcdef01234567"})");
  // The content has to be non-empty: SQLite accepts a file of zero bytes as a new database,
  // whereas 4096 bytes without its header are refused. The key above is well-formed, so the start
  // gets as far as opening this file.
  WriteText("data/karuv.db", std::string(4096, 'x'));
  EXPECT_EXIT(StartupPhase(), ::testing::ExitedWithCode(1), "file is not a database");
}

TEST_F(DbDeathTest, FailedCreationStatementRollsBackAndStops) {
  ::mkdir("conf", 0700);
  ::mkdir("data", 0700);
  WriteText("conf/setting.json", R"({"passwordkey":"0123456789abcdef0123456789abcdef01234567"})");
  {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A stub under the name of the first table, without status and rules. With no users present
    // the start tries to build the database and runs into it.
    db.exec("CREATE TABLE karuv_auth_group (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT)");
  }
  EXPECT_EXIT(
      {
        Startup();  // stdout is captured: only stderr is matched
      },
      ::testing::ExitedWithCode(1), "初始化数据库失败");
  SQLite::Database db = Raw();
  // Only the stub is left. Tables surviving from the failed attempt would raise the count and get
  // in the way of the next start.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name LIKE 'karuv_%'"), 1);
}

TEST_F(DbDeathTest, ResetWithEmptyKeyStopsAndKeepsThePassword) {
  Startup();
  std::string before;
  {
    SQLite::Database db = Raw();
    before = Text(db, "SELECT password FROM karuv_users WHERE id=1");
  }
  boost::json::object s = Settings();
  // The field stays but is empty, which must be refused like a missing one: a password hashed with
  // an empty key would not match once the real key is restored.
  s["passwordkey"] = "";
  SaveSettings(s);
  EXPECT_EXIT(ResetAdminPassword(), ::testing::ExitedWithCode(1), "配置文件缺少 passwordkey");
  SQLite::Database db = Raw();
  // The key is checked before the row is written, so a refused reset leaves the old hash usable.
  EXPECT_EQ(Text(db, "SELECT password FROM karuv_users WHERE id=1"), before);
}

}  // namespace
}  // namespace karuv::db
