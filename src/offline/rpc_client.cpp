/*
 * Turns a method name and parameters into a JSON-RPC 2.0 request and its reply into a result or an
 * error text. Open parses the address, picks one of four transports by scheme and connects it;
 * Call then wraps each request with an id and the optional secret, and leaves the exchange itself
 * to the transport.
 */
#include "offline/rpc_client.h"

#include <atomic>
#include <boost/url.hpp>

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "offline/rpc_transport.h"

namespace karuv::offline {

namespace json = boost::json;
using rpc::Endpoint;

namespace {

bool ParseEndpoint(std::string_view text, Endpoint* out, std::string* err) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    *err = "parse \"" + std::string(text) + "\": " + parsed.error().message();
    return false;
  }
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = core::ToLower(u.scheme());
  if (scheme == "http" || scheme == "https") {
    out->ws = false;
  } else if (scheme == "ws" || scheme == "wss") {
    out->ws = true;
  } else {
    *err = "unsupported scheme: " + scheme;
    return false;
  }
  out->tls = scheme == "https" || scheme == "wss";
  out->host = u.host_address();
  if (out->host.empty()) {
    *err = "missing host in " + std::string(text);
    return false;
  }
  out->port = u.has_port() ? std::string(u.port()) : (out->tls ? "443" : "80");
  // Keeps the port and the brackets of an IPv6 literal as written, whereas host holds the bare
  // address.
  out->host_header = std::string(u.encoded_host_and_port());
  out->target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out->target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) {
    out->authorization = "Basic " + core::Base64Encode(std::string(u.user()) + ":" + std::string(u.password()));
  }
  return true;
}

// Shared by all clients and atomic, so concurrent calls get distinct ids even across connections.
std::atomic<int64_t> g_next_id{1};

}  // namespace

// Returns a client only once its transport has connected; otherwise null, with the reason in err.
std::shared_ptr<Aria2Client> Aria2Client::Open(std::string_view url, std::string secret, std::chrono::seconds timeout,
                                               EventSink sink, std::string* err) {
  Endpoint ep;
  if (!ParseEndpoint(url, &ep, err)) return nullptr;
  std::shared_ptr<Aria2Client> c(new Aria2Client());
  c->secret_ = std::move(secret);
  if (!ep.ws) {
    // The HTTP transports take no sink, so events can arrive only over a WebSocket address.
    c->transport_ = ep.tls ? rpc::MakeHttpsTransport(ep, timeout) : rpc::MakeHttpTransport(ep, timeout);
  } else {
    c->transport_ = ep.tls ? rpc::MakeWssTransport(ep, timeout, std::move(sink))
                           : rpc::MakeWsTransport(ep, timeout, std::move(sink));
  }
  if (!c->transport_->Connect(err)) return nullptr;
  return c;
}

Aria2Client::~Aria2Client() = default;

bool Aria2Client::Call(std::string_view method, json::array params, json::value* result, std::string* err) {
  const int64_t id = g_next_id.fetch_add(1);
  json::array all;
  all.reserve(params.size() + 1);
  // The secret has to be the first positional parameter, ahead of the method's own; an empty one
  // is left out entirely.
  if (!secret_.empty()) all.emplace_back("token:" + secret_);
  for (auto& p : params) all.emplace_back(std::move(p));
  json::object req;
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = method;
  req["params"] = std::move(all);
  std::string reply;
  if (!transport_->RoundTrip(id, core::JsonEncode(req), &reply, err)) return false;
  json::value v;
  std::string perr;
  if (!core::JsonDecode(reply, &v, &perr) || !v.is_object()) {
    *err = "aria2 rpc: malformed reply";
    return false;
  }
  const json::object& o = v.as_object();
  // An "error" member that is null counts as success. An error without a text message is reported
  // as its whole JSON.
  if (const json::value* e = o.if_contains("error"); e != nullptr && !e->is_null()) {
    const json::value* msg = e->is_object() ? e->as_object().if_contains("message") : nullptr;
    *err = msg != nullptr && msg->is_string() ? std::string(msg->as_string()) : core::JsonEncode(*e);
    return false;
  }
  // A reply with neither error nor result succeeds with a null value, so callers must check the
  // type they get.
  const json::value* r = o.if_contains("result");
  *result = r != nullptr ? *r : json::value(nullptr);
  return true;
}

void Aria2Client::Close() {
  if (transport_) transport_->Close();
}

}  // namespace karuv::offline
