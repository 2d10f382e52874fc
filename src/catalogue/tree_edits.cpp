/*
 * Renames, moves and restores items of a drive and sets favourites on them. A tree edit runs its
 * checks first, then begins the transaction, changes the item's row, its content and the rows
 * below it, and commits last, so a refusal on the way returns with nothing committed. Local
 * content changes through the same TreeEdit; OneDrive calls wait in AfterCommit and can only log a
 * failure, as the rows are settled by then. Move and restore share MoveItems, steered by a
 * MoveTexts.
 */
#include "catalogue/tree_edits.h"

#include <memory>
#include <optional>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "catalogue/rows.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "storage/backend.h"
#include "storage/links.h"
#include "storage/writes.h"

namespace karuv::catalogue {

namespace json = boost::json;

namespace {

using http::Refuse;

// The OneDrive client of the drive, made before anything changes.
bool OpenOneDrive(const storage::DriveContext& ctx, std::shared_ptr<storage::Backend>* out, std::string* err) {
  auto be = std::make_shared<storage::Backend>();
  if (!storage::Backend::Open(ctx, storage::Use::kRequest, be.get(), err)) return false;
  *out = std::move(be);
  return true;
}

// The OneDrive item path of a catalogue path of the drive.
std::string OneDriveObject(const storage::DriveContext& ctx, const std::string& path) {
  return storage::ItemPath(ctx.policy_path(), ctx.user_id(), path);
}

// FilesMoveTo and Restore: the same flow with other texts, the trash rows
// as items, and status 1 for what comes back.
struct MoveTexts {
  const char* no_target;     // to_file_id empty
  const char* target_error;  // target folder not found
  const char* disk_error;    // local move failed
  const char* item_filter;   // which rows may be moved
  bool restore;
};

constexpr MoveTexts kMoveTexts{"请选择移入文件夹", "移入文件夹错误", "移动文件失败", "status=1", false};
// The filter takes just the tops of the trash, so an item inside a trashed folder cannot be
// restored on its own.
constexpr MoveTexts kRestoreTexts{"请选择目标文件夹", "目标文件夹错误", "还原文件失败",
                                  "status=0 and p_file_id='trash' and deep=0", true};

// Takes the items one by one, and a failure at one of them refuses the whole request: Commit is
// not reached, so the items before it do not stay moved either.
http::Reply MoveItems(http::Request& req, const MoveTexts& t) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, kMsgBindFailed, 400);
  std::vector<std::string> ids;
  std::string driveid;
  std::string p_file_id;
  std::string to;
  if (!http::TextList(body, "file_ids", &ids) || ids.empty()) return Refuse("参数错误");
  if (!http::Text(body, "driveid", &driveid) || driveid.empty()) return Refuse("参数错误");
  if (t.restore && (!http::Text(body, "p_file_id", &p_file_id) || p_file_id != "trash")) {
    return Refuse("参数错误");
  }
  if (!http::Text(body, "to_file_id", &to) || to.empty()) return Refuse(t.no_target);

  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(driveid, req.user_id, &ctx, &err)) return Refuse(err);
  const int64_t uid = ctx.drive.uid;
  const int64_t did = ctx.drive.id;

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  TreeEdit edit(db, ctx, TreeEdit::kLockOnly);
  std::vector<Files> items;
  if (!ReadRowsByFileIds(db, uid, did, ids, t.item_filter, &items, &err) || items.empty()) {
    return Refuse("文件错误");
  }
  // Trash items all have the parent "trash", so a restore trips this only
  // for that target.
  for (const Files& item : items) {
    if (item.p_file_id == to) return Refuse("不能移动到当前文件夹");
  }

  // The root has no row to read: its path is "" and its depth 0, so an item "a" lands at path "/a"
  // with depth 1.
  std::string target_path;
  int64_t target_deep = 0;
  if (to != "root") {
    std::vector<Files> target;
    if (!ReadRowsByFileIds(db, uid, did, {to}, "status=1 and type='folder'", &target, &err) || target.empty()) {
      return Refuse(t.target_error);
    }
    target_path = target.front().path;
    target_deep = target.front().deep;
  }
  // A restore can skip the subtree check: its target has status 1, while what lies below a trashed
  // folder has status 0.
  if (!t.restore) {
    // A folder never goes into its own subtree.
    for (const Files& item : items) {
      if (!item.IsFolder()) continue;
      // The added "/" keeps siblings apart: with item "/a", target "/a/b" is refused and "/ab" is
      // not. The folder's own path lacks that ending, so its id is compared.
      if (item.file_id == to || target_path.starts_with(item.path + "/")) {
        return Refuse("不能移动到当前文件夹");
      }
    }
  }

  // Stays null unless the drive is OneDrive, and the loop below tells the drives apart by that.
  // Opened before Begin, so a client that cannot be made refuses with nothing to undo.
  std::shared_ptr<storage::Backend> be;
  if (storage::ObjectIsItemPath(ctx) && !OpenOneDrive(ctx, &be, &err)) return Refuse(err);

  if (!edit.Begin()) return Refuse(kErrTxnBegin);
  for (const Files& item : items) {
    // Asked anew for each item: PlaceRow has by then put the earlier ones under the target on this
    // connection, so two items of the same name in one request do not both get it.
    const std::string name =
        FreeName(item.name, item.file_extension, item.IsFolder(), core::UnixNow(),
                 [&](const std::string& n) { return NameTaken(db, uid, did, "p_file_id=?", {to}, n); });
    const std::string new_path = target_path + "/" + name;
    const storage::FileRow row = ToFileRow(item);
    if (storage::OnServerDisk(ctx)) {
      std::string why;
      if (!edit.Move(row, target_path, name, &why)) {
        core::LogLine(std::string(t.disk_error) + ": " + why);
        return Refuse(t.disk_error);
      }
    } else if (be) {
      // Captured by value, since the task runs after the commit and may outlive this request; the
      // shared pointer keeps the client alive. SetObject runs only when the move succeeded and
      // stores the object it returned.
      edit.AfterCommit([be, row, target_path, name] {
        std::string why;
        std::string object;
        if (!storage::OneDriveMove(*be, row, target_path, name, &object, &why) || !SetObject(row.id, object, &why)) {
          core::LogLine("OneDrive 移动失败 " + row.object + ": " + why);
        }
      });
    }
    if (!PlaceRow(db, DriveScope(ctx.drive.uid, ctx.drive.id), item.id,
                  {to, new_path, name, target_deep + 1, t.restore}, &err)) {
      return Refuse("更新数据失败");
    }
    // `items` was read before PlaceRow, so item.path is still the old path, which the rows below
    // begin with.
    if (item.IsFolder() && !MoveBelow(db, ctx, item.file_id, item.path, new_path, target_deep + 1, &err)) {
      return Refuse(err);
    }
  }
  if (!edit.Commit(&err)) return Refuse(err);
  return http::Msg(1, "移动成功");
}

}  // namespace

// Replacing by element number rather than by text leaves equal names alone: with depth 2 and new
// name "x", "/a/b/b/c" becomes "/a/x/b/c". A rename changes no depth, so none is passed.
bool RenameBelow(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& folder_file_id,
                 const std::string& new_name, int64_t deep, std::string* err) {
  const bool onedrive = storage::ObjectIsItemPath(ctx);
  return WalkBelow(
      db, ctx.drive.uid, ctx.drive.id, folder_file_id,
      [&](const Files& row, int64_t, std::string* e) {
        std::string path;
        if (!ReplacePathElement(row.path, deep, new_name, &path)) {
          *e = "路径不符: " + row.path;
          return false;
        }
        const std::string object = onedrive ? OneDriveObject(ctx, path) : "";
        return SetBelow(db, DriveScope(ctx.drive.uid, ctx.drive.id), row.id, path, std::nullopt,
                        onedrive ? &object : nullptr, e);
      },
      err);
}

// Moving "/a" to "/b/a" turns "/a/c" into "/b/a/c"; with the folder now at depth 2, a row at level
// 1 gets depth 3.
bool MoveBelow(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& folder_file_id,
               const std::string& old_path, const std::string& new_path, int64_t deep, std::string* err) {
  const bool onedrive = storage::ObjectIsItemPath(ctx);
  return WalkBelow(
      db, ctx.drive.uid, ctx.drive.id, folder_file_id,
      [&](const Files& row, int64_t level, std::string* e) {
        const std::string path = ReplaceFirst(row.path, old_path, new_path);
        const std::string object = onedrive ? OneDriveObject(ctx, path) : row.object;
        std::string why;
        if (!SetBelow(db, DriveScope(ctx.drive.uid, ctx.drive.id), row.id, path, deep + level, &object, &why)) {
          *e = "更新数据失败";
          return false;
        }
        return true;
      },
      err);
}

http::Reply Rename(http::Request& req) {
  std::string driveid;
  std::string fileid;
  std::string name;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"driveid", &driveid}, {"fileid", &fileid}, {"name", &name}})) {
    return http::Msg(-1, kMsgBindFailed, 400);
  }
  if (name.empty() || driveid.empty() || fileid.empty()) return Refuse("参数错误");
  // A slash inside a name would add an element to the path, and the edits here find a name in the
  // path by counting elements.
  if (name.find_first_of("/\\") != std::string::npos || !core::IsValidName(name)) {
    return Refuse(core::kErrBadName);
  }
  // "trash" is the parent id of trashed items and the front of their paths, so no item may take it
  // as a name.
  if (name == "trash") return Refuse(core::kErrTrashName);

  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(driveid, req.user_id, &ctx, &err)) return Refuse(err);
  const int64_t uid = ctx.drive.uid;
  const int64_t did = ctx.drive.id;

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  TreeEdit edit(db, ctx, TreeEdit::kLockOnly);
  std::vector<Files> rows;
  // Trash items are not renamed: their path does not follow their depth.
  if (!ReadRowsByFileIds(db, uid, did, {fileid}, "", &rows, &err) || rows.empty() || rows.front().status == "0") {
    return Refuse("文件信息错误");
  }
  const Files& item = rows.front();
  if (item.name == name) return Refuse("名称一致，无需更改");
  if (NameTaken(db, uid, did, "p_file_id=?", {item.p_file_id}, name)) {
    return Refuse("已存在该名称");
  }
  std::string new_path;
  // The depth picks the element: "/a/b/c" at depth 3 renamed to "d" gives "/a/b/d". A path that
  // does not fit is refused before the transaction begins.
  if (!ReplacePathElement(item.path, item.deep, name, &new_path)) return Refuse("文件信息错误");

  std::shared_ptr<storage::Backend> be;
  if (storage::ObjectIsItemPath(ctx) && !OpenOneDrive(ctx, &be, &err)) return Refuse(err);

  if (!edit.Begin()) return Refuse(kErrTxnBegin);
  if (!RenameRow(db, DriveScope(ctx.drive.uid, ctx.drive.id), item, name, new_path, &err)) {
    return Refuse("重命名失败");
  }
  const storage::FileRow row = ToFileRow(item);
  if (storage::OnServerDisk(ctx)) {
    std::string why;
    if (!edit.Rename(row, name, &why)) {
      core::LogLine("重命名文件失败: " + why);
      return Refuse("重命名文件失败");
    }
  } else if (be) {
    edit.AfterCommit([be, row, name] {
      std::string why;
      std::string object;
      if (!storage::OneDriveRename(*be, row, name, &object, &why) || !SetObject(row.id, object, &why)) {
        core::LogLine("OneDrive 重命名失败 " + row.object + ": " + why);
      }
    });
  }
  if (item.IsFolder() && !RenameBelow(db, ctx, item.file_id, name, item.deep, &err)) {
    return Refuse("子文件路径修改失败");
  }
  if (!edit.Commit(&err)) return Refuse(err);
  return http::Msg(1, "成功");
}

http::Reply FilesMoveTo(http::Request& req) { return MoveItems(req, kMoveTexts); }

http::Reply Restore(http::Request& req) { return MoveItems(req, kRestoreTexts); }

http::Reply SetFavorite(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, kMsgBindFailed, 400);
  std::vector<std::string> ids;
  if (!http::TextList(body, "fileids", &ids) || ids.empty()) return Refuse("数据错误");
  // A missing or null value counts as false, so the call then removes the favourite; another type
  // is refused.
  bool favorite = false;
  if (const json::value* v = body.if_contains("favorite"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return Refuse("数据错误");
    favorite = v->as_bool();
  }
  DriveIdArg drive;
  if (!ReadDriveIdArg(body, "driveid", &drive)) return Refuse("数据错误");

  std::vector<db::Param> list(ids.begin(), ids.end());
  db::Conn conn = db::Acquire();
  db::WriteTxn txn(conn.get());
  std::string err;
  // Begin, mark and commit run in this order and the first failure skips the rest, so a failed
  // mark is not committed. The scope limits the ids to rows of this user and drive.
  if (!txn.ok() ||
      !catalogue::MarkFavorite(
          conn.get(), TreeScope{"karuv_files", kEditColumns, "uid=? and drive_id=?", {req.user_id, drive.param}}, list,
          favorite, &err) ||
      !txn.Commit(&err)) {
    return Refuse("设置状态失败");
  }
  return http::Msg(1, favorite ? "添加收藏成功" : "取消收藏成功");
}

}  // namespace karuv::catalogue
