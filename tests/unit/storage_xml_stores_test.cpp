// The two XML stores' clients side by side, one table a row a store: the
// endpoints as stored, the multipart and deletion bodies, deletion batches,
// the initiate reply and the error texts. What only one store has (signing,
// bucket names, the upload record) stays in storage_oss_test.cpp and
// storage_obs_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "storage/kinds/obs/obs_client.h"
#include "storage/kinds/oss/oss_client.h"
#include "storage/kinds/xml_service.h"

namespace karuv::storage {
namespace {

using xml_service::MultipartHandle;
using xml_service::Part;

// Runs the same four tests over the OSS and OBS clients, with each store described by one Store
// value holding its functions, their inputs and the expected results. Oss() and Obs() build these
// values, the instantiation at the end hands them to XmlStoreTest, and each test reads its row
// through GetParam(). Differences between the stores therefore belong in the rows, not in the test
// bodies. A further store needs its own builder function and a place in the instantiation's list.
struct EndpointCase {
  std::string endpoint;
  bool ok;
  std::string base;
};

// Filled by position in Oss() and Obs(), so adding or moving a member means changing both lists in
// step. The plain function pointers take the clients' free functions directly, and also the
// lambdas used for open, which works only while those capture nothing.
struct Store {
  std::string name;
  // A client of the bucket "karuv-test" at `endpoint`: its base, or false with the reason.
  bool (*open)(const std::string& endpoint, std::string* base, std::string* err);
  std::vector<EndpointCase> endpoints;
  std::string (*complete_xml)(const std::vector<Part>& parts);
  // Written to the XML in the order given, without sorting: the OBS row passes part 2 ahead of
  // part 1 and expects them back that way.
  std::vector<Part> parts;
  std::string complete;
  std::string (*delete_xml)(const std::vector<std::string>& keys, bool quiet);
  std::vector<std::string> keys;
  bool quiet;
  std::string deletion;
  size_t max_batch;
  bool (*parse_initiate)(std::string_view xml, MultipartHandle* out, std::string* err);
  std::string initiated;
  MultipartHandle handle;
  // A reply that parse_initiate must refuse; for OSS it is an Error document where the upload
  // result should be.
  std::string not_initiated;
  std::string (*error_text)(long status, std::string_view body);
  long status;
  std::string error;
  // Fragments that must each occur somewhere in the error text; their order and the words between
  // them are not checked.
  std::vector<std::string> error_says;
};

Store Oss() {
  return {
      "oss",
      [](const std::string& endpoint, std::string* base, std::string* err) {
        oss::Client c;
        // The reason comes from New itself through err; base is left unset on this path, so
        // callers must look at the result first.
        if (!oss::Client::New({endpoint, "id", "secret", "karuv-test"}, &c, err)) return false;
        *base = c.BucketBase();
        return true;
      },
      {
          {"oss-cn-hangzhou.aliyuncs.com", true, "https://karuv-test.oss-cn-hangzhou.aliyuncs.com"},
          {"oss-cn-hangzhou.aliyuncs.com/", true, "https://karuv-test.oss-cn-hangzhou.aliyuncs.com"},
          {"http://localhost:9000", true, "http://karuv-test.localhost:9000"},
          {"10.0.0.5:80", true, "https://10.0.0.5:80/karuv-test"},
          {"", false, ""},
          {"oss cn.aliyuncs.com", false, ""},
          {"host:port", false, ""},
          {"host/path", false, ""},
      },
      oss::CompleteMultipartXml,
      {{1, "\"A1\""}, {2, "\"B&2\""}},
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>\n"
      "<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"A1\"</ETag>\n</Part>\n"
      "<Part>\n<PartNumber>2</PartNumber>\n<ETag>\"B&amp;2\"</ETag>\n</Part>\n"
      "</CompleteMultipartUpload>",
      // ali-oss obj2xml({Delete: {Quiet: false, Object: [...]}}, {headers: true}) with the keys
      // HTML-escaped.
      oss::DeleteObjectsXml,
      {"a b.txt", "/x<&>\"'.txt", "中文"},
      false,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>false</Quiet>"
      "<Object><Key>a b.txt</Key></Object>"
      "<Object><Key>x&lt;&amp;&gt;&quot;&#39;.txt</Key></Object>"
      "<Object><Key>中文</Key></Object></Delete>",
      oss::kMaxDeleteBatch,
      oss::ParseInitiateResult,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult>"
      "<Bucket>karuv-test</Bucket><Key>a &amp; b.txt</Key>"
      "<UploadId>0004B9894A22E5B1888A1E29F823</UploadId></InitiateMultipartUploadResult>",
      {"karuv-test", "a & b.txt", "0004B9894A22E5B1888A1E29F823"},
      "<Error><Code>X</Code></Error>",
      oss::ErrorText,
      403,
      "<Error><Code>SignatureDoesNotMatch</Code><Message>The request "
      "signature we calculated does not match</Message>"
      "<RequestId>5C3D9</RequestId></Error>",
      {"403", "SignatureDoesNotMatch", "5C3D9"},
  };
}

Store Obs() {
  return {
      "obs",
      [](const std::string& endpoint, std::string* base, std::string* err) {
        obs::Client c;
        if (!obs::Client::New({endpoint, "id", "secret", "karuv-test"}, &c, err)) return false;
        *base = c.BucketBase();
        return true;
      },
      {
          {"obs.cn-north-4.myhuaweicloud.com", true, "https://karuv-test.obs.cn-north-4.myhuaweicloud.com"},
          {"https://obs.cn-north-4.myhuaweicloud.com/", true, "https://karuv-test.obs.cn-north-4.myhuaweicloud.com"},
          {"http://127.0.0.1:9000", true, "http://127.0.0.1:9000/karuv-test"},
          {"http://localhost:9000", true, "http://karuv-test.localhost:9000"},
          {"", false, ""},
          {"obs .com", false, ""},
          {"host:", false, ""},
      },
      obs::CompleteMultipartXml,
      {{2, "\"b\""}, {1, "\"a\""}},
      "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>&quot;b&quot;</ETag>"
      "</Part><Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;</ETag></Part>"
      "</CompleteMultipartUpload>",
      obs::DeleteObjectsXml,
      {"a b.txt", "x<&>'.txt", "/lead"},
      true,
      "<Delete><Quiet>true</Quiet><Object><Key>a b.txt</Key></Object>"
      "<Object><Key>x&lt;&amp;&gt;&apos;.txt</Key></Object>"
      "<Object><Key>/lead</Key></Object></Delete>",
      obs::kMaxDeleteBatch,
      obs::ParseInitiateResult,
      "<InitiateMultipartUploadResult xmlns=\"http://obs.myhwclouds.com/doc/2015-06-30/\">"
      "<Bucket>karuv-test</Bucket><Key>k</Key><UploadId>00000179A8B4</UploadId>"
      "</InitiateMultipartUploadResult>",
      {"karuv-test", "k", "00000179A8B4"},
      "",
      obs::ErrorText,
      404,
      "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>",
      {"404", "NoSuchUpload"},
  };
}

class XmlStoreTest : public ::testing::TestWithParam<Store> {};

TEST_P(XmlStoreTest, EndpointsAsStored) {
  for (const EndpointCase& tc : GetParam().endpoints) {
    std::string base;
    std::string err;
    const bool ok = GetParam().open(tc.endpoint, &base, &err);
    EXPECT_EQ(ok, tc.ok) << tc.endpoint;
    // Branches on the actual result, not the expected one, so a wrong answer still gets its base
    // or its reason checked.
    if (ok) {
      EXPECT_EQ(base, tc.base) << tc.endpoint;
    } else {
      EXPECT_FALSE(err.empty()) << tc.endpoint;
    }
  }
}

TEST_P(XmlStoreTest, CompleteAndDeleteXml) {
  const Store& s = GetParam();
  EXPECT_EQ(s.complete_xml(s.parts), s.complete);
  EXPECT_EQ(s.delete_xml(s.keys, s.quiet), s.deletion);
}

TEST_P(XmlStoreTest, BatchesNeverExceed500NorComeEmpty) {
  // The arithmetic below is written with 499 and 500, so the test stops here if a store's limit
  // ever changes.
  ASSERT_EQ(GetParam().max_batch, 500u);
  // Sizes on both sides of one and two full batches, where a slip by one would show, plus no keys
  // at all.
  for (size_t n : {0u, 1u, 499u, 500u, 501u, 1000u, 1001u, 1200u}) {
    std::vector<std::string> keys;
    // Numbered keys are all different, so a lost, repeated or swapped key shows when the batches
    // are joined again.
    for (size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
    auto batches = xml_service::SplitBatches(keys, GetParam().max_batch);
    // Division rounded up: 500 keys give 999 / 500 = 1 batch, 501 give 1000 / 500 = 2, and no keys
    // give 499 / 500 = 0, so no request is made up for an empty list.
    ASSERT_EQ(batches.size(), (n + 499) / 500) << n;
    std::vector<std::string> joined;
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_FALSE(batches[i].empty());
      // Every batch but the last is full: 1200 keys go as 500, 500 and 200.
      if (i + 1 < batches.size()) {
        EXPECT_EQ(batches[i].size(), 500u) << n;
      } else {
        EXPECT_LE(batches[i].size(), 500u) << n;
      }
      joined.insert(joined.end(), batches[i].begin(), batches[i].end());
    }
    EXPECT_EQ(joined, keys) << "order kept for " << n;
  }
}

TEST_P(XmlStoreTest, InitiateReplyAndErrors) {
  const Store& s = GetParam();
  MultipartHandle h;
  std::string err;
  ASSERT_TRUE(s.parse_initiate(s.initiated, &h, &err)) << err;
  EXPECT_EQ(h.bucket, s.handle.bucket);
  EXPECT_EQ(h.key, s.handle.key);
  EXPECT_EQ(h.upload_id, s.handle.upload_id);
  // Reuses the handle filled above; only the refusal is checked, not what the handle holds
  // afterwards.
  EXPECT_FALSE(s.parse_initiate(s.not_initiated, &h, &err));
  const std::string text = s.error_text(s.status, s.error);
  for (const std::string& said : s.error_says) EXPECT_NE(text.find(said), std::string::npos) << said << " in " << text;
}

// The lambda ends each test's name with the store's name. GoogleTest requires these names to be
// unique and made of letters, digits and underscores, which limits what Store::name may hold.
INSTANTIATE_TEST_SUITE_P(Stores, XmlStoreTest, ::testing::Values(Oss(), Obs()),
                         [](const ::testing::TestParamInfo<Store>& info) { return info.param.name; });

}  // namespace
}  // namespace karuv::storage
