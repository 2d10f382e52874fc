/*
 * Parse cuts a page's text into literal pieces and keys, and Render joins them again with each
 * key's value escaped for its place. The pieces are the only state, so a parsed template can be
 * rendered many times with different values. After Parse returns false the pieces read before the
 * error remain, so its result has to be checked before Render.
 */
#include "http/template.h"

#include <cstdio>

#include "core/markup.h"
#include "core/text.h"

namespace karuv::http {

std::string HtmlEscape(std::string_view s) {
  return core::EscapeMarkup(s, {.quot = "&#34;", .apos = "&#39;", .nul = "\xEF\xBF\xBD"});
}

std::string JsEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string valid = core::ValidUtf8(s);
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    // U+2028 and U+2029 end a line inside JavaScript strings.
    if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(valid[i + 2]) == 0xA8 || static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c < 0x20 || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == '=' || c == '`' ||
        c == '+') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool Template::Parse(std::string_view text, std::string* err) {
  pieces_.clear();
  while (!text.empty()) {
    size_t open = text.find("{{");
    if (open == std::string_view::npos) {
      pieces_.push_back({Kind::kText, std::string(text)});
      break;
    }
    if (open > 0) pieces_.push_back({Kind::kText, std::string(text.substr(0, open))});
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      *err = "template: unclosed action";
      return false;
    }
    std::string_view action = core::Trim(text.substr(open + 2, close - open - 2));
    Kind kind = Kind::kHtml;
    // The action is trimmed before this test, so "{{js x}}" is key x for JavaScript, while "{{js
    // }}" is an HTML key named "js".
    if (action.substr(0, 3) == "js ") {
      kind = Kind::kJs;
      action = core::Trim(action.substr(3));
    }
    if (action.empty()) {
      *err = "template: empty action";
      return false;
    }
    pieces_.push_back({kind, std::string(action)});
    text.remove_prefix(close + 2);
  }
  return true;
}

std::string Template::Render(const TemplateValues& values) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (p.kind == Kind::kText) {
      out += p.text;
      continue;
    }
    auto it = values.find(p.text);
    std::string_view v = it == values.end() ? std::string_view{} : std::string_view(it->second);
    out += p.kind == Kind::kHtml ? HtmlEscape(v) : JsEscape(v);
  }
  return out;
}

}  // namespace karuv::http
