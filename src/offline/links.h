// Which download addresses the engine is handed: the schemes it may fetch,
// and no host on the server's own networks unless the operator allows it.
#pragma once

#include <string>
#include <string_view>

namespace karuv::offline {

inline constexpr const char* kErrScheme = "下载地址协议不支持";
inline constexpr const char* kErrPrivate = "下载地址不允许为内网地址";

// Anything but a global unicast address: every block of the IANA IPv4 and
// IPv6 special-purpose registries that is not globally reachable,
// multicast, broadcast and the unassigned IPv6 space; an IPv6 form that
// carries an IPv4 address (compatible, mapped, NAT64, 6to4, Teredo) counts
// as that address. False for a text that is no IP address.
bool IsPrivateAddress(std::string_view ip);

// http, https, ftp, sftp or magnet, with a host that resolves, and neither
// is nor resolves to a private address (unless `allow_private`); for magnet
// the hosts of its trackers, sources and peers (tr, xs, as, ws, x.pe).
// False with the refusal text.
bool CheckLink(std::string_view line, bool allow_private, std::string* err);

}  // namespace karuv::offline
