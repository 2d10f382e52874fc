// Request bodies through the binder, and the writer's output back through
// an independent parser.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace {

namespace json = boost::json;
using karuv::core::JsonBinder;
using karuv::core::JsonEncode;
using karuv::core::JsonEncodeSorted;

void Check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The output must satisfy an independent parser.
json::value Reparse(const std::string& text, const char* what) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = 2000;
  json::value v = json::parse(text, ec, {}, opt);
  if (ec) std::fprintf(stderr, "%s: %s\n%s\n", what, ec.message().c_str(), text.c_str());
  Check(!ec, what);
  return v;
}

json::value Decode(const std::string& text, const char* what) {
  json::value v;
  std::string err;
  const bool ok = karuv::core::JsonDecode(text, &v, &err);
  if (!ok) std::fprintf(stderr, "%s: %s\n%s\n", what, err.c_str(), text.c_str());
  Check(ok, what);
  return v;
}

// Encoding reaches a fixed point after one round through our decoder (the
// first round turns invalid UTF-8 into U+FFFD and integral doubles into
// integers; doubles read back exactly).
void CheckRoundTrip(const json::value& v) {
  const std::string once = JsonEncode(v);
  Reparse(once, "JsonEncode output parses with boost::json");
  const std::string twice = JsonEncode(Decode(once, "JsonEncode output decodes"));
  Check(JsonEncode(Decode(twice, "second round decodes")) == twice, "JsonEncode fixed point");
  const std::string sorted = JsonEncodeSorted(v);
  Reparse(sorted, "JsonEncodeSorted output parses with boost::json");
  const std::string sorted_twice = JsonEncodeSorted(Decode(sorted, "sorted output decodes"));
  Check(JsonEncodeSorted(Decode(sorted_twice, "sorted second round")) == sorted_twice, "JsonEncodeSorted fixed point");
  Check(once.size() == sorted.size(), "sorting keeps the length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any bytes as one text: what the parser reads back is the text with
  // invalid UTF-8 replaced.
  const std::string as_text = JsonEncode(json::value(json::string(input)));
  const json::value text_back = Reparse(as_text, "encoded text parses");
  Check(text_back.is_string(), "encoded text is a text");
  Check(std::string_view(text_back.get_string()) == karuv::core::ValidUtf8(input), "text survives encoding");
  Check(as_text.find_first_of("<>&\n\r\t") == std::string::npos, "no raw HTML or line breaks");

  JsonBinder b;
  if (!b.Parse(input)) {
    Check(!b.ok() && !b.error().empty(), "failed parse reports");
    return 0;
  }
  Check(b.ok(), "parsed object binds");
  std::string name = "unset";
  int64_t page = -7;
  int limit = -7;
  bool flag = false;
  double ratio = -7;
  std::vector<std::string> ids = {"unset"};
  b.Text("name", &name).Int("page", &page).Int("limit", &limit).Bool("flag", &flag);
  b.Double("ratio", &ratio).TextList("ids", &ids);
  if (!b.ok()) Check(b.error().rfind("json: cannot unmarshal ", 0) == 0, "error text form");
  Check(name == karuv::core::ValidUtf8(name), "bound texts are valid UTF-8");

  // Keys of the body itself bind by their own spelling.
  for (const auto& kv : *b.object()) {
    Check(b.Find(kv.key()) != nullptr, "every key is found");
    std::string t;
    JsonBinder one(b.object());
    one.Text(kv.key(), &t);
    if (kv.value().is_string() && b.Find(kv.key()) == &kv.value()) {
      Check(one.ok() && t == karuv::core::ValidUtf8(kv.value().get_string()), "text binds");
    }
  }

  CheckRoundTrip(json::value(*b.object()));
  return 0;
}
