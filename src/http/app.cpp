#include "http/app.h"

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/settings.h"
#include "http/cors.h"

namespace karuv::http {

App::App(size_t workers) : workers_(workers) {}

namespace {

// A fault inside a guard or handler ends the request without a reply.
template <class Fn>
Reply Guarded(Request& req, Fn&& fn) {
  try {
    return fn();
  } catch (const core::SettingsAbandon&) {
    return Abandon();
  } catch (const std::exception& e) {
    core::LogErrorLine(std::string("请求处理异常 ") + req.method + " " + req.path + ": " + e.what());
    return Abandon();
  } catch (...) {
    core::LogErrorLine("请求处理异常 " + req.method + " " + req.path);
    return Abandon();
  }
}

std::optional<Reply> RunGuards(const std::vector<Guard>& guards, Request& req) {
  for (const auto& guard : guards) {
    if (auto refusal = guard(req)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

Reply App::Run(const Route& route, Request& req) {
  return Guarded(req, [&] {
    if (auto refusal = RunGuards(route.guards, req)) return std::move(*refusal);
    return route.handler(req);
  });
}

void App::Dispatch(std::shared_ptr<Request> req, Done done) {
  std::vector<std::pair<std::string, std::string>> cors;
  if (auto r = ApplyCors(*req, &cors)) return done(std::move(*r));
  const Route* route = router_.Match(req->method, req->path, &req->params);
  if (!route) {
    if (auto fixed = router_.TrailingSlashFix(req->method, req->path)) {
      std::string location = PathEscape(*fixed);
      if (!req->raw_query.empty()) location += "?" + req->raw_query;
      Reply r = Redirect(req->method == "GET" ? 301 : 307, location, req->method);
      for (auto& [k, v] : cors) r.AddHeader(k, v);
      return done(std::move(r));
    }
    route = &fallback_;
  }
  if (!route->pre_guards.empty()) {
    bool refused = false;
    Reply refusal = Guarded(*req, [&] {
      auto r = RunGuards(route->pre_guards, *req);
      refused = r.has_value();
      return r ? std::move(*r) : Reply{};
    });
    if (refused || refusal.abandon) {
      for (auto& [k, v] : cors) refusal.AddHeader(k, v);
      return done(std::move(refusal));
    }
  }
  auto run = [route, req, done = std::move(done), cors = std::move(cors)]() mutable {
    Reply r = Run(*route, *req);
    for (auto& [k, v] : cors) r.AddHeader(k, v);
    done(std::move(r));
  };
  if (route->run_inline) {
    run();
  } else {
    req->stop = std::stop_source();
    if (req->watch_peer) req->watch_peer(req->stop);
    boost::asio::post(workers_, std::move(run));
  }
}

}  // namespace karuv::http
