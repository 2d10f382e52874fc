// Test tool: drives the OSS and OBS clients from a JSON request on stdin and
// prints a JSON result on stdout, so the black-box tests can compare them with
// the services' own SDKs and a recording stub.
//
// Request: {"kind": "oss"|"obs", "config": {...}, "now": <Unix s, optional>,
//           "ops": [{"op": ..., ...}, ...]}
// Result:  {"results": [{...}, ...]}

#include <boost/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

#include "http/fetch.h"
#include "storage/kinds/obs/obs_client.h"
#include "storage/kinds/oss/oss_client.h"
#include "tool_support.h"

namespace json = boost::json;

namespace {

using karuv::testtools::MaxRssKb;
using karuv::testtools::WarmUp;

// Runs a list of operations against one OSS or OBS client and prints their results in the same
// order. main checks the request and picks RunOss or RunObs by "kind"; both build a client, fix
// its clock if asked, and loop over the operations. Each handles its service's own operations
// first and leaves the rest to Common, a template that works for both clients because their
// methods share names and argument order. The client lives for the whole list, so later operations
// use the one set up at the start.
std::string Str(const json::object& o, const char* name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t Int(const json::object& o, const char* name, int64_t def = 0) {
  const auto* v = o.if_contains(name);
  return v && v->is_int64() ? v->as_int64() : def;
}

// Expects [["name", "value"], ...]. A vector of pairs keeps order and repeated names, which a map
// would lose.
std::vector<std::pair<std::string, std::string>> Pairs(const json::object& o, const char* name) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* v = o.if_contains(name);
  if (!v || !v->is_array()) return out;
  for (const auto& p : v->as_array()) {
    const auto& a = p.as_array();
    out.emplace_back(std::string(a.at(0).as_string()), std::string(a.at(1).as_string()));
  }
  return out;
}

std::vector<std::string> Strings(const json::object& o, const char* name) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(name);
  if (!v || !v->is_array()) return out;
  for (const auto& s : v->as_array()) out.emplace_back(s.as_string());
  return out;
}

// Part is filled by position, so its first two members must be an integer and then a string: [[1,
// "x"]] becomes Part{1, "x"}.
template <typename Part>
std::vector<Part> Parts(const json::object& o) {
  std::vector<Part> out;
  const auto* v = o.if_contains("parts");
  if (!v || !v->is_array()) return out;
  for (const auto& p : v->as_array()) {
    const auto& a = p.as_array();
    out.push_back(Part{a.at(0).as_int64(), std::string(a.at(1).as_string())});
  }
  return out;
}

// Works for any batch type with keys, ok, status and error. Count and first key are enough to show
// where the list was cut: a, b, c, d split into three and one prints count 3, first a, then count
// 1, first d.
template <typename Batch>
json::array Batches(const std::vector<Batch>& batches) {
  json::array out;
  for (const auto& b : batches) {
    out.push_back(json::object{{"count", b.keys.size()},
                               {"first", b.keys.empty() ? "" : b.keys.front()},
                               {"ok", b.ok},
                               {"status", b.status},
                               {"error", b.error}});
  }
  return out;
}

// Operations the two clients share by name.
template <typename C, typename Handle, typename Part>
bool Common(const C& c, const std::string& op, const json::object& o, int64_t now, json::object& r) {
  // Handle and Part occur in no parameter, so callers must name the template arguments. A false
  // return means the operation is unknown and r is untouched, which lets the caller write its own
  // error.
  std::string err;
  if (op == "sign_part_url") {
    // The bucket comes from the client's config, not from the operation, so the handle always
    // matches the client.
    Handle h{c.config().bucket, Str(o, "key"), Str(o, "upload_id")};
    // A "now" inside the operation overrides the one for the whole request.
    r["url"] = c.SignPartUrl(h, Int(o, "part_number"), Int(o, "lifetime"), Int(o, "now", now));
  } else if (op == "initiate") {
    Handle h;
    r["ok"] = c.InitiateMultipartUpload(Str(o, "key"), &h, &err);
    r["bucket"] = h.bucket;
    r["key"] = h.key;
    r["upload_id"] = h.upload_id;
  } else if (op == "complete") {
    Handle h{c.config().bucket, Str(o, "key"), Str(o, "upload_id")};
    r["ok"] = c.CompleteMultipartUpload(h, Parts<Part>(o), &err);
  } else if (op == "copy") {
    r["ok"] = c.CopyObject(Str(o, "source_key"), Str(o, "key"), &err);
  } else if (op == "put") {
    r["ok"] = c.PutObject(Str(o, "key"), Str(o, "content"), &err);
  } else {
    return false;
  }
  // Written for every known operation; signing a URL leaves it empty.
  r["err"] = err;
  return true;
}

json::object RunOss(const json::object& cfg, const json::array& ops, int64_t now) {
  using namespace karuv::storage::oss;
  Config config{Str(cfg, "endpoint"), Str(cfg, "accesskeyid"), Str(cfg, "accesskeysecret"), Str(cfg, "bucket")};
  Client c;
  std::string err;
  json::object out;
  // A refused config is reported but does not stop the run: the operations below still execute on
  // c, so read new_ok before judging their results.
  out["new_ok"] = Client::New(config, &c, &err);
  out["new_err"] = err;
  // Int gives 0 for a missing "now", so 0 means keep the client's own clock. The value is captured
  // by copy and stays fixed for all operations.
  if (now > 0) c.set_clock([now] { return now; });
  json::array results;
  for (const auto& v : ops) {
    const auto& o = v.as_object();
    std::string op = Str(o, "op");
    json::object r;
    if (op == "check_bucket") {
      std::string e;
      r["ok"] = c.CheckBucket(&e);
      r["err"] = e;
    } else if (op == "sign_url") {
      r["url"] = c.SignUrl(Str(o, "method"), Str(o, "key"), Int(o, "lifetime"), Pairs(o, "params"), Int(o, "now", now));
    } else if (op == "delete") {
      json::array printed;
      auto batches =
          c.DeleteObjects(Strings(o, "keys"), [&](const std::vector<std::string>& k) { printed.push_back(k.size()); });
      r["printed"] = printed;
      r["batches"] = Batches(batches);
    } else if (op == "upload_file") {
      json::array events;
      std::string e;
      WarmUp();
      const long before = MaxRssKb();
      r["ok"] = c.UploadFile(
          Str(o, "key"), Str(o, "path"),
          [&](const ProgressEvent& ev) {
            // Indexed by the numeric value of ev.kind, so these names must stay in the order of
            // the enum; a new kind needs its name added here, or the lookup runs past the array.
            static const char* kKinds[] = {"started", "data", "completed", "failed"};
            events.push_back(json::array{kKinds[static_cast<int>(ev.kind)], ev.consumed, ev.total});
          },
          &e);
      r["rss_growth_kb"] = MaxRssKb() - before;
      r["err"] = e;
      r["events"] = events;
    } else if (!Common<Client, MultipartHandle, Part>(c, op, o, now, r)) {
      r["err"] = "unknown op " + op;
    }
    results.push_back(std::move(r));
  }
  out["results"] = results;
  return out;
}

// Follows RunOss step by step with the OBS types. There is no check_bucket here, so that name ends
// as an unknown op, and neither deletes nor file uploads report through a callback.
json::object RunObs(const json::object& cfg, const json::array& ops, int64_t now) {
  using namespace karuv::storage::obs;
  Config config{Str(cfg, "endpoint"), Str(cfg, "accesskeyid"), Str(cfg, "accesskeysecret"), Str(cfg, "bucket")};
  Client c;
  std::string err;
  json::object out;
  out["new_ok"] = Client::New(config, &c, &err);
  out["new_err"] = err;
  if (now > 0) c.set_clock([now] { return now; });
  json::array results;
  for (const auto& v : ops) {
    const auto& o = v.as_object();
    std::string op = Str(o, "op");
    json::object r;
    if (op == "sign_url") {
      r["url"] = c.CreateSignedUrl(Str(o, "method"), Str(o, "key"), Int(o, "lifetime"), Pairs(o, "params"),
                                   Int(o, "now", now));
    } else if (op == "delete") {
      r["batches"] = Batches(c.DeleteObjects(Strings(o, "keys")));
    } else if (op == "upload_file") {
      std::string e;
      WarmUp();
      // Taken after WarmUp so that library setup is not counted. The peak never falls, so an
      // earlier large upload in the same list can hide the growth of a later one.
      const long before = MaxRssKb();
      r["ok"] = c.UploadFile(Str(o, "key"), Str(o, "path"), &e);
      r["rss_growth_kb"] = MaxRssKb() - before;
      r["err"] = e;
    } else if (!Common<Client, MultipartHandle, Part>(c, op, o, now, r)) {
      r["err"] = "unknown op " + op;
    }
    results.push_back(std::move(r));
  }
  out["results"] = results;
  return out;
}

}  // namespace

int main() {
  // Reads to end of file, so the caller must close stdin before anything runs.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  json::value v = json::parse(input, ec);
  if (ec || !v.is_object()) {
    std::cout << R"({"error":"bad request"})" << std::endl;
    // Exit code 2 means the request itself was unusable. Failed operations still exit 0 and are
    // told apart by their own "ok" and "err".
    return 2;
  }
  const auto& req = v.as_object();
  const auto* cfg = req.if_contains("config");
  const auto* ops = req.if_contains("ops");
  if (!cfg || !cfg->is_object() || !ops || !ops->is_array()) {
    std::cout << R"({"error":"config and ops are required"})" << std::endl;
    return 2;
  }
  int64_t now = Int(req, "now");
  std::string kind = Str(req, "kind");
  json::object out;
  if (kind == "oss") {
    out = RunOss(cfg->as_object(), ops->as_array(), now);
  } else if (kind == "obs") {
    out = RunObs(cfg->as_object(), ops->as_array(), now);
  } else {
    std::cout << R"({"error":"unknown kind"})" << std::endl;
    return 2;
  }
  std::cout << json::serialize(out) << std::endl;
  return 0;
}
