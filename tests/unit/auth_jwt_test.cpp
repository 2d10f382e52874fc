/*
 * Checks the token code against tokens built separately with OpenSSL: Craft encodes any header and
 * claims bytes and signs them, so ParseToken can be given text that GenerateToken would not write.
 * The clock is passed in as an argument, which lets the tests stand exactly on an expiry second.
 * Generation is compared with a fixed vector first; later tests then use Craft for exact error
 * texts, accepted forms and decoding. The last test mints view tokens and checks that neither kind
 * of token passes for the other.
 */
#include "auth/jwt.h"
#include "auth/view_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace karuv::auth {
namespace {

// The clock for these tests. Times inside the JSON literals are written against it: 1700604800 is
// kNow + 604800 (seven days), 1699999999 is one second ago and 1700000001 one second ahead.
constexpr int64_t kNow = 1700000000;
constexpr std::string_view kKey = "karuv-test-key";

// Independent of the code under test: OpenSSL's Base64 made URL-safe, unpadded.
std::string B64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes in need 4 * 2 + 1 = 9. Empty input still needs that one byte.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // The returned count leaves out the NUL, so this drops it; otherwise the loop below would meet
  // the NUL first and strip no padding.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Sign(std::string_view signing_input, std::string_view key) {
  // Room for the longest digest OpenSSL has. HMAC sets len to the bytes really written, 32 for
  // SHA-256, and only those are encoded, giving 43 characters.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len);
  return B64(std::string_view(reinterpret_cast<char*>(mac), len));
}

// A correctly signed token over arbitrary header and claims bytes.
std::string Craft(std::string_view header, std::string_view claims, std::string_view key = kKey) {
  // The signature covers the encoded text with its dot, not the JSON. Header or claims that are no
  // JSON at all therefore still carry a matching signature, and a refusal comes from the check
  // under test rather than from the signature.
  std::string input = B64(header) + "." + B64(claims);
  return input + "." + Sign(input, key);
}

// Byte for byte the header GenerateToken writes. Field order and the lack of blanks matter,
// because whole token texts are compared.
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(JwtTest, GeneratedTokenMatchesIndependentlyComputedVector) {
  int64_t exp = 0;
  std::string token = GenerateToken("1", "", kKey, kNow, kTokenTimeout, &exp);
  // Computed with: printf '%s' "$header.$claims" | openssl dgst -sha256 -hmac karuv-test-key
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDA2MDQ4MDAsImZ6aWQiOiIiLCJpZCI6IjEiLCJvcmlnX2lhdCI6MTcwMDAwMDAwMH0."
            "QP_nIFCxgo_Vqlb6gjiNXmTqrYovhVKLrg6faQtTVI4");
  EXPECT_EQ(exp, kNow + kTokenTimeout);
  // Ties Craft to the fixed vector above, so a mistake in B64 or Sign shows here and not as a
  // puzzling failure further down. It also pins the claim order exp, fzid, id, orig_iat.
  EXPECT_EQ(token, Craft(kHs256, R"({"exp":1700604800,"fzid":"","id":"1","orig_iat":1700000000})"));
}

TEST(JwtTest, RoundTripKeepsClaims) {
  int64_t exp = 0;
  std::string token = GenerateToken("42", "", kKey, kNow, kTokenTimeout, &exp);
  boost::json::object claims;
  std::string err;
  ASSERT_TRUE(ParseToken(token, kKey, kNow + 10, &claims, &err)) << err;
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(claims.size(), 4u);
  EXPECT_EQ(claims.at("id"), "42");
  EXPECT_EQ(claims.at("fzid"), "");
  // The kind is asserted first because as_int64 throws on a value of another kind, such as a
  // double.
  ASSERT_TRUE(claims.at("exp").is_int64());
  EXPECT_EQ(claims.at("exp").as_int64(), exp);
  EXPECT_EQ(claims.at("orig_iat").as_int64(), kNow);
  // Valid up to and including the expiry second.
  EXPECT_TRUE(ParseToken(token, kKey, exp, &claims, &err)) << err;
  EXPECT_FALSE(ParseToken(token, kKey, exp + 1, &claims, &err));
  EXPECT_EQ(err, "Token is expired");
}

TEST(JwtTest, TextsAreEscapedForPagesAndSurviveTheRoundTrip) {
  // Holds a quote, HTML characters, a backslash, a newline, a lone 0xff that is not UTF-8, and
  // U+2028, which is a line break to older JavaScript.
  std::string odd = "a\"<>&\\\n\xff\xe2\x80\xa8z";
  std::string token = GenerateToken(odd, "f", kKey, kNow, 60, nullptr);
  std::string claims_seg = token.substr(token.find('.') + 1);
  claims_seg = claims_seg.substr(0, claims_seg.find('.'));
  EXPECT_EQ(
      claims_seg,
      B64(R"({"exp":1700000060,"fzid":"f","id":"a\"\u003c\u003e\u0026\\\n\ufffd\u2028z","orig_iat":1700000000})"));
  boost::json::object claims;
  std::string err;
  ASSERT_TRUE(ParseToken(token, kKey, kNow, &claims, &err)) << err;
  EXPECT_EQ(claims.at("id"), "a\"<>&\\\n\xef\xbf\xbd\xe2\x80\xa8z");
}

TEST(JwtTest, EightDayOldTokenIsExpired) {
  // Issued 691200 seconds ago with a lifetime of 604800, so it ran out 86400 seconds, one day,
  // before kNow.
  std::string token = GenerateToken("1", "", kKey, kNow - 8 * 24 * 3600, kTokenTimeout, nullptr);
  boost::json::object claims;
  std::string err;
  EXPECT_FALSE(ParseToken(token, kKey, kNow, &claims, &err));
  EXPECT_EQ(err, "Token is expired");
  EXPECT_TRUE(claims.empty());
}

TEST(JwtTest, TokenOfAnotherKeyHasInvalidSignature) {
  std::string token = GenerateToken("1", "", "other-key", kNow, kTokenTimeout, nullptr);
  boost::json::object claims;
  std::string err;
  // Verified under its own key first: what was verified is kept by key too.
  ASSERT_TRUE(ParseToken(token, "other-key", kNow, &claims, &err)) << err;
  EXPECT_FALSE(ParseToken(token, kKey, kNow, &claims, &err));
  EXPECT_EQ(err, "signature is invalid");
}

TEST(JwtTest, EmptyKeySignsAndVerifiesNothing) {
  // No key gives an empty text rather than a token signed with an empty key. Parsing without a key
  // has an error of its own, even for a token that is good under kKey.
  EXPECT_EQ(GenerateToken("1", "", "", kNow, kTokenTimeout, nullptr), "");
  std::string token = GenerateToken("1", "", kKey, kNow, kTokenTimeout, nullptr);
  boost::json::object claims;
  std::string err;
  EXPECT_FALSE(ParseToken(token, "", kNow, &claims, &err));
  EXPECT_EQ(err, "secret key is required");
}

// One row of the refusal table: a label for failure output, the token, and the exact error text
// expected.
struct Refusal {
  std::string name;
  std::string token;
  std::string err;
};

// The unpadded URL-safe signature of `input` in the standard alphabet, with
// its padding: the same bytes, another spelling.
std::string StandardSignature(std::string_view input) {
  // Sign gives 43 characters, so a single '=' fills up the last group of four.
  std::string sig = Sign(input, kKey);
  for (char& c : sig) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return sig + "=";
}

// The rows also fix the order of the checks: number of segments, header, algorithm, signature,
// claims, then times. A token with several faults must report the earliest one.
TEST(JwtTest, RefusalTexts) {
  const std::string good_claims = R"({"exp":1700604800,"fzid":"","id":"1","orig_iat":1700000000})";
  const std::string good = Craft(kHs256, good_claims);
  // Cutting at the last dot leaves header and claims, the text that was signed; cutting that at
  // its first dot leaves the header alone.
  const std::string input = good.substr(0, good.rfind('.'));
  const std::string head = input.substr(0, input.find('.'));
  // A signing input whose signature holds both '-' and '_' (so '+' and '/'
  // in the standard alphabet); found by trying user ids.
  std::string mixed;
  // Without both characters the standard spelling would differ from the URL-safe one in less than
  // the row is meant to cover. Roughly one signature in four has both, so few ids are tried, and
  // with fixed key and claims it is the same id on each run.
  for (int i = 0; mixed.empty(); ++i) {
    std::string in = B64(kHs256) + "." + B64(R"({"id":")" + std::to_string(i) + R"("})");
    std::string sig = Sign(in, kKey);
    if (sig.find('-') != std::string::npos && sig.find('_') != std::string::npos) mixed = in;
  }
  // 32 bytes take 43 characters, the last with two unused bits: setting one
  // keeps the bytes and changes the text.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bits = good;
  // 43 characters carry 258 bits for 256 bits of signature. Flipping the lowest index bit touches
  // an unused one: the final '4' (index 56) becomes '5' (57).
  bits.back() = kAlphabet[kAlphabet.find(bits.back()) ^ 1];
  // Rows meant for a late check must pass the earlier ones, so bad claims are signed properly. A
  // signature cut to 40 characters still decodes, to 30 bytes, and so counts as wrong rather than
  // malformed; an empty one does too. Algorithm names fall into two groups: unknown ones are
  // unavailable, while known ones other than HS256 are invalid.
  const Refusal cases[] = {
      {"empty", "", "token contains an invalid number of segments"},
      {"two parts", "a.b", "token contains an invalid number of segments"},
      {"four parts", good + ".x", "token contains an invalid number of segments"},
      {"bearer prefix", "Bearer " + good, "token header is malformed"},
      {"header not base64", "eyJ!." + B64(good_claims) + ".x", "token header is malformed"},
      {"header padded", B64(R"({"alg":"HS256"})") + "=." + B64(good_claims) + ".x", "token header is malformed"},
      {"header standard alphabet", "ab+/." + B64(good_claims) + ".x", "token header is malformed"},
      {"header empty", Craft("", good_claims), "token header is malformed"},
      {"header not json", Craft("xyz", good_claims), "token header is malformed"},
      {"header truncated", Craft(R"({"alg":"HS256")", good_claims), "token header is malformed"},
      {"header trailing bytes", Craft(R"({"alg":"HS256"} x)", good_claims), "token header is malformed"},
      {"header array", Craft("[]", good_claims), "token header is malformed"},
      {"header null", Craft("null", good_claims), "token header is malformed"},
      {"header invalid utf-8", Craft("{\"alg\":\"HS256\",\"x\":\"\xff\"}", good_claims), "token header is malformed"},
      {"header nested too deep",
       Craft(R"({"alg":"HS256","x":)" + std::string(40, '[') + std::string(40, ']') + "}", good_claims),
       "token header is malformed"},
      {"alg missing", Craft(R"({"typ":"JWT"})", good_claims), "signing method (alg) is unspecified."},
      {"alg not text", Craft(R"({"alg":256})", good_claims), "signing method (alg) is unspecified."},
      {"alg unknown", Craft(R"({"alg":"HS999"})", good_claims), "signing method (alg) is unavailable."},
      {"alg lower case", Craft(R"({"alg":"hs256"})", good_claims), "signing method (alg) is unavailable."},
      {"alg none", Craft(R"({"alg":"none"})", good_claims), "invalid signing algorithm"},
      {"alg none unsigned", B64(R"({"alg":"none"})") + "." + B64(good_claims) + ".", "invalid signing algorithm"},
      {"alg RS256", Craft(R"({"alg":"RS256"})", good_claims), "invalid signing algorithm"},
      {"alg HS512", Craft(R"({"alg":"HS512"})", good_claims), "invalid signing algorithm"},
      {"signature not base64", input + ".!!", "token signature is malformed"},
      {"signature standard base64", mixed + "." + StandardSignature(mixed), "token signature is malformed"},
      {"signature padded", input + "." + Sign(input, kKey) + "=", "token signature is malformed"},
      {"signature unused bits set", bits, "token signature is malformed"},
      {"signature empty", input + ".", "signature is invalid"},
      {"signature truncated", input + "." + Sign(input, kKey).substr(0, 40), "signature is invalid"},
      {"signature of another key", Craft(kHs256, good_claims, "other"), "signature is invalid"},
      {"signature wins over expiry", Craft(kHs256, R"({"exp":1})", "other"), "signature is invalid"},
      {"signature wins over malformed claims", head + ".e.x", "token signature is malformed"},
      {"claims not base64", head + ".e!." + Sign(head + ".e!", kKey), "token claims are malformed"},
      {"claims empty", Craft(kHs256, ""), "token claims are malformed"},
      {"claims truncated", Craft(kHs256, R"({"id":"1")"), "token claims are malformed"},
      {"claims trailing bytes", Craft(kHs256, R"({"id":"1"} x)"), "token claims are malformed"},
      {"claims text", Craft(kHs256, R"("x")"), "token claims are malformed"},
      {"claims null", Craft(kHs256, "null"), "token claims are malformed"},
      {"claims lone surrogate", Craft(kHs256, R"({"id":"\ud800x"})"), "token claims are malformed"},
      {"claims invalid utf-8", Craft(kHs256, "{\"id\":\"\xed\xa0\x80\"}"), "token claims are malformed"},
      {"expired", Craft(kHs256, R"({"exp":1699999999})"), "Token is expired"},
      {"expired fraction", Craft(kHs256, R"({"exp":1699999999.9})"), "Token is expired"},
      {"expired zero", Craft(kHs256, R"({"exp":0})"), "Token is expired"},
      {"issued later", Craft(kHs256, R"({"iat":1700000001})"), "Token used before issued"},
      {"not yet valid", Craft(kHs256, R"({"nbf":1700000001})"), "Token is not valid yet"},
      {"expiry checked first", Craft(kHs256, R"({"exp":1,"iat":1700000001,"nbf":1700000001})"), "Token is expired"},
      {"expiry as text", Craft(kHs256, R"({"exp":"1"})"), "token claims are invalid"},
      {"not-before as bool", Craft(kHs256, R"({"nbf":true})"), "token claims are invalid"},
  };
  for (const Refusal& c : cases) {
    // Fresh for each row, so nothing left by an earlier row can hide a missing error. Claims must
    // stay empty even when the JSON was good and only a time check refused it.
    boost::json::object claims;
    std::string err;
    EXPECT_FALSE(ParseToken(c.token, kKey, kNow, &claims, &err)) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_TRUE(claims.empty()) << c.name;
  }
}

TEST(JwtTest, AcceptedForms) {
  const std::string claims_json = R"({"exp":1700604800,"fzid":"","id":"1","orig_iat":1700000000})";
  // The near side of the limits in the refusal table: exp, iat and nbf equal to kNow all pass,
  // where one second off is refused. No time claim is required, unknown header fields are ignored,
  // and white space around the JSON is allowed although other trailing bytes are not.
  const struct {
    std::string name;
    std::string token;
  } cases[] = {
      {"expiring this second", Craft(kHs256, R"({"exp":1700000000})")},
      {"expiry with a fraction", Craft(kHs256, R"({"exp":1700000000.5})")},
      {"issued and valid from now", Craft(kHs256, R"({"iat":1700000000,"nbf":1700000000})")},
      {"no time claims", Craft(kHs256, "{}")},
      {"other header fields", Craft(R"({"typ":"x","kid":[1,{"a":null}],"alg":"HS256"})", claims_json)},
      {"blanks around the JSON", Craft(R"( {"alg" : "HS256"} )", " {\"id\":\"1\"}\n")},
  };
  for (const auto& c : cases) {
    boost::json::object claims;
    std::string err;
    EXPECT_TRUE(ParseToken(c.token, kKey, kNow, &claims, &err)) << c.name << ": " << err;
  }
}

TEST(JwtTest, ClaimTextsAreDecoded) {
  std::string token = Craft(kHs256, R"({"id":"7\u0041","fzid":"\ud83d\ude00","n":[1,18446744073709551615,-1,2.5]})");
  boost::json::object claims;
  std::string err;
  ASSERT_TRUE(ParseToken(token, kKey, kNow, &claims, &err)) << err;
  EXPECT_EQ(claims.at("id"), "7A");
  EXPECT_EQ(claims.at("fzid"), "\xf0\x9f\x98\x80");
  const auto& n = claims.at("n").as_array();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0].as_int64(), 1);
  // 2^64 - 1 does not fit int64_t, so it must arrive as unsigned and keep its last digit; as a
  // double it would be rounded.
  EXPECT_EQ(n[1].as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(n[2].as_int64(), -1);
  EXPECT_DOUBLE_EQ(n[3].as_double(), 2.5);
}

// View tokens are told apart from access tokens both ways, are bound to
// one path and last an hour.
TEST(ViewTokenTest, OnePathForAnHourAndNoAccessToken) {
  const std::string vt = MintViewToken(kKey, "7", "/d/view/abc", kNow);
  std::string uid, err;
  // Checked at the very last second of its life, with the second after it refused below.
  ASSERT_TRUE(VerifyViewToken(kKey, vt, "/d/view/abc", kNow + kViewTokenLifetime, &uid, &err)) << err;
  EXPECT_EQ(uid, "7");
  EXPECT_FALSE(VerifyViewToken(kKey, vt, "/d/view/abc", kNow + kViewTokenLifetime + 1, &uid, &err));
  EXPECT_EQ(err, "Token is expired");
  EXPECT_FALSE(VerifyViewToken(kKey, vt, "/d/view/abd", kNow, &uid, &err));
  EXPECT_EQ(err, "view token is for another file");
  EXPECT_FALSE(VerifyViewToken("another key", vt, "/d/view/abc", kNow, &uid, &err));
  EXPECT_EQ(err, "signature is invalid");
  boost::json::object claims;
  // Same key and still within its time, so only what kind of token it is can refuse it. The access
  // token below is the reverse case.
  EXPECT_FALSE(ParseToken(vt, kKey, kNow, &claims, &err));
  const std::string access = GenerateToken("7", "", kKey, kNow, kTokenTimeout, nullptr);
  EXPECT_FALSE(VerifyViewToken(kKey, access, "/d/view/abc", kNow, &uid, &err));
  EXPECT_EQ(err, "view token is malformed");
  EXPECT_EQ(MintViewToken("", "7", "/d/view/abc", kNow), "");
  // The file name at the end is not part of the path a token is bound to.
  EXPECT_EQ(ViewTarget("/d/shareview/s/f/name.docx"), "/d/shareview/s/f");
}

}  // namespace
}  // namespace karuv::auth
