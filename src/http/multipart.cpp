/*
 * Reads a multipart/form-data body in pieces and tells a receiver of each part: its headers, then
 * its data as views, then its end. Begin derives the delimiter strings from the Content-Type and
 * has to come first; Feed takes pieces of any size, and Finish settles what is still open. State
 * holds everything between calls: Process runs the line, headers and data phases until one needs
 * more bytes, and the unused tail waits in `carry`. ParseMultipart runs the same reader over a
 * whole body. The media type parser above them serves both the request's Content-Type and each
 * part's Content-Disposition.
 */
#include "http/multipart.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "core/text.h"

namespace karuv::http {

namespace {

// ---- Media types and their parameters (Go's mime.ParseMediaType) -------

bool IsTSpecial(unsigned char c) {
  // These end a token, and a backslash before one of them in a quoted string is an escape (see
  // ConsumeValue).
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
  }
  return false;
}

// The parameter is unsigned so that bytes from 0x80 up compare as large values and are refused,
// along with blanks, control characters and DEL.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Splits off the leading token.
std::string_view ConsumeToken(std::string_view* v) {
  // With no token character in front, the result is empty and *v stays as it was; callers take
  // that as "missing". "form-data; name" gives "form-data" and leaves "; name".
  size_t i = 0;
  while (i < v->size() && IsTokenChar((*v)[i])) ++i;
  std::string_view token = v->substr(0, i);
  v->remove_prefix(i);
  return token;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> ConsumeValue(std::string_view* v) {
  if (v->empty()) return std::nullopt;
  if ((*v)[0] != '"') {
    std::string_view token = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  // *v moves only once the closing quote is found, so a failed quoted string consumes nothing.
  std::string out;
  for (size_t i = 1; i < v->size(); ++i) {
    char c = (*v)[i];
    if (c == '"') {
      v->remove_prefix(i + 1);
      return out;
    }
    // An escape of a non-special character is a literal backslash: Internet
    // Explorer sends Windows paths unescaped.
    if (c == '\\' && i + 1 < v->size() && IsTSpecial((*v)[i + 1])) {
      // The quoted text a\"b becomes a"b, while C:\dir keeps its backslash because 'd' is not
      // special.
      out.push_back((*v)[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // The closing quote is missing.
  return std::nullopt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it fails the whole text. `out` then holds the part decoded so
// far, which both callers discard.
bool PercentUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded (RFC 2231); only UTF-8 and US-ASCII.
bool Decode2231(std::string_view v, std::string* out) {
  // For utf-8'en'a%20b the quotes stand at 5 and 8: the charset is "utf-8", the language between
  // them is skipped and the result is "a b".
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = core::ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return PercentUnescape(v.substr(q2 + 1), out);
}

using Params = std::map<std::string, std::string>;

// Fills `params` with lower-case names. On false, *media_type and *params may already be partly
// filled and mean nothing.
bool ParseMediaType(std::string_view v, std::string* media_type, Params* params) {
  size_t semi = v.find(';');
  std::string base = core::ToLower(core::Trim(v.substr(0, semi)));
  {
    std::string_view rest = base;
    // Either one token ("form-data", as in a Content-Disposition) or two joined by a single slash
    // ("multipart/form-data"); anything left over after that is refused.
    if (ConsumeToken(&rest).empty()) return false;
    if (!rest.empty()) {
      if (rest[0] != '/') return false;
      rest.remove_prefix(1);
      if (ConsumeToken(&rest).empty() || !rest.empty()) return false;
    }
  }
  *media_type = base;
  params->clear();
  // Parameters with a '*' in their name, grouped by what precedes it and kept under their full
  // name: "filename*0" goes to continuation["filename"]["filename*0"]. They are put together after
  // the loop, so they may arrive in any order.
  std::map<std::string, Params> continuation;
  // The semicolon stays in front, since the loop expects each parameter to begin with one.
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    // Reading goes on in a copy; `v` moves only after a whole parameter, so that on failure it
    // still shows what was left unread.
    std::string_view rest = v;
    std::string key;
    std::optional<std::string> value;
    if (rest[0] == ';') {
      rest = TrimLeft(rest.substr(1));
      key = core::ToLower(ConsumeToken(&rest));
      rest = TrimLeft(rest);
      if (!key.empty() && !rest.empty() && rest[0] == '=') {
        rest = TrimLeft(rest.substr(1));
        value = ConsumeValue(&rest);
      }
    }
    if (!value) {
      if (core::Trim(v) == ";") break;  // a trailing semicolon
      return false;
    }
    Params* target = params;
    if (size_t star = key.find('*'); star != std::string::npos) {
      target = &continuation[key.substr(0, star)];
    }
    // Names are compared in full, so "filename" and "filename*" may stand side by side; the
    // extended form replaces the plain one below.
    if (!target->emplace(key, *value).second) return false;  // a repeated name
    v = rest;
  }
  for (auto& [key, pieces] : continuation) {
    // A single extended value takes precedence over numbered pieces. If it can't be decoded, a
    // plain parameter of the same name keeps its value.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      std::string decoded;
      if (Decode2231(it->second, &decoded)) (*params)[key] = decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Joins pieces 0, 1, 2 and so on up to the first gap: with *0="a", *1="b" and *3="d" the value
    // is "ab". Without a piece 0 nothing is set.
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      std::string decoded;
      // Only piece 0 carries the charset and language; later ones are just percent-encoded. A
      // piece that fails to decode adds nothing, but the joining goes on.
      if (n == 0 ? Decode2231(it->second, &decoded) : PercentUnescape(it->second, &decoded)) {
        joined += decoded;
      }
    }
    if (valid) (*params)[key] = joined;
  }
  return true;
}

// The last element of a slash-separated path.
std::string BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Reached when the path is empty or all slashes; "a/b/" gives "b".
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// ---- The body -----------------------------------------------------------

// Go's %q of a text, close enough for error messages.
std::string GoQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that the shift by 4 below yields an index from 0 to 15 for bytes above 0x7f
    // too.
    unsigned char c = s[i];
    if (c >= 0x80) {
      char32_t rune;
      // A multi-byte character is copied whole; a byte that doesn't begin one falls through and is
      // written as \x and two hex digits.
      if (size_t n = core::DecodeUtf8(s.substr(i), &rune); n > 1) {
        out.append(s.substr(i, n));
        i += n - 1;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string_view SkipLwsp(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

// A text shorter than the prefix gives false. Called with the arguments swapped, it tells whether
// the bytes so far could still grow into the boundary.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A line without its line end: "\n", then one "\r" before it.
std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

std::string_view TrimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a boundary at `at` ends the data, told by what follows it; kMore
// when only the next bytes can tell.
enum class Follows { kYes, kNo, kMore };

// With the boundary "b", "--b" counts before a blank, a line end or "--", but "--bc" is plain
// data. A single '-' at the end of the buffer could still become "--", hence kMore there.
Follows BoundaryFollows(std::string_view buf, size_t at, bool eof) {
  if (at == buf.size()) return eof ? Follows::kYes : Follows::kMore;
  const char c = buf[at];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return Follows::kYes;
  if (c != '-') return Follows::kNo;
  if (at + 1 == buf.size()) return eof ? Follows::kNo : Follows::kMore;
  return buf[at + 1] == '-' ? Follows::kYes : Follows::kNo;
}

// Collects the parts of one contiguous body as views into it.
class Collector : public MultipartReceiver {
 public:
  explicit Collector(std::vector<MultipartPart>* parts) : parts_(parts) {}
  void OnPart(const MultipartPart& part) override { parts_->push_back(part); }
  void OnData(std::string_view bytes) override {
    // Relies on OnPart having come before the first data, so that there is a last element.
    std::string_view& d = parts_->back().data;
    if (d.empty()) {
      // The first bytes replace the empty view from OnPart; later ones extend it when they follow
      // directly in memory.
      d = bytes;
    } else if (d.data() + d.size() == bytes.data()) {
      d = std::string_view(d.data(), d.size() + bytes.size());
    } else {
      split_ = true;  // a stream fed once hands each part's data as one view
    }
  }
  void OnPartEnd() override {}
  bool split() const { return split_; }

 private:
  std::vector<MultipartPart>* parts_;
  bool split_ = false;
};

size_t FindWithMemmem(std::string_view hay, std::string_view needle) {
  const void* hit = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
}

#if defined(__x86_64__)
// Wojciech Mula's generic SIMD search: the places where both the first and
// the last byte of the needle match, 32 at a time, each then compared whole.
__attribute__((target("avx2"))) size_t FindAvx2(std::string_view hay, std::string_view needle) {
  // Needs k >= 2: the comparison below covers the k - 2 bytes between first and last, and that
  // count would wrap around for a single byte. FindDelimiter sees to this.
  const size_t k = needle.size();
  const char* h = hay.data();
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  size_t i = 0;
  // Places i .. i+31 need bytes up to i+31+k-1.
  for (; i + 32 + k - 1 <= hay.size(); i += 32) {
    // `a` holds the bytes where a match could begin and `b` those where it would end, so bit j of
    // the mask stands for a candidate at i + j.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + k - 1));
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      // The lowest set bit is taken first, so the earliest match is the one returned; `mask &=
      // mask - 1` then clears that bit.
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, k - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
  // Fewer than 32 places are left. With 100 bytes and k = 10 the loop handles i = 0 and 32, stops
  // at 64 (64 + 41 > 100), and the last 36 bytes are searched here, the result shifted back by i.
  const size_t rest = FindWithMemmem(hay.substr(i), needle);
  return rest == std::string_view::npos ? rest : i + rest;
}
#endif

}  // namespace

size_t FindDelimiter(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return std::string_view::npos;
#if defined(__x86_64__)
  // Asked once per process. FindAvx2 is compiled for AVX2 whatever the rest of the build targets,
  // so it may be called only after this check.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && needle.size() >= 2) return FindAvx2(haystack, needle);
#endif
  return FindWithMemmem(haystack, needle);
}

// The reader's state between pieces of the body. Each phase reads from `buf`
// at *pos and answers true once it has moved to another phase, false when
// it needs the next bytes (*pos: the first byte it could not use yet, kept
// for the next piece). At the end of the body every phase decides.
struct MultipartStream::State {
  enum class Phase { kLine, kHeaders, kData, kDone, kFailed };

  explicit State(MultipartReceiver* r) : receiver(r) {}

  MultipartReceiver* receiver;
  Phase phase = Phase::kLine;
  std::string dash_boundary;
  std::string dash_boundary_dash;
  std::string nl = "\r\n";
  // What ends a part's data, line end included; it has to change together with `nl`.
  std::string nl_dash_boundary;
  bool first = true;             // no part read yet: lines are the preamble
  bool expect_new_part = false;  // the last part's data ended at a line end
  bool skip_line = false;        // the preamble line being read is no boundary line
  // Parts ended so far, held against the limit before another one starts.
  size_t parts = 0;
  // The part being read.
  MultipartPart part;
  bool data_fresh = false;  // no data byte read: the part may be empty
  size_t header_bytes = 0;
  bool header_started = false;
  bool peek_fold = false;        // the next line may continue the header before it
  bool in_continuation = false;  // reading a folded line, its leading blanks skipped
  // The header being gathered, folded lines joined. It is applied only when the next line turns
  // out not to continue it.
  std::string kv;
  bool have_kv = false;
  std::optional<std::string> disposition;
  std::optional<std::string> content_type;
  std::string carry;  // bytes kept for the next piece
  std::string error;

  // Returns true, as for any change of phase, so that a phase can return it directly; Process then
  // goes round once more and stops at kFailed.
  bool Fail(std::string text) {
    error = std::move(text);
    phase = Phase::kFailed;
    return true;
  }

  // Returns how many bytes of `buf` are used up; the caller keeps the rest and passes it again in
  // front of the next piece. Once done or failed, everything counts as used, so whatever follows
  // the final boundary is dropped.
  size_t Process(std::string_view buf, bool eof) {
    size_t pos = 0;
    while (true) {
      bool moved = false;
      switch (phase) {
        case Phase::kDone:
        case Phase::kFailed:
          return buf.size();
        case Phase::kLine:
          moved = Line(buf, &pos, eof);
          break;
        case Phase::kHeaders:
          moved = Headers(buf, &pos, eof);
          break;
        case Phase::kData:
          moved = Data(buf, &pos, eof);
          break;
      }
      if (!moved) return pos;
    }
  }

  // Blanks may stand between the boundary and the line end: "--b \r\n" matches, "--bc\r\n"
  // doesn't. The call can change `nl`, so it is more than a test.
  bool IsBoundaryDelimiterLine(std::string_view line) {
    if (!StartsWith(line, dash_boundary)) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary.size()));
    // A first boundary line with a bare LF switches to LF line ends.
    if (first && rest == "\n") {
      // From here on boundary lines have to end in a bare LF, and data ends at "\n--b" instead of
      // "\r\n--b". After the first part the choice is fixed, because `first` is false.
      nl = "\n";
      nl_dash_boundary = "\n" + dash_boundary;
    }
    return rest == nl;
  }

  bool IsFinalBoundary(std::string_view line) const {
    if (!StartsWith(line, dash_boundary_dash)) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary_dash.size()));
    // The empty case is a body that stops right after the closing "--", without a line end.
    return rest.empty() || rest == nl;
  }

  // One line of the preamble, or the boundary line after a part.
  bool Line(std::string_view buf, size_t* pos, bool eof) {
    if (skip_line) {
      const size_t eol = buf.find('\n', *pos);
      // Dropping the bytes as they come keeps a long preamble line from piling up in `carry`.
      if (eol == std::string_view::npos) {
        if (eof) return Fail("multipart: NextPart: EOF");
        *pos = buf.size();
        return false;
      }
      *pos = eol + 1;
      skip_line = false;
      return true;
    }
    const size_t eol = buf.find('\n', *pos);
    if (eol == std::string_view::npos) {
      std::string_view rest = buf.substr(*pos);
      if (eof) {
        if (IsFinalBoundary(rest)) {
          phase = Phase::kDone;
          return true;
        }
        return Fail("multipart: NextPart: EOF");
      }
      // A preamble line that cannot be a boundary line is not kept.
      if (first && !StartsWith(rest, dash_boundary) && !StartsWith(dash_boundary, rest)) {
        // A line that begins like the boundary, or is still a prefix of it, is left at *pos
        // instead and read again from its start with the next piece.
        skip_line = true;
        *pos = buf.size();
      }
      return false;
    }
    std::string_view line = buf.substr(*pos, eol + 1 - *pos);
    *pos = eol + 1;
    if (IsBoundaryDelimiterLine(line)) {
      // `parts` counts finished parts, so exactly kMaxMultipartParts are let through and the next
      // boundary line fails.
      if (parts == kMaxMultipartParts) return Fail("multipart: message too large");
      StartHeaders();
      return true;
    }
    if (IsFinalBoundary(line)) {
      phase = Phase::kDone;
      return true;
    }
    // Set when the last part's data ended at a line end and a boundary; after an empty part the
    // message below is used instead.
    if (expect_new_part) return Fail("multipart: expecting a new Part; got line " + GoQuote(line));
    if (first) return true;  // preamble
    return Fail("multipart: unexpected line in Next(): " + GoQuote(line));
  }

  // Resets what belongs to one part. The line end in use, `first` and the part count carry over.
  void StartHeaders() {
    phase = Phase::kHeaders;
    part = MultipartPart{};
    header_bytes = 0;
    header_started = false;
    peek_fold = false;
    in_continuation = false;
    kv.clear();
    have_kv = false;
    disposition.reset();
    content_type.reset();
  }

  // A part's headers. As in Go's reader, a body that ends inside them ends
  // the form: the parts before are answered.
  bool Headers(std::string_view buf, size_t* pos, bool eof) {
    // Each pass takes one line. Progress is kept in members, so a piece may end anywhere, even
    // between a header and its folded line, and the next call resumes there.
    const size_t size = buf.size();
    while (true) {
      if (peek_fold) {
        if (*pos == size) {
          if (!eof) return false;
          phase = Phase::kDone;
          return true;
        }
        peek_fold = false;
        // One byte decides: a blank at the start of a line means that it continues the header
        // before it.
        in_continuation = IsBlank(buf[*pos]);
      }
      if (in_continuation) {
        while (*pos < size && IsBlank(buf[*pos])) {
          // These blanks are consumed here and won't be part of `line` below, so they are counted
          // towards the limit now.
          ++*pos;
          ++header_bytes;
        }
        if (*pos == size) {
          if (!eof) return false;
          phase = Phase::kDone;
          return true;
        }
      }
      const size_t eol = buf.find('\n', *pos);
      if (eol == std::string_view::npos) {
        std::string_view partial = buf.substr(*pos);
        // Checking the unfinished line too bounds what `carry` can hold for a header without a
        // line end. Its bytes are added to header_bytes only once the line is complete.
        const bool over = header_bytes + partial.size() > kMaxPartHeaderBytes;
        if (!eof) {
          if (!partial.empty() && over) return Fail("multipart: message too large");
          return false;
        }
        if (!partial.empty()) {
          if (over) return Fail("multipart: message too large");
          // An unfinished last line that couldn't be a header fails the form instead of ending it
          // quietly.
          if (!header_started && IsBlank(partial[0])) {
            return Fail("malformed MIME header initial line: " + std::string(partial));
          }
          if (!in_continuation && partial.find(':') == std::string_view::npos) {
            return Fail("malformed MIME header: missing colon: " + GoQuote(partial));
          }
        }
        phase = Phase::kDone;
        return true;
      }
      std::string_view line = buf.substr(*pos, eol + 1 - *pos);
      *pos = eol + 1;
      header_bytes += line.size();
      if (header_bytes > kMaxPartHeaderBytes) return Fail("multipart: message too large");
      const std::string_view text = StripLineEnd(line);
      // A leading blank on the first line would continue a header that doesn't exist.
      if (!header_started && IsBlank(line[0])) {
        return Fail("malformed MIME header initial line: " + std::string(text));
      }
      header_started = true;
      if (in_continuation) {
        // The line break and its surrounding blanks become one space: "form-data;" followed by a
        // line with a tab and name="a" reads as form-data; name="a".
        kv += ' ';
        kv += TrimHeaderSpace(text);
        in_continuation = false;
        peek_fold = true;
        continue;
      }
      if (have_kv) {
        // This line starts a new header or ends the block, so the one gathered before it is
        // complete. It has to be applied before the empty-line test, or the last header would be
        // lost.
        ApplyHeader();
        have_kv = false;
      }
      if (text.empty()) {
        // An empty view that still points into the buffer, so an empty part also knows its place.
        EndHeaders(buf.substr(*pos, 0));
        return true;
      }
      if (text.find(':') == std::string_view::npos) {
        return Fail("malformed MIME header: missing colon: " + GoQuote(text));
      }
      // Copied, because the buffer may be gone by the time the next piece shows whether a folded
      // line follows.
      kv = std::string(TrimHeaderSpace(text));
      have_kv = true;
      peek_fold = true;
    }
  }

  void ApplyHeader() {
    // The colon is there: Headers refuses a line without one before storing it.
    const size_t colon = kv.find(':');
    std::string_view key = std::string_view(kv).substr(0, colon);
    std::string_view value = SkipLwsp(std::string_view(kv).substr(colon + 1));
    if (EqualsIgnoreCase(key, "Content-Disposition")) {
      // The first header of a name counts; repeats are ignored.
      if (!disposition) disposition = std::string(value);
    } else if (EqualsIgnoreCase(key, "Content-Type")) {
      if (!content_type) content_type = std::string(value);
    }
  }

  // `at`: where the data begins, an empty view.
  void EndHeaders(std::string_view at) {
    part.data = at;
    if (content_type) part.content_type = *content_type;
    if (disposition) {
      std::string kind;
      Params params;
      // With a missing or unparsable disposition the part is still handed on, its name and file
      // name left as StartHeaders set them.
      if (ParseMediaType(*disposition, &kind, &params)) {
        if (kind == "form-data") part.name = params["name"];
        // Directories sent along are cut off at slashes: "a/b.txt" becomes "b.txt".
        if (!params["filename"].empty()) part.filename = BaseName(params["filename"]);
      }
    }
    phase = Phase::kData;
    data_fresh = true;
    receiver->OnPart(part);
  }

  void Emit(std::string_view bytes) {
    if (!bytes.empty()) receiver->OnData(bytes);
  }

  // `after_newline` tells whether a line end stood before the boundary; it only selects the error
  // text if the line that follows is no boundary line.
  void EndPart(bool after_newline) {
    receiver->OnPartEnd();
    ++parts;
    first = false;
    expect_new_part = after_newline;
    phase = Phase::kLine;
  }

  // A part's data, up to a line end followed by a boundary.
  bool Data(std::string_view buf, size_t* pos, bool eof) {
    const size_t size = buf.size();
    if (data_fresh) {
      // Data that begins with the boundary: an empty part.
      std::string_view rest = buf.substr(*pos);
      // Too few bytes to tell an empty part from data that merely starts alike, so nothing is
      // emitted yet.
      if (!eof && rest.size() < dash_boundary.size() && StartsWith(dash_boundary, rest)) return false;
      if (StartsWith(rest, dash_boundary)) {
        const Follows f = BoundaryFollows(buf, *pos + dash_boundary.size(), eof);
        if (f == Follows::kMore) return false;
        if (f == Follows::kYes) {
          // *pos stays at the boundary, because the line phase has to read that line itself.
          EndPart(false);
          return true;
        }
      }
      data_fresh = false;
    }
    const std::string& delim = nl_dash_boundary;
    // `from` is where the search goes on, *pos where the data not yet emitted begins.
    size_t from = *pos;
    while (from < size) {
      const size_t found = FindDelimiter(buf.substr(from), delim);
      if (found == std::string_view::npos) break;
      const size_t at = from + found;
      const Follows f = BoundaryFollows(buf, at + delim.size(), eof);
      if (f == Follows::kNo) {
        // Only the search moves on. The bytes of the false match lie behind *pos and go out as
        // data with the next Emit.
        from = at + delim.size();
        continue;
      }
      // For "abc\r\n--b\r\n" the delimiter is at 3: "abc" is emitted and *pos becomes 5, so the
      // line phase starts at "--b". If the next byte is still unknown, the delimiter itself is
      // kept from 3 on and found again at the front.
      Emit(buf.substr(*pos, at - *pos));
      if (f == Follows::kMore) {
        *pos = at;
        return false;
      }
      *pos = at + nl.size();
      EndPart(true);
      return true;
    }
    if (eof) {
      // Only named parts are read through; for an unnamed one the search
      // for the next boundary line fails instead.
      return Fail(part.name.empty() ? "multipart: NextPart: EOF" : "unexpected EOF");
    }
    // A tail that may begin a delimiter waits for the next bytes. The
    // delimiter's first byte (a line end) occurs in it only there, so one
    // such tail at most.
    size_t keep = size;
    // With the delimiter "\r\n--b" at most 4 bytes are looked at: a buffer ending in "xyz\r\n-"
    // emits "xyz" and keeps the last 3. Starting no earlier than `from` leaves out a false match
    // already ruled out.
    for (size_t p = std::max(from, size - std::min(size, delim.size() - 1)); p < size; ++p) {
      if (buf[p] == delim[0] && StartsWith(delim, buf.substr(p))) {
        keep = p;
        break;
      }
    }
    Emit(buf.substr(*pos, keep - *pos));
    *pos = keep;
    return false;
  }
};

MultipartStream::MultipartStream(MultipartReceiver* receiver) : s_(std::make_unique<State>(receiver)) {}

// Defined here because destroying s_ needs the complete State.
MultipartStream::~MultipartStream() = default;

bool MultipartStream::Begin(std::string_view content_type_header, std::string* err) {
  std::string media_type;
  Params params;
  if (!ParseMediaType(content_type_header, &media_type, &params) || media_type != "multipart/form-data") {
    *err = "request Content-Type isn't multipart/form-data";
    return false;
  }
  std::string boundary;
  if (!MultipartBoundary(content_type_header, &boundary)) {
    *err = "no multipart boundary param in Content-Type";
    return false;
  }
  // For the boundary "b" these are "--b", "--b--" and "\r\n--b"; the phases compare with them,
  // which is why no byte may be fed before.
  s_->dash_boundary = "--" + boundary;
  s_->dash_boundary_dash = s_->dash_boundary + "--";
  s_->nl_dash_boundary = "\r\n" + s_->dash_boundary;
  return true;
}

// With nothing kept over, the phases read straight from `bytes` and only the unused tail is
// copied; otherwise the piece is appended to `carry` and read there. Views given to the receiver
// may thus point into `carry`, which changes right after Process, so they hold only during the
// callback unless the body comes in one piece. After the final boundary further bytes are ignored
// and the answer stays true.
bool MultipartStream::Feed(std::string_view bytes) {
  State& s = *s_;
  using Phase = State::Phase;
  if (s.phase == Phase::kFailed) return false;
  if (s.phase == Phase::kDone || bytes.empty()) return true;
  if (s.carry.empty()) {
    const size_t used = s.Process(bytes, false);
    s.carry.assign(bytes.substr(used));
  } else {
    s.carry.append(bytes);
    const size_t used = s.Process(s.carry, false);
    s.carry.erase(0, used);
  }
  return s.phase != Phase::kFailed;
}

// Runs the kept bytes through once more as the end of the body, where a final boundary without a
// line end is accepted. True only if the form was ended; calling it again gives the same answer.
bool MultipartStream::Finish() {
  State& s = *s_;
  using Phase = State::Phase;
  if (s.phase != Phase::kDone && s.phase != Phase::kFailed) s.Process(s.carry, true);
  s.carry.clear();
  return s.phase == Phase::kDone;
}

const std::string& MultipartStream::error() const { return s_->error; }

// Accepts any multipart subtype; Begin is the one that insists on form-data.
bool MultipartBoundary(std::string_view content_type_header, std::string* boundary) {
  std::string media_type;
  Params params;
  if (!ParseMediaType(content_type_header, &media_type, &params)) return false;
  if (!StartsWith(media_type, "multipart/")) return false;
  auto it = params.find("boundary");
  // A line break can't come from a quoted value, but it can from an extended one:
  // boundary*=utf-8''a%0Ab decodes to a text with a line feed, which no single line could match.
  if (it == params.end() || it->second.empty() || it->second.size() > kMaxBoundaryLength ||
      it->second.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  *boundary = it->second;
  return true;
}

// The parts' data are views into `body`, which therefore has to outlive them. This works because
// the body is fed as one piece and so is never copied before its data is handed out.
bool ParseMultipart(std::string_view body, std::string_view content_type_header, std::vector<MultipartPart>* parts,
                    std::string* err) {
  parts->clear();
  Collector collector(parts);
  MultipartStream stream(&collector);
  if (!stream.Begin(content_type_header, err)) return false;
  const bool ok = stream.Feed(body) && stream.Finish();
  if (!ok || collector.split()) {
    *err = ok ? "multipart: NextPart: EOF" : stream.error();
    // A failure leaves no parts behind, not even those read before it.
    parts->clear();
    return false;
  }
  return true;
}

}  // namespace karuv::http
