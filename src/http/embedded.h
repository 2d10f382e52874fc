// The front-end files built into the executable, sorted by name, and how one
// is served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace karuv::http {

struct Request;
struct Reply;

struct EmbeddedFile {
  const char* name;  // "assets/index.html", "assets/assets/app.js", ...
  const char* data;
  size_t size;
  int64_t mtime;
  // Stands for the file's bytes (a hash and the size), unquoted; each
  // compressed copy's entity tag adds its coding.
  const char* tag;
  // The same bytes compressed at build time; null where a copy would save
  // too little (pictures, fonts) or the build had no brotli.
  const char* gzip;
  size_t gzip_size;
  const char* brotli;
  size_t brotli_size;
};

std::span<const EmbeddedFile> EmbeddedFiles();
// nullptr when no built-in file has that name.
const EmbeddedFile* FindEmbedded(std::string_view name);

// The weight an Accept-Encoding value gives `coding` (a lower-case name),
// from 0 (refused) to 1000; an absent header accepts no coding but identity.
int CodingWeight(std::string_view accept_encoding, std::string_view coding);

// Serves a built-in file, in a compressed copy when the client accepts one
// and asks for no range (a range always counts in the file's own bytes).
// `immutable`: the name carries the content's hash, so caches keep it.
Reply ServeEmbedded(const Request& req, const EmbeddedFile& f, std::string_view content_type, bool immutable);

}  // namespace karuv::http
