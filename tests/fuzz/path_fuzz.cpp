// The disk-path builder and the name check against their invariants.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"

namespace {

// Cuts each fuzz input into a root and a relative path, joins them with SafeJoin, and compares the
// outcome with rules worked out here a second way. HasDotSegment and ExpectedValidName say what
// must be refused, and a mismatch ends in abort, which the fuzzer records as a crash. The relative
// path then serves again as a candidate for IsValidName, and an accepted name must join unchanged
// under a fixed root.
void Check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool HasDotSegment(std::string_view rel) {
  size_t start = 0;
  // With <= the empty piece after a final slash, or an empty path, still gets its turn; "a/.."
  // yields "a", then "..".
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view seg = rel.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// Well-formed UTF-8 by the table of valid byte sequences: no stray or
// overlong bytes, no surrogates, nothing above U+10FFFF, nothing cut off.
bool WellFormedUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      // ED A0 80 would encode the surrogate U+D800, so after ED the second byte stops at 9F.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // i + n is the index of the last byte: a lone C3 gives 0 + 1 >= 1 and is refused before b
    // reads past the end.
    if (i + n >= s.size()) return false;
    if (b(i + 1) < lo || b(i + 1) > hi) return false;
    for (size_t k = 2; k <= n; ++k) {
      if (b(i + k) < 0x80 || b(i + k) > 0xBF) return false;
    }
    i += n + 1;
  }
  return true;
}

bool ExpectedValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return WellFormedUtf8(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: length of the root; the rest after it is the relative path.
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // The + 1 lets the root take all of rest and avoids a modulo by zero when rest is empty; a first
  // byte of 8 with five bytes left gives 8 % 6 = 2.
  const size_t root_len = data[0] % (rest.size() + 1);
  const std::string_view root = rest.substr(0, root_len);
  const std::string_view rel = rest.substr(root_len);

  const std::optional<std::string> joined = karuv::core::SafeJoin(root, rel);
  const bool has_nul = root.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos;
  const bool should_refuse = root.empty() || has_nul || HasDotSegment(rel);
  Check(joined.has_value() == !should_refuse, "refused exactly for NUL, dot segments, no root");
  if (joined) {
    const std::string& p = *joined;
    Check(p.compare(0, root.size(), root) == 0, "starts with root");
    Check(p.size() == root.size() || p[root.size()] == '/', "root is followed by a separator");
    // The added slash closes the last segment, so a path ending in "/.." is caught by the same
    // search as one in the middle.
    const std::string tail = p.substr(root.size()) + "/";
    Check(tail.find("/../") == std::string::npos, "no .. below root");
    Check(tail.find("/./") == std::string::npos, "no . below root");
    Check(tail.find("//") == std::string::npos || tail == "/", "no empty segment below root");
    Check(p.find('\0') == std::string::npos, "no NUL");
  }

  const bool valid = karuv::core::IsValidName(rel);
  Check(valid == ExpectedValidName(rel), "IsValidName");
  if (valid) {
    const auto under = karuv::core::SafeJoin("/srv/root", rel);
    Check(under.has_value() && *under == "/srv/root/" + std::string(rel), "valid names join as is");
  }
  return 0;
}
