// Serving one file the way a static file server does: content type, byte
// ranges (one as a region, several as multipart/byteranges), and conditional
// requests by modification time, and by entity tag where the caller has one.
// Disk files go out with sendfile; built-in files without a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace karuv::http {

// Content type by file name extension for served files (web types; others
// application/octet-stream).
std::string ContentTypeByName(std::string_view name);
// The same, nullopt when the extension has no registered type.
std::optional<std::string> RegisteredType(std::string_view name);
// The type of content by its first bytes (512 are looked at), as browsers
// sniff: markup, documents, images, media, fonts, archives, else text/plain
// when no binary bytes appear, else application/octet-stream.
std::string SniffContentType(std::string_view head);

// The one Content-Disposition of downloads: attachment;filename="<name>",
// the name as UTF-8 with '"' and '\' escaped by a backslash, line breaks
// turned into blanks and other control characters dropped.
std::string ContentDisposition(std::string_view name);

struct ServeOptions {
  // Empty: the registered type of the extension of `name`, else sniffed
  // from the content.
  std::string content_type;
  // User content shown in place: nosniff, and active types (HTML, SVG, XML)
  // sandboxed so that they run with no origin of ours.
  bool inline_user_content = false;
  // Files that change in place (the editor saves over them): every reply,
  // 304 included, says "Cache-Control: no-cache", so a browser asks again
  // each time rather than reusing its copy.
  bool revalidate = false;
};

// Serves an open regular file (fstat for size and time); takes ownership of
// `fd`. `name` gives the extension for the type.
Reply ServeOpenFile(const Request& req, int fd, std::string_view name, const ServeOptions& opts);
// Opens and serves `path`; a file that can't be opened answers 404 (missing
// or no regular file), 403 (access denied) or 500 with a short text.
Reply ServeFile(const Request& req, const std::string& path, const ServeOptions& opts);
// Serves the regular file at catalogue path `rel` below the trusted folder
// `root` (a user's or a library's), reached without passing a symbolic link
// (core::OpenFileBelow); 404 when it is missing, a link or no regular file.
Reply ServeBelow(const Request& req, const std::string& root, std::string_view rel, std::string_view name,
                 const ServeOptions& opts);
// ServeOpenFile for a descriptor that may have failed to open (-1: 404).
Reply ServeFdOrMissing(const Request& req, int fd, std::string_view name, const ServeOptions& opts);

// Takes ownership of `fd`.
Reply ServeFd(const Request& req, int fd, uint64_t size, int64_t mtime, std::string_view content_type);
// Bytes that outlive the reply (built-in files). A non-empty `etag` (quotes
// included) goes out as the ETag and is what If-None-Match, If-Match and
// If-Range compare with.
Reply ServeStatic(const Request& req, const char* data, size_t size, int64_t mtime, std::string_view content_type,
                  std::string_view etag = {});

// The conditional headers (If-Match and the others) against a representation's
// modification time (Unix seconds, 0 when unknown) and entity tag: 0 to go
// on, 304 (GET and HEAD) or 412.
unsigned CheckPreconditions(const Request& req, int64_t mtime, std::string_view etag);

std::string HttpDate(int64_t unix_seconds);
// Parses the three HTTP date forms; -1 when unparsable.
int64_t ParseHttpDate(std::string_view text);

}  // namespace karuv::http
