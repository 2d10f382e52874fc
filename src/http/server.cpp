#include "http/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cpus.h"
#include "core/leftovers.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "http/file_server.h"
#include "http/peer.h"
#include "http/router.h"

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

// Spooled bodies are mkstemp files "body-XXXXXX".
constexpr std::string_view kSpoolPrefix = "body-";
constexpr size_t kSpoolSuffixLen = 6;

// Headers may take up to 64 KiB; a body is read in blocks of up to 256 KiB
// (the buffer grows to that only while a body arrives: a read asks for no
// more than the buffer's free capacity).
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyBlock = 256 * 1024;
constexpr size_t kBufferMax = kHeaderLimit + kBodyBlock;
// A header is read in blocks of this; one that is still unfinished after a
// read counts against the budget of unfinished headers, but one of up to
// kSmallHeader is never refused for it, so that an ordinary request gets in
// however full the budget is.
constexpr size_t kHeaderBlock = 16 * 1024;
constexpr size_t kSmallHeader = 8 * 1024;
// A client may hold this share of the budget; an IPv6 client's /56 and /48
// the larger ones after it.
constexpr size_t kClientShare = 8;
constexpr std::array<size_t, 2> kNetworkShares = {4, 2};
// How long the limits read from the settings are used before they are read again.
constexpr auto kLimitsFor = std::chrono::seconds(5);
// What an attack left behind goes back to the kernel when this much of the
// memory that headers held, or this many connections, have gone since the
// last look (every kTrimEvery).
constexpr size_t kTrimBytes = 16 << 20;
constexpr size_t kTrimConnections = 1024;
constexpr auto kTrimEvery = std::chrono::seconds(10);

// How long a connection whose request body went unread is drained after the
// reply, so that the peer reads the reply before the close resets it.
constexpr int kLingerSeconds = 5;

// What one sendfile call may send, and what one connection reads of a body,
// before the connection lets the others of its I/O thread go first.
constexpr size_t kSendfileTurn = 2 << 20;
constexpr size_t kReadTurn = 2 << 20;

// A body that is read and dropped.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// A body handed to its sink as it arrives.
struct SinkBody {
  using value_type = std::shared_ptr<BodySink>;
  struct reader {
    // Made with the parser, before the sink is set.
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& sink) : sink_(sink) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (net::const_buffer b : beast::buffers_range_ref(buffers)) {
        sink_->Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) {
      ec = {};
      sink_->End();
    }
    value_type& sink_;
  };
};

class Session;

// What the connections share with their server: how many are open, those of
// each I/O thread (for the stop), who hears when the last one has ended
// once the server stops, the limits in force, and what each client holds.
struct Connections {
  explicit Connections(size_t threads) : shards(threads) {}
  struct Shard {
    std::mutex mu;
    std::unordered_set<Session*> open;
  };
  std::atomic<size_t> open{0};
  std::vector<Shard> shards;
  std::atomic<bool> stopping{false};
  std::function<void()> last_ended;  // set before `stopping`

  std::atomic<size_t> per_client{ConnectionLimits{}.per_client};
  std::atomic<size_t> per_network56{ConnectionLimits{}.per_network56};
  std::atomic<size_t> per_network48{ConnectionLimits{}.per_network48};
  std::atomic<size_t> header_budget{ConnectionLimits{}.header_budget};
  std::atomic<int> body_seconds{ConnectionLimits{}.body_seconds};
  std::atomic<uint64_t> body_min_rate{ConnectionLimits{}.body_min_rate};

  void SetLimits(const ConnectionLimits& l) {
    per_client = l.per_client;
    per_network56 = l.per_network56;
    per_network48 = l.per_network48;
    header_budget = l.header_budget;
    body_seconds = l.body_seconds;
    body_min_rate = l.body_min_rate;
  }

  // What a client holds, by its key (http::ClientKey), and what the /56 and
  // /48 around an IPv6 client hold, by theirs (http::NetworkKeys): one
  // customer picks networks in those at will. A trusted proxy has no key and
  // is counted only in all.
  struct Client {
    size_t connections = 0;
    size_t header_bytes = 0;
  };
  struct Key {
    std::string client;
    std::vector<std::string> networks;
  };

  // A new connection of `key`: false, with nothing counted, when the client
  // or one of its networks holds its cap already.
  bool Admit(const Key& key) {
    if (key.client.empty()) return true;
    const std::array<size_t, 2> network_caps = {per_network56.load(), per_network48.load()};
    std::lock_guard<std::mutex> lock(clients_mu);
    if (Full(key.client, per_client.load())) return false;
    for (size_t i = 0; i < key.networks.size() && i < network_caps.size(); ++i) {
      if (Full(key.networks[i], network_caps[i])) return false;
    }
    ++clients[key.client].connections;
    for (const std::string& n : key.networks) ++clients[n].connections;
    return true;
  }

  void Leave(const Key& key) {
    if (key.client.empty()) return;
    std::lock_guard<std::mutex> lock(clients_mu);
    LeaveOne(key.client);
    for (const std::string& n : key.networks) LeaveOne(n);
  }

  // A connection's unfinished header of `size` bytes now holds `bytes` of
  // buffer (it held `*held`): false, with nothing changed, when that passes
  // the budget or the share of it of the client or one of its networks.
  bool HoldHeader(const Key& key, size_t* held, size_t bytes, size_t size = 0) {
    const size_t budget = header_budget.load();
    std::lock_guard<std::mutex> lock(clients_mu);
    const size_t total = header_bytes - *held + bytes;
    std::array<Client*, 3> holders{};
    std::array<size_t, 3> shares = {kClientShare, kNetworkShares[0], kNetworkShares[1]};
    if (!key.client.empty()) {
      holders[0] = Find(key.client);
      for (size_t i = 0; i < key.networks.size() && i + 1 < holders.size(); ++i) holders[i + 1] = Find(key.networks[i]);
    }
    if (budget > 0 && bytes > *held && size > kSmallHeader) {
      if (total > budget) return false;
      for (size_t i = 0; i < holders.size(); ++i) {
        if (holders[i] && holders[i]->header_bytes - *held + bytes > budget / shares[i]) return false;
      }
    }
    header_bytes = total;
    for (Client* c : holders) {
      if (c) c->header_bytes = c->header_bytes - *held + bytes;
    }
    *held = bytes;
    header_peak = std::max(header_peak.load(), total);
    return true;
  }

  // Connections of `key` open now.
  size_t ConnectionsOf(const std::string& key) {
    std::lock_guard<std::mutex> lock(clients_mu);
    const Client* c = Find(key);
    return c ? c->connections : 0;
  }

  std::mutex clients_mu;
  std::unordered_map<std::string, Client> clients;
  size_t header_bytes = 0;  // under clients_mu
  std::atomic<size_t> header_peak{0};
  // Connections picked to end for want of descriptors whose end has not
  // been tried yet: no new pick is made meanwhile.
  std::atomic<size_t> ending{0};

 private:
  // Under clients_mu.
  Client* Find(const std::string& key) {
    auto it = clients.find(key);
    return it == clients.end() ? nullptr : &it->second;
  }
  bool Full(const std::string& key, size_t cap) {
    const Client* c = Find(key);
    return cap > 0 && c && c->connections >= cap;
  }
  void LeaveOne(const std::string& key) {
    auto it = clients.find(key);
    if (it == clients.end()) return;
    if (it->second.connections > 0) --it->second.connections;
    if (it->second.connections == 0 && it->second.header_bytes == 0) clients.erase(it);
  }
};

// What a connection waits for, as the accept thread sees it when
// descriptors run short: kIdle, a request, with no byte of it come yet (the
// first one, or the next of a keep-alive connection); kStalled, the rest of
// an unfinished header or the next bytes of a body; kBusy, anything else
// (a handler, a reply).
enum class Wait : uint8_t { kBusy, kIdle, kStalled };

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const ServerOptions& opts, const DispatchFn& dispatch, Connections& conns, size_t shard,
          Connections::Key client, std::string peer)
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

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // Bodies are read until the socket has no more (ReadBody); the
      // asynchronous operations are not changed by this.
      beast::error_code ec;
      self->stream_.socket().non_blocking(true, ec);
      if (self->conns_.stopping) return self->Close();
      self->ReadHeader();
    });
  }

  // The server stops: a connection waiting for its next request ends now,
  // one with a request in flight once its reply is out.
  void Stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->keep_alive_ = false;
      if (self->awaiting_header_) self->Close();
    });
  }

 private:
  // A body is kPending from its header until a reader is asked for it,
  // kReading while it arrives and kDone once whole; a reply while it is
  // pending or arriving leaves the rest unread and ends the connection.
  enum class BodyState { kNone, kPending, kReading, kDone };

  void ReadHeader() {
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
  void ParseHeader() {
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
  void MarkWait(Wait w) {
    if (wait_.load(std::memory_order_relaxed) == w) return;
    if (w != Wait::kBusy)
      wait_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    wait_.store(w, std::memory_order_relaxed);
  }

  void ReleaseHeader() {
    if (header_held_ > 0) conns_.HoldHeader(client_, &header_held_, 0);
  }

  // The budget of unfinished headers is spent: this one is dropped.
  void RefuseHeader() {
    awaiting_header_ = false;
    ReleaseHeader();
    deadline_.cancel();
    buffer_.clear();
    buffer_.shrink_to_fit();
    header_parser_.reset();
    WriteSimpleError(503);
  }

  void OnHeader(beast::error_code ec) {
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
  bool Framed() const {
    const auto& msg = header_parser_->get();
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !header_parser_->chunked()) return false;
    return msg.version() < 11 || msg.count(bhttp::field::host) == 1;
  }

  // The parser takes off the chunked framing and nothing else: a body that
  // also names another coding (gzip, deflate, ...) would reach the handler
  // still coded, and a PUT would store the coded bytes as the file. RFC 9112
  // asks 501 for a coding the server does not apply.
  bool CodingsUndone() const {
    const auto& msg = header_parser_->get();
    for (auto [it, end] = msg.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
      for (const auto& coding : bhttp::token_list(it->value())) {
        if (!beast::iequals(coding, "chunked")) return false;
      }
    }
    return true;
  }

  void StartBody(BodyPlan plan, std::function<void(BodyOutcome)> then) {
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

  void BeginBody(BodyPlan plan) {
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
  void ReadBody(std::optional<Parser>& parser, Keep keep) {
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
  size_t BodyRoom() const {
    if (!length_ || *length_ <= body_received_) return kBodyBlock;
    return static_cast<size_t>(std::min<uint64_t>(kBodyBlock, *length_ - body_received_ + 64));
  }

  // When the whole body must have come: a route without sign-in has
  // body_seconds for it; any other body earns a second more for each
  // body_min_rate bytes, so that it may take as long as it keeps that rate.
  std::chrono::steady_clock::time_point BodyDue() const {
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
  void ArmBodyDeadline(std::chrono::steady_clock::time_point at) {
    deadline_.expires_at(at);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->body_state_ != BodyState::kReading) return;
      const auto limit = std::chrono::seconds(self->opts_.read_seconds);
      const auto now = std::chrono::steady_clock::now();
      const auto due = self->BodyDue();
      if (now < due) {
        if (!self->body_waiting_) return self->ArmBodyDeadline(std::min(now + limit, due));
        if (now < self->waiting_since_ + limit)
          return self->ArmBodyDeadline(std::min(self->waiting_since_ + limit, due));
      }
      // The wait ends with an error: the body is gone.
      beast::error_code cec;
      self->stream_.socket().close(cec);
    });
  }

  void EndBodyRead(BodyOutcome outcome) {
    deadline_.cancel();
    BodyEnded(outcome);
  }

  static BodyOutcome BodyFailure(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return BodyOutcome::kTooLarge;
    if (ec.category() == beast::error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      return BodyOutcome::kMalformed;
    return BodyOutcome::kGone;
  }

  void BodyEnded(BodyOutcome outcome) {
    auto then = std::move(body_then_);
    body_then_ = nullptr;
    if (then) then(outcome);
  }

  void Dispatch(BodyReader body) {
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
  void WatchPeer(std::stop_source stop) {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), stop](beast::error_code ec) mutable {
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

  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void Write(Reply reply) {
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

  void Cork(bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void SendFile() {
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

  void Finish() {
    reply_ = Reply{};
    if (!keep_alive_) return linger_ ? Linger() : Close();
    ReadHeader();
  }

  // The reply is out; what the peer still sends of its body is read and
  // dropped until it closes or the linger time ends.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(std::chrono::seconds(kLingerSeconds));
    Drain();
  }

  void Drain() {
    if (!drain_) drain_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void FailRead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return WriteSimpleError(431);
    if (ec.category() == beast::error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      return WriteSimpleError(400);
    Close();
  }

  void WriteSimpleError(unsigned status) {
    keep_alive_ = false;
    head_ = false;
    Write(StatusReply(status));
  }

  void CleanupBody() {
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

  void Close() {
    MarkWait(Wait::kBusy);
    CleanupBody();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 public:
  ~Session() {
    CleanupBody();
    ReleaseHeader();
    conns_.Leave(client_);
    {
      std::lock_guard<std::mutex> lock(shard_.mu);
      shard_.open.erase(this);
    }
    if (--conns_.open == 0 && conns_.stopping) conns_.last_ended();
  }

  Wait waiting() const { return wait_.load(std::memory_order_relaxed); }
  int64_t waiting_since() const { return wait_since_.load(std::memory_order_relaxed); }
  const std::string& client() const { return client_.client; }

  // Descriptors run short and this connection was picked while it waited as
  // `picked`: it ends if it still does. One whose request has come since,
  // or has bytes of one in the socket, goes on.
  void End(Wait picked) {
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

 private:
  beast::tcp_stream stream_;
  const ServerOptions& opts_;
  const DispatchFn& dispatch_;
  Connections& conns_;
  Connections::Shard& shard_;
  const Connections::Key client_;  // the peer's; empty for a trusted proxy
  const std::string peer_;         // its address, "" when it could not be read
  std::atomic<Wait> wait_{Wait::kBusy};
  std::atomic<int64_t> wait_since_{0};  // steady clock's nanoseconds
  size_t header_held_ = 0;              // what an unfinished header holds of the budget
  beast::flat_buffer buffer_{kBufferMax};
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> string_parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
  std::optional<bhttp::request_parser<DiscardBody>> discard_parser_;
  std::optional<bhttp::request_parser<SinkBody>> sink_parser_;
  std::string spool_path_;
  // The request whose body is being read, and who hears when it is.
  std::shared_ptr<Request> request_;
  std::function<void(BodyOutcome)> body_then_;
  BodyState body_state_ = BodyState::kNone;
  std::optional<uint64_t> length_;  // Content-Length of the pending body
  // The header's deadline, then the body's.
  net::steady_timer deadline_{stream_.get_executor()};
  bool body_waiting_ = false;  // a wait for the body's next bytes is pending
  std::chrono::steady_clock::time_point waiting_since_;
  bool body_anonymous_ = false;
  std::chrono::steady_clock::time_point body_started_;
  uint64_t body_received_ = 0;  // bytes of the body read from the socket
  bool expect_continue_ = false;
  bool keep_alive_ = true;
  bool linger_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool corked_ = false;  // TCP_CORK set for a file body's head
  bool awaiting_header_ = false;
  std::unique_ptr<std::array<char, 16384>> drain_;
  std::string out_;
  Reply reply_;
};

}  // namespace

Reply StatusReply(unsigned status) {
  Reply r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return r;
}

int CreateSpoolFile(const std::string& dir, std::string* path) {
  ::mkdir(dir.c_str(), 0700);
  std::string tmpl = dir + "/" + std::string(kSpoolPrefix) + std::string(kSpoolSuffixLen, 'X');
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) *path = std::move(tmpl);
  return fd;
}

namespace {

// A second name for `from` in dir, named as spooled bodies are (`follow`:
// `from` is a /proc/self/fd link to an unnamed file).
bool LinkSpoolName(const std::string& dir, const std::string& from, bool follow, std::string* path) {
  for (int tries = 0; tries < 16; ++tries) {
    const std::string suffix = core::GetRandomString(kSpoolSuffixLen);
    if (suffix.empty()) return false;
    std::string name = dir + "/" + std::string(kSpoolPrefix) + suffix;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), follow ? AT_SYMLINK_FOLLOW : 0) == 0) {
      *path = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Unnamed files (O_TMPFILE) made ahead in each spool folder by a thread of
// their own: finding a new file's inode can take the file system longer
// than a small write takes to write and flush its bytes, and an unnamed
// file is made without holding its folder, so the write that takes one
// only links it in. Those left at an exit vanish with the process.
class SpoolStock {
 public:
  int Take(const std::string& dir, std::string* path) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::deque<int>& made = stock_[dir];
      if (!made.empty()) {
        fd = made.front();
        made.pop_front();
      }
      if (!started_) {
        started_ = true;
        std::thread([this] { Fill(); }).detach();
      }
      wanted_ = true;
    }
    cv_.notify_one();
    if (fd >= 0) {
      if (LinkSpoolName(dir, "/proc/self/fd/" + std::to_string(fd), true, path)) return fd;
      ::close(fd);
    }
    return CreateSpoolFile(dir, path);
  }

 private:
  static constexpr size_t kAhead = 8;

  void Fill() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return wanted_; });
      wanted_ = false;
      std::vector<std::string> dirs;
      for (const auto& [dir, made] : stock_) {
        if (made.size() < kAhead) dirs.push_back(dir);
      }
      for (const std::string& dir : dirs) {
        while (stock_[dir].size() < kAhead) {
          lock.unlock();
          const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
          lock.lock();
          // A file system without unnamed files: each write makes its own.
          if (fd < 0) break;
          stock_[dir].push_back(fd);
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::deque<int>> stock_;
  bool started_ = false;
  bool wanted_ = false;
};

SpoolStock& Stock() {
  static auto* stock = new SpoolStock();  // never destroyed: its thread outlives main
  return *stock;
}

}  // namespace

bool LinkIntoSpool(const std::string& dir, const std::string& from, std::string* path) {
  return LinkSpoolName(dir, from, false, path);
}

int TakeSpoolFile(const std::string& dir, std::string* path) { return Stock().Take(dir, path); }

void RemoveSpoolLeftovers(const std::string& dir) {
  core::RemoveLeftoverFiles(dir, [](std::string_view name) { return core::IsTempName(name, kSpoolPrefix); });
}

ConnectionLimits ConnectionLimitsFromSettings() {
  ConnectionLimits l;
  boost::json::object all;
  std::string err;
  if (!core::GetAllSettings(&all, &err)) return l;
  auto read = [&](std::string_view key, auto* out, uint64_t unit) {
    const boost::json::value* v = all.if_contains(key);
    if (!v || !v->is_string()) return;
    std::optional<int64_t> n = core::ParseInt(std::string_view(v->get_string()));
    if (n && *n >= 0) *out = static_cast<std::remove_pointer_t<decltype(out)>>(static_cast<uint64_t>(*n) * unit);
  };
  read("http_client_connections", &l.per_client, 1);
  read("http_network56_connections", &l.per_network56, 1);
  read("http_network48_connections", &l.per_network48, 1);
  read("http_header_mib", &l.header_budget, 1 << 20);
  read("http_body_seconds", &l.body_seconds, 1);
  read("http_body_min_rate", &l.body_min_rate, 1);
  return l;
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel's own ceiling stands in for "unlimited".
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long nr_open = 0;
    if (!(in >> nr_open) || nr_open == 0) return;
    want = static_cast<rlim_t>(nr_open);
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// One io_context per I/O thread: a connection lives on one thread for its
// whole life, so no lock of Asio's scheduler is shared between threads.
struct Server::Impl {
  Impl(ServerOptions o, DispatchFn d) : opts(std::move(o)), dispatch(std::move(d)) {}
  ServerOptions opts;
  DispatchFn dispatch;
  // Open connections; outlives the contexts, whose sessions count it down.
  std::unique_ptr<Connections> conns;
  size_t max_open = 0;
  // Past high_water the connections that wait longest are ended, down to
  // low_water, so that a new client always finds a descriptor.
  size_t high_water = 0;
  size_t low_water = 0;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> backoff;
  size_t next = 0;
  std::chrono::steady_clock::time_point limits_read;
  // The look for memory to give back after an attack, and the connections
  // open at the last one.
  std::unique_ptr<net::steady_timer> trim;
  size_t open_peak = 0;
  // The stop: the signals that begin it, the time the requests in flight
  // are given, and whether every connection had ended by then.
  std::unique_ptr<net::signal_set> signals;
  std::unique_ptr<net::steady_timer> grace;
  bool ended = false;
  bool drained = false;

  // Connections leave descriptors over for the files, the database, the
  // spool files, the aria2 connection and outgoing calls of the requests
  // they carry, and a sixteenth of the rest for the clients that come next.
  void SetConnectionLimit() {
    constexpr size_t kReserve = 64;
    rlimit rl{};
    size_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1u << 20;
    max_open = limit > 2 * kReserve ? limit - kReserve : limit / 2;
    const size_t room = std::max<size_t>(max_open / 16, 2);
    high_water = max_open - room;
    low_water = high_water - room / 2;
  }

  // Near the limit: connections waiting for a request are ended, the
  // longest idle first; where too few are idle, the unfinished headers and
  // waiting bodies of the clients holding the most connections follow. A
  // connection whose handler runs is never picked.
  void EndWaiting() {
    const size_t open = conns->open.load();
    if (open < high_water || conns->ending.load() > 0) return;
    struct Pick {
      int64_t since;
      size_t held;
      Session* session;
      Wait wait;
      size_t shard;
    };
    std::vector<Pick> idle;
    std::vector<Pick> stalled;
    for (size_t i = 0; i < conns->shards.size(); ++i) {
      Connections::Shard& shard = conns->shards[i];
      std::lock_guard<std::mutex> lock(shard.mu);
      for (Session* s : shard.open) {
        const Wait w = s->waiting();
        if (w == Wait::kBusy) continue;
        (w == Wait::kIdle ? idle : stalled).push_back({s->waiting_since(), 0, s, w, i});
      }
    }
    const size_t want = open - low_water;
    auto oldest = [](const Pick& a, const Pick& b) { return a.since < b.since; };
    std::vector<Pick> picks;
    if (idle.size() > want) {
      std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(want), idle.end(), oldest);
      idle.resize(want);
    }
    picks = std::move(idle);
    if (picks.size() < want && !stalled.empty()) {
      // Read under the shard's lock: a session found there is not gone yet.
      for (Pick& p : stalled) {
        std::lock_guard<std::mutex> lock(conns->shards[p.shard].mu);
        if (conns->shards[p.shard].open.count(p.session)) p.held = conns->ConnectionsOf(p.session->client());
      }
      std::sort(stalled.begin(), stalled.end(),
                [](const Pick& a, const Pick& b) { return a.held != b.held ? a.held > b.held : a.since < b.since; });
      for (size_t i = 0; i < stalled.size() && picks.size() < want; ++i) picks.push_back(stalled[i]);
    }
    for (const Pick& p : picks) {
      std::shared_ptr<Session> live;
      {
        std::lock_guard<std::mutex> lock(conns->shards[p.shard].mu);
        // One whose destructor waits for the lock is gone already.
        if (conns->shards[p.shard].open.count(p.session)) live = p.session->weak_from_this().lock();
      }
      if (!live) continue;
      ++conns->ending;
      live->End(p.wait);
    }
  }

  // The connections that cannot be taken now wait in the backlog; asking
  // again at once would fail again at once, round after round.
  void AcceptLater() {
    backoff->expires_after(std::chrono::milliseconds(75));
    backoff->async_wait([this](beast::error_code) { Accept(); });
  }

  void Accept() {
    if (conns->stopping) return;
    if (conns->open.load() >= max_open) {
      EndWaiting();
      return AcceptLater();
    }
    const size_t shard = next++ % contexts.size();
    acceptor->async_accept(*contexts[shard], [this, shard](beast::error_code ec, tcp::socket socket) {
      if (conns->stopping) return;
      if (!ec) {
        ReadLimits(false);
        open_peak = std::max(open_peak, conns->open.load() + 1);
        Connections::Key client;
        std::string address;
        beast::error_code pec;
        const tcp::endpoint peer = socket.remote_endpoint(pec);
        if (!pec) {
          address = peer.address().to_string();
          if (!IsTrustedProxy(peer.address())) {
            client.client = ClientKey(peer.address());
            client.networks = NetworkKeys(client.client);
          }
        }
        if (!conns->Admit(client)) {
          Refuse(socket);
        } else {
          beast::error_code nec;
          socket.set_option(tcp::no_delay(true), nec);
          std::make_shared<Session>(std::move(socket), opts, dispatch, *conns, shard, std::move(client),
                                    std::move(address))
              ->Start();
          EndWaiting();
        }
      } else if (OutOfResources(ec)) {
        EndWaiting();
        return AcceptLater();
      }
      Accept();
    });
  }

  void ReadLimits(bool now) {
    if (!opts.limits) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - limits_read < kLimitsFor) return;
    limits_read = t;
    conns->SetLimits(opts.limits());
  }

  // A client past its cap of connections is answered at once and holds
  // nothing: what it sent already is dropped, so that the close does not
  // reset the reply away.
  static void Refuse(tcp::socket& socket) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
    const int fd = socket.native_handle();
    char drop[4096];
    while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Buffers an attack filled go back to the allocator when their
  // connections end, and the allocator keeps what lies below its top: once
  // much of it is free, it goes back to the kernel.
  void WatchMemory() {
    trim->expires_after(kTrimEvery);
    trim->async_wait([this](beast::error_code ec) {
      if (ec || conns->stopping) return;
      const size_t open_now = conns->open.load();
      size_t held = 0;
      {
        std::lock_guard<std::mutex> lock(conns->clients_mu);
        held = conns->header_bytes;
      }
      if (conns->header_peak.load() > held + kTrimBytes || open_peak > open_now + kTrimConnections) {
        ::malloc_trim(0);
        conns->header_peak = held;
        open_peak = open_now;
      }
      WatchMemory();
    });
  }

  // Descriptors or kernel memory ran out.
  static bool OutOfResources(const beast::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
  }

  // On the first I/O thread, at SIGTERM or SIGINT: nothing more is
  // accepted, and every connection ends once its request is answered. A
  // second signal ends the wait.
  void BeginStop() {
    conns->last_ended = [this] { net::post(*contexts[0], [this] { End(true); }); };
    conns->stopping = true;
    beast::error_code ec;
    acceptor->close(ec);
    backoff->cancel();
    trim->cancel();
    std::vector<std::shared_ptr<Session>> open;
    for (Connections::Shard& shard : conns->shards) {
      std::lock_guard<std::mutex> lock(shard.mu);
      for (Session* s : shard.open) {
        // One whose destructor waits for the lock is gone already.
        if (auto live = s->weak_from_this().lock()) open.push_back(std::move(live));
      }
    }
    for (const auto& s : open) s->Stop();
    open.clear();
    grace->expires_after(std::chrono::seconds(opts.stop_seconds));
    grace->async_wait([this](beast::error_code e) {
      if (!e) End(false);
    });
    signals->async_wait([this](beast::error_code e, int) {
      if (!e) End(false);
    });
    if (conns->open.load() == 0) End(true);
  }

  void End(bool all_ended) {
    if (ended) return;
    ended = true;
    drained = all_ended;
    grace->cancel();
    for (auto& ctx : contexts) ctx->stop();
  }
};

Server::Server(ServerOptions opts, DispatchFn dispatch)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(dispatch))) {
  int threads = impl_->opts.io_threads > 0 ? impl_->opts.io_threads : static_cast<int>(core::UsableCores());
  impl_->conns = std::make_unique<Connections>(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) impl_->contexts.push_back(std::make_unique<net::io_context>(1));
}

Server::~Server() {
  // Connections destroyed with their contexts tell no one.
  if (impl_->conns) impl_->conns->stopping = false;
}

bool Server::Listen(std::string* err) {
  // Caught from before the port is open: whoever sees it accept may stop us
  // at once, while the start-up's last clean-up still runs. The signal waits
  // in the set until Run takes it. Kept past the return of Run: a signal
  // during the rest of the stop is caught and has no effect.
  impl_->signals = std::make_unique<net::signal_set>(*impl_->contexts[0], SIGTERM, SIGINT);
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

bool Server::Run() {
  Impl& im = *impl_;
  net::io_context& first = *im.contexts[0];
  im.backoff = std::make_unique<net::steady_timer>(first);
  im.grace = std::make_unique<net::steady_timer>(first);
  im.trim = std::make_unique<net::steady_timer>(first);
  im.signals->async_wait([&im](beast::error_code ec, int) {
    if (!ec) im.BeginStop();
  });
  im.SetConnectionLimit();
  im.ReadLimits(true);
  im.WatchMemory();
  im.Accept();
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  for (auto& ctx : im.contexts) keep.push_back(net::make_work_guard(*ctx));
  for (size_t i = 1; i < im.contexts.size(); ++i) {
    threads.emplace_back([ctx = im.contexts[i].get()] { ctx->run(); });
  }
  first.run();
  for (auto& t : threads) t.join();
  return im.drained;
}

}  // namespace karuv::http
