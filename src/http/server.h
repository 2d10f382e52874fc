// The HTTP/1.1 server: I/O threads own every socket (accept, parse,
// keep-alive, time-outs, body limits, spooling of large bodies); handlers
// run elsewhere and hand back a Reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/request.h"

namespace karuv::http {

using Done = std::function<void(Reply)>;
// Called on an I/O thread for every request; calls done exactly once, from
// any thread.
using DispatchFn = std::function<void(std::shared_ptr<Request>, Done)>;

struct ServerOptions {
  uint16_t port = 3030;
  int io_threads = 0;                     // 0: one per core
  size_t memory_body_limit = 1 << 20;     // larger bodies are spooled to spool_dir
  uint64_t max_body = 64ULL << 30;
  std::string spool_dir = "tmp";
  int idle_seconds = 120;                 // keep-alive idle and slow-header limit
  int read_seconds = 120;                 // silence allowed while a body arrives
};

class Server {
 public:
  Server(ServerOptions opts, DispatchFn dispatch);
  ~Server();
  // Binds and listens on every interface; false with err ("listen tcp :3030: bind: address already in use").
  bool Listen(std::string* err);
  // Serves until the process ends.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace karuv::http
