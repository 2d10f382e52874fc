// The catalogue rows the writing methods of WebDAV read and write inside
// their edit, and what they answer when a write fails; shared by the PUTs
// (put.cpp) and the other methods (sync.cpp).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/edits_common.h"
#include "catalogue/items.h"
#include "webdav/mounts.h"

namespace karuv::webdav {

struct Row {
  int64_t id = 0;
  std::string file_id;
  std::string type;
  int64_t deep = 0;
};

inline std::string ParentPath(const std::string& path) { return catalogue::ParentOf(path); }
inline std::string Last(const std::string& path) { return catalogue::LastElement(path); }

catalogue::TreeScope Scope(const Webdav& dav);
bool ResolveParent(SQLite::Database& db, const Webdav& dav, const std::string& parent_path,
                   catalogue::ParentFolder* out);
std::optional<Row> RowByPath(SQLite::Database& db, const Webdav& dav, const std::string& path);
// The row of `name` under the folder `parent`.
std::optional<Row> RowByName(SQLite::Database& db, const Webdav& dav, const std::string& name,
                             const catalogue::ParentFolder& parent);
// The row and, for a folder, every row below it.
bool DeleteTree(SQLite::Database& db, const Webdav& dav, const Row& row, std::string* err);
// The rows at catalogue path `path`, if any (DeleteTree).
bool DeleteRowAt(SQLite::Database& db, const Webdav& dav, const std::string& path, std::string* err);
// The row of the file at catalogue path `path`: a row of its name under its
// parent is updated (a new file id, hash, size and time), a stale folder row
// of that name goes with what lies below it, else a new row is inserted.
bool RecordFile(SQLite::Database& db, const Webdav& dav, const std::string& path, const std::string& file_id,
                const std::string& hash, int64_t size, std::string* err);
// Bytes the rows at catalogue path `path` hold: a file's size, or with
// `depth` -1 the files below a folder.
int64_t BytesAt(SQLite::Database& db, const Webdav& dav, const std::string& path, int depth);

// The status of a write that failed: 507 when it was for want of room, the
// disk's (`errnum` of the failing call, ENOSPC or EDQUOT) or the database's
// (its last failure SQLITE_FULL), so that a client can tell a full disk
// from a refusal; `otherwise` for every other failure.
int RoomOr(int errnum, int otherwise);
void LogFailure(const char* what, const std::string& item, const std::string& err);
// Not the mount folder, and a valid last element.
bool ValidTarget(const std::string& item);
// The whole of `in` from its start appended to `out`.
bool CopyFd(int in, int out);

}  // namespace karuv::webdav
