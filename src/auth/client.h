// Who a request comes from, for every limit counted per client: the TCP
// peer, except that a peer on loopback (a reverse proxy on this machine) is
// replaced by the last address of its X-Forwarded-For, the one the proxy
// itself added. Other hops of that header, and the header from any other
// peer, are the client's own say and never read.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace karuv::auth {

// An address in its canonical text (IPv4 mapped into IPv6 as plain IPv4);
// the loopback peer itself when its X-Forwarded-For holds no address.
std::string ClientAddress(const http::Request& req);

// The canonical text of an address, with an optional port (":80", "[v6]:80")
// left off; "" when it is none.
std::string CanonicalAddress(std::string_view text);

}  // namespace karuv::auth
