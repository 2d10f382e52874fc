// Request and reply values. Handlers are plain functions Reply(Request&);
// they never touch a socket.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karuv::http {

// Takes a request's body as it arrives, in place of memory or the spool
// (Route::body_sink): Write on the connection's I/O thread, one call at a
// time, then End once the body is whole. The handler reads what it kept.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual void End() = 0;
};

struct Request {
  std::string method;     // "GET", "PROPFIND", ...
  std::string target;     // as sent
  std::string path;       // percent-decoded path
  std::string raw_query;  // after "?", undecoded
  boost::beast::http::fields headers;
  unsigned version = 11;
  std::string body;                     // small bodies
  std::string body_file;                // larger bodies spooled under tmp (removed after the request)
  std::shared_ptr<BodySink> body_sink;  // where the body went instead (Route::body_sink)
  std::string remote_addr;
  std::vector<std::pair<std::string, std::string>> params;  // route parameters

  // Requested when the client goes away while a worker runs the handler
  // (its connection reads end-of-stream or fails); handlers pass the token to
  // outgoing calls that should end with the request. No state until the
  // request is handed to a worker.
  std::stop_source stop{std::nostopstate};
  // Set by the server: watches the connection and requests `stop` when the
  // peer leaves. The application calls it when it hands the request to a worker.
  std::function<void(std::stop_source)> watch_peer;
  // True while a `try_inline` route runs on the I/O thread: the handler must
  // not block there, and answers Hop() for what would.
  bool on_io_thread = false;

  // Set by the token guards.
  std::string user_id;
  std::string fzid;
  boost::json::object jwt_payload;
  // What a guard found for its handler (the WebDAV guard: the mount).
  std::any guarded;

  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First decoded query value of that name ("" when absent).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Decoded cookie value; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::string Param(std::string_view name) const;
  // The whole body, from memory or the spool file.
  bool ReadBody(std::string* out) const;
};

// An open file region sent with sendfile; the descriptor closes with it.
struct FileRegion {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  ~FileRegion();
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes that outlive the reply (built-in files), sent without a copy.
  const char* static_data = nullptr;
  size_t static_size = 0;
  std::shared_ptr<FileRegion> file;
  // Ends the request without a reply: the connection is closed.
  bool abandon = false;
  // No reply yet: the handler goes on on a worker (see Route::try_inline).
  bool hop = false;

  // Header values never carry CR or LF: each becomes a blank.
  Reply& SetHeader(std::string_view name, std::string_view value);
  Reply& AddHeader(std::string_view name, std::string_view value);
  uint64_t BodySize() const;
};

// JSON reply; the value is written as built (build maps in sorted order).
Reply JsonReply(const boost::json::value& v, unsigned status = 200);
// {"msg":msg,"status":status}
Reply Msg(int status, std::string_view msg, unsigned http_status = 200);
// A route's refusal: {"msg":msg,"status":-1}.
Reply Refuse(std::string_view msg, unsigned http_status = 200);
// {"data":data,"msg":msg,"status":status}
Reply MsgData(int status, std::string_view msg, boost::json::value data);
// The same with `data` already written as JSON text (long lists).
Reply MsgDataText(int status, std::string_view msg, std::string_view data);
// The same with the data written as JSON text by `write` straight into the
// body, which holds `reserve` bytes for it: a reply of many records is
// written once, not built and then copied.
Reply MsgDataWritten(int status, std::string_view msg, size_t reserve,
                     const std::function<void(std::string& body)>& write);
// Adds "key":value as the last member of the JSON object `r` holds: a field
// a reply gained later goes after all those its clients already read.
Reply& AppendField(Reply& r, std::string_view key, int64_t value);
// Sorted-key object reply (envelopes with extra keys).
Reply SortedJsonReply(const boost::json::object& obj, unsigned status = 200);
Reply HtmlReply(std::string html, unsigned status = 200);
Reply Redirect(unsigned status, std::string_view location, std::string_view method);
Reply Abandon();
// The answer of a handler on the I/O thread that would have to block.
Reply Hop();

// Strict binding of a JSON object body whose named values are texts: false
// when the body is no JSON object or a named value is not a text.
bool BindTexts(const Request& req, std::initializer_list<std::pair<std::string_view, std::string*>> fields);

// What BindBody takes for a request body, and how it reads JSON null.
enum class BodyForm {
  // Any JSON object; its values are the caller's to read (a null value stays
  // null). A body of null is refused.
  kObject,
  // A JSON object whose every value, named or not, is a text or null; a null
  // value reads as "", as an absent one. A body of null is refused.
  kTexts,
  // As kTexts, but a body of null reads as an empty object.
  kTextsOrNull,
};
// The body as a JSON object of `form`: false when it cannot be read, is no
// JSON (an empty body included) or is not of that form.
bool BindBody(const Request& req, BodyForm form, boost::json::object* out);
// The same, then every named text copied out as sent: "" when absent, null
// or (kObject) no text. Keys match exactly.
bool BindBody(const Request& req, BodyForm form,
              std::initializer_list<std::pair<std::string_view, std::string*>> fields);

// Values of a body bound with BodyForm::kObject. A text under `key`: false
// when absent or not a text.
bool Text(const boost::json::object& o, std::string_view key, std::string* out);
// A list of texts under `key`: false when absent, null, not a list, or
// holding anything but texts.
bool TextList(const boost::json::object& o, std::string_view key, std::vector<std::string>* out);

// Own base address: first X-Forwarded-Proto value (else "http") + "://" + Host.
std::string GetDomainURL(const Request& req);

// Percent-decoding of a path (no "+" rule) and of query components ("+" is a blank).
bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out);
std::string PathEscape(std::string_view path);

}  // namespace karuv::http
