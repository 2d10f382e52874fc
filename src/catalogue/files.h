// The catalogue record: one karuv_files row as handlers read and answer it,
// the columns lists select, and the name-clash suffix that moves, restores,
// the trash and saves apply when a name is taken where an item goes.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records.h"

namespace karuv::catalogue {

// The columns of a karuv_files (or karuv_libfiles) row that a record holds,
// with texts of type `Text`: owned by a record (Files), or seen in place in
// the current row of a statement (FilesView). Texts that the table keeps as
// integers (`drive_id`, `addtime`, `updatetime`, `status`) are decimal texts
// here, as the replies carry them.
template <typename Text>
struct FilesColumns {
  int64_t id = 0;
  Text uid;
  Text uname;
  Text libid;
  Text drive_id;
  Text file_id;
  Text p_file_id;
  Text name;
  Text file_extension;
  Text addtime;
  Text updatetime;
  Text status;
  Text category;
  Text content_hash;
  Text content_hash_name;
  Text content_type;
  Text download_url;
  int64_t size = 0;
  Text thumbnail;
  Text type;
  Text url;
  Text labels;
  Text path;
  int64_t deep = 0;
  int64_t special = 0;
  int64_t publik = 0;  // JSON key "public"
  int64_t share = 0;
  int64_t favorite = 0;
  Text object;
  Text objectid;
  // Where a top item of the trash came from (column origin_p_file_id), in
  // the bin lists only (see FillOrigins): the live folder's file id or "root".
  Text origin_id;

  bool IsFolder() const { return type == "folder"; }
};

// A row as the engine holds it between two steps of its statement.
using FilesView = FilesColumns<std::string_view>;

// A karuv_files (or karuv_libfiles) row as handlers read and answer it.
struct Files : FilesColumns<std::string> {
  std::string cover;  // computed per reply, never stored
  // With `origin_id`: the path of the folder it names, or `origin_gone` 1
  // when that folder is no longer live (FillOrigins).
  std::string origin_path;
  int64_t origin_gone = 0;
};

// The record of a row seen in place.
Files ToFiles(const FilesView& v);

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

// The JSON array of a page of rows written as they are read: a row that
// needs nothing more is written from the statement at once (Add); a row
// whose computed keys (cover, origins) come later is also kept as a record
// (Keep), to be filled in `kept()` before the page is written out.
class JsonPage {
 public:
  explicit JsonPage(JsonForm form = JsonForm::kDrive) : form_(form) {}
  void Add(const FilesView& row);
  Files& Keep(const FilesView& row);
  std::vector<Files>& kept() { return kept_; }
  size_t size() const { return rows_.size(); }
  size_t Bytes() const;  // about what WriteTo appends
  void WriteTo(std::string& out) const;

 private:
  struct Row {
    size_t end;   // of its stored keys in `heads_`
    size_t kept;  // its record in `kept_`, or npos
  };
  JsonForm form_;
  std::string heads_;  // each row's stored keys
  std::vector<Row> rows_;
  std::vector<Files> kept_;
};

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
  // The current row in place: its texts hold until the statement steps or resets.
  FilesView View();
  Files Read() { return ToFiles(View()); }  // the current row

 private:
  SQLite::Statement& st_;
  std::vector<int> columns_;  // per field (files.cpp's EachField), its column or -1
  // Their columns, made at the first row (a column is had only once there is
  // one) and read anew at every row.
  std::vector<std::optional<SQLite::Column>> cells_;
  // The texts of the fields the table keeps as integers, written here
  // (cheaper than the engine's own conversion).
  std::vector<bool> integral_;
  std::vector<std::array<char, 24>> digits_;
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
