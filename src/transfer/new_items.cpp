/*
 * Adds one item to a drive and supplies the checks callers need beforehand. RecordNewItem takes
 * the drive's lock, checks the parent, the name and, on request, the capacity, then runs the
 * caller's storage step and inserts the row. The stored bytes and the row are tied together by the
 * undo step, which runs when the row can't be committed. FileRowFor prepares a row whose path and
 * depth RecordNewItem fills from the parent.
 */
#include "transfer/new_items.h"

#include <charconv>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "core/log.h"
#include "core/tables.h"
#include "db/database.h"
#include "transfer/chunks.h"

namespace karuv::transfer {

// Uses the uid of the drive's row, so this overload and the one taking bare ids name the same
// directory for the same drive.
std::string DriveChunkDir(const storage::DriveContext& ctx, std::string_view p_file_id,
                          std::string_view hash, std::string_view name) {
  return DriveChunkDir(ctx.drive.uid, ctx.drive.id, p_file_id, hash, name);
}

std::string DriveChunkDir(int64_t user_id, int64_t drive_id, std::string_view p_file_id,
                          std::string_view hash, std::string_view name) {
  return ChunkDir({std::to_string(user_id), std::to_string(drive_id), p_file_id, hash, name});
}

bool ParseFileSize(std::string_view text, int64_t* out) {
  // from_chars accepts a minus sign, so the first character must be a digit: "-5" and "-0" stop
  // here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12a" parses as 12 but leaves ptr before the end, and a number past 64 bits sets ec; both fail
  // with *out untouched.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

bool HasRoom(const storage::DriveContext& ctx, int64_t size) {
  const int64_t used = db::GetHasUseed(ctx.user_id(), std::to_string(ctx.drive.id));
  int64_t total = 0;
  // With capacity 100 and 60 used, a size of 40 passes and 41 fails. A sum that overflows counts
  // as no room, since a wrapped negative total would pass the comparison.
  return !__builtin_add_overflow(used, size, &total) && total <= ctx.drive.capacity;
}

bool ReadParentFolder(SQLite::Database& db, const storage::DriveContext& ctx,
                      const std::string& p_file_id, ParentFolder* out) {
  *out = ParentFolder{};
  // The root has no row to look up: it keeps path "" and deep 0, so a child "a" gets path "/a" and
  // deep 1.
  if (p_file_id == "root") return true;
  try {
    SQLite::Statement st(db,
                         "select path,deep from karuv_files where uid=? and drive_id=? and "
                         "file_id=? and type='folder' and status=1 limit 1");
    db::BindAll(st, {ctx.drive.uid, ctx.drive.id, p_file_id});
    if (!st.executeStep()) return false;
    out->path = st.getColumn(0).getString();
    out->deep = st.getColumn(1).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    // A database error is logged but looks to the caller like a missing parent.
    core::LogLine(std::string("获取数据失败: ") + e.what());
    return false;
  }
}

bool NameTaken(SQLite::Database& db, const storage::DriveContext& ctx,
               const std::string& p_file_id, const std::string& name) {
  return catalogue::NameTaken(db, ctx.drive.uid, ctx.drive.id, "p_file_id=?", {p_file_id}, name);
}

NewRow FileRowFor(std::string_view p_file_id, std::string_view name) {
  NewRow row;
  row.p_file_id = p_file_id;
  row.name = name;
  row.file_extension = catalogue::ExtensionOf(name);
  // Category and content type are looked up by the extension, so it has to be set first.
  row.category = core::GetCategory(row.file_extension);
  row.content_type = core::GetContentType(row.file_extension);
  row.content_hash_name = "sha1";
  return row;
}

namespace {

// Status is the literal 1 among the placeholders, so the bound values skip that column. It is the
// status ReadParentFolder asks for, which lets a new folder take children once committed.
bool InsertRow(SQLite::Database& db, const storage::DriveContext& ctx, const NewRow& r,
               std::string* err) {
  const int64_t now = catalogue::NowSeconds();
  return db::Exec(db,
                  "insert into karuv_files (uid,drive_id,file_id,p_file_id,name,file_extension,"
                  "addtime,updatetime,status,category,content_hash,content_hash_name,"
                  "content_type,size,type,labels,path,deep,object) "
                  "values (?,?,?,?,?,?,?,?,1,?,?,?,?,?,?,?,?,?,?)",
                  {ctx.drive.uid, ctx.drive.id, r.file_id, r.p_file_id, r.name, r.file_extension,
                   now, now, r.category, r.content_hash, r.content_hash_name, r.content_type,
                   r.size, r.type, r.labels, r.path, r.deep, r.object},
                  err);
}

}  // namespace

bool RecordNewItem(const storage::DriveContext& ctx, NewRow* row, const RecordTexts& texts,
                   const PlaceStep& place, const UndoStep& undo, std::string* msg) {
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  catalogue::TreeEdit edit(db, ctx, catalogue::TreeEdit::kLockOnly);
  ParentFolder parent;
  if (!ReadParentFolder(db, ctx, row->p_file_id, &parent)) {
    *msg = kErrParent;
    return false;
  }
  if (NameTaken(db, ctx, row->p_file_id, row->name)) {
    *msg = texts.clash;
    return false;
  }
  // Every write of the drive's rows holds its lock, so the sum stays true
  // until the insert commits.
  if (texts.weigh && !HasRoom(ctx, row->size)) {
    *msg = kErrCapacity;
    return false;
  }
  row->path = parent.path + "/" + row->name;
  row->deep = parent.deep + 1;
  // A failing place ends the edit without undo, so it must clean up after itself and set msg. Path
  // is already built here; a place that changed the name would leave the two apart.
  if (place && !place(parent, row, msg)) return false;
  std::string err;
  // Begin waits until place is done, so the storage step runs under the drive's lock but before
  // the transaction.
  bool ok = edit.Begin();
  if (!ok) err = "begin failed";
  ok = ok && InsertRow(db, ctx, *row, &err) && edit.Commit(&err);
  if (!ok) {
    edit.Abort();
    core::LogLine(std::string(texts.insert) + ": " + err);
    // Also runs when Begin or Commit fails, and gets the row as place filled it, so it can find
    // the stored object.
    if (undo) undo(*row);
    *msg = texts.insert;
    if (texts.with_db_error) *msg += err;
    return false;
  }
  return true;
}

}  // namespace karuv::transfer
