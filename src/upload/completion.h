// The completion of every upload that the start did not finish: the merge of
// a local upload's chunks (upload/chunk_route.h) into its drive, the
// multipart completions of OSS, OBS and the S3 family, and the record of an
// Upyun upload.
#pragma once

#include "http/request.h"

namespace karuv::transfer {

// POST /api/file/complateuploadv2
http::Reply ComplateUploadv2(http::Request& req);

}  // namespace karuv::transfer
