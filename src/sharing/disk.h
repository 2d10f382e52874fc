// Shared content on the local disk, reached without ever passing through a
// symbolic link: every name below the trusted root (a user's folder or a
// library's folder) is opened one at a time with O_NOFOLLOW, whatever the
// catalogue path says.
#pragma once

#include <string>
#include <string_view>

#include "http/file_server.h"
#include "http/request.h"

namespace karuv::sharing {

// Opens catalogue path `rel` ("/a/b.txt") below `root`; `directory` asks for
// a folder. -1 with errno set (ELOOP for a link, ENOENT when SafeJoin
// refuses the path). The root itself is followed.
int OpenBelow(const std::string& root, std::string_view rel, bool directory);
// The same relative to an open folder.
int OpenBelowAt(int root_fd, std::string_view rel, bool directory);

// Serves the regular file at `rel` below `root` through the file server;
// 404 when it is missing, a link or no regular file.
http::Reply ServeBelow(const http::Request& req, const std::string& root, std::string_view rel,
                       std::string_view name, const http::ServeOptions& opts);
// The same for an already open descriptor (taken over).
http::Reply ServeFdOrMissing(const http::Request& req, int fd, std::string_view name,
                             const http::ServeOptions& opts);

// Copies the regular file at `src_rel` below `src_root` to `dst_rel` below
// `dst_root` (mode 0644, replacing it); the destination's folder must
// exist. False with the system's text.
bool CopyBelow(const std::string& src_root, std::string_view src_rel, const std::string& dst_root,
               std::string_view dst_rel, std::string* err);

}  // namespace karuv::sharing
