#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <vector>

#include "core/text.h"

namespace karuv::http {

namespace {

struct ByteRange {
  uint64_t start;
  uint64_t length;
};

enum class RangeResult { kNone, kOk, kUnsatisfiable };

// "bytes=a-b,c-,-n"; kNone for a header we ignore (malformed ranges are
// ignored as unsatisfiable ranges are not).
RangeResult ParseRanges(std::string_view h, uint64_t size, std::vector<ByteRange>* out) {
  if (h.empty()) return RangeResult::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (h.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kUnsatisfiable;
  bool no_overlap = false;
  for (auto& part : core::Split(h.substr(kPrefix.size()), ',')) {
    std::string_view ra = core::Trim(part);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
    std::string_view s = core::Trim(ra.substr(0, dash)), e = core::Trim(ra.substr(dash + 1));
    ByteRange r{};
    if (s.empty()) {
      auto n = core::ParseInt(e);
      if (e.empty() || !n || *n < 0) return RangeResult::kUnsatisfiable;
      uint64_t len = static_cast<uint64_t>(*n);
      if (len > size) len = size;
      r.start = size - len;
      r.length = len;
      if (len == 0) {
        no_overlap = true;
        continue;
      }
    } else {
      auto a = core::ParseInt(s);
      if (!a || *a < 0) return RangeResult::kUnsatisfiable;
      if (static_cast<uint64_t>(*a) >= size) {
        no_overlap = true;
        continue;
      }
      r.start = static_cast<uint64_t>(*a);
      if (e.empty()) {
        r.length = size - r.start;
      } else {
        auto b = core::ParseInt(e);
        if (!b || *b < *a) return RangeResult::kUnsatisfiable;
        uint64_t end = static_cast<uint64_t>(*b);
        if (end >= size) end = size - 1;
        r.length = end - r.start + 1;
      }
    }
    out->push_back(r);
  }
  if (out->empty()) return no_overlap ? RangeResult::kUnsatisfiable : RangeResult::kNone;
  return RangeResult::kOk;
}

// The status of the preconditions: 0 to go on, 304 or 412.
unsigned CheckPreconditions(const Request& req, int64_t mtime) {
  if (mtime <= 0) return 0;
  std::string_view ius = req.Header("If-Unmodified-Since");
  if (!ius.empty() && req.Header("If-Match").empty()) {
    int64_t t = ParseHttpDate(ius);
    if (t >= 0 && mtime > t) return 412;
  }
  if ((req.method == "GET" || req.method == "HEAD") && req.Header("If-None-Match").empty()) {
    std::string_view ims = req.Header("If-Modified-Since");
    if (!ims.empty()) {
      int64_t t = ParseHttpDate(ims);
      if (t >= 0 && mtime <= t) return 304;
    }
  }
  return 0;
}

// Shared by both sources: sets headers and decides the region to send.
// Answers false when the reply is complete without a body.
bool Prepare(const Request& req, uint64_t size, int64_t mtime, std::string_view content_type, Reply* r,
             uint64_t* offset, uint64_t* length) {
  if (mtime > 0) r->SetHeader("Last-Modified", HttpDate(mtime));
  unsigned pre = CheckPreconditions(req, mtime);
  if (pre == 304) {
    r->status = 304;
    return false;
  }
  if (pre == 412) {
    r->status = 412;
    r->SetHeader("Content-Type", "text/plain; charset=utf-8");
    r->body = "412 precondition failed\n";
    return false;
  }
  r->SetHeader("Content-Type", content_type);
  r->SetHeader("Accept-Ranges", "bytes");
  *offset = 0;
  *length = size;
  std::string_view range = req.Header("Range");
  std::string_view if_range = req.Header("If-Range");
  if (!range.empty() && !if_range.empty()) {
    int64_t t = ParseHttpDate(if_range);
    if (t < 0 || mtime <= 0 || mtime > t) range = {};
  }
  std::vector<ByteRange> ranges;
  switch (ParseRanges(range, size, &ranges)) {
    case RangeResult::kNone:
      break;
    case RangeResult::kUnsatisfiable:
      r->status = 416;
      r->SetHeader("Content-Range", "bytes */" + std::to_string(size));
      r->SetHeader("Content-Type", "text/plain; charset=utf-8");
      r->body = "invalid range: failed to overlap\n";
      return false;
    case RangeResult::kOk: {
      uint64_t total = 0;
      for (auto& br : ranges) total += br.length;
      // Several ranges are answered whole; a set larger than the file too.
      if (ranges.size() == 1 && total <= size) {
        *offset = ranges[0].start;
        *length = ranges[0].length;
        r->status = 206;
        r->SetHeader("Content-Range", "bytes " + std::to_string(*offset) + "-" +
                                          std::to_string(*offset + *length - 1) + "/" + std::to_string(size));
      }
      break;
    }
  }
  return true;
}

}  // namespace

std::string HttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int64_t ParseHttpDate(std::string_view text) {
  std::string s(text);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

std::string ContentTypeByName(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = core::ToLower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},   {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},     {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"},            {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},     {"svg", "image/svg+xml"},
      {"png", "image/png"},                   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                 {"gif", "image/gif"},
      {"webp", "image/webp"},                 {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},    {"bmp", "image/bmp"},
      {"woff", "font/woff"},                  {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                    {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"}, {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},             {"mp4", "video/mp4"},
      {"webm", "video/webm"},                 {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                   {"zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

Reply ServeFd(const Request& req, int fd, uint64_t size, int64_t mtime, std::string_view content_type) {
  Reply r;
  auto region = std::make_shared<FileRegion>();
  region->fd = fd;
  uint64_t offset = 0, length = 0;
  if (!Prepare(req, size, mtime, content_type, &r, &offset, &length)) return r;
  region->offset = offset;
  region->length = length;
  r.file = std::move(region);
  return r;
}

Reply ServeStatic(const Request& req, const char* data, size_t size, int64_t mtime,
                  std::string_view content_type) {
  Reply r;
  uint64_t offset = 0, length = 0;
  if (!Prepare(req, size, mtime, content_type, &r, &offset, &length)) return r;
  r.static_data = data + offset;
  r.static_size = length;
  return r;
}

std::optional<Reply> ServePath(const Request& req, const std::string& path, std::string_view content_type) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return ServeFd(req, fd, static_cast<uint64_t>(st.st_size), st.st_mtime, content_type);
}

}  // namespace karuv::http
