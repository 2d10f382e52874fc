// The offline-download API under /api/aria2 (behind the permission guard).
#pragma once

#include "http/request.h"

namespace karuv::offline {

http::Reply GetAria2List(http::Request& req);
http::Reply AddNewDownload(http::Request& req);
http::Reply TestAria2Rpc(http::Request& req);
http::Reply SetAria2Start(http::Request& req);
http::Reply SetAria2Pause(http::Request& req);
http::Reply SetAria2Cancel(http::Request& req);
http::Reply SetAria2Select(http::Request& req);
http::Reply RetryAria2Zhuancun(http::Request& req);

}  // namespace karuv::offline
