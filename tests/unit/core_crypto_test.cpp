// Digests, encodings, random values, identifiers and password hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/ids.h"
#include "core/password.h"
#include "core/random.h"

namespace karuv::core {
namespace {

// Shared by the vectors whose keys are longer than the 64-byte block of SHA-1 and SHA-256. HMAC
// replaces such a key with its digest, a separate branch from padding a short key.
constexpr char kRfcLongData[] = "Test Using Larger Than Block-Size Key - Hash Key First";

TEST(CoreHashTest, DigestsOfKnownTexts) {
  EXPECT_EQ(Md5s(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5s("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Both names must give the same text, so callers may mix them.
  EXPECT_EQ(Md5Str("abc"), Md5s("abc"));
  EXPECT_EQ(Sha1s(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1s("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Texts are hashed as their UTF-8 bytes, embedded NULs included.
  EXPECT_EQ(Sha1s(std::string("a\0b", 3)).size(), 40u);
  // The explicit length 3 keeps the NUL in the string. Were hashing to stop at the NUL, the two
  // digests would be equal.
  EXPECT_NE(Sha1s(std::string("a\0b", 3)), Sha1s("a"));
}

TEST(CoreHashTest, HmacAgainstRfcVectors) {
  const std::string key20(20, '\x0b');
  // RFC 4231 cases 1, 2 and 6.
  EXPECT_EQ(HexEncode(HmacSha256(key20, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'), kRfcLongData)),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // RFC 2202 cases 1, 2 and 6.
  EXPECT_EQ(HexEncode(HmacSha1(key20, "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(HexEncode(HmacSha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HexEncode(HmacSha1(std::string(80, '\xaa'), kRfcLongData)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // An empty key is accepted, and the result is 32 raw bytes, not hex; the vectors above are
  // encoded before comparison.
  EXPECT_EQ(HmacSha256("", "data").size(), 32u);
}

TEST(CoreHashTest, Base64EncodingsOfEveryTailLength) {
  struct Case {
    std::string in, std, url, raw_url;
  };
  // One leftover byte gives two characters and "==", two leftover bytes give three and "=". The
  // bytes fb ff fe split into the six-bit values 62, 63, 63, 62, exactly the two on which the
  // alphabets differ: "+//+" against "-__-".
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-", "-__-"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url);
    EXPECT_EQ(Base64RawUrlEncode(c.in), c.raw_url);
    std::string out, err;
    ASSERT_TRUE(Base64Decode(c.std, &out, &err)) << c.std << ": " << err;
    EXPECT_EQ(out, c.in);
    // out still holds the text of the first decode, so a decoder must replace its contents, not
    // append to them.
    ASSERT_TRUE(Base64RawUrlDecode(c.raw_url, &out, &err)) << c.raw_url << ": " << err;
    EXPECT_EQ(out, c.in);
  }
}

TEST(CoreHashTest, Base64DecodersAreStrictAndReportTheOffset) {
  struct Case {
    const char* in;
    int offset;
  };
  // The offset names the first byte that cannot be right, or the start of a group that ends too
  // soon: "QUJDR" decodes one full group and then fails at 4. A lone "=" after "QQ" is reported at
  // 3, where the second one is missing. Line breaks are refused too.
  const Case padded[] = {
      {"QQ", 0},     {"QQ=", 3},   {"QQ=A", 2},  {"Q===", 1}, {"====", 0},  {"QQ==QQ==", 4}, {"QQ!=", 2},
      {"QUJD\n", 4}, {"QU JD", 2}, {"QUJDR", 4}, {"QUJ-", 3}, {"QUI=x", 4}, {"QQ==\r\n", 4},
  };
  for (const auto& c : padded) {
    std::string out = "kept", err;
    EXPECT_FALSE(Base64Decode(c.in, &out, &err)) << c.in;
    EXPECT_EQ(err, "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
    // A failed decode leaves the caller's output as it was.
    EXPECT_EQ(out, "kept");
  }
  // Here padding is itself an illegal byte, so "QQ==" fails at 2, and "+" and "/" lie outside the
  // URL alphabet.
  const Case raw[] = {
      {"Q", 0}, {"QUJDR", 4}, {"QQ==", 2}, {"QUI=", 3}, {"a+b", 1}, {"a/b", 1}, {"QUJD\n", 4},
  };
  for (const auto& c : raw) {
    std::string out, err;
    EXPECT_FALSE(Base64RawUrlDecode(c.in, &out, &err)) << c.in;
    EXPECT_EQ(err, "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

TEST(CoreHashTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // Lengths count and NUL bytes are compared, so a C-string style comparison would wrongly accept
  // this pair.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0c", 3), "a"));
}

// True for an empty string, so callers check the length separately.
bool AllIn(const std::string& s, std::string_view alphabet) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

constexpr std::string_view kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(CoreRandomTest, LengthsAndAlphabets) {
  for (size_t n : {0, 1, 16, 40, 300}) {
    const std::string s = GetRandomString(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_TRUE(AllIn(s, kAlnum)) << s;
  }
  const std::string guid = CreateGUID();
  // 44 characters with one "=" is the padded base64 length of 32 bytes: ten full groups of four,
  // then two bytes giving three characters and the padding.
  ASSERT_EQ(guid.size(), 44u);
  EXPECT_EQ(guid.back(), '=');
  EXPECT_TRUE(AllIn(guid.substr(0, 43), kUrlAlphabet)) << guid;
  EXPECT_EQ(RandString(16).size(), 16u);
  EXPECT_TRUE(AllIn(RandString(16), kUrlAlphabet));
  // A request beyond 44 is not met in full: the result stops at the length of one GUID, so callers
  // cannot count on getting n characters.
  EXPECT_EQ(RandString(50).size(), 44u);
  EXPECT_EQ(RandString(0), "");
  std::string bytes;
  ASSERT_TRUE(SecureRandomBytes(20, &bytes));
  EXPECT_EQ(bytes.size(), 20u);
  EXPECT_NE(GetRandomString(32), GetRandomString(32));
}

TEST(CoreRandomTest, RandomStringHasNoModuloBias) {
  // With plain "byte % 62" the first eight characters come up 25% more often.
  constexpr size_t kDraws = 62 * 10000;
  const std::string s = GetRandomString(kDraws);
  std::array<size_t, 256> counts{};
  for (unsigned char c : s) counts[c]++;
  size_t lo = SIZE_MAX, hi = 0;
  // Walks the alphabet and not the whole table, whose unused entries would make lo zero. kAlnum is
  // a string_view, so no terminating NUL is counted.
  for (char c : kAlnum) {
    lo = std::min(lo, counts[static_cast<unsigned char>(c)]);
    hi = std::max(hi, counts[static_cast<unsigned char>(c)]);
  }
  // A fair count strays by about 100 in 10000, so the ratio stays well under 1.15, while the
  // biased form would reach about 1.25.
  EXPECT_LT(static_cast<double>(hi) / static_cast<double>(lo), 1.15) << lo << " " << hi;
}

TEST(CoreRandomTest, RandInt64StaysInHalfOpenRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t r = RandInt64(1, 1020);
    ASSERT_GE(r, 1);
    ASSERT_LT(r, 1020);
    seen.insert(r);
  }
  // 2000 draws from 1019 values give roughly 876 different ones on average, so 500 leaves ample
  // room for chance.
  EXPECT_GT(seen.size(), 500u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(RandInt64(5, 6), 5);
    const int64_t r = RandInt64(-3, 0);
    ASSERT_TRUE(r >= -3 && r < 0) << r;
    // This span is 2^64 - 1, too wide for a signed 64-bit difference, so the width has to be
    // worked out unsigned.
    const int64_t wide = RandInt64(INT64_MIN, INT64_MAX);
    ASSERT_LT(wide, INT64_MAX);
  }
}

TEST(CoreIdsTest, SnowflakeLayout) {
  constexpr int64_t kEpoch = 1288834974657;
  EXPECT_EQ(SnowflakeId(0, kEpoch), 0);
  // Milliseconds since the epoch start at bit 22 and the node at bit 12. The low 12 bits are zero
  // here. A node therefore has ten bits, 0 to 1023; a larger one would spill into the time.
  EXPECT_EQ(SnowflakeId(1, kEpoch + 1), (int64_t{1} << 22) | (int64_t{1} << 12));
  EXPECT_EQ(SnowflakeId(1023, kEpoch + 1000), (int64_t{1000} << 22) | (int64_t{1023} << 12));
  // 2024-01-01T00:00:00Z with node 5.
  EXPECT_EQ(SnowflakeId(5, 1704067200000), ((1704067200000 - kEpoch) << 22) | (5 << 12));
}

// The length check also turns down the empty string that GetUUID returns on failure.
bool IsLowerHex40(const std::string& s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(CoreIdsTest, UuidsAreHexAndNeverCollide) {
  std::set<std::string> ids;
  std::string err;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = GetUUID(7, &err);  // same node, many per millisecond
    ASSERT_TRUE(IsLowerHex40(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20000u);
  EXPECT_TRUE(err.empty());
  for (int node : {0, 1023}) EXPECT_TRUE(IsLowerHex40(GetUUID(node, &err))) << node;
  EXPECT_TRUE(IsLowerHex40(NewId()));
  EXPECT_NE(NewId(), NewId());
}

TEST(CoreIdsTest, NodeOutOfRange) {
  for (int64_t node : {int64_t{-1}, int64_t{1024}, int64_t{INT64_MAX}}) {
    std::string err;
    // The failure is reported three ways: an empty id, the error text and a line on standard
    // output. The search begins at the space before the message, so whatever precedes it is left
    // open.
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetUUID(node, &err), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Node number must be between 0 and 1023");
    EXPECT_NE(out.find(" Node number must be between 0 and 1023\n"), std::string::npos) << out;
  }
}

TEST(CorePasswordTest, Argon2idRoundTrip) {
  const std::string stored = HashPassword("correct horse");
  // The parameters travel inside the stored text: 19456 KiB of memory, two passes, one lane.
  // Changing the defaults changes this prefix.
  EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
  EXPECT_NE(HashPassword("correct horse"), stored);  // fresh salt each time
  // Starts as true so that the next check proves VerifyPassword wrote false, not that it left the
  // flag alone.
  bool rehash = true;
  EXPECT_TRUE(VerifyPassword("correct horse", stored, "key", &rehash));
  EXPECT_FALSE(rehash);
  EXPECT_FALSE(VerifyPassword("correct horsE", stored, "key", &rehash));
  EXPECT_FALSE(VerifyPassword("", stored, "key", &rehash));
  EXPECT_FALSE(VerifyPassword("correct horse", stored.substr(0, stored.size() - 2), "key", &rehash));
  EXPECT_FALSE(rehash);
  const std::string empty = HashPassword("");
  // The server secret plays no part in this form, and the rehash pointer may be null.
  EXPECT_TRUE(VerifyPassword("", empty, "", nullptr));
}

TEST(CorePasswordTest, LegacyFormVerifiesAndAsksForRehash) {
  // sha1(md5("admin") + "k3y"), worked out independently.
  EXPECT_EQ(LegacyPasswordHash("admin", "k3y"), "e38c08938bf6a78bd03b48783f020217e0889881");
  const std::string stored = LegacyPasswordHash("admin", "k3y");
  bool rehash = false;
  EXPECT_TRUE(VerifyPassword("admin", stored, "k3y", &rehash));
  EXPECT_TRUE(rehash);
  // The flag was left true by the success above, so this also shows that a failed check resets it.
  // Only a password that matched may ask for a new hash.
  EXPECT_FALSE(VerifyPassword("admin", stored, "other", &rehash));
  EXPECT_FALSE(rehash);
  EXPECT_FALSE(VerifyPassword("Admin", stored, "k3y", &rehash));
  EXPECT_FALSE(VerifyPassword("admin", "", "k3y", &rehash));
  // Without the server secret nothing legacy verifies, not even its own form.
  EXPECT_FALSE(VerifyPassword("admin", LegacyPasswordHash("admin", ""), "", &rehash));
  EXPECT_FALSE(rehash);
  EXPECT_TRUE(VerifyPassword("admin", stored, "k3y", nullptr));
}

}  // namespace
}  // namespace karuv::core
