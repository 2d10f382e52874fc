// OBS client: OBS signatures, signed URLs, request composition and the upload
// record (what it shares with OSS is in storage_xml_stores_test.cpp).
// Expected URLs and signatures were produced by the official SDK (npm
// esdk-obs-nodejs 3.26) with the clock fixed at 1631000000:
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

// This second is 2021-09-07 07:33:20 UTC, which is why the request tests below expect a Date
// header of "Tue, 07 Sep 2021 07:33:20 GMT".
constexpr int64_t kNow = 1631000000;

// Returns a value, so set-up is checked with EXPECT rather than ASSERT, which needs a void
// function. A failed New is therefore reported while the test goes on with whatever is in c.
Client TestClient(const std::string& endpoint = "https://obs.cn-north-4.myhuaweicloud.com") {
  Client c;
  std::string err;
  EXPECT_TRUE(Client::New({endpoint, "HPUATestKey", "TestSecret/+=", "karuv-test"}, &c, &err)) << err;
  return c;
}

// The name is compared with its case as written. The "<absent>" answer keeps a header that was not
// sent apart from one sent with an empty value.
std::string Header(const http::FetchRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(ObsSign, CanonicalResourceEncodesTheKeyAndSignsOnlySubResources) {
  // The parameters come out sorted by name with their values raw, so "u/1" keeps its slash. "foo"
  // is dropped because it is no sub-resource, while x-image-process is signed. In the key the
  // space and the Chinese character are escaped and the slash stays.
  EXPECT_EQ(CanonicalizedResource(
                "karuv-test", "a b/中.txt",
                {{"uploadId", "u/1"}, {"partNumber", "3"}, {"foo", "bar"}, {"x-image-process", "image/resize,w_1"}}),
            "/karuv-test/a%20b/%E4%B8%AD.txt?partNumber=3&uploadId=u/1&x-image-process=image/"
            "resize,w_1");
  // An empty key addresses the bucket itself, so the slash after its name remains. A parameter
  // with an empty value is written without an equals sign.
  EXPECT_EQ(CanonicalizedResource("karuv-test", "", {{"delete", ""}}), "/karuv-test/?delete");
  // Names are lowercased, values trimmed, and each kept header ends in a newline, the last one
  // too. Date is left out here because it lacks the x-obs- prefix.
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
  // In the address the slash of the upload id stays and the plus becomes %2B, since a bare plus in
  // a query can be read as a space.
  EXPECT_EQ(complete.url, "https://karuv-test.obs.cn-north-4.myhuaweicloud.com/a%20b.txt?uploadId=x/y%2Bz");
  EXPECT_EQ(Header(complete, "Authorization"), "OBS HPUATestKey:TP5SIHpJj3LjVpLnEX0Yrk/fgBY=");
}

TEST(ObsSetup, SignedUrlsNameThePort) {
  // The port is named in signed URLs whatever the scheme.
  Client local = TestClient("http://127.0.0.1:9000");
  // A search with rfind from position 0 can match only at the start, so a result of 0 means the
  // address begins with this prefix. The IP endpoint takes the bucket into the path, whereas the
  // named host below takes it as a subdomain.
  EXPECT_EQ(local.CreateSignedUrl("GET", "k", 1, {}, 0).rfind("http://127.0.0.1:9000/karuv-test/k?", 0), 0u);
  Client plain = TestClient("http://obs.example.com");
  EXPECT_EQ(plain.CreateSignedUrl("GET", "k", 1, {}, 0).rfind("http://karuv-test.obs.example.com:80/k?", 0), 0u);
}

TEST(ObsCheckpoint, RoundTripsAndRefusesDamagedRecords) {
  // The parts are listed as 2 then 1, so the checks below would notice if they were sorted on the
  // way. The quotes inside the etags have to survive JSON escaping.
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
  // Besides text that is no JSON object, a record is refused when members are missing, when
  // file_size is a string instead of a number, or when a part has a number but no etag.
  for (
      const char* bad :
      {"", "{", "[]", R"({"bucket":"b"})",
       R"({"bucket":"b","key":"k","path":"p","file_size":"1","file_mtime":1,"part_size":1,"upload_id":"u","parts":[]})",
       R"({"bucket":"b","key":"k","path":"p","file_size":1,"file_mtime":1,"part_size":1,"upload_id":"u","parts":[{"part_number":1}]})"}) {
    EXPECT_FALSE(ParseCheckpoint(bad, &back)) << bad;
  }
}

}  // namespace
}  // namespace karuv::storage::obs
