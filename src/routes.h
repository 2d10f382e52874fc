// The route table.
#pragma once

#include <string>

#include "http/app.h"

namespace karuv {

// Registers every route, each group's guard in front of its routes, with the
// token key of the settings. The home page's GET / is added with the
// templates.
void InitRouter(http::App& app);
// Every route, its guards made with the token key `key`.
void AddRoutes(http::Router& r, const std::string& key);

}  // namespace karuv
