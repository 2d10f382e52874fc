// The route table and the scheduler set-up.
#pragma once

#include <string>

#include "http/app.h"

namespace karuv {

// Starts the rescan scheduler and registers every route, each group's guard
// in front of its routes. The home page's GET / is added with the templates.
void InitRouter(http::App& app);
// Every route, its guards made with the token key `key`.
void AddRoutes(http::Router& r, const std::string& key);
// At the stop: the scheduler starts no more rescans.
void StopScheduler();

}  // namespace karuv
