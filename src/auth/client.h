// Who a request comes from, for every limit counted per client: the key of
// the TCP peer (http::ClientKey: an IPv6 peer by its /64), except that a
// peer that is a trusted proxy (loopback always, and the networks of the
// settings key trusted_proxies) is replaced by the last address of its
// X-Forwarded-For, the one the proxy itself added. Other hops of that
// header, and the header from any other peer, are the client's own say and
// never read.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace karuv::auth {

// The client's key (http::ClientKey); the trusted peer's own when its
// X-Forwarded-For holds no address.
std::string ClientAddress(const http::Request& req);

// The canonical text of an address, with an optional port (":80", "[v6]:80")
// left off; "" when it is none.
std::string CanonicalAddress(std::string_view text);

// The settings key naming the trusted proxies: addresses or networks
// ("10.0.0.0/8", "fd00::/8", "172.17.0.1") separated by commas or blanks.
inline constexpr const char* kTrustedProxiesKey = "trusted_proxies";
// Whether every entry is an address or network; else the first that is not
// in `bad`.
bool TrustedProxiesValid(std::string_view list, std::string* bad);
// Puts the list in force; false (nothing changed) when TrustedProxiesValid is.
bool ApplyTrustedProxies(std::string_view list, std::string* bad);
// Puts in force what the settings file names: at start and after a save.
// An entry that is no address or network is logged and passed over.
void LoadTrustedProxies();

}  // namespace karuv::auth
