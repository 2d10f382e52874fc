// The recycle bin of the libraries: every library's bin is its folder
// "trash", and the catalogue treats them as one bin. Moves into and out of
// it run under the libraries' edits; deletes for good go item by item, each
// under its library's lock.
#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <unordered_set>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/rows.h"
#include "catalogue/trash.h"
#include "core/local_time.h"
#include "core/log.h"
#include "library/library.h"
#include "library/tree.h"
#include "storage/kinds/local/local.h"

namespace karuv::library {

namespace json = boost::json;
using catalogue::Files;

namespace {

using http::Refuse;

// `libid` sent as a text or a number.
std::optional<int64_t> LibIdArg(const json::object& body) {
  // Nullopt covers a missing field, any other JSON type and text that ParseLibId turns down. A
  // number above the int64 range also ends there, since Boost.JSON then holds it as another kind
  // and is_int64 is false.
  const json::value* v = body.if_contains("libid");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return ParseLibId(v->as_string());
  if (v->is_int64()) return v->as_int64();
  return std::nullopt;
}

// Deletes for good, item by item under its library's lock: the item's row
// and the rows below it, then its disk entry, journaled before the commit
// so that a kill in between is settled at the next start. The first
// failure stops; what went before stays deleted.
http::Reply DeleteForGood(SQLite::Database& db, const std::vector<Files>& rows, std::string_view success) {
  // Holds the row ids this request has deleted, those below a folder included. If the list names
  // folder 5 and its child 9, deleting 5 puts both ids in, and 9 is passed over without taking a
  // lock.
  std::unordered_set<int64_t> gone;
  for (const Files& listed : rows) {
    if (gone.count(listed.id)) continue;
    const int64_t libid = ParseLibId(listed.libid).value_or(0);
    // The edit lives for one turn of the loop, so each item has its own lock and its own commit,
    // and the list may mix items of different libraries.
    catalogue::TreeEdit edit(db, catalogue::LibraryScope(libid), catalogue::TreeEdit::kLockOnly);
    // Read again under the lock: an earlier item's subtree, or another
    // request, may have taken it meanwhile.
    std::vector<Files> now;
    std::string err;
    if (!catalogue::ReadRowsByFileIds(db, catalogue::LibraryScope(libid), {listed.file_id}, "", &now, &err)) {
      return Refuse("信息错误");
    }
    // An item that has vanished since the list was read counts as done, not as a failure.
    if (now.empty()) continue;
    const Files& row = now.front();
    Library lib;
    if (!ReadLibrary(db, libid, &lib)) {
      core::LogLine("资料库不存在: " + listed.libid);
      return Refuse(kErrLibrary);
    }
    // The path comes from the row read under the lock, not from `listed`, which may hold a path
    // from before a move.
    const std::optional<std::string> disk = DiskPath(lib, row.path);
    if (!disk) {
      core::LogLine("删除文件失败: " + row.path);
      return Refuse("删除文件失败");
    }
    // The ids below a folder are collected before any row goes, because the rows themselves are
    // what the search reads. The item's own id is first, so the list is never empty.
    std::vector<int64_t> ids{row.id};
    if (row.IsFolder() && !LibraryIdsBelow(db, libid, row.file_id, &ids, &err)) return Refuse(err);
    // The removal is handed over before Begin so that it is on record when the rows' transaction
    // commits. One entry is enough for a folder, since its disk path takes in what lies below it.
    if (!edit.RemoveOnCommit({catalogue::JournalEntry::Removal(row.file_id, *disk)}, &err)) {
      return Refuse("删除文件失败");
    }
    std::vector<db::Param> list(ids.begin(), ids.end());
    if (!edit.Begin() || !catalogue::DeleteRows(db, catalogue::LibraryScope(libid), list, &err) || !edit.Commit(&err)) {
      return Refuse("删除数据失败");
    }
    gone.insert(ids.begin(), ids.end());
    // This can be asked only after the commit. False means the rows are already gone while
    // something stayed on disk, so the request reports an error although the catalogue no longer
    // lists the item.
    if (!edit.removed_all()) return Refuse("删除文件失败");
  }
  return http::Msg(1, success);
}

}  // namespace

// One edit spans the whole list, unlike DeleteForGood: every refusal inside the loop returns ahead
// of the single Commit, so either all the items found go into the bin or none do.
http::Reply LibraryDeleteFiles(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  std::vector<std::string> ids;
  if (!http::TextList(body, "fileids", &ids) || ids.empty()) return Refuse(kErrParams);
  const std::optional<int64_t> libid = LibIdArg(body);
  if (!libid) return Refuse(kErrLibrary);

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // The lock comes before the reads, so another edit of this library cannot change the paths
  // between reading the rows and moving the entries.
  catalogue::TreeEdit edit(db, catalogue::LibraryScope(*libid), catalogue::TreeEdit::kLockOnly);
  const catalogue::TreeScope scope = catalogue::LibraryScope(*libid);
  std::vector<Files> rows;
  std::string err;
  if (!catalogue::ReadRowsByFileIds(db, scope, ids, "", &rows, &err)) return Refuse("信息错误");
  Library lib;
  if (!ReadLibrary(db, *libid, &lib)) return Refuse(kErrLibrary);
  if (!edit.Begin()) return Refuse(catalogue::kErrTxnBegin);
  for (const Files& row : rows) {
    const int64_t now = core::UnixNow();
    // Items put into the bin earlier in this request count.
    const std::string name = catalogue::FreeName(
        row.name, row.file_extension, row.IsFolder(), now,
        [&](const std::string& n) { return catalogue::NameTaken(db, scope, "status=0 and deep=0", {}, n); });
    // The bin is flat: the old folders drop out of the path, so /a/x.txt and /b/x.txt would both
    // become /trash/x.txt. The first already has its bin row when the second is named, so FreeName
    // must find the second another name.
    const std::string bin_path = "/trash/" + name;
    // The bin folder is made on demand and has to exist before the move, which needs a parent
    // directory to land in.
    const std::optional<std::string> bin = DiskPath(lib, "/trash");
    if (!bin || !storage::local::MakeDirs(*bin, &err)) {
      core::LogLine("创建回收站失败: " + err);
      return Refuse("创建回收站失败");
    }
    const std::optional<std::string> from = DiskPath(lib, row.path);
    const std::optional<std::string> to = DiskPath(lib, bin_path);
    if (!from || !to || !edit.MoveEntry(row.file_id, bin_path, *from, *to, false, &err)) {
      core::LogLine("删除文件失败: " + err);
      return Refuse("删除文件失败");
    }
    if (!catalogue::TrashRow(db, scope, row.id, name, bin_path, now, &err)) {
      return Refuse("更新数据库失败");
    }
    // The share rows go inside the edit's transaction, so a failure later in the loop brings them
    // back along with the item.
    if (!db::Exec(db, "delete from karuv_share where libid=? and file_id=?", {lib.id, row.file_id}, &err)) {
      return Refuse("清理分享失败");
    }
    // `row` is a copy in memory and still holds the path from before the move. The rows below are
    // found by that old path, so it must not be overwritten earlier in the loop.
    if (row.IsFolder() && !LibraryTrashBelow(db, lib.id, row.path, bin_path, now, &err)) {
      return Refuse(err);
    }
  }
  if (!edit.Commit(&err)) return Refuse(err);
  return http::Msg(1, "删除成功");
}

http::Reply LibraryFilesRestore(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  std::vector<std::string> ids;
  std::string p_file_id, to, tolibid;
  if (!http::TextList(body, "file_ids", &ids) || ids.empty() || !http::Text(body, "p_file_id", &p_file_id) ||
      p_file_id != "trash") {
    return Refuse(kErrParams);
  }
  if (!http::Text(body, "to_file_id", &to) || to.empty()) return Refuse("请选择目标文件夹");
  if (!http::Text(body, "tolibid", &tolibid) || tolibid.empty()) {
    return Refuse("目标资料库错误");
  }
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  Library target_lib;
  if (!ReadLibrary(db, tolibid, &target_lib)) return Refuse(kErrLibrary);

  // The items may come from any library: lock every one they name and the
  // target, then read them again under the locks.
  constexpr const char* kTopOfBin = "status=0 and p_file_id='trash' and deep=0";
  std::vector<Files> rows;
  std::string err;
  std::optional<catalogue::TreeEdit> edit;
  // The libraries to lock are known only after a first read without locks. If the second read
  // shows an item in a library outside the locked set, say 4 when 1 and 3 are held, the round
  // starts again. After three such rounds the request is refused.
  for (int attempt = 0; attempt < 3 && !edit; ++attempt) {
    if (!catalogue::ReadRowsByFileIds(db, catalogue::AllLibrariesScope(), ids, kTopOfBin, &rows, &err) ||
        rows.empty()) {
      return Refuse("文件错误");
    }
    // The list may repeat an id: two items from library 3 add 3 twice, and an item of the target
    // library adds the target again.
    std::vector<int64_t> locked{target_lib.id};
    for (const Files& row : rows) locked.push_back(ParseLibId(row.libid).value_or(0));
    edit.emplace(db, locked, catalogue::TreeEdit::kLockOnly);
    std::vector<Files> again;
    if (!catalogue::ReadRowsByFileIds(db, catalogue::AllLibrariesScope(), ids, kTopOfBin, &again, &err) ||
        again.empty()) {
      return Refuse("文件错误");
    }
    for (const Files& row : again) {
      if (std::find(locked.begin(), locked.end(), ParseLibId(row.libid).value_or(0)) == locked.end()) {
        // Resetting gives up the locks, and the empty `edit` is also what keeps the loop going.
        edit.reset();
        break;
      }
    }
    // From here on the work uses the rows read under the locks, not those of the first read.
    if (edit) rows = std::move(again);
  }
  if (!edit) return Refuse("文件错误");
  for (const Files& row : rows) {
    // Every row here has the parent 'trash' by kTopOfBin, so this refuses exactly the case where
    // the bin itself is named as the target.
    if (row.p_file_id == to) return Refuse("不能移动到当前文件夹");
  }
  ParentFolder target;
  if (!ReadParent(db, target_lib.id, to, &target)) return Refuse("目标文件夹错误");
  if (!edit->Begin()) return Refuse(catalogue::kErrTxnBegin);
  const catalogue::TreeScope target_scope = catalogue::LibraryScope(target_lib.id);
  for (const Files& row : rows) {
    // Names are tested in the target folder of the target library, whatever library the item comes
    // from. Items placed earlier in this loop count as taken.
    const std::string name = catalogue::FreeName(
        row.name, row.file_extension, row.IsFolder(), core::UnixNow(),
        [&](const std::string& n) { return catalogue::NameTaken(db, target_scope, "p_file_id=?", {to}, n); });
    const int64_t from_libid = ParseLibId(row.libid).value_or(0);
    Library from_lib;
    if (!ReadLibrary(db, from_libid, &from_lib)) return Refuse(kErrLibrary);
    const std::string new_path = target.path + "/" + name;
    const std::optional<std::string> from = DiskPath(from_lib, row.path);
    const std::optional<std::string> dest = DiskPath(target_lib, new_path);
    if (!from || !dest || !edit->MoveEntry(row.file_id, new_path, *from, *dest, true, &err)) {
      core::LogLine("还原文件失败: " + err);
      return Refuse("还原文件失败");
    }
    // The row also changes to the target's library id. Its depth is one more than that of the
    // folder it lands in: under a folder of depth 2 it gets 3, and LibraryMoveBelow is given the
    // same 3.
    if (!catalogue::PlaceRow(db, target_scope, row.id, {to, new_path, name, target.deep + 1, true, target_lib.id},
                             &err)) {
      return Refuse("更新数据失败");
    }
    // The rows below still carry the source library and the old path, so both are passed beside
    // the new ones.
    if (row.IsFolder() &&
        !LibraryMoveBelow(db, from_libid, row.path, new_path, target.deep + 1, target_lib.id, false, &err)) {
      return Refuse(err);
    }
  }
  if (!edit->Commit(&err)) return Refuse(err);
  return http::Msg(1, "移动成功");
}

http::Reply LibraryTrueDeleteFiles(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  std::vector<std::string> ids;
  if (!http::TextList(body, "fileids", &ids) || ids.empty()) return Refuse(kErrParams);
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  std::vector<Files> rows;
  std::string err;
  if (!catalogue::ReadRowsByFileIds(db, catalogue::AllLibrariesScope(), ids, "", &rows, &err)) {
    return Refuse("信息错误");
  }
  // Every row is tested before anything goes.
  const std::string refusal = catalogue::ForGoodRefusal(rows);
  if (!refusal.empty()) return Refuse(refusal);
  return DeleteForGood(db, rows, "删除成功");
}

http::Reply LibraryClearTrash(http::Request& req) {
  std::string unused;
  // The body still has to bind, but its value plays no part: the query below takes the bin of
  // every library.
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"driveid", &unused}})) {
    return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  }
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  std::vector<Files> rows;
  try {
    // Only the items directly in the bin are listed, as DeleteForGood finds what lies below a
    // folder itself. Rows with the path '' or '/' are kept out because such a path stands for the
    // library's own folder, and removing it would take the whole library.
    SQLite::Statement st(db, std::string("select ") + catalogue::kLibEditColumns +
                                 " from karuv_libfiles where libid>0 and p_file_id='trash' and "
                                 "status=0 and path<>'' and path<>'/' order by id");
    while (st.executeStep()) rows.push_back(catalogue::FilesFromRow(st));
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return Refuse("信息错误");
  }
  return DeleteForGood(db, rows, "清空回收站成功");
}

}  // namespace karuv::library
