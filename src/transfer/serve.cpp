/*
 * Streams a caller's own file from a local drive, as a download or for viewing in the browser.
 * Both routes first call Locate, which turns the file id into a disk path or into the reply that
 * refuses the request. They differ in how a file that can't be opened is answered and in the
 * headers sent.
 */
#include "transfer/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "core/files.h"
#include "core/log.h"
#include "db/database.h"
#include "http/file_server.h"
#include "storage/drive_context.h"
#include "storage/kinds.h"
#include "storage/kinds/local/local.h"

namespace karuv::transfer {

namespace {

// The size comes from the row, not from the disk, and serves just the download's log line.
struct Located {
  std::string disk_path;
  int64_t size = 0;
};

// The caller's file row by id, its local drive and the disk path. A failure
// is the reply to send.
std::optional<http::Reply> Locate(http::Request& req, bool log_miss, Located* out) {
  const std::string file_id = req.Param("fileid");
  std::string drive_id, path, type;
  bool found = false;
  try {
    // The connection is scoped to this block, so it is not held while the drive is read or the
    // file is sent.
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(),
                         "SELECT drive_id,path,size,type FROM karuv_files WHERE file_id=? AND uid=? "
                         "ORDER BY id LIMIT 1");
    db::BindAll(st, {file_id, req.user_id});
    if (st.executeStep()) {
      found = true;
      drive_id = st.getColumn(0).getString();
      path = st.getColumn(1).getString();
      out->size = st.getColumn(2).getInt64();
      type = st.getColumn(3).getString();
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("file row: ") + e.what());
    return http::Msg(-1, kErrGetFile);
  }
  if (!found) {
    if (log_miss) core::LogErrorLine("file row: no row " + file_id);
    return http::Msg(-1, kErrGetFile);
  }
  // Folders are never listed here.
  if (type == "folder") return http::Msg(-1, kErrGetFile);
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(drive_id, req.user_id, &ctx, &err)) return http::Msg(-1, err);
  if (!storage::ServedByServer(ctx)) return http::Msg(-1, kErrDriveKind);
  // A path that can't be built becomes "" and still counts as located, so callers must cope with
  // an empty disk_path.
  out->disk_path = storage::local::ItemDiskPath(ctx.policy_path(), ctx.user_id(), path).value_or("");
  return std::nullopt;
}

}  // namespace

http::Reply PrivateFileDown(http::Request& req) {
  Located loc;
  if (auto refused = Locate(req, true, &loc)) return std::move(*refused);
  core::LogLine(std::to_string(loc.size));
  // A missing file is the file server's 404; the attachment header stays on it.
  http::ServeOptions opts;
  opts.revalidate = true;
  http::Reply r = http::ServeFile(req, loc.disk_path, opts);
  // Set after ServeFile has built the reply, so error replies carry it too. The name is taken from
  // the link and is not compared with the row's.
  r.SetHeader("Content-Disposition", http::ContentDisposition(req.Param("name")));
  return r;
}

http::Reply PrivateView(http::Request& req) {
  Located loc;
  if (auto refused = Locate(req, false, &loc)) return std::move(*refused);
  // An empty path skips the open and ends in the same reply as a file that can't be opened, a
  // message instead of the download route's 404.
  int fd = loc.disk_path.empty() ? -1 : core::OpenReadable(loc.disk_path);
  if (fd < 0) return http::Msg(-1, kErrOpenFile);
  http::ServeOptions opts;
  opts.inline_user_content = true;
  opts.revalidate = true;
  // The open descriptor is handed on and not closed here.
  return http::ServeOpenFile(req, fd, loc.disk_path, opts);
}

}  // namespace karuv::transfer
