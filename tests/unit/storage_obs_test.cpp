// OBS client: OBS signatures, signed URLs, request composition, XML bodies,
// batches and the upload record. Expected URLs and signatures were produced by
// the official SDK (npm esdk-obs-nodejs 3.26) with the clock fixed at 1631000000:
//   new ObsClient({access_key_id: 'HPUATestKey', secret_access_key: 'TestSecret/+=',
//                  server: 'https://obs.cn-north-4.myhuaweicloud.com', signature: 'obs'})
//   .createSignedUrlSync({Method, Bucket: 'karuv-test', Key, Expires, QueryParams})
// and, for request headers, Utils.prototype.doAuth with the OBS signature context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/kinds/obs/obs_client.h"

namespace karuv::storage::obs {
namespace {

constexpr int64_t kNow = 1631000000;

Client TestClient(const std::string& endpoint = "https://obs.cn-north-4.myhuaweicloud.com") {
  Client c;
  std::string err;
  EXPECT_TRUE(Client::New({endpoint, "HPUATestKey", "TestSecret/+=", "karuv-test"}, &c, &err)) << err;
  return c;
}

std::string Header(const http::FetchRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(ObsSign, CanonicalResourceEncodesTheKeyAndSignsOnlySubResources) {
  EXPECT_EQ(CanonicalizedResource(
                "karuv-test", "a b/中.txt",
                {{"uploadId", "u/1"}, {"partNumber", "3"}, {"foo", "bar"}, {"x-image-process", "image/resize,w_1"}}),
            "/karuv-test/a%20b/%E4%B8%AD.txt?partNumber=3&uploadId=u/1&x-image-process=image/"
            "resize,w_1");
  EXPECT_EQ(CanonicalizedResource("karuv-test", "", {{"delete", ""}}), "/karuv-test/?delete");
  EXPECT_EQ(CanonicalizedObsHeaders({{"x-obs-copy-source", "/b/a%20b"}, {"X-Obs-Meta-A", " v "}, {"Date", "d"}}),
            "x-obs-copy-source:/b/a%20b\nx-obs-meta-a:v\n");
}

TEST(ObsRequest, HeadersVerifyUnderTheSdkSigning) {
  Client c = TestClient();
  auto put = c.MakeRequest(
      "PUT", "中文 文件+1.txt", {},
      {{"Content-Type", "text/plain; charset=utf-8"}, {"x-obs-copy-source", "/karuv-test/a%20b.txt"}}, "hello", kNow);
  EXPECT_EQ(put.url,
            "https://karuv-test.obs.cn-north-4.myhuaweicloud.com/%E4%B8%AD%E6%96%87%20%E6%96%87%E4"
            "%BB%B6%2B1.txt");
  EXPECT_EQ(Header(put, "Content-MD5"), "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(Header(put, "Date"), "Tue, 07 Sep 2021 07:33:20 GMT");
  EXPECT_EQ(Header(put, "Authorization"), "OBS HPUATestKey:fYQDtWG0iS7VUBss4Irs8TYCaks=");

  auto complete =
      c.MakeRequest("POST", "a b.txt", {{"uploadId", "x/y+z"}}, {{"Content-Type", "application/xml"}}, "", kNow);
  EXPECT_EQ(complete.url, "https://karuv-test.obs.cn-north-4.myhuaweicloud.com/a%20b.txt?uploadId=x/y%2Bz");
  EXPECT_EQ(Header(complete, "Authorization"), "OBS HPUATestKey:TP5SIHpJj3LjVpLnEX0Yrk/fgBY=");
}

TEST(ObsSetup, EndpointsAsStored) {
  struct Case {
    std::string endpoint;
    bool ok;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"obs.cn-north-4.myhuaweicloud.com", true, "https://karuv-test.obs.cn-north-4.myhuaweicloud.com"},
      {"https://obs.cn-north-4.myhuaweicloud.com/", true, "https://karuv-test.obs.cn-north-4.myhuaweicloud.com"},
      {"http://127.0.0.1:9000", true, "http://127.0.0.1:9000/karuv-test"},
      {"http://localhost:9000", true, "http://karuv-test.localhost:9000"},
      {"", false, ""},
      {"obs .com", false, ""},
      {"host:", false, ""},
  };
  for (const auto& tc : cases) {
    Client c;
    std::string err;
    bool ok = Client::New({tc.endpoint, "id", "secret", "karuv-test"}, &c, &err);
    EXPECT_EQ(ok, tc.ok) << tc.endpoint;
    if (ok) {
      EXPECT_EQ(c.BucketBase(), tc.base) << tc.endpoint;
    }
  }
  // The port is named in signed URLs whatever the scheme.
  Client local = TestClient("http://127.0.0.1:9000");
  EXPECT_EQ(local.CreateSignedUrl("GET", "k", 1, {}, 0).rfind("http://127.0.0.1:9000/karuv-test/k?", 0), 0u);
  Client plain = TestClient("http://obs.example.com");
  EXPECT_EQ(plain.CreateSignedUrl("GET", "k", 1, {}, 0).rfind("http://karuv-test.obs.example.com:80/k?", 0), 0u);
}

TEST(ObsBodies, CompleteAndQuietDeleteXml) {
  EXPECT_EQ(CompleteMultipartXml({{2, "\"b\""}, {1, "\"a\""}}),
            "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>&quot;b&quot;</ETag>"
            "</Part><Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;</ETag></Part>"
            "</CompleteMultipartUpload>");
  EXPECT_EQ(DeleteObjectsXml({"a b.txt", "x<&>'.txt", "/lead"}, true),
            "<Delete><Quiet>true</Quiet><Object><Key>a b.txt</Key></Object>"
            "<Object><Key>x&lt;&amp;&gt;&apos;.txt</Key></Object>"
            "<Object><Key>/lead</Key></Object></Delete>");
}

TEST(ObsBodies, BatchesNeverExceed500NorComeEmpty) {
  for (size_t n : {0u, 1u, 500u, 501u, 1200u}) {
    std::vector<std::string> keys(n, "k");
    auto batches = SplitBatches(keys, kMaxDeleteBatch);
    ASSERT_EQ(batches.size(), (n + 499) / 500) << n;
    size_t total = 0;
    for (const auto& b : batches) {
      EXPECT_FALSE(b.empty());
      EXPECT_LE(b.size(), 500u);
      total += b.size();
    }
    EXPECT_EQ(total, n);
    if (n == 1200) {
      EXPECT_EQ(batches.back().size(), 200u);
    }
  }
}

TEST(ObsCheckpoint, RoundTripsAndRefusesDamagedRecords) {
  Checkpoint cp{"karuv-test", "dl/2024/3/5/x_a b.zip",       "/tmp/a b.zip", 12582912, 1709600000, kPartSize,
                "00000179",   {{2, "\"e2\""}, {1, "\"e1\""}}};
  Checkpoint back;
  ASSERT_TRUE(ParseCheckpoint(CheckpointJson(cp), &back));
  EXPECT_EQ(back.bucket, cp.bucket);
  EXPECT_EQ(back.key, cp.key);
  EXPECT_EQ(back.path, cp.path);
  EXPECT_EQ(back.file_size, cp.file_size);
  EXPECT_EQ(back.file_mtime, cp.file_mtime);
  EXPECT_EQ(back.part_size, cp.part_size);
  EXPECT_EQ(back.upload_id, cp.upload_id);
  ASSERT_EQ(back.parts.size(), 2u);
  EXPECT_EQ(back.parts[0].part_number, 2);
  EXPECT_EQ(back.parts[1].etag, "\"e1\"");
  for (
      const char* bad :
      {"", "{", "[]", R"({"bucket":"b"})",
       R"({"bucket":"b","key":"k","path":"p","file_size":"1","file_mtime":1,"part_size":1,"upload_id":"u","parts":[]})",
       R"({"bucket":"b","key":"k","path":"p","file_size":1,"file_mtime":1,"part_size":1,"upload_id":"u","parts":[{"part_number":1}]})"}) {
    EXPECT_FALSE(ParseCheckpoint(bad, &back)) << bad;
  }
}

TEST(ObsBodies, InitiateReplyAndErrors) {
  MultipartHandle h;
  std::string err;
  ASSERT_TRUE(
      ParseInitiateResult("<InitiateMultipartUploadResult xmlns=\"http://obs.myhwclouds.com/doc/2015-06-30/\">"
                          "<Bucket>karuv-test</Bucket><Key>k</Key><UploadId>00000179A8B4</UploadId>"
                          "</InitiateMultipartUploadResult>",
                          &h, &err));
  EXPECT_EQ(h.upload_id, "00000179A8B4");
  EXPECT_FALSE(ParseInitiateResult("", &h, &err));
  std::string text = ErrorText(404, "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>");
  EXPECT_NE(text.find("NoSuchUpload"), std::string::npos);
  EXPECT_NE(text.find("404"), std::string::npos);
}

}  // namespace
}  // namespace karuv::storage::obs
