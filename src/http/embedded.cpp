/*
 * Looks up built-in files and picks which stored copy of one to send. FindEmbedded finds the
 * entry, CodingWeight reads the client's Accept-Encoding, and ServeEmbedded chooses brotli, gzip
 * or the plain bytes before passing them to ServeStatic, which handles conditions and ranges.
 * ServeEmbedded then adds the headers that depend on the choice.
 */
#include "http/embedded.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "http/file_server.h"
#include "http/request.h"

namespace karuv::http {

namespace {

// qvalue = "0" [ "." 0*3DIGIT ] / "1" [ "." 0*3"0" ], in thousandths.
std::optional<int> ParseQuality(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int whole = q[0] - '0';
  if (q.size() == 1) return whole * 1000;
  // Five characters are "0." plus three digits, the longest form allowed.
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  int frac = 0, scale = 100;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is worth a tenth of the one before: "0.85" gives 8 * 100 + 5 * 10 = 850.
    frac += (c - '0') * scale;
    scale /= 10;
  }
  // Nothing weighs more than 1, so "1.000" is read as 1000 and "1.5" is rejected.
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

}  // namespace

const EmbeddedFile* FindEmbedded(std::string_view name) {
  auto files = EmbeddedFiles();
  // The binary search relies on the table being sorted by name in plain byte order.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return std::string_view(f.name) < n; });
  if (it == files.end() || std::string_view(it->name) != name || !it->data) return nullptr;
  return &*it;
}

int CodingWeight(std::string_view accept_encoding, std::string_view coding) {
  // -1 means "not mentioned", which must stay apart from 0, an explicit refusal.
  int named = -1, any = -1;
  for (const std::string& item : core::Split(accept_encoding, ',')) {
    std::vector<std::string> params = core::Split(item, ';');
    std::string name = core::ToLower(core::Trim(params[0]));
    if (name == "x-gzip") name = "gzip";
    if (name.empty() || (name != coding && name != "*")) continue;
    int weight = 1000;
    bool valid = true;
    for (size_t i = 1; i < params.size(); ++i) {
      std::string_view p = core::Trim(params[i]);
      if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
      auto q = ParseQuality(core::Trim(p.substr(2)));
      valid = q.has_value();
      if (q) weight = *q;
    }
    // An item we cannot read neither grants nor refuses.
    if (!valid) continue;
    int& slot = name == "*" ? any : named;
    // When a coding is listed twice, the higher weight counts.
    slot = std::max(slot, weight);
  }
  // A coding's own entry beats the wildcard: for "br;q=0, *" brotli gets 0 although "*" gives
  // 1000.
  if (named >= 0) return named;
  return std::max(any, 0);
}

Reply ServeEmbedded(const Request& req, const EmbeddedFile& f, std::string_view content_type, bool immutable) {
  const bool coded = f.gzip || f.brotli;
  const char* data = f.data;
  size_t size = f.size;
  const char* coding = nullptr;
  if (coded && !req.HasHeader("Range")) {
    const std::string_view accept = req.Header("Accept-Encoding");
    const int br = f.brotli ? CodingWeight(accept, "br") : 0;
    const int gz = f.gzip ? CodingWeight(accept, "gzip") : 0;
    // Brotli wins a tie; with br at 500 and gzip at 800, gzip is sent.
    if (br > 0 && br >= gz) {
      data = f.brotli;
      size = f.brotli_size;
      coding = "br";
    } else if (gz > 0) {
      data = f.gzip;
      size = f.gzip_size;
      coding = "gzip";
    }
  }
  // Each coding is a representation of its own, so each has its own tag.
  std::string etag = std::string("\"") + f.tag + (coding ? std::string("-") + coding : std::string()) + "\"";
  Reply r = ServeStatic(req, data, size, f.mtime, content_type, etag);
  // The other statuses, such as 304 or 412, do not carry the compressed bytes, so they must not
  // claim a coding.
  if (coding && r.status == 200) {
    r.SetHeader("Content-Encoding", coding);
    // A range of these bytes would not be a range of the file: none is offered.
    std::erase_if(r.headers, [](const auto& h) { return boost::beast::iequals(h.first, "Accept-Ranges"); });
  }
  // Added even when the plain bytes go out, because the choice still depended on that header.
  if (coded) r.AddHeader("Vary", "Accept-Encoding");
  if (immutable && r.status < 400) r.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  return r;
}

}  // namespace karuv::http
