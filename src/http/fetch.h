// Outgoing HTTP through libcurl. Certificate verification is always on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karuv::http {

// `length` bytes of the file at `path` from `offset` on. libcurl reads them
// as it sends, so a body of any size costs no memory of its own.
struct FileBody {
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
};

inline constexpr const char* kFetchCanceled = "request canceled";

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  // A body sent without a "Content-Type" header goes without one (libcurl
  // would otherwise add its form type, which no signer of ours covers).
  // Without an "Expect" header none is sent either.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file region ("Content-Length" its length)
  // and `body` is not sent.
  std::optional<FileBody> body_file;
  long timeout_seconds = 30;
  long connect_timeout_seconds = 0;  // 0: libcurl's own
  // The caller's cancellation: a stop ends the exchange (also one in flight,
  // within about a second) with `canceled` set.
  std::stop_token stop;
};

struct FetchResult {
  bool ok = false;  // the exchange completed (any HTTP status)
  bool canceled = false;
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;  // transport failure
};

FetchResult Fetch(const FetchRequest& req);
inline FetchResult Fetch(const std::string& url, long timeout_seconds) {
  FetchRequest r;
  r.url = url;
  r.timeout_seconds = timeout_seconds;
  return Fetch(r);
}

// Reads the region in blocks of at most 64 KiB and hands each to `sink`
// (digests of bodies that are sent from files). False with `err` when the
// file cannot be read or holds fewer bytes than the region.
bool ReadFileBody(const FileBody& region, const std::function<void(std::string_view)>& sink, std::string* err);

}  // namespace karuv::http
