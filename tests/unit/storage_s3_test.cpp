#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "storage/kinds/s3/s3.h"

namespace karuv::storage::s3 {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// AWS's Signature Version 4 test suite: service "service", region us-east-1,
// 2015-08-30T12:36:00Z, the suite's example key pair.
struct SuiteCase {
  const char* name;
  const char* method;
  const char* path;  // unencoded
  Pairs query;
  Pairs headers;  // besides host and x-amz-date
  const char* body;
  const char* signed_headers;
  const char* signature;
};

TEST(S3SigV4, MatchesAwsTestSuite) {
  const std::vector<SuiteCase> cases = {
      {"get-header-key-duplicate",
       "GET",
       "/",
       {},
       {{"My-Header1", "value2,value2,value1"}},
       "",
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       "GET",
       "/",
       {},
       {{"my-header1", "value4,value1,value3,value2"}},
       "",
       "host;my-header1;x-amz-date",
       "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"get-header-value-trim",
       "GET",
       "/",
       {},
       {{"my-header1", " value1"}, {"my-header2", "\"a   b   c\""}},
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-unreserved",
       "GET",
       "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {},
       {},
       "",
       "host;x-amz-date",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8",
       "GET",
       "/\xE1\x88\xB4",
       {},
       {},
       "",
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-vanilla",
       "GET",
       "/",
       {},
       {},
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       {},
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "GET",
       "/",
       {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
       {},
       "",
       "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       "GET",
       "/",
       {{"\xE1\x88\xB4", "bar"}},
       {},
       "",
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"post-header-key-sort",
       "POST",
       "/",
       {},
       {{"my-header1", "value1"}},
       "",
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case",
       "POST",
       "/",
       {},
       {{"my-header1", "VALUE1"}},
       "",
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-vanilla",
       "POST",
       "/",
       {},
       {},
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query",
       "POST",
       "/",
       {{"Param1", "value1"}},
       {},
       "",
       "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-vanilla-query-nonunreserved",
       "POST",
       "/",
       {{"@#$%^", ""}, {"+", "/,?><`\";:\\|][{}"}},
       {},
       "",
       "host;x-amz-date",
       "66c82657c86e26fb25238d0e69f011edc4c6df5ae71119d7cb98ed9b87393c1e"},
      {"post-vanilla-query-space",
       "POST",
       "/",
       {{"p", ""}},
       {},
       "",
       "host;x-amz-date",
       "e71688addb58a26418614085fb730ba3faa623b461c17f48f2fbdb9361b94a9b"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       {},
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-x-www-form-urlencoded-parameters",
       "POST",
       "/",
       {},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}},
       "Param1=value1",
       "content-type;host;x-amz-date",
       "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
  };
  for (const SuiteCase& c : cases) {
    SignInput in;
    in.method = c.method;
    in.canonical_uri = UriEncode(c.path, true);
    in.query = c.query;
    in.headers = c.headers;
    in.headers.emplace_back("Host", "example.amazonaws.com");
    in.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
    in.payload_hash = core::Sha256Hex(c.body);
    in.amz_date = "20150830T123600Z";
    in.region = "us-east-1";
    in.service = "service";
    std::string want = std::string(
                           "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                           "aws4_request, SignedHeaders=") +
                       c.signed_headers + ", Signature=" + c.signature;
    EXPECT_EQ(AuthorizationHeader(in, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), want) << c.name;
  }
}

constexpr char kDocKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kDocSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr int64_t kDocNow = 1369353600;  // 2013-05-24T00:00:00Z

SignInput DocRequest(std::string method, std::string uri, Pairs query, Pairs headers, std::string payload_hash) {
  SignInput in;
  in.method = std::move(method);
  in.canonical_uri = std::move(uri);
  in.query = std::move(query);
  in.headers = std::move(headers);
  in.headers.emplace_back("host", "examplebucket.s3.amazonaws.com");
  in.headers.emplace_back("x-amz-date", "20130524T000000Z");
  in.headers.emplace_back("x-amz-content-sha256", payload_hash);
  in.payload_hash = payload_hash;
  in.amz_date = AmzDate(kDocNow);
  in.region = "us-east-1";
  return in;
}

// The worked examples of Amazon S3's Signature Version 4 documentation.
TEST(S3SigV4, MatchesS3DocumentedExamples) {
  SignInput get = DocRequest("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmptySha256);
  EXPECT_EQ(get.amz_date, "20130524T000000Z");
  EXPECT_EQ(core::Sha256Hex(CanonicalRequest(get, nullptr)),
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(Signature(get, kDocSecret), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  std::string body_hash = core::Sha256Hex("Welcome to Amazon S3.");
  EXPECT_EQ(body_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SignInput put =
      DocRequest("PUT", "/" + UriEncode("test$file.text", true), {},
                 {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, body_hash);
  EXPECT_EQ(put.canonical_uri, "/test%24file.text");
  EXPECT_EQ(AuthorizationHeader(put, kDocKeyId, kDocSecret),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
            "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

  SignInput lifecycle = DocRequest("GET", "/", {{"lifecycle", ""}}, {}, kEmptySha256);
  EXPECT_EQ(Signature(lifecycle, kDocSecret), "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  SignInput list = DocRequest("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmptySha256);
  EXPECT_EQ(CanonicalQuery(list.query), "max-keys=2&prefix=J");
  EXPECT_EQ(Signature(list, kDocSecret), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");

  SignInput presign;
  presign.method = "GET";
  presign.canonical_uri = "/test.txt";
  presign.headers = {{"host", "examplebucket.s3.amazonaws.com"}};
  presign.payload_hash = "UNSIGNED-PAYLOAD";
  presign.amz_date = AmzDate(kDocNow);
  presign.region = "us-east-1";
  EXPECT_EQ(PresignedQuery(presign, kDocKeyId, kDocSecret, 86400),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
            "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-"
            "Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404&X-Amz-"
            "SignedHeaders=host");
}

TEST(S3SigV4, KeyEncoding) {
  struct Case {
    const char* in;
    bool keep_slash;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"files/2021/9/7/k3Jd8sPq0Z_report.pdf", true, "files/2021/9/7/k3Jd8sPq0Z_report.pdf"},
      {"a b/c d.txt", true, "a%20b/c%20d.txt"},
      {"a b/c d.txt", false, "a%20b%2Fc%20d.txt"},
      {"no#hash", true, "no%23hash"},
      {"a+b", true, "a%2Bb"},
      {"100%.txt", true, "100%25.txt"},
      {"%20", true, "%2520"},
      {"报告/中文.pdf", true, "%E6%8A%A5%E5%91%8A/%E4%B8%AD%E6%96%87.pdf"},
      {"-_.~AZaz09", false, "-_.~AZaz09"},
      {"!'()*$&,:;=?@[]", true, "%21%27%28%29%2A%24%26%2C%3A%3B%3D%3F%40%5B%5D"},
      {"a//b/", true, "a//b/"},
      {"tab\there\n\x7f\xff", true, "tab%09here%0A%7F%FF"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want) << c.in;
}

TEST(S3Client, SetUpAndAddressing) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    bool ok;
    const char* base;  // BucketBase() when ok
  };
  const std::vector<Case> cases = {
      {"s3.amazonaws.com", "examplebucket", true, "https://examplebucket.s3.amazonaws.com"},
      {"cos.ap-guangzhou.myqcloud.com", "pics-1250000000", true,
       "https://pics-1250000000.cos.ap-guangzhou.myqcloud.com"},
      {"HTTPS://S3.Example.COM:443/", "b12", true, "https://b12.s3.example.com"},
      {"http://minio.test:9000", "b12", true, "http://b12.minio.test:9000"},
      {"http://127.0.0.1:4568", "examplebucket", true, "http://127.0.0.1:4568/examplebucket"},
      {"localhost:9000", "examplebucket", true, "https://localhost:9000/examplebucket"},
      {"http://[::1]:4568", "examplebucket", true, "http://[::1]:4568/examplebucket"},
      // Names that cannot be host labels, or would break the certificate.
      {"s3.amazonaws.com", "My_Bucket", true, "https://s3.amazonaws.com/My_Bucket"},
      {"s3.amazonaws.com", "a.b.c", true, "https://s3.amazonaws.com/a.b.c"},
      {"http://s3.test", "a.b.c", true, "http://a.b.c.s3.test"},
      {"", "b12", false, ""},
      {"http://", "b12", false, ""},
      {"s3.amazonaws.com/prefix", "b12", false, ""},
      {"user@s3.amazonaws.com", "b12", false, ""},
      {"s3.amazonaws.com:0", "b12", false, ""},
      {"s3.amazonaws.com:65536", "b12", false, ""},
      {"s3.amazonaws.com:", "b12", false, ""},
      {"ftp://s3.amazonaws.com", "b12", false, ""},
      {"[::1", "b12", false, ""},
      {"s3 amazonaws.com", "b12", false, ""},
      {"s3.amazonaws.com", "", false, ""},
  };
  for (const Case& c : cases) {
    Config cfg{c.endpoint, "us-east-1", kDocKeyId, kDocSecret, c.bucket};
    Client client;
    std::string err;
    ASSERT_EQ(Client::New(cfg, &client, &err), c.ok) << c.endpoint << " " << err;
    if (c.ok) {
      EXPECT_EQ(client.BucketBase(), c.base) << c.endpoint;
    }
  }
  Client client;
  std::string err;
  EXPECT_FALSE(Client::New({"s3.amazonaws.com", "", kDocKeyId, kDocSecret, "b12"}, &client, &err));
  EXPECT_FALSE(Client::New({"s3.amazonaws.com", "us-east-1", "", kDocSecret, "b12"}, &client, &err));
  EXPECT_FALSE(Client::New({"s3.amazonaws.com", "us-east-1", kDocKeyId, "", "b12"}, &client, &err));
  EXPECT_EQ(err.find(kDocSecret), std::string::npos);
}

// Expected links from @aws-sdk/s3-request-presigner 3.x:
//   getSignedUrl(new S3Client({region: 'us-east-1', endpoint, forcePathStyle,
//     credentials: {accessKeyId: 'AKIAIOSFODNN7EXAMPLE', secretAccessKey: kDocSecret},
//     requestChecksumCalculation: 'WHEN_REQUIRED'}), command,
//     {expiresIn, signingDate: new Date(1369353600000)})
TEST(S3Client, PresignedLinksMatchTheSdk) {
  Client vhost, path;
  std::string err;
  ASSERT_TRUE(Client::New({"s3.amazonaws.com", "us-east-1", kDocKeyId, kDocSecret, "examplebucket"}, &vhost, &err));
  ASSERT_TRUE(Client::New({"http://127.0.0.1:4568", "us-east-1", kDocKeyId, kDocSecret, "examplebucket"}, &path, &err));
  const std::string key = "a b/\xE4\xB8\xAD\xE6\x96\x87#+%.txt";
  const std::string disposition = "attachment;filename=\"a b.txt\"";
  std::string url;
  ASSERT_TRUE(vhost.PresignGetObject(key, disposition, kDocNow, 900, &url, &err));
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/a%20b/%E4%B8%AD%E6%96%87%23%2B%25.txt?X-Amz-"
            "Algorithm=AWS4-HMAC-SHA256&X-Amz-Content-Sha256=UNSIGNED-PAYLOAD&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z"
            "&X-Amz-Expires=900&X-Amz-Signature="
            "79f19917809c4c3f6f3ab495b43db0f89caba9224b0af08e6df36175b2de7c5c&X-Amz-SignedHeaders=host&"
            "response-content-disposition=attachment%3Bfilename%3D%22a%20b.txt%22&x-id=GetObject");
  ASSERT_TRUE(path.PresignGetObject(key, disposition, kDocNow, 900, &url, &err));
  EXPECT_NE(url.find("http://127.0.0.1:4568/examplebucket/a%20b/"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Signature=80d0812c12e010a9a78f744f32c7dc29f93ae21c952438af816b0c7e18eabd9b"),
            std::string::npos);
  ASSERT_TRUE(vhost.PresignUploadPart("x/y.bin", 3, "abc+/=", kDocNow, 86400, &url, &err));
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/x/y.bin?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-"
            "Content-Sha256=UNSIGNED-PAYLOAD&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
            "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-"
            "Signature=7eb5e97e383d0cffedd7f9bb6aa35008760e6e0d8426ab0afd6d1d81e0750e47&X-Amz-"
            "SignedHeaders=host&partNumber=3&uploadId=abc%2B%2F%3D&x-id=UploadPart");
  ASSERT_TRUE(path.PresignUploadPart("x/y.bin", 3, "abc+/=", kDocNow, 86400, &url, &err));
  EXPECT_NE(url.find("X-Amz-Signature=90299ccd8b630ad3c4726706e0c8ffaa51a46498b1a36d731d687dc430b1780d"),
            std::string::npos);

  // Nothing to sign without a key, an upload id or a valid part number.
  EXPECT_FALSE(vhost.PresignGetObject("", "", kDocNow, 900, &url, &err));
  EXPECT_FALSE(vhost.PresignUploadPart("k", 0, "id", kDocNow, 900, &url, &err));
  EXPECT_FALSE(vhost.PresignUploadPart("k", 1, "", kDocNow, 900, &url, &err));
}

}  // namespace
}  // namespace karuv::storage::s3
