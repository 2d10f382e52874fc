#include "catalogue/library_tree.h"

#include <algorithm>

#include "catalogue/edits_common.h"
#include "db/database.h"

namespace karuv::catalogue {

namespace {

// What lies below a folder is the rows whose path is in [old/, old0): the
// byte after "/" is "0", so the range holds exactly the paths that start
// with the folder's path and a "/", read through the (libid, path) index,
// and no name is taken as a pattern. ?1 is the library, ?2 and ?3 the range.
constexpr const char* kInRange = " where libid=?1 and path>=?2 and path<?3";

// Runs `sql` with ?1..?3 for the rows below `old_path`, then `more`.
bool ExecBelow(SQLite::Database& db, const std::string& sql, int64_t libid, const std::string& old_path,
               std::vector<db::Param> more, std::string* err) {
  // A folder's path is never empty: the range would be every row.
  if (old_path.empty()) {
    *err = "路径不符";
    return false;
  }
  std::vector<db::Param> params{libid, old_path + "/", old_path + "0"};
  for (db::Param& p : more) params.push_back(std::move(p));
  return db::Exec(db, sql, params, err);
}

// The old front ?4 of the path becomes ?5; SQLite counts both in
// characters, as substr does.
constexpr const char* kNewFront = "update karuv_libfiles set path=?5||substr(path,length(?4)+1)";

// The depth of a row below the folder now at depth `deep` is `deep` plus
// the names it lies below the folder, counted by the "/" of its old path:
// ?6 is `deep` less the "/" of the folder's old path.
constexpr const char* kNewDeep = ",deep=?6+length(path)-length(replace(path,'/',''))";
int64_t DeepShift(const std::string& old_path, int64_t deep) {
  return deep - static_cast<int64_t>(std::count(old_path.begin(), old_path.end(), '/'));
}

}  // namespace

bool LibraryRenameBelow(SQLite::Database& db, int64_t libid, const std::string& old_path, const std::string& new_path,
                        std::string* err) {
  return ExecBelow(db, std::string(kNewFront) + kInRange, libid, old_path, {old_path, new_path}, err);
}

bool LibraryMoveBelow(SQLite::Database& db, int64_t libid, const std::string& old_path, const std::string& new_path,
                      int64_t deep, int64_t to_libid, bool live, std::string* err) {
  // Live rows below a live folder keep status and library on a move; what
  // comes back from the bin takes status 1, and the library when it changes
  // (each column written costs the indexes that hold it).
  const bool across = to_libid != libid;
  std::vector<db::Param> more{old_path, new_path, DeepShift(old_path, deep)};
  if (across) more.emplace_back(to_libid);
  std::string why;
  if (!ExecBelow(db,
                 std::string(kNewFront) + kNewDeep + (across || !live ? ",status=1" : "") +
                     (across ? ",libid=?7" : "") + kInRange,
                 libid, old_path, std::move(more), &why)) {
    *err = "更新数据失败";
    return false;
  }
  return true;
}

bool LibraryTrashBelow(SQLite::Database& db, int64_t libid, const std::string& old_path, const std::string& bin_path,
                       int64_t now, std::string* err) {
  std::string why;
  // The shares first, found by the paths the rows still have.
  if (!ExecBelow(db,
                 std::string("delete from karuv_share where libid=?1 and file_id in "
                             "(select file_id from karuv_libfiles") +
                     kInRange + ")",
                 libid, old_path, {}, &why)) {
    *err = "清理分享失败";
    return false;
  }
  if (!ExecBelow(db, std::string(kNewFront) + ",status=0,updatetime=?6,share=0,favorite=0" + kInRange, libid, old_path,
                 {old_path, bin_path, now}, &why)) {
    *err = "更新数据失败";
    return false;
  }
  return true;
}

bool LibraryIdsBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id, std::vector<int64_t>* out,
                     std::string* err) {
  return WalkBelow(
      db, LibraryScope(libid), folder_file_id,
      [&](const Files& row, int64_t, std::string*) {
        out->push_back(row.id);
        return true;
      },
      err);
}

}  // namespace karuv::catalogue
