// The chunk route of a drive's local upload: the form read as it arrives,
// its file part written straight into the upload's chunk directory
// (upload/chunks.h), and the chunk put in place there.
#pragma once

#include "http/request.h"
#include "http/router.h"

namespace karuv::transfer {

// POST /api/file/uploadchunkv2 (multipart form, read as it arrives by the
// route's body sink UploadChunkv2Form)
http::Reply UploadChunkv2(http::Request& req);
http::Route::SinkMaker UploadChunkv2Form();

}  // namespace karuv::transfer
