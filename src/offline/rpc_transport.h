// What the aria2 client's parts share: the engine's address taken apart and
// the transport under the calls. Each transport kind is built in a unit of
// its own (rpc_http.cpp, rpc_https.cpp, rpc_ws.cpp, rpc_wss.cpp): Beast's
// stream templates make one unit of all four too heavy to compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "offline/rpc_client.h"

namespace karuv::offline {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool Connect(std::string* err) = 0;
  // Sends one request text and answers the reply text with the same id.
  virtual bool RoundTrip(int64_t id, const std::string& body, std::string* reply, std::string* err) = 0;
  virtual void Close() = 0;
};

namespace rpc {

struct Endpoint {
  bool tls = false;
  bool ws = false;
  std::string host;  // without brackets
  std::string host_header;
  std::string port;
  std::string target;
  std::string authorization;  // Basic, from the address's user information
};

std::unique_ptr<Transport> MakeHttpTransport(const Endpoint& ep, std::chrono::seconds timeout);
std::unique_ptr<Transport> MakeHttpsTransport(const Endpoint& ep, std::chrono::seconds timeout);
std::unique_ptr<Transport> MakeWsTransport(const Endpoint& ep, std::chrono::seconds timeout,
                                           Aria2Client::EventSink sink);
std::unique_ptr<Transport> MakeWssTransport(const Endpoint& ep, std::chrono::seconds timeout,
                                            Aria2Client::EventSink sink);

}  // namespace rpc
}  // namespace karuv::offline
