// The front-end files built into the executable, sorted by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace karuv::http {

struct EmbeddedFile {
  const char* name;  // "assets/index.html", "assets/assets/app.js", ...
  const char* data;
  size_t size;
  int64_t mtime;
};

std::span<const EmbeddedFile> EmbeddedFiles();
// nullptr when no built-in file has that name.
const EmbeddedFile* FindEmbedded(std::string_view name);

}  // namespace karuv::http
