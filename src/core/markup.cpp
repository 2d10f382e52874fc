/*
 * Replaces markup characters in one pass over the bytes, so the "&" of an entity just written is
 * not escaped again.
 */
#include "core/markup.h"

namespace karuv::core {

namespace {

void Put(std::string& out, char c, std::string_view entity) {
  if (entity.empty()) {
    out.push_back(c);
  } else {
    out += entity;
  }
}

}  // namespace

std::string EscapeMarkup(std::string_view text, const MarkupEscapes& escapes) {
  std::string out;
  out.reserve(text.size());
  // Going by bytes keeps UTF-8 whole: the bytes of its multi-byte characters are 0x80 or above and
  // match none of the cases.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        Put(out, c, escapes.quot);
        break;
      case '\'':
        Put(out, c, escapes.apos);
        break;
      case '\0':
        Put(out, c, escapes.nul);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace karuv::core
