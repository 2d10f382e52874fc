/*
 * Maps file extensions, given without their dot, to a category, a content type and a yes or no for
 * cover images, by linear search through small constant tables. Only GetCategory folds case. The
 * other lookups compare the bytes as they come, so their callers must pass lower case.
 */
#include "core/tables.h"

#include <algorithm>
#include <array>
#include <utility>

namespace karuv::core {

namespace {

struct CategoryList {
  const char* category;
  // Views of string literals, which live as long as the program.
  std::vector<std::string_view> exts;
};

const std::array<CategoryList, 4>& Categories() {
  static const std::array<CategoryList, 4> kCategories = {{
      {"images", {"gif", "png", "jpeg", "bmp", "webp", "ico", "tif", "icon", "jpg", "svg", "heic"}},
      {"video", {"webm", "ogg", "mp4", "mov", "mpeg", "m4v", "wmv", "flv", "rmvb", "mkv", "avi", "3gp"}},
      {"audio", {"mid", "wav", "flac", "wave", "mp3", "wma", "m4p"}},
      {"doc",
       {"txt", "md",  "json", "js", "xml", "ts",  "htm", "html", "css",  "php", "go",  "java", "yaml", "sql",  "sh",
        "vue", "int", "conf", "c",  "h",   "bat", "cmd", "doc",  "docx", "csv", "xls", "xlsx", "ppt",  "pptx", "pdf"}},
  }};
  return kCategories;
}

// Lower-cases as Unicode does for the letters that can reach the table:
// ASCII, plus U+0130 (to "i") and U+212A KELVIN SIGN (to "k").
std::string LowerForTable(std::string_view ext) {
  std::string out;
  out.reserve(ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (ext.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      // Skips the second byte of the pair; the loop's own step passes the first. The three-byte
      // case below skips two in the same way.
      i += 1;
    } else if (ext.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string GetCategory(std::string_view ext) {
  // "MP4" becomes "mp4" and is found under video, and "mkv" typed with a Kelvin sign is found
  // there too.
  const std::string lower = LowerForTable(ext);
  for (const auto& list : Categories()) {
    // The lists are tried in order and the first hit wins, so an extension entered in two lists
    // would count for the earlier one.
    if (std::find(list.exts.begin(), list.exts.end(), lower) != list.exts.end()) {
      return list.category;
    }
  }
  return "others";
}

std::string GetContentType(std::string_view ext) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpe", "image/jpeg"},      {"jpeg", "image/jpeg"},        {"png", "image/png"},
      {"gif", "image/gif"},  {"svg", "image/svg+xml"},   {"wav", "audio/wav"},          {"mp3", "audio/mp3"},
      {"mp4", "video/mp4"},  {"pdf", "application/pdf"}, {"doc", "application/msword"}, {"flv", "video/x-flv"},
  };
  for (const auto& [e, type] : kTypes) {
    // "jpg" gives image/jpeg, but "JPG" falls through to the general type.
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

const std::vector<std::string>& GetImageExt() {
  // Narrower than the "images" category, which also has ico and heic: those two are images to
  // GetCategory but are refused by IsCoverImageExt.
  static const std::vector<std::string> kImageExt = {"gif", "png", "jpeg", "bmp", "webp", "tif", "icon", "jpg", "svg"};
  return kImageExt;
}

bool IsCoverImageExt(std::string_view ext) {
  const auto& list = GetImageExt();
  return std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace karuv::core
