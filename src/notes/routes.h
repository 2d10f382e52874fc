#pragma once

#include "auth/guard.h"
#include "http/router.h"

namespace karuv::notes {

// The notes routes under /api/notes, behind the token guard.
void AddNotesRoutes(http::Router& r, const auth::GuardPair& token);

}  // namespace karuv::notes
