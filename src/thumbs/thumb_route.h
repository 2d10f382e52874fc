// The owner's thumbnails: a caller gets the copies of a content hash only
// when a row of that hash is theirs to reach (their own drive row, one shared
// with them, or a library row under a library right), made on first request.
#pragma once

#include "http/request.h"

namespace karuv::transfer {

// GET /d/thumb/:hash
http::Reply PrivateThumb(http::Request& req);

}  // namespace karuv::transfer
