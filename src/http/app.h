// Puts a request through the cross-origin layer, the route table (with the
// trailing-slash rule and the index page for every path no route takes),
// the route's guards and its handler. A request with a body is decided on
// its header: the guards and the route's body limit run before any of the
// body is read.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace karuv::http {

class App {
 public:
  explicit App(size_t workers);
  Router& router() { return router_; }
  // The handler of every request that no route takes; it reads no body.
  void SetFallback(Handler h) {
    fallback_.handler = std::move(h);
    fallback_.run_inline = true;
  }
  void Dispatch(std::shared_ptr<Request> req, BodyReader body, Done done);
  // Runs the guards (unless they have passed already) and handler of
  // `route`; faults end the request without a reply.
  static Reply Run(const Route& route, Request& req, bool guards_passed = false);

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Onto the route's lane, else the general workers.
  void Post(const Route& route, const Request& req, std::function<void()> job);
  void Execute(const Route* route, std::shared_ptr<Request> req, Done done, Headers cors, bool guards_passed);
  void AdmitBody(const Route* route, std::shared_ptr<Request> req, BodyReader body, Done done, Headers cors);
  void ReadBody(const Route* route, std::shared_ptr<Request> req, BodyReader body, Done done, Headers cors);

  Router router_;
  Route fallback_;
  boost::asio::thread_pool workers_;
};

}  // namespace karuv::http
