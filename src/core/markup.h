// The one escaper for text put into HTML and XML by bytes: "&", "<" and ">"
// always, quotes and NUL as each use asks (attribute values, text nodes,
// the services' request bodies). WebDAV's replies, which must also be valid
// UTF-8 and keep white space, have their own (webdav/xml.h).
#pragma once

#include <string>
#include <string_view>

namespace karuv::core {

// What stands for the characters a use escapes beside "&", "<" and ">"; an
// empty entry leaves the character as it is.
struct MarkupEscapes {
  std::string_view quot;  // for '"'
  std::string_view apos;  // for '\''
  std::string_view nul;   // for '\0'
};

// `text` with "&" "<" ">" as entities and the others as `escapes` says.
std::string EscapeMarkup(std::string_view text, const MarkupEscapes& escapes);

}  // namespace karuv::core
