// Which download addresses the engine is handed: the schemes it may fetch,
// and no host on the server's own networks unless the operator allows it.
#pragma once

#include <string>
#include <string_view>

namespace karuv::offline {

inline constexpr const char* kErrScheme = "下载地址协议不支持";
inline constexpr const char* kErrPrivate = "下载地址不允许为内网地址";

// Loopback, private, link-local, unique-local or unspecified; an IPv4-mapped
// address counts as its IPv4 address. False for a text that is no IP address.
bool IsPrivateAddress(std::string_view ip);

// http, https, ftp, sftp or magnet, and for all but magnet a host that
// resolves, and neither is nor resolves to a private address (unless
// `allow_private`). False with the refusal text.
bool CheckLink(std::string_view line, bool allow_private, std::string* err);

}  // namespace karuv::offline
