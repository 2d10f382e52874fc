#include "http/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/cpus.h"
#include "core/settings.h"
#include "core/text.h"
#include "http/peer.h"
#include "http/session.h"

namespace karuv::http {

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// How long the limits read from the settings are used before they are read again.
constexpr auto kLimitsFor = std::chrono::seconds(5);
// What an attack left behind goes back to the kernel when this much of the
// memory that headers held, or this many connections, have gone since the
// last look (every kTrimEvery).
constexpr size_t kTrimBytes = 16 << 20;
constexpr size_t kTrimConnections = 1024;
constexpr auto kTrimEvery = std::chrono::seconds(10);

}  // namespace

Reply StatusReply(unsigned status) {
  Reply r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return r;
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
