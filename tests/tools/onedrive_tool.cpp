// Test driver of the Graph client and the OneDrive consent. Run in a prepared
// working folder (conf/setting.json, data/karuv.db). Every stdin line is one
// JSON request {"op": ..., "policy": {...} | "policy_id": n, ...}; every
// request answers one JSON line on stdout. The client's own console lines go
// to stderr. One process keeps one cache store, so a sequence of requests
// sees the credential cache and the consent entry as a server would.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include "catalogue/rows.h"
#include "core/cache_store.h"
#include "core/json.h"
#include "db/database.h"
#include "http/fetch.h"
#include "storage/kinds/onedrive/auth.h"
#include "storage/kinds/onedrive/client.h"
#include "tool_support.h"

namespace json = boost::json;
namespace od = karuv::storage::onedrive;
using karuv::storage::Ploy;

namespace {

// Answers stdin requests one at a time by running the named operation against a OneDrive client
// built anew for that request. main reads a line, Run picks the operation, and the object it fills
// goes back as one line. Consent start and callback are handled before a policy is needed; the
// rest first go through LoadPolicy and NewClient. g_offset outlives the request: Run sets it, and
// the store's clock and each client's clock read it, so a test can move time forward without
// waiting.
int64_t g_offset = 0;  // seconds added to both clocks
// Reads the offset on each call, so a later request's clock_offset moves the store's time without
// installing the clock again.
std::chrono::steady_clock::time_point StoreNow() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(g_offset);
}

// A missing key and a value that is not a string both give ""; callers that must tell them apart
// ask contains first.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Only integers count: 5.0 is stored as a double and gives def, as a missing key does.
int64_t Int(const json::object& o, std::string_view key, int64_t def = 0) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return def;
}

using karuv::testtools::MaxRssKb;
using karuv::testtools::WarmUp;

// The byte at position i of generated content, known to the mock too.
char PatternByte(int64_t i) { return static_cast<char>(i % 251); }

class PatternReader : public od::Reader {
 public:
  bool Read(char* buf, size_t n, std::string*) override {
    // Each byte depends on its position alone, so content of any size needs no buffer and comes
    // out the same however the reads are cut. The pattern repeats after 251 bytes, not 256:
    // position 256 holds 5, so a chunk shifted by a power of two shows up as different bytes.
    for (size_t k = 0; k < n; ++k) buf[k] = PatternByte(pos_ + static_cast<int64_t>(k));
    pos_ += static_cast<int64_t>(n);
    return true;
  }

 private:
  int64_t pos_ = 0;
};

// policy_id wins when both forms are given. It must be a number, since to_number throws on
// anything else, and it needs the database that main opens only when the file exists.
bool LoadPolicy(const json::object& req, Ploy* p, std::string* err) {
  if (const json::value* id = req.if_contains("policy_id")) {
    karuv::db::Conn c = karuv::db::Acquire();
    SQLite::Statement st(c.get(),
                         std::string("select ") + karuv::storage::kPloyColumns + " from karuv_ploy where id=?");
    st.bind(1, static_cast<int64_t>(id->to_number<int64_t>()));
    if (!st.executeStep()) {
      *err = "no such policy";
      return false;
    }
    *p = karuv::storage::PloyFromRow(st);
    return true;
  }
  const json::value* v = req.if_contains("policy");
  if (!v || !v->is_object()) {
    *err = "no policy";
    return false;
  }
  const json::object& o = v->as_object();
  // Keys left out become 0 or ""; members of Ploy not named here keep the values they had on
  // entry.
  p->id = Int(o, "id");
  p->title = Text(o, "title");
  p->name = Text(o, "name");
  p->path = Text(o, "path");
  p->endpoint = Text(o, "endpoint");
  p->accesskeyid = Text(o, "accesskeyid");
  p->accesskeysecret = Text(o, "accesskeysecret");
  p->bucket = Text(o, "bucket");
  p->domain = Text(o, "domain");
  p->oddriver = Text(o, "oddriver");
  p->odredirect = Text(o, "odredirect");
  return true;
}

json::object Item(const od::FileInfo& f) {
  json::object o;
  o["id"] = f.id;
  o["name"] = f.name;
  o["size"] = f.size;
  o["is_folder"] = f.is_folder;
  o["parent_path"] = f.parent_reference.path;
  o["has_download_url"] = !f.download_url.empty();
  return o;
}

// Calls the callback handler directly with a hand-built request, so no server has to listen. An
// explicit empty "host" is passed on as empty; the default applies only when the key is absent.
json::object RunCallback(const json::object& req) {
  karuv::http::Request r;
  r.method = "GET";
  r.path = "/api/callback/onedrive/auth";
  r.raw_query = Text(req, "query");
  r.target = r.path + "?" + r.raw_query;
  r.headers.set("Host", req.contains("host") ? Text(req, "host") : "127.0.0.1:3030");
  karuv::http::Reply reply = od::OneDriveAuthCallback(r);
  json::object out;
  out["status"] = reply.status;
  out["body"] = reply.body;
  for (const auto& [k, v] : reply.headers) {
    if (k == "Location") out["location"] = v;
  }
  return out;
}

json::object Run(const json::object& req) {
  json::object out;
  const std::string op = Text(req, "op");
  // The current offset is its own default, so a clock_offset stays in force for later requests
  // until one sends another value.
  g_offset = Int(req, "clock_offset", g_offset);
  std::string err;
  bool ok = false;
  if (op == "begin_consent") {
    std::string address, msg;
    ok = od::BeginConsent(Text(req, "id"), &address, &msg);
    out["address"] = address;
    out["msg"] = msg;
    out["ok"] = ok;
    return out;
  }
  if (op == "callback") return RunCallback(req);

  Ploy policy;
  if (!LoadPolicy(req, &policy, &err)) {
    out["ok"] = false;
    out["err"] = err;
    return out;
  }
  std::shared_ptr<od::Client> c = od::NewClient(policy, &err);
  if (!c) {
    out["ok"] = false;
    out["err"] = err;
    return out;
  }
  // Wall-clock seconds here, steady time in StoreNow, but the same offset: 3600 puts both an hour
  // ahead. The lambda needs no capture because g_offset is global.
  c->SetClockForTest([] { return static_cast<int64_t>(std::time(nullptr)) + g_offset; });
  if (req.contains("retry_pause_ms")) c->SetRetryPauseForTest(Int(req, "retry_pause_ms"));
  std::stop_source stop;
  // Stopped before the call is made, so the operation starts with a context that is already
  // cancelled.
  if (Int(req, "cancel") != 0) stop.request_stop();
  od::Context ctx = stop.get_token();
  // "cancel_after_ms": the caller gives up while the operation runs.
  std::jthread canceller;
  if (const int64_t ms = Int(req, "cancel_after_ms"); ms > 0) {
    // canceller is declared after stop and so is destroyed first: its destructor signals done and
    // joins while stop still exists. An operation that ends early thus waits for one 10 ms slice
    // at most, not for the whole delay. The delay rounds up to whole slices, so 25 ms fires after
    // about 30.
    canceller = std::jthread([ms, &stop](std::stop_token done) {
      for (int64_t waited = 0; waited < ms && !done.stop_requested(); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!done.stop_requested()) stop.request_stop();
    });
  }
  std::vector<od::Option> opts;
  // Reaches only create_upload_session and the two simple uploads; "upload" takes no options, so
  // "conflict" has no effect there.
  if (req.contains("conflict")) opts.push_back(od::WithConflictBehavior(Text(req, "conflict")));

  if (op == "get") {
    od::FileInfo f;
    ok = c->Get(ctx, Text(req, "id"), Text(req, "path"), &f, &err);
    if (ok) out["item"] = Item(f);
  } else if (op == "thumbnails") {
    od::ThumbResponse t;
    ok = c->GetThumbnails(ctx, Text(req, "path"), &t, &err);
    if (ok) out["cover"] = t.CoverURL();
  } else if (op == "create_folder") {
    ok = c->CreateFolder(ctx, Text(req, "parent"), Text(req, "name"), &err);
  } else if (op == "ensure_folder") {
    ok = c->EnsureFolder(ctx, Text(req, "path"), &err);
  } else if (op == "create_upload_session") {
    std::string url;
    ok = c->CreateUploadSession(ctx, Text(req, "path"), &url, &err, opts);
    if (ok) out["upload_url"] = url;
  } else if (op == "simple_upload" || op == "simple_upload_edit" || op == "upload") {
    // Content: "content" text, a local "file" of "size" bytes, or generated.
    std::string content = Text(req, "content");
    od::StringReader text_reader(content);
    PatternReader pattern;
    od::FileReader file_reader(Text(req, "file"));
    od::Reader* reader = req.contains("content") ? static_cast<od::Reader*>(&text_reader)
                         : req.contains("file")  ? static_cast<od::Reader*>(&file_reader)
                                                 : &pattern;
    // Text brings its own length and a "size" in the request is ignored; a file or generated
    // content is sent with the size the request states.
    const int64_t size = req.contains("content") ? static_cast<int64_t>(content.size()) : Int(req, "size");
    od::UploadResult r;
    WarmUp();
    // The peak never falls within a process, so the difference shows only growth beyond what
    // earlier requests already reached. Measure a large upload before others have raised the peak.
    const long before = MaxRssKb();
    if (op == "upload") {
      ok = c->Upload(ctx, Text(req, "path"), size, reader, &err);
    } else if (op == "simple_upload") {
      ok = c->SimpleUpload(ctx, Text(req, "path"), reader, size, &r, &err, opts);
    } else {
      ok = c->SimpleUploadEdit(ctx, Text(req, "path"), reader, size, &r, &err, opts);
    }
    out["rss_growth_kb"] = MaxRssKb() - before;
    if (ok && op != "upload") out["result"] = {{"id", r.id}, {"name", r.name}, {"size", r.size}};
  } else if (op == "copy") {
    ok = c->CopyItem(ctx, Text(req, "src"), Text(req, "target"), Text(req, "name"), &err);
  } else if (op == "rename" || op == "move") {
    // The client hands back the new item path; the row is written as the
    // catalogue writes it after a rename or move on the service.
    std::string object;
    ok = op == "rename" ? c->RenameItem(ctx, Text(req, "src"), Text(req, "folder"), Text(req, "name"), &object, &err)
                        : c->MoveItem(ctx, Text(req, "src"), Text(req, "target"), Text(req, "name"), &object, &err);
    // The && keeps the row untouched when the service refused. If the row write fails, the answer
    // is not ok although the item has already changed on the service.
    ok = ok && karuv::catalogue::SetObject(Int(req, "row_id"), object, &err);
  } else if (op == "batch_delete") {
    std::vector<std::string> paths, failed;
    if (const json::value* v = req.if_contains("paths"); v && v->is_array()) {
      for (const json::value& p : v->as_array()) paths.emplace_back(p.as_string());
    }
    ok = c->BatchDelete(ctx, paths, &failed, &err);
    json::array f;
    for (const std::string& p : failed) f.emplace_back(p);
    // Filled in on success and failure alike, so a partly failed batch still names its paths.
    out["failed"] = std::move(f);
  } else if (op == "site_id") {
    std::string id;
    ok = c->GetSiteIDByURL(ctx, Text(req, "url"), &id, &err);
    out["site_id"] = id;
  } else if (op == "update_credential") {
    ok = c->UpdateCredential(ctx, &err);
    out["expires_in"] = c->credential().expires_in;
  } else if (op == "oauth_url") {
    ok = true;
    out["address"] = c->OAuthURL(ctx, {"offline_access", "files.readwrite.all"}, Text(req, "state"));
  } else {
    // Reached only after a policy loaded and a client was built; an unknown op without a policy
    // answers "no policy" instead.
    err = "unknown op " + op;
  }
  out["ok"] = ok;
  out["err"] = ok ? "" : err;
  return out;
}

}  // namespace

int main() {
  // Results own stdout; the client's console lines go to stderr.
  int results = ::dup(1);
  ::dup2(2, 1);
  // Wraps the copy of the original stdout taken before descriptor 1 was pointed at stderr; results
  // must go through out, as printf and cout no longer reach the caller.
  FILE* out = ::fdopen(results, "w");
  karuv::core::GlobalStore().SetClockForTest(&StoreNow);
  if (std::filesystem::exists(karuv::db::kDatabasePath)) {
    std::string err;
    if (!karuv::db::Open(karuv::db::kDatabasePath, &err)) {
      std::fprintf(stderr, "database: %s\n", err.c_str());
      return 1;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer, so a caller pairing answers with requests must not count them.
    if (line.empty()) continue;
    json::value v;
    std::string err;
    json::object res;
    if (!karuv::core::JsonDecode(line, &v, &err) || !v.is_object()) {
      res["ok"] = false;
      res["err"] = "bad request: " + err;
    } else {
      res = Run(v.as_object());
    }
    std::fputs((karuv::core::JsonEncode(res) + "\n").c_str(), out);
    // A pipe is fully buffered, so without this flush a caller that waits for the answer before
    // sending its next line would hang.
    std::fflush(out);
    std::fflush(stdout);
  }
  return 0;
}
