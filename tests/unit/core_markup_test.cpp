#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/markup.h"
#include "http/template.h"
#include "storage/kinds/xml_service.h"

namespace karuv::core {
namespace {

// Each use of the one escaper keeps its own entities: HTML attributes (and
// the redirect body) with numeric quote entities, the HTML one also
// replacing NUL; the services' bodies with &quot; and their own apostrophe;
// text nodes of ETags and keys with quotes as they are.
TEST(CoreMarkupTest, EachUseKeepsItsEntities) {
  const std::string in = std::string("a&b<c>d\"e'f") + '\0' + "g";
  struct Case {
    const char* use;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"html", http::HtmlEscape(in), "a&amp;b&lt;c&gt;d&#34;e&#39;f\xEF\xBF\xBDg"},
      {"redirect", EscapeMarkup(in, {.quot = "&#34;", .apos = "&#39;", .nul = {}}),
       std::string("a&amp;b&lt;c&gt;d&#34;e&#39;f") + '\0' + "g"},
      {"oss body", storage::xml_service::XmlEscape(in, "&#39;"),
       std::string("a&amp;b&lt;c&gt;d&quot;e&#39;f") + '\0' + "g"},
      {"obs body", storage::xml_service::XmlEscape(in, "&apos;"),
       std::string("a&amp;b&lt;c&gt;d&quot;e&apos;f") + '\0' + "g"},
      {"text node", EscapeMarkup(in, {}), std::string("a&amp;b&lt;c&gt;d\"e'f") + '\0' + "g"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.use;
  EXPECT_EQ(EscapeMarkup("", {}), "");
  EXPECT_EQ(EscapeMarkup("中文 &amp;", {}), "中文 &amp;amp;");
}

}  // namespace
}  // namespace karuv::core
