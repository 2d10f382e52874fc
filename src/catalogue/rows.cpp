/*
 * Builds and runs the update and delete statements for item rows. The table name and owner
 * condition come from the caller's TreeScope and are spliced into the SQL text, while row values
 * travel as bound parameters, so each parameter list must follow the order of the question marks.
 * Callers that write under a scope are expected to hold its edit already, since nothing here takes
 * it. Long id lists go through ExecInBatches. Failure comes back as false.
 */
#include "catalogue/rows.h"

#include "catalogue/items.h"
#include "core/check.h"
#include "core/local_time.h"

namespace karuv::catalogue {

namespace {

// A table name cannot be bound as a value, so the share code writers compare it with this fixed
// list before splicing it into their SQL.
bool IsItemTable(std::string_view table) { return table == "karuv_files" || table == "karuv_libfiles"; }

bool WrongTable(std::string* err) {
  *err = "no item table";
  return false;
}

}  // namespace

// Deletes just the ids listed: rows below a folder stay unless the caller lists them too. The ids
// are row ids, not file ids, and the scope's owner condition is not added.
bool DeleteRows(SQLite::Database& db, const TreeScope& scope, const std::vector<db::Param>& ids, std::string* err) {
  KARUV_CHECK(InEditOf(scope), "rows written outside the edit of their drive or library");
  return ExecInBatches(db, std::string("delete from ") + scope.table + " where id in ", {}, ids, "", err);
}

bool DeleteDriveRows(SQLite::Database& db, const db::Param& uid, const db::Param& drive_id, std::string* err) {
  return db::Exec(db, "delete from karuv_files where drive_id=? and uid=?", {drive_id, uid}, err);
}

bool DeleteLibraryRows(SQLite::Database& db, const std::vector<db::Param>& libids, std::string* err) {
  return ExecInBatches(db, "delete from karuv_libfiles where libid in ", {}, libids, "", err);
}

// `id` picks the row and `file_id` is the text id stored in it. An empty `file_id` leaves the
// stored one as it is.
bool SetContent(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& hash, int64_t size,
                std::string* err, const std::string& file_id) {
  KARUV_CHECK(InEditOf(scope), "rows written outside the edit of their drive or library");
  const std::string table = scope.table;
  if (!file_id.empty()) {
    return db::Exec(db, "update " + table + " set file_id=?,updatetime=?,content_hash=?,size=? where id=?",
                    {file_id, core::UnixNow(), hash, size, id}, err);
  }
  return db::Exec(db, "update " + table + " set updatetime=?,content_hash=?,size=? where id=?",
                  {core::UnixNow(), hash, size, id}, err);
}

bool SetObject(int64_t id, const std::string& object, std::string* err) {
  return db::Exec("update karuv_files set object=? where id=?", {object, id}, err);
}

namespace {

// Values of `where` are bound last, after those of the set clause. With `libid` 7 and the key id
// 42 the sixth value is 7 and the seventh 42; `restore` adds SQL text but no value.
bool Place(SQLite::Database& db, const TreeScope& scope, std::string_view where, std::vector<db::Param> keys,
           const RowPlace& at, std::string* err) {
  KARUV_CHECK(InEditOf(scope), "rows written outside the edit of their drive or library");
  std::string sql = std::string("update ") + scope.table + " set p_file_id=?,updatetime=?,path=?,name=?,deep=?" +
                    (at.restore ? ",status=1,origin_p_file_id=NULL" : "") + (at.libid ? ",libid=?" : "") + " where " +
                    std::string(where);
  std::vector<db::Param> params{at.p_file_id, core::UnixNow(), at.path, at.name, at.deep};
  if (at.libid) params.emplace_back(*at.libid);
  for (db::Param& k : keys) params.push_back(std::move(k));
  return db::Exec(db, sql, params, err);
}

}  // namespace

bool PlaceRow(SQLite::Database& db, const TreeScope& scope, int64_t id, const RowPlace& at, std::string* err) {
  return Place(db, scope, "id=?", {id}, at, err);
}

bool PlaceRowsAt(SQLite::Database& db, const TreeScope& scope, const std::string& path, const RowPlace& at,
                 std::string* err) {
  // The owner condition stands before "path=?", so its values must lead the keys.
  std::vector<db::Param> keys = scope.params;
  keys.emplace_back(path);
  return Place(db, scope, std::string(scope.owner) + " and path=?", std::move(keys), at, err);
}

bool RenameRow(SQLite::Database& db, const TreeScope& scope, const Files& item, const std::string& name,
               const std::string& new_path, std::string* err) {
  KARUV_CHECK(InEditOf(scope), "rows written outside the edit of their drive or library");
  // A scratch item, never inserted: it carries the new name and the row's type into
  // DeriveNameColumns, which fills the category and extension written below.
  NewItem named;
  named.name = name;
  named.type = item.type;
  DeriveNameColumns(&named);
  return db::Exec(
      db,
      std::string("update ") + scope.table + " set name=?,updatetime=?,path=?,category=?,file_extension=? where id=?",
      {name, core::UnixNow(), new_path, named.category, named.file_extension, item.id}, err);
}

// SQL evaluates the CASE on the row as it was before the update. A row with parent "f1" gets
// origin "f1" and parent "trash"; a second call finds parent "trash" and keeps "f1".
bool TrashRow(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& name,
              const std::string& bin_path, int64_t now, std::string* err) {
  return db::Exec(db,
                  std::string("update ") + scope.table +
                      " set status=0,updatetime=?,name=?,path=?,deep=0,share=0,favorite=0,"
                      // An item moved within the trash keeps the folder it
                      // first left.
                      "origin_p_file_id=CASE WHEN p_file_id='trash' THEN origin_p_file_id "
                      "ELSE p_file_id END,p_file_id='trash' where id=?",
                  {now, name, bin_path, id}, err);
}

// Parent, name and depth are not written, so the row stays linked to its own folder inside the
// trashed tree.
bool TrashRowBelow(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& path,
                   const std::string& object, int64_t now, std::string* err) {
  return db::Exec(
      db,
      std::string("update ") + scope.table + " set status=0,updatetime=?,path=?,share=0,favorite=0,object=? where id=?",
      {now, path, object, id}, err);
}

bool SetBelow(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& path,
              std::optional<int64_t> deep, const std::string* object, std::string* err) {
  std::string sql = std::string("update ") + scope.table + " set path=?";
  std::vector<db::Param> params{path};
  // Tests presence, not value: a depth of 0 is still written, and it makes the row live.
  if (deep) {
    sql += ",deep=?,status=1";
    params.emplace_back(*deep);
  }
  // Null keeps the stored object, whereas a pointer to an empty string overwrites it.
  if (object != nullptr) {
    sql += ",object=?";
    params.emplace_back(*object);
  }
  params.emplace_back(id);
  return db::Exec(db, sql + " where id=?", params, err);
}

bool MarkFavorite(SQLite::Database& db, const TreeScope& scope, const std::vector<db::Param>& file_ids, bool favorite,
                  std::string* err) {
  // Mark and time fill the set clause, then come the owner's values, then the file ids.
  std::vector<db::Param> head{favorite ? 1 : 0, core::UnixNow()};
  head.insert(head.end(), scope.params.begin(), scope.params.end());
  return ExecInBatches(
      db,
      std::string("update ") + scope.table + " set favorite=?,updatetime=? where " + scope.owner + " and file_id in ",
      head, file_ids, "", err);
}

bool SetShareCode(SQLite::Database& db, std::string_view table, int64_t id, int64_t code, int64_t now,
                  std::string* err) {
  if (!IsItemTable(table)) return WrongTable(err);
  return db::Exec(db, "update " + std::string(table) + " set updatetime=?,share=? where id=?", {now, code, id}, err);
}

// `where` is spliced in front of " and file_id in ", which binds tighter than "or": a condition
// with a top-level "or" has to come in parentheses, or its first half would match rows whatever
// their file id.
bool ResetShareCodes(SQLite::Database& db, std::string_view table, std::string_view where,
                     const std::vector<db::Param>& head, const std::vector<db::Param>& file_ids, std::string* err) {
  if (!IsItemTable(table)) return WrongTable(err);
  std::vector<db::Param> params{core::UnixNow()};
  params.insert(params.end(), head.begin(), head.end());
  return ExecInBatches(
      db, "update " + std::string(table) + " set updatetime=?,share=0 where " + std::string(where) + " and file_id in ",
      params, file_ids, "", err);
}

}  // namespace karuv::catalogue
