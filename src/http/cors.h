// The cross-origin layer in front of every route and of unmatched paths.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace karuv::http {

// The origins admitted with credentials: those the settings key dev_origins
// names, comma-separated (a front-end served by a development server on
// another port); none when it is absent or empty. Read anew each time.
std::vector<std::string> AllowedOrigins();

// A reply that ends the request (403 for a foreign origin, 204 for a
// preflight), or nothing; headers to add to the final reply go to `extra`.
std::optional<Reply> ApplyCors(const Request& req, std::vector<std::pair<std::string, std::string>>* extra);

}  // namespace karuv::http
