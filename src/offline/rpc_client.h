// The aria2 JSON-RPC client: calls over http/https (one POST per call on
// kept-alive connections) or ws/wss (one WebSocket carrying calls and the
// engine's notifications). Every call carries the secret first as
// "token:<secret>" when there is one.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::offline {

class Transport;

class Aria2Client {
 public:
  // A notification: its method ("aria2.onDownloadStart", ...) and the gids
  // of its events, in order. Called from the client's own thread, one
  // notification at a time.
  using EventSink = std::function<void(std::string_view method, const std::vector<std::string>& gids)>;

  // Opens a client to `url` (scheme http, https, ws or wss; the path is used
  // as given). A WebSocket is connected at once, so an unreachable engine
  // fails here; http keeps no connection until the first call. Every
  // connection attempt and every call ends after `timeout`.
  static std::shared_ptr<Aria2Client> Open(std::string_view url, std::string secret, std::chrono::seconds timeout,
                                           EventSink sink, std::string* err);
  ~Aria2Client();
  Aria2Client(const Aria2Client&) = delete;
  Aria2Client& operator=(const Aria2Client&) = delete;

  // One call; `result` is the reply's result. The engine's refusal comes back
  // as its message, transport failures as their text.
  bool Call(std::string_view method, boost::json::array params, boost::json::value* result, std::string* err);
  // Closes the connection; later calls fail.
  void Close();

 private:
  Aria2Client() = default;
  std::string secret_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace karuv::offline
