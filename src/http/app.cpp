/*
 * Takes each request from arrival to its reply, handing the reply to the `done` callback. Dispatch
 * runs the cross-origin check, matches a route and runs its pre_guards; a request with a body then
 * goes through AdmitBody and ReadBody, any other straight to Execute. Execute picks the thread:
 * the calling one, the route's lane or the general workers. The cross-origin headers collected at
 * the start travel along as `cors`, and every path after that check adds them just before calling
 * `done`. `guards_passed` travels too, so that a route's guards are not run a second time.
 */
#include "http/app.h"

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/settings.h"
#include "http/cors.h"
#include "http/lane.h"

namespace karuv::http {

App::App(size_t workers) : workers_(workers) {}

namespace {

// A fault inside a guard or handler ends the request without a reply.
template <class Fn>
Reply Guarded(Request& req, Fn&& fn) {
  try {
    return fn();
  } catch (const core::SettingsAbandon&) {
    // Ends the request like the faults below, but writes no log line.
    return Abandon();
  } catch (const std::exception& e) {
    core::LogErrorLine(std::string("请求处理异常 ") + req.method + " " + req.path + ": " + e.what());
    return Abandon();
  } catch (...) {
    core::LogErrorLine("请求处理异常 " + req.method + " " + req.path);
    return Abandon();
  }
}

// Asks the guards in their listed order and stops at the first refusal, so a later guard may rely
// on the earlier ones having passed. Exceptions are not caught here; callers wrap this in Guarded.
std::optional<Reply> RunGuards(const std::vector<Guard>& guards, Request& req) {
  for (const auto& guard : guards) {
    if (auto refusal = guard(req)) return refusal;
  }
  return std::nullopt;
}

// The refusal of the guards (a fault counts as one); nothing when they pass.
std::optional<Reply> Refusal(const std::vector<Guard>& guards, Request& req) {
  // An empty Reply stands for "passed" inside the lambda, so the flag is what tells it from a
  // refusal. If a guard throws, the flag stays false and r.abandon reports the fault instead.
  bool refused = false;
  Reply r = Guarded(req, [&] {
    auto refusal = RunGuards(guards, req);
    refused = refusal.has_value();
    return refusal ? std::move(*refusal) : Reply{};
  });
  if (refused || r.abandon) return r;
  return std::nullopt;
}

void AddHeaders(Reply& r, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [k, v] : headers) r.AddHeader(k, v);
}

}  // namespace

Reply App::Run(const Route& route, Request& req, bool guards_passed) {
  return Guarded(req, [&] {
    if (!guards_passed) {
      if (auto refusal = RunGuards(route.guards, req)) return std::move(*refusal);
    }
    return route.handler(req);
  });
}

void App::Post(const Route& route, const Request& req, std::function<void()> job) {
  if (route.lane) return route.lane->Post(req, std::move(job));
  boost::asio::post(workers_, std::move(job));
}

void App::Dispatch(std::shared_ptr<Request> req, BodyReader body, Done done) {
  Headers cors;
  // Runs before the route lookup, so a refused origin or a preflight is answered without touching
  // any guard or handler.
  if (auto r = ApplyCors(*req, &cors)) return done(std::move(*r));
  const Route* route = router_.Match(req->method, req->path, &req->params);
  if (!route) {
    if (auto fixed = router_.TrailingSlashFix(req->method, req->path)) {
      std::string location = PathEscape(*fixed);
      // The query is appended as it was received; only the path goes through PathEscape.
      if (!req->raw_query.empty()) location += "?" + req->raw_query;
      // HEAD is answered as GET, to the status.
      const bool get = req->method == "GET" || req->method == "HEAD";
      // 307 makes the client repeat the same method and body at the new location; 301 does not
      // promise that, so it is kept for GET and HEAD.
      Reply r = Redirect(get ? 301 : 307, location, req->method);
      AddHeaders(r, cors);
      return done(std::move(r));
    }
    // SetFallback fills in just the handler and run_inline, so the fallback has no guards and is
    // answered on the calling thread.
    route = &fallback_;
  }
  // These run on the calling thread, before anything is posted and before a body is read.
  if (!route->pre_guards.empty()) {
    if (auto refusal = Refusal(route->pre_guards, *req)) {
      AddHeaders(*refusal, cors);
      return done(std::move(*refusal));
    }
  }
  if (body) return AdmitBody(route, std::move(req), std::move(body), std::move(done), std::move(cors));
  Execute(route, std::move(req), std::move(done), std::move(cors), false);
}

void App::Execute(const Route* route, std::shared_ptr<Request> req, Done done, Headers cors, bool guards_passed) {
  // First attempt on the calling thread. A reply with `hop` set is thrown away and the handler
  // runs again from the start below, so a handler must set it before doing anything that can't be
  // repeated.
  if (route->try_inline && !route->run_inline) {
    req->on_io_thread = true;
    Reply r = Run(*route, *req, guards_passed);
    req->on_io_thread = false;
    if (!r.hop) {
      AddHeaders(r, cors);
      return done(std::move(r));
    }
    // An attempt that reached the hop has already been through the guards.
    guards_passed = true;
  }
  auto run = [route, req, done = std::move(done), cors = std::move(cors), guards_passed]() mutable {
    Reply r = Run(*route, *req, guards_passed);
    AddHeaders(r, cors);
    done(std::move(r));
  };
  if (route->run_inline) return run();
  // The stop source must be in place before watch_peer receives it and before the job is queued,
  // since the job may start at once.
  req->stop = std::stop_source();
  if (req->watch_peer) req->watch_peer(req->stop);
  Post(*route, *req, std::move(run));
}

// The blocking guards run on the route's executor while the body waits
// unread on its connection.
void App::AdmitBody(const Route* route, std::shared_ptr<Request> req, BodyReader body, Done done, Headers cors) {
  if (route->guards.empty()) return ReadBody(route, std::move(req), std::move(body), std::move(done), std::move(cors));
  if (route->try_inline) {
    if (auto refusal = Refusal(route->guards, *req)) {
      AddHeaders(*refusal, cors);
      return done(std::move(*refusal));
    }
    return ReadBody(route, std::move(req), std::move(body), std::move(done), std::move(cors));
  }
  // Taken before `req` is moved into the job: the order in which arguments are evaluated is not
  // fixed, so `*req` inside the call could meet an emptied pointer. The request itself lives on in
  // the job.
  const Request& head = *req;
  Post(*route, head,
       [this, route, req = std::move(req), body = std::move(body), done = std::move(done),
        cors = std::move(cors)]() mutable {
         if (auto refusal = Refusal(route->guards, *req)) {
           AddHeaders(*refusal, cors);
           return done(std::move(*refusal));
         }
         ReadBody(route, std::move(req), std::move(body), std::move(done), std::move(cors));
       });
}

void App::ReadBody(const Route* route, std::shared_ptr<Request> req, BodyReader body, Done done, Headers cors) {
  BodyPlan plan{route->body_limit, route == &fallback_, nullptr, route->guards.empty() && route->pre_guards.empty()};
  // The same sink goes to the reader through the plan and to the handler through the request.
  if (route->body_sink) req->body_sink = plan.sink = route->body_sink(*req);
  body(plan, [this, route, req = std::move(req), done = std::move(done),
              cors = std::move(cors)](BodyOutcome outcome) mutable {
    // Passing true is right on both ways here: AdmitBody either ran the guards or found none.
    if (outcome == BodyOutcome::kRead) return Execute(route, std::move(req), std::move(done), std::move(cors), true);
    Reply r = outcome == BodyOutcome::kTooLarge    ? StatusReply(413)
              : outcome == BodyOutcome::kMalformed ? StatusReply(400)
                                                   : Abandon();
    AddHeaders(r, cors);
    done(std::move(r));
  });
}

}  // namespace karuv::http
