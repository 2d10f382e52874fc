/*
 * Stores routes in one tree per method, one level per path segment, and finds a request's route by
 * walking down that tree. Adding and matching split paths with the same function, so an empty
 * segment or trailing slash means the same to both. A lookup prefers static text, then a
 * parameter, then a catch-all, and backs out of branches that end without a route. Nothing here
 * locks, so adding routes must not overlap with lookups.
 */
#include "http/router.h"

#include <stdexcept>

namespace karuv::http {

const std::vector<std::string> kAnyMethods = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                              "OPTIONS", "DELETE", "CONNECT", "TRACE"};

namespace {

// The views point into the caller's text, which must outlive them. Empty segments are kept: "/"
// gives one empty segment and "/a/" gives "a" and "", so "/a" and "/a/" are different routes.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

void Router::Add(std::string_view method, std::string_view pattern, Route route) {
  Node* node = &trees_[std::string(method)];
  auto segs = SplitPath(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size()) throw std::logic_error("catch-all must end the pattern");
      node->catch_all = std::make_unique<Route>(std::move(route));
      node->catch_all_name = std::string(s.substr(1));
      return;
    }
    if (!s.empty() && s.front() == ':') {
      if (!node->param) node->param = std::make_unique<Node>();
      // Patterns that differ only in the parameter's name share this node, so the last name added
      // is the one all of them report.
      node->param_name = std::string(s.substr(1));
      node = node->param.get();
      continue;
    }
    auto it = node->statics.find(s);
    if (it == node->statics.end()) it = node->statics.emplace(std::string(s), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  node->route = std::make_unique<Route>(std::move(route));
}

void Router::Any(std::string_view pattern, const Route& route) {
  for (const auto& m : kAnyMethods) Add(m, pattern, route);
}

const Route* Router::MatchNode(const Node* node, const std::vector<std::string_view>& segs, size_t i,
                               std::vector<std::pair<std::string, std::string>>* params) const {
  // A node that is only a step towards longer patterns holds no route; the null sends the caller
  // on to its next choice.
  if (i == segs.size()) return node->route.get();
  std::string_view s = segs[i];
  if (auto it = node->statics.find(s); it != node->statics.end()) {
    // A static match is not final: with "/a/b/d" and "/a/:x/c", the path "/a/b/c" enters "b",
    // fails at "c" and comes back to bind x to "b".
    if (const Route* r = MatchNode(it->second.get(), segs, i + 1, params)) return r;
  }
  if (node->param && !s.empty()) {
    size_t mark = params->size();
    params->emplace_back(node->param_name, std::string(s));
    if (const Route* r = MatchNode(node->param.get(), segs, i + 1, params)) return r;
    // Drops what the failed branch bound, so that no stale parameter reaches the route found
    // later.
    params->resize(mark);
  }
  if (node->catch_all) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) {
      rest.push_back('/');
      rest.append(segs[j]);
    }
    params->emplace_back(node->catch_all_name, std::move(rest));
    return node->catch_all.get();
  }
  return nullptr;
}

const Route* Router::Match(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  params->clear();
  const Route* r = nullptr;
  if (auto it = trees_.find(method); it != trees_.end()) r = MatchNode(&it->second, SplitPath(path), 0, params);
  // HEAD is GET without the body: a path with no HEAD route of its own is
  // answered by its GET route, and the server leaves the body out.
  if (!r && method == "HEAD") {
    params->clear();
    if (auto it = trees_.find("GET"); it != trees_.end()) r = MatchNode(&it->second, SplitPath(path), 0, params);
  }
  if (!r) params->clear();
  return r;
}

std::optional<std::string> Router::TrailingSlashFix(std::string_view method, std::string_view path) const {
  if (path.empty() || path == "/") return std::nullopt;
  std::string fixed(path);
  if (fixed.back() == '/') {
    fixed.pop_back();
  } else {
    fixed.push_back('/');
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (Match(method, fixed, &params)) return fixed;
  return std::nullopt;
}

void Router::VisitNode(const Node& node, const std::string& method, const std::string& prefix, const Visitor& visit) {
  if (node.route) visit(method, prefix, *node.route);
  // The root's prefix is empty, so the empty segment of "/" comes out as "/" again.
  for (const auto& [seg, child] : node.statics) VisitNode(*child, method, prefix + "/" + seg, visit);
  if (node.param) VisitNode(*node.param, method, prefix + "/:" + node.param_name, visit);
  if (node.catch_all) visit(method, prefix + "/*" + node.catch_all_name, *node.catch_all);
}

void Router::ForEach(const Visitor& visit) const {
  for (const auto& [method, root] : trees_) VisitNode(root, method, "", visit);
}

}  // namespace karuv::http
