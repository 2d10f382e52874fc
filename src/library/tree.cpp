#include "library/tree.h"

#include <map>
#include <optional>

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

namespace {

struct Below {
  int64_t id;
  std::string file_id;
  int64_t level;
};

// Everything below the folder with its depth under it, read by the tree.
bool CollectBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
                  std::vector<Below>* out, std::string* err) {
  return catalogue::WalkBelow(
      db, catalogue::LibraryScope(libid), folder_file_id,
      [&](const Files& row, int64_t level, std::string*) {
        out->push_back({row.id, row.file_id, level});
        return true;
      },
      err);
}

// Runs `head` + "(ids)" over the rows in batches, `head_params` bound first;
// with `by_level` one statement per depth, the level's depth bound last of
// the head.
bool UpdateRows(SQLite::Database& db, const std::string& head, std::vector<db::Param> head_params,
                const std::vector<Below>& rows, std::optional<int64_t> base_deep, std::string* err) {
  std::map<int64_t, std::vector<db::Param>> groups;
  for (const Below& b : rows) groups[base_deep ? b.level : 0].emplace_back(b.id);
  for (auto& [level, ids] : groups) {
    std::vector<db::Param> params = head_params;
    if (base_deep) params.emplace_back(*base_deep + level);
    if (!catalogue::ExecInBatches(db, head, params, ids, "", err)) return false;
  }
  return true;
}

// The path's front `from` (a whole leading part) becomes `to`; SQLite counts
// both in characters, as substr does.
constexpr const char* kNewFront = "path=?1||substr(path,length(?2)+1)";
constexpr const char* kHasFront = " and substr(path,1,length(?2))=?2 and id in ";

}  // namespace

bool RenameBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
                 const std::string& old_path, const std::string& new_path, std::string* err) {
  std::vector<Below> rows;
  return CollectBelow(db, libid, folder_file_id, &rows, err) &&
         UpdateRows(db,
                    std::string("update karuv_libfiles set ") + kNewFront + " where 1" + kHasFront,
                    {new_path, old_path}, rows, std::nullopt, err);
}

bool MoveBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
               const std::string& old_path, const std::string& new_path, int64_t deep,
               int64_t to_libid, bool live, std::string* err) {
  std::vector<Below> rows;
  std::string why;
  // Live rows below a live folder keep status and library on a move; only
  // what comes back from the bin, maybe into another library, takes them.
  const bool restore = to_libid != libid || !live;
  if (!CollectBelow(db, libid, folder_file_id, &rows, &why) ||
      !UpdateRows(db,
                  std::string("update karuv_libfiles set ") + kNewFront +
                      (restore ? ",status=1,libid=?3,deep=?4" : ",deep=?3") + " where 1" + kHasFront,
                  restore ? std::vector<db::Param>{new_path, old_path, to_libid}
                          : std::vector<db::Param>{new_path, old_path},
                  rows, deep, &why)) {
    *err = "更新数据失败";
    return false;
  }
  return true;
}

bool TrashBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id,
                const std::string& old_path, const std::string& bin_path, int64_t now,
                std::string* err) {
  std::vector<Below> rows;
  std::string why;
  if (!CollectBelow(db, libid, folder_file_id, &rows, &why) ||
      !UpdateRows(db,
                  std::string("update karuv_libfiles set ") + kNewFront +
                      ",status=0,updatetime=?3,share=0,favorite=0 where 1" + kHasFront,
                  {bin_path, old_path, now}, rows, std::nullopt, &why)) {
    *err = "更新数据失败";
    return false;
  }
  std::vector<db::Param> ids;
  for (const Below& b : rows) ids.emplace_back(b.file_id);
  if (!catalogue::ExecInBatches(db, "delete from karuv_share where libid=? and file_id in ",
                                {libid}, ids, "", &why)) {
    *err = "清理分享失败";
    return false;
  }
  return true;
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
