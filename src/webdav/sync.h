// The writing methods of WebDAV with their catalogue steps: every change of
// a mount's disk is recorded in karuv_files under the drive's edit lock, so
// disk and catalogue agree after each PUT, MKCOL, DELETE, MOVE, COPY and the
// empty file of a LOCK. Each answers the HTTP status of the method.
#pragma once

#include <string>

#include "http/request.h"
#include "webdav/fs.h"
#include "webdav/mounts.h"

namespace karuv::webdav {

// The request body into `item`: staged in the server's spool folder (when
// the mount lies on another file system, in an unnamed file of the target's
// folder), hashed and flushed outside the drive's lock; then the PUT waits
// for its drive's turn and may commit with the other PUTs of the drive that
// queued meanwhile, in one edit and one transaction (put.cpp), returning
// once its own row is durable. A new file takes the name at once,
// journalled and never replacing; over a file the body is named as a
// temporary beside it, renamed over it once the row has committed. On any
// failure the old content and row stay, whatever the others do; a link at
// its name is never replaced (409). `etag` is the new file's tag.
int PutFile(const Webdav& dav, const Dir& fs, const std::string& item, const http::Request& req, std::string* etag);
int MakeCollection(const Webdav& dav, const Dir& fs, const std::string& item);
// Removes the item with everything below it, and their rows.
int DeleteItem(const Webdav& dav, const Dir& fs, const std::string& item);
// In one transaction under the edit lock: the replaced destination's rows
// and content, the moved rows and the rename.
int MoveItem(const Webdav& dav, const Dir& fs, const std::string& src, const std::string& dst, bool overwrite);
// depth 0 or -1 (infinite). The copy is made under a temporary name and
// takes the destination's with its rows in one transaction; a file over a
// file replaces it once its row has committed.
int CopyItem(const Webdav& dav, const Dir& fs, const std::string& src, const std::string& dst, bool overwrite,
             int depth);
// The empty file a LOCK of a missing path makes, with its row; 201, 409
// when a folder on its way is missing or a link holds its name, or 500 when
// it cannot be made or recorded (nothing stays then).
int CreateLockedFile(const Webdav& dav, const Dir& fs, const std::string& item);

// The catalogue path of an item of the mount.
std::string CataloguePath(const Webdav& dav, const std::string& item);

}  // namespace karuv::webdav
