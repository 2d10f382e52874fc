// Library downloads, previews and the editor: the links the front-end asks
// for, the two routes that stream a file (opened below the library folder
// without following a link), and the saving of edited text.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "auth/guard.h"
#include "auth/rights.h"
#include "catalogue/edit.h"
#include "catalogue/rows.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "http/file_server.h"
#include "library/library.h"
#include "transfer/office.h"

namespace karuv::library {

namespace json = boost::json;
using catalogue::Files;

namespace {

constexpr const char* kErrBind = "绑定参数失败";
constexpr const char* kErrGetFile = "获取文件失败";
constexpr const char* kErrSiblings = "获取文件列表失败";

using http::Refuse;

// The path must keep the shape of the /lib/downfile/:fileid/:name route. LinkName keeps a name to
// one segment: "a b.txt" becomes "a%20b.txt".
std::string DownLink(const http::Request& req, const Files& row) {
  return http::GetDomainURL(req) + "/lib/downfile/" + row.file_id + "/" + LinkName(row.name);
}
std::string ViewLink(const http::Request& req, const Files& row) {
  return http::GetDomainURL(req) + "/lib/fileview/" + row.file_id + "/" + LinkName(row.name);
}
// Built from the content hash and not the file id, so rows with the same content share one picture
// link.
std::string PictureLink(const http::Request& req, const Files& row) {
  return http::GetDomainURL(req) + "/d/thumb/" + row.content_hash + "?type=mid";
}

// One row by `where` (a fixed condition) on the bound `params`.
bool ReadOne(const std::string& where, const std::vector<db::Param>& params, Files* out) {
  try {
    db::Conn conn = db::Acquire();
    // The condition becomes part of the SQL text, so callers may pass only literals there and must
    // bind every value through `params`. With several matches the lowest id wins.
    SQLite::Statement st(conn.get(),
                         "select id,uid,libid,name,path,p_file_id,file_id,size,content_type,"
                         "file_extension,category,content_hash,type,status from karuv_libfiles "
                         "where " +
                             where + " order by id limit 1");
    db::BindAll(st, params);
    // No match leaves `out` untouched. A database error below also gives false, so callers cannot
    // tell the two apart; only the log does.
    if (!st.executeStep()) return false;
    *out = catalogue::FilesFromRow(st);
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(e.what());
    return false;
  }
}

bool ReadLiveRow(const std::string& libid, const std::string& file_id, Files* out) {
  // A libid that does not parse is bound as -1, so it ends as "no such row" and needs no refusal
  // of its own.
  return ReadOne("libid=? and file_id=? and status=1", {ParseLibId(libid).value_or(-1), file_id}, out);
}

// Both streaming routes: the caller's rule, the row (any library, any
// status), its library, then the file below the library folder.
http::Reply Stream(http::Request& req, std::string_view rule, bool attachment) {
  // The right is tested before any row is read, so a caller without it gets the same 403 whether
  // or not the file exists.
  if (!auth::CheckAuth(UserId(req), rule)) return auth::Unauthorized(403, "您没有访问权限");
  Files row;
  if (!ReadOne("file_id=?", {req.Param("fileid")}, &row)) {
    core::LogLine("获取文件失败: " + req.Param("fileid"));
    return Refuse(kErrGetFile);
  }
  Library lib;
  db::Conn conn = db::Acquire();
  // The request names no library; it comes from the row, and its path is the folder the file is
  // opened below.
  if (!ReadLibrary(conn.get(), row.libid, &lib)) {
    core::LogLine("资料库不存在: " + row.libid);
    return Refuse(kErrLibrary);
  }
  // A folder is no regular file: 404, as for a missing one.
  http::ServeOptions opts;
  opts.inline_user_content = true;
  opts.revalidate = true;
  http::Reply r = http::ServeBelow(req, lib.path, row.path, row.name, opts);
  // Scripts are active content too.
  for (const auto& [name, value] : r.headers) {
    // The substring matches both text/javascript and application/javascript. SetHeader may change
    // the list being walked, so the loop has to end right after it.
    if (name == "Content-Type" && value.find("javascript") != std::string::npos) {
      r.SetHeader("Content-Security-Policy", "sandbox");
      break;
    }
  }
  // Makes the browser keep to the declared Content-Type instead of guessing one from the bytes. It
  // is set on whatever ServeBelow answered, a 404 included.
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // Only the download route asks the browser to save the file under its catalogue name; the view
  // route leaves it to be shown in place.
  if (attachment) r.SetHeader("Content-Disposition", http::ContentDisposition(row.name));
  return r;
}

// The siblings' order: a column of karuv_libfiles named by the direction,
// else the newest first.
bool SiblingOrder(const std::string& order_by, const std::string& direction, std::string* out) {
  // Without a known direction `order_by` is not looked at, so a bad column name is no error here.
  if (direction != "ascend" && direction != "descend") {
    *out = " order by updatetime desc";
    return true;
  }
  // A column name cannot be bound as a parameter and goes into the SQL text, so it must pass this
  // list first. "name" with "ascend" gives " order by name asc"; an unknown column makes the
  // preview fail.
  if (!IsLibFilesColumn(order_by)) return false;
  *out = " order by " + order_by + (direction == "ascend" ? " asc" : " desc");
  return true;
}

}  // namespace

// Answers a link and the file's details, not its bytes. Following the link runs
// LibraryPrivateFileDown, which tests its own rule again.
http::Reply LibraryGetFileDownURL(http::Request& req) {
  std::string libid, fileid;
  if (!http::BindTexts(req, {{"libid", &libid}, {"fileid", &fileid}})) {
    return http::Msg(-1, kErrBind, 400);
  }
  if (libid.empty() || fileid.empty()) return Refuse(kErrParams);
  Files row;
  if (!ReadLiveRow(libid, fileid, &row)) return Refuse(kErrGetFile);
  json::object info;
  info["category"] = row.category;
  info["drivetype"] = "local";
  info["extension"] = row.file_extension;
  info["filehash"] = row.content_hash;
  info["fileid"] = row.file_id;
  info["filetype"] = row.content_type;
  info["name"] = row.name;
  info["total"] = row.size;
  json::object o;
  o["data"] = DownLink(req, row);
  o["info"] = std::move(info);
  o["status"] = 1;
  return http::SortedJsonReply(o);
}

http::Reply LibraryPrivateFileDown(http::Request& req) { return Stream(req, "api/lib/downfile", true); }

http::Reply LibraryPrivateView(http::Request& req) { return Stream(req, "api/lib/fileview", false); }

// Answers the link that shows one file and, for pictures and audio, the links of its live siblings
// of that category. Type "app" stops early with the single link.
http::Reply LibraryGetFilePreview(http::Request& req) {
  std::string type, libid, fileid, category, pfileid, order_by, order_direction;
  if (!http::BindTexts(req, {{"type", &type},
                             {"libid", &libid},
                             {"fileid", &fileid},
                             {"category", &category},
                             {"pfileid", &pfileid},
                             {"order_by", &order_by},
                             {"order_direction", &order_direction}})) {
    return http::Msg(-1, kErrBind, 400);
  }
  const std::string office = transfer::OfficeViewType();
  db::Conn conn = db::Acquire();
  Library lib;
  Files row;
  if (type == "app") {
    if (libid.empty() || fileid.empty()) return Refuse(kErrParams);
    if (!ReadLiveRow(libid, fileid, &row)) return Refuse(kErrGetFile);
    // Read only to make sure the row's library still exists; this branch uses nothing else of it.
    if (!ReadLibrary(conn.get(), row.libid, &lib)) return Refuse(kErrLibrary);
    json::object o;
    // Here the row's own category chooses the link, while the longer form below goes by the
    // category in the request.
    o["data"] = row.category == "images" ? PictureLink(req, row) : ViewLink(req, row);
    o["officeviewtype"] = office;
    o["status"] = 1;
    return http::SortedJsonReply(o);
  }
  // `pfileid` must be present, but the sibling query takes the parent from the row, so a stale
  // value does not change the list.
  if (libid.empty() || fileid.empty() || category.empty() || pfileid.empty()) {
    return Refuse(kErrParams);
  }
  if (!ReadLiveRow(libid, fileid, &row)) return Refuse(kErrGetFile);
  if (!ReadLibrary(conn.get(), row.libid, &lib)) return Refuse(kErrLibrary);
  std::string preview = ViewLink(req, row);
  json::array list;
  json::array names;
  json::array ids;  // to pair each link with the list's row (transfer/links.cpp)
  // Any other category skips the query, and all three lists are then answered as null.
  if (category == "images" || category == "audio") {
    std::string order;
    if (!SiblingOrder(order_by, order_direction, &order)) return Refuse(kErrSiblings);
    try {
      SQLite::Statement st(conn.get(),
                           "select id,file_id,name,content_hash from karuv_libfiles where libid=? "
                           "and p_file_id=? and status=1 and category=?" +
                               order);
      db::BindAll(st, {lib.id, row.p_file_id, category});
      while (st.executeStep()) {
        // The query selects just the columns the links need, so the other fields of `sibling` are
        // not to be relied on.
        const Files sibling = catalogue::FilesFromRow(st);
        // One id is added for each link, so position i in both arrays is the same file. Names are
        // added for audio alone: two songs give two links, two names and two ids, two pictures
        // give two links and two ids.
        ids.emplace_back(sibling.file_id);
        if (category == "images") {
          list.emplace_back(PictureLink(req, sibling));
        } else {
          list.emplace_back(ViewLink(req, sibling));
          names.emplace_back(sibling.name);
        }
      }
    } catch (const SQLite::Exception& e) {
      core::LogLine(e.what());
      return Refuse(kErrSiblings);
    }
    if (category == "images") preview = PictureLink(req, row);
  }
  json::object o;
  o["officeviewtype"] = office;
  o["preview"] = preview;
  // An empty list is sent as null and not as [].
  o["previewlist"] = list.empty() ? json::value(nullptr) : json::value(std::move(list));
  o["previewnamelist"] = names.empty() ? json::value(nullptr) : json::value(std::move(names));
  o["previewidlist"] = ids.empty() ? json::value(nullptr) : json::value(std::move(ids));
  o["status"] = 1;
  return http::SortedJsonReply(o);
}

namespace {

// The new content of the file `row`, written whole beside it and put over
// it once the edit has committed (TreeEdit::ReplaceOnCommit); its folder
// is reached without following a link, and kept open for the rename.
bool ReplaceBelow(catalogue::TreeEdit& edit, const Library& lib, const Files& row, const std::string& hash,
                  int64_t size, std::string_view content, std::string* err) {
  std::string leaf;
  // Shared because the rename and the cleanup may run after this function has returned; each holds
  // its share of the open folder.
  auto folder = std::make_shared<core::Fd>(OpenParentBelow(lib, row.path, &leaf));
  std::optional<std::string> disk = DiskPath(lib, row.path);
  if (folder->get() < 0 || !disk) {
    *err = core::OsErrorText("open", row.path, errno);
    return false;
  }
  const std::string temp = catalogue::TempName();
  // The temporary file sits beside its target, so the rename stays on one file system. For
  // "/data/a/b.txt" the part kept is "/data/a/". The journal gets this full path, the calls on the
  // folder descriptor just the bare name.
  const std::string temp_disk = disk->substr(0, disk->rfind('/') + 1) + temp;
  return edit.ReplaceOnCommit(
      catalogue::JournalEntry::Replace(row.file_id, temp_disk, *disk, hash, size),
      [&](std::string* e) { return core::WriteNewFileAt(folder->get(), temp, content, e); },
      [folder, temp, leaf](std::string* e) {
        // Renaming over the old file swaps it in one step: a reader opens either the old text or
        // the new, not a mixture.
        if (::renameat(folder->get(), temp.c_str(), folder->get(), leaf.c_str()) == 0) return true;
        *e = core::OsErrorText("rename", leaf, errno);
        return false;
      },
      [folder, temp] { ::unlinkat(folder->get(), temp.c_str(), 0); }, err);
}

}  // namespace

http::Reply LibrarySaveFileEditor(http::Request& req) {
  std::string content, fileid, libid;
  if (!http::BindTexts(req, {{"content", &content}, {"fileid", &fileid}, {"libid", &libid}})) {
    return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  }
  // Empty content is refused, so the editor cannot empty a file.
  if (content.empty() || fileid.empty()) return Refuse(kErrParams);
  if (libid.empty()) return Refuse(kErrParams);
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  Library lib;
  if (!ReadLibrary(db, libid, &lib)) {
    core::LogLine("资料库不存在: " + libid);
    return Refuse(kErrLibrary);
  }
  // Content and row change as one edit, so two saves leave the row
  // describing the text written last.
  catalogue::TreeEdit edit(db, catalogue::LibraryScope(lib.id), catalogue::TreeEdit::kLockOnly);
  Files row;
  // Read after the edit is taken, so another edit of this library cannot move the file between
  // this read and the write. Folders do not match, and status is not tested.
  if (!ReadOne("libid=? and file_id=? and type='file'", {lib.id, fileid}, &row)) {
    return Refuse("获取文件信息失败");
  }
  std::string err;
  // Hash and size describe the bytes sent. The size counts bytes, not characters: "保存" is 6 in
  // UTF-8.
  const std::string hash = core::Sha1s(content);
  const auto size = static_cast<int64_t>(content.size());
  // Only the temporary file is written here; the old text stays in place until the commit below.
  if (!ReplaceBelow(edit, lib, row, hash, size, content, &err)) {
    core::LogLine("保存文件失败: " + err);
    return Refuse("保存文件失败");
  }
  core::PrintLine(DiskPath(lib, row.path).value_or(row.path));
  // The order matters: the row is changed between Begin and Commit, and the first step that fails
  // stops the rest and refuses the save.
  if (!edit.Begin() || !catalogue::SetContent(db, catalogue::LibraryScope(lib.id), row.id, hash, size, &err) ||
      !edit.Commit(&err)) {
    return Refuse("保存失败");
  }
  return http::Msg(1, "保存成功");
}

}  // namespace karuv::library
