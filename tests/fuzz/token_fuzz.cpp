// Arbitrary bytes as access tokens: ParseToken must never crash and must
// accept only tokens whose signature is the HMAC of their first two parts.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/jwt.h"

namespace {

constexpr std::string_view kKey = "fuzz-key";
constexpr int64_t kNow = 1700000000;

std::string Mac(std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Lenient URL-safe Base64: line breaks and padding dropped, trailing bits ignored.
bool Decode(std::string_view in, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  out->clear();
  for (unsigned char c : in) {
    if (c == '\r' || c == '\n' || c == '=') continue;
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t v = kAlphabet.find(static_cast<char>(c));
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

std::string Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

void Check(std::string_view token) {
  boost::json::object claims;
  std::string err;
  if (!karuv::auth::ParseToken(token, kKey, kNow, &claims, &err)) {
    if (err.empty()) std::abort();
    return;
  }
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) std::abort();
  std::string sig;
  if (!Decode(token.substr(dot + 1), &sig) || sig != Mac(token.substr(0, dot))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in);
  if (size > 0) {
    // Correctly signed tokens over fuzzed header and claims bytes reach the
    // JSON decoding and the claim checks.
    std::string_view rest = in.substr(1);
    size_t cut = rest.size() * (static_cast<uint8_t>(in[0]) % 100) / 100;
    std::string input = Encode(rest.substr(0, cut)) + "." + Encode(rest.substr(cut));
    Check(input + "." + Encode(Mac(input)));
    // Whatever the user id, an issued token verifies.
    std::string token = karuv::auth::GenerateToken(rest, "", kKey, kNow, 60, nullptr);
    boost::json::object claims;
    std::string err;
    if (!karuv::auth::ParseToken(token, kKey, kNow, &claims, &err)) std::abort();
    if (!claims.at("id").is_string() || claims.at("fzid") != "") std::abort();
  }
  return 0;
}
