// POST /api/file/saveeditor: the text editor writes a file of the caller's
// drive, on any storage kind, and its row follows.
#pragma once

#include "http/request.h"

namespace karuv::transfer {

http::Reply SaveFileEditor(http::Request& req);

}  // namespace karuv::transfer
