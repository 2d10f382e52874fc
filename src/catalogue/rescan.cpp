#include "catalogue/rescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "catalogue/items.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/tables.h"
#include "db/database.h"
#include "db/edits.h"
#include "storage/kinds/local/local.h"
#include "storage/writes.h"

namespace karuv::catalogue {

namespace {

constexpr auto kPauseAfterRow = std::chrono::milliseconds(200);
// Ids per statement when vanished rows are deleted by id.
constexpr size_t kDeleteBatch = 500;

std::mutex& WalkMutex() {
  static std::mutex mu;
  return mu;
}

std::set<std::pair<db::EditScope, int64_t>>& DrivesInWalk() {
  // lives as long as the process
  static auto* drives = new std::set<std::pair<db::EditScope, int64_t>>();
  return *drives;
}

bool ParseDecimal(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// One directory entry the walk looks at. Symbolic links, sockets, pipes and
// devices are no entries: links could lead out of the drive folder, and
// hashing a pipe would block the walk.
struct Entry {
  std::string name;
  bool folder = false;
  int64_t size = 0;
};

using core::Fd;

// The folder at catalogue path `rel` below `drive_root`, opened without
// passing through any link below the drive folder, whatever the catalogue
// path says; -1 when it cannot be opened.
int OpenFolder(const std::string& drive_root, std::string_view rel) {
  return core::OpenBelow(drive_root, rel, O_RDONLY | O_DIRECTORY);
}

// The entry `name` of the open folder `dir_fd`, as the listing would give
// it; false when it is gone or no file or folder.
bool StatEntry(int dir_fd, const char* name, Entry* out) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    *out = {name, true, 0};
  } else if (S_ISREG(st.st_mode)) {
    *out = {name, false, static_cast<int64_t>(st.st_size)};
  } else {
    return false;
  }
  return true;
}

// Reads the folder at catalogue path `rel` below `drive_root`, entries in
// byte order of their names.
bool ReadFolder(const std::string& drive_root, std::string_view rel, std::string* folder_path,
                std::vector<Entry>* entries) {
  std::optional<std::string> joined = core::SafeJoin(drive_root, rel);
  if (!joined) return false;
  *folder_path = std::move(*joined);
  Fd fd(OpenFolder(drive_root, rel));
  if (fd.get() < 0) return false;

  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return false;
  fd.release();  // the DIR owns it now
  entries->clear();
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name(de->d_name);
    // A temporary of a write under way is no item: it takes its name with
    // its row, or goes.
    if (name == "." || name == ".." || IsTempName(name)) continue;
    // The listing's own type spares a stat per entry; sizes are read again
    // when a row is made. An entry gone since the listing is no entry.
    Entry e;
    if (de->d_type == DT_DIR || de->d_type == DT_REG) {
      entries->push_back({std::string(name), de->d_type == DT_DIR, 0});
    } else if (de->d_type == DT_UNKNOWN && StatEntry(::dirfd(dir), de->d_name, &e)) {
      entries->push_back(std::move(e));
    }
  }
  ::closedir(dir);
  if (!ok) return false;
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// A walk of one drive (karuv_files rows of uid and drive_id) or one library
// (karuv_libfiles rows of libid, made with uid 0).
struct Walker {
  SQLite::Database& db;
  db::EditScope scope;
  int64_t id;              // drive or library
  std::string drive_root;  // bpath + "/" + uid, or the library's path
  const char* table;
  const char* owner;  // the rows' condition, "?" taking `owner_params`
  std::vector<db::Param> owner_params;
  const char* kept_folder;  // a folder row name never counted as vanished, or null
  const char* kept_file;    // the same for file rows
  std::string label;        // how the console names the drive or library

  TreeScope Scope() const {
    return TreeScope{table, scope == db::EditScope::kDrive ? kEditColumns : kLibEditColumns, owner, owner_params, scope,
                     id};
  }
  // One step of the walk: the drive's or library's edit, held alone; the
  // rows it writes are statements of their own.
  TreeEdit Edit() { return TreeEdit(db, Scope(), TreeEdit::kLockOnly); }
  std::string Sql(std::string_view head, std::string_view tail) const {
    return std::string(head) + table + " where " + owner + std::string(tail);
  }
  std::vector<db::Param> Params(std::initializer_list<db::Param> more) const {
    std::vector<db::Param> p = owner_params;
    p.insert(p.end(), more.begin(), more.end());
    return p;
  }
};

struct ChildRow {
  int64_t id = 0;
  std::string file_id;
  std::string path;
};

// The row of entry `name` of `type` in the folder `pfileid`; false when
// there is none or the lookup fails.
bool FindChild(Walker& w, const std::string& pfileid, const std::string& name, const char* type, ChildRow* out) {
  try {
    // Once per entry of every walk: the prepared statement is kept.
    db::Stmt q(w.db, w.Sql("select id,file_id,path from ", " and name=? and p_file_id=? and type=? limit 1"));
    db::BindAll(q.get(), w.Params({name, pfileid, type}));
    if (!q->executeStep()) return false;
    out->id = q->getColumn(0).getInt64();
    out->file_id = q->getColumn(1).getString();
    out->path = q->getColumn(2).getString();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// Depth and catalogue path of the folder `pfileid` (0 and "" at the top).
bool ReadParent(Walker& w, const std::string& pfileid, int64_t* deep, std::string* path) {
  *deep = 0;
  path->clear();
  if (pfileid == "root") return true;
  try {
    db::Stmt q(w.db, w.Sql("select deep,path from ", " and file_id=? limit 1"));
    db::BindAll(q.get(), w.Params({pfileid}));
    if (!q->executeStep()) return false;
    *deep = q->getColumn(0).getInt64();
    *path = q->getColumn(1).getString();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// Removes the row of a vanished folder and every row below it; the disk and
// the share rows are left alone. Rows go before their children are looked
// up, so even a catalogue with a loop in it comes to an end.
bool ForDeleteFolderFile(Walker& w, int64_t folder_id, const std::string& folder_file_id) {
  std::string err;
  if (!db::Exec(w.db, std::string("delete from ") + w.table + " where id=?", {folder_id}, &err)) {
    return false;
  }
  std::vector<std::pair<int64_t, std::string>> subfolders;
  try {
    SQLite::Statement q(w.db, w.Sql("select id,file_id,type from ", " and p_file_id=?"));
    db::BindAll(q, w.Params({folder_file_id}));
    while (q.executeStep()) {
      if (q.getColumn(2).getString() == "folder") {
        subfolders.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString());
      }
    }
  } catch (const SQLite::Exception&) {
    return false;
  }
  for (const auto& [id, file_id] : subfolders) ForDeleteFolderFile(w, id, file_id);
  return db::Exec(w.db, w.Sql("delete from ", " and p_file_id=?"), w.Params({folder_file_id}), &err);
}

// Ids of the rows of `type` in the folder that the walk did not see, the
// ignored name excluded. False when the selection fails.
bool UnseenChildren(Walker& w, const std::string& pfileid, const char* type, const char* ignored_name,
                    const std::unordered_set<int64_t>& seen, std::vector<std::pair<int64_t, std::string>>* out) {
  try {
    const bool ignore = ignored_name != nullptr;
    SQLite::Statement q(w.db, w.Sql("select id,file_id from ", ignore ? " and p_file_id=? and type=? and name<>?"
                                                                      : " and p_file_id=? and type=?"));
    db::BindAll(q, ignore ? w.Params({pfileid, type, ignored_name}) : w.Params({pfileid, type}));
    while (q.executeStep()) {
      const int64_t id = q.getColumn(0).getInt64();
      if (!seen.count(id)) out->emplace_back(id, q.getColumn(1).getString());
    }
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

void PauseAfterRow() { std::this_thread::sleep_for(kPauseAfterRow); }

// Inserts the row of the new folder entry `name` of folder `pfileid`, whose
// catalogue path is `parent_path` at depth `deep`; its file_id in `file_id`.
bool InsertFolderRow(Walker& w, const std::string& pfileid, const std::string& name, int64_t deep,
                     const std::string& parent_path, std::string* file_id) {
  *file_id = core::NewId();
  if (file_id->empty()) return false;
  NewItem item;
  item.file_id = *file_id;
  item.name = name;
  item.type = "folder";
  std::string err;
  if (!AddItem(w.db, w.Scope(), {pfileid, parent_path, deep}, &item, &err)) return false;
  core::LogLine("新建文件夹: " + name);
  return true;
}

bool InsertFileRow(Walker& w, const std::string& pfileid, const Entry& e, int64_t deep, const std::string& parent_path,
                   const std::string& disk_path) {
  std::string hash;
  std::string err;
  if (!core::GetSha1(disk_path, &hash, &err)) return false;
  NewItem item;
  item.file_id = core::NewId();
  if (item.file_id.empty()) return false;
  item.name = e.name;
  item.content_hash = hash;
  item.size = e.size;
  if (!AddItem(w.db, w.Scope(), {pfileid, parent_path, deep}, &item, &err)) return false;
  core::LogLine("添加文件: " + e.name + " pfileid: " + pfileid);
  return true;
}

// What one step of the walk found of an entry.
enum class Step { kFailed, kKnown, kAdded, kGone };

// One entry of folder `pfileid`, under the drive's edit lock: the folder's
// path is read anew and the entry looked at again on the disk, so a rename
// or move that ran since the listing is seen, never undone. `child` is the
// row's file_id for a folder.
Step CatalogueEntry(Walker& w, const std::string& pfileid, const Entry& listed, std::string* child) {
  TreeEdit edit = w.Edit();
  const char* type = listed.folder ? "folder" : "file";
  ChildRow row;
  if (FindChild(w, pfileid, listed.name, type, &row)) {
    *child = row.file_id;
    return Step::kKnown;
  }
  int64_t deep = 0;
  std::string parent_path;
  if (!ReadParent(w, pfileid, &deep, &parent_path)) {
    if (listed.folder) return Step::kFailed;
    deep = 0;
    parent_path.clear();
  }
  Fd dir(OpenFolder(w.drive_root, parent_path + "/"));
  Entry e;
  if (dir.get() < 0 || !StatEntry(dir.get(), listed.name.c_str(), &e) || e.folder != listed.folder) {
    return Step::kGone;
  }
  if (e.folder) {
    if (!InsertFolderRow(w, pfileid, e.name, deep, parent_path, child)) return Step::kFailed;
  } else {
    std::optional<std::string> folder = core::SafeJoin(w.drive_root, parent_path + "/");
    std::optional<std::string> disk = folder ? core::SafeJoin(*folder, e.name) : std::nullopt;
    if (!disk || !InsertFileRow(w, pfileid, e, deep, parent_path, *disk)) return Step::kFailed;
  }
  edit.MarkChanged();
  return Step::kAdded;
}

// Whether the top of the drive or library holds live items in the catalogue.
bool HoldsLiveTop(Walker& w) {
  try {
    db::Stmt q(w.db, w.Sql("select 1 from ", " and p_file_id='root' and status=1 limit 1"));
    db::BindAll(q.get(), w.Params({}));
    return q->executeStep();
  } catch (const SQLite::Exception&) {
    // Unknown counts as holding: nothing is removed.
    return true;
  }
}

// A drive's folder that is empty or missing while its catalogue holds live
// items is what an unmounted disk looks like: its rows stay.
void TellTopLeftAlone(const Walker& w) {
  core::LogLine(w.label + " 的文件夹 " + w.drive_root + " 为空或无法读取，目录中仍有文件，未删除任何记录");
}

// Removes the rows of folder `pfileid` whose entries are gone, under the
// drive's edit lock and against a listing read under it: rows that edits
// made while the walk ran are on the disk now and stay.
bool RemoveVanished(Walker& w, const std::string& pfileid) {
  TreeEdit edit = w.Edit();
  int64_t deep = 0;
  std::string path;
  std::string folder_path;
  std::vector<Entry> entries;
  if (!ReadParent(w, pfileid, &deep, &path) || !ReadFolder(w.drive_root, path + "/", &folder_path, &entries)) {
    return false;
  }
  std::unordered_set<int64_t> seen_folders;
  std::unordered_set<int64_t> seen_files;
  bool walked_any = false;
  for (const Entry& e : entries) {
    // What the walk skips is never seen.
    if (e.folder ? e.name == "trash" : e.name == ".DS_Store") continue;
    walked_any = true;
    ChildRow row;
    if (e.folder ? FindChild(w, pfileid, e.name, "folder", &row) : FindChild(w, pfileid, e.name, "file", &row)) {
      (e.folder ? seen_folders : seen_files).insert(row.id);
    }
  }
  std::vector<std::pair<int64_t, std::string>> gone_folders;
  if (!UnseenChildren(w, pfileid, "folder", w.kept_folder, seen_folders, &gone_folders)) {
    core::LogLine("获取文件夹文件失败");
    return false;
  }
  std::vector<std::pair<int64_t, std::string>> gone_files;
  if (!UnseenChildren(w, pfileid, "file", w.kept_file, seen_files, &gone_files)) return false;
  if (pfileid == "root" && !walked_any && (!gone_folders.empty() || !gone_files.empty())) {
    TellTopLeftAlone(w);
    return false;
  }
  for (const auto& [id, file_id] : gone_folders) ForDeleteFolderFile(w, id, file_id);

  // By id in bounded batches, so that a folder of any size stays within the
  // engine's limit on bound values.
  std::string err;
  bool ok = true;
  for (size_t i = 0; ok && i < gone_files.size(); i += kDeleteBatch) {
    const size_t n = std::min(kDeleteBatch, gone_files.size() - i);
    std::vector<db::Param> ids;
    for (size_t k = 0; k < n; ++k) ids.emplace_back(gone_files[i + k].first);
    ok =
        db::Exec(w.db, std::string("delete from ") + w.table + " where id in (" + db::Placeholders(n) + ")", ids, &err);
  }
  if (!gone_folders.empty() || !gone_files.empty()) edit.MarkChanged();
  return ok;
}

// The walk of one folder: a listing, then each entry as a step of its own
// under the drive's edit lock (the pause after a new row lets the drive's
// users in), then the removal of vanished rows.
bool Walk(Walker& w, const std::string& pp, const std::string& pfileid) {
  std::string folder_path;
  std::vector<Entry> entries;
  {
    TreeEdit edit = w.Edit();
    if (!ReadFolder(w.drive_root, pp, &folder_path, &entries)) {
      if (pfileid == "root" && HoldsLiveTop(w)) TellTopLeftAlone(w);
      return false;
    }
  }
  for (const Entry& e : entries) {
    if (e.folder ? e.name == "trash" : e.name == ".DS_Store") continue;
    std::string child;
    const Step step = CatalogueEntry(w, pfileid, e, &child);
    if (step == Step::kFailed) return false;
    if (step == Step::kGone) continue;
    if (step == Step::kAdded) PauseAfterRow();
    if (!e.folder) continue;
    int64_t deep = 0;
    std::string path;
    bool found = false;
    {
      TreeEdit edit = w.Edit();
      found = ReadParent(w, child, &deep, &path);
    }
    if (found) Walk(w, path + "/", child);
  }
  return RemoveVanished(w, pfileid);
}

struct LocalDrive {
  int64_t id = 0;
  int64_t uid = 0;
  std::string path;
};

// Local drives with their policies' paths; `owner` empty for every user's.
bool SelectLocalDrives(const std::string& owner, std::vector<LocalDrive>* out, std::string* err) {
  try {
    auto conn = db::Acquire();
    std::string sql =
        "select d.id,d.uid,p.path from karuv_drive d join karuv_ploy p on p.id=d.ployid "
        "where d.type='local'";
    std::vector<db::Param> params;
    if (!owner.empty()) {
      sql += " and d.uid=?";
      params.emplace_back(owner);
    }
    sql += " order by d.id";
    SQLite::Statement q(conn.get(), sql);
    db::BindAll(q, params);
    while (q.executeStep()) {
      out->push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getString()});
    }
    return true;
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
}

void WalkDrive(const LocalDrive& d) { GetAllFiles(std::to_string(d.id), std::to_string(d.uid), d.path, "/", "root"); }

}  // namespace

DriveWalkSlot::DriveWalkSlot(db::EditScope scope, int64_t id) : key_(scope, id) {
  std::lock_guard<std::mutex> lock(WalkMutex());
  held_ = DrivesInWalk().insert(key_).second;
}

DriveWalkSlot::~DriveWalkSlot() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(WalkMutex());
  DrivesInWalk().erase(key_);
}

bool GetAllFiles(const std::string& driveid, const std::string& uid, const std::string& bpath, const std::string& pp,
                 const std::string& pfileid) {
  int64_t drive_id = 0;
  int64_t user_id = 0;
  if (!ParseDecimal(driveid, &drive_id) || !ParseDecimal(uid, &user_id)) return false;
  std::optional<std::string> root = storage::local::UserDir(bpath, uid);
  if (!root) return false;
  DriveWalkSlot slot(drive_id);
  if (!slot.held()) return false;
  try {
    auto conn = db::Acquire();
    Walker w{conn.get(),
             db::EditScope::kDrive,
             drive_id,
             std::move(*root),
             "karuv_files",
             "uid=? and drive_id=?",
             {user_id, drive_id},
             "trash",
             ".DS_Store",
             "存储空间 " + driveid};
    return Walk(w, pp, pfileid);
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return false;
  }
}

bool WalkLibrary(int64_t libid, const std::string& root) {
  if (root.empty()) return false;
  DriveWalkSlot slot(db::EditScope::kLibrary, libid);
  if (!slot.held()) return false;
  try {
    auto conn = db::Acquire();
    Walker w{conn.get(), db::EditScope::kLibrary,          libid, root, "karuv_libfiles", "libid=?", {libid}, nullptr,
             nullptr,    "资料库 " + std::to_string(libid)};
    return Walk(w, "/", "root");
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return false;
  }
}

void RescanLocalDrives() {
  std::vector<LocalDrive> drives;
  std::string err;
  if (!SelectLocalDrives("", &drives, &err)) {
    core::PrintLine(err);
    core::LogLine("周期任务获取存储空间失败");
    return;
  }
  for (const LocalDrive& d : drives) WalkDrive(d);
}

http::Reply SaomiaoFile(http::Request& req) {
  const std::string uid = req.Query("uid");
  if (uid.empty()) {
    RescanLocalDrives();
    return http::Msg(1, "已启动后台扫描");
  }
  std::vector<LocalDrive> drives;
  std::string err;
  if (!SelectLocalDrives(uid, &drives, &err)) return http::Msg(-1, "空间失败");
  for (const LocalDrive& d : drives) {
    storage::RunInBackground([d] { WalkDrive(d); });
  }
  return http::Msg(1, "已启动后台扫描");
}

}  // namespace karuv::catalogue
