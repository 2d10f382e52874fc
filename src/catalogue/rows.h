// Writes of existing rows of a drive or a library (the table of a
// TreeScope): removals, new content, new places and names, the bin, marks.
// Each runs inside the caller's edit; none reads the disk.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "db/database.h"

namespace karuv::catalogue {

// ---- Removals ----

// The rows of `ids`, in batches.
bool DeleteRows(SQLite::Database& db, const TreeScope& scope, const std::vector<db::Param>& ids, std::string* err);
// Every row of `uid`'s drive `drive_id`, which goes.
bool DeleteDriveRows(SQLite::Database& db, const db::Param& uid, const db::Param& drive_id, std::string* err);
// Every row of the libraries `libids`, which go.
bool DeleteLibraryRows(SQLite::Database& db, const std::vector<db::Param>& libids, std::string* err);

// ---- Content ----

// A file row's new content: hash, size and time; with `file_id` also a new
// item id (an overwrite that makes a new item of the name).
bool SetContent(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& hash, int64_t size,
                std::string* err, const std::string& file_id = "");
// A OneDrive row's item path, learnt from the service after a rename or
// move there; outside any edit.
bool SetObject(int64_t id, const std::string& object, std::string* err);

// ---- Places and names ----

// Where a moved row goes. `restore` also makes it live again and forgets
// where it came from, `libid` moves it into another library.
struct RowPlace {
  std::string p_file_id;
  std::string path;
  std::string name;
  int64_t deep = 0;
  bool restore = false;
  std::optional<int64_t> libid{};  // `{}`: a place braced without it is whole to the compiler
};
// The row `id` at its new place.
bool PlaceRow(SQLite::Database& db, const TreeScope& scope, int64_t id, const RowPlace& at, std::string* err);
// The scope's rows at catalogue path `path` at their new place.
bool PlaceRowsAt(SQLite::Database& db, const TreeScope& scope, const std::string& path, const RowPlace& at,
                 std::string* err);
// The row of `item` renamed to `name` at `new_path`, with the name columns
// a file derives from it.
bool RenameRow(SQLite::Database& db, const TreeScope& scope, const Files& item, const std::string& name,
               const std::string& new_path, std::string* err);
// The top row of an item put into the trash (or a library's bin) as `name`
// at `bin_path`: status 0, depth 0, parent "trash", share and favourite
// cleared; the parent it had is kept as its origin (an item already at the
// top of the trash keeps the origin it has).
bool TrashRow(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& name,
              const std::string& bin_path, int64_t now, std::string* err);
// A row below a folder put into the trash: status 0, its new path and
// object, share and favourite cleared.
bool TrashRowBelow(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& path,
                   const std::string& object, int64_t now, std::string* err);
// A row below a renamed or moved folder: its new path; with `deep` its
// depth and status 1; with `object` its object.
bool SetBelow(SQLite::Database& db, const TreeScope& scope, int64_t id, const std::string& path,
              std::optional<int64_t> deep, const std::string* object, std::string* err);

// ---- Marks ----

// The favourite mark of the scope's rows whose file id is listed.
bool MarkFavorite(SQLite::Database& db, const TreeScope& scope, const std::vector<db::Param>& file_ids, bool favorite,
                  std::string* err);
// The share code of the row `id` in `table` (karuv_files or karuv_libfiles),
// changed at `now`.
bool SetShareCode(SQLite::Database& db, std::string_view table, int64_t id, int64_t code, int64_t now,
                  std::string* err);
// Share codes reset to 0 for the rows of `table` meeting `where` (with
// `head` bound first) whose file id is listed.
bool ResetShareCodes(SQLite::Database& db, std::string_view table, std::string_view where,
                     const std::vector<db::Param>& head, const std::vector<db::Param>& file_ids, std::string* err);

}  // namespace karuv::catalogue
