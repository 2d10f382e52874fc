#include "webdav/routes.h"

#include "webdav/handler.h"
#include "webdav/mounts.h"

namespace karuv::webdav {

void AddWebdavRoutes(http::Router& r, const auth::GuardPair& token) {
  r.Add("GET", "/api/file/getwebdavlist", auth::Guarded(token, GetWebdavList));
  r.Add("POST", "/api/file/addwebdav", auth::Guarded(token, AddWebdav));
  r.Add("GET", "/api/file/delwebdav", auth::Guarded(token, DeleteWebdav));

  // The guard decides on the header, so a refused PUT is never read. PUT
  // streams any size into the spool; the XML bodies stay small and in memory.
  auto route = [](uint64_t limit) {
    http::Route route{{WebDAVAuth}, ServeWebDAV};
    route.body_limit = limit;
    return route;
  };
  constexpr uint64_t kXmlBodyLimit = 1 << 20;
  auto limit_of = [&](const std::string& method) {
    if (method == "PUT") return http::kUnlimitedBody;
    if (method == "PROPFIND" || method == "PROPPATCH" || method == "LOCK") return kXmlBodyLimit;
    return http::kOpenBodyLimit;
  };
  for (const char* pattern : {"/webdav", "/webdav/*path"}) {
    for (const std::string& m : http::kAnyMethods) r.Add(m, pattern, route(limit_of(m)));
    r.Add("PROPFIND", pattern, route(kXmlBodyLimit));
  }
  for (const char* m : {"MKCOL", "LOCK", "UNLOCK", "PROPPATCH", "COPY", "MOVE"}) {
    r.Add(m, "/webdav/*path", route(limit_of(m)));
  }
}

}  // namespace karuv::webdav
