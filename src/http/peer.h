// Who a client is, for every limit counted per client. An IPv4 peer is its
// address; an IPv6 peer is its /64, since one host or household is handed a
// whole /64 and picks addresses in it at will. Trusted proxies are the peers
// whose X-Forwarded-For names the client; only loopback until set.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace karuv::http {

// IPv4 (plain or mapped into IPv6) as dotted text; IPv6 as "<prefix>::/64".
std::string ClientKey(const boost::asio::ip::address& a);
// The same for an address's text; the text itself when it is no address.
std::string ClientKey(std::string_view address);

// The networks around an IPv6 client's /64 that one customer is handed
// whole, its /56 and its /48 ("2001:db8:1:200::/56", "2001:db8:1::/48"),
// each counted with a cap of its own; none for any other key.
std::vector<std::string> NetworkKeys(std::string_view client_key);

// An address or a network, "10.0.0.0/8", "fd00::/8", "192.0.2.7".
struct Network {
  boost::asio::ip::address base;
  unsigned prefix = 0;
};
bool ParseNetwork(std::string_view text, Network* out);
bool InNetwork(const boost::asio::ip::address& a, const Network& n);

// The trusted proxies in force; replaced whole (thread-safe).
void SetTrustedProxies(std::vector<Network> networks);
// Loopback always counts as trusted, as before the list existed.
bool IsTrustedProxy(const boost::asio::ip::address& a);

}  // namespace karuv::http
