/*
 * Builds the unencrypted WebSocket transport; the sink moves into it and is called on its I/O
 * thread.
 */
#include "offline/rpc_io.h"

namespace karuv::offline::rpc {

std::unique_ptr<Transport> MakeWsTransport(const Endpoint& ep, std::chrono::seconds timeout,
                                           Aria2Client::EventSink sink) {
  return std::make_unique<WsTransport<beast::tcp_stream>>(ep, timeout, std::move(sink));
}

}  // namespace karuv::offline::rpc
