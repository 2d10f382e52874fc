#include "auth/client.h"

#include <boost/asio/ip/address.hpp>

#include "core/text.h"

namespace karuv::auth {

namespace {

namespace ip = boost::asio::ip;

bool Parse(std::string_view text, ip::address* out) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  *out = a;
  return true;
}

// Without the blanks (spaces and tabs) that may pad a header's list item.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalAddress(std::string_view text) {
  text = TrimBlanks(text);
  ip::address a;
  if (Parse(text, &a)) return a.to_string();
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos && Parse(text.substr(1, close - 1), &a)) return a.to_string();
    return "";
  }
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
      Parse(text.substr(0, colon), &a)) {
    return a.to_string();
  }
  return "";
}

std::string ClientAddress(const http::Request& req) {
  std::string peer = CanonicalAddress(req.remote_addr);
  if (peer.empty()) peer = req.remote_addr;
  ip::address a;
  if (!Parse(peer, &a) || !a.is_loopback()) return peer;
  // The last value of the last header: what the proxy in front of us added.
  std::string_view last;
  for (const auto& field : req.headers) {
    if (core::ToLower(std::string_view(field.name_string().data(), field.name_string().size())) == "x-forwarded-for") {
      last = std::string_view(field.value().data(), field.value().size());
    }
  }
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  std::string forwarded = CanonicalAddress(last);
  return forwarded.empty() ? peer : forwarded;
}

}  // namespace karuv::auth
