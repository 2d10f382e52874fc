#include "http/app.h"

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/settings.h"
#include "http/cors.h"

namespace karuv::http {

App::App(size_t workers) : workers_(workers) {}

Reply App::Run(const Route& route, Request& req) {
  try {
    for (const auto& guard : route.guards) {
      if (auto refusal = guard(req)) return std::move(*refusal);
    }
    return route.handler(req);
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
  auto run = [route, req, done = std::move(done), cors = std::move(cors)]() mutable {
    Reply r = Run(*route, *req);
    for (auto& [k, v] : cors) r.AddHeader(k, v);
    done(std::move(r));
  };
  if (route->run_inline) {
    run();
  } else {
    boost::asio::post(workers_, std::move(run));
  }
}

}  // namespace karuv::http
