// The read side of a user's drive: the list-request body that list routes of
// several modules bind, the folder list, search, favourites and trash lists,
// one item, and the signed-in user's drives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "db/database.h"
#include "http/request.h"

namespace karuv::catalogue {

// The JSON body of list requests. `page` and `limit` are JSON numbers, the
// rest texts; keys not declared here are ignored.
struct FileReq {
  std::string driveid;
  int64_t page = 0;
  int64_t limit = 0;
  std::string order_by;
  std::string order_direction;
  std::string p_file_id;
  std::string type;
  std::string category;
  std::string keywords;
  std::string shareid;
  std::string month;
  std::string libid;
  std::string zhuangtai;
};

// Plain decoding: false for an empty or malformed body, a body that is
// neither an object nor null (null reads as an empty request), or a declared
// key of the wrong JSON type. `out` is left unchanged on failure.
bool DecodeFileReq(std::string_view body, FileReq* out);
bool BindFileReq(const http::Request& req, FileReq* out);

// Rows per page and rows skipped: a page below 1 is the first, a limit below
// 1 is 50, and a page past any table skips everything rather than wrapping.
struct ListWindow {
  int64_t limit = 0;
  int64_t offset = 0;
};
ListWindow WindowOf(const FileReq& r);

// " ORDER BY type DESC, ..." of the catalogue lists: folders first, then
// `order_by` when the direction is exactly "ascend" or "descend", else
// updatetime descending. False when such a direction names no column of
// karuv_files (or none that `is_column` admits).
bool ListOrder(const FileReq& r, std::string* out, bool (*is_column)(std::string_view) = IsFilesColumn);

// The three lists of a drive. A favourites list whose `type` is not "trash"
// lists the favourites (the handler refuses other types first).
enum class FileList { kFolder, kSearch, kFavorite };
// The selection of one page of `list` for the user, with its parameters.
// False when the order is refused.
bool ListQuery(FileList list, const FileReq& r, std::string_view user_id, std::string* sql,
               std::vector<db::Param>* params);
// For a name search that reads catalogue_names (db/kept.h): the selection of
// its page (the rows by id, in order) and `total`, its rows on every page,
// found together. False when the order is refused. Throws SQLite::Exception
// as a statement does.
bool NameSearchQuery(SQLite::Database& db, FileList list, const FileReq& r, std::string_view user_id, std::string* sql,
                     std::vector<db::Param>* params, int64_t* total);
// The rows of `list` for the user on every page (`total` of the list
// replies): a list without keywords reads the counts the database keeps
// (db/kept.h), a keyword search counts its matches, up to `cap` when above
// 0. False when the catalogue could not be read.
bool CountList(SQLite::Database& db, FileList list, const FileReq& r, std::string_view user_id, int64_t cap,
               int64_t* total);

// Where the bin rows `rows` (read with their origin_p_file_id into
// `origin_id`) came from, looked up in `scope`: "root" reads as the path "/";
// a folder still live gives its path now; a folder that is gone or in the
// trash clears `origin_id` and sets `origin_gone`; rows without an origin
// stay as they are. False when the read fails.
bool FillOrigins(SQLite::Database& db, const TreeScope& scope, std::vector<Files>* rows);

// POST /api/file/list: the children of a folder, or one category across the drive.
http::Reply GetFilesList(http::Request& req);
// POST /api/file/search: live files of the drive by name and category.
http::Reply GetSearchList(http::Request& req);
// POST /api/file/favlist: the favourites ("favorite") or the top of the trash ("trash").
http::Reply GetFavotiteList(http::Request& req);
// POST /api/file/get: one live item; the body is bound strictly (HTTP 400).
http::Reply GetFilesInfo(http::Request& req);
// GET /api/file/getdrivelist: the signed-in user's drives with their policy paths.
http::Reply GetDriveList(http::Request& req);

}  // namespace karuv::catalogue
