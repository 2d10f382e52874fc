/*
 * Serves files from disk or memory with conditional requests, byte ranges and content types.
 * ServeFile, ServeBelow and ServeFdOrMissing all lead to ServeOpenFile, which settles the type and
 * calls ServeFd; ServeStatic is the counterpart for bytes in memory. Both rely on Prepare, which
 * sets the common headers, checks the preconditions and then the ranges, and fills a Plan saying
 * which bytes to send. Descriptors are handed over: once ServeOpenFile or ServeFd is called, the
 * caller must not close the descriptor.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "core/random.h"
#include "core/text.h"

namespace karuv::http {

namespace {

struct ByteRange {
  uint64_t start;
  uint64_t length;
};

enum class RangeResult { kNone, kOk, kUnsatisfiable };

// A position: decimal digits only; one past what 64 bits hold stays at the
// largest value, which lies beyond any file.
std::optional<uint64_t> ParsePosition(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The test is made before multiplying, so v never wraps; once at the largest value it stays
    // there for the remaining digits.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// "bytes=a-b,c-,-n"; kNone for a header we ignore: none, or another range
// unit than bytes (unit names are case-insensitive). A malformed byte range
// set is answered as unsatisfiable.
RangeResult ParseRanges(std::string_view h, uint64_t size, std::vector<ByteRange>* out) {
  if (h.empty()) return RangeResult::kNone;
  const size_t eq = h.find('=');
  if (eq == std::string_view::npos || core::ToLower(h.substr(0, eq)) != "bytes") return RangeResult::kNone;
  // The "=" stays in front, hence the substr(1) below.
  h.remove_prefix(eq);
  bool no_overlap = false;
  for (auto& part : core::Split(h.substr(1), ',')) {
    std::string_view ra = core::Trim(part);
    // Empty items between commas are skipped, so "bytes=0-1,,5-6" holds two ranges.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
    std::string_view s = core::Trim(ra.substr(0, dash)), e = core::Trim(ra.substr(dash + 1));
    ByteRange r{};
    if (s.empty()) {
      auto n = ParsePosition(e);
      if (!n) return RangeResult::kUnsatisfiable;
      uint64_t len = *n;
      // A suffix longer than the file means all of it. With 1000 bytes, "-200" gives start 800 and
      // length 200, and "-5000" gives start 0 and length 1000.
      if (len > size) len = size;
      r.start = size - len;
      r.length = len;
      // Reached by "-0" and by any suffix of an empty file.
      if (len == 0) {
        no_overlap = true;
        continue;
      }
    } else {
      auto a = ParsePosition(s);
      if (!a) return RangeResult::kUnsatisfiable;
      // A range starting past the end is dropped, yet the others in the set are still served; with
      // 1000 bytes, "0-9,1000-" yields just the first.
      if (*a >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *a;
      if (e.empty()) {
        r.length = size - r.start;
      } else {
        // A last position beyond the end means the end.
        auto b = ParsePosition(e);
        if (!b || *b < *a) return RangeResult::kUnsatisfiable;
        uint64_t end = *b;
        // The size is at least 1 here because the start lies below it. With 1000 bytes, "900-2000"
        // ends at 999 and has length 999 - 900 + 1 = 100.
        if (end >= size) end = size - 1;
        r.length = end - r.start + 1;
      }
    }
    out->push_back(r);
  }
  // Without any usable range, the set fails if at least one missed the file; if it held nothing
  // but empty items, the header is ignored.
  if (out->empty()) return no_overlap ? RangeResult::kUnsatisfiable : RangeResult::kNone;
  return RangeResult::kOk;
}

// Whether a list of entity tags names the current representation: "*"
// always; `etag` (empty when none is sent) by weak comparison, or by strong
// comparison when `strong` (a weak tag then never matches).
bool TagListMatches(std::string_view list, std::string_view etag, bool strong) {
  for (auto& item : core::Split(list, ',')) {
    std::string_view tag = core::Trim(item);
    if (tag == "*") return true;
    // With no tag of our own the loop still goes on, since a later "*" would match.
    if (etag.empty()) continue;
    if (tag.starts_with("W/")) {
      if (strong) continue;
      // Weak comparison ignores the prefix, so W/"x" matches "x".
      tag.remove_prefix(2);
    }
    if (tag == etag) return true;
  }
  return false;
}

// What to send: the whole file, one range or several.
struct Plan {
  std::vector<ByteRange> ranges;  // empty: the whole file
};

// Sets the headers shared by both sources and decides the ranges. False when
// the reply is complete without the file's bytes.
bool Prepare(const Request& req, uint64_t size, int64_t mtime, std::string_view content_type, Reply* r, Plan* plan,
             std::string_view etag = {}) {
  // A time of zero or less counts as unknown, and no date is sent.
  if (mtime > 0) r->SetHeader("Last-Modified", HttpDate(mtime));
  if (!etag.empty()) r->SetHeader("ETag", etag);
  // Comes before the ranges, so a 304 or 412 wins over a 206 or 416. The validators are already
  // set above and therefore go out with a 304.
  unsigned pre = CheckPreconditions(req, mtime, etag);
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
  if (req.method != "GET" && req.method != "HEAD") return true;
  std::string_view range = req.Header("Range");
  // A date validator holds only when it is the modification time itself; an
  // entity tag only when it is the current one, compared strongly.
  if (!range.empty() && req.HasHeader("If-Range")) {
    const std::string_view v = core::Trim(req.Header("If-Range"));
    if (v.starts_with('"') || v.starts_with("W/")) {
      // An emptied range reads as kNone below, so a client holding an outdated part receives the
      // whole file.
      if (etag.empty() || v != etag) range = {};
    } else {
      int64_t t = ParseHttpDate(v);
      if (t < 0 || mtime <= 0 || t != mtime) range = {};
    }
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
      // With 1000 bytes, "0-699,300-999" asks for 700 + 700 = 1400, so the status stays as it was
      // and the whole file is sent.
      uint64_t total = 0;
      for (auto& br : ranges) total += br.length;
      // A set that asks for more bytes than the file holds is answered whole,
      // so overlapping ranges can't multiply a file.
      if (total > size) break;
      r->status = 206;
      // With several ranges each part's head carries its own Content-Range, so the reply has none.
      if (ranges.size() == 1) {
        const ByteRange& br = ranges[0];
        r->SetHeader("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                          std::to_string(br.start + br.length - 1) + "/" + std::to_string(size));
      }
      plan->ranges = std::move(ranges);
      break;
    }
  }
  return true;
}

// The part heads and the closing line of a multipart/byteranges body; the
// content of range i goes after heads[i].
struct Multipart {
  std::string boundary;
  std::vector<std::string> heads;
  std::string tail;
  // This must equal the bytes really written, because MultipartFromFd uses it as the length of the
  // region to send.
  uint64_t Size(const std::vector<ByteRange>& ranges) const {
    uint64_t n = tail.size();
    for (size_t i = 0; i < ranges.size(); ++i) n += heads[i].size() + ranges[i].length;
    return n;
  }
};

Multipart MakeMultipart(const std::vector<ByteRange>& ranges, uint64_t size, std::string_view content_type) {
  Multipart m;
  std::string random;
  // The boundary must not occur in the content; nothing checks this, it rests on 15 random bytes,
  // written as 30 hex digits.
  if (!core::SecureRandomBytes(15, &random)) random = core::GetRandomString(15);
  m.boundary = core::HexEncode(random);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a boundary belongs to the boundary, not to the preceding content, so
    // the first head does without one.
    std::string h = i == 0 ? "" : "\r\n";
    h += "--" + m.boundary + "\r\nContent-Type: ";
    h += content_type;
    h += "\r\nContent-Range: bytes " + std::to_string(ranges[i].start) + "-" +
         std::to_string(ranges[i].start + ranges[i].length - 1) + "/" + std::to_string(size) + "\r\n\r\n";
    m.heads.push_back(std::move(h));
  }
  m.tail = "\r\n--" + m.boundary + "--\r\n";
  return m;
}

// Appends to what `out` already holds. On failure `out` stays grown and partly filled, so the
// caller must discard it.
bool PreadAll(int fd, uint64_t offset, uint64_t length, std::string* out) {
  size_t at = out->size();
  out->resize(at + length);
  while (length > 0) {
    ssize_t n = ::pread(fd, out->data() + at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before the promised length, which would leave the body short.
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

bool CopyRange(int from, uint64_t offset, uint64_t length, int to) {
  loff_t in = static_cast<loff_t>(offset);
  while (length > 0) {
    // `in` is moved forward by the kernel, while the null pointer makes the output go to the
    // target's current position, right behind the head written before it.
    ssize_t n = ::copy_file_range(from, &in, to, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// Small bodies of several ranges are built in memory.
constexpr uint64_t kMultipartInMemory = 1 << 20;

// Several ranges of a disk file: in memory when small, else in an unnamed
// file under tmp that closes with the reply. False when neither can be made.
bool MultipartFromFd(int fd, uint64_t size, const std::vector<ByteRange>& ranges, std::string_view content_type,
                     Reply* r) {
  Multipart m = MakeMultipart(ranges, size, content_type);
  const uint64_t total = m.Size(ranges);
  if (total <= kMultipartInMemory) {
    std::string body;
    body.reserve(total);
    for (size_t i = 0; i < ranges.size(); ++i) {
      body += m.heads[i];
      // The reply is not touched until the body is complete, so after a failure the caller can
      // still use it.
      if (!PreadAll(fd, ranges[i].start, ranges[i].length, &body)) return false;
    }
    body += m.tail;
    r->body = std::move(body);
  } else {
    ::mkdir("tmp", 0700);
    // The folder is relative to the process's working directory. The file has no name there, so
    // nothing needs removing afterwards.
    int out = ::open("tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (out < 0) return false;
    // The descriptor goes into the region before the first write, so the early returns below need
    // no cleanup of their own.
    auto region = std::make_shared<FileRegion>();
    region->fd = out;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (!core::WriteAllFd(out, m.heads[i]) || !CopyRange(fd, ranges[i].start, ranges[i].length, out)) return false;
    }
    if (!core::WriteAllFd(out, m.tail)) return false;
    region->offset = 0;
    region->length = total;
    r->file = std::move(region);
  }
  // Replaces the file's own type, which now stands in the head of every part.
  r->SetHeader("Content-Type", "multipart/byteranges; boundary=" + m.boundary);
  return true;
}

// Tells the types a browser may run scripts from. Parameters are cut off first, so "text/html;
// charset=utf-8" compares as "text/html".
bool ActiveType(std::string_view type) {
  std::string t = core::ToLower(type.substr(0, type.find(';')));
  return t == "text/html" || t == "application/xhtml+xml" || t == "image/svg+xml" || t == "text/xml" ||
         t == "application/xml";
}

// ---- Sniffing ----

bool IsWhite(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Case-insensitive tag at the start, ended by a blank or '>'.
bool HtmlTag(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed for the ending, so data that stops right after "<html"
  // does not count.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns a small letter into its capital: 'h' 0x68 becomes 0x48. Only letters
    // of the pattern are treated so; '<' and '!' must match exactly.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  unsigned char end = static_cast<unsigned char>(data[tag.size()]);
  return end == ' ' || end == '>';
}

bool StartsWith(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// Bytes 4..11 of an ISO media file name its brand; "mp4" in any of them.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The first four bytes are the box's length, highest byte first.
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data at hand, which SniffContentType has cut to 512 bytes.
  if (box % 4 != 0 || box > data.size() || data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= box; st += 4) {
    // Bytes 12 to 15 hold a version number, not a brand. A box of 24 bytes is therefore checked at
    // 8, 16 and 20.
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Returns 304 or 412 to end the request, or 0 to go on. A tag header takes precedence over its
// date counterpart, which is then not even read, and the If-Match pair comes before the
// If-None-Match pair.
unsigned CheckPreconditions(const Request& req, int64_t mtime, std::string_view etag) {
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (req.HasHeader("If-Match")) {
    // Files served from disk have no tag, so for them only "*" passes.
    if (!TagListMatches(req.Header("If-Match"), etag, true)) return 412;
  } else if (std::string_view ius = req.Header("If-Unmodified-Since"); !ius.empty() && mtime > 0) {
    int64_t t = ParseHttpDate(ius);
    // An unreadable date gives -1 and is ignored instead of failing the request.
    if (t >= 0 && mtime > t) return 412;
  }
  if (req.HasHeader("If-None-Match")) {
    // For reading methods a match means the client's copy is current; for others it means the
    // condition failed.
    if (TagListMatches(req.Header("If-None-Match"), etag, false)) return get_or_head ? 304 : 412;
  } else if (std::string_view ims = req.Header("If-Modified-Since"); get_or_head && !ims.empty() && mtime > 0) {
    // A date later than our clock is no date we could have sent.
    int64_t t = ParseHttpDate(ims);
    if (t >= 0 && t <= core::UnixNow() && mtime <= t) return 304;
  }
  return 0;
}

std::string HttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime takes the day and month names from the process's locale; HTTP wants the English ones,
  // as the "C" locale gives.
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int64_t ParseHttpDate(std::string_view text) {
  std::string s(text);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for every format, so fields filled by a failed attempt do not leak into the next.
    struct tm tm {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The format must use up the whole text; anything left over counts as no match. timegm reads
    // the fields as UTC whatever the local time zone is.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

std::optional<std::string> RegisteredType(std::string_view name) {
  size_t slash = name.rfind('/');
  // Folders are cut off first, so the dot in "a.b/readme" is not taken for the start of an
  // extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = core::ToLower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"wav", "audio/wav"},
      {"csv", "text/csv; charset=utf-8"},
      {"zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  return std::nullopt;
}

std::string ContentTypeByName(std::string_view name) {
  return RegisteredType(name).value_or("application/octet-stream");
}

// Guesses a type from the first bytes by trying markup, fixed signatures, containers and MP4, in
// that order. What is left is text unless it holds a binary control byte.
std::string SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Markup may follow leading blanks.
  size_t first = 0;
  while (first < data.size() && IsWhite(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view text = data.substr(first);
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (HtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  // Signatures with zero bytes need their length spelled out, since a plain literal would end at
  // the first zero.
  static const std::pair<std::string_view, const char*> kPrefixes[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OTTO", "font/otf"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  // Compared with `data`, not `text`: a signature counts only from the very first byte.
  for (const auto& [sig, type] : kPrefixes) {
    if (StartsWith(data, sig)) return type;
  }
  // RIFF and FORM containers name their format at byte 8.
  if (data.size() >= 12 && StartsWith(data, "RIFF")) {
    std::string_view kind = data.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (data.size() >= 12 && StartsWith(data, "FORM") && data.substr(8, 4) == "AIFF") return "audio/aiff";
  if (IsMp4(data)) return "video/mp4";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out of the test
    // because text may contain them.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty data ends up here too, as no test above matches it.
  return "text/plain; charset=utf-8";
}

std::string ContentDisposition(std::string_view name) {
  std::string out = "attachment;filename=\"";
  for (unsigned char c : name) {
    // A line break in the name would otherwise end the header line and let the rest pass as
    // another header.
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else {
      // Quotes and backslashes are escaped so the name can't close the quoted string early: a"b
      // becomes a\"b.
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Reply ServeFd(const Request& req, int fd, uint64_t size, int64_t mtime, std::string_view content_type) {
  // Holds the descriptor from the start, so it is accounted for on every return below, including
  // replies without a body.
  auto region = std::make_shared<FileRegion>();
  region->fd = fd;
  Reply r;
  Plan plan;
  if (!Prepare(req, size, mtime, content_type, &r, &plan)) return r;
  if (plan.ranges.size() > 1) {
    // Here the reply carries its own body or temporary file; the original descriptor was needed
    // just for copying.
    if (MultipartFromFd(fd, size, plan.ranges, content_type, &r)) return r;
    // Ranges are an option of the server: without room for the parts the
    // whole file goes out.
    r.status = 200;
    // Undoes what was prepared for several ranges. Content-Range needs no removal, as Prepare sets
    // it for a single range only.
    r.body.clear();
    r.file.reset();
    r.SetHeader("Content-Type", content_type);
    plan.ranges.clear();
  }
  if (plan.ranges.empty()) {
    region->offset = 0;
    region->length = size;
  } else {
    region->offset = plan.ranges[0].start;
    region->length = plan.ranges[0].length;
  }
  r.file = std::move(region);
  return r;
}

Reply ServeStatic(const Request& req, const char* data, size_t size, int64_t mtime, std::string_view content_type,
                  std::string_view etag) {
  Reply r;
  Plan plan;
  if (!Prepare(req, size, mtime, content_type, &r, &plan, etag)) return r;
  if (plan.ranges.empty()) {
    // The reply points at the caller's bytes without copying them, so they must outlive it.
    r.static_data = data;
    r.static_size = size;
  } else if (plan.ranges.size() == 1) {
    r.static_data = data + plan.ranges[0].start;
    r.static_size = plan.ranges[0].length;
  } else {
    Multipart m = MakeMultipart(plan.ranges, size, content_type);
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
      // Several ranges have to be copied, but Prepare has limited their sum to the file's size, so
      // the body exceeds that only by the heads and the tail.
      r.body += m.heads[i];
      r.body.append(data + plan.ranges[i].start, plan.ranges[i].length);
    }
    r.body += m.tail;
    r.SetHeader("Content-Type", "multipart/byteranges; boundary=" + m.boundary);
  }
  return r;
}

namespace {

Reply PlainError(unsigned status, std::string_view text) {
  Reply r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

Reply OpenError(int errnum) {
  // A link, a FIFO or a device is no file to serve.
  if (errnum == ENOENT || errnum == ENOTDIR || errnum == ELOOP || errnum == ENXIO) {
    return PlainError(404, "404 page not found\n");
  }
  if (errnum == EACCES || errnum == EPERM) return PlainError(403, "403 Forbidden\n");
  return PlainError(500, "500 Internal Server Error\n");
}

}  // namespace

Reply ServeOpenFile(const Request& req, int fd, std::string_view name, const ServeOptions& opts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return OpenError(e);
  }
  // A folder is never listed.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return OpenError(ENOENT);
  }
  // The caller's type wins, then the one registered for the name's extension; the content is read
  // only when both are missing.
  std::string type = opts.content_type;
  if (type.empty()) {
    if (auto registered = RegisteredType(name)) {
      type = *registered;
    } else {
      std::string head;
      char buf[512];
      ssize_t n;
      do {
        n = ::pread(fd, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      // After a failed read the head stays empty and the type comes out as plain text.
      if (n > 0) head.assign(buf, static_cast<size_t>(n));
      type = SniffContentType(head);
    }
  }
  Reply r = ServeFd(req, fd, static_cast<uint64_t>(st.st_size), st.st_mtime, type);
  // Caches may keep a copy but must ask again before using it.
  if (opts.revalidate) r.SetHeader("Cache-Control", "no-cache");
  if (opts.inline_user_content) {
    r.SetHeader("X-Content-Type-Options", "nosniff");
    // The sandbox makes a browser show the document without running its scripts and apart from the
    // site's own origin.
    if (ActiveType(type)) r.SetHeader("Content-Security-Policy", "sandbox");
  }
  return r;
}

Reply ServeFile(const Request& req, const std::string& path, const ServeOptions& opts) {
  int fd = core::OpenReadable(path);
  // errno must be read at once, before another call can change it.
  if (fd < 0) return OpenError(errno);
  return ServeOpenFile(req, fd, path, opts);
}

Reply ServeFdOrMissing(const Request& req, int fd, std::string_view name, const ServeOptions& opts) {
  // Any negative descriptor is answered with 404, whatever the reason the file could not be
  // opened.
  if (fd < 0) return OpenError(ENOENT);
  return ServeOpenFile(req, fd, name, opts);
}

Reply ServeBelow(const Request& req, const std::string& root, std::string_view rel, std::string_view name,
                 const ServeOptions& opts) {
  // `rel` locates the file under `root`, while `name` merely supplies the extension for the type,
  // so the two may differ.
  return ServeFdOrMissing(req, core::OpenFileBelow(root, rel), name, opts);
}

}  // namespace karuv::http
