// Whole files relayed through the server: small OneDrive files and OSS puts.
#pragma once

#include "http/request.h"

namespace karuv::transfer {

// POST /api/file/uploadonedrive (multipart form)
http::Reply UploadOneDriveFile(http::Request& req);
// POST /api/file/uploadossfile (multipart form)
http::Reply UploadOssFile(http::Request& req);

}  // namespace karuv::transfer
