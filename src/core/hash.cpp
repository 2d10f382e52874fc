/*
 * Hashes memory or files with OpenSSL and converts bytes to and from hex and Base64. The one-shot
 * digests get raw bytes from a shared helper and turn them into hex, while the HMAC functions hand
 * back their raw bytes. Files go through a streaming digest that reads block by block, so memory
 * use does not grow with the file. Both Base64 directions have one worker, and the public
 * functions pick its alphabet and padding rule. Apart from the read block kept by each thread,
 * there is no mutable shared state.
 */
#include "core/hash.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/files.h"

namespace karuv::core {

namespace {

// Large enough to keep the digest fed, small enough to stay warm in the
// cache; one per thread, made once, so hashing a small file costs no
// allocation and no page faults.
constexpr size_t kSha1BlockSize = 256 * 1024;

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest writes the true length into len, so one buffer of the maximum size serves MD5,
  // SHA-1 and SHA-256. On failure the result is empty, which HexEncode turns into an empty text
  // too.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  // The result is as long as the digest: 32 raw bytes for SHA-256, 20 for SHA-1. HMAC takes the
  // key length as an int, so the key's size must fit in one.
  if (HMAC(md, key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out, &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and cuts these into four 6-bit indexes into the alphabet. The
// bytes 0x41 0x42 make v = 0x414200, whose top three indexes are 16, 20 and 8: "QUI", then one '='
// when padding.
std::string Base64EncodeWith(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over yields two characters and two '='; two bytes yield three characters and
    // one '='. The missing low bits are zero.
    uint32_t v = uint32_t{s[i]} << 16;
    if (rest == 2) v |= uint32_t{s[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 0x3F]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

using DecodeMap = std::array<uint8_t, 256>;

// Inverts an alphabet: each of its characters maps to its index 0..63, and other bytes keep 0xFF.
// Stopping at 64 leaves the literal's closing NUL out. '=' also stays 0xFF, which is how the
// decoder gets to its padding branch.
constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap map{};
  for (auto& m : map) m = 0xFF;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kUrlDecode = MakeDecodeMap(kUrlAlphabet);

// Decodes quantum by quantum and reports the offset of the first bad byte at
// the same place as the decoders of Go's standard library, except that line
// breaks are refused rather than skipped. Unused low bits of the last
// character are ignored.
bool Base64DecodeWith(std::string_view text, const DecodeMap& map, bool padded, std::string* out, std::string* err) {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string result;
  result.reserve(n / 4 * 3 + 3);
  size_t si = 0;
  auto fail = [&](size_t offset) {
    if (err) *err = "illegal base64 data at input byte " + std::to_string(offset);
    return false;
  };
  while (si < n) {
    uint8_t quad[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool finished = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) {
          dlen = 0;
          finished = true;
          break;
        }
        // The text ended inside a group. One character holds just 6 bits, too few for a byte, and
        // padded text must have full groups. The offset is the group's start: unpadded "QUJDQ"
        // fails at 5 - 1 = 4.
        if (j == 1 || padded) return fail(si - j);
        dlen = j;
        finished = true;
        break;
      }
      const unsigned char in = src[si++];
      const uint8_t v = map[in];
      if (v != 0xFF) {
        quad[j] = v;
        continue;
      }
      if (!padded || in != '=') return fail(si - 1);
      // Padding: only after two or three characters, and nothing after it.
      if (j < 2) return fail(si - 1);
      if (j == 2) {
        // A '=' in third place needs a second one. "QQ=" ends too early and fails at 3, its
        // length.
        if (si == n) return fail(n);
        if (src[si] != '=') return fail(si - 1);
        ++si;
      }
      if (si < n) return fail(si);
      // The characters before the padding decide the output: two give one byte, three give two.
      // "QUI=" stops at j = 3 and yields 0x41 0x42.
      dlen = j;
      finished = true;
      break;
    }
    const uint32_t val = (uint32_t{quad[0]} << 18) | (uint32_t{quad[1]} << 12) | (uint32_t{quad[2]} << 6) | quad[3];
    if (dlen >= 2) result.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) result.push_back(static_cast<char>(val >> 8));
    if (dlen >= 4) result.push_back(static_cast<char>(val));
    if (finished) break;
  }
  *out = std::move(result);
  return true;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and the shift
    // would index before the table. 0xAB gives 10 and 11, so "ab".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0F];
  }
  return out;
}

std::string Md5s(std::string_view text) { return HexEncode(Digest(EVP_md5(), text)); }

std::string Sha1s(std::string_view text) { return HexEncode(Digest(EVP_sha1(), text)); }

std::string Sha256Hex(std::string_view data) { return HexEncode(Digest(EVP_sha256(), data)); }

bool GetSha1(const std::string& path, std::string* hex, std::string* err) {
  int fd = OpenReadable(path);
  if (fd < 0) {
    if (err) *err = OsErrorText("open", path, errno);
    return false;
  }
  // The descriptor is closed on both outcomes, since GetSha1Fd leaves it open for its caller.
  const bool ok = GetSha1Fd(fd, path, hex, err);
  ::close(fd);
  return ok;
}

bool GetSha1Fd(int fd, std::string_view name, std::string* hex, std::string* err) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    if (err) *err = "sha1: digest unavailable";
    return false;
  }
  thread_local const std::unique_ptr<char[]> block(new char[kSha1BlockSize]);
  while (true) {
    // Fill the block as far as the file goes before feeding it.
    size_t filled = 0;
    // read may return less than asked before the end of the file, so a short block can mean the
    // end only after this loop. An interrupted read is simply repeated.
    while (filled < kSha1BlockSize) {
      ssize_t got = ::read(fd, block.get() + filled, kSha1BlockSize - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (err) *err = OsErrorText("read", name, errno);
        return false;
      }
      if (got == 0) break;
      filled += static_cast<size_t>(got);
    }
    if (filled > 0) EVP_DigestUpdate(ctx.get(), block.get(), filled);
    // A file of exactly one block takes a second round that reads nothing and stops here. An empty
    // file feeds nothing and gets the digest of zero bytes.
    if (filled < kSha1BlockSize) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  *hex = HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
  return true;
}

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }

std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

std::string Base64Encode(std::string_view bytes) { return Base64EncodeWith(bytes, kStdAlphabet, true); }

std::string Base64UrlEncode(std::string_view bytes) { return Base64EncodeWith(bytes, kUrlAlphabet, true); }

std::string Base64RawUrlEncode(std::string_view bytes) { return Base64EncodeWith(bytes, kUrlAlphabet, false); }

bool Base64Decode(std::string_view text, std::string* out, std::string* err) {
  return Base64DecodeWith(text, kStdDecode, true, out, err);
}

bool Base64RawUrlDecode(std::string_view text, std::string* out, std::string* err) {
  return Base64DecodeWith(text, kUrlDecode, false, out, err);
}

// Texts of different length are unequal at once, because CRYPTO_memcmp takes one size for both.
// The comparison of the contents does not stop at the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace karuv::core
