/*
 * Turns peer addresses into the keys that limits count by, and decides which peers count as
 * trusted proxies. Addresses go through Unmapped before a key is made or a network compared, so an
 * IPv4 client has one identity however it connected. The only shared state is the proxy list, a
 * vector that is never changed in place: SetTrustedProxies swaps the pointer to it under a mutex,
 * IsTrustedProxy copies that pointer.
 */
#include "http/peer.h"

#include <array>
#include <charconv>
#include <memory>
#include <mutex>

namespace karuv::http {

namespace ip = boost::asio::ip;

namespace {

ip::address Unmapped(ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::mutex proxies_mu;
std::shared_ptr<const std::vector<Network>> proxies = std::make_shared<std::vector<Network>>();

}  // namespace

std::string ClientKey(const ip::address& address) {
  ip::address a = Unmapped(address);
  if (a.is_v4()) return a.to_string();
  ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

std::string ClientKey(std::string_view address) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(address), ec);
  return ec ? std::string(address) : ClientKey(a);
}

std::vector<std::string> NetworkKeys(std::string_view client_key) {
  if (!client_key.ends_with("/64")) return {};
  boost::system::error_code ec;
  const ip::address_v6 a = ip::make_address_v6(std::string(client_key.substr(0, client_key.size() - 3)), ec);
  if (ec) return {};
  std::vector<std::string> keys;
  for (const unsigned prefix : {56u, 48u}) {
    // For 2001:db8:1:2ff::/64, prefix 56 keeps seven bytes and gives 2001:db8:1:200::/56; prefix
    // 48 keeps six.
    ip::address_v6::bytes_type bytes = a.to_bytes();
    for (size_t i = prefix / 8; i < bytes.size(); ++i) bytes[i] = 0;
    keys.push_back(ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix));
  }
  return keys;
}

bool ParseNetwork(std::string_view text, Network* out) {
  std::string_view addr = text;
  unsigned prefix = 0;
  bool has_prefix = false;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view bits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) return false;
    has_prefix = true;
  }
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(addr), ec);
  if (ec) return false;
  a = Unmapped(a);
  unsigned max = a.is_v4() ? 32 : 128;
  if (!has_prefix) prefix = max;
  if (prefix > max) return false;
  out->base = a;
  out->prefix = prefix;
  return true;
}

bool InNetwork(const ip::address& address, const Network& n) {
  ip::address a = Unmapped(address);
  if (a.is_v4() != n.base.is_v4()) return false;
  auto match = [&](const auto& x, const auto& y) {
    unsigned bits = n.prefix;
    for (size_t i = 0; i < x.size() && bits > 0; ++i) {
      unsigned take = bits >= 8 ? 8 : bits;
      // A /20 takes 8, 8 and then 4 bits, the last with mask 0xF0. Both sides are masked, so a
      // base may carry host bits; prefix 0 matches its whole family.
      unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((x[i] & mask) != (y[i] & mask)) return false;
      bits -= take;
    }
    return true;
  };
  if (a.is_v4()) return match(a.to_v4().to_bytes(), n.base.to_v4().to_bytes());
  return match(a.to_v6().to_bytes(), n.base.to_v6().to_bytes());
}

void SetTrustedProxies(std::vector<Network> networks) {
  auto next = std::make_shared<const std::vector<Network>>(std::move(networks));
  std::lock_guard lock(proxies_mu);
  proxies = std::move(next);
}

bool IsTrustedProxy(const ip::address& address) {
  ip::address a = Unmapped(address);
  if (a.is_loopback()) return true;
  std::shared_ptr<const std::vector<Network>> list;
  {
    std::lock_guard lock(proxies_mu);
    // The copied pointer keeps this list alive while it is scanned without the lock, even if it is
    // replaced meanwhile.
    list = proxies;
  }
  for (const Network& n : *list) {
    if (InNetwork(a, n)) return true;
  }
  return false;
}

}  // namespace karuv::http
