#include "http/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/local_time.h"
#include "core/log.h"
#include "http/file_server.h"
#include "http/router.h"

namespace karuv::http {

namespace {

// How long a connection whose request body went unread is drained after the
// reply, so that the peer reads the reply before the close resets it.
constexpr int kLingerSeconds = 5;

// What one sendfile call may send, and what one connection reads of a body,
// before the connection lets the others of its I/O thread go first.
constexpr size_t kSendfileTurn = 2 << 20;
constexpr size_t kReadTurn = 2 << 20;

}  // namespace

Session::Session(tcp::socket socket, const ServerOptions& opts, const DispatchFn& dispatch, Connections& conns,
                 size_t shard, Connections::Key client, std::string peer)
    : stream_(std::move(socket)),
      opts_(opts),
      dispatch_(dispatch),
      conns_(conns),
      shard_(conns.shards[shard]),
      client_(std::move(client)),
      peer_(std::move(peer)) {
  ++conns_.open;
  std::lock_guard<std::mutex> lock(shard_.mu);
  shard_.open.insert(this);
}

void Session::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // Bodies are read until the socket has no more (ReadBody); the
    // asynchronous operations are not changed by this.
    beast::error_code ec;
    self->stream_.socket().non_blocking(true, ec);
    if (self->conns_.stopping) return self->Close();
    self->ReadHeader();
  });
}

void Session::Stop() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->keep_alive_ = false;
    if (self->awaiting_header_) self->Close();
  });
}

void Session::ReadHeader() {
  CleanupBody();
  awaiting_header_ = true;
  header_parser_.emplace();
  header_parser_->header_limit(kHeaderLimit);
  // The route's own limit decides, once the route is known.
  header_parser_->body_limit(boost::none);
  // Idle time and the whole header's time alike.
  deadline_.expires_after(std::chrono::seconds(opts_.idle_seconds));
  deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->awaiting_header_) return;
    beast::error_code cec;
    self->stream_.socket().close(cec);
  });
  ParseHeader();
}

// A header is read as a body is (ReadBody), in blocks while the socket
// has bytes, then with one wait for readability. While the connection
// waits, an unfinished header is counted against the budget of all
// connections (past it the connection is refused), and a connection with
// nothing unread holds no buffer.
void Session::ParseHeader() {
  auto& sock = stream_.socket();
  while (true) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = header_parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && header_parser_->is_header_done()) return OnHeader({});
      if (ec && ec != bhttp::error::need_more) return OnHeader(ec);
    }
    const size_t room = std::min(kHeaderBlock, buffer_.max_size() - buffer_.size());
    beast::error_code ec;
    const size_t n = sock.read_some(buffer_.prepare(room), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      if (buffer_.capacity() != header_held_ &&
          !conns_.HoldHeader(client_, &header_held_, buffer_.capacity(), buffer_.size()))
        return RefuseHeader();
      MarkWait(buffer_.size() == 0 ? Wait::kIdle : Wait::kStalled);
      sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code wec) {
        self->MarkWait(Wait::kBusy);
        if (wec) return self->OnHeader(wec);
        self->ParseHeader();
      });
      return;
    }
    if (ec == net::error::interrupted) continue;
    if (ec) return OnHeader(ec);
    buffer_.commit(n);
  }
}

// A wait keeps the time it began as long as it is of one kind.
void Session::MarkWait(Wait w) {
  if (wait_.load(std::memory_order_relaxed) == w) return;
  if (w != Wait::kBusy)
    wait_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  wait_.store(w, std::memory_order_relaxed);
}

void Session::ReleaseHeader() {
  if (header_held_ > 0) conns_.HoldHeader(client_, &header_held_, 0);
}

// The budget of unfinished headers is spent: this one is dropped.
void Session::RefuseHeader() {
  awaiting_header_ = false;
  ReleaseHeader();
  deadline_.cancel();
  buffer_.clear();
  buffer_.shrink_to_fit();
  header_parser_.reset();
  WriteSimpleError(503);
}

void Session::OnHeader(beast::error_code ec) {
  awaiting_header_ = false;
  ReleaseHeader();
  deadline_.cancel();
  if (ec) return FailRead(ec);
  if (!Framed()) {
    // What follows cannot be told from a next request: answered, then
    // the connection is drained and closed.
    body_state_ = BodyState::kNone;
    linger_ = true;
    return WriteSimpleError(400);
  }
  if (!CodingsUndone()) {
    // The body is framed, but what it holds is not what the client means
    // to send: answered, nothing of it read or kept.
    body_state_ = BodyState::kNone;
    linger_ = true;
    return WriteSimpleError(501);
  }
  keep_alive_ = header_parser_->keep_alive();
  if (header_parser_->is_done()) {
    body_state_ = BodyState::kNone;
    return Dispatch(nullptr);
  }
  body_state_ = BodyState::kPending;
  expect_continue_ = beast::iequals(header_parser_->get()[bhttp::field::expect], "100-continue");
  length_.reset();
  if (!header_parser_->chunked()) {
    // The parser has checked the field already.
    std::string_view field = header_parser_->get()[bhttp::field::content_length];
    uint64_t n = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), n).ec == std::errc()) length_ = n;
  }
  Dispatch([self = shared_from_this()](BodyPlan plan, std::function<void(BodyOutcome)> then) {
    net::post(self->stream_.get_executor(),
              [self, plan, then = std::move(then)]() mutable { self->StartBody(plan, std::move(then)); });
  });
}

// RFC 9112: a request's Transfer-Encoding must end in chunked, else its
// length cannot be known (the parser would frame it by Content-Length or
// as empty); an HTTP/1.1 request names exactly one Host.
bool Session::Framed() const {
  const auto& msg = header_parser_->get();
  if (msg.count(bhttp::field::transfer_encoding) > 0 && !header_parser_->chunked()) return false;
  return msg.version() < 11 || msg.count(bhttp::field::host) == 1;
}

// The parser takes off the chunked framing and nothing else: a body that
// also names another coding (gzip, deflate, ...) would reach the handler
// still coded, and a PUT would store the coded bytes as the file. RFC 9112
// asks 501 for a coding the server does not apply.
bool Session::CodingsUndone() const {
  const auto& msg = header_parser_->get();
  for (auto [it, end] = msg.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
    for (const auto& coding : bhttp::token_list(it->value())) {
      if (!beast::iequals(coding, "chunked")) return false;
    }
  }
  return true;
}

void Session::StartBody(BodyPlan plan, std::function<void(BodyOutcome)> then) {
  if (body_state_ != BodyState::kPending || !header_parser_) return then(BodyOutcome::kGone);
  body_then_ = std::move(then);
  if (length_ && *length_ > plan.limit) return BodyEnded(BodyOutcome::kTooLarge);
  body_state_ = BodyState::kReading;
  stream_.expires_after(std::chrono::seconds(opts_.read_seconds));
  if (!expect_continue_) return BeginBody(plan);
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this(), plan](beast::error_code ec, size_t) {
    if (ec) return self->BodyEnded(BodyOutcome::kGone);
    self->BeginBody(plan);
  });
}

void Session::BeginBody(BodyPlan plan) {
  stream_.expires_never();
  body_anonymous_ = plan.anonymous;
  body_started_ = std::chrono::steady_clock::now();
  body_received_ = buffer_.size();
  ArmBodyDeadline(std::min(body_started_ + std::chrono::seconds(opts_.read_seconds), BodyDue()));
  buffer_.reserve(BodyRoom());
  boost::optional<uint64_t> limit;
  if (plan.limit != kUnlimitedBody) limit = plan.limit;
  if (plan.discard) {
    discard_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    discard_parser_->body_limit(limit);
    return ReadBody(discard_parser_, [] {});
  }
  if (plan.sink) {
    sink_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    sink_parser_->body_limit(limit);
    sink_parser_->get().body() = std::move(plan.sink);
    return ReadBody(sink_parser_, [] {});
  }
  if ((length_ && *length_ <= opts_.memory_body_limit) || plan.limit <= opts_.memory_body_limit) {
    string_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    string_parser_->body_limit(limit);
    return ReadBody(string_parser_, [this] { request_->body = std::move(string_parser_->get().body()); });
  }
  std::string spool;
  int fd = CreateSpoolFile(opts_.spool_dir, &spool);
  if (fd < 0) {
    core::LogErrorLine("无法创建临时文件: " + opts_.spool_dir);
    return WriteSimpleError(500);
  }
  ::close(fd);
  spool_path_ = spool;
  file_parser_.emplace(std::move(*header_parser_));
  header_parser_.reset();
  // Inlined here, GCC 12 takes the unset optional's storage, which Beast
  // reads only when set, for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  file_parser_->body_limit(limit);
#pragma GCC diagnostic pop
  beast::error_code fec;
  file_parser_->get().body().open(spool_path_.c_str(), beast::file_mode::write, fec);
  if (fec) return WriteSimpleError(500);
  ReadBody(file_parser_, [this] {
    file_parser_->get().body().close();
    request_->body_file = spool_path_;
  });
}

// A body is read from the socket as nginx reads it: blocks of up to
// kBodyBlock until the socket has no more, then one wait for readability
// (Beast's own reads stop at 64 KiB and re-arm the stream's timer each).
// After kReadTurn the connection lets the others of its I/O thread go
// first. One timer per body keeps the read deadline (ArmBodyDeadline).
template <class Parser, class Keep>
void Session::ReadBody(std::optional<Parser>& parser, Keep keep) {
  auto& sock = stream_.socket();
  size_t turn = 0;
  while (true) {
    // The bytes that came with the header or with the last read.
    while (buffer_.size() > 0 && !parser->is_done()) {
      beast::error_code ec;
      const size_t used = parser->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return EndBodyRead(BodyFailure(ec));
      if (used == 0) break;
    }
    if (parser->is_done()) {
      keep();
      body_state_ = BodyState::kDone;
      return EndBodyRead(BodyOutcome::kRead);
    }
    if (turn >= kReadTurn) {
      net::post(stream_.get_executor(), [self = shared_from_this(), &parser, keep]() mutable {
        if (!parser) return self->EndBodyRead(BodyOutcome::kGone);
        self->ReadBody(parser, std::move(keep));
      });
      return;
    }
    const size_t room = std::min(BodyRoom(), buffer_.max_size() - buffer_.size());
    if (room == 0) return EndBodyRead(BodyOutcome::kMalformed);  // a chunk header past every limit
    beast::error_code ec;
    const size_t n = sock.read_some(buffer_.prepare(room), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      // A body that comes slowly holds no buffer while it waits.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      waiting_since_ = std::chrono::steady_clock::now();
      body_waiting_ = true;
      MarkWait(Wait::kStalled);
      sock.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this(), &parser, keep](beast::error_code wec) mutable {
                        self->body_waiting_ = false;
                        self->MarkWait(Wait::kBusy);
                        if (wec || !parser) return self->EndBodyRead(BodyOutcome::kGone);
                        self->ReadBody(parser, std::move(keep));
                      });
      return;
    }
    if (ec == net::error::interrupted) continue;
    // The peer closed or the connection failed before the body was whole.
    if (ec) return EndBodyRead(BodyOutcome::kGone);
    buffer_.commit(n);
    turn += n;
    body_received_ += n;
  }
}

// A body of known length is read into no more room than its rest needs.
size_t Session::BodyRoom() const {
  if (!length_ || *length_ <= body_received_) return kBodyBlock;
  return static_cast<size_t>(std::min<uint64_t>(kBodyBlock, *length_ - body_received_ + 64));
}

// When the whole body must have come: a route without sign-in has
// body_seconds for it; any other body earns a second more for each
// body_min_rate bytes, so that it may take as long as it keeps that rate.
std::chrono::steady_clock::time_point Session::BodyDue() const {
  using std::chrono::steady_clock;
  const int seconds = conns_.body_seconds.load();
  if (seconds <= 0) return steady_clock::time_point::max();
  const auto due = body_started_ + std::chrono::seconds(seconds);
  if (body_anonymous_) return due;
  const uint64_t rate = conns_.body_min_rate.load();
  if (rate == 0) return steady_clock::time_point::max();
  return due + std::chrono::milliseconds(body_received_ * 1000 / rate);
}

// The read deadlines of a body: no wait for its bytes may last longer
// than read_seconds, and the whole body must have come by BodyDue. Armed
// once per body and moved on only when it fires, so a body that keeps
// coming costs a timer call per read_seconds or so, not one per read; a
// stalled or trickling one has its connection closed.
void Session::ArmBodyDeadline(std::chrono::steady_clock::time_point at) {
  deadline_.expires_at(at);
  deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->body_state_ != BodyState::kReading) return;
    const auto limit = std::chrono::seconds(self->opts_.read_seconds);
    const auto now = std::chrono::steady_clock::now();
    const auto due = self->BodyDue();
    if (now < due) {
      if (!self->body_waiting_) return self->ArmBodyDeadline(std::min(now + limit, due));
      if (now < self->waiting_since_ + limit) return self->ArmBodyDeadline(std::min(self->waiting_since_ + limit, due));
    }
    // The wait ends with an error: the body is gone.
    beast::error_code cec;
    self->stream_.socket().close(cec);
  });
}

void Session::EndBodyRead(BodyOutcome outcome) {
  deadline_.cancel();
  BodyEnded(outcome);
}

BodyOutcome Session::BodyFailure(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return BodyOutcome::kTooLarge;
  if (ec.category() == beast::error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message)
    return BodyOutcome::kMalformed;
  return BodyOutcome::kGone;
}

void Session::BodyEnded(BodyOutcome outcome) {
  auto then = std::move(body_then_);
  body_then_ = nullptr;
  if (then) then(outcome);
}

void Session::Dispatch(BodyReader body) {
  stream_.expires_never();
  auto& msg = header_parser_->get();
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
  if (!PercentDecode(raw_path, false, &req->path)) return WriteSimpleError(400);
  // The parser keeps only its own state for the body: the fields move out.
  req->headers = std::move(static_cast<bhttp::fields&>(msg));
  req->remote_addr = peer_;
  head_ = req->method == "HEAD";
  // Runs on this session's thread before the request goes to a worker.
  req->watch_peer = [weak = weak_from_this()](std::stop_source stop) {
    if (auto self = weak.lock()) self->WatchPeer(std::move(stop));
  };
  if (body) request_ = req;
  dispatch_(std::move(req), std::move(body), [self = shared_from_this()](Reply reply) {
    net::post(self->stream_.get_executor(),
              [self, reply = std::move(reply)]() mutable { self->Write(std::move(reply)); });
  });
}

// While a worker runs the handler nothing reads the socket; a wait for
// readability tells when the peer has gone: end-of-stream or an error.
// Bytes of a pipelined request leave it alone, and so does a readiness
// that the server's own reads have used up (the wait is made again).
void Session::WatchPeer(std::stop_source stop) {
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), stop](beast::error_code ec) mutable {
    if (ec == net::error::operation_aborted || !self->watching_) return;
    ssize_t n = -1;
    if (!ec) {
      char c = 0;
      n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->WatchPeer(std::move(stop));
        return;
      }
    }
    if (n <= 0) stop.request_stop();
  });
}

void Session::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  beast::error_code ec;
  stream_.socket().cancel(ec);
}

void Session::Write(Reply reply) {
  StopWatching();
  if (body_state_ == BodyState::kPending || body_state_ == BodyState::kReading) {
    keep_alive_ = false;
    linger_ = true;
  }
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
  out_ += HttpDate(core::UnixNow());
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
  const bool file_body = send_body && reply_.file && reply_.file->length > 0;
  // The head rides in the first segment of a file body: corked until the
  // first sendfile call has put bytes behind it. Corked all the way, one
  // connection's file went out at half the rate (loopback, 1 GiB).
  if (file_body) {
    Cork(true);
    corked_ = true;
  }
  stream_.expires_after(std::chrono::seconds(opts_.read_seconds));
  net::async_write(stream_, bufs, [self = shared_from_this(), file_body](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    if (file_body) {
      self->stream_.expires_never();
      beast::error_code nec;
      self->stream_.socket().native_non_blocking(true, nec);
      return self->SendFile();
    }
    self->Finish();
  });
}

void Session::Cork(bool on) {
  const int v = on ? 1 : 0;
  ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void Session::SendFile() {
  auto& sock = stream_.socket();
  FileRegion& f = *reply_.file;
  size_t turn = 0;
  while (f.length > 0) {
    // One connection's file does not hold its I/O thread: after a turn the
    // rest waits behind what the other connections of the thread have.
    if (turn >= kSendfileTurn) {
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->SendFile(); });
      return;
    }
    off_t off = static_cast<off_t>(f.offset);
    size_t chunk = f.length > kSendfileTurn ? kSendfileTurn : static_cast<size_t>(f.length);
    ssize_t n = ::sendfile(sock.native_handle(), f.fd, &off, chunk);
    if (n > 0) {
      if (corked_) {
        Cork(false);
        corked_ = false;
      }
      f.offset += static_cast<uint64_t>(n);
      f.length -= static_cast<uint64_t>(n);
      turn += static_cast<size_t>(n);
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
  if (corked_) {
    Cork(false);
    corked_ = false;
  }
  Finish();
}

void Session::Finish() {
  reply_ = Reply{};
  if (!keep_alive_) return linger_ ? Linger() : Close();
  ReadHeader();
}

// The reply is out; what the peer still sends of its body is read and
// dropped until it closes or the linger time ends.
void Session::Linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  stream_.expires_after(std::chrono::seconds(kLingerSeconds));
  Drain();
}

void Session::Drain() {
  if (!drain_) drain_ = std::make_unique<std::array<char, 16384>>();
  stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    self->Drain();
  });
}

void Session::FailRead(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) return WriteSimpleError(431);
  if (ec.category() == beast::error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message)
    return WriteSimpleError(400);
  Close();
}

void Session::WriteSimpleError(unsigned status) {
  keep_alive_ = false;
  head_ = false;
  Write(StatusReply(status));
}

void Session::CleanupBody() {
  deadline_.cancel();
  if (buffer_.capacity() > kHeaderLimit) buffer_.shrink_to_fit();
  request_.reset();
  body_then_ = nullptr;
  string_parser_.reset();
  file_parser_.reset();
  discard_parser_.reset();
  sink_parser_.reset();
  if (!spool_path_.empty()) {
    ::unlink(spool_path_.c_str());
    spool_path_.clear();
  }
}

void Session::Close() {
  MarkWait(Wait::kBusy);
  CleanupBody();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

Session::~Session() {
  CleanupBody();
  ReleaseHeader();
  conns_.Leave(client_);
  {
    std::lock_guard<std::mutex> lock(shard_.mu);
    shard_.open.erase(this);
  }
  if (--conns_.open == 0 && conns_.stopping) conns_.last_ended();
}

void Session::End(Wait picked) {
  net::post(stream_.get_executor(), [self = shared_from_this(), picked] {
    --self->conns_.ending;
    if (self->waiting() != picked) return;
    if (picked == Wait::kIdle) {
      char c = 0;
      if (::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
    }
    self->Close();
  });
}

}  // namespace karuv::http
