/*
 * Builds the WebSocket transport over TLS; this stream type makes ConnectStream shake hands and
 * check the host name.
 */
#include "offline/rpc_io.h"

namespace karuv::offline::rpc {

std::unique_ptr<Transport> MakeWssTransport(const Endpoint& ep, std::chrono::seconds timeout,
                                            Aria2Client::EventSink sink) {
  return std::make_unique<WsTransport<beast::ssl_stream<beast::tcp_stream>>>(ep, timeout, std::move(sink));
}

}  // namespace karuv::offline::rpc
