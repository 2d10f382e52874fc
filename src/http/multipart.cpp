#include "http/multipart.h"

#include <map>
#include <optional>

#include "core/text.h"

namespace karuv::http {

namespace {

// ---- Media types and their parameters (Go's mime.ParseMediaType) -------

bool IsTSpecial(unsigned char c) {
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

bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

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
      out.push_back((*v)[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return PercentUnescape(v.substr(q2 + 1), out);
}

using Params = std::map<std::string, std::string>;

bool ParseMediaType(std::string_view v, std::string* media_type, Params* params) {
  size_t semi = v.find(';');
  std::string base = Lower(Trim(v.substr(0, semi)));
  {
    std::string_view rest = base;
    if (ConsumeToken(&rest).empty()) return false;
    if (!rest.empty()) {
      if (rest[0] != '/') return false;
      rest.remove_prefix(1);
      if (ConsumeToken(&rest).empty() || !rest.empty()) return false;
    }
  }
  *media_type = base;
  params->clear();
  std::map<std::string, Params> continuation;
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    std::string_view rest = v;
    std::string key;
    std::optional<std::string> value;
    if (rest[0] == ';') {
      rest = TrimLeft(rest.substr(1));
      key = Lower(ConsumeToken(&rest));
      rest = TrimLeft(rest);
      if (!key.empty() && !rest.empty() && rest[0] == '=') {
        rest = TrimLeft(rest.substr(1));
        value = ConsumeValue(&rest);
      }
    }
    if (!value) {
      if (Trim(v) == ";") break;  // a trailing semicolon
      return false;
    }
    Params* target = params;
    if (size_t star = key.find('*'); star != std::string::npos) {
      target = &continuation[key.substr(0, star)];
    }
    if (!target->emplace(key, *value).second) return false;  // a repeated name
    v = rest;
  }
  for (auto& [key, pieces] : continuation) {
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      std::string decoded;
      if (Decode2231(it->second, &decoded)) (*params)[key] = decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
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
    unsigned char c = s[i];
    if (c >= 0x80) {
      char32_t rune;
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

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary)
      : body_(body),
        dash_boundary_("--" + std::string(boundary)),
        dash_boundary_dash_(dash_boundary_ + "--"),
        nl_dash_boundary_("\r\n" + dash_boundary_) {}

  bool Parse(std::vector<MultipartPart>* parts, std::string* err) {
    parts->clear();
    size_t pos = 0;
    bool expect_new_part = false;
    bool first = true;
    while (true) {
      // One line of the preamble, or the boundary line after a part.
      size_t eol = body_.find('\n', pos);
      if (eol == std::string_view::npos) {
        if (IsFinalBoundary(body_.substr(pos))) return true;
        *err = "multipart: NextPart: EOF";
        return false;
      }
      std::string_view line = body_.substr(pos, eol + 1 - pos);
      pos = eol + 1;
      if (IsBoundaryDelimiterLine(line, first)) {
        if (parts->size() == kMaxMultipartParts) {
          *err = "multipart: message too large";
          return false;
        }
        MultipartPart part;
        size_t line_start;
        bool after_newline;
        if (!ReadPart(&pos, &part, &line_start, &after_newline, err)) {
          // Go's reader takes a body that ends inside part headers as the
          // end of the form.
          if (*err == "EOF") {
            err->clear();
            return true;
          }
          return false;
        }
        parts->push_back(std::move(part));
        first = false;
        pos = line_start;
        expect_new_part = after_newline;
        continue;
      }
      if (IsFinalBoundary(line)) return true;
      if (expect_new_part) {
        *err = "multipart: expecting a new Part; got line " + GoQuote(line);
        return false;
      }
      if (first) continue;  // preamble
      *err = "multipart: unexpected line in Next(): " + GoQuote(line);
      return false;
    }
  }

 private:
  bool IsBoundaryDelimiterLine(std::string_view line, bool first) {
    if (!StartsWith(line, dash_boundary_)) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary_.size()));
    // A first boundary line with a bare LF switches to LF line ends.
    if (first && rest == "\n") {
      nl_ = "\n";
      nl_dash_boundary_ = "\n" + dash_boundary_;
    }
    return rest == nl_;
  }

  bool IsFinalBoundary(std::string_view line) const {
    if (!StartsWith(line, dash_boundary_dash_)) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary_dash_.size()));
    return rest.empty() || rest == nl_;
  }

  // What follows a boundary prefix at `at`: true when it ends the data.
  bool BoundaryFollows(size_t at) const {
    if (at == body_.size()) return true;
    char c = body_[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && at + 1 < body_.size() && body_[at + 1] == '-';
  }

  // Headers and data of one part starting at *pos. On success `line_start`
  // is where the next boundary line begins; `after_newline` tells whether a
  // line end stood between the data and it.
  bool ReadPart(size_t* pos, MultipartPart* part, size_t* line_start, bool* after_newline,
                std::string* err) {
    if (!ReadHeaders(pos, part, err)) return false;
    size_t start = *pos;
    if (StartsWith(body_.substr(start), dash_boundary_) &&
        BoundaryFollows(start + dash_boundary_.size())) {
      part->data = body_.substr(start, 0);
      *line_start = start;
      *after_newline = false;
      return true;
    }
    size_t from = start;
    while (true) {
      size_t at = body_.find(nl_dash_boundary_, from);
      if (at == std::string_view::npos) {
        // Only named parts are read through; an unnamed one is skipped and
        // the search for the next boundary line fails instead.
        *err = part->name.empty() ? "multipart: NextPart: EOF" : "unexpected EOF";
        return false;
      }
      if (BoundaryFollows(at + nl_dash_boundary_.size())) {
        part->data = body_.substr(start, at - start);
        *line_start = at + nl_.size();
        *after_newline = true;
        return true;
      }
      from = at + nl_dash_boundary_.size();
    }
  }

  // The line at *pos without its line end; false at the end of the body or
  // past the header budget (err set then).
  bool ReadLine(size_t* pos, size_t header_start, std::string_view* line, std::string* err) {
    if (*pos == body_.size()) {
      *err = "EOF";
      return false;
    }
    size_t eol = body_.find('\n', *pos);
    size_t end = eol == std::string_view::npos ? body_.size() : eol + 1;
    if (end - header_start > kMaxPartHeaderBytes) {
      *err = "multipart: message too large";
      return false;
    }
    *line = body_.substr(*pos, end - *pos);
    *pos = end;
    if (!line->empty() && line->back() == '\n') {
      line->remove_suffix(1);
      if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    }
    return true;
  }

  static std::string_view TrimHeaderSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  }

  bool ReadHeaders(size_t* pos, MultipartPart* part, std::string* err) {
    const size_t start = *pos;
    auto folded = [&](size_t at) {
      return at < body_.size() && (body_[at] == ' ' || body_[at] == '\t');
    };
    std::string_view line;
    if (folded(*pos)) {
      if (!ReadLine(pos, start, &line, err)) return false;
      *err = "malformed MIME header initial line: " + std::string(line);
      return false;
    }
    std::optional<std::string> disposition, content_type;
    while (true) {
      if (!ReadLine(pos, start, &line, err)) return false;
      if (line.empty()) break;
      if (line.find(':') == std::string_view::npos) {
        *err = "malformed MIME header: missing colon: " + GoQuote(line);
        return false;
      }
      std::string kv(TrimHeaderSpace(line));
      while (folded(*pos)) {
        while (folded(*pos)) ++*pos;
        if (*pos == body_.size()) break;
        if (!ReadLine(pos, start, &line, err)) return false;
        kv += ' ';
        kv += TrimHeaderSpace(line);
      }
      size_t colon = kv.find(':');
      std::string_view key = std::string_view(kv).substr(0, colon);
      std::string_view value = SkipLwsp(std::string_view(kv).substr(colon + 1));
      if (EqualsIgnoreCase(key, "Content-Disposition")) {
        if (!disposition) disposition = std::string(value);
      } else if (EqualsIgnoreCase(key, "Content-Type")) {
        if (!content_type) content_type = std::string(value);
      }
    }
    if (content_type) part->content_type = *content_type;
    if (disposition) {
      std::string kind;
      Params params;
      if (ParseMediaType(*disposition, &kind, &params)) {
        if (kind == "form-data") part->name = params["name"];
        if (!params["filename"].empty()) part->filename = BaseName(params["filename"]);
      }
    }
    return true;
  }

  std::string_view body_;
  std::string dash_boundary_;
  std::string dash_boundary_dash_;
  std::string nl_ = "\r\n";
  std::string nl_dash_boundary_;
};

}  // namespace

bool MultipartBoundary(std::string_view content_type_header, std::string* boundary) {
  std::string media_type;
  Params params;
  if (!ParseMediaType(content_type_header, &media_type, &params)) return false;
  if (!StartsWith(media_type, "multipart/")) return false;
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > kMaxBoundaryLength ||
      it->second.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  *boundary = it->second;
  return true;
}

bool ParseMultipart(std::string_view body, std::string_view content_type_header,
                    std::vector<MultipartPart>* parts, std::string* err) {
  parts->clear();
  std::string media_type;
  Params params;
  if (!ParseMediaType(content_type_header, &media_type, &params) ||
      media_type != "multipart/form-data") {
    *err = "request Content-Type isn't multipart/form-data";
    return false;
  }
  std::string boundary;
  if (!MultipartBoundary(content_type_header, &boundary)) {
    *err = "no multipart boundary param in Content-Type";
    return false;
  }
  Reader reader(body, boundary);
  if (!reader.Parse(parts, err)) {
    parts->clear();
    return false;
  }
  return true;
}

}  // namespace karuv::http
