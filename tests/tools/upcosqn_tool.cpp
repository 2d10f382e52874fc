// Test-only driver of the Upyun, COS and Qiniu signers and the Upyun client.
// Reads one JSON object (or an array of them) on stdin, each with an "op",
// and prints one JSON result (or an array) on stdout:
//   {"ok":true,"result":...} or {"ok":false,"error":"..."}.

#include <iostream>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "http/fetch.h"
#include "storage/kinds/cos/cos.h"
#include "storage/kinds/qiniu/qiniu.h"
#include "storage/kinds/upyun/upyun.h"
#include "tool_support.h"

namespace {

namespace json = boost::json;
using namespace karuv::storage;

using karuv::testtools::MaxRssKb;
using karuv::testtools::WarmUp;

// Maps each JSON request to one call of a signer or of the Upyun client and wraps the outcome as
// ok with a result, or not ok with an error. main accepts a single object or an array and hands
// each object to Run, which compares "op" with the known names and returns at the first match.
// Requests share no settings: keys, times and config are read from each object afresh. Signing
// operations take their time from the request, so their output can be repeated exactly.
std::string Text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Takes any kind of JSON number, so 5.0 gives 5; to_number throws when the value has no exact
// int64 form, such as 1.5.
int64_t Int(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<int64_t>() : 0;
}

upyun::Config UpyunConfig(const json::object& o) {
  upyun::Config cfg =
      upyun::ConfigFromPolicy(Text(o, "bucket"), Text(o, "operator"), Text(o, "password"), Text(o, "endpoint"));
  // Tested by presence, so a "now" of 0 also fixes the clock; without the key the config keeps the
  // clock it came with. The lambda copies the value because it outlives this function.
  if (o.contains("now")) {
    const int64_t now = Int(o, "now");
    cfg.clock = [now] { return now; };
  }
  cfg.timeout_seconds = 60;
  return cfg;
}

// The error text is dropped on success, even if the call left something in it.
json::value Done(bool ok, const std::string& err) {
  if (ok) return json::object{{"ok", true}};
  return json::object{{"ok", false}, {"error", err}};
}

json::value Run(const json::object& o) {
  const std::string op = Text(o, "op");
  std::string err;
  if (op == "rfc1123") {
    return json::object{{"ok", true}, {"result", upyun::MakeRFC1123Date(Int(o, "now"))}};
  }
  if (op == "upyun_sign") {
    return json::object{
        {"ok", true},
        {"result", upyun::UpyunSign(Text(o, "key"), Text(o, "secret"), Text(o, "method"), Text(o, "uri"),
                                    Text(o, "date"), Text(o, "policy"), Text(o, "md5"))}};
  }
  if (op == "upyun_token") {
    return json::object{
        {"ok", true},
        {"result", upyun::GetUpyunTokenSign(Text(o, "secret"), Text(o, "path"), Int(o, "lifetime"), Int(o, "now"))}};
  }
  if (op == "upyun_escape") {
    return json::object{{"ok", true}, {"result", upyun::EscapeName(Text(o, "name"))}};
  }
  if (op == "upyun_conf") {
    upyun::UpyunConf conf = upyun::MakeUpyunConf(Text(o, "operator"), Text(o, "password"), Text(o, "bucket"),
                                                 Text(o, "endpoint"), Text(o, "savepath"), Int(o, "now"));
    return json::object{{"ok", true}, {"result", upyun::UpyunConfJson(conf)}};
  }
  if (op == "upyun_put") {
    // Done takes err by reference, so it sees what Put wrote whatever order the arguments are
    // evaluated in. Taken by value, the string could be copied before Put ran and arrive empty.
    return Done(upyun::Put(UpyunConfig(o), Text(o, "key"), Text(o, "content"), Text(o, "content_type"), &err), err);
  }
  if (op == "upyun_putfile") {
    WarmUp();
    const long before = MaxRssKb();
    json::value done = Done(upyun::PutFile(UpyunConfig(o), Text(o, "key"), Text(o, "path"), &err), err);
    // Added on failure too, since Done returns an object either way.
    done.as_object()["rss_growth_kb"] = MaxRssKb() - before;
    return done;
  }
  if (op == "upyun_copy") {
    return Done(upyun::Copy(UpyunConfig(o), Text(o, "source"), Text(o, "key"), &err), err);
  }
  if (op == "upyun_delete") {
    return Done(upyun::Delete(UpyunConfig(o), Text(o, "key"), &err), err);
  }
  if (op == "cos_presign") {
    cos::Config cfg{Text(o, "bucket"), Text(o, "region"), Text(o, "secret_id"), Text(o, "secret_key")};
    std::string url;
    // An explicit 0 is passed on as 0; only a missing key selects the default.
    const int64_t lifetime = o.contains("lifetime") ? Int(o, "lifetime") : cos::kCoverLifetime;
    if (!cos::PresignGetObjectUrl(cfg, Text(o, "key"), Int(o, "now"), lifetime, &url, &err)) {
      return Done(false, err);
    }
    return json::object{{"ok", true}, {"result", url}};
  }
  if (op == "qiniu_cover") {
    return json::object{{"ok", true},
                        {"result", qiniu::PrivateCoverLink(Text(o, "base"), Text(o, "key"), Text(o, "access_key"),
                                                           Text(o, "secret_key"), Int(o, "deadline"))}};
  }
  return Done(false, "unknown op: " + op);
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  json::value in = json::parse(input, ec);
  if (ec) {
    std::cout << json::serialize(Done(false, "bad JSON: " + ec.message())) << "\n";
    return 2;
  }
  if (in.is_array()) {
    json::array out;
    for (const auto& item : in.as_array()) {
      // A bad item gets an error in its own place, so results keep the positions of the requests
      // and the items after it still run.
      out.push_back(item.is_object() ? Run(item.as_object()) : Done(false, "not an object"));
    }
    std::cout << json::serialize(out) << "\n";
  } else if (in.is_object()) {
    std::cout << json::serialize(Run(in.as_object())) << "\n";
  } else {
    std::cout << json::serialize(Done(false, "not an object")) << "\n";
    return 2;
  }
  return 0;
}
