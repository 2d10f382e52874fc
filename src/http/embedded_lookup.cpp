/*
 * Finds a built-in file by its exact name with a binary search, which works only while the table
 * is sorted by name.
 */
#include <algorithm>

#include "http/embedded.h"

namespace karuv::http {

const EmbeddedFile* FindEmbedded(std::string_view name) {
  auto files = EmbeddedFiles();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return std::string_view(f.name) < n; });
  if (it == files.end() || std::string_view(it->name) != name || !it->data) return nullptr;
  return &*it;
}

}  // namespace karuv::http
