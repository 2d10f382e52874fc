/*
 * Checks the OneDrive client from pure functions up to its token handling. The first tests feed
 * fixed inputs to the address, batch, thumbnail and reader helpers and compare the exact text or
 * bytes that come back. The credential tests run the client against a fake token endpoint, with a
 * policy row in a test database and a process-wide cache of credentials. They drive two clocks,
 * the client's own and the cache's, and both have to be moved by the same amount or the two
 * disagree about when a token has expired.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/cache_store.h"
#include "db/database.h"
#include "storage/kinds/onedrive/client.h"
#include "storage/sealed.h"

#include "fake_service.h"
#include "temp_workdir.h"

namespace karuv::storage::onedrive {
namespace {

constexpr const char* kGraph = "https://graph.microsoft.com/v1.0";

// The defaults address the signed-in user's own drive. With use_driver false the driver argument
// is left out of the address, as the $batch check below shows.
std::string Url(std::string_view op, std::string_view driver = "me/drive", bool use_driver = true) {
  std::string out;
  EXPECT_TRUE(GetRequestURL(kGraph, driver, op, use_driver, &out));
  return out;
}

// ---- Addresses -----------------------------------------------------------

TEST(GraphAddressTest, ItemPathsArePercentEncodedAsGraphAddressesThem) {
  struct Case {
    const char* op;
    const char* want;
  } cases[] = {
      {"root:/a b.txt", "/v1.0/me/drive/root:/a%20b.txt"},
      {"root:/x#y/z.txt", "/v1.0/me/drive/root:/x%23y/z.txt"},
      {"root:/c++ notes", "/v1.0/me/drive/root:/c++%20notes"},
      {"root:/100%.txt", "/v1.0/me/drive/root:/100%25.txt"},
      {"root:/why?.md", "/v1.0/me/drive/root:/why%3F.md"},
      {"root:/照片/猫.jpg", "/v1.0/me/drive/root:/%E7%85%A7%E7%89%87/%E7%8C%AB.jpg"},
      {"root:/k$&,;=@~_-.txt", "/v1.0/me/drive/root:/k$&,;=@~_-.txt"},
      {"root:/q\"<>\\^`{|}'", "/v1.0/me/drive/root:/q%22%3C%3E%5C%5E%60%7B%7C%7D%27"},
      {"root:/files/1/a b.txt:/content", "/v1.0/me/drive/root:/files/1/a%20b.txt:/content"},
      {"root://files//1/./x/../y/", "/v1.0/me/drive/root:/files/1/y"},
      {"root:/", "/v1.0/me/drive/root:"},
      {"items/01ABC/children", "/v1.0/me/drive/items/01ABC/children"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Url(c.op), std::string("https://graph.microsoft.com") + c.want) << c.op;
  }
  // Without the drive resource, and with a SharePoint library's.
  EXPECT_EQ(Url("$batch", "me/drive", false), "https://graph.microsoft.com/v1.0/$batch");
  EXPECT_EQ(Url("sites/contoso.sharepoint.com:/sites/team", "me/drive", false),
            "https://graph.microsoft.com/v1.0/sites/contoso.sharepoint.com:/sites/team");
  EXPECT_EQ(Url("root:/a", "sites/contoso.sharepoint.com,1,2/drive"),
            "https://graph.microsoft.com/v1.0/sites/contoso.sharepoint.com,1,2/drive/root:/a");
  // A loopback base keeps its scheme and port.
  std::string out;
  ASSERT_TRUE(GetRequestURL("http://127.0.0.1:8123/v1.0", "me/drive", "root:/a b", true, &out));
  EXPECT_EQ(out, "http://127.0.0.1:8123/v1.0/me/drive/root:/a%20b");
  // A base that cannot be read as an address makes the call return false instead of building
  // something from it.
  EXPECT_FALSE(GetRequestURL("not an address", "me/drive", "root:/a", true, &out));
}

TEST(GraphAddressTest, EveryByteOutsideTheKeptSetIsEscaped) {
  std::string all;
  // Zero is left out. Values from 128 up become the raw high bytes that UTF-8 text is made of, so
  // they are covered one by one here.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string esc = EscapeGraphPath(all);
  size_t i = 0;
  for (int c = 1; c < 256; ++c) {
    // The bound of 128 keeps the expectation at ASCII letters and digits, whatever the C library's
    // isalnum says about higher values.
    const bool keep = isalnum(c) && c < 128;
    const bool kept_mark = std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep || kept_mark) {
      // A mismatch stops the test, because i would no longer line up with the input and each later
      // comparison would fail for that reason alone.
      ASSERT_EQ(esc[i], static_cast<char>(c)) << c;
      i += 1;
    } else {
      // Room for the percent sign, two upper-case hex digits and the terminating zero: byte 32
      // gives "%20".
      char want[4];
      snprintf(want, sizeof(want), "%%%02X", c);
      ASSERT_EQ(esc.substr(i, 3), want) << c;
      i += 3;
    }
  }
  // Nothing may follow the last expected character, which the loop alone would not notice.
  EXPECT_EQ(i, esc.size());
}

TEST(GraphAddressTest, CleanPathResolvesLikeAPathCleaner) {
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("//a//b/"), "/a/b");
  EXPECT_EQ(CleanPath("/a/./b/../c"), "/a/c");
  // A ".." at the root has nothing to remove and is dropped. Three dots, in the next check, are an
  // ordinary name.
  EXPECT_EQ(CleanPath("/../../a"), "/a");
  EXPECT_EQ(CleanPath("/a/.../b"), "/a/.../b");
}

TEST(GraphAddressTest, AuthorityHostChoosesTheTokenAndConsentAddresses) {
  // A known host decides the outcome more than the given path does. The China authority gains the
  // missing /v2.0, login.live.com switches to its own .srf pages and to https, and an unknown host
  // or an empty text falls back to the common Microsoft authority. The loopback address keeps its
  // http scheme and port so that tests can stand in for the service.
  struct Case {
    const char* authority;
    const char* token;
    const char* authorize;
  } cases[] = {
      {"https://login.microsoftonline.com/common/oauth2/v2.0",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
      {"https://login.chinacloudapi.cn/common/oauth2", "https://login.chinacloudapi.cn/common/oauth2/v2.0/token",
       "https://login.chinacloudapi.cn/common/oauth2/v2.0/authorize"},
      {"http://login.live.com/x", "https://login.live.com/oauth20_token.srf",
       "https://login.live.com/oauth20_authorize.srf"},
      {"https://example.com/", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
      {"", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
      {"http://127.0.0.1:9000/common/oauth2/v2.0", "http://127.0.0.1:9000/common/oauth2/v2.0/token",
       "http://127.0.0.1:9000/common/oauth2/v2.0/authorize"},
  };
  for (const Case& c : cases) {
    OAuthEndpoints e;
    ASSERT_TRUE(ChooseOAuthEndpoints(c.authority, &e)) << c.authority;
    EXPECT_EQ(e.token, c.token) << c.authority;
    EXPECT_EQ(e.authorize, c.authorize) << c.authority;
  }
  OAuthEndpoints e;
  // An IPv6 bracket that is not closed and a host with a space are no addresses, so no endpoints
  // are chosen. The fallback for unknown hosts does not cover them.
  EXPECT_FALSE(ChooseOAuthEndpoints("http://[::1", &e));
  EXPECT_FALSE(ChooseOAuthEndpoints("https://a b/", &e));

  storage::Ploy p;
  // "%zz" is a percent escape without hex digits. The same refusal surfaces through NewClient as a
  // null client and a fixed error text.
  p.endpoint = "%zz";
  std::string err;
  EXPECT_EQ(NewClient(p, &err), nullptr);
  EXPECT_EQ(err, kErrAuthEndpoint);
}

TEST(GraphAddressTest, ConsentAddressIsFormEncodedWithSortedKeys) {
  storage::Ploy p;
  p.endpoint = "https://login.microsoftonline.com/common/oauth2/v2.0";
  p.domain = kGraph;
  p.bucket = "app-id";
  p.odredirect = "http://127.0.0.1:3030/api/callback/onedrive/auth";
  std::string err;
  auto c = NewClient(p, &err);
  ASSERT_NE(c, nullptr) << err;
  // The policy names no drive here, so the client settles on the user's own.
  EXPECT_EQ(c->endpoints().driver_resource, "me/drive");
  // The scopes are joined by a space, which form encoding writes as a plus. The keys stand in
  // alphabetical order, so the expected address is one fixed text. The dash and underscore of the
  // state stay as they are.
  EXPECT_EQ(c->OAuthURL({}, {"offline_access", "files.readwrite.all"}, "s-t_a"),
            "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=app-id&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A3030%2Fapi%2Fcallback%2Fonedrive%2Fauth&"
            "response_type=code&scope=offline_access+files.readwrite.all&state=s-t_a");
}

// ---- Batches -------------------------------------------------------------

TEST(GraphBatchTest, DeletionsAreCutIntoBatchesOfTwenty) {
  auto paths = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("/f" + std::to_string(i));
    return v;
  };
  // The counts sit on both sides of the limit: 20 paths fill one batch, 21 leave one path over,
  // and 0 gives no batch instead of an empty one.
  struct Case {
    size_t n;
    std::vector<size_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {20, {20}}, {21, {20, 1}}, {40, {20, 20}}, {41, {20, 20, 1}}};
  for (const Case& c : cases) {
    auto batches = SplitBatches(paths(c.n));
    std::vector<size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << c.n;
    // In their order, none lost.
    std::vector<std::string> flat;
    for (const auto& b : batches) flat.insert(flat.end(), b.begin(), b.end());
    EXPECT_EQ(flat, paths(c.n));
  }
}

TEST(GraphBatchTest, BatchBodyAddressesItemsUnderTheDriveWithoutVersion) {
  // The third path repeats the first and yields no second request. Ids are the paths without their
  // leading slash and unescaped, which lets a reply be matched to its path, while the url is
  // escaped. The second path shows that a missing leading slash makes no difference.
  EXPECT_EQ(MakeBatchDeleteRequestsBody("me/drive", {"/files/1/a b.txt", "files/1/照", "/files/1/a b.txt"}),
            R"({"requests":[{"id":"files/1/a b.txt","method":"DELETE","url":"/me/drive/root:/files/1/a%20b.txt"},)"
            R"({"id":"files/1/照","method":"DELETE","url":"/me/drive/root:/files/1/%E7%85%A7"}]})");
  EXPECT_EQ(MakeBatchDeleteRequestsBody("sites/s1/drive", {"x#1"}),
            R"({"requests":[{"id":"x#1","method":"DELETE","url":"/sites/s1/drive/root:/x%231"}]})");
}

TEST(GraphBatchTest, OnlyGoneOrDeletedCountAsDeleted) {
  std::vector<std::string> failed;
  std::string err;
  // A 404 means the item is already gone, so it counts as deleted like the 204. The ids with 403,
  // 423 and 500 are reported in the order of the reply.
  ASSERT_TRUE(GetDeleteFailed(R"({"responses":[{"id":"a","status":204},{"id":"b","status":404},)"
                              R"({"id":"c","status":403},{"id":"d","status":423},{"id":"e","status":500}]})",
                              &failed, &err));
  EXPECT_EQ(failed, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_FALSE(GetDeleteFailed("<html>", &failed, &err));
  // The status must be a number. The text "204" fails the whole reply, and the error names the
  // member that was wrong.
  EXPECT_FALSE(GetDeleteFailed(R"({"responses":[{"id":"a","status":"204"}]})", &failed, &err));
  EXPECT_NE(err.find("status"), std::string::npos) << err;
}

TEST(GraphRecordTest, CoverLinkIsTheCropOfTheFirstSet) {
  ThumbResponse t;
  // With no thumbnail set there is no cover, and the answer is an empty text.
  EXPECT_EQ(t.CoverURL(), "");
  t.value = {{{"small", "s"}, {"c250x250_crop", "u1"}}, {{"c250x250_crop", "u2"}}};
  EXPECT_EQ(t.CoverURL(), "u1");
}

TEST(GraphRecordTest, ReadersDeliverExactlyWhatIsAsked) {
  StringReader r("abcdef");
  char buf[4];
  std::string err;
  ASSERT_TRUE(r.Read(buf, 4, &err));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Two bytes are left, so asking for three fails. It also consumes nothing: the next read of two
  // still gets "ef".
  EXPECT_FALSE(r.Read(buf, 3, &err));
  ASSERT_TRUE(r.Read(buf, 2, &err));
  EXPECT_EQ(std::string(buf, 2), "ef");
  FileReader missing("/nonexistent/karuv/file");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.Read(buf, 1, &err));
}

// ---- Credential ------------------------------------------------------------

using testutil::Answer;
using testutil::FakeService;
using testutil::Seen;

// The token endpoint's reply, typed as the real one types it.
Answer TokenReply(int status, std::string body) {
  return Answer{status, std::move(body), "Content-Type: application/json\r\n"};
}

std::string Authority(const FakeService& ep) { return ep.base() + "/common/oauth2/v2.0"; }

// StoreNow is a plain function without captures, so the time it reports is kept here. Tests
// advance it to let cached credentials age without waiting.
std::chrono::steady_clock::time_point g_store_now;
std::chrono::steady_clock::time_point StoreNow() { return g_store_now; }

// Gives each test a fresh database, a controlled cache clock and an application id made from the
// test's name. The cache outlives a single test, so the id is what separates their entries.
class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::BuildDatabase();
    g_store_now = std::chrono::steady_clock::now();
    core::GlobalStore().SetClockForTest(&StoreNow);
    // Each test its own application, so no credential leaks between tests.
    client_id_ = "app-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Gives the store its own clock back, since it is shared by the whole process and later tests
  // would otherwise read a frozen time.
  void TearDown() override { core::GlobalStore().SetClockForTest(nullptr); }

  // A policy row whose refresh token is sealed as the rules layer stores it.
  storage::Ploy Policy(const std::string& authority, const std::string& refresh) {
    storage::Ploy p;
    p.title = "od";
    p.name = "onedrive";
    p.endpoint = authority;
    p.domain = "http://127.0.0.1:9/v1.0";
    p.bucket = client_id_;
    p.accesskeysecret = "secret";
    p.odredirect = "http://127.0.0.1:3030/api/callback/onedrive/auth";
    // The token is sealed before the insert, and the same sealed text goes into the returned
    // policy. Tests can so compare the row with p.accesskeyid to see whether it was rewritten.
    std::string sealed, err;
    EXPECT_TRUE(SealSecret(refresh, &sealed, &err)) << err;
    int64_t id = 0;
    EXPECT_TRUE(db::Exec(
        "INSERT INTO karuv_ploy (title,name,endpoint,accesskeyid,accesskeysecret,bucket,domain,"
        "odredirect) VALUES (?,?,?,?,?,?,?,?)",
        {p.title, p.name, p.endpoint, sealed, p.accesskeysecret, p.bucket, p.domain, p.odredirect}, &err, nullptr, &id))
        << err;
    // The row id comes from the insert and is needed by StoredRefresh and by the client's
    // write-back.
    p.id = id;
    p.accesskeyid = sealed;
    return p;
  }
  std::string StoredRefresh(int64_t id) {
    // Reads the column as stored, without opening the seal, so a test can tell a sealed value from
    // a plain one.
    db::Conn c = db::Acquire();
    SQLite::Statement st(c.get(), "select accesskeyid from karuv_ploy where id=?");
    st.bind(1, static_cast<int64_t>(id));
    EXPECT_TRUE(st.executeStep());
    return st.getColumn(0).getString();
  }

  testutil::TempWorkdir dir_{"onedrive"};
  std::string client_id_;
};

TEST_F(CredentialTest, AccessTokenIsReusedUntilSixtySecondsBeforeItExpires) {
  // Numbers the replies: the first issues at1 and rt1, the second at2 and rt2. The tokens then
  // show which reply a credential came from.
  int issued = 0;
  FakeService ep([&](const Seen&) {
    ++issued;
    return TokenReply(200, R"({"token_type":"Bearer","expires_in":3600,"access_token":"at)" + std::to_string(issued) +
                               R"(","refresh_token":"rt)" + std::to_string(issued) + R"("})");
  });
  storage::Ploy p = Policy(Authority(ep), "rt0");
  std::string err;
  auto a = NewClient(p, &err);
  ASSERT_NE(a, nullptr) << err;
  int64_t now = 1700000000;
  a->SetClockForTest([&] { return now; });

  ASSERT_TRUE(a->UpdateCredential({}, &err)) << err;
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(ep.seen().at(0).request_line(), "POST /common/oauth2/v2.0/token HTTP/1.1");
  EXPECT_EQ(ep.seen().at(0).body,
            "client_id=" + client_id_ +
                "&client_secret=secret&grant_type=refresh_token&redirect_uri=http%3A%2F%2F127.0.0.1%3A3030%2Fapi%"
                "2Fcallback%2Fonedrive%2Fauth&refresh_token=rt0");
  // The expiry is kept as a point in time with sixty seconds taken off: 3600 - 60 = 3540 after
  // now.
  EXPECT_EQ(a->credential().expires_in, now + 3540);
  // The newly issued refresh token is written back, sealed.
  std::string stored = StoredRefresh(p.id), plain;
  EXPECT_TRUE(IsSealed(stored)) << stored;
  ASSERT_TRUE(UnsealSecret(stored, &plain, &err));
  EXPECT_EQ(plain, "rt1");

  // A second client of the same application takes the cached credential.
  auto b = NewClient(p, &err);
  b->SetClockForTest([&] { return now; });
  ASSERT_TRUE(b->UpdateCredential({}, &err));
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(b->credential().access_token, "at1");

  // One second before the kept expiry both clients still use at1 and the endpoint hears nothing.
  // The two clocks move together, because the client checks its own credential by one and the
  // cache ages entries by the other.
  now += 3539;
  g_store_now += std::chrono::seconds(3539);
  ASSERT_TRUE(a->UpdateCredential({}, &err));
  ASSERT_TRUE(b->UpdateCredential({}, &err));
  EXPECT_EQ(issued, 1);

  // At 3540 seconds the token counts as expired, so the limit itself is outside the usable time
  // and a makes the second request.
  now += 1;
  g_store_now += std::chrono::seconds(1);
  ASSERT_TRUE(a->UpdateCredential({}, &err));
  EXPECT_EQ(issued, 2);
  EXPECT_EQ(a->credential().access_token, "at2");
  // The refresh used the token issued by the first one.
  EXPECT_NE(ep.seen().at(1).body.find("&refresh_token=rt1"), std::string::npos);
  // b's own credential has expired too; the cache now holds a's new one.
  ASSERT_TRUE(b->UpdateCredential({}, &err));
  EXPECT_EQ(issued, 2);
  EXPECT_EQ(b->credential().access_token, "at2");
}

TEST_F(CredentialTest, ReplyWithoutRefreshTokenKeepsTheStoredOne) {
  int issued = 0;
  FakeService ep([&](const Seen&) {
    ++issued;
    // The lifetime of 100 seconds leaves 40 usable ones after the sixty-second margin. Moving both
    // clocks by 40 therefore forces a second refresh, which has to send the old refresh token
    // again.
    return TokenReply(200, R"({"expires_in":100,"access_token":"at"})");
  });
  storage::Ploy p = Policy(Authority(ep), "keep-me");
  std::string err;
  auto c = NewClient(p, &err);
  int64_t now = 1700000000;
  c->SetClockForTest([&] { return now; });
  ASSERT_TRUE(c->UpdateCredential({}, &err)) << err;
  now += 40;
  g_store_now += std::chrono::seconds(40);
  ASSERT_TRUE(c->UpdateCredential({}, &err)) << err;
  ASSERT_EQ(issued, 2);
  EXPECT_NE(ep.seen().at(1).body.find("&refresh_token=keep-me"), std::string::npos);
  EXPECT_EQ(StoredRefresh(p.id), p.accesskeyid);  // row untouched
}

TEST_F(CredentialTest, RefusalsAndBadRepliesFailAndKeepTheToken) {
  // The refusal carries a description, which becomes the error text unchanged. For the two
  // unreadable bodies just some error is required, even when the status is 200.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"AADSTS70000: revoked","correlation_id":"c"})",
       "AADSTS70000: revoked"},
      {200, "not json", ""},
      {500, "<html>", ""},
  };
  for (const Case& k : cases) {
    FakeService ep([&](const Seen&) { return TokenReply(k.status, k.body); });
    storage::Ploy p = Policy(Authority(ep), "rt");
    std::string err;
    auto c = NewClient(p, &err);
    EXPECT_FALSE(c->UpdateCredential({}, &err)) << k.body;
    if (!k.want.empty()) {
      EXPECT_EQ(err, k.want);
    }
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(StoredRefresh(p.id), p.accesskeyid) << k.body;
    // The next call tries again.
    EXPECT_FALSE(c->UpdateCredential({}, &err));
    // Two calls made two requests, so a failure is not remembered in the cache.
    EXPECT_EQ(ep.seen().size(), 2u);
  }
}

TEST_F(CredentialTest, WithoutRefreshTokenEveryCallFailsAndTheRowIsCleared) {
  storage::Ploy p = Policy("http://127.0.0.1:9/common/oauth2/v2.0", "");
  // Puts a visible value into the row while the policy in memory still holds the sealed empty
  // token. Without it the final check could not tell a cleared column from an untouched one.
  ASSERT_TRUE(db::Exec("UPDATE karuv_ploy SET accesskeyid='x' WHERE id=?", {p.id}, nullptr));
  std::string err;
  auto c = NewClient(p, &err);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(c->UpdateCredential({}, &err));
  FileInfo info;
  std::string err2;
  // Reading an item needs a credential first, so it fails with the same error. Each of the two
  // calls prints its own line.
  EXPECT_FALSE(c->Get({}, "", "/a", &info, &err2));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, kErrInvalidRefreshToken);
  EXPECT_EQ(err2, kErrInvalidRefreshToken);
  EXPECT_EQ(out,
            "策略onedrive凭证刷新失败，请重新授权OneDrive账号\n策略onedrive凭证刷新失败，请重新授权OneDrive账号\n");
  EXPECT_EQ(StoredRefresh(p.id), "");
}

TEST_F(CredentialTest, StoringTheRefreshTokenSealsItOnceAndWritesTheDriveResource) {
  storage::Ploy p = Policy("", "old");
  // A plain token in the policy is sealed on its way into the row, unlike the sealed one tried
  // further down.
  p.accesskeyid = "new-token";
  p.oddriver = "sites/abc/drive";
  std::string err;
  ASSERT_TRUE(StoreRefreshTokenAndDriver(p, &err)) << err;
  std::string stored = StoredRefresh(p.id), plain;
  ASSERT_TRUE(IsSealed(stored));
  ASSERT_TRUE(UnsealSecret(stored, &plain, &err));
  EXPECT_EQ(plain, "new-token");
  // An already sealed value is written as it is, not sealed twice.
  p.accesskeyid = stored;
  ASSERT_TRUE(StoreRefreshTokenAndDriver(p, &err));
  EXPECT_EQ(StoredRefresh(p.id), stored);
  auto c = NewClient(p, &err);
  ASSERT_NE(c, nullptr);
  // The policy handed to NewClient holds the sealed text, yet the client works with the opened
  // token in both its policy and its credential.
  EXPECT_EQ(c->ploy().accesskeyid, "new-token");
  EXPECT_EQ(c->credential().refresh_token, "new-token");
  EXPECT_EQ(c->endpoints().driver_resource, "sites/abc/drive");
}

}  // namespace
}  // namespace karuv::storage::onedrive
