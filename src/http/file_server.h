// Serving one file the way a static file server does: content type, byte
// ranges, and conditional requests by modification time. Disk files go out
// with sendfile; built-in files without a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace karuv::http {

// Content type by file name extension for served files (web types; others
// application/octet-stream).
std::string ContentTypeByName(std::string_view name);

// Takes ownership of `fd`.
Reply ServeFd(const Request& req, int fd, uint64_t size, int64_t mtime, std::string_view content_type);
// Bytes that outlive the reply (built-in files).
Reply ServeStatic(const Request& req, const char* data, size_t size, int64_t mtime,
                  std::string_view content_type);
// Opens a regular file and serves it; nullopt when it is missing or no regular file.
std::optional<Reply> ServePath(const Request& req, const std::string& path, std::string_view content_type);

std::string HttpDate(int64_t unix_seconds);
// Parses the three HTTP date forms; -1 when unparsable.
int64_t ParseHttpDate(std::string_view text);

}  // namespace karuv::http
