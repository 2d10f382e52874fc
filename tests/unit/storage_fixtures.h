// Fixtures of the storage unit tests (links, writes): a drive of each kind,
// its back-end, a picture row, and the Graph stand-in that the OneDrive link
// and write cases share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>

#include "core/cache_store.h"
#include "core/local_time.h"
#include "fake_service.h"
#include "http/request.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/kinds/onedrive/client.h"
#include "storage/links.h"

namespace karuv::storage::fixtures {

// 2021-09-07 07:33:20 UTC.
inline constexpr int64_t kNow = 1631000000;
inline constexpr const char* kKey = "files/2021/9/7/k3Jd8sPq0Z_report.pdf";
inline constexpr const char* kHash = "0a4d55a8d778e5022fab701977c5d840bbc486d0";

inline DriveContext Context(const std::string& kind) {
  DriveContext c;
  c.drive.id = 4;
  c.drive.uid = 7;
  c.drive.ployid = 2;
  c.drive.type = kind;
  c.drive.path = "files";
  c.drive.endpoint = "oss-cn-hangzhou.aliyuncs.com";
  c.drive.accesskeyid = "AKID";
  c.drive.accesskeysecret = "SECRET";
  c.drive.bucket = "bkt";
  c.drive.alc = "private";
  c.drive.thumb = 1;
  c.ploy.id = 2;
  c.ploy.name = kind;
  c.ploy.path = "files";
  return c;
}

inline Backend Open(const DriveContext& ctx, Use use = Use::kRequest) {
  Backend be;
  std::string err;
  EXPECT_TRUE(Backend::Open(ctx, use, &be, &err)) << ctx.kind() << ": " << err;
  return be;
}

inline FileRow Image(const std::string& name = "report.pdf", const std::string& ext = "jpg") {
  FileRow r;
  r.id = 11;
  r.uid = "7";
  r.file_id = "f00d";
  r.name = name;
  r.file_extension = ext;
  r.category = "images";
  r.content_hash = kHash;
  r.type = "file";
  r.path = "/" + name;
  r.object = kKey;
  return r;
}

inline const LinkEnv kEnv{"http://h:3000", kNow};

// The decoded value of a link's query parameter; "<absent>" without it.
inline std::string UrlQueryValue(const std::string& url, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return "<absent>";
  std::string out;
  http::PercentDecode(m[1].str(), true, &out);
  return out;
}

// ---- OneDrive against a stand-in for Graph ----------------------------------

// A OneDrive drive ("od") on the Graph stand-in at `base` for the app
// `client`, whose access token is held already: no token exchange is made.
inline DriveContext OneDriveOn(const std::string& base, const std::string& client) {
  DriveContext ctx = Context("onedrive");
  ctx.drive.path = "od";
  ctx.ploy.path = "od";
  ctx.ploy.bucket = client;
  ctx.ploy.accesskeyid = "refresh";
  ctx.ploy.domain = base + "/v1.0";
  ctx.ploy.endpoint = base + "/common/oauth2/v2.0";
  onedrive::Credential cred;
  cred.access_token = "access";
  cred.token_type = "Bearer";
  cred.expires_in = core::UnixNow() + 3600;
  core::GlobalStore().Set(onedrive::CredentialKey(client), cred, 3600);
  return ctx;
}

class OneDriveRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_ = std::make_unique<testutil::FakeService>([this](const testutil::Seen& s) { return Graph(s); }, 150);
    ctx_ = OneDriveOn(graph_->base(), "client-rules");
    ctx_.ploy.accesskeysecret = "app-secret";
  }
  void TearDown() override { core::GlobalStore().Delete(onedrive::CredentialKey("client-rules")); }

  // Items exist unless their name holds "missing"; "bare" items have no thumbnails.
  testutil::Answer Graph(const testutil::Seen& s) {
    const std::string& t = s.target;
    if (t.find("missing") != std::string::npos) {
      return {404, R"({"error":{"code":"itemNotFound","message":"Item does not exist"}})"};
    }
    if (t.find("/thumbnails") != std::string::npos) {
      const std::string id = t.substr(t.find("/items/") + 7, t.find("/thumbnails") - t.find("/items/") - 7);
      if (id.find("bare") != std::string::npos) return {200, R"({"value":[]})"};
      return {200, R"({"value":[{"c250x250_crop":{"url":"https://thumb/)" + id + R"("}}]})"};
    }
    if (t.find("/root:/") != std::string::npos) {
      const std::string path = t.substr(t.find("/root:/") + 7);
      std::string id = path;
      for (char& c : id) {
        if (c == '/' || c == '%') c = '_';
      }
      return {200, R"({"id":")" + id + R"(","name":"x","@microsoft.graph.downloadUrl":"https://dl/)" + id + R"("})"};
    }
    return {400, R"({"error":{"code":"x","message":"unexpected"}})"};
  }

  std::unique_ptr<testutil::FakeService> graph_;
  DriveContext ctx_;
};

}  // namespace karuv::storage::fixtures
