// What the tree edits and the trash share: request values read out of a JSON
// body, rows read by lists of file ids, id lists bound in batches and the
// walk below a folder. The edit that holds them together is catalogue/edit.h.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/files.h"
#include "db/database.h"
#include "db/edits.h"
#include "http/request.h"
#include "storage/drive_context.h"

namespace karuv::catalogue {

// Values bound to one statement's IN list; longer lists run in several.
inline constexpr size_t kIdBatch = 500;

inline constexpr const char* kMsgBindFailed = "数据提交错误";
inline constexpr const char* kErrTxnBegin = "建立事务失败";

// The columns the edits read of a row.
inline constexpr const char* kEditColumns =
    "id,uid,drive_id,file_id,p_file_id,name,file_extension,category,type,path,deep,status,object";
inline constexpr const char* kLibEditColumns =
    "id,uid,libid,file_id,p_file_id,name,file_extension,category,type,path,deep,status,content_hash";

// Which catalogue the row helpers read: a user's drive in karuv_files, or
// karuv_libfiles for one library or for every library (their bins form one).
// `owner` is a fixed SQL condition whose "?" take `params`. `edit` and `id`
// name the drive or library whose edit (catalogue/edit.h) guards the rows;
// id 0 for every library, which no one edit holds.
struct TreeScope {
  const char* table = "karuv_files";
  const char* columns = kEditColumns;
  const char* owner = "uid=? and drive_id=?";
  std::vector<db::Param> params;
  db::EditScope edit = db::EditScope::kDrive;
  int64_t id = 0;
};
// Whether this thread holds the edit of the scope's drive or library (every
// library at once has no lock of its own: always true), as the writes of
// its rows ask (KARUV_CHECK).
bool InEditOf(const TreeScope& scope);
TreeScope DriveScope(int64_t uid, int64_t drive_id);
TreeScope LibraryScope(int64_t libid);
TreeScope AllLibrariesScope();

// ---- Request values ----

// A `driveid` sent as a text or a number: `param` compares it as a value
// with the drive column, `text` is its decimal form for the drive context
// ("" when absent or null, which finds no drive).
struct DriveIdArg {
  db::Param param = nullptr;
  std::string text;
};
// False for a value of another JSON type (true/false, list, object).
bool ReadDriveIdArg(const boost::json::object& o, std::string_view key, DriveIdArg* out);

// ---- Id lists ----

// Runs `head` + "(?,...,?)" + `tail` once per batch of at most kIdBatch
// values of `list`, with `head_params` bound first. Nothing runs for an
// empty list. False with the engine's text at the first failing batch.
bool ExecInBatches(SQLite::Database& db, std::string_view head, const std::vector<db::Param>& head_params,
                   const std::vector<db::Param>& list, std::string_view tail, std::string* err);

// The rows of `uid`'s drive `drive_id` whose file_id is one of `file_ids`
// (and which meet `extra`, an SQL condition without request text, "" for
// none), with kEditColumns, in table order, each row once.
bool ReadRowsByFileIds(SQLite::Database& db, int64_t uid, int64_t drive_id, const std::vector<std::string>& file_ids,
                       std::string_view extra, std::vector<Files>* out, std::string* err);
// The same in any catalogue, with the scope's columns.
bool ReadRowsByFileIds(SQLite::Database& db, const TreeScope& scope, const std::vector<std::string>& file_ids,
                       std::string_view extra, std::vector<Files>* out, std::string* err);

// ---- The walk below a folder ----

// Visits every row at any depth below the folder `folder_file_id` of `uid`'s
// drive, depth first in the order the rows are read: each row, then (for a
// folder) what lies below it. `level` is 1 for the folder's children, 2 for
// theirs, and so on. A folder met twice (a catalogue with a cycle) is not
// entered again. `visit` returns false to stop; its text is in `err`.
// A failing read stops with the engine's text in `err`.
using BelowVisitor = std::function<bool(const Files& row, int64_t level, std::string* err)>;
bool WalkBelow(SQLite::Database& db, int64_t uid, int64_t drive_id, const std::string& folder_file_id,
               const BelowVisitor& visit, std::string* err);
bool WalkBelow(SQLite::Database& db, const TreeScope& scope, const std::string& folder_file_id,
               const BelowVisitor& visit, std::string* err);

// ---- Paths ----

// `path` cut at "/" with element number `index` replaced by `name` (element
// 0 is the empty text before the leading "/"); false when there is no such
// element.
bool ReplacePathElement(std::string_view path, int64_t index, std::string_view name, std::string* out);
// `path` with the first occurrence of `from` replaced by `to`.
std::string ReplaceFirst(std::string_view path, std::string_view from, std::string_view to);
// The text before the last "/" ("" for a top-level path).
std::string ParentOf(std::string_view path);
// The text after the last "/".
std::string LastElement(std::string_view path);

// Whether `name` is taken by a row of `uid`'s drive meeting `where` (an SQL
// condition on further bound `params`): a failing query counts as free.
bool NameTaken(SQLite::Database& db, int64_t uid, int64_t drive_id, std::string_view where,
               const std::vector<db::Param>& params, const std::string& name);
bool NameTaken(SQLite::Database& db, const TreeScope& scope, std::string_view where,
               const std::vector<db::Param>& params, const std::string& name);

}  // namespace karuv::catalogue
