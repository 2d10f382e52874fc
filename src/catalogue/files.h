// The catalogue record: one karuv_files row as handlers read and answer it,
// the columns lists select, and the name-clash suffix that moves, restores,
// the trash and saves apply when a name is taken where an item goes.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/links.h"

namespace karuv::catalogue {

// A karuv_files (or karuv_libfiles) row. Texts that the table keeps as
// integers (`drive_id`, `addtime`, `updatetime`, `status`) are decimal texts
// here, as the replies carry them.
struct Files {
  int64_t id = 0;
  std::string uid;
  std::string uname;
  std::string libid;
  std::string drive_id;
  std::string file_id;
  std::string p_file_id;
  std::string name;
  std::string file_extension;
  std::string addtime;
  std::string updatetime;
  std::string status;
  std::string category;
  std::string content_hash;
  std::string content_hash_name;
  std::string content_type;
  std::string download_url;
  int64_t size = 0;
  std::string thumbnail;
  std::string type;
  std::string url;
  std::string labels;
  std::string path;
  int64_t deep = 0;
  int64_t special = 0;
  int64_t publik = 0;  // JSON key "public"
  int64_t share = 0;
  int64_t favorite = 0;
  std::string object;
  std::string objectid;
  std::string cover;  // computed per reply, never stored
  // Where a top item of the trash came from, in the bin lists only (see
  // FillOrigins): the live folder's file id or "root" with its path, or
  // `origin_gone` 1 when that folder is no longer live.
  std::string origin_id;
  std::string origin_path;
  int64_t origin_gone = 0;

  bool IsFolder() const { return type == "folder"; }
};

// The JSON form, keys in declared order; keys other than special, public,
// share, favorite and cover are left out when empty or 0 (so the origin keys,
// after cover, appear in the bin lists alone). A library's
// record also carries "PreHash", always empty and always present.
enum class JsonForm { kDrive, kLibrary };
boost::json::object ToJson(const Files& f, JsonForm form = JsonForm::kDrive);
boost::json::array ToJson(const std::vector<Files>& rows);
// The same form written straight as JSON text: one record appended to `out`,
// or a whole list (for replies of many rows, see http::MsgDataText).
void AppendJson(std::string& out, const Files& f, JsonForm form = JsonForm::kDrive);
std::string ToJsonText(const std::vector<Files>& rows, JsonForm form = JsonForm::kDrive);

// The columns the catalogue lists select, in this order.
inline constexpr const char* kListColumns =
    "drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,"
    "content_hash,content_hash_name,content_type,download_url,size,thumbnail,type,url,labels,"
    "path,share,favorite,object";

// Fills a record from the current row of `st`, by column name; columns the
// statement does not select keep their empty values. The `libid` column of
// karuv_libfiles fills `libid`.
Files FilesFromRow(SQLite::Statement& st);

// FilesFromRow for the rows of one statement: the columns are matched to the
// record's fields once, and each row is read straight from the statement.
class FilesReader {
 public:
  explicit FilesReader(SQLite::Statement& st);
  Files Read();  // the current row

  // The field a column fills (a text or a number of the record).
  struct Field;

 private:
  SQLite::Statement& st_;
  std::vector<std::pair<const Field*, int>> fields_;  // the columns that fill a field
  // Their columns, made at the first row and read anew at every row.
  std::vector<std::pair<const Field*, SQLite::Column>> columns_;
};

// The row as the storage rules read it.
storage::FileRow ToFileRow(const Files& f);

// True for a column of karuv_files (lists order only by these).
bool IsFilesColumn(std::string_view column);

// Extension of a file name: the text after the last "." in lower case, ""
// without a dot.
std::string ExtensionOf(std::string_view name);

// ---- Name-clash suffix ----

// The server's local time as YYYYMMDD_HHMMSS.
std::string ClashStamp(std::time_t now);
// The suffixed name: a file becomes the text before its first "." + "_" +
// stamp + "." + its stored extension; a folder its name + "_" + stamp.
// `extra` > 1 adds "_" + extra after the stamp (a suffixed name taken too).
std::string SuffixedName(std::string_view name, std::string_view file_extension, bool folder, std::string_view stamp,
                         int extra = 0);
// The name an item takes where `taken` says which names are in use: its own
// when free, else the suffixed name, else the same with "_2", "_3", ...
// until free. `taken` is asked once per candidate; a failing lookup should
// answer false (the name counts as free).
std::string FreeName(std::string_view name, std::string_view file_extension, bool folder, std::time_t now,
                     const std::function<bool(const std::string&)>& taken);

}  // namespace karuv::catalogue
