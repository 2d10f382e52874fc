/*
 * Tests GenerateToken and ParseToken against tokens built separately with OpenSSL. B64 and Sign
 * form the two halves of that second implementation, and Craft joins them into a correctly signed
 * token over any bytes, so broken JSON can reach the parser behind a valid signature. The tables
 * pin the exact error texts and, through tokens with several faults, which check comes first. Time
 * is passed in as a number, so no result depends on the clock.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace karuv::auth {
namespace {

// A fixed present for all tests. The literal times in the claims below are counted from it, for
// example 1700604800 = kNow + 604800, which is seven days.
constexpr int64_t kNow = 1700000000;
// The literal signature in the first test was made with this key, so the two must change together.
constexpr std::string_view kKey = "karuv-test-key";

// Independent of the code under test: OpenSSL's Base64 made URL-safe, unpadded.
std::string B64(std::string_view in) {
  // Four characters for every three bytes or part of them, plus one for the NUL that
  // EVP_EncodeBlock appends. A 32-byte signature needs 4 * 11 + 1 = 45.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned count leaves out the NUL, so this cuts it off; the padding goes next, and 44
  // characters become 43.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL-safe alphabet differs from the standard one only in these two characters.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The signature covers the encoded text "header.claims", not the JSON behind it, so callers pass
// the segments already in Base64.
std::string Sign(std::string_view signing_input, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
       &len);
  // len is set by HMAC to 32 for SHA-256; the buffer is larger, so its full size must not be used.
  return B64(std::string_view(reinterpret_cast<char*>(mac), len));
}

// A correctly signed token over arbitrary header and claims bytes.
std::string Craft(std::string_view header, std::string_view claims, std::string_view key = kKey) {
  // The bytes are encoded without being parsed, which lets a test sign empty or malformed JSON.
  std::string input = B64(header) + "." + B64(claims);
  return input + "." + Sign(input, key);
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// The token is compared byte for byte with a literal and with Craft's result. That fixes the order
// of the claims and the lack of blanks as well, since another layout of the same JSON would change
// the signature.
TEST(JwtTest, GeneratedTokenMatchesIndependentlyComputedVector) {
  int64_t exp = 0;
  std::string token = GenerateToken("1", "", kKey, kNow, kTokenTimeout, &exp);
  // Computed with: printf '%s' "$header.$claims" | openssl dgst -sha256 -hmac karuv-test-key
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDA2MDQ4MDAsImZ6aWQiOiIiLCJpZCI6IjEiLCJvcmlnX2lhdCI6MTcwMDAwMDAwMH0."
            "QP_nIFCxgo_Vqlb6gjiNXmTqrYovhVKLrg6faQtTVI4");
  EXPECT_EQ(exp, kNow + kTokenTimeout);
  EXPECT_EQ(token, Craft(kHs256, R"({"exp":1700604800,"fzid":"","id":"1","orig_iat":1700000000})"));
}

TEST(JwtTest, RoundTripKeepsClaims) {
  int64_t exp = 0;
  std::string token = GenerateToken("42", "", kKey, kNow, kTokenTimeout, &exp);
  boost::json::object claims;
  std::string err;
  ASSERT_TRUE(ParseToken(token, kKey, kNow + 10, &claims, &err)) << err;
  EXPECT_TRUE(err.empty());
  // Exactly the four claims that GenerateToken writes, with nothing added by parsing.
  EXPECT_EQ(claims.size(), 4u);
  EXPECT_EQ(claims.at("id"), "42");
  EXPECT_EQ(claims.at("fzid"), "");
  // Whole numbers have to stay integers; a double here would make as_int64 fail.
  ASSERT_TRUE(claims.at("exp").is_int64());
  EXPECT_EQ(claims.at("exp").as_int64(), exp);
  EXPECT_EQ(claims.at("orig_iat").as_int64(), kNow);
  // Valid up to and including the expiry second.
  EXPECT_TRUE(ParseToken(token, kKey, exp, &claims, &err)) << err;
  EXPECT_FALSE(ParseToken(token, kKey, exp + 1, &claims, &err));
  EXPECT_EQ(err, "Token is expired");
}

TEST(JwtTest, TextsAreEscapedLikeGoAndSurviveTheRoundTrip) {
  std::string odd = "a\"<>&\\\n\xff\xe2\x80\xa8z";
  // The expiry output is optional, so null may be passed for it.
  std::string token = GenerateToken(odd, "f", kKey, kNow, 60, nullptr);
  // Cuts out the middle segment, the text between the two dots.
  std::string claims_seg = token.substr(token.find('.') + 1);
  claims_seg = claims_seg.substr(0, claims_seg.find('.'));
  EXPECT_EQ(
      claims_seg,
      B64(R"({"exp":1700000060,"fzid":"f","id":"a\"\u003c\u003e\u0026\\\n\ufffd\u2028z","orig_iat":1700000000})"));
  boost::json::object claims;
  std::string err;
  ASSERT_TRUE(ParseToken(token, kKey, kNow, &claims, &err)) << err;
  // The round trip is not exact for invalid input: \xff was replaced by U+FFFD, ef bf bd, when the
  // token was made. The other characters come back unchanged.
  EXPECT_EQ(claims.at("id"), "a\"<>&\\\n\xef\xbf\xbd\xe2\x80\xa8z");
}

TEST(JwtTest, EightDayOldTokenIsExpired) {
  // Issued eight days ago with a life of seven, so it ran out a day before kNow.
  std::string token = GenerateToken("1", "", kKey, kNow - 8 * 24 * 3600, kTokenTimeout, nullptr);
  boost::json::object claims;
  std::string err;
  EXPECT_FALSE(ParseToken(token, kKey, kNow, &claims, &err));
  EXPECT_EQ(err, "Token is expired");
  // A refused token leaves the caller's object empty, even though its signature was right and its
  // claims were readable.
  EXPECT_TRUE(claims.empty());
}

TEST(JwtTest, TokenOfAnotherKeyHasInvalidSignature) {
  std::string token = GenerateToken("1", "", "other-key", kNow, kTokenTimeout, nullptr);
  boost::json::object claims;
  std::string err;
  EXPECT_FALSE(ParseToken(token, kKey, kNow, &claims, &err));
  EXPECT_EQ(err, "signature is invalid");
}

// HMAC itself works with an empty key, so both functions have to refuse it on their own.
// GenerateToken returns an empty string and ParseToken a text of its own, before any talk of the
// signature.
TEST(JwtTest, EmptyKeySignsAndVerifiesNothing) {
  EXPECT_EQ(GenerateToken("1", "", "", kNow, kTokenTimeout, nullptr), "");
  std::string token = GenerateToken("1", "", kKey, kNow, kTokenTimeout, nullptr);
  boost::json::object claims;
  std::string err;
  EXPECT_FALSE(ParseToken(token, "", kNow, &claims, &err));
  EXPECT_EQ(err, "secret key is required");
}

// name only labels the case in failure messages; err is the complete text expected.
struct Refusal {
  std::string name;
  std::string token;
  std::string err;
};

// The checks run in a fixed order: segment count, header, claims, algorithm, signature, then
// times. The many header cases signed by Craft therefore fail on the header alone.
TEST(JwtTest, RefusalTexts) {
  const std::string good_claims = R"({"exp":1700604800,"fzid":"","id":"1","orig_iat":1700000000})";
  const std::string good = Craft(kHs256, good_claims);
  // Header and claims without the signature, for cases that attach one of their own.
  const std::string input = good.substr(0, good.rfind('.'));
  // Truncated JSON reads "unexpected end of JSON input" in the header but "unexpected EOF" in the
  // claims, and blank claims give "EOF". Cutting the signature to 40 characters leaves valid
  // Base64 for 30 bytes, so it fails as a signature and not as an encoding. Of several failed time
  // claims the last one checked is reported, in the order exp, iat, nbf. An exp of 1e300 counts as
  // expired, though as a number it lies far ahead.
  const Refusal cases[] = {
      {"empty", "", "token contains an invalid number of segments"},
      {"two parts", "a.b", "token contains an invalid number of segments"},
      {"four parts", good + ".x", "token contains an invalid number of segments"},
      {"bearer prefix", "Bearer " + good, "tokenstring should not contain 'bearer '"},
      {"bad base64 char", "eyJ!." + B64(good_claims) + ".x", "illegal base64 data at input byte 3"},
      {"one char quantum", "e." + B64(good_claims) + ".x", "illegal base64 data at input byte 1"},
      {"standard alphabet", "ab+/." + B64(good_claims) + ".x",
       "illegal base64 data at input byte 2"},
      {"garbage after padding", "YQ==YQ." + B64(good_claims) + ".x",
       "illegal base64 data at input byte 4"},
      {"header empty", Craft("", good_claims), "unexpected end of JSON input"},
      {"header not json", Craft("xyz", good_claims),
       "invalid character 'x' looking for beginning of value"},
      {"header literal", Craft("nul", good_claims),
       "invalid character ' ' in literal null (expecting 'l')"},
      {"header truncated", Craft(R"({"alg":"HS256")", good_claims), "unexpected end of JSON input"},
      {"header trailing", Craft(R"({"alg":"HS256"} x)", good_claims),
       "invalid character 'x' after top-level value"},
      {"header key", Craft(R"({alg:1})", good_claims),
       "invalid character 'a' looking for beginning of object key string"},
      {"header colon", Craft(R"({"alg" 1})", good_claims),
       "invalid character '1' after object key"},
      {"header pair", Craft(R"({"alg":1 2})", good_claims),
       "invalid character '2' after object key:value pair"},
      {"header array element", Craft(R"({"a":[1 2]})", good_claims),
       "invalid character '2' after array element"},
      {"header control char", Craft("{\"a\":\"\x01\"}", good_claims),
       "invalid character '\\x01' in string literal"},
      {"header escape", Craft(R"({"a":"\x"})", good_claims),
       "invalid character 'x' in string escape code"},
      {"header unicode escape", Craft(R"({"a":"\u12g4"})", good_claims),
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"header number", Craft(R"({"a":-x})", good_claims),
       "invalid character 'x' in numeric literal"},
      {"header decimal", Craft(R"({"a":1.})", good_claims),
       "invalid character '}' after decimal point in numeric literal"},
      {"header exponent", Craft(R"({"a":1e+})", good_claims),
       "invalid character '}' in exponent of numeric literal"},
      {"header quote char", Craft("'", good_claims),
       "invalid character '\\'' looking for beginning of value"},
      {"header latin-1 byte", Craft("\xe9", good_claims),
       "invalid character '\xc3\xa9' looking for beginning of value"},
      {"header C1 byte", Craft("\x85", good_claims),
       "invalid character '\\u0085' looking for beginning of value"},
      {"header array", Craft("[]", good_claims),
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"header string", Craft(R"("HS256")", good_claims),
       "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"header huge number", Craft(R"({"alg":"HS256","x":1e400})", good_claims),
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"claims bad base64", input.substr(0, input.find('.')) + ".e.x",
       "illegal base64 data at input byte 1"},
      {"claims empty", Craft(kHs256, ""), "EOF"},
      {"claims blank", Craft(kHs256, " \n"), "EOF"},
      {"claims truncated", Craft(kHs256, R"({"id":"1")"), "unexpected EOF"},
      {"claims truncated literal", Craft(kHs256, R"({"id":tru)"), "unexpected EOF"},
      {"claims syntax", Craft(kHs256, R"({"id":x})"),
       "invalid character 'x' looking for beginning of value"},
      {"claims string", Craft(kHs256, R"("x")"),
       "json: cannot unmarshal string into Go value of type jwt.MapClaims"},
      {"claims number", Craft(kHs256, "12"),
       "json: cannot unmarshal number into Go value of type jwt.MapClaims"},
      {"claims bool", Craft(kHs256, "true"),
       "json: cannot unmarshal bool into Go value of type jwt.MapClaims"},
      {"alg missing", Craft(R"({"typ":"JWT"})", good_claims),
       "signing method (alg) is unspecified."},
      {"alg not text", Craft(R"({"alg":256})", good_claims),
       "signing method (alg) is unspecified."},
      {"header null", Craft("null", good_claims), "signing method (alg) is unspecified."},
      {"alg unknown", Craft(R"({"alg":"HS999"})", good_claims),
       "signing method (alg) is unavailable."},
      {"alg lower case", Craft(R"({"alg":"hs256"})", good_claims),
       "signing method (alg) is unavailable."},
      {"alg none", Craft(R"({"alg":"none"})", good_claims), "invalid signing algorithm"},
      {"alg RS256", Craft(R"({"alg":"RS256"})", good_claims), "invalid signing algorithm"},
      {"alg HS512", Craft(R"({"alg":"HS512"})", good_claims), "invalid signing algorithm"},
      {"expired", Craft(kHs256, R"({"exp":1699999999})"), "Token is expired"},
      {"expired float", Craft(kHs256, R"({"exp":1699999999.9})"), "Token is expired"},
      {"expired huge", Craft(kHs256, R"({"exp":1e300})"), "Token is expired"},
      {"issued later", Craft(kHs256, R"({"iat":1700000001})"), "Token used before issued"},
      {"not yet valid", Craft(kHs256, R"({"nbf":1700000001})"), "Token is not valid yet"},
      {"last claim failure wins", Craft(kHs256, R"({"exp":1,"iat":1700000001,"nbf":1700000001})"),
       "Token is not valid yet"},
      {"bad signature base64", input + ".!!", "illegal base64 data at input byte 0"},
      {"signature truncated", input + "." + Sign(input, kKey).substr(0, 40),
       "signature is invalid"},
      {"signature wins over expiry", Craft(kHs256, R"({"exp":1})", "other"),
       "signature is invalid"},
      {"signature base64 wins over expiry",
       Craft(kHs256, R"({"exp":1})").substr(0, Craft(kHs256, R"({"exp":1})").rfind('.')) + ".*",
       "illegal base64 data at input byte 0"},
  };
  // Claims and error text are new for each case, so a text left by the one before can't satisfy
  // the comparison.
  for (const Refusal& c : cases) {
    boost::json::object claims;
    std::string err;
    EXPECT_FALSE(ParseToken(c.token, kKey, kNow, &claims, &err)) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

TEST(JwtTest, AcceptsWhatTheGoLibraryAccepts) {
  const std::string claims_json = R"({"exp":1700604800,"fzid":"","id":"1","orig_iat":1700000000})";
  const std::string good = Craft(kHs256, claims_json);
  const std::string input = good.substr(0, good.rfind('.'));
  // 14 characters for the claims and 43 for the signature: both take padding.
  const std::string padded = B64(kHs256) + "." + B64(R"({"id":"1"})") + "==";
  // These are odd but valid: each has a correct signature and must pass. An exp of -0.5 is
  // accepted like zero, although it lies before kNow.
  const std::string cases[] = {
      // Padded segments.
      padded + "." + Sign(padded, kKey) + "=",
      // Only the first JSON value of the claims is read.
      Craft(kHs256, R"({"id":"1"} trailing garbage)"),
      // Claims that are not numbers, or zero, are not checked.
      Craft(kHs256, R"({"exp":"1","iat":true,"nbf":0})"),
      Craft(kHs256, R"({"exp":-0.5})"),
      // Duplicate keys, the last one wins; unrelated header fields are ignored.
      Craft(R"({"typ":"x","alg":"none","alg":"HS256","kid":[1,{"a":null}]})", claims_json),
      // A null claims object reads as no claims.
      Craft(kHs256, "null"),
  };
  for (const std::string& token : cases) {
    boost::json::object claims;
    std::string err;
    // The parser's error text is printed as well, as a token alone wouldn't show which check
    // refused it.
    EXPECT_TRUE(ParseToken(token, kKey, kNow, &claims, &err)) << token << ": " << err;
  }
}

TEST(JwtTest, ClaimTextsAreDecodedLikeGo) {
  // Written with ordinary escapes, not as a raw string, because the claim "a" needs real invalid
  // bytes: ed a0 80, a surrogate encoded as UTF-8, and a lone c3. The id is given twice, once at
  // each end of these texts.
  std::string token =
      Craft(kHs256,
            "{\"id\":\"\\ud800x\",\"fzid\":\"\\ud83d\\ude00\",\"a\":\"\xed\xa0\x80|\xc3\",\"id\":"
            "\"7\\u0041\",\"n\":[1,18446744073709551615,18446744073709551616,-1,2.5]}");
  boost::json::object claims;
  std::string err;
  ASSERT_TRUE(ParseToken(token, kKey, kNow, &claims, &err)) << err;
  EXPECT_EQ(claims.at("id"), "7A");
  // The escapes d83d and de00 are a surrogate pair and join into one character, U+1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(claims.at("fzid"), "\xf0\x9f\x98\x80");
  // Every invalid byte gets its own replacement character: three for ed a0 80, then one for c3
  // after the bar.
  EXPECT_EQ(claims.at("a"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd");
  const auto& n = claims.at("n").as_array();
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(n[0].as_int64(), 1);
  // 2^64 - 1 still fits an unsigned 64-bit integer. The next element is one larger and so becomes
  // a double.
  EXPECT_EQ(n[1].as_uint64(), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(n[2].as_double(), 18446744073709551616.0);
  EXPECT_EQ(n[3].as_int64(), -1);
  EXPECT_DOUBLE_EQ(n[4].as_double(), 2.5);

  // A lone surrogate followed by a second escape keeps that escape.
  token = Craft(kHs256, R"({"id":"\ud800\u0041"})");
  ASSERT_TRUE(ParseToken(token, kKey, kNow, &claims, &err)) << err;
  EXPECT_EQ(claims.at("id"),
            "\xef\xbf\xbd"
            "A");
}

TEST(JwtTest, DeepNestingIsBoundedLikeGo) {
  // Equal numbers of opening and closing brackets, so the JSON is well formed and depth alone can
  // be the reason for refusal.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  // The nesting sits in a header field that nothing reads, which shows that the limit holds for
  // ignored fields too.
  std::string header = R"({"alg":"HS256","x":)" + deep + "}";
  boost::json::object claims;
  std::string err;
  // 10001 levels with the outer object.
  EXPECT_FALSE(ParseToken(Craft(header, "{}"), kKey, kNow, &claims, &err));
  EXPECT_EQ(err, "invalid character '[' exceeded max depth");
  // Drops one bracket at each end: 9999 arrays and the outer object make 10000 levels, the deepest
  // that is accepted.
  header = R"({"alg":"HS256","x":)" + deep.substr(1, deep.size() - 2) + "}";
  // Empty claims carry no times, so nothing after the header can refuse this token.
  EXPECT_TRUE(ParseToken(Craft(header, "{}"), kKey, kNow, &claims, &err)) << err;
}

}  // namespace
}  // namespace karuv::auth
