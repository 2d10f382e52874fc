// POST /api/file/create: folder creation and the start of every file upload
// (instant copy by content hash, the chunk list of a local upload, or the
// direct-upload answer of a cloud drive).
#pragma once

#include "http/request.h"

namespace karuv::transfer {

http::Reply CreateFiles(http::Request& req);

}  // namespace karuv::transfer
