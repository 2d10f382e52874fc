// Test-only driver of the S3 client: one JSON request on stdin, one JSON
// result on stdout (an array of requests gives an array of results).
//   {op, endpoint, region, key, secret, bucket, ...}
//   op "new":          -> {ok, error}
//   op "presign_get":  object, disposition?, now, expires? (900)      -> {ok, url}
//   op "presign_part": object, part_number, upload_id, now, expires? (86400) -> {ok, url}
//   op "put":          object, content | file    -> {ok, error} (file: + rss_growth_kb)
//   op "copy":         source, object                                  -> {ok, error}
//   op "create":       object                                          -> {ok, upload_id}
//   op "complete":     object, upload_id, parts [{part_number, etag}]  -> {ok, reply, error}
//   op "delete":       objects [..]  -> {ok, batches [{keys, ok, status, error}]}

#include <boost/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

#include "http/fetch.h"
#include "storage/kinds/s3/s3.h"
#include "tool_support.h"

namespace json = boost::json;
namespace s3 = karuv::storage::s3;

namespace {

using karuv::testtools::MaxRssKb;
using karuv::testtools::WarmUp;

std::string Str(const json::object& o, const char* name) {
  const json::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t Int(const json::object& o, const char* name, int64_t fallback) {
  const json::value* v = o.if_contains(name);
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v && v->is_double()) return static_cast<int64_t>(v->as_double());
  return fallback;
}

json::object Run(const json::object& req) {
  json::object out;
  std::string err;
  s3::Config cfg{Str(req, "endpoint"), Str(req, "region"), Str(req, "key"), Str(req, "secret"), Str(req, "bucket")};
  s3::Client client;
  if (!s3::Client::New(cfg, &client, &err)) {
    out["ok"] = false;
    out["error"] = err;
    return out;
  }
  std::string op = Str(req, "op");
  std::string object = Str(req, "object");
  bool ok = false;
  if (op == "new") {
    ok = true;
    out["path_style"] = client.path_style();
    out["base"] = client.BucketBase();
  } else if (op == "presign_get") {
    std::string url;
    ok = client.PresignGetObject(object, Str(req, "disposition"), Int(req, "now", 0),
                                 Int(req, "expires", s3::kPresignGetSeconds), &url, &err);
    out["url"] = url;
  } else if (op == "presign_part") {
    std::string url;
    ok = client.PresignUploadPart(object, Int(req, "part_number", 0), Str(req, "upload_id"), Int(req, "now", 0),
                                  Int(req, "expires", s3::kPresignPartSeconds), &url, &err);
    out["url"] = url;
  } else if (op == "put") {
    if (req.contains("file")) {
      WarmUp();
      const long before = MaxRssKb();
      ok = client.PutObjectFile(object, Str(req, "file"), &err);
      out["rss_growth_kb"] = MaxRssKb() - before;
    } else {
      ok = client.PutObject(object, Str(req, "content"), &err);
    }
  } else if (op == "copy") {
    ok = client.CopyObject(Str(req, "source"), object, &err);
  } else if (op == "create") {
    std::string id;
    ok = client.CreateMultipartUpload(object, &id, &err);
    out["upload_id"] = id;
  } else if (op == "complete") {
    std::vector<s3::Part> parts;
    if (const json::value* v = req.if_contains("parts"); v && v->is_array()) {
      for (const json::value& p : v->as_array()) {
        if (!p.is_object()) continue;
        parts.push_back({Int(p.as_object(), "part_number", 0), Str(p.as_object(), "etag")});
      }
    }
    std::string reply;
    ok = client.CompleteMultipartUpload(object, Str(req, "upload_id"), parts, &reply, &err);
    out["reply"] = reply;
  } else if (op == "delete") {
    std::vector<std::string> keys;
    if (const json::value* v = req.if_contains("objects"); v && v->is_array()) {
      for (const json::value& k : v->as_array()) {
        if (k.is_string()) keys.emplace_back(k.as_string());
      }
    }
    json::array batches;
    ok = true;
    for (const s3::DeleteBatch& b : client.DeleteObjects(keys)) {
      ok = ok && b.ok;
      batches.push_back(json::object{{"keys", b.keys}, {"ok", b.ok}, {"status", b.status}, {"error", b.error}});
    }
    out["batches"] = std::move(batches);
  } else {
    err = "unknown op";
  }
  out["ok"] = ok;
  if (!ok) out["error"] = err;
  return out;
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  json::value req = json::parse(input, ec);
  if (!ec && req.is_array()) {
    json::array results;
    for (const json::value& one : req.as_array()) {
      if (!one.is_object()) {
        ec = boost::json::error::not_object;
        break;
      }
      results.push_back(Run(one.as_object()));
    }
    if (!ec) {
      std::cout << json::serialize(results) << "\n";
      return 0;
    }
  }
  if (ec || !req.is_object()) {
    std::cerr << "s3_tool: expected a JSON object or array on stdin\n";
    return 2;
  }
  std::cout << json::serialize(Run(req.as_object())) << "\n";
  return 0;
}
