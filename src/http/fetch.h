// Outgoing HTTP through libcurl. Certificate verification is always on.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace karuv::http {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeout_seconds = 30;
  long connect_timeout_seconds = 0;  // 0: libcurl's own
};

struct FetchResult {
  bool ok = false;      // the exchange completed (any HTTP status)
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;    // transport failure
};

FetchResult Fetch(const FetchRequest& req);
inline FetchResult Fetch(const std::string& url, long timeout_seconds) {
  FetchRequest r;
  r.url = url;
  r.timeout_seconds = timeout_seconds;
  return Fetch(r);
}

}  // namespace karuv::http
