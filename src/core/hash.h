// Digests, MACs and encodings. Hex output is lowercase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::core {

std::string Md5s(std::string_view text);
inline std::string Md5Str(std::string_view text) { return Md5s(text); }
std::string Sha1s(std::string_view text);
std::string Sha256Hex(std::string_view data);
// SHA-1 of a file's bytes, read in 5 MiB blocks. False with `err` on failure.
bool GetSha1(const std::string& path, std::string* hex, std::string* err);
// The same for an open descriptor, read from where it stands; `name` only
// names it in `err`.
bool GetSha1Fd(int fd, std::string_view name, std::string* hex, std::string* err);

std::string HmacSha256(std::string_view key, std::string_view data);  // raw bytes
std::string HmacSha1(std::string_view key, std::string_view data);    // raw bytes
std::string HexEncode(std::string_view bytes);

std::string Base64Encode(std::string_view bytes);        // standard, padded
std::string Base64UrlEncode(std::string_view bytes);     // URL-safe, padded
std::string Base64RawUrlEncode(std::string_view bytes);  // URL-safe, no padding
// Strict decoders; on failure `err` reads "illegal base64 data at input byte N".
bool Base64Decode(std::string_view text, std::string* out, std::string* err);
bool Base64RawUrlDecode(std::string_view text, std::string* out, std::string* err);

// Compares in time independent of where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace karuv::core
