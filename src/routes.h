// The route table and the scheduler set-up.
#pragma once

#include "http/app.h"

namespace karuv {

// Starts the rescan scheduler and registers every route, each group's guard
// in front of its routes. The home page's GET / is added with the templates.
void InitRouter(http::App& app);
// At the stop: the scheduler starts no more rescans.
void StopScheduler();

}  // namespace karuv
