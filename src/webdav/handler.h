// The WebDAV handler (classes 1 and 2) under /webdav: one instance for the
// process with its lock system, serving every request on the folder of the
// request's own mount.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "webdav/locks.h"
#include "webdav/mounts.h"

namespace karuv::webdav {

inline constexpr std::string_view kPrefix = "/webdav";

class Handler {
 public:
  http::Reply ServeHTTP(http::Request& req, const Webdav& mount);
  LockSystem& locks() { return locks_; }

 private:
  LockSystem locks_;
};

// Makes the process's handler; start-up calls it once.
void InitWebDAV();
// The route handler of the /webdav group: the guard's mount to the handler.
http::Reply ServeWebDAV(http::Request& req);

}  // namespace karuv::webdav
