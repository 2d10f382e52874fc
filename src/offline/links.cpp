#include "offline/links.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url.hpp>
#include <cstring>
#include <initializer_list>

#include "core/text.h"

namespace karuv::offline {

namespace {

// True when `b` lies in `prefix`/`bits` (big-endian bytes).
bool InPrefix(const uint8_t* b, std::initializer_list<uint8_t> prefix, int bits) {
  const uint8_t* p = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if (((b[i] ^ (static_cast<size_t>(i) < prefix.size() ? p[i] : 0)) & mask) != 0) return false;
  }
  return true;
}

// Every block of the IPv4 special-purpose registry that is not globally
// reachable, multicast, and 240/4 with the limited broadcast.
bool PrivateV4(const uint8_t b[4]) {
  struct Block {
    std::initializer_list<uint8_t> prefix;
    int bits;
  };
  static const Block kBlocks[] = {
      {{0}, 8},              // "this network"
      {{10}, 8},             // private use
      {{100, 64}, 10},       // shared address space (carrier NAT, cloud metadata)
      {{127}, 8},            // loopback
      {{169, 254}, 16},      // link local
      {{172, 16}, 12},       // private use
      {{192, 0, 2}, 24},     // documentation
      {{192, 168}, 16},      // private use
      {{198, 18}, 15},       // benchmarking
      {{198, 51, 100}, 24},  // documentation
      {{203, 0, 113}, 24},   // documentation
      {{224}, 4},            // multicast
      {{240}, 4},            // reserved, limited broadcast
  };
  for (const Block& k : kBlocks) {
    if (InPrefix(b, k.prefix, k.bits)) return true;
  }
  // The protocol assignments: only the two anycast addresses are global.
  return InPrefix(b, {192, 0, 0}, 24) && b[3] != 9 && b[3] != 10;
}

// Only global unicast (2000::/3) outside the registry's blocks that are not
// globally reachable; the forms that carry an IPv4 address reach that
// address: IPv4-compatible (::/96, :: and ::1 included), IPv4-mapped, NAT64
// (64:ff9b::/96), 6to4 (2002::/16) and Teredo (2001::/32: its server and its
// client, whose address is stored inverted).
bool PrivateV6(const uint8_t b[16]) {
  if (InPrefix(b, {}, 96) || InPrefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) ||
      InPrefix(b, {0, 0x64, 0xff, 0x9b}, 96)) {
    return PrivateV4(b + 12);
  }
  if (InPrefix(b, {0x20, 0x02}, 16)) return PrivateV4(b + 2);
  if (InPrefix(b, {0x20, 0x01, 0, 0}, 32)) {
    const uint8_t client[4] = {static_cast<uint8_t>(~b[12]), static_cast<uint8_t>(~b[13]), static_cast<uint8_t>(~b[14]),
                               static_cast<uint8_t>(~b[15])};
    return PrivateV4(b + 4) || PrivateV4(client);
  }
  // Outside 2000::/3 lie the local-use NAT64 prefix, discard-only, unique
  // local, link and site local, multicast and the unassigned space.
  if (!InPrefix(b, {0x20}, 3)) return true;
  if (InPrefix(b, {0x20, 0x01, 0x0d, 0xb8}, 32) || InPrefix(b, {0x3f, 0xff}, 20)) return true;  // documentation
  if (!InPrefix(b, {0x20, 0x01}, 23)) return false;
  // The protocol assignments: global only where the registry says so (the
  // anycast addresses, AMT, AS112, ORCHIDv2, drone remote ID).
  static const uint8_t kAnycast[15] = {0x20, 0x01, 0, 0x01};
  if (std::memcmp(b, kAnycast, 15) == 0 && b[15] >= 1 && b[15] <= 3) return false;
  return !(InPrefix(b, {0x20, 0x01, 0, 0x03}, 32) || InPrefix(b, {0x20, 0x01, 0, 0x04, 0x01, 0x12}, 48) ||
           InPrefix(b, {0x20, 0x01, 0, 0x20}, 28) || InPrefix(b, {0x20, 0x01, 0, 0x30}, 28));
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

namespace {

// The engine sends bytes past ASCII percent-encoded, as browsers do with a
// link typed with raw Chinese in its path; the link is judged as it will be
// sent. No such byte is a delimiter, so the link's parts stay the same.
std::string EncodeBeyondAscii(std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(line.size());
  for (const char ch : line) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

}  // namespace

bool CheckLink(std::string_view line, bool allow_private, std::string* err) {
  const std::string sent = EncodeBeyondAscii(line);
  auto parsed = boost::urls::parse_uri(sent);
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
