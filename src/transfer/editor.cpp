#include "transfer/editor.h"

#include <fcntl.h>

#include <optional>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/rows.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "db/database.h"
#include "storage/backend.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"
#include "storage/writes.h"
#include "upload/new_items.h"

namespace karuv::transfer {

namespace {

using http::Refuse;

// The file row of the caller's drive (live or in the trash).
bool ReadEditedFile(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& file_id,
                    storage::FileRow* out) {
  try {
    SQLite::Statement st(db,
                         "select id,uid,file_id,name,path,type,object,size from karuv_files "
                         "where uid=? and type='file' and drive_id=? and file_id=? limit 1");
    db::BindAll(st, {ctx.drive.uid, ctx.drive.id, file_id});
    if (!st.executeStep()) return false;
    out->id = st.getColumn(0).getInt64();
    out->uid = st.getColumn(1).getString();
    out->file_id = st.getColumn(2).getString();
    out->name = st.getColumn(3).getString();
    out->path = st.getColumn(4).getString();
    out->type = st.getColumn(5).getString();
    out->object = st.getColumn(6).getString();
    out->size = st.getColumn(7).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("获取文件信息失败: ") + e.what());
    return false;
  }
}

}  // namespace

http::Reply SaveFileEditor(http::Request& req) {
  std::string content;
  std::string fileid;
  std::string driveid;
  if (!http::BindTexts(req, {{"content", &content}, {"fileid", &fileid}, {"driveid", &driveid}})) {
    return http::Msg(-1, "数据提交错误", 400);
  }
  if (content.empty() || fileid.empty() || driveid.empty()) return Refuse(kErrParams);
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(driveid, req.user_id, &ctx, &err)) {
    core::LogLine("获取存储空间失败: drive " + driveid);
    return Refuse(err);
  }
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // Content and row change as one edit of the drive, so two saves of a file
  // leave the row describing the text that was written last.
  catalogue::TreeEdit edit(db, ctx, catalogue::TreeEdit::kLockOnly);
  storage::FileRow row;
  if (!ReadEditedFile(db, ctx, fileid, &row)) return Refuse("获取文件信息失败");
  // The old content stays when the new one would not fit.
  if (!catalogue::HasRoomToReplace(ctx, row.size, static_cast<int64_t>(content.size()))) {
    return Refuse(catalogue::kErrCapacity);
  }
  storage::Backend be;
  if (!storage::Backend::Open(ctx, storage::Use::kRequest, &be, &err)) return Refuse(err);
  const std::string hash = core::Sha1s(content);
  const auto size = static_cast<int64_t>(content.size());
  if (be.kind() == storage::Kind::kLocal) {
    // Written whole beside the file, put over it only once the row holds
    // its hash: a failure at any step leaves the old content and row.
    std::optional<std::string> target =
        storage::local::ItemDiskPath(ctx.policy_path(), row.uid.empty() ? ctx.user_id() : row.uid, row.path);
    if (!target ||
        !edit.ReplaceContent(
            row.file_id, *target, hash, size,
            [&](const std::string& temp, std::string* e) { return core::WriteNewFileAt(AT_FDCWD, temp, content, e); },
            &err)) {
      core::LogLine(std::string(storage::kErrEditorSave) + ": " + err);
      return Refuse(storage::kErrEditorSave);
    }
  } else if (!storage::EditorPut(be, row, content, &err)) {
    return Refuse(err);
  }
  if (!edit.Begin() ||
      !catalogue::SetContent(db, catalogue::DriveScope(ctx.drive.uid, ctx.drive.id), row.id, hash, size, &err) ||
      !edit.Commit(&err)) {
    core::LogLine("保存失败: " + err);
    return Refuse("保存失败");
  }
  return http::Msg(1, "保存成功");
}

}  // namespace karuv::transfer
