// The index and home pages, the office-viewer templates, the static
// front-end under /front and the background-picture relay.
#pragma once

#include <optional>
#include <string>

#include "http/request.h"
#include "http/template.h"

namespace karuv::pages {

// Loads the templates once: assets/home.html and assets/index.html from the
// working folder when home.html is there, else the built-in *.html pages.
// False with err when a template is missing or does not parse.
bool LoadTemplates(bool* home_mode, std::string* err);
// A loaded template by name ("index.html", "officeview.html", ...), or nullptr.
const http::Template* FindTemplate(std::string_view name);

http::Reply IndexAPI(http::Request& req);
http::Reply HomeAPI(http::Request& req);
// GET and HEAD /front/*filepath.
http::Reply ServeFront(http::Request& req);
// GET /api/bing. Its calls share one outgoing fetch; NoteBingCall runs on
// each call's arrival (a pre-guard that never refuses) so that calls waiting
// for the relay's worker join the fetch that was running when they came.
http::Reply GetBingImg(http::Request& req);
std::optional<http::Reply> NoteBingCall(http::Request& req);

}  // namespace karuv::pages
