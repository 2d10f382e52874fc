/*
 * Checks the Upyun helpers against fixed strings: request dates, signatures, link tokens, name
 * escaping, request addresses and the settings for an upload sent by the browser. The pieces build
 * on one another: the date and the escaped path are parts of the signed text, and the browser
 * settings carry all three, so one signature is expected both from the signer alone and from the
 * assembled settings. The failing requests at the end go to a loopback address and expect false
 * plus an error text.
 */
#include "storage/kinds/upyun/upyun.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/hash.h"
#include "core/local_time.h"

namespace karuv::storage::upyun {
namespace {

// Sets TZ for the life of the object and restores the old value.
class ScopedTz {
 public:
  // The old value is copied before setenv, because the pointer getenv returns may not survive a
  // change to the environment. TZ is process-wide, so no other thread should be reading it
  // meanwhile.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An empty old_ means TZ was not set at all, which differs from being set to an empty text, so
  // the variable is removed again.
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Besides the epoch, the cases take the leap day of 2000, the last second of a year, and
// 4102444800, which no longer fits a signed 32-bit time.
TEST(UpyunDate, Rfc1123InGmt) {
  struct Case {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1630996205, "Tue, 07 Sep 2021 06:30:05 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeRFC1123Date(c.t), c.want) << c.t;
}

TEST(UpyunDate, SameTextWhateverTheZone) {
  // 14:30:05 local time eight hours east of UTC is 06:30:05 GMT.
  for (const char* tz : {"CST-8", "UTC0", "EST5EDT", "NZST-12NZDT"}) {
    // POSIX zone texts count west of Greenwich as positive, so "CST-8" lies eight hours east.
    ScopedTz zone(tz);
    EXPECT_EQ(MakeRFC1123Date(1630996205), "Tue, 07 Sep 2021 06:30:05 GMT") << tz;
  }
  ScopedTz east("CST-8");
  struct tm local {};
  // tm_year counts from 1900 and tm_mon from 0, so 8 is September. mktime reads the fields in the
  // zone set by east, which must still be alive here.
  local.tm_year = 2021 - 1900;
  local.tm_mon = 8;
  local.tm_mday = 7;
  local.tm_hour = 14;
  local.tm_min = 30;
  local.tm_sec = 5;
  local.tm_isdst = 0;
  EXPECT_EQ(MakeRFC1123Date(mktime(&local)), "Tue, 07 Sep 2021 06:30:05 GMT");
}

// Expected values from the npm `upyun` SDK 3.4.6:
//   sign.genSign(new upyun.Service('bucket-a', 'op1', 'pa55word'),
//                {method, path, date, policy, contentMd5})
TEST(UpyunSignTest, MatchesTheSdkAndSkipsEmptyParts) {
  // UpyunSign expects the MD5 hex of the password and uses it as the HMAC key unchanged; the last
  // check passes a bare "k" and gets HmacSha1 with "k".
  const std::string secret = core::Md5s("pa55word");
  const std::string date = "Tue, 07 Sep 2021 06:30:05 GMT";
  struct Case {
    const char* method;
    const char* uri;
    std::string date;
    const char* policy;
    const char* md5;
    const char* want;
  } cases[] = {
      {"PUT", "/bucket-a/files/2021/9/7/k3Jd8sPq0Z_a%20b%20c.txt", date, "", "",
       "UPYUN op1:DhJDbn2jG0MscAXNn4l+hZHmhr8="},
      {"PUT", "/bucket-a/x.txt", date, "", "0cc175b9c0f1b6a831c399e269772661",
       "UPYUN op1:8qiwMzL1LIogGApze7kT+8m+afw="},
      {"POST", "/bucket-a", date, "eyJhIjoxfQ==", "0cc175b9c0f1b6a831c399e269772661",
       "UPYUN op1:appeEkzantDfXEYeFeL9XZnDZ2s="},
      {"DELETE", "/bucket-a/x.txt", "", "", "", "UPYUN op1:TkXhsqvHhgwYj3TydPuaVUGWHVw="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpyunSign("op1", secret, c.method, c.uri, c.date, c.policy, c.md5), c.want) << c.method << " " << c.uri;
  }
  // An empty part leaves no doubled "&": date missing but md5 present signs
  // "PUT&/b/x&md5", not "PUT&/b/x&&md5".
  EXPECT_EQ(UpyunSign("op", "k", "PUT", "/b/x", "", "", "m"),
            "UPYUN op:" + core::Base64Encode(core::HmacSha1("k", "PUT&/b/x&m")));
}

// A token is eight digest digits followed by the expiry: 1630996205 + 600 gives the tail
// 1630996805. The path is signed with its image suffix, so the token of the plain file does not
// fit a scaled one.
TEST(UpyunToken, FormAndDependence) {
  // Digest of "s3cret&1630996805&/<path>" computed with Node's crypto.
  EXPECT_EQ(GetUpyunTokenSign("s3cret", "files/2021/9/7/k3Jd8sPq0Z_a.jpg", 600, 1630996205), "8cdf7bc91630996805");
  EXPECT_EQ(GetUpyunTokenSign("s3cret", "files/2021/9/7/k3Jd8sPq0Z_a.jpg!/fw/250", 600, 1630996205),
            "e41d92901630996805");

  const std::string a = GetUpyunTokenSign("sec", "p/a.png", 600, 1700000000);
  ASSERT_EQ(a.size(), 8u + 10u);
  for (char c : a.substr(0, 8)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << a;
  EXPECT_EQ(a.substr(8), "1700000600");
  EXPECT_EQ(GetUpyunTokenSign("sec", "p/a.png", 600, 1700000000), a);
  EXPECT_NE(GetUpyunTokenSign("sec", "p/a.png!/fwfh/1200x1200", 600, 1700000000).substr(0, 8), a.substr(0, 8));
  EXPECT_NE(GetUpyunTokenSign("other", "p/a.png", 600, 1700000000), a);
  EXPECT_EQ(GetUpyunTokenSign("sec", "p/a.png", 600, 1700000001).substr(8), "1700000601");

  // The clock the signer reads: std::time is a coarser one that can still
  // show the last second.
  const int64_t before = core::UnixNow() + 600;
  // Without a time argument the signer reads the clock itself, so the expiry must lie between the
  // readings taken before and after the call.
  const std::string live = GetUpyunTokenSign("sec", "p/a.png", 600);
  const int64_t etime = std::stoll(live.substr(8));
  EXPECT_GE(etime, before);
  EXPECT_LE(etime, core::UnixNow() + 600);
}

TEST(UpyunEscape, NameEscapeAndSavepathDecoding) {
  struct Case {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"a b+c.txt", "a%20b%20c.txt"},
      {"report.pdf", "report.pdf"},
      {"-_.~$&:=@x", "-_.~$&:=@x"},
      {"a/b;c,d?e#f%g", "a%2Fb%3Bc%2Cd%3Fe%23f%25g"},
      {"报告.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
      {"(1)!*'\"", "%281%29%21%2A%27%22"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeName(c.name), c.escaped) << c.name;
  }
  // The completion turns savepath back into the key: "+" became a blank.
  EXPECT_EQ(UnescapePath("up/2021/3/7/abc_a%20b%20c.txt"), "up/2021/3/7/abc_a b c.txt");
  EXPECT_EQ(UnescapePath("a%2Bb+c"), "a+b+c");
  EXPECT_EQ(UnescapePath("%e6%8a%a5%E5%91%8A"), "报告");
  // A "%" without two hex digits after it is copied through unchanged.
  EXPECT_EQ(UnescapePath("50%zz%4"), "50%zz%4");
  EXPECT_EQ(UnescapePath("%"), "%");
  // None of these names holds a "+": EscapeName writes it as %20, the same as a blank, so it could
  // not come back.
  for (const char* name : {"a/b;c,d?e#f%g", "报告 (1).pdf", "x%20y"}) {
    EXPECT_EQ(UnescapePath(EscapeName(name)), name);
  }
}

TEST(UpyunConfTest, SignsTheBrowserPut) {
  // Same key material as the SDK case above: the browser PUT of this savepath
  // carries that Authorization.
  UpyunConf conf = MakeUpyunConf("op1", "pa55word", "bucket-a", "v0.api.upyun.com",
                                 "files/2021/9/7/k3Jd8sPq0Z_" + EscapeName("a b+c.txt"), 1630996205);
  EXPECT_EQ(conf.upyunsign, "UPYUN op1:DhJDbn2jG0MscAXNn4l+hZHmhr8=");
  EXPECT_EQ(conf.date, "Tue, 07 Sep 2021 06:30:05 GMT");
  EXPECT_EQ(conf.savepath, "files/2021/9/7/k3Jd8sPq0Z_a%20b%20c.txt");
  EXPECT_EQ(conf.bucket, "bucket-a");
  EXPECT_EQ(conf.upyunbaseurl, "v0.api.upyun.com");
  boost::json::object o = UpyunConfJson(conf);
  // boost::json::object iterates in insertion order, so the joined text pins the order of the keys
  // as well as their set.
  std::string keys;
  for (const auto& kv : o) keys += std::string(kv.key()) + ",";
  EXPECT_EQ(keys, "upyunsign,upyunbaseurl,bucket,savepath,date,");
}

TEST(UpyunClient, RequestUriAndConfig) {
  // Unlike EscapeName, RequestUri keeps the slashes and encodes "+" as %2B, so a plus in a key
  // stays distinct from a blank.
  EXPECT_EQ(RequestUri("bk", "files/2021/9/7/ab_a b#c+d%e.txt"), "/bk/files/2021/9/7/ab_a%20b%23c%2Bd%25e.txt");
  EXPECT_EQ(RequestUri("bk", "/2021/1/2/中.jpg"), "/bk/2021/1/2/%E4%B8%AD.jpg");
  EXPECT_EQ(RequestUri("bk", "x~y-z_w.v"), "/bk/x~y-z_w.v");

  Config plain = ConfigFromPolicy("bk", "op", "pw", "v0.api.upyun.com");
  EXPECT_EQ(plain.base_url, "https://v0.api.upyun.com");
  EXPECT_EQ(plain.bucket, "bk");
  EXPECT_EQ(plain.operator_name, "op");
  EXPECT_EQ(plain.password, "pw");
  // An address that brings its own scheme keeps it and loses the trailing slash; a bare host gets
  // https.
  EXPECT_EQ(ConfigFromPolicy("bk", "op", "pw", "http://127.0.0.1:9/").base_url, "http://127.0.0.1:9");
}

TEST(UpyunClient, FailuresAreValues) {
  Config cfg = ConfigFromPolicy("bk", "op", "pw", "http://127.0.0.1:1");
  cfg.timeout_seconds = 5;
  std::string err;
  EXPECT_FALSE(Put(cfg, "a.txt", "x", "", &err));
  EXPECT_NE(err.find("upyun put"), std::string::npos) << err;
  err.clear();
  EXPECT_FALSE(PutFile(cfg, "a.txt", "/nonexistent/karuv-upyun-test", &err));
  EXPECT_NE(err.find("no such file"), std::string::npos) << err;
  err.clear();
  EXPECT_FALSE(Delete(cfg, "a.txt", &err));
  EXPECT_FALSE(err.empty());
  err.clear();
  EXPECT_FALSE(Copy(cfg, "a.txt", "b.txt", &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace karuv::storage::upyun
