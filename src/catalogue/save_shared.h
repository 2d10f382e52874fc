// Saving items that others shared with the user into a folder of the user's
// own drive: new rows with new ids and a copy of the content in the same
// storage policy. The picked items are written under the drive's edit in
// the request; the content of saved folders (and OneDrive's copies) follows
// in background tasks, each step under the drive's edit again.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>

#include "http/request.h"

namespace karuv::catalogue {

// POST /api/file/zhuancun
http::Reply FilesZhuancun(http::Request& req);

// Bytes of the files at any depth below the folder `folder_file_id` of
// `uid`'s drive, live rows only; a folder met twice counts once.
int64_t getfoldersize(SQLite::Database& db, int64_t uid, int64_t drive_id, const std::string& folder_file_id);

}  // namespace karuv::catalogue
