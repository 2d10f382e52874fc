// A connection of the server on its I/O thread: its header, its body as the
// route asks for it, its reply, keep-alive, time-outs and lingering; and
// what the connections share with their server (http/server.cpp). Only
// session.cpp and server.cpp include this header.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/request.h"
#include "http/server.h"

namespace karuv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Headers may take up to 64 KiB; a body is read in blocks of up to 256 KiB
// (the buffer grows to that only while a body arrives: a read asks for no
// more than the buffer's free capacity).
inline constexpr size_t kHeaderLimit = 64 * 1024;
inline constexpr size_t kBodyBlock = 256 * 1024;
inline constexpr size_t kBufferMax = kHeaderLimit + kBodyBlock;
// A header is read in blocks of this; one that is still unfinished after a
// read counts against the budget of unfinished headers, but one of up to
// kSmallHeader is never refused for it, so that an ordinary request gets in
// however full the budget is.
inline constexpr size_t kHeaderBlock = 16 * 1024;
inline constexpr size_t kSmallHeader = 8 * 1024;
// A client may hold this share of the budget; an IPv6 client's /56 and /48
// the larger ones after it.
inline constexpr size_t kClientShare = 8;
inline constexpr std::array<size_t, 2> kNetworkShares = {4, 2};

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
          Connections::Key client, std::string peer);

  void Start();

  // The server stops: a connection waiting for its next request ends now,
  // one with a request in flight once its reply is out.
  void Stop();

 private:
  // A body is kPending from its header until a reader is asked for it,
  // kReading while it arrives and kDone once whole; a reply while it is
  // pending or arriving leaves the rest unread and ends the connection.
  enum class BodyState { kNone, kPending, kReading, kDone };

  void ReadHeader();
  void ParseHeader();
  void MarkWait(Wait w);
  void ReleaseHeader();
  void RefuseHeader();
  void OnHeader(beast::error_code ec);
  bool Framed() const;
  bool CodingsUndone() const;
  void StartBody(BodyPlan plan, std::function<void(BodyOutcome)> then);
  void BeginBody(BodyPlan plan);
  template <class Parser, class Keep>
  void ReadBody(std::optional<Parser>& parser, Keep keep);
  size_t BodyRoom() const;
  std::chrono::steady_clock::time_point BodyDue() const;
  void ArmBodyDeadline(std::chrono::steady_clock::time_point at);
  void EndBodyRead(BodyOutcome outcome);
  static BodyOutcome BodyFailure(beast::error_code ec);
  void BodyEnded(BodyOutcome outcome);
  void Dispatch(BodyReader body);
  void WatchPeer(std::stop_source stop);
  void StopWatching();
  void Write(Reply reply);
  void Cork(bool on);
  void SendFile();
  void Finish();
  void Linger();
  void Drain();
  void FailRead(beast::error_code ec);
  void WriteSimpleError(unsigned status);
  void CleanupBody();
  void Close();

 public:
  ~Session();

  Wait waiting() const { return wait_.load(std::memory_order_relaxed); }
  int64_t waiting_since() const { return wait_since_.load(std::memory_order_relaxed); }
  const std::string& client() const { return client_.client; }

  // Descriptors run short and this connection was picked while it waited as
  // `picked`: it ends if it still does. One whose request has come since,
  // or has bytes of one in the socket, goes on.
  void End(Wait picked);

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

}  // namespace karuv::http
