#include "library/tree.h"

#include "catalogue/edits_common.h"
#include "db/database.h"

namespace karuv::library {

using catalogue::Files;

bool ReadParent(SQLite::Database& db, int64_t libid, const std::string& p_file_id,
                ParentFolder* out) {
  *out = ParentFolder{};
  if (p_file_id == "root") return true;
  std::vector<Files> rows;
  std::string err;
  if (!catalogue::ReadRowsByFileIds(db, catalogue::LibraryScope(libid), {p_file_id},
                                    "status=1 and type='folder'", &rows, &err) ||
      rows.empty()) {
    return false;
  }
  out->path = rows.front().path;
  out->deep = rows.front().deep;
  return true;
}

bool RenameBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
                 const std::string& new_name, int64_t deep, std::string* err) {
  return catalogue::WalkBelow(
      db, catalogue::LibraryScope(libid), folder_file_id,
      [&](const Files& row, int64_t, std::string* e) {
        std::string path;
        if (!catalogue::ReplacePathElement(row.path, deep, new_name, &path)) {
          *e = "路径不符: " + row.path;
          return false;
        }
        return db::Exec(db, "update karuv_libfiles set path=? where id=?", {path, row.id}, e);
      },
      err);
}

bool MoveBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
               const std::string& old_path, const std::string& new_path, int64_t deep,
               int64_t to_libid, std::string* err) {
  return catalogue::WalkBelow(
      db, catalogue::LibraryScope(libid), folder_file_id,
      [&](const Files& row, int64_t level, std::string* e) {
        std::string why;
        if (!db::Exec(db, "update karuv_libfiles set path=?,deep=?,status=1,libid=? where id=?",
                      {catalogue::ReplaceFirst(row.path, old_path, new_path), deep + level,
                       to_libid, row.id},
                      &why)) {
          *e = "更新数据失败";
          return false;
        }
        return true;
      },
      err);
}

bool TrashBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
                const std::string& old_path, const std::string& bin_path, int64_t now,
                std::string* err) {
  return catalogue::WalkBelow(
      db, catalogue::LibraryScope(libid), folder_file_id,
      [&](const Files& row, int64_t, std::string* e) {
        std::string why;
        if (!db::Exec(db,
                      "update karuv_libfiles set status=0,updatetime=?,path=?,share=0,favorite=0 "
                      "where id=?",
                      {now, catalogue::ReplaceFirst(row.path, old_path, bin_path), row.id}, &why)) {
          *e = "更新数据失败";
          return false;
        }
        if (!db::Exec(db, "delete from karuv_share where libid=? and file_id=?",
                      {libid, row.file_id}, &why)) {
          *e = "清理分享失败";
          return false;
        }
        return true;
      },
      err);
}

bool IdsBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
              std::vector<int64_t>* out, std::string* err) {
  return catalogue::WalkBelow(
      db, catalogue::LibraryScope(libid), folder_file_id,
      [&](const Files& row, int64_t, std::string*) {
        out->push_back(row.id);
        return true;
      },
      err);
}

}  // namespace karuv::library
