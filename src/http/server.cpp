#include "http/server.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/file_server.h"

namespace karuv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const ServerOptions& opts, const DispatchFn& dispatch)
      : stream_(std::move(socket)), opts_(opts), dispatch_(dispatch) {}

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  void ReadHeader() {
    CleanupBody();
    header_parser_.emplace();
    header_parser_->header_limit(64 * 1024);
    header_parser_->body_limit(opts_.max_body);
    stream_.expires_after(std::chrono::seconds(opts_.idle_seconds));
    bhttp::async_read_header(stream_, buffer_, *header_parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return FailRead(ec);
    auto& h = header_parser_->get();
    keep_alive_ = header_parser_->keep_alive();
    if (header_parser_->is_done()) return Dispatch(h, std::string{});
    if (beast::iequals(h[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(std::chrono::seconds(opts_.read_seconds));
      net::async_write(stream_, net::buffer(*cont),
                       [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->StartBody();
                       });
      return;
    }
    StartBody();
  }

  void StartBody() {
    auto len = header_parser_->content_length();
    if (len && *len <= opts_.memory_body_limit) {
      string_parser_.emplace(std::move(*header_parser_));
      string_parser_->body_limit(opts_.memory_body_limit);
      header_parser_.reset();
      return ReadStringBody();
    }
    ::mkdir(opts_.spool_dir.c_str(), 0700);
    std::string tmpl = opts_.spool_dir + "/body-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      core::LogErrorLine("无法创建临时文件: " + tmpl);
      return WriteSimpleError(500, "500 Internal Server Error");
    }
    ::close(fd);
    spool_path_ = tmpl;
    file_parser_.emplace(std::move(*header_parser_));
    file_parser_->body_limit(opts_.max_body);
    header_parser_.reset();
    beast::error_code fec;
    file_parser_->get().body().open(spool_path_.c_str(), beast::file_mode::write, fec);
    if (fec) return WriteSimpleError(500, "500 Internal Server Error");
    ReadFileBody();
  }

  void ReadStringBody() {
    stream_.expires_after(std::chrono::seconds(opts_.read_seconds));
    bhttp::async_read_some(stream_, buffer_, *string_parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->FailRead(ec);
                             if (!self->string_parser_->is_done()) return self->ReadStringBody();
                             auto msg = self->string_parser_->release();
                             std::string body = std::move(msg.body());
                             self->Dispatch(msg, std::move(body));
                           });
  }

  void ReadFileBody() {
    stream_.expires_after(std::chrono::seconds(opts_.read_seconds));
    bhttp::async_read_some(stream_, buffer_, *file_parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->FailRead(ec);
                             if (!self->file_parser_->is_done()) return self->ReadFileBody();
                             auto msg = self->file_parser_->release();
                             msg.body().close();
                             self->Dispatch(msg, std::string{});
                           });
  }

  template <class Message>
  void Dispatch(Message& msg, std::string body) {
    stream_.expires_never();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->version = msg.version();
    std::string_view target = msg.target();
    size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    // Absolute-form targets carry scheme and host before the path.
    if (raw_path.substr(0, 7) == "http://" || raw_path.substr(0, 8) == "https://") {
      size_t slash = raw_path.find('/', raw_path.find("//") + 2);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
    if (!PercentDecode(raw_path, false, &req->path)) return WriteSimpleError(400, "400 Bad Request");
    req->headers = std::move(static_cast<bhttp::fields&>(msg));
    req->body = std::move(body);
    req->body_file = spool_path_;
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) req->remote_addr = ep.address().to_string();
    head_ = req->method == "HEAD";
    // Runs on this session's thread before the request goes to a worker.
    req->watch_peer = [weak = weak_from_this()](std::stop_source stop) {
      if (auto self = weak.lock()) self->WatchPeer(std::move(stop));
    };
    dispatch_(req, [self = shared_from_this()](Reply reply) {
      net::post(self->stream_.get_executor(),
                [self, reply = std::move(reply)]() mutable { self->Write(std::move(reply)); });
    });
  }

  // While a worker runs the handler nothing reads the socket; a wait for
  // readability tells when the peer has gone: end-of-stream or an error with
  // no bytes waiting. Bytes of a pipelined request leave it alone.
  void WatchPeer(std::stop_source stop) {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), stop](beast::error_code ec) mutable {
                                  if (ec == net::error::operation_aborted || !self->watching_) return;
                                  beast::error_code avail_ec;
                                  const size_t waiting = self->stream_.socket().available(avail_ec);
                                  if (ec || avail_ec || waiting == 0) stop.request_stop();
                                });
  }

  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void Write(Reply reply) {
    StopWatching();
    // The handler is done with the request body.
    CleanupBody();
    if (reply.abandon) return Close();
    reply_ = std::move(reply);
    bool no_body = reply_.status == 304 || reply_.status == 204 || reply_.status < 200;
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(reply_.status);
    out_ += ' ';
    out_ += bhttp::obsolete_reason(static_cast<bhttp::status>(reply_.status));
    out_ += "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : reply_.headers) {
      if (no_body && (beast::iequals(k, "Content-Type") || beast::iequals(k, "Content-Length"))) continue;
      if (beast::iequals(k, "Content-Type")) has_type = true;
      out_ += k;
      out_ += ": ";
      out_ += v;
      out_ += "\r\n";
    }
    if (!no_body) {
      if (!has_type && reply_.BodySize() > 0) out_ += "Content-Type: text/plain; charset=utf-8\r\n";
      out_ += "Content-Length: ";
      out_ += std::to_string(reply_.BodySize());
      out_ += "\r\n";
    }
    out_ += "Date: ";
    out_ += HttpDate(static_cast<int64_t>(::time(nullptr)));
    out_ += "\r\n";
    if (!keep_alive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    bool send_body = !no_body && !head_;
    std::vector<net::const_buffer> bufs{net::buffer(out_)};
    if (send_body && !reply_.file) {
      if (reply_.static_data) {
        bufs.push_back(net::buffer(reply_.static_data, reply_.static_size));
      } else {
        bufs.push_back(net::buffer(reply_.body));
      }
    }
    stream_.expires_after(std::chrono::seconds(opts_.read_seconds));
    net::async_write(stream_, bufs, [self = shared_from_this(), send_body](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (send_body && self->reply_.file && self->reply_.file->length > 0) {
        self->stream_.expires_never();
        return self->SendFile();
      }
      self->Finish();
    });
  }

  void SendFile() {
    auto& sock = stream_.socket();
    beast::error_code ec;
    sock.native_non_blocking(true, ec);
    FileRegion& f = *reply_.file;
    while (f.length > 0) {
      off_t off = static_cast<off_t>(f.offset);
      size_t chunk = f.length > (1u << 30) ? (1u << 30) : static_cast<size_t>(f.length);
      ssize_t n = ::sendfile(sock.native_handle(), f.fd, &off, chunk);
      if (n > 0) {
        f.offset += static_cast<uint64_t>(n);
        f.length -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->Close();
          self->SendFile();
        });
        return;
      }
      // The file shrank under us or the peer went away: the length promised
      // cannot be kept, so the connection ends.
      return Close();
    }
    Finish();
  }

  void Finish() {
    reply_ = Reply{};
    if (!keep_alive_) return Close();
    ReadHeader();
  }

  void FailRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return WriteSimpleError(413, "413 Request Entity Too Large");
    if (ec == bhttp::error::header_limit) return WriteSimpleError(431, "431 Request Header Fields Too Large");
    if (ec.category() == beast::error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return WriteSimpleError(400, "400 Bad Request");
    Close();
  }

  void WriteSimpleError(unsigned status, std::string text) {
    keep_alive_ = false;
    head_ = false;
    Reply r;
    r.status = status;
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    Write(std::move(r));
  }

  void CleanupBody() {
    string_parser_.reset();
    file_parser_.reset();
    if (!spool_path_.empty()) {
      ::unlink(spool_path_.c_str());
      spool_path_.clear();
    }
  }

  void Close() {
    CleanupBody();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 public:
  ~Session() { CleanupBody(); }

 private:
  beast::tcp_stream stream_;
  const ServerOptions& opts_;
  const DispatchFn& dispatch_;
  beast::flat_buffer buffer_{8192};
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> string_parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
  std::string spool_path_;
  bool keep_alive_ = true;
  bool head_ = false;
  bool watching_ = false;
  std::string out_;
  Reply reply_;
};

}  // namespace

// One io_context per I/O thread: a connection lives on one thread for its
// whole life, so no lock of Asio's scheduler is shared between threads.
struct Server::Impl {
  Impl(ServerOptions o, DispatchFn d) : opts(std::move(o)), dispatch(std::move(d)) {}
  ServerOptions opts;
  DispatchFn dispatch;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::unique_ptr<tcp::acceptor> acceptor;
  size_t next = 0;

  void Accept() {
    net::io_context& target = *contexts[next++ % contexts.size()];
    acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        beast::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        std::make_shared<Session>(std::move(socket), opts, dispatch)->Start();
      }
      Accept();
    });
  }
};

Server::Server(ServerOptions opts, DispatchFn dispatch) : impl_(std::make_unique<Impl>(std::move(opts), std::move(dispatch))) {
  int threads = impl_->opts.io_threads > 0 ? impl_->opts.io_threads
                                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threads; ++i) impl_->contexts.push_back(std::make_unique<net::io_context>(1));
}

Server::~Server() = default;

bool Server::Listen(std::string* err) {
  auto try_bind = [&](tcp::endpoint ep, bool v6) -> beast::error_code {
    beast::error_code ec;
    auto acc = std::make_unique<tcp::acceptor>(*impl_->contexts[0]);
    acc->open(ep.protocol(), ec);
    if (ec) return ec;
    acc->set_option(net::socket_base::reuse_address(true), ec);
    if (v6) acc->set_option(net::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) return ec;
    acc->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    impl_->acceptor = std::move(acc);
    return {};
  };
  beast::error_code ec = try_bind(tcp::endpoint(net::ip::address_v6::any(), impl_->opts.port), true);
  if (ec == net::error::address_family_not_supported || ec == beast::errc::address_not_available) {
    ec = try_bind(tcp::endpoint(net::ip::address_v4::any(), impl_->opts.port), false);
  }
  if (ec) {
    *err = "listen tcp :" + std::to_string(impl_->opts.port) + ": bind: " + LowerFirst(ec.message());
    return false;
  }
  return true;
}

void Server::Run() {
  impl_->Accept();
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  for (auto& ctx : impl_->contexts) keep.push_back(net::make_work_guard(*ctx));
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([ctx = impl_->contexts[i].get()] { ctx->run(); });
  }
  impl_->contexts[0]->run();
  for (auto& t : threads) t.join();
}

}  // namespace karuv::http
