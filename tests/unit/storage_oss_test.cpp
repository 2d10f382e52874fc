// OSS client: V1 signatures, signed URLs, request composition and bucket
// names (what it shares with OBS is in storage_xml_stores_test.cpp).
// Expected URLs and signatures were produced by the official SDK (npm
// ali-oss 6.23) with the clock fixed at 1631000000:
//   new OSS({region: 'oss-cn-hangzhou', endpoint: 'https://oss-cn-hangzhou.aliyuncs.com',
//            accessKeyId: 'LTAI5tTestKey', accessKeySecret: 'TestSecret/+=',
//            bucket: 'karuv-test', secure: true})
//   .signatureUrl(key, {expires: 600, response: {'content-disposition': ...}})
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/kinds/oss/oss_client.h"

namespace karuv::storage::oss {
namespace {

// In UTC this is 2021-09-07 07:33:20, the time in the expected Date and x-oss-date headers. A
// lifetime of 600 ends at 1631000600.
constexpr int64_t kNow = 1631000000;

// The default endpoint has no scheme, and the PUT test shows that requests then go to https with
// the bucket as a subdomain.
Client TestClient(const std::string& endpoint = "oss-cn-hangzhou.aliyuncs.com") {
  Client c;
  std::string err;
  EXPECT_TRUE(Client::New({endpoint, "LTAI5tTestKey", "TestSecret/+=", "karuv-test"}, &c, &err)) << err;
  return c;
}

// Keeps what follows the last slash. Without a slash rfind gives npos, and adding 1 wraps to 0, so
// the whole key is used.
std::string Disposition(const std::string& key) {
  return "attachment;filename=\"" + key.substr(key.rfind('/') + 1) + "\"";
}

// A missing header answers "<absent>", which the bucket request at the end of the request tests
// needs to tell an empty Content-Type from none.
std::string Header(const http::FetchRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(OssSign, CanonicalResourceSortsParamsAndKeepsRawValues) {
  // signUtils.buildCanonicalString('GET', '/karuv-test/a b.txt', {headers: {},
  //   parameters: {...}}, '1631000600')
  std::string resource =
      CanonicalizedResource("karuv-test", "dir/a#b.txt",
                            {{"uploadId", "u1"}, {"partNumber", "3"}, {"response-content-disposition", "a=\"b c\""}});
  // The parameters are sorted by name and their values are not escaped. The "#" of the key stays
  // raw too, although an address would need it encoded.
  EXPECT_EQ(resource, "/karuv-test/dir/a#b.txt?partNumber=3&response-content-disposition=a=\"b c\"&uploadId=u1");
  EXPECT_EQ(CanonicalizedResource("karuv-test", "", {{"delete", ""}}), "/karuv-test/?delete");
  // The order is method, MD5, type, expiry, headers and resource. Empty fields keep their newline,
  // which gives the three in a row after GET.
  EXPECT_EQ(StringToSign("GET", "", "", "1631000600", "",
                         CanonicalizedResource("karuv-test", "a b.txt",
                                               {{"response-content-disposition", "attachment;filename=\"x y.txt\""}})),
            "GET\n\n\n1631000600\n/karuv-test/a b.txt?response-content-disposition=attachment;"
            "filename=\"x y.txt\"");
  // Names are lowercased before they are sorted, so X-OSS-Meta-B ends up last. Its value is
  // trimmed, and Content-Type is left out because it has no x-oss- prefix.
  EXPECT_EQ(CanonicalizedOssHeaders(
                {{"X-OSS-Meta-B", " 2 "}, {"x-oss-date", "d"}, {"Content-Type", "t"}, {"x-oss-copy-source", "/b/k"}}),
            "x-oss-copy-source:/b/k\nx-oss-date:d\nx-oss-meta-b:2\n");
}

TEST(OssSign, KeysWithALeadingSlashAreAddressedWithoutIt) {
  Client c = TestClient();
  EXPECT_EQ(c.SignUrl("GET", "/a b.txt", 600, {{"response-content-disposition", Disposition("a b.txt")}}, kNow),
            c.SignUrl("GET", "a b.txt", 600, {{"response-content-disposition", Disposition("a b.txt")}}, kNow));
}

TEST(OssRequest, PutCarriesDateMd5AndTheSdkAuthorization) {
  Client c = TestClient();
  // signUtils.authorization('LTAI5tTestKey', 'TestSecret/+=', buildCanonicalString('PUT',
  //   '/karuv-test/中文 文件.txt', {headers: <the headers below>}))
  auto req = c.MakeRequest("PUT", "中文 文件.txt", {}, {{"Content-Type", "text/plain; charset=utf-8"}}, "hello", kNow);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.url, "https://karuv-test.oss-cn-hangzhou.aliyuncs.com/%E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6.txt");
  EXPECT_EQ(Header(req, "Content-MD5"), "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(Header(req, "Date"), "Tue, 07 Sep 2021 07:33:20 GMT");
  EXPECT_EQ(Header(req, "x-oss-date"), "Tue, 07 Sep 2021 07:33:20 GMT");
  // The date is signed twice, once in its own line and once as x-oss-date. The key is signed as
  // raw UTF-8, whereas the address above carries it percent-encoded.
  std::string sts =
      "PUT\nXUFAKrxLKna5cZ2REBfFkg==\ntext/plain; charset=utf-8\nTue, 07 Sep 2021 07:33:20 GMT\n"
      "x-oss-date:Tue, 07 Sep 2021 07:33:20 GMT\n/karuv-test/中文 文件.txt";
  // This check ties the header to the text spelled out above. The next one pins the same header to
  // the fixed SDK value, so an error shared by Signature and MakeRequest would still show.
  EXPECT_EQ(Header(req, "Authorization"), "OSS LTAI5tTestKey:" + Signature("TestSecret/+=", sts));
  EXPECT_EQ(Header(req, "Authorization"), "OSS LTAI5tTestKey:N8nd+wim3ZsYBw+uXUxOerouI9M=");
  EXPECT_EQ(req.body, "hello");
}

TEST(OssRequest, SubResourcesAreSignedAndSentEncoded) {
  Client c = TestClient("http://127.0.0.1:9000");
  auto req =
      c.MakeRequest("POST", "a+b.txt", {{"uploadId", "x/y+z"}}, {{"Content-Type", "application/xml"}}, "<x/>", kNow);
  // An IP endpoint is addressed in path style; the resource stays /bucket/key.
  EXPECT_EQ(req.url, "http://127.0.0.1:9000/karuv-test/a%2Bb.txt?uploadId=x%2Fy%2Bz");
  // The string to sign holds the raw upload id x/y+z, while the address sends it as x%2Fy%2Bz.
  // Signing the encoded form would give another signature.
  std::string sts = StringToSign("POST", Header(req, "Content-MD5"), "application/xml", Header(req, "Date"),
                                 "x-oss-date:" + Header(req, "Date") + "\n", "/karuv-test/a+b.txt?uploadId=x/y+z");
  EXPECT_EQ(Header(req, "Authorization"), "OSS LTAI5tTestKey:" + Signature("TestSecret/+=", sts));
  // An empty key makes this a request on the bucket: the path ends in a slash and the empty
  // parameter is sent as a bare name. The empty body gets no Content-MD5.
  auto bucket_req = c.MakeRequest("POST", "", {{"delete", ""}}, {}, "", kNow);
  EXPECT_EQ(bucket_req.url, "http://127.0.0.1:9000/karuv-test/?delete");
  // Without a type the header is still sent, empty, so libcurl adds none.
  EXPECT_EQ(Header(bucket_req, "Content-Type"), "");
  EXPECT_EQ(Header(bucket_req, "Content-MD5"), "<absent>");
}

TEST(OssSetup, BucketNames) {
  // The accepted names have 3 to 63 characters, use lower-case letters, digits and hyphens, and
  // neither start nor end with a hyphen. The rows with 63 and 64 letters mark the upper limit.
  const std::vector<std::pair<std::string, bool>> buckets = {
      {"abc", true},
      {"my-bucket-01", true},
      {std::string(63, 'a'), true},
      {"ab", false},
      {std::string(64, 'a'), false},
      {"-abc", false},
      {"abc-", false},
      {"ABC", false},
      {"a_bc", false},
      {"a.bc", false},
      {"", false},
  };
  for (const auto& [name, ok] : buckets) {
    Client c;
    std::string err;
    // New accepts the bad names as well. The name is judged by CheckBucket, a separate step that a
    // caller has to take.
    ASSERT_TRUE(Client::New({"oss-cn-hangzhou.aliyuncs.com", "id", "secret", name}, &c, &err));
    EXPECT_EQ(c.CheckBucket(&err), ok) << name;
  }
}

}  // namespace
}  // namespace karuv::storage::oss
