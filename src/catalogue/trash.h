// The trash of a user's drive: moving items into it, deleting chosen trash
// items for good, and emptying it. A trashed item sits at the top of the
// trash ("trash" parent, depth 0, path "/trash/" + name) with everything
// below it marked status 0; its shares end. Delete for good removes the
// rows, in batches inside one transaction, and then the content (local disk
// through the edit journal, OneDrive batches, object-store batches).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/files.h"
#include "db/database.h"
#include "http/request.h"
#include "storage/drive_context.h"

namespace karuv::catalogue {

// POST /api/file/delete: {fileids, driveid (text or number)}.
http::Reply DeleteFiles(http::Request& req);
// POST /api/file/truedelete: {fileids, driveid (text or number)}.
http::Reply TrueDeleteFiles(http::Request& req);
// POST /api/file/cleartrash: {driveid}, a text.
http::Reply ClearTrash(http::Request& req);

// The refusal of a delete for good of `rows`, "" when every row may go:
// each row is tested (a bin item or a row below one; a path other than ""
// and "/"), and the last failure in row order answers.
std::string ForGoodRefusal(const std::vector<Files>& rows);

// Rows below a folder moved into the trash: `old_path` at the front of their
// paths becomes `trash_path`; status 0, share 0, favorite 0, updatetime
// `now`, on OneDrive `object` following the path; their shares deleted.
// False with "更新数据失败", "清理分享失败", or the engine's text when a read
// fails.
bool TrashBelow(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& folder_file_id,
                const std::string& old_path, const std::string& trash_path, int64_t now, std::string* err);

// Everything at any depth below the folder, depth first in the order read,
// appended to `out` (rows whose id is in `seen` are skipped; ids are added).
// With `print`, the file id of each folder entered goes to the console.
// False with the engine's text; what was collected before stays in `out`.
bool CollectBelow(SQLite::Database& db, const storage::DriveContext& ctx, const Files& folder, bool print,
                  std::vector<Files>* out, std::unordered_set<int64_t>* seen, std::string* err);

}  // namespace karuv::catalogue
