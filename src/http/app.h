// Puts a request through the cross-origin layer, the route table (with the
// trailing-slash rule and the index page for every path no route takes),
// the route's guards and its handler.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "http/router.h"
#include "http/server.h"

namespace karuv::http {

class App {
 public:
  explicit App(size_t workers);
  Router& router() { return router_; }
  // The handler of every request that no route takes.
  void SetFallback(Handler h) { fallback_.handler = std::move(h); fallback_.run_inline = true; }
  void Dispatch(std::shared_ptr<Request> req, Done done);
  // Runs the guards and handler of `route`; faults end the request without a reply.
  static Reply Run(const Route& route, Request& req);

 private:
  Router router_;
  Route fallback_;
  boost::asio::thread_pool workers_;
};

}  // namespace karuv::http
