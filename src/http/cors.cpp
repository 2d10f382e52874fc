#include "http/cors.h"

#include <algorithm>

namespace karuv::http {

const std::vector<std::string>& AllowedOrigins() {
  static const std::vector<std::string> kOrigins = {
      "http://127.0.0.1:3000", "http://127.0.0.1:5000", "http://127.0.0.1:3030", "http://[::1]:3000",
      "http://[::1]:5000",     "http://[::1]:3030",     "http://localhost:3000", "http://localhost:3030",
  };
  return kOrigins;
}

std::optional<Reply> ApplyCors(const Request& req, std::vector<std::pair<std::string, std::string>>* extra) {
  if (!req.HasHeader("Origin")) return std::nullopt;
  std::string_view origin = req.Header("Origin");
  std::string_view host = req.Header("Host");
  if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host)) return std::nullopt;
  const auto& allowed = AllowedOrigins();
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
    r.SetHeader("Access-Control-Max-Age", "43200");
    r.AddHeader("Vary", "Origin");
    r.AddHeader("Vary", "Access-Control-Request-Method");
    r.AddHeader("Vary", "Access-Control-Request-Headers");
    return r;
  }
  extra->emplace_back("Access-Control-Allow-Credentials", "true");
  extra->emplace_back("Access-Control-Allow-Origin", std::string(origin));
  extra->emplace_back("Vary", "Origin");
  return std::nullopt;
}

}  // namespace karuv::http
