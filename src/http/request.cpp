/*
 * Reads what handlers need from a request (query, cookies, path parameters, JSON body) and builds
 * the replies they return. Lookups work on the raw header and query text at each call and keep no
 * parsed copy, so repeated calls repeat the work. The body binders all get their bytes through
 * ReadBody, which hides whether the body is in memory or in a file. On the way out, header names
 * and values pass through AddHeader or SetHeader, which strip line breaks, and the JSON replies
 * differ mainly in who writes the text: the encoder, or the caller directly.
 */
#include "http/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/markup.h"
#include "core/text.h"

namespace karuv::http {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A CR or LF inside a value would end the header line and let the rest be read as another header.
// Each becomes one space, so the length stays the same.
std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Calls fn(name, value) for each raw "name=value" pair of a query text.
template <class Fn>
void ForEachQueryPair(std::string_view q, Fn&& fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A pair holding a semicolon is dropped whole, not split: "a=1;b=2&c=3" yields only c.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A true result from fn ends the walk; false asks for the next pair.
    if (fn(k, v)) return;
  }
}

}  // namespace

// On false, out holds whatever was decoded before the bad escape, so callers must not use it then.
// It is cleared first, so in must not be a view into it.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" passes and gives 4
      // * 16 + 1 = 65, 'A'.
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string PathEscape(std::string_view path) { return core::PercentEncode(path, "/-_.~!$&'()*+,;=:@"); }

// An absent header and one sent empty both give an empty view; HasHeader tells them apart. The
// view points into the request's headers and must not outlive them.
std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return it->value();
}

bool Request::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::Query(std::string_view name) const {
  std::string result;
  ForEachQueryPair(raw_query, [&](std::string_view k, std::string_view v) {
    std::string dk;
    if (!PercentDecode(k, true, &dk) || dk != name) return false;
    std::string dv;
    // A pair whose value does not decode is passed over, so a later pair of the same name can
    // still answer: "a=%zz&a=1" gives "1".
    if (!PercentDecode(v, true, &dv)) return false;
    result = std::move(dv);
    return true;
  });
  return result;
}

// Looks at names alone, so it is true for "a=%zz", where Query gives an empty string.
bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(raw_query, [&](std::string_view k, std::string_view) {
    std::string dk;
    if (PercentDecode(k, true, &dk) && dk == name) found = true;
    return found;
  });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Beast keeps fields of the same name next to each other, so stepping on until the name changes
  // visits every Cookie header.
  for (auto it = headers.find(boost::beast::http::field::cookie);
       it != headers.end() && it->name() == boost::beast::http::field::cookie; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = core::Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (core::Trim(part.substr(0, eq)) != name) continue;
      std::string_view v = core::Trim(part.substr(eq + 1));
      // Quotes go before decoding, so an encoded %22 at either end stays part of the value.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::string decoded;
      // A value with a broken escape is still answered, as sent but without its quotes, so a stray
      // '%' does not make the cookie seem absent.
      if (!PercentDecode(v, true, &decoded)) return std::string(v);
      return decoded;
    }
  }
  return std::nullopt;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool Request::ReadBody(std::string* out) const {
  if (body_file.empty()) {
    *out = body;
    return true;
  }
  std::string err;
  return core::ReadFile(body_file, out, &err);
}

FileRegion::~FileRegion() {
  if (fd >= 0) ::close(fd);
}

// Replaces the first header of that name, compared without regard to case, or adds one. Use
// AddHeader where a name must appear more than once.
Reply& Reply::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) {
      v = CleanHeaderValue(value);
      return *this;
    }
  }
  return AddHeader(name, value);
}

Reply& Reply::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(CleanHeaderValue(name), CleanHeaderValue(value));
  return *this;
}

// Follows the order in which a body source wins: file region, then static data, then the body
// string.
uint64_t Reply::BodySize() const {
  if (file) return file->length;
  if (static_data) return static_size;
  return body.size();
}

Reply JsonReply(const boost::json::value& v, unsigned status) {
  Reply r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
  core::JsonEncodeTo(r.body, v, false);
  return r;
}

Reply SortedJsonReply(const boost::json::object& obj, unsigned status) {
  Reply r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
  // Only the envelope's own keys are sorted; records inside keep their order.
  std::vector<const boost::json::key_value_pair*> kv;
  kv.reserve(obj.size());
  for (const auto& p : obj) kv.push_back(&p);
  // Sorts pointers into obj, so no value is copied; obj must stay unchanged until the loop below
  // has written them.
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  r.body.push_back('{');
  bool first = true;
  for (auto* p : kv) {
    if (!first) r.body.push_back(',');
    first = false;
    core::JsonEncodeTo(r.body, boost::json::string(p->key()), false);
    r.body.push_back(':');
    core::JsonEncodeTo(r.body, p->value(), false);
  }
  r.body.push_back('}');
  return r;
}

Reply Msg(int status, std::string_view msg, unsigned http_status) {
  boost::json::object o;
  o["msg"] = msg;
  o["status"] = status;
  return JsonReply(o, http_status);
}

Reply Refuse(std::string_view msg, unsigned http_status) { return Msg(-1, msg, http_status); }

Reply MsgData(int status, std::string_view msg, boost::json::value data) {
  boost::json::object o;
  o["data"] = std::move(data);
  o["msg"] = msg;
  o["status"] = status;
  return JsonReply(o, 200);
}

// Edits the finished JSON text in place of encoding again: {"a":1} with b and 2 becomes
// {"a":1,"b":2}, and {} gets no comma. A body that does not end in '}' is left alone. An existing
// key is not looked for, so the caller must pass a new one.
Reply& AppendField(Reply& r, std::string_view key, int64_t value) {
  if (r.body.empty() || r.body.back() != '}') return r;
  r.body.pop_back();
  if (r.body.back() != '{') r.body.push_back(',');
  core::JsonAppendText(r.body, key);
  r.body.push_back(':');
  core::JsonAppendInt(r.body, value);
  r.body.push_back('}');
  return r;
}

// The data goes in verbatim, neither quoted nor escaped, so it must already be one complete JSON
// value.
Reply MsgDataText(int status, std::string_view msg, std::string_view data) {
  return MsgDataWritten(status, msg, data.size(), [data](std::string& body) { body.append(data); });
}

Reply MsgDataWritten(int status, std::string_view msg, size_t reserve,
                     const std::function<void(std::string& body)>& write) {
  Reply r;
  r.status = 200;
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
  r.body.reserve(reserve + msg.size() * 6 + 32);
  r.body.append("{\"data\":");
  write(r.body);
  r.body.append(",\"msg\":");
  core::JsonAppendText(r.body, msg);
  r.body.append(",\"status\":");
  core::JsonAppendInt(r.body, status);
  r.body.push_back('}');
  return r;
}

Reply HtmlReply(std::string html, unsigned status) {
  Reply r;
  r.status = status;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  // Pages are rendered per request and name the build's current files, so a
  // browser asks again each time rather than keeping one.
  r.SetHeader("Cache-Control", "no-cache");
  r.body = std::move(html);
  return r;
}

Reply Redirect(unsigned status, std::string_view location, std::string_view method) {
  Reply r;
  r.status = status;
  r.SetHeader("Location", location);
  if (method == "GET" || method == "HEAD") {
    r.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The location lands inside a quoted attribute, where a bare quote would end it early.
    const std::string esc = core::EscapeMarkup(location, {.quot = "&#34;", .apos = "&#39;", .nul = {}});
    r.body = "<a href=\"" + esc + "\">" +
             std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status))) +
             "</a>.\n\n";
  }
  return r;
}

Reply Abandon() {
  Reply r;
  r.abandon = true;
  return r;
}

Reply Hop() {
  Reply r;
  r.hop = true;
  return r;
}

bool BindTexts(const Request& req, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  std::string body;
  if (!req.ReadBody(&body)) return false;
  core::JsonBinder b;
  if (!b.Parse(body)) return false;
  // Every field is offered to the binder before ok() is asked, so one answer covers them all.
  for (const auto& [key, out] : fields) b.Text(key, out);
  return b.ok();
}

bool BindBody(const Request& req, BodyForm form, boost::json::object* out) {
  std::string body;
  boost::json::value v;
  std::string err;
  if (!req.ReadBody(&body) || !core::JsonDecode(body, &v, &err)) return false;
  // Only kTextsOrNull takes a bare null, and reads it as an object without members.
  if (v.is_null() && form == BodyForm::kTextsOrNull) {
    out->clear();
    return true;
  }
  if (!v.is_object()) return false;
  // Every form but kObject demands that each member be a string or null, including members the
  // caller never asks for.
  if (form != BodyForm::kObject) {
    for (const auto& member : v.get_object()) {
      if (!member.value().is_string() && !member.value().is_null()) return false;
    }
  }
  *out = std::move(v.get_object());
  return true;
}

bool BindBody(const Request& req, BodyForm form,
              std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  boost::json::object o;
  if (!BindBody(req, form, &o)) return false;
  // On success every output is overwritten: a key that is missing, null or not a string gives "".
  // On failure above none is touched.
  for (const auto& [key, out] : fields) {
    const boost::json::value* v = o.if_contains(key);
    *out = v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  return true;
}

bool TextList(const boost::json::object& o, std::string_view key, std::vector<std::string>* out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return false;
  // Filled apart from out, so a non-string item midway leaves the caller's list as it was. An
  // empty array succeeds with an empty list.
  std::vector<std::string> list;
  list.reserve(v->as_array().size());
  for (const boost::json::value& item : v->as_array()) {
    if (!item.is_string()) return false;
    list.emplace_back(item.as_string());
  }
  *out = std::move(list);
  return true;
}

// Unlike the field form of BindBody, this tells a missing key from an empty string: false leaves
// out unchanged, "" is a success.
bool Text(const boost::json::object& o, std::string_view key, std::string* out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return false;
  out->assign(v->as_string());
  return true;
}

std::string GetDomainURL(const Request& req) {
  std::string_view proto = req.Header("X-Forwarded-Proto");
  std::string scheme = proto.empty() ? "http" : std::string(proto);
  return scheme + "://" + std::string(req.Header("Host"));
}

}  // namespace karuv::http
