// The object stores' signed links against their vendors' SDKs, one table a
// row a store: for the same awkward keys, the same clock (1631000000) and the
// same lifetimes, each client must give the link its SDK gave (the SDK calls
// are named at the top of storage_oss_test.cpp and storage_obs_test.cpp): a
// download with its disposition, a picture process and a part upload.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/kinds/obs/obs_client.h"
#include "storage/kinds/oss/oss_client.h"
#include "storage/kinds/xml_service.h"

namespace karuv::storage {
namespace {

using xml_service::MultipartHandle;
using xml_service::Params;

constexpr int64_t kNow = 1631000000;

// Blanks, "#", "+", "%", Chinese, brackets and quotes, and a long stored key.
const std::vector<std::string> kKeys = {
    "a b.txt",
    "dir/a#b.txt",
    "c+d e.txt",
    "100%.txt",
    "中文 文件.png",
    "x/(1)!*'~.jpg",
    "files/2021/9/7/k3Jd8sPq0Z_report v2#final+%.pdf",
};

struct Picture {
  std::string key;
  int64_t lifetime;
  std::string param, value, url;
};

struct Signer {
  std::string store;
  // Signs with a client of the test bucket "karuv-test" and the store's test keys.
  std::function<std::string(const std::string& method, const std::string& key, int64_t lifetime, const Params& params)>
      sign;
  std::function<std::string(const MultipartHandle& h, int64_t part, int64_t lifetime)> sign_part;
  std::string base;                    // before the escaped key
  std::vector<std::string> downloads;  // after the base, one a key of kKeys
  Picture picture;
  std::string upload_id, part_url;  // part 2 of "c+d e.txt", for a day
};

oss::Client OssClient() {
  oss::Client c;
  std::string err;
  EXPECT_TRUE(
      oss::Client::New({"oss-cn-hangzhou.aliyuncs.com", "LTAI5tTestKey", "TestSecret/+=", "karuv-test"}, &c, &err))
      << err;
  return c;
}

Signer Oss() {
  return {
      "oss",
      [](const std::string& method, const std::string& key, int64_t lifetime, const Params& params) {
        return OssClient().SignUrl(method, key, lifetime, params, kNow);
      },
      [](const MultipartHandle& h, int64_t part, int64_t lifetime) {
        return OssClient().SignPartUrl(h, part, lifetime, kNow);
      },
      "https://karuv-test.oss-cn-hangzhou.aliyuncs.com/",
      {"a%20b.txt?OSSAccessKeyId=LTAI5tTestKey&Expires=1631000600&Signature=72ga9ANpypcZShvNb6prh2kdR48%3D&response-"
       "content-disposition=attachment%3Bfilename%3D%22a%20b.txt%22",
       "dir/"
       "a%23b.txt?OSSAccessKeyId=LTAI5tTestKey&Expires=1631000600&Signature=boTCfjNoJeNy35SxDN1gqevSJfk%3D&response-"
       "content-disposition=attachment%3Bfilename%3D%22a%23b.txt%22",
       "c%2Bd%20e.txt?OSSAccessKeyId=LTAI5tTestKey&Expires=1631000600&Signature=Km0OjyNY2dJbq41msfIeg81ESRo%3D&"
       "response-content-disposition=attachment%3Bfilename%3D%22c%2Bd%20e.txt%22",
       "100%25.txt?OSSAccessKeyId=LTAI5tTestKey&Expires=1631000600&Signature=S%2BKtpUHCA7KPDU368SNmvmN81TI%3D&response-"
       "content-disposition=attachment%3Bfilename%3D%22100%25.txt%22",
       "%E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6.png?OSSAccessKeyId=LTAI5tTestKey&Expires=1631000600&Signature=m4B%"
       "2BNTdk%2Fc7X7PbaQZk2q1Qnop0%3D&response-content-disposition=attachment%3Bfilename%3D%22%E4%B8%AD%E6%96%87%20%"
       "E6%96%87%E4%BB%B6.png%22",
       "x/"
       "(1)!*%27~.jpg?OSSAccessKeyId=LTAI5tTestKey&Expires=1631000600&Signature=XZfqmmSYIn7VQ2G38FS3aZerIK0%3D&"
       "response-content-disposition=attachment%3Bfilename%3D%22(1)!*'~.jpg%22",
       "files/2021/9/7/"
       "k3Jd8sPq0Z_report%20v2%23final%2B%25.pdf?OSSAccessKeyId=LTAI5tTestKey&Expires=1631000600&Signature=RC7B4apr%"
       "2BekdCRwkkbBlXyjcVL0%3D&response-content-disposition=attachment%3Bfilename%3D%22k3Jd8sPq0Z_report%20v2%23final%"
       "2B%25.pdf%22"},
      // signatureUrl("a b.txt", {expires: 600, process: ...})
      {"a b.txt", 600, "x-oss-process", "image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80",
       "https://karuv-test.oss-cn-hangzhou.aliyuncs.com/a%20b.txt?OSSAccessKeyId=LTAI5tTestKey"
       "&Expires=1631000600&Signature=gGiIuLIpB8MQ8LGz8%2FbNbbNIt%2FI%3D&x-oss-process=image"
       "%2Fauto-orient%2C1%2Fresize%2Cm_mfit%2Cw_250%2Ch_100%2Fquality%2Cq_80"},
      // signatureUrl("c+d e.txt", {method: 'PUT', expires: 86400,
      //               subResource: {partNumber: '2', uploadId: ...}})
      "0004B9894A22E5B1888A1E29F823****",
      "https://karuv-test.oss-cn-hangzhou.aliyuncs.com/c%2Bd%20e.txt?OSSAccessKeyId="
      "LTAI5tTestKey&Expires=1631086400&Signature=i8cWE9ZW%2F0iPVkvp%2FBiRblC7fZQ%3D&"
      "partNumber=2&uploadId=0004B9894A22E5B1888A1E29F823****",
  };
}

obs::Client ObsClient() {
  obs::Client c;
  std::string err;
  EXPECT_TRUE(obs::Client::New(
      {"https://obs.cn-north-4.myhuaweicloud.com", "HPUATestKey", "TestSecret/+=", "karuv-test"}, &c, &err))
      << err;
  return c;
}

Signer Obs() {
  return {
      "obs",
      [](const std::string& method, const std::string& key, int64_t lifetime, const Params& params) {
        return ObsClient().CreateSignedUrl(method, key, lifetime, params, kNow);
      },
      [](const MultipartHandle& h, int64_t part, int64_t lifetime) {
        return ObsClient().SignPartUrl(h, part, lifetime, kNow);
      },
      "https://karuv-test.obs.cn-north-4.myhuaweicloud.com:443/",
      {"a%20b.txt?AccessKeyId=HPUATestKey&Expires=1631000600&response-content-disposition=attachment%3Bfilename%3D%22a%"
       "20b.txt%22&Signature=cuAzi0xroLUKd5zjUoWfrPHGNi4%3D",
       "dir/"
       "a%23b.txt?AccessKeyId=HPUATestKey&Expires=1631000600&response-content-disposition=attachment%3Bfilename%3D%22a%"
       "23b.txt%22&Signature=U/KmWZIGlNmhtEhD8f2VxbInd5c%3D",
       "c%2Bd%20e.txt?AccessKeyId=HPUATestKey&Expires=1631000600&response-content-disposition=attachment%3Bfilename%3D%"
       "22c%2Bd%20e.txt%22&Signature=N7XPlFUjFSRTpE7%2B23UBj5leew8%3D",
       "100%25.txt?AccessKeyId=HPUATestKey&Expires=1631000600&response-content-disposition=attachment%3Bfilename%3D%"
       "22100%25.txt%22&Signature=0%2B24CJy7mX5qeMsR8XrVMAKzHBY%3D",
       "%E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6.png?AccessKeyId=HPUATestKey&Expires=1631000600&response-content-"
       "disposition=attachment%3Bfilename%3D%22%E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6.png%22&Signature="
       "q9oRgfTNwmc4Jn6QJc7zAysu3VY%3D",
       "x/"
       "%281%29%21%2A%27~.jpg?AccessKeyId=HPUATestKey&Expires=1631000600&response-content-disposition=attachment%"
       "3Bfilename%3D%22%281%29%21%2A%27~.jpg%22&Signature=f2vmWVcindWVqZ/TAaukeurXm58%3D",
       "files/2021/9/7/"
       "k3Jd8sPq0Z_report%20v2%23final%2B%25.pdf?AccessKeyId=HPUATestKey&Expires=1631000600&response-content-"
       "disposition=attachment%3Bfilename%3D%22k3Jd8sPq0Z_report%20v2%23final%2B%25.pdf%22&Signature=5lNnFVqI0t/"
       "9YDH2Gzy8dmYEUc0%3D"},
      {"中文 文件.png", 3600, "x-image-process", "image/resize,m_mfit,w_250,h_100/quality,q_80",
       "https://karuv-test.obs.cn-north-4.myhuaweicloud.com:443/%E4%B8%AD%E6%96%87%20%E6%96%87"
       "%E4%BB%B6.png?AccessKeyId=HPUATestKey&Expires=1631003600&x-image-process=image/resize"
       "%2Cm_mfit%2Cw_250%2Ch_100/quality%2Cq_80&Signature=V0LyjXgvWRgEQM3dUqrShp2TMis%3D"},
      "00000179A8B4E1A1",
      "https://karuv-test.obs.cn-north-4.myhuaweicloud.com:443/c%2Bd%20e.txt?AccessKeyId="
      "HPUATestKey&Expires=1631086400&partNumber=2&uploadId=00000179A8B4E1A1&Signature="
      "OUMAwqGOh8WCcqtRmcAkI8XxzMs%3D",
  };
}

std::string Disposition(const std::string& key) {
  return "attachment;filename=\"" + key.substr(key.rfind('/') + 1) + "\"";
}

class SignedUrlTest : public ::testing::TestWithParam<Signer> {};

TEST_P(SignedUrlTest, DownloadUrlsMatchTheSdkForAwkwardKeys) {
  const Signer& s = GetParam();
  ASSERT_EQ(s.downloads.size(), kKeys.size());
  for (size_t i = 0; i < kKeys.size(); ++i) {
    EXPECT_EQ(s.sign("GET", kKeys[i], 600, {{"response-content-disposition", Disposition(kKeys[i])}}),
              s.base + s.downloads[i])
        << kKeys[i];
  }
}

TEST_P(SignedUrlTest, PictureProcessAndPartUrlsMatchTheSdk) {
  const Signer& s = GetParam();
  const Picture& p = s.picture;
  EXPECT_EQ(s.sign("GET", p.key, p.lifetime, {{p.param, p.value}}), p.url);
  EXPECT_EQ(s.sign_part(MultipartHandle{"karuv-test", "c+d e.txt", s.upload_id}, 2, 86400), s.part_url);
}

INSTANTIATE_TEST_SUITE_P(Stores, SignedUrlTest, ::testing::Values(Oss(), Obs()),
                         [](const ::testing::TestParamInfo<Signer>& info) { return info.param.store; });

}  // namespace
}  // namespace karuv::storage
