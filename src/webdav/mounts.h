// WebDAV mounts (karuv_webdav): the owner's list, add and delete routes, and
// the guard that turns Basic credentials into the mount of a request.
//
// A mount password is stored as a keyed hash, which the guard compares in
// constant time, followed by the password sealed (storage/sealed.h), which
// only the owner's list opens.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace karuv::webdav {

struct Webdav {
  int64_t id = 0;
  std::string name;
  int64_t uid = 0;
  int64_t driveid = 0;
  std::string fileid;
  std::string path;        // catalogue path of the mounted folder, "" for the drive root
  std::string webdavpath;  // the mount folder on disk, set by the guard
  std::string userdir;     // the user's folder on disk that holds it, likewise
  std::string password;
  int64_t addtime = 0;

  bool empty() const { return webdavpath.empty(); }
};

boost::json::object ToJson(const Webdav& w);

// GET /api/file/getwebdavlist?driveid=
http::Reply GetWebdavList(http::Request& req);
// POST /api/file/addwebdav {name, fileid, driveid}, all texts.
http::Reply AddWebdav(http::Request& req);
// GET /api/file/delwebdav?david=&driveid=
http::Reply DeleteWebdav(http::Request& req);

// The guard of /webdav: stores the request's mount (an empty one for an
// OPTIONS without credentials that open one) or refuses with 401.
std::optional<http::Reply> WebDAVAuth(http::Request& req);
// Pre-guard: credentials from a client, or for an account, over its count of
// wrong passwords (auth/password_tries.h) are refused at once, 429 with
// Retry-After.
std::optional<http::Reply> WebDAVClientGuard(http::Request& req);
// The mount the guard stored.
Webdav MountOf(const http::Request& req);

// The stored form of a mount password; false when it cannot be sealed.
bool StorePassword(std::string_view password, std::string* stored);
// The owner's view of the stored form; "" when it does not open.
std::string ShownPassword(std::string_view stored);

}  // namespace karuv::webdav
