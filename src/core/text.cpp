/*
 * Turns bytes into checked values and back: UTF-8 in both directions, integers, lists of parts and
 * percent-encoding, with no state kept between calls. DecodeUtf8 and AppendUtf8 handle one
 * character at a time, and ValidUtf8 walks a whole text with them. Bad UTF-8 is replaced rather
 * than reported, while ParseInt answers nullopt for a text it cannot take whole.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>

namespace karuv::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// The answer is how far a caller moves on; only empty text gives 0, so a loop over the rest of a
// text always advances. For the bytes C3 A9 the first leaves 3 and the second 0x29, and (3 << 6) |
// 0x29 is U+00E9.
size_t DecodeUtf8(std::string_view text, char32_t* rune) {
  if (text.empty()) {
    *rune = kReplacement;
    return 0;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // Bounds of the second byte depend on the first, which rules out
  // overlong forms, surrogates and values beyond U+10FFFF.
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    // E0 with a second byte below A0 would spell a value under U+0800, which fits in two bytes; ED
    // with one above 9F would reach the surrogates at U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *rune = kReplacement;
    return 1;
  }
  // The length is tested first, so a sequence cut off by the end of the text is not read past it.
  // Only the first byte is given up, so a valid character right behind it is still found.
  if (n < len || s[1] < lo || s[1] > hi) {
    *rune = kReplacement;
    return 1;
  }
  value = (value << 6) | (s[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) {
      *rune = kReplacement;
      return 1;
    }
    value = (value << 6) | (s[i] & 0x3F);
  }
  *rune = value;
  return len;
}

// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void AppendUtf8(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacement;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool InArray(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Each separator adds a part, empty ones included: "a,,b" gives "a", "" and "b", and empty text
// gives one empty part.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result points into the caller's buffer and is valid only as long as that is.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  // Digits as an unsigned magnitude so that the lowest int64 parses too.
  uint64_t magnitude = 0;
  // For an unsigned type from_chars takes no sign, so "+-5" fails here. The pointer check turns
  // away "12x", and ec reports a value beyond 64 bits.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // A magnitude of 2^63 does not fit a positive int64, so the lowest value is answered directly
    // instead of by negation.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeUtf8(text.substr(i), &r);
    // A real U+FFFD in the text decodes to the same rune but with length 3, so the length tells it
    // from an invalid byte.
    if (r == kReplacement && len == 1) {
      AppendUtf8(out, kReplacement);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string PercentEncode(std::string_view text, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned bytes keep both hex indexes within 0 to 15: C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace karuv::core
