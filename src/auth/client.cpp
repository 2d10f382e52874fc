/*
 * Works out one key per client for limits counted per client, and sets which proxies have their
 * forwarding header believed. ClientAddress looks at the TCP peer first and reads X-Forwarded-For
 * only if http::IsTrustedProxy accepts that peer. Both addresses pass through CanonicalAddress and
 * Parse, so different spellings of one address give the same key. A proxy list goes through
 * ParseList to http::SetTrustedProxies: ApplyTrustedProxies takes it whole or not at all, while
 * LoadTrustedProxies keeps the entries that parse.
 */
#include "auth/client.h"

#include <boost/asio/ip/address.hpp>

#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "http/peer.h"

namespace karuv::auth {

namespace {

namespace ip = boost::asio::ip;

bool Parse(std::string_view text, ip::address* out) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return false;
  // An IPv4 address in its mapped form (::ffff:a.b.c.d) is unwrapped, so it gets the same text and
  // key as the plain a.b.c.d.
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
  // A single colon means IPv4 with a port. Text with two or more is left alone, since cutting IPv6
  // at a colon could yield a false address.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
      Parse(text.substr(0, colon), &a)) {
    return a.to_string();
  }
  return "";
}

std::string ClientAddress(const http::Request& req) {
  ip::address peer;
  if (!Parse(CanonicalAddress(req.remote_addr), &peer)) return req.remote_addr;
  if (!http::IsTrustedProxy(peer)) return http::ClientKey(peer);
  // The last value of the last header: what the proxy in front of us added.
  std::string_view last;
  for (const auto& field : req.headers) {
    if (core::ToLower(std::string_view(field.name_string().data(), field.name_string().size())) == "x-forwarded-for") {
      last = std::string_view(field.value().data(), field.value().size());
    }
  }
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  ip::address forwarded;
  // Without a usable forwarded address, all clients behind this proxy share the proxy's own key,
  // and so one count.
  if (!Parse(CanonicalAddress(last), &forwarded)) return http::ClientKey(peer);
  return http::ClientKey(forwarded);
}

namespace {

// The entries of a list, split at commas and blanks; false with the first
// that is no address or network.
bool ParseList(std::string_view list, std::vector<http::Network>* out, std::string* bad) {
  bool ok = true;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(i, end - i);
    // Steps over the separator. In "a, b" the blank after the comma gives an empty item, which is
    // skipped.
    i = end + 1;
    if (item.empty()) continue;
    http::Network n;
    if (http::ParseNetwork(item, &n)) {
      out->push_back(n);
    } else if (ok) {
      // Only the first bad entry is reported, but the loop goes on, because LoadTrustedProxies
      // needs the valid entries after it.
      ok = false;
      if (bad) *bad = std::string(item);
    }
  }
  return ok;
}

}  // namespace

bool TrustedProxiesValid(std::string_view list, std::string* bad) {
  std::vector<http::Network> networks;
  return ParseList(list, &networks, bad);
}

bool ApplyTrustedProxies(std::string_view list, std::string* bad) {
  std::vector<http::Network> networks;
  if (!ParseList(list, &networks, bad)) return false;
  http::SetTrustedProxies(std::move(networks));
  return true;
}

void LoadTrustedProxies() {
  const std::string list = core::GetSettingText(kTrustedProxiesKey).value_or("");
  std::vector<http::Network> networks;
  std::string bad;
  if (!ParseList(list, &networks, &bad))
    core::LogLine(std::string(kTrustedProxiesKey) + ": no address or network: " + bad);
  http::SetTrustedProxies(std::move(networks));
}

}  // namespace karuv::auth
