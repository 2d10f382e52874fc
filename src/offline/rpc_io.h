// The transports' templates over Beast's plain and TLS streams; included
// only by the four units that build one kind each.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.h"
#include "offline/rpc_transport.h"

namespace karuv::offline::rpc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
namespace json = boost::json;
using net::awaitable;
using net::use_awaitable;
using tcp = net::ip::tcp;

// The engine answers a torrent's status with every file; big, but bounded.
constexpr size_t kMaxReply = 64u << 20;

// One I/O thread per client: every socket of the client lives on it.
class IoBase {
 public:
  IoBase(Endpoint ep, std::chrono::seconds timeout)
      : ep_(std::move(ep)), timeout_(timeout), work_(net::make_work_guard(ioc_)) {
    ssl_.set_default_verify_paths();
    ssl_.set_verify_mode(ssl::verify_peer);
    // Started last: the TLS settings are in place before a handler can use them, and work_ keeps
    // run() from returning while nothing is queued.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  virtual ~IoBase() {
    work_.reset();
    // Ends run() even with operations pending. The join must follow before the members go, since
    // the thread still uses ioc_ until then.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

 protected:
  // Runs `op` on the I/O thread and waits for it a little longer than the
  // time-out its own steps keep.
  template <class T>
  bool Await(awaitable<T> op, T* out, std::string* err) {
    // The future carries either the value or the exception thrown inside `op`, which get()
    // rethrows below to become the text in `err`. Must not be called on the I/O thread, which
    // would then wait for itself.
    std::future<T> fut = net::co_spawn(ioc_, std::move(op), net::use_future);
    // With a time-out of 30 s the caller waits 32 s at most, however many steps `op` has. Giving
    // up does not cancel `op`; a late result stays in the future's own state and never reaches
    // `out`.
    if (fut.wait_for(timeout_ + std::chrono::seconds(2)) != std::future_status::ready) {
      *err = "aria2 rpc: i/o timeout";
      return false;
    }
    try {
      *out = fut.get();
      return true;
    } catch (const boost::system::system_error& e) {
      *err = e.code().message();
    } catch (const std::exception& e) {
      *err = e.what();
    }
    return false;
  }

  // Sets no deadline of its own; the caller's wait is bounded by Await.
  awaitable<tcp::resolver::results_type> Resolve() {
    tcp::resolver resolver(ioc_);
    co_return co_await resolver.async_resolve(ep_.host, ep_.port, use_awaitable);
  }

  // Connects the lowest layer and, for TLS, shakes hands with host checks.
  template <class Stream>
  awaitable<void> ConnectStream(Stream& s) {
    auto results = co_await Resolve();
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(s);
    tcp_layer.expires_after(timeout_);
    co_await tcp_layer.async_connect(results, use_awaitable);
    // A plain tcp_stream is finished once connected; the rest exists only for stream types with a
    // TLS layer.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      // Names the host in the TLS greeting, so that a server with several certificates can choose
      // the matching one.
      if (!SSL_set_tlsext_host_name(s.native_handle(), ep_.host.c_str())) {
        throw boost::system::system_error(
            beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      }
      // Must be set before the handshake, which is when the certificate is compared with the host.
      // The handshake then gets a fresh deadline rather than what connecting left over.
      s.set_verify_callback(ssl::host_name_verification(ep_.host));
      tcp_layer.expires_after(timeout_);
      co_await s.async_handshake(ssl::stream_base::client, use_awaitable);
    }
  }

  Endpoint ep_;
  std::chrono::seconds timeout_;
  // Before the I/O context, so that streams still waiting in it go first.
  ssl::context ssl_{ssl::context::tls_client};
  net::io_context ioc_;

 private:
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

// The errors a kept-alive connection gives when the peer closed it while idle. Exchange retries on
// these alone; a time-out, for example, is reported at once.
inline bool IsReusedConnectionGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::eof;
}

// Runs each call as an Exchange coroutine on the I/O thread. Calls at the same time each take a
// connection of their own, and idle_ collects those that can be used again.
template <class Stream>
class HttpTransport final : public Transport, IoBase {
 public:
  using IoBase::IoBase;
  ~HttpTransport() override { Close(); }

  bool Connect(std::string*) override { return true; }

  // The id is not needed: a connection carries one exchange at a time, so the response read is the
  // one to this request.
  bool RoundTrip(int64_t, const std::string& body, std::string* reply, std::string* err) override {
    if (closed_) {
      *err = "aria2 rpc: client closed";
      return false;
    }
    return Await(Exchange(body), reply, err);
  }

  void Close() override {
    closed_ = true;
    // Shared with the posted task, because the wait below may give up before the task has run.
    auto done = std::make_shared<std::promise<void>>();
    // idle_ has no lock, so it is emptied on the I/O thread. closed_ is set first: an exchange
    // that finishes after this task sees it and puts nothing back.
    net::post(ioc_, [this, done] {
      idle_.clear();
      done->set_value();
    });
    done->get_future().wait_for(std::chrono::seconds(5));
  }

 private:
  struct Conn {
    Conn(net::io_context& ioc, ssl::context& ctx) : stream(Make(ioc, ctx)) {}
    static Stream Make(net::io_context& ioc, ssl::context& ctx) {
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        return Stream(ioc);
      } else {
        return Stream(ioc, ctx);
      }
    }
    Stream stream;
    // Stays with its stream, since a read may take in more bytes than the response it was parsing.
    beast::flat_buffer buf;
  };

  // `body` is taken by value because the coroutine runs on another thread and can outlast the
  // caller's wait.
  awaitable<std::string> Exchange(std::string body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, ep_.target, 11};
    req.set(bhttp::field::host, ep_.host_header);
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::accept, "application/json");
    if (!ep_.authorization.empty()) req.set(bhttp::field::authorization, ep_.authorization);
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();

    std::unique_ptr<Conn> c;
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // At most two rounds. A reused connection found closed in round 0 is dropped, and round 1
    // sends the same request on a new one, where an error is final.
    for (int attempt = 0;; ++attempt) {
      const bool reused = c != nullptr;
      if (!c) {
        c = std::make_unique<Conn>(ioc_, ssl_);
        co_await ConnectStream(c->stream);
      }
      beast::error_code ec;
      // One deadline covers both sending the request and reading the whole response.
      beast::get_lowest_layer(c->stream).expires_after(timeout_);
      co_await bhttp::async_write(c->stream, req, net::redirect_error(use_awaitable, ec));
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(kMaxReply);
      if (!ec) {
        co_await bhttp::async_read(c->stream, c->buf, parser, net::redirect_error(use_awaitable, ec));
      }
      if (ec) {
        // The engine may have closed a kept-alive connection meanwhile.
        if (reused && attempt == 0 && IsReusedConnectionGone(ec)) {
          c.reset();
          continue;
        }
        throw boost::system::system_error(ec);
      }
      bhttp::response<bhttp::string_body> res = parser.release();
      if (res.keep_alive() && !closed_) {
        beast::get_lowest_layer(c->stream).expires_never();
        idle_.push_back(std::move(c));
      }
      // An error status with a body is still answered as a reply, so the engine's own message can
      // reach the caller. Only an empty one, say a bare 401, turns into "aria2 rpc: HTTP status
      // 401".
      if (res.result() != bhttp::status::ok && res.body().empty()) {
        throw std::runtime_error("aria2 rpc: HTTP status " + std::to_string(res.result_int()));
      }
      co_return std::move(res.body());
    }
  }

  // Atomic because callers' threads set and test it while Exchange reads it on the I/O thread.
  std::atomic<bool> closed_{false};
  std::vector<std::unique_ptr<Conn>> idle_;  // the I/O thread's
};

// Shares one WebSocket among all calls. RoundTrip leaves a promise in pending_ under the call's id
// and queues the text; WriteLoop sends it, and ReadLoop hands replies to Dispatch, which fulfils
// the promise. open_m_ guards the session's replacement, pending_m_ the promises.
template <class Next>
class WsTransport final : public Transport, IoBase {
 public:
  WsTransport(Endpoint ep, std::chrono::seconds timeout, Aria2Client::EventSink sink)
      : IoBase(std::move(ep), timeout), sink_(std::move(sink)) {}
  ~WsTransport() override { Close(); }

  bool Connect(std::string* err) override {
    std::lock_guard<std::mutex> l(open_m_);
    return OpenLocked(err);
  }

  bool RoundTrip(int64_t id, const std::string& body, std::string* reply, std::string* err) override {
    std::shared_ptr<Session> s;
    {
      // A broken WebSocket is opened anew here, so an engine restart needs
      // nothing more than the next call.
      std::lock_guard<std::mutex> l(open_m_);
      if (closed_) {
        *err = "aria2 rpc: client closed";
        return false;
      }
      // Opening happens under open_m_, so callers that find the session broken together make one
      // new connection and the others reuse it. After a failed attempt the next call tries again.
      if ((!session_ || session_->broken) && !OpenLocked(err)) return false;
      s = session_;
    }
    std::future<Answer> fut;
    {
      std::lock_guard<std::mutex> l(pending_m_);
      // Registered before the text is queued, or a fast reply could find no entry. Ids must differ
      // among calls in flight: a second get_future on the same promise throws.
      fut = pending_[id].get_future();
    }
    net::post(ioc_, [this, s, body] {
      s->out.push_back(body);
      // Beast allows one write at a time on a stream. The flag is tested and set on the I/O
      // thread, so a running WriteLoop picks up the new text and no second one starts.
      if (!s->writing) {
        s->writing = true;
        net::co_spawn(ioc_, WriteLoop(s), net::detached);
      }
    });
    if (fut.wait_for(timeout_) != std::future_status::ready) {
      std::lock_guard<std::mutex> l(pending_m_);
      // A reply that comes later finds no entry, and Dispatch drops it.
      pending_.erase(id);
      *err = "aria2 rpc: i/o timeout";
      return false;
    }
    Answer a = fut.get();
    if (!a.ok) {
      *err = a.text;
      return false;
    }
    *reply = std::move(a.text);
    return true;
  }

  void Close() override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> l(open_m_);
      closed_ = true;
      s = std::move(session_);
    }
    if (s) {
      auto done = std::make_shared<std::promise<void>>();
      net::post(ioc_, [s, done] {
        beast::error_code ec;
        // Closing the socket ends the pending read with an error, which lets ReadLoop finish and
        // release its share of the session.
        beast::get_lowest_layer(s->ws).socket().close(ec);
        done->set_value();
      });
      done->get_future().wait_for(std::chrono::seconds(5));
    }
    FailPending("aria2 rpc: client closed");
  }

 private:
  using Ws = websocket::stream<Next>;
  // `out` and `writing` belong to the I/O thread; `broken` is atomic because RoundTrip reads it
  // from callers' threads. Each loop holds a shared_ptr, so a replaced session lives until its
  // loops end.
  struct Session {
    explicit Session(Ws w) : ws(std::move(w)) {}
    Ws ws;
    std::deque<std::string> out;
    bool writing = false;
    std::atomic<bool> broken{false};
  };
  struct Answer {
    bool ok = false;
    std::string text;
  };

  static Ws MakeWs(net::io_context& ioc, ssl::context& ctx) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return Ws(ioc);
    } else {
      return Ws(ioc, ctx);
    }
  }

  // The caller holds open_m_. session_ changes only after a successful handshake, and the read
  // loop starts at once, so notifications arrive even before the first call.
  bool OpenLocked(std::string* err) {
    std::shared_ptr<Session> s;
    if (!Await(Handshake(), &s, err)) return false;
    session_ = s;
    net::co_spawn(ioc_, ReadLoop(s), net::detached);
    return true;
  }

  awaitable<std::shared_ptr<Session>> Handshake() {
    auto s = std::make_shared<Session>(MakeWs(ioc_, ssl_));
    co_await ConnectStream(s->ws.next_layer());
    // The WebSocket layer keeps its own timers from here on, and the TCP deadline would otherwise
    // cut a healthy connection. The suggested client settings have no idle limit, so a quiet
    // engine stays connected.
    beast::get_lowest_layer(s->ws).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = timeout_;
    s->ws.set_option(t);
    const std::string auth = ep_.authorization;
    s->ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& r) {
      if (!auth.empty()) r.set(bhttp::field::authorization, auth);
    }));
    s->ws.read_message_max(kMaxReply);
    co_await s->ws.async_handshake(ep_.host_header, ep_.target, use_awaitable);
    co_return s;
  }

  awaitable<void> WriteLoop(std::shared_ptr<Session> s) {
    while (!s->out.empty()) {
      beast::error_code ec;
      s->ws.text(true);
      // The text stays at the front of the queue until the write ends, as the buffer only points
      // to it; push_back on a deque leaves it in place.
      co_await s->ws.async_write(net::buffer(s->out.front()), net::redirect_error(use_awaitable, ec));
      s->out.pop_front();
      if (ec) {
        Broken(s, ec.message());
        break;
      }
    }
    // Nothing suspends between finding the queue empty and this line, so no text can be queued in
    // between and left without a writer.
    s->writing = false;
  }

  awaitable<void> ReadLoop(std::shared_ptr<Session> s) {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      co_await s->ws.async_read(buf, net::redirect_error(use_awaitable, ec));
      if (ec) {
        Broken(s, ec.message());
        co_return;
      }
      Dispatch(beast::buffers_to_string(buf.data()));
    }
  }

  // Sorts a message by its "id": an integer marks a reply, anything else may be a notification.
  // Text that is not a JSON object is dropped and the connection goes on.
  void Dispatch(std::string text) {
    json::value v;
    std::string perr;
    if (!core::JsonDecode(text, &v, &perr) || !v.is_object()) return;
    const json::object& o = v.as_object();
    const json::value* id = o.if_contains("id");
    if (id != nullptr && id->is_int64()) {
      std::lock_guard<std::mutex> l(pending_m_);
      auto it = pending_.find(id->as_int64());
      if (it != pending_.end()) {
        // The whole reply text is handed over, an engine's error included; `ok` says only that a
        // reply came.
        it->second.set_value({true, std::move(text)});
        pending_.erase(it);
      }
      return;
    }
    const json::value* method = o.if_contains("method");
    if (method == nullptr || !method->is_string() || !sink_) return;
    std::vector<std::string> gids;
    if (const json::value* params = o.if_contains("params"); params != nullptr && params->is_array()) {
      for (const json::value& e : params->as_array()) {
        if (!e.is_object()) continue;
        const json::value* gid = e.as_object().if_contains("gid");
        if (gid != nullptr && gid->is_string()) gids.emplace_back(gid->as_string());
      }
    }
    // Runs on the I/O thread, so reading pauses until the sink returns. A call made from inside it
    // would time out, as its reply could not be read.
    sink_(std::string(method->as_string()), gids);
  }

  void Broken(const std::shared_ptr<Session>& s, const std::string& why) {
    // Both loops may report the same failure; only the first closes the socket and fails the
    // waiting calls.
    if (s->broken.exchange(true)) return;
    beast::error_code ec;
    beast::get_lowest_layer(s->ws).socket().close(ec);
    FailPending("aria2 rpc: " + why);
  }

  void FailPending(const std::string& why) {
    std::lock_guard<std::mutex> l(pending_m_);
    // Wakes every waiting RoundTrip with the reason. Clearing under the same lock keeps a promise
    // from being fulfilled twice.
    for (auto& [id, p] : pending_) p.set_value({false, why});
    pending_.clear();
  }

  Aria2Client::EventSink sink_;
  std::mutex open_m_;
  bool closed_ = false;
  std::shared_ptr<Session> session_;
  std::mutex pending_m_;
  std::map<int64_t, std::promise<Answer>> pending_;
};

}  // namespace karuv::offline::rpc
