// Plain links of files kept in buckets that anyone may read: no share, no
// server in the path.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "catalogue/edits_common.h"
#include "core/local_time.h"
#include "core/log.h"
#include "db/database.h"
#include "sharing/handlers.h"
#include "sharing/share.h"
#include "storage/drive_context.h"
#include "storage/links.h"

namespace karuv::sharing {

namespace json = boost::json;

http::Reply GetPublicLinks(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, kErrBody, 400);
  std::vector<std::string> ids;
  if (!http::TextList(body, "fileids", &ids) || ids.empty()) return http::Msg(-1, "数据错误");
  catalogue::DriveIdArg drive;
  storage::DriveContext ctx;
  // Preset for the case where ReadDriveIdArg fails: that call is not given `err`, yet the refusal
  // below sends it.
  std::string err = storage::kErrDriveContext;
  if (!catalogue::ReadDriveIdArg(body, "driveid", &drive) ||
      !storage::ReadDriveContext(drive.text, req.user_id, &ctx, &err)) {
    return http::Msg(-1, err);
  }
  // Asked before the rows are read, so a drive that gives no plain links costs no lookup of files.
  if (!storage::PublicLinksAllowed(ctx, &err)) return http::Msg(-1, err);

  std::vector<catalogue::Files> rows;
  db::Conn conn = db::Acquire();
  // From here on the rows found drive the result, not the ids sent; `status=1` limits them to live
  // items.
  if (!catalogue::ReadRowsByFileIds(conn.get(), ctx.drive.uid, ctx.drive.id, ids, "status=1", &rows, &err)) {
    core::LogErrorLine("public links: " + err);
    return http::Msg(-1, kErrSelect);
  }
  std::vector<storage::FileRow> files;
  files.reserve(rows.size());
  for (const catalogue::Files& f : rows) files.push_back(catalogue::ToFileRow(f));
  std::vector<std::string> links;
  // All or nothing: one failure refuses the request, and links already made are not sent.
  if (!storage::PublicLinks(ctx, files, core::UnixNow(), &links, &err)) return http::Msg(-1, err);

  json::object out;
  out["status"] = 1;
  // Without links `data` is null, not an empty array.
  if (links.empty()) {
    out["data"] = nullptr;
  } else {
    json::array data;
    for (std::string& l : links) data.emplace_back(std::move(l));
    out["data"] = std::move(data);
  }
  return http::SortedJsonReply(out);
}

}  // namespace karuv::sharing
