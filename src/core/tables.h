// Fixed tables: file categories, content types, cover-image extensions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace karuv::core {

// "images", "video", "audio", "doc" or "others" for an extension (any case).
std::string GetCategory(std::string_view ext);
// Exact match of the extension as passed; "application/octet-stream" otherwise.
std::string GetContentType(std::string_view ext);
const std::vector<std::string>& GetImageExt();
bool IsCoverImageExt(std::string_view ext);

}  // namespace karuv::core
