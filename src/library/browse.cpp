// Library browsing and tree edits: the views of the file list, one item, new
// folders, renames, moves and favourites. Edits run under the library's
// edit (lock, transaction, journaled disk moves), so disk and rows change
// together or not at all.
#include <boost/json.hpp>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/listing.h"
#include "catalogue/new_entries.h"
#include "catalogue/rows.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "db/kept.h"
#include "library/library.h"
#include "library/tree.h"

namespace karuv::library {

namespace json = boost::json;
using catalogue::Files;

namespace {

constexpr const char* kListed = "获取成功";
constexpr const char* kErrSelect = "获取失败";

using http::Refuse;

// The conditions of a list view after its library condition.
std::string ViewConditions(const catalogue::FileReq& r, std::vector<db::Param>* params) {
  // Text and parameters grow in step, since the values are bound by position. Type "folder" in
  // library 3 with the keyword "a" gives "libid=? and status=1 and type='folder' and p_file_id=?
  // and name like ?" with 3, the parent id and "%a%".
  std::string where;
  if (r.type == "trash") {
    where = "libid>0 and status=0 and deep=0";
  } else {
    where = "libid=? and status=1";
    // Dereferencing is allowed because GetLibraryFileList has already refused a libid that does
    // not parse, for every type but "trash", which binds no library.
    params->push_back(*ParseLibId(r.libid));
    if (r.type == "folder") where += " and type='folder'";
    if (r.type == "favorite") where += " and favorite>0";
    if (r.type == "share") where += " and share>0";
  }
  // A category is looked up across the whole library, or the whole bin, and the parent folder is
  // then ignored. The share and favourite views also span the library, while the other views stay
  // within one parent.
  if (!r.category.empty()) {
    where += " and category=?";
    params->push_back(r.category);
  } else if (r.type != "share" && r.type != "favorite") {
    where += " and p_file_id=?";
    params->push_back(r.p_file_id);
  }
  // This filter comes on top of the type: type "folder" with "share" here lists only shared
  // folders. It applies to the bin as well.
  if (r.zhuangtai == "share") where += " and share>0";
  if (r.zhuangtai == "favorite") where += " and favorite>0";
  if (!r.keywords.empty()) {
    where += " and name like ?";
    // The keyword is a bound value, and the % on both sides lets it match anywhere in the name.
    params->push_back("%" + r.keywords + "%");
  }
  return where;
}

// The count of a view without keywords, from the counts the database keeps
// (db/kept.h), with the same conditions as ViewConditions.
int64_t KeptCount(SQLite::Database& db, const catalogue::FileReq& r) {
  // Each view maps to one group of kept counts: "p" by parent and "c" by category, with "t" and
  // "u" as their counterparts for the bin. A filter added to ViewConditions but not here would
  // make the total disagree with the rows listed. The parameters go in as library, group, key, in
  // the order of their marks.
  const bool bin = r.type == "trash";
  const bool marked = r.type == "share" || r.type == "favorite";
  std::vector<db::Param> params;
  std::string where = bin ? "libid>0" : "libid=?";
  if (!bin) params.push_back(*ParseLibId(r.libid));
  where += " AND grp=?";
  // The category wins over the parent here too, just as in ViewConditions.
  if (!r.category.empty()) {
    params.push_back(std::string_view(bin ? "u" : "c"));
    where += " AND key=?";
    params.push_back(r.category);
  } else if (!marked) {
    params.push_back(std::string_view(bin ? "t" : "p"));
    where += " AND key=?";
    params.push_back(r.p_file_id);
  } else {
    // With no key condition the counts of the categories are added up: 4 in one and 6 in another
    // give 10.
    params.push_back(std::string_view("c"));  // the whole library
  }
  if (!bin && r.type == "folder") where += " AND type='folder'";
  // The kept counts hold the marks as flags equal to 1, where the file rows are tested with >0.
  if ((!bin && r.type == "favorite") || r.zhuangtai == "favorite") where += " AND fav=1";
  if ((!bin && r.type == "share") || r.zhuangtai == "share") where += " AND shr=1";
  return db::SumCounts(db, db::kLibraryCountsTable, where, params);
}

}  // namespace

http::Reply GetLibraryFileList(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse("数据获取失败");
  // The bin spans all libraries and needs no libid. For the other views this check must stay ahead
  // of ViewConditions and KeptCount, which both dereference the parsed id.
  if (r.type != "trash" && !ParseLibId(r.libid)) return Refuse(kErrSelect);
  std::vector<db::Param> params;
  const std::string where = ViewConditions(r, &params);
  std::string order;
  // A column name cannot be bound as a parameter, so the order goes into the SQL as text.
  // IsListColumn is handed over as the test for the column names a client may sort by.
  if (!catalogue::ListOrder(r, &order, IsListColumn)) return Refuse(kErrSelect);
  const catalogue::ListWindow window = catalogue::WindowOf(r);
  std::vector<Files> rows;
  int64_t total = 0;
  try {
    db::Conn conn = db::Acquire();
    // The bin also tells where each item came from.
    const bool bin = r.type == "trash";
    // There are no kept counts for keywords, so a search counts the matching rows with the same
    // conditions. Without keywords the file table need not be counted.
    total = r.keywords.empty() ? KeptCount(conn.get(), r)
                               : db::CountRows(conn.get(), " from karuv_libfiles where " + where, params);
    // Limit and offset join the parameters only after the count, whose SQL has no marks for them.
    // They go in this order because the statement ends in "limit ? offset ?".
    params.push_back(window.limit);
    params.push_back(window.offset);
    SQLite::Statement st(conn.get(), std::string("select ") + kListColumns + (bin ? ",origin_p_file_id" : "") +
                                         " from karuv_libfiles where " + where + order + " limit ? offset ?");
    db::BindAll(st, params);
    catalogue::FilesReader reader(st);
    while (st.executeStep()) rows.push_back(reader.Read());
    // The origins are filled for the whole page at once, from the origin_p_file_id column that is
    // selected only for the bin.
    if (bin && !catalogue::FillOrigins(conn.get(), catalogue::AllLibrariesScope(), &rows)) {
      return Refuse(kErrSelect);
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return Refuse(kErrSelect);
  }
  // The connection ended with the try block, so covers and JSON are made without holding one.
  for (Files& row : rows) FillCover(req, &row);
  http::Reply reply = http::MsgDataText(1, kListed, catalogue::ToJsonText(rows, catalogue::JsonForm::kLibrary));
  http::AppendField(reply, "total", total);
  return reply;
}

http::Reply GetLibraryFileInfo(http::Request& req) {
  std::string libid;
  std::string file_id;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"libid", &libid}, {"file_id", &file_id}})) {
    return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  }
  Files row;
  bool found = false;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), std::string("select ") + kListColumns +
                                " from karuv_libfiles where libid=? and file_id=? and status=1 "
                                "order by id limit 1");
    // A libid that does not parse is bound as -1, a value ParseLibId never returns because it
    // turns down a leading minus.
    db::BindAll(st.get(), {ParseLibId(libid).value_or(-1), file_id});
    if (st->executeStep()) {
      row = catalogue::FilesFromRow(st.get());
      found = true;
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
  }
  // A failed query ends here as well as a missing row. The client sees the same refusal for both,
  // and only the log tells them apart.
  if (!found) {
    core::LogLine("获取文件信息失败: " + file_id);
    return Refuse(kErrSelect);
  }
  FillCover(req, &row);
  const json::object shown = catalogue::ToJson(row, catalogue::JsonForm::kLibrary);
  core::PrintLine(core::JsonEncode(shown));
  return http::MsgData(1, kListed, shown);
}

http::Reply LibraryFileCreateFolder(http::Request& req) {
  NewItemBody b;
  if (std::optional<http::Reply> refused = ReadNewItemBody(req, "folder", &b)) {
    return std::move(*refused);
  }
  const std::string& name = b.name;
  const std::string& p_file_id = b.p_file_id;
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  Library lib;
  if (!ReadLibrary(db, b.libid, &lib)) return Refuse(kErrLibrary);
  // The lock is taken before the name is tested, so two requests for the same new folder cannot
  // both pass: the later one finds the row of the first.
  catalogue::TreeEdit edit(db, catalogue::LibraryScope(lib.id), catalogue::TreeEdit::kLockOnly);
  if (catalogue::NameTaken(db, catalogue::LibraryScope(lib.id), "p_file_id=?", {p_file_id}, name)) {
    return Refuse(core::kErrFolderExists);
  }
  ParentFolder parent;
  if (!ReadParent(db, lib.id, p_file_id, &parent)) return Refuse("获取数据失败");
  const std::string rel = parent.path + "/" + name;
  const std::optional<std::string> disk = DiskPath(lib, rel);
  // The id is needed ahead of the row, because the folder on disk is placed under the same id that
  // the row gets later.
  const std::string file_id = core::NewId();
  if (file_id.empty()) return Refuse("生成fileID错误");
  // Made with its row, journalled: a failure or a kill leaves both or
  // neither.
  std::string err = "refused path " + rel;
  // If DiskPath refused the path, the && stops before PlaceFolder and the log shows the text `err`
  // was given above.
  if (!disk || !catalogue::PlaceFolder(edit, file_id, rel, *disk, &err)) {
    core::LogLine("新建文件夹失败: " + err);
    return Refuse("新建文件夹失败");
  }
  catalogue::NewItem item;
  item.file_id = file_id;
  item.name = name;
  item.type = "folder";
  item.uid = UserId(req);
  if (!edit.Begin() || !catalogue::AddItem(db, catalogue::LibraryScope(lib.id), parent, &item, &err) ||
      !edit.Commit(&err)) {
    // When Begin is what failed, `err` was not filled by it, so the reason is taken from the edit
    // itself.
    core::LogLine("添加失败: " + (edit.ok() ? err : edit.begin_error()));
    return Refuse("添加失败");
  }
  json::object data;
  data["fileid"] = file_id;
  data["name"] = name;
  data["pfileid"] = p_file_id;
  // The type in the reply is the request's "folder" field, the extra key given to ReadNewItemBody.
  // The row is stored with the type "folder" whatever that field says.
  data["type"] = b.extra;
  json::object reply;
  reply["data"] = std::move(data);
  reply["fileid"] = file_id;
  reply["msg"] = "添加成功";
  reply["status"] = 1;
  return http::SortedJsonReply(reply);
}

http::Reply LibraryFileRename(http::Request& req) {
  std::string libid, fileid, name;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"libid", &libid}, {"fileid", &fileid}, {"name", &name}})) {
    return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  }
  if (name.empty() || libid.empty() || fileid.empty()) return Refuse(kErrParams);
  if (!ValidItemName(name)) return Refuse(kErrBadName);
  if (name == "trash") return Refuse(kErrTrashName);

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  const std::optional<int64_t> id = ParseLibId(libid);
  if (!id) return Refuse("文件信息错误");
  catalogue::TreeEdit edit(db, catalogue::LibraryScope(*id), catalogue::TreeEdit::kLockOnly);
  std::vector<Files> rows;
  std::string err;
  if (!catalogue::ReadRowsByFileIds(db, catalogue::LibraryScope(*id), {fileid}, "", &rows, &err) || rows.empty()) {
    return Refuse("文件信息错误");
  }
  const Files& item = rows.front();
  // The read above sets no condition on the status, so an item in the bin is found too and has to
  // be refused here.
  if (item.status == "0") return Refuse("重命名文件失败");
  // This must come before NameTaken, which would find the item's own row and report the unchanged
  // name as a clash.
  if (item.name == name) return Refuse("名称一致，无需更改");
  if (catalogue::NameTaken(db, catalogue::LibraryScope(*id), "p_file_id=?", {item.p_file_id}, name)) {
    return Refuse("已存在该名称");
  }
  Library lib;
  if (!ReadLibrary(db, *id, &lib)) return Refuse(kErrLibrary);
  if (!edit.Begin()) return Refuse(catalogue::kErrTxnBegin);
  std::string new_path;
  // The element is chosen by depth and not by its text, since a path such as /a/a holds the same
  // name twice and only the item's own may change.
  if (!catalogue::ReplacePathElement(item.path, item.deep, name, &new_path)) {
    return Refuse("重命名失败");
  }
  if (!catalogue::RenameRow(db, catalogue::LibraryScope(*id), item, name, new_path, &err)) {
    return Refuse("重命名失败");
  }
  // The row is changed first and the disk second. A refused move returns ahead of Commit, so the
  // new name does not stay in the catalogue without the entry having moved.
  const std::optional<std::string> from = DiskPath(lib, item.path);
  const std::optional<std::string> to = DiskPath(lib, new_path);
  if (!from || !to || !edit.MoveEntry(item.file_id, new_path, *from, *to, false, &err)) {
    core::LogLine("重命名文件失败: " + err);
    return Refuse("重命名文件失败");
  }
  // `item` keeps the old path, by which the rows below are still stored. They have to follow in
  // the same transaction, or their paths would point into a folder that no longer has that name.
  if (item.IsFolder() && !LibraryRenameBelow(db, lib.id, item.path, new_path, &err)) {
    return Refuse("子文件路径修改失败");
  }
  if (!edit.Commit(&err)) return Refuse(err);
  return http::Msg(1, "成功");
}

http::Reply LibraryFilesMoveTo(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  std::vector<std::string> ids;
  std::string libid, to;
  if (!http::TextList(body, "file_ids", &ids) || ids.empty() || !http::Text(body, "libid", &libid) || libid.empty()) {
    return Refuse(kErrParams);
  }
  if (!http::Text(body, "to_file_id", &to) || to.empty()) return Refuse("请选择移入文件夹");

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  Library lib;
  if (!ReadLibrary(db, libid, &lib)) return Refuse(kErrLibrary);
  catalogue::TreeEdit edit(db, catalogue::LibraryScope(lib.id), catalogue::TreeEdit::kLockOnly);
  const catalogue::TreeScope scope = catalogue::LibraryScope(lib.id);
  std::vector<Files> items;
  std::string err;
  if (!catalogue::ReadRowsByFileIds(db, scope, ids, "status=1", &items, &err) || items.empty()) {
    return Refuse("文件错误");
  }
  for (const Files& item : items) {
    // One item that already lies in the target refuses the whole request, before anything has
    // moved.
    if (item.p_file_id == to) return Refuse("不能移动到当前文件夹");
  }
  ParentFolder target;
  if (!ReadParent(db, lib.id, to, &target)) return Refuse("移入文件夹错误");
  for (const Files& item : items) {
    // A folder must not go into itself or into something below it. The added slash keeps siblings
    // apart: moving /a to /a/b is refused because "/a/b" starts with "/a/", while moving it to /ab
    // passes.
    if (item.IsFolder() && (item.file_id == to || target.path.starts_with(item.path + "/"))) {
      return Refuse("移动文件失败");
    }
  }
  if (!edit.Begin()) return Refuse(catalogue::kErrTxnBegin);
  for (const Files& item : items) {
    // Items placed earlier in this loop count, so two files of the same name from different
    // folders do not end up on one path.
    const std::string name = catalogue::FreeName(
        item.name, item.file_extension, item.IsFolder(), core::UnixNow(),
        [&](const std::string& n) { return catalogue::NameTaken(db, scope, "p_file_id=?", {to}, n); });
    const std::string new_path = target.path + "/" + name;
    const std::optional<std::string> from = DiskPath(lib, item.path);
    const std::optional<std::string> dest = DiskPath(lib, new_path);
    if (!from || !dest || !edit.MoveEntry(item.file_id, new_path, *from, *dest, false, &err)) {
      core::LogLine("移动文件失败: " + err);
      return Refuse("移动文件失败");
    }
    // The row is placed before the rows below it, and both calls get the same new depth: 3 for an
    // item moved under a folder of depth 2.
    if (!catalogue::PlaceRow(db, scope, item.id, {to, new_path, name, target.deep + 1}, &err)) {
      return Refuse("更新数据失败");
    }
    if (item.IsFolder() && !LibraryMoveBelow(db, lib.id, item.path, new_path, target.deep + 1, lib.id, true, &err)) {
      return Refuse(err);
    }
  }
  if (!edit.Commit(&err)) return Refuse(err);
  return http::Msg(1, "移动成功");
}

http::Reply LibrarySetFavorite(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  std::vector<std::string> ids;
  if (!http::TextList(body, "fileids", &ids) || ids.empty()) return Refuse("数据错误");
  bool favorite = false;
  // A missing or null field leaves `favorite` false, so such a request takes the mark away. Any
  // other value that is not a boolean is refused.
  if (const json::value* v = body.if_contains("favorite"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return Refuse("数据错误");
    favorite = v->as_bool();
  }
  std::vector<db::Param> list(ids.begin(), ids.end());
  db::Conn conn = db::Acquire();
  // Only a mark in the rows changes and nothing moves on disk, so a plain write transaction is
  // enough. The request names no library, hence the scope of all libraries.
  db::WriteTxn txn(conn.get());
  std::string err;
  if (!txn.ok() || !catalogue::MarkFavorite(conn.get(), catalogue::AllLibrariesScope(), list, favorite, &err) ||
      !txn.Commit(&err)) {
    return Refuse("设置状态失败");
  }
  return http::Msg(1, favorite ? "添加收藏成功" : "取消收藏成功");
}

}  // namespace karuv::library
