/*
 * Compares the links built for Qiniu with fixed SDK results and with signatures computed again
 * from HMAC-SHA1. A link is built in steps: the key is escaped, the image query and the deadline
 * are appended, and the token is made over the text up to that point. A change in any step before
 * the signing therefore changes the token too.
 */
#include "storage/kinds/qiniu/qiniu.h"

#include <gtest/gtest.h>

#include <string>

#include "core/hash.h"

namespace karuv::storage::qiniu {
namespace {

// Expected values from the npm `qiniu` SDK 7.15:
//   new qiniu.rs.BucketManager(new qiniu.auth.digest.Mac('qAK', 'qSK'), new qiniu.conf.Config())
//       .privateDownloadUrl('https://img.example.com', key + '?imageView2/2/w/250/q/75', 1630996805)
TEST(QiniuLink, PrivateCoverMatchesTheSdk) {
  // The deadline joins with "&" because the image query has already opened the query part. The
  // token comes last, since it signs what stands before it.
  EXPECT_EQ(PrivateCoverLink("https://img.example.com", "files/2021/9/7/k3Jd8sPq0Z_a.jpg", "qAK", "qSK", 1630996805),
            "https://img.example.com/files/2021/9/7/k3Jd8sPq0Z_a.jpg?imageView2/2/w/250/q/75"
            "&e=1630996805&token=qAK:DLK1fIr4fLKsZwfu0TwcTQwTP6I=");
  EXPECT_EQ(PrivateCoverLink("https://img.example.com", "files/a b 中.jpg", "qAK", "qSK", 1630996805),
            "https://img.example.com/files/a%20b%20%E4%B8%AD.jpg?imageView2/2/w/250/q/75"
            "&e=1630996805&token=qAK:zz5ilN2nLh_ITcNSijUsaoPllsQ=");
}

TEST(QiniuLink, TokenUsesTheUrlSafeAlphabetWithPadding) {
  // Find deadlines whose signature holds "+" or "/" in standard Base64.
  int seen = 0;
  // Most digests are not known in advance to contain the two characters, so deadlines are tried
  // until five do. The limit of 200 ends the search.
  for (int64_t deadline = 1700000000; deadline < 1700000200 && seen < 5; ++deadline) {
    const std::string link = "https://q.example.com/k.png?imageView2/2/w/250/q/75&e=" + std::to_string(deadline);
    const std::string standard = core::Base64Encode(core::HmacSha1("sk", link));
    if (standard.find_first_of("+/") == std::string::npos) continue;
    ++seen;
    const std::string cover = PrivateCoverLink("https://q.example.com", "k.png", "ak", "sk", deadline);
    const std::string prefix = link + "&token=ak:";
    // Stops the test on a wrong prefix, because the token is cut off right behind it.
    ASSERT_EQ(cover.substr(0, prefix.size()), prefix);
    const std::string token = cover.substr(prefix.size());
    // A digest of 20 bytes makes 28 Base64 characters, the last of them one "=". Equal sizes show
    // that the padding was not dropped.
    ASSERT_EQ(token.size(), standard.size());
    EXPECT_EQ(token.back(), '=');
    for (size_t i = 0; i < token.size(); ++i) {
      char want = standard[i] == '+' ? '-' : standard[i] == '/' ? '_' : standard[i];
      EXPECT_EQ(token[i], want) << i;
    }
  }
  // Makes sure the loop compared something: with no fitting digest it would pass without a single
  // check.
  EXPECT_EQ(seen, 5);
}

TEST(QiniuLink, PrivateDownloadUrlJoinsTheDeadline) {
  // Without a query the deadline opens one with "?". The link with "?x" further down gets "&"
  // instead.
  const std::string plain = PrivateDownloadUrl("https://q.example.com/a.txt", "ak", "sk", 5);
  EXPECT_EQ(plain,
            "https://q.example.com/a.txt?e=5&token=" + DownloadToken("ak", "sk", "https://q.example.com/a.txt?e=5"));
  const std::string with_query = PrivateDownloadUrl("https://q.example.com/a?x", "ak", "sk", 5);
  EXPECT_EQ(with_query.substr(0, 30), "https://q.example.com/a?x&e=5&");
}

TEST(QiniuLink, EncodeKeyKeepsPathCharacters) {
  EXPECT_EQ(EncodeKey("files/2021/9/7/Ab09_x-y.z~"), "files/2021/9/7/Ab09_x-y.z~");
  EXPECT_EQ(EncodeKey("!$&'()*+,;=:@"), "!$&'()*+,;=:@");
  // These would end the path, start the query or a fragment, or read as an escape.
  EXPECT_EQ(EncodeKey("a b?c#d%20[e]"), "a%20b%3Fc%23d%2520%5Be%5D");
  EXPECT_EQ(EncodeKey("中"), "%E4%B8%AD");
}

}  // namespace
}  // namespace karuv::storage::qiniu
