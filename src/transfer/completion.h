// The chunks of local uploads and the completion of every upload that the
// start did not finish: the merge into a local drive, the multipart
// completions of OSS, OBS and the S3 family, and the record of an Upyun
// upload.
#pragma once

#include "http/request.h"
#include "http/router.h"

namespace karuv::transfer {

// POST /api/file/uploadchunkv2 (multipart form, read as it arrives by the
// route's body sink UploadChunkv2Form)
http::Reply UploadChunkv2(http::Request& req);
http::Route::SinkMaker UploadChunkv2Form();
// POST /api/file/complateuploadv2
http::Reply ComplateUploadv2(http::Request& req);

}  // namespace karuv::transfer
