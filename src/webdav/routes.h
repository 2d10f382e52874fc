// The routes of the WebDAV service: the mount API behind the token guard
// and the /webdav group behind WebDAVAuth.
#pragma once

#include "auth/guard.h"
#include "http/router.h"

namespace karuv::webdav {

void AddWebdavRoutes(http::Router& r, const auth::GuardPair& token);

}  // namespace karuv::webdav
