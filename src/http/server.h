// The HTTP/1.1 server: I/O threads own every socket (accept, parse,
// keep-alive, time-outs, body limits, spooling of large bodies); handlers
// run elsewhere and hand back a Reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/spool.h"

namespace karuv::http {

using Done = std::function<void(Reply)>;

// How an admitted request's body is read.
struct BodyPlan {
  uint64_t limit = 0;              // longer bodies end with kTooLarge, unstored
  bool discard = false;            // read and dropped: the route has no use for it
  std::shared_ptr<BodySink> sink;  // takes the body as it arrives
  bool anonymous = false;          // the route has no sign-in: the tighter time limit applies
};
enum class BodyOutcome { kRead, kTooLarge, kMalformed, kGone };
// Reads the request's pending body under the plan (sending "100 Continue"
// first when the client waits for it) into Request::body or body_file, or
// hands it to the plan's sink as it arrives, then
// calls `then` on the connection's I/O thread. Callable once, from any thread.
using BodyReader = std::function<void(BodyPlan, std::function<void(BodyOutcome)>)>;

// Called on an I/O thread once a request's header has arrived; calls done
// exactly once, from any thread. `body` is empty when the request has no
// body. A reply given without using `body` leaves the body unread: the
// connection closes after that reply.
using DispatchFn = std::function<void(std::shared_ptr<Request>, BodyReader, Done)>;

// The limits that keep one client from holding the server, read while it
// serves (ServerOptions::limits). 0 turns a limit off.
struct ConnectionLimits {
  size_t per_client = 128;          // open connections of a client; a trusted proxy counts only in all
  size_t per_network56 = 512;       // the same of all the /64s of an IPv6 client's /56 (http::NetworkKeys)
  size_t per_network48 = 1024;      // and of its /48
  size_t header_budget = 64 << 20;  // bytes of unfinished headers of all connections; a client an eighth,
                                    // an IPv6 client's /56 a quarter, its /48 a half
  int body_seconds = 20;            // a body of a route without sign-in is whole within this
  uint64_t body_min_rate = 512;     // past that time, any other body averages this many bytes a second
};
// The limits as the settings give them.
ConnectionLimits ConnectionLimitsFromSettings();

struct ServerOptions {
  uint16_t port = 3030;
  int io_threads = 0;                  // 0: one per core
  size_t memory_body_limit = 1 << 20;  // larger bodies are spooled to spool_dir
  std::string spool_dir = "tmp";
  int idle_seconds = 120;  // keep-alive idle and slow-header limit
  int read_seconds = 120;  // silence allowed while a body arrives
  int stop_seconds = 10;   // what requests in flight may still take at a stop
  // Asked at the start and then at most every few seconds at an accept;
  // none: the defaults.
  std::function<ConnectionLimits()> limits;
};

// The plain-text reply the server gives of itself ("413 Request Entity Too Large").
Reply StatusReply(unsigned status);

// The spool folder's files (RemoveSpoolLeftovers, CreateSpoolFile,
// TakeSpoolFile, LinkIntoSpool) are http/spool.h's, included above for the
// start-up and the handlers that make them.

// Raises the soft limit of open descriptors to the hard one: every
// connection holds one.
void RaiseOpenFileLimit();

class Server {
 public:
  Server(ServerOptions opts, DispatchFn dispatch);
  ~Server();
  // Binds and listens on every interface; false with err ("listen tcp :3030: bind: address already in use").
  bool Listen(std::string* err);
  // Serves until SIGTERM or SIGINT, then accepts nothing more, ends the
  // connections that wait for a request and lets those with a request in
  // flight finish it, for up to stop_seconds (a second signal ends the
  // wait). True when every connection had ended by then: no handler runs
  // any more.
  bool Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace karuv::http
