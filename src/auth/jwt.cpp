#include "auth/jwt.h"

#include <locale.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/json.h"
#include "core/text.h"

// Refusal texts reach clients, and they are those of Go's jwt library
// (version 3): decoding below follows that library, Go's encoding/base64 and
// encoding/json error for error.

namespace karuv::auth {

namespace {

// {"alg":"HS256","typ":"JWT"}
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
constexpr size_t kMaxNestingDepth = 10000;

// ---- Base64 -----------------------------------------------------------

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string RawUrlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
    out.push_back(kUrlAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kUrlAlphabet[(v >> 6) & 63]);
  }
  return out;
}

int UrlValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string CorruptInput(size_t at) {
  return "illegal base64 data at input byte " + std::to_string(at);
}

// One quantum of Go's padded, non-strict decoder; CR and LF are skipped.
// False with `err` set on bad input.
bool DecodeQuantum(std::string_view src, size_t* si_io, std::string* out, std::string* err) {
  size_t si = *si_io;
  int dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        *si_io = si;
        return true;
      }
      // Padding is mandatory for this alphabet.
      *err = CorruptInput(si - j);
      return false;
    }
    unsigned char in = src[si++];
    int v = UrlValue(in);
    if (v >= 0) {
      dbuf[j] = v;
      continue;
    }
    if (in == '\n' || in == '\r') {
      --j;
      continue;
    }
    if (in != '=') {
      *err = CorruptInput(si - 1);
      return false;
    }
    if (j == 0 || j == 1) {
      *err = CorruptInput(si - 1);
      return false;
    }
    if (j == 2) {
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si == src.size()) {
        *err = CorruptInput(src.size());
        return false;
      }
      if (src[si] != '=') {
        *err = CorruptInput(si - 1);
        return false;
      }
      ++si;
    }
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
    if (si < src.size()) {
      // The bytes of this quantum still count; the trailing garbage fails.
      *err = CorruptInput(si);
    }
    dlen = j;
    break;
  }
  uint32_t val = (uint32_t(dbuf[0]) << 18) | (uint32_t(dbuf[1]) << 12) | (uint32_t(dbuf[2]) << 6) |
                 uint32_t(dbuf[3]);
  out->push_back(char(val >> 16));
  if (dlen >= 3) out->push_back(char(val >> 8));
  if (dlen == 4) out->push_back(char(val));
  *si_io = si;
  return err->empty();
}

// A token segment: padding is added when missing, then decoded as padded
// URL-safe Base64.
bool DecodeSegment(std::string_view seg, std::string* out, std::string* err) {
  std::string padded(seg);
  if (size_t r = padded.size() % 4; r > 0) padded.append(4 - r, '=');
  out->clear();
  err->clear();
  size_t si = 0;
  while (si < padded.size()) {
    if (!DecodeQuantum(padded, &si, out, err)) return false;
  }
  return true;
}

// ---- JSON -------------------------------------------------------------

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static const char kHex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else if (c < 0x80) {
        s += char(c);
      } else if (c < 0xa1 || c == 0xad) {
        // The byte is read as the code point U+0080..U+00FF; these are not
        // printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else {
        s += char(0xc0 | (c >> 6));
        s += char(0x80 | (c & 0x3f));
      }
  }
  s += "'";
  return s;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The syntax scanner of Go's encoding/json, state for state, so that the
// first bad byte gives the same text.
class Scanner {
 public:
  enum Op { kContinue, kEndObject, kEndArray, kEnd, kError };

  Op Step(unsigned char c) {
    switch (state_) {
      case kBeginValueOrEmpty:
        if (IsSpace(c)) return kContinue;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case kBeginValue:
        return BeginValue(c);
      case kBeginStringOrEmpty:
        if (IsSpace(c)) return kContinue;
        if (c == '}') {
          stack_.back() = kObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case kBeginString:
        return BeginString(c);
      case kEndValue:
        return EndValue(c);
      case kEndTop:
        return EndTop(c);
      case kInString:
        if (c == '"') {
          state_ = kEndValue;
          return kContinue;
        }
        if (c == '\\') {
          state_ = kInStringEsc;
          return kContinue;
        }
        if (c < 0x20) return Error(c, "in string literal");
        return kContinue;
      case kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = kInString;
            return kContinue;
          case 'u':
            state_ = kU0;
            return kContinue;
        }
        return Error(c, "in string escape code");
      case kU0:
      case kU1:
      case kU2:
      case kU3:
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
          state_ = state_ == kU3 ? kInString : State(state_ + 1);
          return kContinue;
        }
        return Error(c, "in \\u hexadecimal character escape");
      case kNeg:
        if (c == '0') {
          state_ = kZero;
          return kContinue;
        }
        if (c >= '1' && c <= '9') {
          state_ = kOne;
          return kContinue;
        }
        return Error(c, "in numeric literal");
      case kOne:
        if (c >= '0' && c <= '9') return kContinue;
        return Zero(c);
      case kZero:
        return Zero(c);
      case kDot:
        if (c >= '0' && c <= '9') {
          state_ = kDot0;
          return kContinue;
        }
        return Error(c, "after decimal point in numeric literal");
      case kDot0:
        if (c >= '0' && c <= '9') return kContinue;
        if (c == 'e' || c == 'E') {
          state_ = kE;
          return kContinue;
        }
        return EndValue(c);
      case kE:
        if (c == '+' || c == '-') {
          state_ = kESign;
          return kContinue;
        }
        return ESign(c);
      case kESign:
        return ESign(c);
      case kE0:
        if (c >= '0' && c <= '9') return kContinue;
        return EndValue(c);
      case kLiteral:
        if (c == literal_[literal_pos_]) {
          if (++literal_pos_ == literal_.size()) state_ = kEndValue;
          return kContinue;
        }
        return Error(c, "in literal " + std::string(literal_) + " (expecting '" +
                            literal_[literal_pos_] + "')");
      case kFailed:
        return kError;
    }
    return kError;
  }

  // Feeds the blank that Go's end-of-input handling feeds; true when the
  // top-level value is complete.
  bool FinishedAtEof() {
    if (!err_.empty()) return false;
    if (end_top_) return true;
    Step(' ');
    return end_top_ && err_.empty();
  }

  bool end_top() const { return end_top_; }
  bool stack_empty() const { return stack_.empty(); }
  const std::string& err() const { return err_; }

 private:
  enum State {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kU0,
    kU1,
    kU2,
    kU3,
    kNeg,
    kOne,
    kZero,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kLiteral,
    kFailed
  };
  enum Parse { kObjectKey, kObjectValue, kArrayValue };

  Op Error(unsigned char c, const std::string& context) {
    state_ = kFailed;
    err_ = "invalid character " + QuoteChar(c) + " " + context;
    return kError;
  }

  Op Push(unsigned char c, Parse p) {
    stack_.push_back(p);
    if (stack_.size() <= kMaxNestingDepth) return kContinue;
    return Error(c, "exceeded max depth");
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return kContinue;
    switch (c) {
      case '{':
        state_ = kBeginStringOrEmpty;
        return Push(c, kObjectKey);
      case '[':
        state_ = kBeginValueOrEmpty;
        return Push(c, kArrayValue);
      case '"':
        state_ = kInString;
        return kContinue;
      case '-':
        state_ = kNeg;
        return kContinue;
      case '0':
        state_ = kZero;
        return kContinue;
      case 't':
        return BeginLiteral("true");
      case 'f':
        return BeginLiteral("false");
      case 'n':
        return BeginLiteral("null");
    }
    if (c >= '1' && c <= '9') {
      state_ = kOne;
      return kContinue;
    }
    return Error(c, "looking for beginning of value");
  }

  Op BeginLiteral(std::string_view word) {
    literal_ = word;
    literal_pos_ = 1;
    state_ = kLiteral;
    return kContinue;
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return kContinue;
    if (c == '"') {
      state_ = kInString;
      return kContinue;
    }
    return Error(c, "looking for beginning of object key string");
  }

  Op EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      state_ = kEndValue;
      return kContinue;
    }
    switch (stack_.back()) {
      case kObjectKey:
        if (c == ':') {
          stack_.back() = kObjectValue;
          state_ = kBeginValue;
          return kContinue;
        }
        return Error(c, "after object key");
      case kObjectValue:
        if (c == ',') {
          stack_.back() = kObjectKey;
          state_ = kBeginString;
          return kContinue;
        }
        if (c == '}') {
          Pop();
          return kEndObject;
        }
        return Error(c, "after object key:value pair");
      case kArrayValue:
        if (c == ',') {
          state_ = kBeginValue;
          return kContinue;
        }
        if (c == ']') {
          Pop();
          return kEndArray;
        }
        return Error(c, "after array element");
    }
    return Error(c, "");
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = kEndTop;
      end_top_ = true;
    } else {
      state_ = kEndValue;
    }
  }

  Op EndTop(unsigned char c) {
    // The complaint about a trailing byte is kept for the next step, as Go does.
    if (!IsSpace(c)) {
      state_ = kFailed;
      err_ = "invalid character " + QuoteChar(c) + " after top-level value";
    }
    return kEnd;
  }

  Op Zero(unsigned char c) {
    if (c == '.') {
      state_ = kDot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      state_ = kE;
      return kContinue;
    }
    return EndValue(c);
  }

  Op ESign(unsigned char c) {
    if (c >= '0' && c <= '9') {
      state_ = kE0;
      return kContinue;
    }
    return Error(c, "in exponent of numeric literal");
  }

  State state_ = kBeginValue;
  std::vector<Parse> stack_;
  std::string_view literal_;
  size_t literal_pos_ = 0;
  bool end_top_ = false;
  std::string err_;
};

// Syntax check of a whole document (json.Unmarshal).
bool CheckValid(std::string_view data, std::string* err) {
  Scanner s;
  for (unsigned char c : data) {
    if (s.Step(c) == Scanner::kError) {
      *err = s.err();
      return false;
    }
  }
  if (!s.FinishedAtEof()) {
    *err = s.err().empty() ? "unexpected end of JSON input" : s.err();
    return false;
  }
  return true;
}

// Scans the first value of a stream (json.Decoder); `end` is where it stops.
bool ScanFirstValue(std::string_view data, size_t* end, std::string* err) {
  Scanner s;
  for (size_t i = 0; i < data.size(); ++i) {
    switch (s.Step(static_cast<unsigned char>(data[i]))) {
      case Scanner::kEnd:
        *end = i;
        return true;
      case Scanner::kEndObject:
      case Scanner::kEndArray:
        if (s.stack_empty()) {
          *end = i + 1;
          return true;
        }
        break;
      case Scanner::kError:
        *err = s.err();
        return false;
      case Scanner::kContinue:
        break;
    }
  }
  if (s.FinishedAtEof()) {
    *end = data.size();
    return true;
  }
  bool blank = true;
  for (unsigned char c : data) blank = blank && IsSpace(c);
  *err = blank ? "EOF" : "unexpected EOF";
  return false;
}

int Hex4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Builds the value of a syntactically valid document the way Go decodes it
// into a map: texts with invalid UTF-8 or lone surrogates get U+FFFD, a later
// duplicate key wins.
class Builder {
 public:
  explicit Builder(std::string_view data) : s_(data) {}

  // Reads the string token at pos_ (opening quote).
  std::string String() {
    std::string out;
    ++pos_;
    while (s_[pos_] != '"') {
      unsigned char c = s_[pos_];
      if (c == '\\') {
        char e = s_[pos_ + 1];
        switch (e) {
          case 'b':
            out.push_back('\b');
            pos_ += 2;
            continue;
          case 'f':
            out.push_back('\f');
            pos_ += 2;
            continue;
          case 'n':
            out.push_back('\n');
            pos_ += 2;
            continue;
          case 'r':
            out.push_back('\r');
            pos_ += 2;
            continue;
          case 't':
            out.push_back('\t');
            pos_ += 2;
            continue;
          case 'u': {
            char32_t r = Hex4(s_, pos_);
            pos_ += 6;
            if (r >= 0xd800 && r < 0xe000) {
              int r2 = Hex4(s_, pos_);
              if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
                r = 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00);
                pos_ += 6;
              } else {
                r = 0xfffd;
              }
            }
            core::AppendUtf8(out, r);
            continue;
          }
          default:
            out.push_back(e);
            pos_ += 2;
            continue;
        }
      }
      char32_t r;
      size_t n = core::DecodeUtf8(s_.substr(pos_), &r);
      if (r == 0xfffd && n == 1) {
        core::AppendUtf8(out, r);
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
    ++pos_;
    return out;
  }

  boost::json::value Number() {
    size_t start = pos_;
    bool integral = true;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '.' || c == 'e' || c == 'E') {
        integral = false;
      } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
        break;
      }
      ++pos_;
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    std::string text(lit);
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    double d = strtod_l(text.c_str(), nullptr, c_locale);
    if (std::isinf(d) && first_error_.empty()) {
      first_error_ = "json: cannot unmarshal number " + text + " into Go value of type float64";
    }
    if (integral) {
      int64_t i;
      if (auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i); r.ec == std::errc()) {
        return boost::json::value(i);
      }
      uint64_t u;
      if (auto r = std::from_chars(lit.data(), lit.data() + lit.size(), u); r.ec == std::errc()) {
        return boost::json::value(u);
      }
    }
    return boost::json::value(d);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // The document's top-level value; only called on valid input.
  boost::json::value Build() {
    struct Frame {
      boost::json::value v;
      std::string key;
      bool need_key = false;
    };
    std::vector<Frame> stack;
    boost::json::value top;
    bool have = false;
    auto attach = [&](boost::json::value v) {
      if (stack.empty()) {
        top = std::move(v);
        have = true;
      } else if (stack.back().v.is_object()) {
        stack.back().v.as_object()[stack.back().key] = std::move(v);
      } else {
        stack.back().v.as_array().push_back(std::move(v));
      }
    };
    while (!have) {
      SkipSpace();
      char c = s_[pos_];
      if (!stack.empty() && stack.back().need_key && c == '"') {
        stack.back().key = String();
        stack.back().need_key = false;
        SkipSpace();
        ++pos_;  // ':'
        continue;
      }
      switch (c) {
        case ',':
          ++pos_;
          if (stack.back().v.is_object()) stack.back().need_key = true;
          break;
        case '{':
          ++pos_;
          stack.push_back({boost::json::object(), {}, true});
          break;
        case '[':
          ++pos_;
          stack.push_back({boost::json::array(), {}, false});
          break;
        case '}':
        case ']': {
          ++pos_;
          boost::json::value v = std::move(stack.back().v);
          stack.pop_back();
          attach(std::move(v));
          break;
        }
        case '"':
          attach(boost::json::string(String()));
          break;
        case 't':
          pos_ += 4;
          attach(true);
          break;
        case 'f':
          pos_ += 5;
          attach(false);
          break;
        case 'n':
          pos_ += 4;
          attach(nullptr);
          break;
        default:
          attach(Number());
      }
    }
    return top;
  }

  const std::string& first_error() const { return first_error_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::string first_error_;
};

std::string KindName(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsSpace(data[i])) ++i;
  switch (data[i]) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

// Decodes a valid document into a map typed `type_name`. `is_null` tells a
// top-level null (the map is then left nil by Go).
bool DecodeMap(std::string_view data, std::string_view type_name, boost::json::object* out,
               bool* is_null, std::string* err) {
  size_t i = 0;
  while (i < data.size() && IsSpace(data[i])) ++i;
  *is_null = data[i] == 'n';
  if (*is_null) {
    out->clear();
    return true;
  }
  if (data[i] != '{') {
    *err = "json: cannot unmarshal " + KindName(data) + " into Go value of type " +
           std::string(type_name);
    return false;
  }
  Builder b(data.substr(i));
  boost::json::value v = b.Build();
  if (!b.first_error().empty()) {
    *err = b.first_error();
    return false;
  }
  *out = std::move(v.as_object());
  return true;
}

// ---- Claims -----------------------------------------------------------

// Go turns the float64 of a claim into int64; out-of-range values give the
// x86-64 answer (the smallest int64) instead of undefined behaviour.
int64_t ClaimSeconds(const boost::json::value& v) {
  double d = v.to_number<double>();
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

// The last failing check names the failure, as in the Go library.
std::string ClaimsError(const boost::json::object& claims, int64_t now) {
  std::string err;
  auto seconds = [&](std::string_view key, int64_t* out) {
    auto it = claims.find(key);
    if (it == claims.end() || !it->value().is_number()) return false;
    *out = ClaimSeconds(it->value());
    return *out != 0;
  };
  int64_t v;
  if (seconds("exp", &v) && now > v) err = "Token is expired";
  if (seconds("iat", &v) && now < v) err = "Token used before issued";
  if (seconds("nbf", &v) && now < v) err = "Token is not valid yet";
  return err;
}

bool KnownAlgorithm(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                "RS512", "ES256", "ES384", "ES512", "PS256",
                                                "PS384", "PS512", "none"};
  for (std::string_view k : kKnown) {
    if (alg == k) return true;
  }
  return false;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

std::string GenerateToken(std::string_view uid, std::string_view fzid, std::string_view key,
                          int64_t now, int64_t timeout, int64_t* exp) {
  if (key.empty()) return "";
  int64_t expires = now + timeout;
  boost::json::object claims;
  claims["exp"] = expires;
  claims["fzid"] = fzid;
  claims["id"] = uid;
  claims["orig_iat"] = now;
  std::string token(kHeaderSegment);
  token.push_back('.');
  token += RawUrlEncode(core::JsonEncodeSorted(claims));
  std::string mac = Hmac(key, token);
  token.push_back('.');
  token += RawUrlEncode(mac);
  if (exp != nullptr) *exp = expires;
  return token;
}

bool ParseToken(std::string_view token, std::string_view key, int64_t now,
                boost::json::object* claims, std::string* err) {
  if (key.empty()) {
    *err = "secret key is required";
    return false;
  }
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    *err = "token contains an invalid number of segments";
    return false;
  }
  std::string_view header_seg = token.substr(0, dot1);
  std::string_view claims_seg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_seg = token.substr(dot2 + 1);

  std::string bytes;
  if (!DecodeSegment(header_seg, &bytes, err)) {
    std::string head(token.substr(0, 7));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "bearer ") *err = "tokenstring should not contain 'bearer '";
    return false;
  }
  if (!CheckValid(bytes, err)) return false;
  boost::json::object header;
  bool header_null = false;
  if (!DecodeMap(bytes, "map[string]interface {}", &header, &header_null, err)) return false;

  if (!DecodeSegment(claims_seg, &bytes, err)) return false;
  size_t end = 0;
  if (!ScanFirstValue(bytes, &end, err)) return false;
  boost::json::object parsed;
  bool claims_null = false;
  if (!DecodeMap(std::string_view(bytes).substr(0, end), "jwt.MapClaims", &parsed, &claims_null,
                 err)) {
    return false;
  }

  auto alg = header.find("alg");
  if (header_null || alg == header.end() || !alg->value().is_string()) {
    *err = "signing method (alg) is unspecified.";
    return false;
  }
  std::string_view alg_name = alg->value().get_string();
  if (!KnownAlgorithm(alg_name)) {
    *err = "signing method (alg) is unavailable.";
    return false;
  }
  if (alg_name != "HS256") {
    *err = "invalid signing algorithm";
    return false;
  }

  std::string claims_err = ClaimsError(parsed, now);

  std::string sig;
  if (!DecodeSegment(sig_seg, &sig, err)) return false;
  std::string mac = Hmac(key, token.substr(0, dot2));
  if (sig.size() != mac.size() || CRYPTO_memcmp(sig.data(), mac.data(), mac.size()) != 0) {
    *err = "signature is invalid";
    return false;
  }
  if (!claims_err.empty()) {
    *err = std::move(claims_err);
    return false;
  }
  if (claims != nullptr) *claims = std::move(parsed);
  err->clear();
  return true;
}

}  // namespace karuv::auth
