/*
 * Checks the links and Authorization strings signed for Tencent COS, byte by byte against fixed
 * expected values. The signing second is passed in as an argument, so results do not depend on
 * when the tests run. Link cases start from one shared configuration and go through
 * PresignGetObjectUrl; the Authorization case passes its own method, parameters and headers, which
 * a plain link does not carry. The rest covers refused configurations and the encoding of keys
 * that the links rely on.
 */
#include "storage/kinds/cos/cos.h"

#include <gtest/gtest.h>

#include <string>

namespace karuv::storage::cos {
namespace {

Config Bucket() { return {"pics-1250000000", "ap-guangzhou", "AKIDexample", "cosSecretKey"}; }

// Expected values from the npm `cos-nodejs-sdk-v5` SDK with Date.now fixed to
// (1630996205 + 1) * 1000 (the SDK starts its signature a second early):
//   new COS({SecretId, SecretKey}).getObjectUrl(
//       {Bucket: 'pics-1250000000', Region: 'ap-guangzhou', Key, Sign: true, Expires: 3600})
TEST(CosPresign, MatchesTheSdk) {
  // The second key holds what encoding can get wrong: a blank, "#", "+", "%" and a character of
  // three UTF-8 bytes, while its slashes must stay as they are.
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"files/x.jpg",
       "https://pics-1250000000.cos.ap-guangzhou.myqcloud.com/files/x.jpg?q-sign-algorithm=sha1"
       "&q-ak=AKIDexample&q-sign-time=1630996205;1630999805&q-key-time=1630996205;1630999805"
       "&q-header-list=host&q-url-param-list=&q-signature=4d09db14f9bf027db6b97757ceb39ac197460d3f"},
      {"files/2021/9/7/k3Jd8sPq0Z_a b#c+d%e 中.jpg",
       "https://pics-1250000000.cos.ap-guangzhou.myqcloud.com/files/2021/9/7/"
       "k3Jd8sPq0Z_a%20b%23c%2Bd%25e%20%E4%B8%AD.jpg?q-sign-algorithm=sha1"
       "&q-ak=AKIDexample&q-sign-time=1630996205;1630999805&q-key-time=1630996205;1630999805"
       "&q-header-list=host&q-url-param-list=&q-signature=f7538fc48c9e97547dd4bf0db123dd2b66a24be1"},
  };
  for (const auto& c : cases) {
    std::string url, err;
    // kCoverLifetime shows in the expected text as 3600 seconds: 1630996205 to 1630999805.
    ASSERT_TRUE(PresignGetObjectUrl(Bucket(), c.key, 1630996205, kCoverLifetime, &url, &err)) << err;
    EXPECT_EQ(url, c.want);
  }
}

// COS.getAuthorization({SecretId, SecretKey, Method: 'PUT', Key: 'dir/a b+中.txt',
//   Query: {uploadId: 'X1/Y', partNumber: '2'}, Headers: {'Content-Type': 'text/plain',
//   'x-cos-meta-Tag': 'v w(1)', Host: 'pics-1250000000.cos.ap-guangzhou.myqcloud.com'},
//   KeyTime: '1630996205;1630997105'})
TEST(CosPresign, AuthorizationSortsAndEncodesParamsAndHeaders) {
  // Parameters and headers are given out of order and in mixed case. The two lists in the result
  // must be lower case and sorted, partnumber before uploadid, and the end time is 1630996205 +
  // 900 = 1630997105.
  EXPECT_EQ(Authorization("AKIDexample", "cosSecretKey", "PUT", "/dir/a b+中.txt",
                          {{"uploadId", "X1/Y"}, {"partNumber", "2"}},
                          {{"Content-Type", "text/plain"},
                           {"x-cos-meta-Tag", "v w(1)"},
                           {"Host", "pics-1250000000.cos.ap-guangzhou.myqcloud.com"}},
                          1630996205, 900),
            "q-sign-algorithm=sha1&q-ak=AKIDexample&q-sign-time=1630996205;1630997105"
            "&q-key-time=1630996205;1630997105&q-header-list=content-type;host;x-cos-meta-tag"
            "&q-url-param-list=partnumber;uploadid"
            "&q-signature=cd42e56b7ab1eac938dadeef74071c79a8a38fbc");
}

TEST(CosPresign, AddressLifetimeAndRefusals) {
  EXPECT_EQ(BaseUrl(Bucket()), "https://pics-1250000000.cos.ap-guangzhou.myqcloud.com");
  std::string url, err;
  ASSERT_TRUE(PresignGetObjectUrl(Bucket(), "a.png", 100, 3600, &url, &err));
  // 100 + 3600 gives 3700; the "&" in the searched text makes sure the end time has no further
  // digits.
  EXPECT_NE(url.find("q-sign-time=100;3700&"), std::string::npos) << url;
  // A leading "/" does not double the path.
  std::string slashed;
  ASSERT_TRUE(PresignGetObjectUrl(Bucket(), "/a.png", 100, 3600, &slashed, &err));
  EXPECT_EQ(slashed, url);

  // Each configuration lacks one value, in turn the key id, the secret, the bucket and the region.
  // One gap is enough to refuse.
  for (Config cfg : {Config{"b-1", "r", "", "k"}, Config{"b-1", "r", "id", ""}, Config{"", "r", "id", "k"},
                     Config{"b-1", "", "id", "k"}}) {
    // Emptied each time, so a message left by the previous refusal cannot pass for this one.
    err.clear();
    EXPECT_FALSE(PresignGetObjectUrl(cfg, "a.png", 100, 3600, &url, &err));
    EXPECT_FALSE(err.empty());
  }
}

TEST(CosPresign, EncodeKey) {
  EXPECT_EQ(EncodeKey("a/b c/~-_.x"), "a/b%20c/~-_.x");
  // These marks are escaped too, including "!'()*", which JavaScript's encodeURIComponent leaves
  // alone. The hex digits are upper case.
  EXPECT_EQ(EncodeKey("!'()*+#%?&="), "%21%27%28%29%2A%2B%23%25%3F%26%3D");
  EXPECT_EQ(EncodeKey("中"), "%E4%B8%AD");
}

}  // namespace
}  // namespace karuv::storage::cos
