// Team libraries: the `Library` record, the rights flags, and what every
// library handler shares: reading a library, the disk path of a row and
// the reply helpers. Library items are catalogue::Files rows of
// karuv_libfiles; every write of them is a catalogue::TreeEdit of their
// libraries.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "core/client_contract.h"
#include "db/database.h"
#include "http/request.h"
#include "http/router.h"

namespace karuv::library {

inline constexpr const char* kErrLibrary = "资料库错误";
inline constexpr const char* kErrParams = "参数错误";
using core::kErrBadName;
using core::kErrTrashName;

struct Library {
  int64_t id = 0;
  int64_t uid = 0;
  std::string name;
  std::string path;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string mname;
};

// Keys left out when empty or 0.
boost::json::object ToJson(const Library& lib);

// A library id as requests carry it: decimal digits that fit 64 bits.
std::optional<int64_t> ParseLibId(std::string_view text);
// The library `id` (any status); false when there is none or the read fails.
bool ReadLibrary(SQLite::Database& db, int64_t id, Library* out);
bool ReadLibrary(SQLite::Database& db, std::string_view id, Library* out);

// The disk path of catalogue path `rel` in the library; nullopt when
// core::SafeJoin refuses it (so no stored path leaves the library folder).
std::optional<std::string> DiskPath(const Library& lib, std::string_view rel);

// The columns the library list and file info answer.
inline constexpr const char* kListColumns =
    "libid,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,"
    "content_hash,content_hash_name,content_type,download_url,size,thumbnail,type,url,labels,"
    "path,share,favorite";
// True for a column of kListColumns (the list orders only by these).
bool IsListColumn(std::string_view column);
// True for a column of karuv_libfiles.
bool IsLibFilesColumn(std::string_view column);

// The cover link of a row: pictures of a cover extension get
// base + "/d/thumb/" + content hash.
void FillCover(const http::Request& req, catalogue::Files* row);

// Names of new items and renames: core::IsValidName.
bool ValidItemName(std::string_view name);

// The body of a new folder or an upload start: an object of texts with
// `name`, `libid`, `p_file_id`, `type` and one more key. A refusal (400 for
// a body that does not bind, "参数错误" for an empty name, library or parent,
// then the name's tests) is the reply to send.
struct NewItemBody {
  std::string name, libid, p_file_id, type, extra;
};
std::optional<http::Reply> ReadNewItemBody(const http::Request& req, std::string_view extra_key, NewItemBody* out);

// The folder holding catalogue path `rel` of the library, opened one name
// at a time without following a link; its descriptor and `rel`'s last name,
// or -1 with errno set.
int OpenParentBelow(const Library& lib, std::string_view rel, std::string* leaf);
// Copies the regular file at `src_rel` to `dst_rel`, a new file (O_EXCL) in
// an existing folder; no link is followed. A failed copy removes what it
// made. False with the system's text.
bool CopyFileBelow(const Library& lib, std::string_view src_rel, std::string_view dst_rel, std::string* err);
// The name as one percent-encoded path segment of a link.
std::string LinkName(std::string_view name);

// The signed-in user's id, 0 when it is not decimal.
int64_t UserId(const http::Request& req);

// ---- Handlers ----

http::Reply GetLibraryAuth(http::Request& req);
http::Reply GetLibraryList(http::Request& req);
http::Reply GetLibraryInfo(http::Request& req);
http::Reply SaveLibraryInfo(http::Request& req);
http::Reply DeleteLibrary(http::Request& req);
http::Reply SaomiaoLibrary(http::Request& req);

http::Reply GetLibraryFileList(http::Request& req);
http::Reply GetLibraryFileInfo(http::Request& req);
http::Reply LibraryFileCreateFolder(http::Request& req);
http::Reply LibraryFileRename(http::Request& req);
http::Reply LibraryFilesMoveTo(http::Request& req);
http::Reply LibrarySetFavorite(http::Request& req);

http::Reply LibraryDeleteFiles(http::Request& req);
http::Reply LibraryFilesRestore(http::Request& req);
http::Reply LibraryTrueDeleteFiles(http::Request& req);
http::Reply LibraryClearTrash(http::Request& req);

http::Reply LibraryCreateFiles(http::Request& req);
// The chunk form is read as it arrives, by the route's body sink.
http::Reply LibraryUploadChunk(http::Request& req);
http::Route::SinkMaker LibraryUploadChunkForm();
http::Reply LibraryComplateUpload(http::Request& req);
// Removes the merges a kill during a completion left in the libraries'
// bin folders, and the sources a kill left set aside there once a restore
// across file systems committed; an item of the bin that bears such a name
// keeps it.
void RemoveBinMergeLeftovers();

http::Reply LibraryGetFileDownURL(http::Request& req);
http::Reply LibraryPrivateFileDown(http::Request& req);
http::Reply LibraryPrivateView(http::Request& req);
http::Reply LibraryGetFilePreview(http::Request& req);
http::Reply LibrarySaveFileEditor(http::Request& req);

}  // namespace karuv::library
