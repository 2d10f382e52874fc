// Preview and download links of the caller's own files, per storage kind:
// local files point to the server's stream routes, cloud files to signed
// links of their service.
#pragma once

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

}  // namespace karuv::transfer
