#include "catalogue/trash.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/rows.h"
#include "core/local_time.h"
#include "core/log.h"
#include "storage/backend.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"
#include "storage/writes.h"

namespace karuv::catalogue {

namespace json = boost::json;

namespace {

using http::Refuse;

storage::Kind KindOfDrive(const storage::DriveContext& ctx) { return storage::KindOf(ctx.kind()); }

std::vector<storage::FileRow> ToFileRows(const std::vector<Files>& rows) {
  std::vector<storage::FileRow> out;
  out.reserve(rows.size());
  for (const Files& f : rows) out.push_back(ToFileRow(f));
  return out;
}

// Deletes the rows by id in the edit's transaction, in batches, and ends
// the edit.
bool DeleteRows(TreeEdit& edit, const std::vector<int64_t>& ids, std::string* err) {
  if (ids.empty()) return edit.Commit(err);
  std::vector<db::Param> list(ids.begin(), ids.end());
  if (!edit.Begin()) {
    *err = kErrTxnBegin;
    return false;
  }
  return catalogue::DeleteRows(edit.db(), DriveScope(edit.ctx().drive.uid, edit.ctx().drive.id), list, err) &&
         edit.Commit(err);
}

// Delete for good of `rows` (chosen trash items, or every top-level trash
// item): the rows of the items and of all below them in one transaction,
// then their content (local disk, OneDrive batches, object-store batches),
// so that a kill in between leaves content without a row, never a row
// without content; the edit journal removes local content at the next start.
// Runs under `edit`, a kLockOnly edit made before `rows` were read.
http::Reply DeleteForGoodRows(TreeEdit& edit, const storage::DriveContext& ctx, const std::vector<Files>& rows,
                              bool print_folders, std::string_view success) {
  SQLite::Database& db = edit.db();
  const storage::Kind kind = KindOfDrive(ctx);
  std::unordered_set<int64_t> seen;
  std::vector<int64_t> ids;
  std::string err;

  if (storage::OnServerDisk(kind) || storage::DeletesFileByFile(kind)) {
    // Item by item: on a local drive an item whose disk path is refused ends
    // the request, and what was chosen before it goes.
    std::vector<Files> upyun_files;
    std::vector<JournalEntry> removals;
    std::string failure;
    for (const Files& row : rows) {
      if (!seen.insert(row.id).second) continue;
      if (storage::OnServerDisk(kind)) {
        std::optional<std::string> disk = storage::local::ItemDiskPath(ctx.policy_path(), ctx.user_id(), row.path);
        if (!disk) {
          core::LogLine("删除文件失败: refused path " + row.path);
          failure = "删除文件失败";
          break;
        }
        removals.push_back(JournalEntry::Removal(row.file_id, *disk));
      } else if (!row.IsFolder()) {
        upyun_files.push_back(row);
      }
      ids.push_back(row.id);
      if (!row.IsFolder()) continue;
      std::vector<Files> below;
      const bool walked = CollectBelow(db, ctx, row, false, &below, &seen, &err);
      for (const Files& b : below) {
        ids.push_back(b.id);
        if (storage::DeletesFileByFile(kind) && !b.IsFolder()) upyun_files.push_back(b);
      }
      if (!walked) {
        failure = err;
        break;
      }
    }
    if (!edit.RemoveOnCommit(removals, &err)) return Refuse("删除文件失败");
    if (!DeleteRows(edit, ids, &err)) return Refuse("删除数据失败");
    if (!edit.removed_all() && failure.empty()) failure = "删除文件失败";
    if (!upyun_files.empty()) {
      auto be = std::make_shared<storage::Backend>();
      if (storage::Backend::Open(ctx, storage::Use::kRequest, be.get(), &err)) {
        std::vector<storage::FileRow> files = ToFileRows(upyun_files);
        storage::RunInBackground([be, files] { storage::DeleteForGood(*be, {}, files); });
      }
    }
    if (!failure.empty()) return Refuse(failure);
    return http::Msg(1, success);
  }

  // OneDrive and the object stores: the lists first, then batches.
  std::vector<Files> chosen;
  std::vector<Files> ordered;  // each chosen item, then what lies below it
  for (const Files& row : rows) {
    if (!seen.insert(row.id).second) continue;
    chosen.push_back(row);
    ordered.push_back(row);
    if (!row.IsFolder()) continue;
    if (!CollectBelow(db, ctx, row, print_folders, &ordered, &seen, &err)) {
      core::PrintLine(err);
    }
  }
  for (const Files& f : ordered) ids.push_back(f.id);

  storage::Backend be;
  if (!storage::Backend::Open(ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  // Still under the lock: nothing new takes the trash names meanwhile.
  edit.OnCommit([&] {
    if (storage::KeepsTreeByPath(kind)) {
      // Deleting a folder deletes what is in it.
      storage::DeleteForGood(be, ToFileRows(chosen), {});
    } else if (storage::IsObjectStore(kind)) {
      // Every file's key, in the order collected.
      storage::DeleteForGood(be, {}, ToFileRows(ordered));
    }
  });
  if (!DeleteRows(edit, ids, &err)) return Refuse("删除数据失败");
  return http::Msg(1, success);
}

// fileids and driveid of the delete bodies; a refusal when they do not fit.
std::optional<http::Reply> ReadDeleteBody(http::Request& req, std::vector<std::string>* ids,
                                          storage::DriveContext* ctx) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, kMsgBindFailed, 400);
  if (!http::TextList(body, "fileids", ids) || ids->empty()) return Refuse("参数错误");
  DriveIdArg drive;
  std::string err = storage::kErrDriveContext;
  if (!ReadDriveIdArg(body, "driveid", &drive) || !storage::ReadDriveContext(drive.text, req.user_id, ctx, &err)) {
    return Refuse(err);
  }
  return std::nullopt;
}

// Every id must name a row of the caller's drive: an id of another drive or
// user, or of nothing, would otherwise be answered as deleted.
bool AllFound(const std::vector<std::string>& file_ids, const std::vector<Files>& rows) {
  std::unordered_set<std::string> found;
  for (const Files& row : rows) found.insert(row.file_id);
  return std::all_of(file_ids.begin(), file_ids.end(), [&](const std::string& id) { return found.count(id) > 0; });
}

}  // namespace

bool TrashBelow(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& folder_file_id,
                const std::string& old_path, const std::string& trash_path, int64_t now, std::string* err) {
  const bool onedrive = storage::ObjectIsItemPath(ctx);
  return WalkBelow(
      db, ctx.drive.uid, ctx.drive.id, folder_file_id,
      [&](const Files& row, int64_t, std::string* e) {
        const std::string path = ReplaceFirst(row.path, old_path, trash_path);
        const std::string object = onedrive ? storage::ItemPath(ctx.policy_path(), ctx.user_id(), path) : row.object;
        std::string why;
        if (!TrashRowBelow(db, DriveScope(ctx.drive.uid, ctx.drive.id), row.id, path, object, now, &why)) {
          *e = "更新数据失败";
          return false;
        }
        if (!db::Exec(db, "delete from karuv_share where uid=? and drive_id=? and file_id=?",
                      {row.uid, row.drive_id, row.file_id}, &why)) {
          *e = "清理分享失败";
          return false;
        }
        return true;
      },
      err);
}

bool CollectBelow(SQLite::Database& db, const storage::DriveContext& ctx, const Files& folder, bool print,
                  std::vector<Files>* out, std::unordered_set<int64_t>* seen, std::string* err) {
  if (print) core::PrintLine(folder.file_id);
  return WalkBelow(
      db, ctx.drive.uid, ctx.drive.id, folder.file_id,
      [&](const Files& row, int64_t, std::string*) {
        if (!seen->insert(row.id).second) return true;
        if (print && row.IsFolder()) core::PrintLine(row.file_id);
        out->push_back(row);
        return true;
      },
      err);
}

std::string ForGoodRefusal(const std::vector<Files>& rows) {
  std::string refusal;
  for (const Files& row : rows) {
    if (row.path.empty() || row.path == "/") {
      refusal = "文件路径错误";
    } else if (row.p_file_id != "trash" && row.status != "0") {
      refusal = "文件不在回收站中";
    }
  }
  return refusal;
}

http::Reply DeleteFiles(http::Request& req) {
  std::vector<std::string> file_ids;
  storage::DriveContext ctx;
  if (std::optional<http::Reply> refused = ReadDeleteBody(req, &file_ids, &ctx)) {
    return std::move(*refused);
  }
  const int64_t uid = ctx.drive.uid;
  const int64_t did = ctx.drive.id;
  const storage::Kind kind = KindOfDrive(ctx);

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  TreeEdit edit(db, ctx, TreeEdit::kLockOnly);
  std::vector<Files> rows;
  std::string err;
  if (!ReadRowsByFileIds(db, uid, did, file_ids, "", &rows, &err) || !AllFound(file_ids, rows)) {
    return Refuse("信息错误");
  }

  std::shared_ptr<storage::Backend> be;
  if (storage::ObjectIsItemPath(kind)) {
    be = std::make_shared<storage::Backend>();
    if (!storage::Backend::Open(ctx, storage::Use::kRequest, be.get(), &err)) return Refuse(err);
  }

  if (!edit.Begin()) return Refuse(kErrTxnBegin);
  for (const Files& row : rows) {
    const int64_t now = core::UnixNow();
    // Items trashed earlier in this request count; so does the item itself
    // when it already sits at the top of the trash.
    const std::string name = FreeName(row.name, row.file_extension, row.IsFolder(), now, [&](const std::string& n) {
      return NameTaken(db, uid, did, "status=0 and deep=0", {}, n);
    });
    const std::string trash_path = "/trash/" + name;
    const storage::FileRow file_row = ToFileRow(row);
    if (storage::OnServerDisk(kind)) {
      if (!edit.MoveToTrash(file_row, name, &err)) return Refuse(err);
    } else if (be) {
      edit.AfterCommit([be, file_row, name] {
        std::string why;
        std::string object;
        if (!storage::OneDriveMoveToTrash(*be, file_row, name, &object, &why) ||
            !SetObject(file_row.id, object, &why)) {
          core::LogLine("OneDrive 移入回收站失败 " + file_row.object + ": " + why);
        }
      });
    }
    if (!TrashRow(db, DriveScope(ctx.drive.uid, ctx.drive.id), row.id, name, trash_path, now, &err)) {
      return Refuse("更新数据库失败");
    }
    if (!db::Exec(db, "delete from karuv_share where uid=? and drive_id=? and file_id=?", {uid, did, row.file_id},
                  &err)) {
      return Refuse("清理分享失败");
    }
    if (row.IsFolder() && !TrashBelow(db, ctx, row.file_id, row.path, trash_path, now, &err)) {
      return Refuse(err);
    }
  }
  if (!edit.Commit(&err)) return Refuse(err);
  return http::Msg(1, "删除成功");
}

http::Reply TrueDeleteFiles(http::Request& req) {
  std::vector<std::string> file_ids;
  storage::DriveContext ctx;
  if (std::optional<http::Reply> refused = ReadDeleteBody(req, &file_ids, &ctx)) {
    return std::move(*refused);
  }
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  TreeEdit edit(db, ctx, TreeEdit::kLockOnly);
  std::vector<Files> rows;
  std::string err;
  if (!ReadRowsByFileIds(db, ctx.drive.uid, ctx.drive.id, file_ids, "", &rows, &err) || !AllFound(file_ids, rows)) {
    return Refuse("信息错误");
  }
  const std::string refusal = ForGoodRefusal(rows);
  if (!refusal.empty()) return Refuse(refusal);
  return DeleteForGoodRows(edit, ctx, rows, true, "删除成功");
}

http::Reply ClearTrash(http::Request& req) {
  std::string driveid;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"driveid", &driveid}})) {
    return http::Msg(-1, kMsgBindFailed, 400);
  }
  if (driveid.empty()) return Refuse("参数错误");
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(driveid, req.user_id, &ctx, &err)) return Refuse(err);

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  TreeEdit edit(db, ctx, TreeEdit::kLockOnly);
  std::vector<Files> rows;
  try {
    SQLite::Statement st(db, std::string("select ") + kEditColumns +
                                 " from karuv_files where uid=? and drive_id=? and "
                                 "p_file_id='trash' and status=0 and path<>'' and path<>'/' "
                                 "order by id");
    db::BindAll(st, {ctx.drive.uid, ctx.drive.id});
    while (st.executeStep()) rows.push_back(FilesFromRow(st));
  } catch (const SQLite::Exception&) {
    return Refuse("信息错误");
  }
  return DeleteForGoodRows(edit, ctx, rows, false, "清空回收站成功");
}

}  // namespace karuv::catalogue
