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

bool PrivateV6(const uint8_t b[16]) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return PrivateV4(b + 12);
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // fe80::/10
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

bool CheckLink(std::string_view line, bool allow_private, std::string* err) {
  auto parsed = boost::urls::parse_uri(line);
  if (!parsed) {
    *err = kErrScheme;
    return false;
  }
  const std::string scheme = core::ToLower(parsed->scheme());
  if (scheme == "magnet") return true;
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
  if (IsPrivateAddress(host)) {
    *err = kErrPrivate;
    return false;
  }
  // Names, and the numeric spellings only the resolver reads ("2130706433").
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A name that does not resolve is refused like a private one: what it
  // would lead to once the engine resolves it is unknown.
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
    *err = kErrPrivate;
    return false;
  }
  bool refused = res == nullptr;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) refused = refused || PrivateSockaddr(a->ai_addr);
  ::freeaddrinfo(res);
  if (refused) {
    *err = kErrPrivate;
    return false;
  }
  return true;
}

}  // namespace karuv::offline
