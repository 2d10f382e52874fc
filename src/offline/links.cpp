#include "offline/links.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url.hpp>
#include <cstring>

#include "core/text.h"

namespace karuv::offline {

namespace {

bool PrivateV4(const uint8_t b[4]) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The forms that carry an IPv4 address reach that address: IPv4-compatible
// (::/96, :: and ::1 included), IPv4-mapped, NAT64 (64:ff9b::/96) and 6to4.
bool PrivateV6(const uint8_t b[16]) {
  static const uint8_t kZero[12] = {};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b};
  if (std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) {
    return PrivateV4(b + 12);
  }
  if (b[0] == 0x20 && b[1] == 0x02) return PrivateV4(b + 2);  // 2002::/16
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;     // fe80::/10
  return (b[0] & 0xfe) == 0xfc;                               // fc00::/7
}

bool PrivateSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return PrivateV4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    return PrivateV6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  return false;
}

}  // namespace

bool IsPrivateAddress(std::string_view ip) {
  const std::string text(ip);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return PrivateV4(buf);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return PrivateV6(buf);
  return false;
}

namespace {

// A host named by an address, literal or a name: refused when it is or
// resolves to a private address, or does not resolve at all.
bool CheckHost(const std::string& host, std::string* err) {
  *err = kErrPrivate;
  if (IsPrivateAddress(host)) return false;
  // Names, and the numeric spellings only the resolver reads ("2130706433").
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A name that does not resolve is refused like a private one: what it
  // would lead to once the engine resolves it is unknown.
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool refused = res == nullptr;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) refused = refused || PrivateSockaddr(a->ai_addr);
  ::freeaddrinfo(res);
  if (refused) return false;
  err->clear();
  return true;
}

// The host of a magnet value: a link (tr, xs, as, ws) or, for x.pe, a
// peer's "host:port" ("[v6]:port"). Empty when it names none.
std::string MagnetHost(const std::string& key, const std::string& value) {
  if (key != "x.pe") {
    auto link = boost::urls::parse_uri(value);
    return link ? std::string(link->host_address()) : std::string();
  }
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    return close == std::string::npos ? std::string() : value.substr(1, close - 1);
  }
  return value.substr(0, value.rfind(':'));
}

// The engine opens every tracker, source and peer a magnet link names, so
// each is checked like a link's host. Keys may carry a ".N" suffix.
bool CheckMagnet(const boost::urls::url_view& link, std::string* err) {
  for (const auto& param : link.params()) {
    std::string key = core::ToLower(param.key);
    if (const size_t dot = key.find_last_of('.'); dot != std::string::npos && dot + 1 < key.size() &&
                                                  key.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
      key.resize(dot);
    }
    if (key != "tr" && key != "xs" && key != "as" && key != "ws" && key != "x.pe") continue;
    const std::string host = MagnetHost(key, param.value);
    if (host.empty()) {
      *err = kErrScheme;
      return false;
    }
    if (!CheckHost(host, err)) return false;
  }
  return true;
}

}  // namespace

bool CheckLink(std::string_view line, bool allow_private, std::string* err) {
  auto parsed = boost::urls::parse_uri(line);
  if (!parsed) {
    *err = kErrScheme;
    return false;
  }
  const std::string scheme = core::ToLower(parsed->scheme());
  if (scheme == "magnet") return allow_private || CheckMagnet(*parsed, err);
  if (scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "sftp") {
    *err = kErrScheme;
    return false;
  }
  if (allow_private) return true;
  const std::string host = parsed->host_address();
  if (host.empty()) {
    *err = kErrScheme;
    return false;
  }
  return CheckHost(host, err);
}

}  // namespace karuv::offline
