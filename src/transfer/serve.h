// The owner's stream routes of local drives: a download with the name of the
// link, and a view for the browser's own elements.
#pragma once

#include <string>

#include "http/request.h"

namespace karuv::transfer {

inline constexpr const char* kErrGetFile = "获取文件失败";
inline constexpr const char* kErrDriveKind = "存储空间错误";
inline constexpr const char* kErrOpenFile = "打开文件失败";

// GET /d/file/:fileid/:name
http::Reply PrivateFileDown(http::Request& req);
// GET /d/view/:fileid/:name
http::Reply PrivateView(http::Request& req);

}  // namespace karuv::transfer
