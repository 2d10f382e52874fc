// Small text and value helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::core {

bool InArray(const std::vector<std::string>& list, std::string_view text);
std::vector<std::string> Split(std::string_view text, char sep);
// Lower-cases ASCII letters only; other bytes are kept.
std::string ToLower(std::string_view text);
// Without leading and trailing ASCII white space.
std::string_view Trim(std::string_view text);
// Signed decimal of the whole text; nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view text);
// Percent-encoding that keeps ASCII letters, digits and the bytes in `keep`;
// every other byte becomes %XX in upper-case hex. Each service names its own
// kept set (RFC 3986 unreserved is "-_.~").
std::string PercentEncode(std::string_view text, std::string_view keep);
// Replaces invalid UTF-8 with U+FFFD, one for each byte that starts no
// valid sequence.
std::string ValidUtf8(std::string_view text);
// Decodes the UTF-8 character that `text` starts with and answers its length
// in bytes; an invalid byte gives U+FFFD and length 1 (0 for empty text).
size_t DecodeUtf8(std::string_view text, char32_t* rune);
// Appends `rune` as UTF-8 (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendUtf8(std::string& out, char32_t rune);

}  // namespace karuv::core
