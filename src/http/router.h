// The route table: per-method segment trees with static segments, ":name"
// parameters and a trailing "*name" catch-all, as the routes are written.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace karuv::http {

using Handler = std::function<Reply(Request&)>;
// A guard answers a refusal to stop the chain, or nothing to pass on.
using Guard = std::function<std::optional<Reply>(Request&)>;

class Lane;

// Body limits by route group.
inline constexpr uint64_t kJsonBodyLimit = 16ULL << 20;  // JSON routes, the editor's text included
inline constexpr uint64_t kOpenBodyLimit = 64ULL << 10;  // routes without a guard
inline constexpr uint64_t kUnlimitedBody = std::numeric_limits<uint64_t>::max();  // streamed to disk

struct Route {
  // Guards that may block (SQLite); they run on a worker with the handler,
  // or, for a request with a body, on a worker before the body is read.
  std::vector<Guard> guards;
  Handler handler;
  // Cheap, non-blocking routes run on the I/O thread instead of the worker pool.
  bool run_inline = false;
  // Reads of a few indexed rows or of a cache run guards and handler on the
  // I/O thread first, saving the two thread hand-offs that cost more than
  // their work; a handler that would block (a cache miss, a long read)
  // answers Hop() and runs again on a worker, its guards passed. Never for
  // routes that write, call out or may read many rows.
  bool try_inline = false;
  // Non-blocking guards (token signature and expiry) run first on the I/O
  // thread, so a refused request never waits for a worker.
  std::vector<Guard> pre_guards{};
  // The largest body the route takes. The guards and this limit decide on
  // the header: a refused or longer body is never read (longer: 413).
  uint64_t body_limit = kJsonBodyLimit;
  // A dedicated executor, so that a burst on this route never holds the
  // general workers; none: the general worker pool.
  std::shared_ptr<Lane> lane{};
  // Takes the body as it arrives instead of memory or the spool (see
  // Request::body_sink); made once the guards have passed.
  using SinkMaker = std::function<std::shared_ptr<BodySink>(const Request&)>;
  SinkMaker body_sink{};
};

// The nine methods that "ANY" stands for.
extern const std::vector<std::string> kAnyMethods;

class Router {
 public:
  void Add(std::string_view method, std::string_view pattern, Route route);
  void Any(std::string_view pattern, const Route& route);
  // The route for method and decoded path, filling params; HEAD falls back
  // to the GET route of the path.
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  // When the path with a trailing "/" added or removed matches a route of the
  // same method, that path.
  std::optional<std::string> TrailingSlashFix(std::string_view method, std::string_view path) const;
  // Every route as it is matched, with its method and pattern, by method,
  // then static segments in order, the parameter, the catch-all. A later
  // Add of the same method and pattern has replaced the earlier route; a
  // parameter carries the name it was last added with.
  using Visitor = std::function<void(const std::string& method, const std::string& pattern, const Route& route)>;
  void ForEach(const Visitor& visit) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Route> catch_all;
    std::string catch_all_name;
    std::unique_ptr<Route> route;
  };
  const Route* MatchNode(const Node* node, const std::vector<std::string_view>& segs, size_t i,
                         std::vector<std::pair<std::string, std::string>>* params) const;
  static void VisitNode(const Node& node, const std::string& method, const std::string& prefix, const Visitor& visit);
  std::map<std::string, Node, std::less<>> trees_;
};

}  // namespace karuv::http
