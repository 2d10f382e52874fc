#pragma once

#include "auth/guard.h"
#include "http/router.h"

namespace karuv::album {

// The album routes under /api/file and /d, all behind the token guard.
void AddAlbumRoutes(http::Router& r, const auth::GuardPair& token);

}  // namespace karuv::album
