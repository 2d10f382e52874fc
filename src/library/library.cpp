/*
 * Holds the ground that the library requests stand on: reading a library, checking ids, names and
 * columns, and reaching files below a library's folder. An id sent as text goes through ParseLibId
 * into ReadLibrary, which fills a Library. DiskPath, OpenParentBelow and CopyFileBelow then
 * resolve relative paths against that library's own path, so the library has to be read first. No
 * state is kept between calls. Failure comes back as false, nullopt or -1 rather than as an
 * exception from SQLite.
 */
#include "library/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "core/files.h"
#include "core/log.h"
#include "core/tables.h"
#include "core/text.h"
#include "storage/kinds/local/local.h"

namespace karuv::library {

namespace json = boost::json;

// Zero numbers and empty texts are left out, so a reader must take a missing key as 0 or "". A
// library with status 0 shows no status at all.
boost::json::object ToJson(const Library& lib) {
  json::object o;
  if (lib.id != 0) o["id"] = lib.id;
  if (lib.uid != 0) o["uid"] = lib.uid;
  if (!lib.name.empty()) o["name"] = lib.name;
  if (!lib.path.empty()) o["path"] = lib.path;
  if (lib.addtime != 0) o["addtime"] = lib.addtime;
  if (lib.status != 0) o["status"] = lib.status;
  if (!lib.mname.empty()) o["mname"] = lib.mname;
  return o;
}

std::optional<int64_t> ParseLibId(std::string_view text) {
  // Eighteen digits always fit, as the largest int64 has nineteen, so overflow cannot occur.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "12a" stops at the "a" and is refused, and a sign is refused
  // even where from_chars would read it. "007" gives 7, and "0" gives 0.
  if (ec != std::errc() || p != text.data() + text.size() || text[0] == '-' || text[0] == '+') {
    return std::nullopt;
  }
  return v;
}

bool ReadLibrary(SQLite::Database& db, int64_t id, Library* out) {
  try {
    db::Stmt st(db, "select id,uid,name,path,addtime,status from karuv_library where id=?");
    st->bind(1, id);
    // A missing library returns false without a log line and leaves `out` untouched, while a
    // database error is logged. The caller gets false for both.
    if (!st->executeStep()) return false;
    out->id = st->getColumn(0).getInt64();
    out->uid = st->getColumn(1).getInt64();
    out->name = st->getColumn(2).getString();
    out->path = st->getColumn(3).getString();
    out->addtime = st->getColumn(4).getInt64();
    out->status = st->getColumn(5).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("资料库: ") + e.what());
    return false;
  }
}

bool ReadLibrary(SQLite::Database& db, std::string_view id, Library* out) {
  const std::optional<int64_t> n = ParseLibId(id);
  // Text that does not parse ends like an id that is not there.
  return n && ReadLibrary(db, *n, out);
}

// Nullopt means the path was refused, so callers test the result before any step on disk.
std::optional<std::string> DiskPath(const Library& lib, std::string_view rel) { return core::SafeJoin(lib.path, rel); }

bool IsListColumn(std::string_view column) {
  // The size has to match the list: a larger number would leave empty entries at the end, and an
  // empty column name would then pass.
  static constexpr std::array<std::string_view, 21> kColumns = {"libid",
                                                                "file_id",
                                                                "p_file_id",
                                                                "name",
                                                                "file_extension",
                                                                "addtime",
                                                                "updatetime",
                                                                "status",
                                                                "category",
                                                                "content_hash",
                                                                "content_hash_name",
                                                                "content_type",
                                                                "download_url",
                                                                "size",
                                                                "thumbnail",
                                                                "type",
                                                                "url",
                                                                "labels",
                                                                "path",
                                                                "share",
                                                                "favorite"};
  return std::find(kColumns.begin(), kColumns.end(), column) != kColumns.end();
}

bool IsLibFilesColumn(std::string_view column) {
  // The drive table's columns with libid in place of drive_id.
  if (column == "libid") return true;
  // Apart from these two names the answer is the drive table's, so a column added there counts
  // here as well.
  return column != "drive_id" && catalogue::IsFilesColumn(column);
}

void FillCover(const http::Request& req, catalogue::Files* row) {
  // Clearing first means that a row which is no image, or whose extension gives no cover, ends
  // with an empty cover whatever it held before.
  row->cover.clear();
  if (row->category == "images" && core::IsCoverImageExt(row->file_extension)) {
    row->cover = http::GetDomainURL(req) + "/d/thumb/" + row->content_hash;
  }
}

bool ValidItemName(std::string_view name) { return core::IsValidName(name); }

// Nullopt means the body is good and `out` is filled; otherwise the caller returns the reply it
// gets. That libid is not empty is all that is tested here, and whether it names a library is left
// to ReadLibrary.
std::optional<http::Reply> ReadNewItemBody(const http::Request& req, std::string_view extra_key, NewItemBody* out) {
  if (!http::BindBody(req, http::BodyForm::kTexts,
                      {{"name", &out->name},
                       {"libid", &out->libid},
                       {"p_file_id", &out->p_file_id},
                       {"type", &out->type},
                       {extra_key, &out->extra}})) {
    return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  }
  if (out->name.empty() || out->libid.empty() || out->p_file_id.empty()) {
    return http::Msg(-1, kErrParams);
  }
  if (!ValidItemName(out->name)) return http::Msg(-1, kErrBadName);
  // A folder called "trash" would be taken for the bin by the disk layout.
  if (out->name == "trash") return http::Msg(-1, kErrTrashName);
  return std::nullopt;
}

// A user id that is missing or not a plain number becomes 0.
int64_t UserId(const http::Request& req) { return ParseLibId(req.user_id).value_or(0); }

int OpenParentBelow(const Library& lib, std::string_view rel, std::string* leaf) {
  const std::string text(rel);
  // For "/a/b/c.txt" the last slash is at 4, so the leaf is "c.txt" and the directory opened is
  // "/a/b". For "/c.txt", or a name without a slash, the directory is "", the library's own
  // folder.
  const size_t slash = text.rfind('/');
  *leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  // DiskPath serves only as a test here. EINVAL is set by hand because callers build their error
  // text from errno.
  if (!ValidItemName(*leaf) || !DiskPath(lib, rel)) {
    errno = EINVAL;
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return core::OpenBelow(lib.path, slash == std::string::npos ? "" : text.substr(0, slash), O_RDONLY | O_DIRECTORY);
}

bool CopyFileBelow(const Library& lib, std::string_view src_rel, std::string_view dst_rel, std::string* err) {
  std::string src_leaf;
  std::string dst_leaf;
  const int src_dir = OpenParentBelow(lib, src_rel, &src_leaf);
  if (src_dir < 0) {
    *err = core::OsErrorText("open", src_rel, errno);
    return false;
  }
  const int dst_dir = OpenParentBelow(lib, dst_rel, &dst_leaf);
  // The error text is made before src_dir is closed, since close may overwrite errno.
  if (dst_dir < 0) {
    *err = core::OsErrorText("open", dst_rel, errno);
    ::close(src_dir);
    return false;
  }
  // The start of the error text decides what follows. Only "copy " and "close " lead to the target
  // being unlinked; after any other failure the name is left alone, as it may belong to a file
  // that was there before. These prefixes must stay in step with the texts CopyFileAt writes.
  const bool ok = storage::local::CopyFileAt(src_dir, src_leaf.c_str(), dst_dir, dst_leaf.c_str(), err);
  // A file this copy created but could not fill goes.
  if (!ok && (err->starts_with("copy ") || err->starts_with("close "))) {
    ::unlinkat(dst_dir, dst_leaf.c_str(), 0);
  }
  ::close(src_dir);
  ::close(dst_dir);
  return ok;
}

// Beside letters and digits, these four marks are the ones RFC 3986 calls unreserved.
std::string LinkName(std::string_view name) { return core::PercentEncode(name, "-_.~"); }

}  // namespace karuv::library
