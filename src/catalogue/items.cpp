/*
 * Adds a row to a drive's or a library's table and decides beforehand whether it may go there. A
 * parent is looked up first, and the new row's path and depth are built from it; the name columns
 * come from the name and type. Capacity is weighed from the drive's stored usage, either for one
 * write or for a run of writes in one edit. For a drive, the whole sequence runs under the edit's
 * lock, with the storage step between the checks and the insert.
 */
#include "catalogue/items.h"

#include <algorithm>

#include "catalogue/edit.h"
#include "catalogue/files.h"
#include "core/check.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "db/database.h"

namespace karuv::catalogue {

namespace {

bool IsLibrary(const TreeScope& scope) { return std::string_view(scope.table) == "karuv_libfiles"; }

// `where` is glued on after the scope's owner condition, so it must open with " and" and hold one
// "?": the key is bound last, after the scope's own parameters. An engine error is logged and
// answered like a row that isn't there.
bool ReadParentRow(SQLite::Database& db, const TreeScope& scope, std::string_view where, const db::Param& key,
                   ParentFolder* out) {
  try {
    db::Stmt st(db, std::string("select file_id,path,deep from ") + scope.table + " where " + scope.owner +
                        std::string(where) + " limit 1");
    std::vector<db::Param> params = scope.params;
    params.push_back(key);
    db::BindAll(st.get(), params);
    if (!st->executeStep()) return false;
    out->file_id = st->getColumn(0).getString();
    out->path = st->getColumn(1).getString();
    out->deep = st->getColumn(2).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("获取数据失败: ") + e.what());
    return false;
  }
}

}  // namespace

bool ReadParent(SQLite::Database& db, const TreeScope& scope, const std::string& p_file_id, ParentFolder* out) {
  *out = ParentFolder{};
  // The root has no row to look up; a default ParentFolder already describes it.
  if (p_file_id == "root") return true;
  return ReadParentRow(db, scope, " and file_id=? and type='folder' and status=1", p_file_id, out);
}

bool ReadParentAt(SQLite::Database& db, const TreeScope& scope, const std::string& path, ParentFolder* out) {
  *out = ParentFolder{};
  if (path.empty()) return true;
  return ReadParentRow(db, scope, " and path=?", path, out);
}

void DeriveNameColumns(NewItem* item) {
  item->named = true;
  if (item->IsFolder()) {
    // Cleared rather than left alone, so that an item turned into a folder keeps nothing from an
    // earlier file name.
    item->file_extension.clear();
    item->category.clear();
    item->content_type.clear();
    item->content_hash_name.clear();
    return;
  }
  item->file_extension = ExtensionOf(item->name);
  item->category = core::GetCategory(item->file_extension);
  item->content_type = core::GetContentType(item->file_extension);
  item->content_hash_name = "sha1";
}

NewItem FileItem(std::string_view p_file_id, std::string_view name) {
  NewItem item;
  item.p_file_id = p_file_id;
  item.name = name;
  DeriveNameColumns(&item);
  return item;
}

bool HasRoom(const storage::DriveContext& ctx, int64_t size) {
  const int64_t used = db::GetHasUseed(ctx.user_id(), std::to_string(ctx.drive.id));
  int64_t total = 0;
  // A sum past int64 counts as no room. With 900 used of 1000, a size of 100 passes and 101 fails.
  return !__builtin_add_overflow(used, size, &total) && total <= ctx.drive.capacity;
}

bool HasRoomToReplace(const storage::DriveContext& ctx, int64_t old_size, int64_t new_size) {
  old_size = std::max<int64_t>(old_size, 0);
  // A write that doesn't grow passes before usage is read, even on a drive already over its
  // capacity.
  return new_size <= old_size || HasRoom(ctx, new_size - old_size);
}

namespace {

// A negative old size counts as 0: -1 to 50 grows by 50, while 100 to 30 gives -70.
int64_t Growth(int64_t old_size, int64_t new_size) { return new_size - std::max<int64_t>(old_size, 0); }

}  // namespace

// Counts nothing itself, so Count must follow for each row written. With 30 grown so far,
// replacing 100 bytes by 150 asks HasRoom for 80.
bool EditWeighing::Fits(int64_t old_size, int64_t new_size) const {
  const int64_t growth = Growth(old_size, new_size);
  int64_t total = 0;
  return growth <= 0 || (!__builtin_add_overflow(grown_, growth, &total) && HasRoom(ctx_, total));
}

void EditWeighing::Count(int64_t old_size, int64_t new_size) {
  const int64_t growth = Growth(old_size, new_size);
  // On overflow the builtin leaves a wrapped sum in `grown_`; pinned at the maximum, it makes any
  // later growth overflow in Fits and be refused.
  if (growth > 0 && __builtin_add_overflow(grown_, growth, &grown_)) grown_ = INT64_MAX;
}

bool AddItem(SQLite::Database& db, const TreeScope& scope, const ParentFolder& parent, NewItem* item,
             std::string* err) {
  KARUV_CHECK(InEditOf(scope), "a new row outside the edit of its drive or library");
  if (!item->named) DeriveNameColumns(item);
  item->p_file_id = parent.file_id;
  // Below the root, "a.txt" becomes "/a.txt" at depth 1, as the root's path is empty and its depth
  // 0.
  item->path = parent.path + "/" + item->name;
  item->deep = parent.deep + 1;
  // A drive's rows are its owner's; a library's name who added them.
  const bool library = IsLibrary(scope);
  const db::Param uid = library ? db::Param(item->uid) : scope.params.at(0);
  const db::Param owner = library ? scope.params.at(0) : scope.params.at(1);
  const int64_t now = core::UnixNow();
  return db::Exec(db,
                  std::string("insert into ") + scope.table + " (uid," + (library ? "libid" : "drive_id") +
                      ",file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,"
                      "content_hash,content_hash_name,content_type,size,type,labels,path,deep,object) "
                      "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  {uid, owner, item->file_id, item->p_file_id, item->name, item->file_extension, now, now, item->status,
                   item->category, item->content_hash, item->content_hash_name, item->content_type, item->size,
                   item->type, item->labels, item->path, item->deep, item->object},
                  err);
}

bool RecordNewItem(const storage::DriveContext& ctx, NewItem* row, const RecordTexts& texts, const PlaceStep& place,
                   const UndoStep& undo, std::string* msg) {
  // Stays empty without a `place`, since RecordNewItemWith tests it before calling; a wrapper
  // around an empty function would throw.
  PlaceInEdit in_edit;
  if (place) {
    in_edit = [&](TreeEdit&, const ParentFolder& parent, NewItem* r, std::string* m) { return place(parent, r, m); };
  }
  return RecordNewItemWith(ctx, row, texts, in_edit, undo, msg);
}

bool RecordNewItemWith(const storage::DriveContext& ctx, NewItem* row, const RecordTexts& texts,
                       const PlaceInEdit& place, const UndoStep& undo, std::string* msg) {
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  TreeEdit edit(db, ctx, TreeEdit::kLockOnly);
  const TreeScope scope = DriveScope(ctx.drive.uid, ctx.drive.id);
  ParentFolder parent;
  if (!ReadParent(db, scope, row->p_file_id, &parent)) {
    *msg = kErrParent;
    return false;
  }
  if (NameTaken(db, scope, "p_file_id=?", {row->p_file_id}, row->name)) {
    *msg = texts.clash;
    return false;
  }
  // Every write of the drive's rows holds its lock, so the sum stays true
  // until the insert commits.
  if (texts.weigh && !HasRoom(ctx, row->size)) {
    *msg = kErrCapacity;
    return false;
  }
  // Set ahead of `place` so the step can read them; AddItem derives them again from the row's
  // name.
  row->path = parent.path + "/" + row->name;
  row->deep = parent.deep + 1;
  // `undo` doesn't run here: a failing step must take back its own work.
  if (place && !place(edit, parent, row, msg)) return false;
  std::string err;
  bool ok = edit.Begin();
  if (!ok) err = edit.begin_error();
  // The chain stops at the first failure, so `err` holds that step's text for the log, while the
  // reply gets the fixed one.
  ok = ok && AddItem(db, scope, parent, row, &err) && edit.Commit(&err);
  if (!ok) {
    edit.Abort();
    core::LogLine(std::string(texts.insert) + ": " + err);
    if (undo) undo(*row);
    *msg = texts.insert;
    return false;
  }
  return true;
}

}  // namespace karuv::catalogue
