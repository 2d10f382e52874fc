// The offline-download API under /api/aria2 (token and rule guards).
#pragma once

#include "auth/guard.h"
#include "http/request.h"
#include "http/router.h"

namespace karuv::offline {

http::Reply GetAria2List(http::Request& req);
http::Reply AddNewDownload(http::Request& req);
http::Reply TestAria2Rpc(http::Request& req);
http::Reply SetAria2Start(http::Request& req);
http::Reply SetAria2Pause(http::Request& req);
http::Reply SetAria2Cancel(http::Request& req);
http::Reply SetAria2Select(http::Request& req);
http::Reply RetryAria2Zhuancun(http::Request& req);

// The eight routes, each behind the permission guard.
void AddOfflineRoutes(http::Router& r, const auth::GuardPair& token, const auth::GuardPair& rule);

}  // namespace karuv::offline
