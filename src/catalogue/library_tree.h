// The rewrites of a library's rows below a folder that is renamed, moved,
// restored or put into the bin, one statement each.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace karuv::catalogue {

// The rows below a folder are those whose path starts with the folder's
// path and a "/"; each rewrite of them is one statement.
//
// The rows below the folder renamed from `old_path` to `new_path` get the
// new front of their path.
bool LibraryRenameBelow(SQLite::Database& db, int64_t libid, const std::string& old_path, const std::string& new_path,
                        std::string* err);
// Rows below the folder (now at `new_path`, depth `deep`) get their path's
// front `old_path` replaced, their depth from `deep`, status 1 and library
// `to_libid`; `live` says they are live rows, whose status needs no write
// while they stay in their library. `err` reads "更新数据失败".
bool LibraryMoveBelow(SQLite::Database& db, int64_t libid, const std::string& old_path, const std::string& new_path,
                      int64_t deep, int64_t to_libid, bool live, std::string* err);
// Rows below a folder put into the bin: status 0, the path's front replaced
// by the bin path, share and favourite cleared, their share rows deleted
// ("更新数据失败", "清理分享失败").
bool LibraryTrashBelow(SQLite::Database& db, int64_t libid, const std::string& old_path, const std::string& bin_path,
                       int64_t now, std::string* err);
// The row ids below the folder, at any depth.
bool LibraryIdsBelow(SQLite::Database& db, int64_t libid, const std::string& folder_file_id, std::vector<int64_t>* out,
                     std::string* err);

}  // namespace karuv::catalogue
