// Random values, all from the operating system's secure source.
#pragma once

#include <cstdint>
#include <string>

namespace karuv::core {

// n bytes of secure randomness; false when the source fails.
bool SecureRandomBytes(size_t n, std::string* out);
// n characters out of [0-9a-zA-Z], each equally likely; "" when the source fails.
std::string GetRandomString(size_t n);
// 32 secure bytes as padded URL-safe Base64 (44 characters); "" on failure.
std::string CreateGUID();
// The first n characters of a new CreateGUID (all 44 when n is larger).
std::string RandString(size_t n);
// min <= r < max (max > min), unbiased; min when the source fails or max <= min.
int64_t RandInt64(int64_t min, int64_t max);

}  // namespace karuv::core
