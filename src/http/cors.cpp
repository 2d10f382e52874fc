/*
 * Decides whether a browser's cross-origin request may go on. ApplyCors lets requests without an
 * Origin header or from the server's own host pass untouched, refuses origins missing from
 * AllowedOrigins, and answers preflights itself. For any other admitted request it only collects
 * headers, which the caller must add to the final reply.
 */
#include "http/cors.h"

#include <algorithm>

#include "core/settings.h"
#include "core/text.h"

namespace karuv::http {

std::vector<std::string> AllowedOrigins() {
  std::vector<std::string> out;
  std::string listed;
  try {
    listed = core::GetSettingText("dev_origins").value_or("");
  } catch (const core::SettingsAbandon&) {
    // Unreadable settings admit no other origin.
  }
  for (const std::string& entry : core::Split(listed, ',')) {
    // Blanks around an entry and empty entries are dropped, so "a, ,b" yields "a" and "b".
    std::string_view origin = core::Trim(entry);
    if (!origin.empty()) out.emplace_back(origin);
  }
  return out;
}

std::optional<Reply> ApplyCors(const Request& req, std::vector<std::pair<std::string, std::string>>* extra) {
  if (!req.HasHeader("Origin")) return std::nullopt;
  std::string_view origin = req.Header("Origin");
  std::string_view host = req.Header("Host");
  // Both schemes count as the server's own. Host carries the port as well, so another port on the
  // same machine is a foreign origin and must be listed.
  if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host)) return std::nullopt;
  const std::vector<std::string> allowed = AllowedOrigins();
  // The comparison is exact, including scheme, port and letter case; an entry with a trailing
  // slash would match no browser's Origin.
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
    Reply r;
    r.status = 403;
    return r;
  }
  if (req.method == "OPTIONS") {
    Reply r;
    r.status = 204;
    r.SetHeader("Access-Control-Allow-Credentials", "true");
    r.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type,Authorization,Cookie");
    r.SetHeader("Access-Control-Allow-Methods", "PUT,PATCH,GET,POST,OPTIONS");
    r.SetHeader("Access-Control-Allow-Origin", origin);
    // In seconds: 43200 / 3600 = 12 hours.
    r.SetHeader("Access-Control-Max-Age", "43200");
    r.AddHeader("Vary", "Origin");
    r.AddHeader("Vary", "Access-Control-Request-Method");
    r.AddHeader("Vary", "Access-Control-Request-Headers");
    return r;
  }
  extra->emplace_back("Access-Control-Allow-Credentials", "true");
  extra->emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // The reply names one origin, so a shared cache must not hand it to a page of another.
  extra->emplace_back("Vary", "Origin");
  return std::nullopt;
}

}  // namespace karuv::http
