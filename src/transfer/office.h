// The hand-off of office documents to the configured online viewer: a
// redirect, or the viewer page from the built-in templates.
#pragma once

#include <string>

#include "http/request.h"

namespace karuv::transfer {

inline constexpr const char* kDefaultOfficeViewUrl = "https://view.officeapps.live.com/op/embed.aspx?src=";

// office_view_type when present and non-empty, else "custom".
std::string OfficeViewType();
// office_view_url when present and non-empty, else the Office Online embed viewer.
std::string OfficeViewUrl();

// GET /officepreview (checks the access token itself)
http::Reply GetOfficePreview(http::Request& req);
// GET /officesharepreview
http::Reply GetOfficeSharePreview(http::Request& req);

}  // namespace karuv::transfer
