/*
 * Holds the database's layout as data and applies it to an open database. The table definitions,
 * index definitions and seed rules are each built on first use and handed out by reference; small
 * functions then run one of them, or all the indexes, and report a failure as false with its text
 * in `err`. Tables come first: CreateIndexes passes over a table that is not there, and the
 * functions on sqlite_sequence need an AUTOINCREMENT table to have been created before. The CREATE
 * statements say IF NOT EXISTS, so running them again adds what is missing and alters nothing that
 * exists.
 */
#include "db/schema.h"

#include "db/database.h"

namespace karuv::db {

namespace {

// `columns` goes in as it stands, so it needs commas between columns and none at its end.
// AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new row, and it makes SQLite
// track the table in sqlite_sequence, which SetSequence and EnsureSequence edit. IF NOT EXISTS
// looks at the name alone: a column added to a definition reaches new databases, while a table
// already there keeps its old columns.
std::string Create(const char* name, const std::string& columns) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + name + " (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n" + columns +
         "\n)";
}

// karuv_files and karuv_libfiles differ only in their second column.
std::string FileColumns(const char* owner_column) {
  // SQLite takes the declared types as affinities and does not enforce the lengths: a name of 200
  // characters fits TEXT(50) whole. Thanks to the defaults an INSERT may leave columns out and
  // readers meet '' or 0 instead of NULL; a row inserted without a status is live, as that default
  // is 1. The triggers of db/kept.cpp name many of these columns in their SQL (p_file_id, status,
  // category, type, deep and others), so a column renamed here must be renamed there too.
  return std::string(
             "  uid INTEGER(11) NOT NULL DEFAULT 0,\n"
             "  ") +
         owner_column +
         " INTEGER(11) NOT NULL DEFAULT 0,\n"
         "  file_id TEXT(64) NOT NULL DEFAULT '',\n"
         "  p_file_id TEXT(64) NOT NULL DEFAULT '',\n"
         "  name TEXT(50) NOT NULL DEFAULT '',\n"
         "  file_extension TEXT(10) NOT NULL DEFAULT '',\n"
         "  addtime INTEGER(11) NOT NULL DEFAULT 0,\n"
         "  updatetime INTEGER(11) NOT NULL DEFAULT 0,\n"
         "  status INTEGER(2) NOT NULL DEFAULT 1,\n"
         "  category TEXT(10) NOT NULL DEFAULT '',\n"
         "  content_hash TEXT(64) NOT NULL DEFAULT '',\n"
         "  content_hash_name TEXT(10) NOT NULL DEFAULT '',\n"
         "  content_type TEXT(50) NOT NULL DEFAULT '',\n"
         "  download_url TEXT(500) NOT NULL DEFAULT '',\n"
         "  size NUMBER(11) NOT NULL DEFAULT 0,\n"
         "  thumbnail TEXT(500) NOT NULL DEFAULT '',\n"
         "  type TEXT(20) NOT NULL DEFAULT '',\n"
         "  url TEXT(500) NOT NULL DEFAULT '',\n"
         "  labels TEXT(100) NOT NULL DEFAULT '',\n"
         "  path TEXT(100) NOT NULL DEFAULT '',\n"
         "  deep INTEGER(5) NOT NULL DEFAULT 0,\n"
         "  special INTEGER(2) NOT NULL DEFAULT 0,\n"
         "  public INTEGER(2) NOT NULL DEFAULT 0,\n"
         "  share INTEGER(2) NOT NULL DEFAULT 0,\n"
         "  favorite INTEGER(2) NOT NULL DEFAULT 0,\n"
         "  object TEXT(200) NOT NULL DEFAULT '',\n"
         // The folder a top item of the trash left (its file id, "root" for
         // the top); NULL for everything else and for items trashed before
         // the column was kept.
         "  origin_p_file_id TEXT(64)";
}

// Each entry gives its name twice, once for FindTable and once inside the SQL, and the two must
// agree. No table declares a foreign key: uid, drive_id, libid and the like are plain numbers, so
// deleting a user's or drive's row removes nothing from the other tables by itself.
std::vector<TableDef> BuildTables() {
  std::vector<TableDef> t;
  t.push_back({"karuv_auth_group",
               Create("karuv_auth_group",
                      "  title TEXT NOT NULL DEFAULT '',\n"
                      "  status INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  rules TEXT NOT NULL DEFAULT ''"),
               2});
  // The defaults for sort and isshow, 10 and 0, are the values R() fills in. The default status is
  // 0, whereas InsertRule writes 1, so a row inserted without a status differs from the seeded
  // ones.
  t.push_back({"karuv_auth_rule",
               Create("karuv_auth_rule",
                      "  pid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  title TEXT(20) NOT NULL DEFAULT '',\n"
                      "  backpath TEXT(40) NOT NULL DEFAULT '',\n"
                      "  frontpath TEXT(40) NOT NULL DEFAULT '',\n"
                      "  status INTEGER(2) NOT NULL DEFAULT 0,\n"
                      "  sort INTEGER(5) NOT NULL DEFAULT 10,\n"
                      "  isshow INTEGER(2) NOT NULL DEFAULT 0,\n"
                      "  icon TEXT(20) NOT NULL DEFAULT ''"),
               20});
  t.push_back({"karuv_auth_user",
               Create("karuv_auth_user",
                      "  uid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  rules TEXT NOT NULL DEFAULT ''"),
               1});
  t.push_back({"karuv_drive",
               Create("karuv_drive",
                      "  uid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  ployid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  name TEXT(20) NOT NULL DEFAULT '',\n"
                      "  type TEXT(2) NOT NULL DEFAULT 1,\n"
                      "  addby TEXT(10) NOT NULL DEFAULT '',\n"
                      "  capacity INTEGER(16) NOT NULL DEFAULT 0,\n"
                      "  addtime INTEGER(11) NOT NULL DEFAULT 0"),
               1});
  t.push_back({"karuv_files", Create("karuv_files", FileColumns("drive_id")), 1});
  t.push_back({"karuv_ploy",
               Create("karuv_ploy",
                      "  title TEXT(20) NOT NULL DEFAULT '',\n"
                      "  name TEXT(20) NOT NULL DEFAULT '',\n"
                      "  status INTEGER(2) NOT NULL DEFAULT 1,\n"
                      "  addtime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  path TEXT(50) NOT NULL DEFAULT '',\n"
                      "  endpoint TEXT(200) NOT NULL DEFAULT '',\n"
                      "  accesskeyid TEXT(50) NOT NULL DEFAULT '',\n"
                      "  accesskeysecret TEXT(100) NOT NULL DEFAULT '',\n"
                      "  bucket TEXT(100) NOT NULL DEFAULT '',\n"
                      "  domain TEXT(50) NOT NULL DEFAULT '',\n"
                      "  alc TEXT(20) NOT NULL DEFAULT '',\n"
                      "  options TEXT NOT NULL DEFAULT '',\n"
                      "  odredirect TEXT NOT NULL DEFAULT '',\n"
                      "  oddriver TEXT NOT NULL DEFAULT '',\n"
                      "  region TEXT NOT NULL DEFAULT '',\n"
                      "  thumb INTEGER(2) NOT NULL DEFAULT 0"),
               1});
  t.push_back({"karuv_share",
               Create("karuv_share",
                      "  uid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  drive_id INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  share_id TEXT(64) NOT NULL DEFAULT '',\n"
                      "  file_id INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  passcode TEXT(4) NOT NULL DEFAULT '',\n"
                      "  sharetime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  endtime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  sharetype TEXT(10) NOT NULL DEFAULT '',\n"
                      "  hasview INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  hasdown INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  touid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  groupid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  libid INTEGER(11) NOT NULL DEFAULT 0"),
               1});
  t.push_back({"karuv_users",
               Create("karuv_users",
                      "  group_id INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  username TEXT(20) NOT NULL DEFAULT '',\n"
                      "  nickname TEXT(20) NOT NULL DEFAULT '',\n"
                      "  email TEXT(20) NOT NULL DEFAULT '',\n"
                      "  mobile TEXT(20) NOT NULL DEFAULT '',\n"
                      "  password TEXT(64) NOT NULL DEFAULT '',\n"
                      "  regtime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  lastlogintime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  status INTEGER(2) NOT NULL DEFAULT 1,\n"
                      "  login INTEGER(11) NOT NULL DEFAULT 0,\n"
                      // The second before which the account's tokens no longer
                      // open: set by a password change or reset.
                      "  tokens_after INTEGER(11) NOT NULL DEFAULT 0"),
               1});
  // The drive's column is `driveid` here and in karuv_download, but `drive_id` in karuv_files,
  // karuv_share and karuv_album, so a condition cannot be carried over between them unchanged.
  t.push_back({"karuv_webdav",
               Create("karuv_webdav",
                      "  uid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  driveid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  fileid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  path TEXT(50) NOT NULL DEFAULT '',\n"
                      "  password TEXT(64) NOT NULL DEFAULT '',\n"
                      "  addtime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  name TEXT(20) NOT NULL DEFAULT ''"),
               1});
  t.push_back({"karuv_thumb",
               Create("karuv_thumb",
                      "  hash TEXT(64) NOT NULL DEFAULT '',\n"
                      "  thumb TEXT(400) NOT NULL DEFAULT '',\n"
                      "  middle TEXT(400) NOT NULL DEFAULT ''"),
               1});
  // The text columns here may be NULL, unlike most of those in the file tables, so readers have to
  // allow for it. creationDate is text, and as text '1000' sorts before '999'; karuv_album_list
  // therefore indexes CAST(creationDate AS INTEGER), and a query must order by that same
  // expression to be served from the index.
  t.push_back({"karuv_album",
               Create("karuv_album",
                      "  uid INTEGER NOT NULL DEFAULT 0,\n"
                      "  drive_id INTEGER NOT NULL DEFAULT 0,\n"
                      "  file_id TEXT,\n"
                      "  cover TEXT,\n"
                      "  path TEXT,\n"
                      "  name TEXT,\n"
                      "  extension TEXT,\n"
                      "  filehash TEXT,\n"
                      "  videoDuration TEXT,\n"
                      "  resourceSize TEXT,\n"
                      "  thumbPath TEXT,\n"
                      "  originalPath TEXT,\n"
                      "  creationDate TEXT,\n"
                      "  resourceType TEXT,\n"
                      "  localIdentifier TEXT,\n"
                      "  backup INTEGER(2) NOT NULL DEFAULT 0"),
               1});
  // `content` has no default, so an INSERT that leaves it out fails; the other columns may be
  // omitted.
  t.push_back({"karuv_notes",
               Create("karuv_notes",
                      "  uid INTEGER NOT NULL DEFAULT 0,\n"
                      "  title TEXT(30) NOT NULL DEFAULT '',\n"
                      "  content TEXT NOT NULL,\n"
                      "  addtime INTEGER NOT NULL DEFAULT 0,\n"
                      "  edittime INTEGER NOT NULL DEFAULT 0,\n"
                      "  feel INTEGER NOT NULL DEFAULT 0,\n"
                      "  feeling TEXT NOT NULL DEFAULT '',\n"
                      "  weather TEXT NOT NULL DEFAULT ''"),
               1});
  t.push_back({"karuv_libfiles", Create("karuv_libfiles", FileColumns("libid")), 1});
  t.push_back({"karuv_library",
               Create("karuv_library",
                      "  uid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  name TEXT(30) NOT NULL DEFAULT '',\n"
                      "  path TEXT(100) NOT NULL DEFAULT '',\n"
                      "  addtime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  status INTEGER(2) NOT NULL DEFAULT 1"),
               1});
  t.push_back({"karuv_download",
               Create("karuv_download",
                      "  uid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  driveid INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  status INTEGER(2) NOT NULL DEFAULT 0,\n"
                      "  type INTEGER(2) NOT NULL DEFAULT 0,\n"
                      "  src TEXT NOT NULL DEFAULT '',\n"
                      "  totalsize INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  downloadedsize INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  gid TEXT NOT NULL DEFAULT '',\n"
                      "  speed INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  parent TEXT NOT NULL DEFAULT '',\n"
                      "  attrs TEXT NOT NULL DEFAULT '',\n"
                      "  error TEXT NOT NULL DEFAULT '',\n"
                      "  pfileid TEXT NOT NULL DEFAULT '',\n"
                      "  dst TEXT NOT NULL DEFAULT '',\n"
                      "  addtime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  updatetime INTEGER(11) NOT NULL DEFAULT 0,\n"
                      "  zcstatus INTEGER(2) NOT NULL DEFAULT 0,\n"
                      "  zcpersent NUMBER(5) NOT NULL DEFAULT 0"),
               1});
  return t;
}

// Rules without a menu entry: no front path, sort 10, hidden, no icon.
RuleSeed R(int64_t id, int64_t pid, const char* title, const char* backpath) {
  return {id, pid, title, backpath, "", 10, 0, ""};
}

// InsertRule takes a rule from position id - 1, so the ids must run 1, 2, 3 without a gap or a
// swap: rule 27 is rules[26]. A new rule goes at the end with the next number, 63; taking one out
// of the middle would shift all that follow. `pid` is the parent's id, or 0 at the top, and nests:
// 27 lies under 26, which lies under 25. Parents stand before their children, so inserting in
// ascending order never writes a pid whose rule is still to come.
std::vector<RuleSeed> BuildRules() {
  // Rules 33 and 34, a parent and its child, share the backpath api/library/filelist, so a search
  // by backpath alone finds both.
  return {
      {1, 0, "用户管理", "api/set/getuserlist", "/setting/user", 70, 1, "ContactsFilled"},
      {2, 0, "存储空间", "api/set/getdrivelist", "/setting/drive", 80, 1, "DatabaseFilled"},
      {3, 0, "基本设置", "api/set/setting", "/setting/set", 10, 1, "SettingFilled"},
      {4, 0, "权限设置", "api/set/getgrouplist", "/setting/auth", 60, 1, "IdcardFilled"},
      {5, 0, "存储策略", "api/set/getploylist", "/setting/ploy", 90, 1, "SaveFilled"},
      R(6, 1, "添加/编辑用户", "api/set/adduser"),
      R(7, 1, "删除用户", "api/set/deluser"),
      R(8, 2, "添加/编辑空间", "api/set/savedrive"),
      R(9, 2, "删除空间", "api/set/deldrive"),
      R(10, 5, "添加/编辑策略", "api/set/saveploy"),
      R(11, 5, "删除策略", "api/set/delploy"),
      R(12, 4, "添加/编辑用户组", "api/set/savegroup"),
      R(13, 4, "删除用户组", "api/set/delgroup"),
      R(14, 4, "获取权限列表", "api/set/getaccesslist"),
      R(15, 4, "设置权限", "api/set/setaccess"),
      {16, 0, "公共操作", "api/set/public", "", 100, 0, ""},
      R(17, 16, "获取用户组", "api/set/getpublicgroup"),
      R(18, 16, "获取策略", "api/set/getpublicploy"),
      R(19, 16, "获取用户", "api/set/getpublicuserlist"),
      R(20, 3, "保存设置", "api/set/savesetting"),
      R(21, 5, "策略授权", "api/set/getployauth"),
      R(22, 5, "设置默认策略", "api/set/setploydef"),
      R(23, 3, "在线更新", "api/set/downloadupdate"),
      R(24, 3, "扫描文件", "api/set/saomiaofile"),
      R(25, 0, "资料库", "api/library/list"),
      R(26, 25, "下载预览", "api/lib"),
      R(27, 26, "下载文件", "api/lib/downfile"),
      R(28, 26, "预览文件", "api/lib/fileview"),
      R(29, 25, "添加/编辑资料库", "api/library/save"),
      R(30, 25, "删除资料库", "api/library/delete"),
      R(31, 25, "获取资料库信息", "api/library/getinfo"),
      R(32, 25, "扫描资料库", "api/library/saomiaolibrary"),
      R(33, 25, "文件管理", "api/library/filelist"),
      R(34, 33, "获取文件列表", "api/library/filelist"),
      R(35, 33, "获取文件信息", "api/library/getfileinfo"),
      R(36, 33, "新建文件夹", "api/library/createfolder"),
      R(37, 33, "重命名", "api/library/renamefile"),
      R(38, 33, "移入回收站", "api/library/deletefiles"),
      R(39, 33, "移动文件", "api/library/filesmoveto"),
      R(40, 33, "还原文件", "api/library/restore"),
      R(41, 33, "彻底删除文件", "api/library/truedelete"),
      R(42, 33, "清空回收站", "api/library/cleartrash"),
      R(43, 33, "收藏文件", "api/library/setfavorite"),
      R(44, 33, "分享文件", "api/library/setshare"),
      R(45, 33, "取消分享", "api/library/clearshare"),
      R(46, 33, "查看分享", "api/library/getshare"),
      R(47, 33, "开始上传", "api/library/createfile"),
      R(48, 33, "上传分片", "api/library/uploadchunk"),
      R(49, 33, "完成上传", "api/library/complateupload"),
      R(50, 33, "获取下载链接", "api/library/getdownurl"),
      R(51, 33, "获取预览链接", "api/library/getpreview"),
      R(52, 33, "文本文件编辑", "api/library/saveeditor"),
      R(53, 33, "删除分享", "api/library/sharedelete"),
      R(54, 0, "离线下载", "api/aria2"),
      R(55, 54, "离线下载列表", "api/aria2/list"),
      R(56, 54, "添加下载", "api/aria2/add"),
      R(57, 54, "测试连接", "api/aria2/testaria2"),
      R(58, 54, "开始下载", "api/aria2/setstart"),
      R(59, 54, "暂停下载", "api/aria2/setpause"),
      R(60, 54, "取消/删除下载", "api/aria2/setcancel"),
      R(61, 54, "选择bt下载文件", "api/aria2/selectfiles"),
      R(62, 54, "重试转存", "api/aria2/retryzhuancun"),
  };
}

}  // namespace

// The first call builds the list, and the language makes concurrent first callers wait for it. It
// is never freed or changed, so a pointer from FindTable stays valid until the process ends.
const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef>* tables = new std::vector<TableDef>(BuildTables());
  return *tables;
}

// Compares exactly, case included, unlike SQLite's own lookup of table names: "Karuv_Files" gives
// null. The result points into the list of Tables(), so the caller must not delete it.
const TableDef* FindTable(std::string_view name) {
  for (const TableDef& t : Tables()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

const std::vector<RuleSeed>& Rules() {
  static const std::vector<RuleSeed>* rules = new std::vector<RuleSeed>(BuildRules());
  return *rules;
}

// None of these is UNIQUE, so they speed up reads and refuse no duplicate. The order of columns
// matters: a folder list that fixes uid, drive_id, p_file_id and status reads karuv_files_parent
// already sorted by type and updatetime, but without the status only the first three columns
// narrow the scan and the rows need a sort. SQLite uses a partial index only when the query's own
// WHERE implies the index's: a list asking for favorite=1 can use karuv_files_favorite, one asking
// for favorite>0 cannot.
const std::vector<IndexDef>& Indexes() {
  // Each list's equality columns come first and its order (type, updatetime)
  // last, so a page is read in order and the scan stops at the page's end.
  static const std::vector<IndexDef> kIndexes = {
      // folder lists, the top of the trash, the name checks of a folder
      {"karuv_files_parent", "karuv_files",
       "CREATE INDEX IF NOT EXISTS karuv_files_parent ON karuv_files "
       "(uid, drive_id, p_file_id, status, type, updatetime)"},
      // a folder by name, folders first: the visitor's landing of a share
      // and folder pages by name. Read backwards it gives `type DESC, name
      // ASC` without a sort; rows of one name then come newest first, then
      // highest id first, as the sort of karuv_files_parent's rows did.
      {"karuv_files_name", "karuv_files",
       "CREATE INDEX IF NOT EXISTS karuv_files_name ON karuv_files "
       "(uid, drive_id, p_file_id, status, type, name DESC, updatetime)"},
      // search across the drive
      {"karuv_files_live", "karuv_files",
       "CREATE INDEX IF NOT EXISTS karuv_files_live ON karuv_files "
       "(uid, drive_id, status, type, updatetime)"},
      // one category across the drive
      {"karuv_files_category", "karuv_files",
       "CREATE INDEX IF NOT EXISTS karuv_files_category ON karuv_files "
       "(uid, drive_id, category, status, type, updatetime)"},
      // favourites: few rows, so only they are indexed
      {"karuv_files_favorite", "karuv_files",
       "CREATE INDEX IF NOT EXISTS karuv_files_favorite ON karuv_files "
       "(uid, drive_id, status, type, updatetime) WHERE favorite=1"},
      // an item by its path: WebDAV reaches every row it writes by path
      {"karuv_files_path", "karuv_files",
       "CREATE INDEX IF NOT EXISTS karuv_files_path ON karuv_files (uid, drive_id, path)"},
      // lookups by file id, which name no drive in many places
      {"karuv_files_file_id", "karuv_files", "CREATE INDEX IF NOT EXISTS karuv_files_file_id ON karuv_files (file_id)"},
      // library folder lists
      {"karuv_libfiles_parent", "karuv_libfiles",
       "CREATE INDEX IF NOT EXISTS karuv_libfiles_parent ON karuv_libfiles "
       "(libid, p_file_id, status, type, updatetime)"},
      // the name checks of a folder and the scan's lookups
      {"karuv_libfiles_name", "karuv_libfiles",
       "CREATE INDEX IF NOT EXISTS karuv_libfiles_name ON karuv_libfiles (libid, p_file_id, name)"},
      // one category across a library
      {"karuv_libfiles_category", "karuv_libfiles",
       "CREATE INDEX IF NOT EXISTS karuv_libfiles_category ON karuv_libfiles "
       "(libid, category, status, type, updatetime)"},
      // the one bin of every library: its top items only
      {"karuv_libfiles_bin", "karuv_libfiles",
       "CREATE INDEX IF NOT EXISTS karuv_libfiles_bin ON karuv_libfiles (type, updatetime) "
       "WHERE status=0 AND deep=0"},
      // lookups by file id (any library) and by content (instant uploads, thumbnails)
      {"karuv_libfiles_file_id", "karuv_libfiles",
       "CREATE INDEX IF NOT EXISTS karuv_libfiles_file_id ON karuv_libfiles (file_id)"},
      {"karuv_libfiles_hash", "karuv_libfiles",
       "CREATE INDEX IF NOT EXISTS karuv_libfiles_hash ON karuv_libfiles (content_hash)"},
      // what lies below a folder, as a range of paths, for its moves,
      // renames and trips to the bin
      {"karuv_libfiles_path", "karuv_libfiles",
       "CREATE INDEX IF NOT EXISTS karuv_libfiles_path ON karuv_libfiles (libid, path)"},
      // instant uploads and thumbnails find a file by its content
      {"karuv_files_content_hash", "karuv_files",
       "CREATE INDEX IF NOT EXISTS karuv_files_content_hash ON karuv_files (content_hash)"},
      // the album's backed-up test by content (the used capacity's sum reads
      // it alone), its list newest first, its items by id
      {"karuv_album_hash", "karuv_album",
       "CREATE INDEX IF NOT EXISTS karuv_album_hash ON karuv_album (uid, drive_id, filehash, resourceSize)"},
      {"karuv_album_list", "karuv_album",
       "CREATE INDEX IF NOT EXISTS karuv_album_list ON karuv_album "
       "(uid, drive_id, CAST(creationDate AS INTEGER), id)"},
      {"karuv_album_file_id", "karuv_album", "CREATE INDEX IF NOT EXISTS karuv_album_file_id ON karuv_album (file_id)"},
      // a user's notes by day
      {"karuv_notes_day", "karuv_notes",
       "CREATE INDEX IF NOT EXISTS karuv_notes_day ON karuv_notes (uid, addtime, id)"},
  };
  return kIndexes;
}

// Opens no transaction of its own: when one index fails, those made before it stay, and a later
// call passes over them and goes on. A result of true does not mean that every index exists, since
// those of an absent table are skipped; they need another call once the table is made.
bool CreateIndexes(SQLite::Database& db, std::string* err) {
  for (const IndexDef& index : Indexes()) {
    // Fresh in each round, because TableExists returns false both for a missing table and for a
    // failed query, and only a text in here tells the two apart. Asking first is needed as CREATE
    // INDEX on a missing table is an error, which would end the loop.
    std::string probe_err;
    if (!TableExists(db, index.table, &probe_err)) {
      if (!probe_err.empty()) {
        if (err) *err = probe_err;
        return false;
      }
      continue;
    }
    // An existing index is matched by name only, so a changed column list under an old name leaves
    // the old index in place; it takes a new name or a DROP INDEX first.
    if (!Exec(db, index.create_sql, {}, err)) return false;
  }
  return true;
}

// A missing table gives false and leaves `err` untouched, while a failed query gives false and
// fills it, so a caller who cares passes an empty string and looks at it afterwards. The name is
// compared with its case. Virtual tables count, as sqlite_master lists them with type 'table';
// views and indexes do not.
bool TableExists(SQLite::Database& db, std::string_view name, std::string* err) {
  try {
    SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    st.bind(1, std::string(name));
    return st.executeStep();
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

// Makes the table alone and succeeds without a change when it is there already. Its indexes and
// the triggers that keep the counts come from CreateIndexes and EnsureKept, which skip absent
// tables and so have to run after this.
bool CreateTable(SQLite::Database& db, const TableDef& table, std::string* err) {
  return Exec(db, table.create_sql, {}, err);
}

// Writes one seed rule under its fixed id, which other rules refer to by pid. The range is checked
// before the subtraction below: 0 would read position -1, and 63 would read past the 62 rules.
bool InsertRule(SQLite::Database& db, int64_t id, std::string* err) {
  const std::vector<RuleSeed>& rules = Rules();
  if (id < 1 || id > static_cast<int64_t>(rules.size())) {
    if (err) *err = "no such seed rule";
    return false;
  }
  const RuleSeed& r = rules[id - 1];
  // The status is the literal 1 between frontpath and sort, so nine columns take eight bound
  // values in the order listed. An id already in the table breaks the primary key, and the insert
  // fails instead of overwriting the row.
  return Exec(db,
              "INSERT INTO karuv_auth_rule (id,pid,title,backpath,frontpath,status,sort,isshow,icon) "
              "VALUES (?,?,?,?,?,1,?,?,?)",
              {r.id, r.pid, r.title, r.backpath, r.frontpath, r.sort, r.isshow, r.icon}, err);
}

// Sets the number from which AUTOINCREMENT goes on: after seq 62 the next row gets id 63. SQLite
// takes the larger of seq and the table's highest id, so a lower value cannot bring back ids in
// use. sqlite_sequence has no unique key on name, which rules out an upsert; hence an UPDATE first
// and an INSERT only when no row was there.
bool SetSequence(SQLite::Database& db, std::string_view table, int64_t seq, std::string* err) {
  int64_t changed = 0;
  if (!Exec(db, "UPDATE sqlite_sequence SET seq=? WHERE name=?", {seq, table}, err, &changed)) {
    return false;
  }
  // SQLite counts the rows an UPDATE matched, even when seq already had this value, so 0 here
  // means that the table has no row yet. Inserting in any other case would leave two rows for one
  // name.
  if (changed > 0) return true;
  return Exec(db, "INSERT INTO sqlite_sequence (name,seq) VALUES (?,?)", {table, seq}, err);
}

// Gives the table a sequence row with seq 1 only if it has none, so the next id in an empty table
// is then 2. An existing row keeps its value, whatever it is, which makes repeated calls harmless;
// SetSequence is the one that overwrites.
bool EnsureSequence(SQLite::Database& db, std::string_view table, std::string* err) {
  // The test and the insert are one statement, so no other writer can add the row between them.
  // The name is bound twice, once for the new row and once for the test.
  return Exec(db,
              "INSERT INTO sqlite_sequence (name,seq) SELECT ?,1 "
              "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name=?)",
              {table, table}, err);
}

}  // namespace karuv::db
