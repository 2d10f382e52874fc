// The routes of team libraries: /api/library behind the token and permission
// guards (getauth behind the token alone) and the /lib file routes behind
// the token guard (the view route behind `view`, which also takes the view
// token of an office viewer's link), which check their own rules.
#pragma once

#include "auth/guard.h"
#include "http/router.h"

namespace karuv::library {

void AddLibraryRoutes(http::Router& r, const auth::GuardPair& token, const auth::GuardPair& rule,
                      const auth::GuardPair& view);

}  // namespace karuv::library
