/*
 * Builds the plain-HTTP transport: HttpTransport over a bare TCP stream, without TLS.
 */
#include "offline/rpc_io.h"

namespace karuv::offline::rpc {

std::unique_ptr<Transport> MakeHttpTransport(const Endpoint& ep, std::chrono::seconds timeout) {
  return std::make_unique<HttpTransport<beast::tcp_stream>>(ep, timeout);
}

}  // namespace karuv::offline::rpc
