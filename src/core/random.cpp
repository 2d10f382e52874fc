/*
 * Draws bytes from the kernel through FillRandom and shapes them into strings and numbers. Text
 * and integers are made by rejection: values that would favour some results are thrown away and
 * drawn again. CreateGUID and RandString encode raw bytes instead.
 */
#include "core/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

#include "core/hash.h"

namespace karuv::core {

namespace {

constexpr char kRandomAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kRandomAlphabetSize = sizeof kRandomAlphabet - 1;  // 62

bool FillRandom(unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `done`.
    ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kernels without getrandom: OpenSSL reads the same source.
      if (errno == ENOSYS) {
        return RAND_bytes(buf + done, static_cast<int>(n - done)) == 1;
      }
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool SecureRandomBytes(size_t n, std::string* out) {
  std::string buf(n, '\0');
  // RAND_bytes takes its length as an int, hence the upper limit. `out` is touched only on
  // success.
  if (n > INT_MAX || !FillRandom(reinterpret_cast<unsigned char*>(buf.data()), n)) return false;
  *out = std::move(buf);
  return true;
}

std::string GetRandomString(size_t n) {
  // Bytes at or above 248 (4 * 62) are dropped so that every character is
  // equally likely.
  constexpr unsigned kLimit = 256 - 256 % kRandomAlphabetSize;
  std::string out;
  out.reserve(n);
  unsigned char pool[256];
  while (out.size() < n) {
    size_t want = n - out.size();
    // About one byte in 32 is rejected, so a sixteenth more is drawn: for 32 characters, 32 + 2 +
    // 1 = 35 bytes. Should that fall short, the outer loop draws again.
    want = want + want / 16 + 1;
    if (want > sizeof pool) want = sizeof pool;
    if (!FillRandom(pool, want)) return "";
    for (size_t i = 0; i < want && out.size() < n; ++i) {
      if (pool[i] < kLimit) out.push_back(kRandomAlphabet[pool[i] % kRandomAlphabetSize]);
    }
  }
  return out;
}

std::string CreateGUID() {
  std::string bytes;
  if (!SecureRandomBytes(32, &bytes)) return "";
  return Base64UrlEncode(bytes);
}

std::string RandString(size_t n) { return CreateGUID().substr(0, n); }

int64_t RandInt64(int64_t min, int64_t max) {
  if (max <= min) return min;
  // Subtracting as unsigned keeps the span right where the signed difference would overflow, as
  // from INT64_MIN to INT64_MAX.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  // Largest multiple of span that fits, so the remainder is unbiased.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  uint64_t r;
  do {
    if (!FillRandom(reinterpret_cast<unsigned char*>(&r), sizeof r)) return min;
  } while (r >= limit);
  // The unsigned sum wraps back into range: with min -5, max 5 and a remainder of 7 the result is
  // 2.
  return static_cast<int64_t>(static_cast<uint64_t>(min) + r % span);
}

}  // namespace karuv::core
