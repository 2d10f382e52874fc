// Page templates: "{{key}}" is replaced by the value escaped for HTML text
// and attributes, "{{js key}}" by the value escaped for the inside of a
// JavaScript string. Keys may be dotted ("user.ID"); an absent value is "".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::http {

using TemplateValues = std::map<std::string, std::string, std::less<>>;

class Template {
 public:
  bool Parse(std::string_view text, std::string* err);
  std::string Render(const TemplateValues& values) const;

 private:
  enum class Kind { kText, kHtml, kJs };
  struct Piece {
    Kind kind;
    std::string text;  // literal text, or the key
  };
  std::vector<Piece> pieces_;
};

std::string HtmlEscape(std::string_view s);
std::string JsEscape(std::string_view s);

}  // namespace karuv::http
