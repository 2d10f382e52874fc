// Tree edits of a user's drive: rename, move, restore out of the trash, and
// favourites. On local drives the content is renamed or moved on the disk
// inside the request (undone when the edit does not commit); on OneDrive the
// item follows in a background task started after the commit; on the object
// stores only rows change, since an object keeps its upload key.
#pragma once

#include <cstdint>
#include <string>

#include "db/database.h"
#include "http/request.h"
#include "storage/drive_context.h"

namespace karuv::catalogue {

// POST /api/file/rename: {driveid, fileid, name}, all texts.
http::Reply Rename(http::Request& req);
// POST /api/file/filesmoveto: {file_ids, driveid, to_file_id}.
http::Reply FilesMoveTo(http::Request& req);
// POST /api/file/restore: {file_ids, driveid, p_file_id: "trash", to_file_id}.
http::Reply Restore(http::Request& req);
// POST /api/file/setfavorite: {fileids, driveid (text or number), favorite}.
http::Reply SetFavorite(http::Request& req);

// Rows below the folder `folder_file_id` after it took `new_name`: element
// number `deep` (the folder's own depth) of every path is the new name; on
// OneDrive `object` follows the path. False with the engine's text.
bool RenameBelow(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& folder_file_id,
                 const std::string& new_name, int64_t deep, std::string* err);
// Rows below a moved or restored folder: `old_path` at the front of their
// paths becomes `new_path`, depths count on from `deep` (the folder's new
// depth), status 1, and on OneDrive `object` follows the path. False with
// "更新数据失败", or the engine's text when a read fails.
bool MoveBelow(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& folder_file_id,
               const std::string& old_path, const std::string& new_path, int64_t deep, std::string* err);

}  // namespace karuv::catalogue
