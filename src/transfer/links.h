// Preview and download links of the caller's own files, per storage kind:
// local files point to the server's stream routes, cloud files to signed
// links of their service.
#pragma once

#include <boost/json.hpp>

#include <string_view>

#include "catalogue/files.h"
#include "http/request.h"

namespace karuv::transfer {

// POST /api/file/getpreview
http::Reply GetFilePreview(http::Request& req);
// POST /api/file/getapppreview
http::Reply GetAppFilePreview(http::Request& req);
// POST /api/file/getdownurl
http::Reply GetFileDownURL(http::Request& req);
// POST /api/file/getappdownurl
http::Reply GetAppFileDownURL(http::Request& req);

// The `info` record of the app's download links: name, total, filehash,
// fileid, filetype, extension, category and the drive's kind as drivetype.
boost::json::object AppFileInfo(const catalogue::Files& row, std::string_view drive_type);

}  // namespace karuv::transfer
