/*
 * Checks the rules that turn a drive and its policy into links, covers, uploads, copies and
 * deletions for the supported storage kinds. Most tests build a DriveContext in memory, open a
 * Backend from it for one use, and call a rule with a file row and a fixed base and clock, so the
 * expected links can be written out or signed again here. Writes go to local fake services that
 * record requests, and the tests then compare what arrived. The OneDrive fixtures put a credential
 * into the global store first, so their request counts hold no token calls. The last groups read
 * drives from a test database and run OneDrive writes against a small tree of items.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/cache_store.h"
#include "core/client_contract.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "db/database.h"
#include "fake_service.h"
#include "storage/drive_context.h"
#include "storage/links.h"
#include "storage/sealed.h"
#include "storage/writes.h"
#include "temp_workdir.h"

namespace karuv::storage {
namespace {

// The part counts below fix it at 5 MiB: 5242880 bytes make one part and 5242881 make two.
constexpr int64_t kPartSize = core::kUploadSlice;

using testutil::Answer;
using testutil::FakeService;
using testutil::Seen;

// ---- Fixtures ---------------------------------------------------------------

// 2021-09-07 07:33:20 UTC.
constexpr int64_t kNow = 1631000000;
// The month and day have no leading zero, and ten characters stand before the file name.
// ObjectKeyAt is expected to rebuild this text from its pieces.
constexpr const char* kKey = "files/2021/9/7/k3Jd8sPq0Z_report.pdf";
constexpr const char* kHash = "0a4d55a8d778e5022fab701977c5d840bbc486d0";

// Fills the drive and the policy with matching values, as a joined read would. The defaults ask
// for signed covers: access is private and thumb is 1. The user id 7 turns up in the OneDrive
// paths as "/7/". The endpoint fits OSS, so tests of other kinds replace what they need.
DriveContext Context(const std::string& kind) {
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

// Reports a failed set-up without stopping, because a function with a result cannot use ASSERT.
// The test then goes on with a backend that was not opened.
Backend Open(const DriveContext& ctx, Use use = Use::kRequest) {
  Backend be;
  std::string err;
  EXPECT_TRUE(Backend::Open(ctx, use, &be, &err)) << ctx.kind() << ": " << err;
  return be;
}

// The object stays kKey whatever name is passed, so tests that need distinct keys set it
// themselves. The default name ends in pdf while the extension field says jpg, and the cover tests
// that use it still expect covers: the field decides, not the name.
FileRow Image(const std::string& name = "report.pdf", const std::string& ext = "jpg") {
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

// A fixed base and second make links repeatable. A link with a ten-minute life signed with it ends
// at 1631000600.
const LinkEnv kEnv{"http://h:3000", kNow};

// Computes the Upyun token a second time, apart from the code under test. The MD5 is taken over
// secret, deadline and path joined by "&", the path with a leading slash. Eight hex digits from
// position 12 are kept, and the deadline of ten digits follows.
std::string Token(const std::string& secret, const std::string& path, int64_t now) {
  const std::string e = std::to_string(now + 600);
  return core::Md5s(secret + "&" + e + "&/" + path).substr(12, 8) + e;
}

// ---- Kinds, keys and paths --------------------------------------------------

TEST(StorageKindsTest, KindsMatchExactlyAndTheS3FamilyAnswersS3) {
  // Names have to match exactly, so "OSS" and "local " with its trailing space are other kinds
  // with an empty drive type. Cos and qiniu keep kinds of their own but report "s3".
  struct Case {
    const char* type;
    Kind kind;
    const char* drivetype;
  };
  for (const Case& c :
       {Case{"local", Kind::kLocal, "local"}, Case{"onedrive", Kind::kOneDrive, "onedrive"},
        Case{"oss", Kind::kOss, "oss"}, Case{"obs", Kind::kObs, "obs"}, Case{"upyun", Kind::kUpyun, "upyun"},
        Case{"s3", Kind::kS3, "s3"}, Case{"cos", Kind::kCos, "s3"}, Case{"qiniu", Kind::kQiniu, "s3"},
        Case{"OSS", Kind::kOther, ""}, Case{"", Kind::kOther, ""}, Case{"local ", Kind::kOther, ""}}) {
    EXPECT_EQ(KindOf(c.type), c.kind) << c.type;
    EXPECT_EQ(DriveTypeOf(c.kind), c.drivetype) << c.type;
  }
}

TEST(StorageKeysTest, ObjectKeysCarryTheLocalDateWithoutLeadingZeros) {
  // Builds a local noon on 7 September, since tm_mon counts from 0. Noon stays clear of midnight,
  // and -1 leaves it to the library to find out whether summer time applies.
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 8;
  tm.tm_mday = 7;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const int64_t sept7 = static_cast<int64_t>(std::mktime(&tm));
  EXPECT_EQ(ObjectKeyAt("files", "report.pdf", sept7, "k3Jd8sPq0Z"), kKey);
  tm.tm_mon = 11;
  tm.tm_mday = 25;
  // December shows a month and day with two digits. The space, "#", "+" and "%" go into the key
  // unescaped; escaping is left to the links.
  EXPECT_EQ(ObjectKeyAt("dl", "a b#+%.zip", std::mktime(&tm), "0123456789"), "dl/2021/12/25/0123456789_a b#+%.zip");
  // An empty policy path does not drop the separator, so the key begins with a slash.
  EXPECT_EQ(ObjectKeyAt("", "x", sept7, "aaaaaaaaaa"), "/2021/9/7/aaaaaaaaaa_x");

  // The day of the clock the keys read, on either side of them: a run
  // across midnight names the next day.
  const auto date_at = [](int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm day{};
    localtime_r(&t, &day);
    return "/" + std::to_string(day.tm_year + 1900) + "/" + std::to_string(day.tm_mon + 1) + "/" +
           std::to_string(day.tm_mday) + "/";
  };
  // The date is read before and after the two keys are made, because either key may carry the day
  // of one or the other.
  const std::string first_day = date_at(core::UnixNow());
  const std::string a = NewObjectKey("files", "报告 1.pdf");
  const std::string b = NewObjectKey("files", "报告 1.pdf");
  const std::string last_day = date_at(core::UnixNow());
  EXPECT_NE(a, b);
  for (const std::string& key : {a, b}) {
    // A key that does not carry the first day has to carry the last one, or the check below fails.
    const std::string& date = key.starts_with("files" + first_day) ? first_day : last_day;
    EXPECT_TRUE(key.starts_with("files" + date)) << key;
    // Skips the five letters of "files" and the date with its slashes. What is left must be ten
    // letters or digits, an underscore and the name as given.
    EXPECT_TRUE(std::regex_match(key.substr(5 + date.size()), std::regex("[0-9a-zA-Z]{10}_报告 1\\.pdf"))) << key;
  }
}

TEST(StorageKeysTest, ItemPathsJoinPolicyUserAndCataloguePath) {
  // The pieces are joined as they are, so the leading "./" survives. JoinCleanPath, further down,
  // removes it.
  EXPECT_EQ(ItemPath("./files", "1", "/a/b.txt"), "./files/1/a/b.txt");
  // An empty parent adds nothing, so no doubled slash appears between the user and the name.
  EXPECT_EQ(NewItemPath("od", "5", "", "x.txt"), "od/5/x.txt");
  EXPECT_EQ(NewItemPath("od", "5", "/a", "x.txt"), "od/5/a/x.txt");
  EXPECT_EQ(ItemFolder("od", "5", "/a/b"), "od/5/a/b");
  EXPECT_EQ(ItemFolder("od", "5", ""), "od/5");
  DriveContext ctx = Context("onedrive");
  FileRow row = Image("p.jpg");
  // The owner named in the row comes before the drive's. Once the row's uid is cleared, the
  // drive's 7 takes its place.
  row.uid = "9";
  EXPECT_EQ(ItemPath(ctx, row), "files/9/p.jpg");
  row.uid.clear();
  EXPECT_EQ(ItemPath(ctx, row), "files/7/p.jpg");

  EXPECT_EQ(JoinCleanPath({"od", "5", "/a", "x.txt"}), "od/5/a/x.txt");
  EXPECT_EQ(JoinCleanPath({"od/", "5", "", "b"}), "od/5/b");
  // Cleaning removes "./" and the trailing slash, and the empty last piece leaves no trace. A
  // leading slash, as in the next check, is kept while "/a/.." cancels out.
  EXPECT_EQ(JoinCleanPath({"./od", "5", "/a/", ""}), "od/5/a");
  EXPECT_EQ(JoinCleanPath({"/od", "5", "/a/../b"}), "/od/5/b");
}

TEST(StorageKeysTest, PublicBaseAndAccessModes) {
  storage::Drive d;
  d.bucket = "bkt";
  d.endpoint = "oss-cn-hangzhou.aliyuncs.com";
  // Without a domain the base is https with the bucket in front of the endpoint. A domain replaces
  // all of it and keeps its own scheme and path.
  EXPECT_EQ(PublicBase(d), "https://bkt.oss-cn-hangzhou.aliyuncs.com");
  d.domain = "http://cdn.example.com/sub";
  EXPECT_EQ(PublicBase(d), "http://cdn.example.com/sub");

  // The two tests are not opposites. An empty or unknown access mode gives signed covers and still
  // does not refuse public links.
  EXPECT_TRUE(CoversUnsigned("public"));
  for (const char* alc : {"private", "", "Public", "public-read"}) EXPECT_FALSE(CoversUnsigned(alc));
  EXPECT_TRUE(PublicLinksRefused("private"));
  for (const char* alc : {"public", "", "Private", "public-read"}) EXPECT_FALSE(PublicLinksRefused(alc));
  // Quotes in the name are escaped with a backslash, so they cannot end the quoted file name
  // early. The Chinese characters stay raw.
  EXPECT_EQ(Disposition("a \"b\" 报告.pdf"), "attachment;filename=\"a \\\"b\\\" 报告.pdf\"");
}

// ---- Links ------------------------------------------------------------------

TEST(StorageLinksTest, LocalLinksLeadToTheServersRoutes) {
  Backend be = Open(Context("local"));
  FileRow row = Image("a b#.jpg");
  // The name is put into the address unescaped, "#" and space included.
  EXPECT_EQ(DownloadLink(be, row, kEnv).link, "http://h:3000/d/file/f00d/a b#.jpg");
  EXPECT_EQ(PlainLink(be, row, kEnv).link, "http://h:3000/d/view/f00d/a b#.jpg");
  // Thumbnails are addressed by the content hash, not by the file id used for downloads. The
  // preview asks for the middle size, while the cover names no type.
  EXPECT_EQ(ImagePreviewLink(be, row, kEnv).link, std::string("http://h:3000/d/thumb/") + kHash + "?type=mid");
  EXPECT_EQ(CoverLinks(be, {row}, kEnv, ListKind::kList)[0], std::string("http://h:3000/d/thumb/") + kHash);

  http::Request req;
  req.headers.set("Host", "files.example:8080");
  // The base takes its host from the Host header and its scheme from X-Forwarded-Proto, which a
  // proxy in front sets.
  req.headers.set("X-Forwarded-Proto", "https");
  const LinkEnv env = LinkEnv::From(req);
  EXPECT_EQ(env.base, "https://files.example:8080");
  // The clock is read twice, so a difference of up to two seconds is allowed.
  EXPECT_LE(std::abs(env.now - core::UnixNow()), 2);
}

TEST(StorageLinksTest, UpyunLinksWithAndWithoutTheirToken) {
  DriveContext ctx = Context("upyun");
  ctx.drive.domain = "https://up.example.com";
  // For Upyun the region field holds the secret of the link token. Left empty, the links carry no
  // token.
  ctx.drive.region = "";
  Backend plain = Open(ctx);
  FileRow row = Image();
  const std::string base = std::string("https://up.example.com/") + kKey;
  EXPECT_EQ(DownloadLink(plain, row, kEnv).link, base + "?action=download");
  EXPECT_EQ(PlainLink(plain, row, kEnv).link, base);
  // The processing step follows "!/" and belongs to the path, not to the query.
  EXPECT_EQ(ImagePreviewLink(plain, row, kEnv).link, base + "!/fwfh/1200x1200");
  EXPECT_EQ(CoverLinks(plain, {row}, kEnv, ListKind::kList)[0], base + "!/fw/250");

  ctx.drive.region = "antileech";
  Backend signed_be = Open(ctx);
  const std::string t = Token("antileech", kKey, kNow);
  // Eight digits of the hash and ten of the deadline make eighteen characters, the length cut off
  // the cover link further down.
  EXPECT_EQ(t.size(), 8 + 10u);
  EXPECT_TRUE(t.ends_with(std::to_string(kNow + 600)));
  // The token joins with "&" because a query is already open. The plain link, which has none, uses
  // "?".
  EXPECT_EQ(DownloadLink(signed_be, row, kEnv).link, base + "?action=download&_upt=" + t);
  EXPECT_EQ(PlainLink(signed_be, row, kEnv).link, base + "?_upt=" + t);
  EXPECT_EQ(ImagePreviewLink(signed_be, row, kEnv).link,
            base + "!/fwfh/1200x1200?_upt=" + Token("antileech", std::string(kKey) + "!/fwfh/1200x1200", kNow));
  // The token covers the path with its processing step. A token made for the bare key would not
  // fit this address.
  const std::string cover = CoverLinks(signed_be, {row}, kEnv, ListKind::kList)[0];
  EXPECT_EQ(cover, base + "!/fw/250?_upt=" + Token("antileech", std::string(kKey) + "!/fw/250", kNow));
  // The processed image's token differs from the plain object's; the same second gives the same
  // token.
  EXPECT_NE(cover.substr(cover.size() - 18), t);
  EXPECT_EQ(UpyunToken(ctx.drive, kKey, kNow), t);
  // One second later the deadline part moves by one as well, from 1631000600 to 1631000601.
  EXPECT_EQ(UpyunToken(ctx.drive, kKey, kNow + 1).substr(8), std::to_string(kNow + 601));
}

// The signed forms: the signature is recomputed here from the service's
// published scheme, so a change of method, lifetime or parameter shows.
std::string UrlQueryValue(const std::string& url, const std::string& name) {
  // The name has to follow "?" or "&" directly, so asking for Signature does not match inside a
  // longer name. The value is decoded, which lets tests compare it with plain text.
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return "<absent>";
  std::string out;
  http::PercentDecode(m[1].str(), true, &out);
  return out;
}

TEST(StorageLinksTest, OssLinksAreSignedForTheirUse) {
  Backend be = Open(Context("oss"));
  FileRow row = Image("报告 \"1\".pdf");
  const std::string expires = std::to_string(kNow + 600);
  // The OSS string to sign for a GET: the MD5 and type lines are empty, the expiry stands in place
  // of a date, and the resource follows with its signed parameters.
  auto sig = [&](const std::string& resource) {
    return core::Base64Encode(core::HmacSha1("SECRET", "GET\n\n\n" + expires + "\n/bkt/" + resource));
  };
  // The expected text has the quotes of the name escaped by backslashes and is signed in this
  // form, before URL encoding.
  const std::string disposition = "attachment;filename=\"报告 \\\"1\\\".pdf\"";
  const std::string d = DownloadLink(be, row, kEnv).link;
  EXPECT_TRUE(d.starts_with(std::string("https://bkt.oss-cn-hangzhou.aliyuncs.com/") + kKey + "?")) << d;
  EXPECT_EQ(UrlQueryValue(d, "Expires"), expires);
  EXPECT_EQ(UrlQueryValue(d, "OSSAccessKeyId"), "AKID");
  EXPECT_EQ(UrlQueryValue(d, "response-content-disposition"), disposition);
  EXPECT_EQ(UrlQueryValue(d, "Signature"), sig(std::string(kKey) + "?response-content-disposition=" + disposition));

  const std::string p = PlainLink(be, row, kEnv).link;
  // With no parameter the signature covers the bare key, so it differs from that of the download
  // link for the same second.
  EXPECT_EQ(UrlQueryValue(p, "Signature"), sig(kKey));
  EXPECT_EQ(UrlQueryValue(p, "response-content-disposition"), "<absent>");

  // The process text is part of what is signed, so a client cannot change size or quality in the
  // address without breaking the signature.
  const std::string i = ImagePreviewLink(be, row, kEnv).link;
  EXPECT_EQ(UrlQueryValue(i, "x-oss-process"), "image/auto-orient,1/quality,q_80");
  EXPECT_EQ(UrlQueryValue(i, "Signature"), sig(std::string(kKey) + "?x-oss-process=image/auto-orient,1/quality,q_80"));
  // The preview in the shares-to-me view is delivered at quality 90 instead of 80.
  const std::string s = ImagePreviewLink(be, row, kEnv, PreviewVariant::kShareToMe).link;
  EXPECT_EQ(UrlQueryValue(s, "x-oss-process"), "image/auto-orient,1/quality,q_90");

  const std::string c = CoverLinks(be, {row}, kEnv, ListKind::kList)[0];
  EXPECT_EQ(UrlQueryValue(c, "x-oss-process"), "image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80");
  EXPECT_EQ(UrlQueryValue(c, "Expires"), expires);
  EXPECT_EQ(UrlQueryValue(c, "Signature"),
            sig(std::string(kKey) + "?x-oss-process=image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80"));
}

TEST(StorageLinksTest, ObsLinksAreSignedForTheirUse) {
  DriveContext ctx = Context("obs");
  ctx.drive.endpoint = "obs.cn-north-4.myhuaweicloud.com";
  Backend be = Open(ctx);
  FileRow row = Image();
  // Takes the lifetime as an argument, because OBS covers live longer than the other OBS links.
  auto sig = [&](int64_t lifetime, const std::string& resource) {
    return core::Base64Encode(
        core::HmacSha1("SECRET", "GET\n\n\n" + std::to_string(kNow + lifetime) + "\n/bkt/" + resource));
  };
  const std::string d = DownloadLink(be, row, kEnv).link;
  // The signed OBS address names port 443 although it is the default for https.
  EXPECT_TRUE(d.starts_with(std::string("https://bkt.obs.cn-north-4.myhuaweicloud.com:443/") + kKey + "?")) << d;
  EXPECT_EQ(UrlQueryValue(d, "Expires"), std::to_string(kNow + 600));
  EXPECT_EQ(UrlQueryValue(d, "AccessKeyId"), "AKID");
  EXPECT_EQ(UrlQueryValue(d, "Signature"),
            sig(600, std::string(kKey) + "?response-content-disposition=attachment;filename=\"report.pdf\""));

  const std::string i = ImagePreviewLink(be, row, kEnv).link;
  EXPECT_EQ(UrlQueryValue(i, "x-image-process"), "image/auto-orient,1/quality,q_80");
  EXPECT_EQ(UrlQueryValue(i, "Signature"),
            sig(600, std::string(kKey) + "?x-image-process=image/auto-orient,1/quality,q_80"));
  // In the shares-to-me view OBS returns the original image, so no process parameter is sent and
  // the signature covers the bare key.
  const std::string s = ImagePreviewLink(be, row, kEnv, PreviewVariant::kShareToMe).link;
  EXPECT_EQ(UrlQueryValue(s, "x-image-process"), "<absent>");
  EXPECT_EQ(UrlQueryValue(s, "Signature"), sig(600, kKey));

  // A private cover lives an hour, a download ten minutes.
  const std::string c = CoverLinks(be, {row}, kEnv, ListKind::kList)[0];
  EXPECT_EQ(UrlQueryValue(c, "Expires"), std::to_string(kNow + 3600));
  EXPECT_EQ(UrlQueryValue(c, "Signature"),
            sig(3600, std::string(kKey) + "?x-image-process=image/resize,m_mfit,w_250,h_100/quality,q_80"));
}

TEST(StorageLinksTest, S3FamilyPresignsGetObjectForFifteenMinutes) {
  // Cos and qiniu go through the same signer as s3 here, and the expected address is identical for
  // the three.
  for (const char* kind : {"s3", "cos", "qiniu"}) {
    DriveContext ctx = Context(kind);
    ctx.drive.endpoint = "s3.eu-west-1.amazonaws.com";
    ctx.drive.region = "eu-west-1";
    Backend be = Open(ctx);
    FileRow row = Image();
    const std::string d = DownloadLink(be, row, kEnv).link;
    EXPECT_TRUE(d.starts_with(std::string("https://bkt.s3.eu-west-1.amazonaws.com/") + kKey + "?")) << d;
    // The lifetime is given as a duration, 900 seconds, counted from X-Amz-Date. OSS and OBS give
    // an absolute second instead.
    EXPECT_EQ(UrlQueryValue(d, "X-Amz-Expires"), "900");
    EXPECT_EQ(UrlQueryValue(d, "X-Amz-Date"), "20210907T073320Z");
    // The credential scope repeats the day and the region, so both have to agree with the date and
    // the region of the drive.
    EXPECT_EQ(UrlQueryValue(d, "X-Amz-Credential"), "AKID/20210907/eu-west-1/s3/aws4_request");
    EXPECT_EQ(UrlQueryValue(d, "response-content-disposition"), "attachment;filename=\"report.pdf\"");
    // Plain links and previews come out alike: neither forces a download, and the preview has no
    // processing even for cos.
    for (const LinkResult& r : {PlainLink(be, row, kEnv), ImagePreviewLink(be, row, kEnv)}) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(UrlQueryValue(r.link, "X-Amz-Expires"), "900");
      EXPECT_EQ(UrlQueryValue(r.link, "response-content-disposition"), "<absent>");
      EXPECT_EQ(r.link.find("imageMogr2"), std::string::npos);
    }
  }
}

TEST(StorageLinksTest, ClientSetUpFailuresAnswerTheirTexts) {
  std::string err;
  Backend be;
  DriveContext s3 = Context("qiniu");
  // An S3 client cannot be set up without a region, and this holds for qiniu, which shares that
  // client.
  s3.drive.region = "";
  EXPECT_FALSE(Backend::Open(s3, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "aws初始错误");

  DriveContext oss = Context("oss");
  oss.drive.bucket = "Bad_Bucket";
  // One bad bucket name gives different texts depending on the use: a request and an upload report
  // it in their own words.
  EXPECT_FALSE(Backend::Open(oss, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取存储空间失败");
  // An upload opened on the same drive answers its own text for the bad bucket.
  EXPECT_FALSE(Backend::Open(oss, Use::kUpload, &be, &err));
  EXPECT_EQ(err, "获取bucket失败");
  // The list views go on without covers.
  ASSERT_TRUE(Backend::Open(oss, Use::kList, &be, &err));
  EXPECT_TRUE(be.covers_off());
  // The list still gets one entry per row, here an empty one, so callers can go on pairing covers
  // with rows.
  EXPECT_EQ(CoverLinks(be, {Image()}, kEnv, ListKind::kList)[0], "");

  DriveContext od = Context("onedrive");
  // A policy with id 0 stands for a missing row, and a policy of another name does not fit the
  // drive. Both are refused with the same text.
  od.ploy.id = 0;
  EXPECT_FALSE(Backend::Open(od, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取策略错误");
  od = Context("onedrive");
  od.ploy.name = "local";
  EXPECT_FALSE(Backend::Open(od, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取策略错误");
  // An authority that is no address makes no Graph client.
  od = Context("onedrive");
  od.ploy.endpoint = "http://[::1";
  od.ploy.domain = "https://graph.microsoft.com/v1.0";
  EXPECT_FALSE(Backend::Open(od, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "无法初始化 OneDrive 客户端");

  // OSS and OBS clients need an endpoint that names a host, in every handler.
  for (const std::string kind : {"oss", "obs"}) {
    // None of these names a host alone: two are empty after the scheme, one has a space, one a
    // path and one a query.
    for (const char* endpoint : {"", "https://", "bad host", "host/with/path", "a?b"}) {
      DriveContext c = Context(kind);
      c.drive.endpoint = endpoint;
      // Unlike a bad bucket, an unusable endpoint fails the list view too.
      for (Use use : {Use::kRequest, Use::kUpload, Use::kList}) {
        // Cleared each time, so that a text left by the previous round cannot satisfy the check.
        err.clear();
        EXPECT_FALSE(Backend::Open(c, use, &be, &err)) << kind << " " << endpoint;
        EXPECT_EQ(err, kind == "oss" ? "链接oss失败" : "链接obs失败") << endpoint;
      }
    }
  }

  // Kinds outside the eight open, and get no link.
  ASSERT_TRUE(Backend::Open(Context("ftp"), Use::kRequest, &be, &err));
  // The link reports an error while the cover is just empty, as for an image that has none.
  EXPECT_FALSE(DownloadLink(be, Image(), kEnv).ok());
  EXPECT_EQ(CoverLinks(be, {Image()}, kEnv, ListKind::kList)[0], "");
}

// ---- Covers -----------------------------------------------------------------

TEST(StorageCoversTest, CandidatesByKindExtensionAndThumb) {
  // One row per rule. Local drives cover jpg but not heic, ico or an upper-case JPG. Cos covers
  // heic in a public bucket and not in a private one. Upyun covers heic in the file information
  // and not in lists. S3 gives no cover in either view.
  struct Case {
    const char* kind;
    const char* alc;
    const char* ext;
    ListKind list;
    bool cover;
  };
  const Case cases[] = {
      {"local", "", "jpg", ListKind::kList, true},          {"local", "", "heic", ListKind::kList, false},
      {"local", "", "ico", ListKind::kFileInfo, false},     {"local", "", "JPG", ListKind::kList, false},
      {"oss", "private", "heic", ListKind::kList, true},    {"obs", "public", "ico", ListKind::kList, true},
      {"cos", "public", "heic", ListKind::kList, true},     {"cos", "private", "heic", ListKind::kList, false},
      {"cos", "", "ico", ListKind::kList, false},           {"cos", "private", "png", ListKind::kList, true},
      {"qiniu", "private", "heic", ListKind::kList, true},  {"upyun", "", "heic", ListKind::kList, false},
      {"upyun", "", "heic", ListKind::kFileInfo, true},     {"upyun", "", "webp", ListKind::kList, true},
      {"onedrive", "", "ico", ListKind::kList, true},       {"s3", "public", "jpg", ListKind::kList, false},
      {"s3", "private", "jpg", ListKind::kFileInfo, false},
  };
  for (const Case& c : cases) {
    DriveContext ctx = Context(c.kind);
    ctx.drive.alc = c.alc;
    // The region is needed by the S3 family, and the two policy addresses by OneDrive. The other
    // kinds in the table open with them set as well, so one set-up serves each row.
    ctx.drive.region = "eu-west-1";
    ctx.ploy.domain = "http://127.0.0.1:9/v1.0";
    ctx.ploy.endpoint = "http://127.0.0.1:9/common/oauth2/v2.0";
    Backend be = Open(ctx);
    FileRow row = Image("p." + std::string(c.ext), c.ext);
    EXPECT_EQ(CoverCandidate(be, row, c.list), c.cover) << c.kind << " " << c.alc << " " << c.ext;
    // The category must be "images". A matching extension is not enough.
    row.category = "others";
    EXPECT_FALSE(CoverCandidate(be, row, c.list)) << c.kind;
    ctx.drive.thumb = 0;
    row.category = "images";
    EXPECT_FALSE(CoverCandidate(Open(ctx), row, c.list)) << c.kind;
    // Covers are on for the value 1 alone, so 2 turns them off just like 0.
    ctx.drive.thumb = 2;
    EXPECT_FALSE(CoverCandidate(Open(ctx), row, c.list)) << c.kind;
  }
  // The shares-to-me list takes the local rule whatever thumb.
  EXPECT_EQ(LocalCover(Image("a.gif", "gif"), kEnv), std::string("http://h:3000/d/thumb/") + kHash);
  EXPECT_EQ(LocalCover(Image("a.heic", "heic"), kEnv), "");
  // Has an extension that would get a cover, which shows that the local rule looks at the category
  // as well.
  FileRow doc = Image("a.gif", "gif");
  doc.category = "doc";
  EXPECT_EQ(LocalCover(doc, kEnv), "");
}

TEST(StorageCoversTest, PublicBucketsGetUnsignedCoversOnTheirPublicBase) {
  FileRow row = Image();
  std::vector<FileRow> rows = {row};
  const std::string on_bucket = std::string("https://bkt.oss-cn-hangzhou.aliyuncs.com/") + kKey;
  // Each kind has its own processing query. An empty domain puts the cover on the bucket's
  // address, a set domain replaces it, and s3 has no image processing to ask for, so its cover
  // stays empty.
  struct Case {
    const char* kind;
    std::string domain;
    std::string cover;
  };
  const Case cases[] = {
      {"oss", "", on_bucket + "?x-oss-process=image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80"},
      {"oss", "https://cdn.x",
       std::string("https://cdn.x/") + kKey +
           "?x-oss-process=image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80"},
      {"obs", "", on_bucket + "?x-image-process=image/resize,m_mfit,w_250,h_100/quality,q_80"},
      {"cos", "", on_bucket + "?imageMogr2/thumbnail/250x/format/jpg/interlace/1/quality/80"},
      {"qiniu", "http://q.example", std::string("http://q.example/") + kKey + "?imageView2/2/w/250/q/75"},
      {"s3", "", ""},
  };
  for (const Case& c : cases) {
    DriveContext ctx = Context(c.kind);
    ctx.drive.alc = "public";
    ctx.drive.domain = c.domain;
    ctx.drive.region = "ap-guangzhou";
    // The whole link is compared, so an expiry, a token or a signature added to a public cover
    // would fail here.
    EXPECT_EQ(CoverLinks(Open(ctx, Use::kList), rows, kEnv, ListKind::kList)[0], c.cover) << c.kind;
  }
}

TEST(StorageCoversTest, PrivateCosAndQiniuCoversAreSigned) {
  DriveContext cos = Context("cos");
  // The cover's host is made from this bucket name and the region. The endpoint in the context,
  // which is an OSS one, does not appear in it.
  cos.drive.bucket = "bkt-1250000000";
  cos.drive.region = "ap-guangzhou";
  FileRow row = Image();
  const std::string c = CoverLinks(Open(cos, Use::kList), {row}, kEnv, ListKind::kList)[0];
  EXPECT_TRUE(c.starts_with(std::string("https://bkt-1250000000.cos.ap-guangzhou.myqcloud.com/") + kKey + "?")) << c;
  // The signature is valid for an hour: 1631000000 + 3600 = 1631003600.
  EXPECT_NE(c.find("q-sign-time=1631000000;1631003600"), std::string::npos) << c;
  // The processing query follows the signature at the end of the link.
  EXPECT_TRUE(c.ends_with("&imageMogr2/thumbnail/250x/format/jpg/interlace/1/quality/80")) << c;

  // Qiniu's download token: URL-safe Base64 of HMAC-SHA1 over the link, padding kept.
  DriveContext qn = Context("qiniu");
  qn.drive.region = "z0";
  qn.drive.endpoint = "s3-cn-east-1.qiniucs.com";
  qn.drive.domain = "http://img.example.com";
  std::vector<FileRow> rows;
  // Three rows with distinct objects show that each cover lands in the slot of its own row.
  for (const char* name : {"a.jpg", "b.png", "c.gif"}) {
    FileRow r = Image(name, "jpg");
    r.object = std::string("up/2021/9/7/zzzzzzzzzz_") + name;
    rows.push_back(r);
  }
  const std::vector<std::string> covers = CoverLinks(Open(qn, Use::kList), rows, kEnv, ListKind::kList);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The text to sign is the whole link with its image query and the deadline, before the token
    // is added.
    const std::string link =
        "http://img.example.com/" + rows[i].object + "?imageView2/2/w/250/q/75&e=" + std::to_string(kNow + 600);
    const std::string token = "AKID:" + core::Base64UrlEncode(core::HmacSha1("SECRET", link));
    EXPECT_EQ(covers[i], link + "&token=" + token);
  }
  // A token whose standard Base64 holds + or / carries - and _ instead.
  bool seen_url_safe = false;
  // Whether a digest holds "+" or "/" depends on the deadline, so later seconds are tried until
  // one does.
  for (int64_t now = kNow; now < kNow + 200 && !seen_url_safe; ++now) {
    const std::string cover = CoverLinks(Open(qn, Use::kList), {rows[0]}, LinkEnv{"", now}, ListKind::kList)[0];
    // Eleven is the length of "token=AKID:", so the signature alone remains.
    const std::string sig = cover.substr(cover.find("token=AKID:") + 11);
    // Everything before the token is what was signed, so the digest can be computed again from the
    // finished link.
    const std::string link = cover.substr(0, cover.find("&token="));
    const std::string standard = core::Base64Encode(core::HmacSha1("SECRET", link));
    if (standard.find_first_of("+/") != std::string::npos) {
      seen_url_safe = true;
      EXPECT_EQ(sig.find_first_of("+/"), std::string::npos);
      EXPECT_NE(sig.find_first_of("-_"), std::string::npos);
    }
  }
  // Without this the loop could end without finding a fitting digest and the test would still
  // pass.
  EXPECT_TRUE(seen_url_safe);
}

TEST(StorageCoversTest, ThumbZeroGivesNoCoverOnAnyKind) {
  // Runs the kinds with both access modes and a domain set, so that nothing but thumb can be the
  // reason for the missing covers.
  for (const char* kind : {"local", "oss", "obs", "upyun", "s3", "cos", "qiniu", "onedrive"}) {
    for (const char* alc : {"public", "private"}) {
      DriveContext ctx = Context(kind);
      ctx.drive.thumb = 0;
      ctx.drive.alc = alc;
      ctx.drive.region = "r";
      ctx.drive.domain = "https://d";
      ctx.ploy.domain = "http://127.0.0.1:9/v1.0";
      ctx.ploy.endpoint = "http://127.0.0.1:9/common/oauth2/v2.0";
      const auto covers =
          CoverLinks(Open(ctx, Use::kList), {Image(), Image("b.png", "png")}, kEnv, ListKind::kFileInfo);
      // Two rows give two empty texts, not an empty list: the result keeps the length of its
      // input.
      EXPECT_EQ(covers, (std::vector<std::string>{"", ""})) << kind << " " << alc;
    }
  }
}

// ---- OneDrive links and covers against a stand-in for Graph ----------------

class OneDriveRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each reply is held back by 150 ms. That is what makes the time limit and the parallel count
    // in the covers test meaningful.
    graph_ = std::make_unique<FakeService>([this](const Seen& s) { return Graph(s); }, 150);
    ctx_ = Context("onedrive");
    ctx_.drive.path = "od";
    ctx_.ploy.path = "od";
    ctx_.ploy.bucket = "client-rules";
    ctx_.ploy.accesskeyid = "refresh";
    ctx_.ploy.accesskeysecret = "app-secret";
    ctx_.ploy.domain = graph_->base() + "/v1.0";
    ctx_.ploy.endpoint = graph_->base() + "/common/oauth2/v2.0";
    // A credential valid for an hour is stored under the application's id, so the client does not
    // ask for a token. The first request the service sees is then a Graph call.
    onedrive::Credential cred;
    cred.access_token = "access";
    cred.token_type = "Bearer";
    cred.expires_in = core::UnixNow() + 3600;
    core::GlobalStore().Set(onedrive::CredentialKey("client-rules"), cred, 3600);
  }
  // The store outlives the fixture, so the credential is taken out again.
  void TearDown() override { core::GlobalStore().Delete(onedrive::CredentialKey("client-rules")); }

  // Items exist unless their name holds "missing"; "bare" items have no thumbnails.
  Answer Graph(const Seen& s) {
    const std::string& t = s.target;
    // Checked before the other branches, so a missing item is refused whichever way it is
    // addressed.
    if (t.find("missing") != std::string::npos) {
      return {404, R"({"error":{"code":"itemNotFound","message":"Item does not exist"}})"};
    }
    if (t.find("/thumbnails") != std::string::npos) {
      // Seven is the length of "/items/". The id is what stands between that and "/thumbnails".
      const std::string id = t.substr(t.find("/items/") + 7, t.find("/thumbnails") - t.find("/items/") - 7);
      if (id.find("bare") != std::string::npos) return {200, R"({"value":[]})"};
      return {200, R"({"value":[{"c250x250_crop":{"url":"https://thumb/)" + id + R"("}}]})"};
    }
    if (t.find("/root:/") != std::string::npos) {
      const std::string path = t.substr(t.find("/root:/") + 7);
      std::string id = path;
      // The id is made from the path as sent, still escaped, so it holds no character that would
      // need escaping itself: od/7/a%20b.jpg becomes od_7_a_20b.jpg.
      for (char& c : id) {
        if (c == '/' || c == '%') c = '_';
      }
      return {200, R"({"id":")" + id + R"(","name":"x","@microsoft.graph.downloadUrl":"https://dl/)" + id + R"("})"};
    }
    return {400, R"({"error":{"code":"x","message":"unexpected"}})"};
  }

  std::unique_ptr<FakeService> graph_;
  DriveContext ctx_;
};

TEST_F(OneDriveRulesTest, LinksAreTheItemsDownloadAddress) {
  Backend be = Open(ctx_);
  FileRow row = Image("a b.jpg");
  row.object = "od/7/a b.jpg";
  // The id in the address shows that the row's object was looked up, with the space sent as %20.
  EXPECT_EQ(DownloadLink(be, row, kEnv).link, "https://dl/od_7_a_20b.jpg");
  EXPECT_EQ(ImagePreviewLink(be, row, kEnv).link, "https://dl/od_7_a_20b.jpg");
  EXPECT_EQ(PlainLink(be, row, kEnv).link, "https://dl/od_7_a_20b.jpg");
  row.object = "od/7/missing.jpg";
  // The same missing item gives a download its own text, while the preview and the plain link
  // share another.
  EXPECT_EQ(DownloadLink(be, row, kEnv).err, "获取文件错误");
  EXPECT_EQ(ImagePreviewLink(be, row, kEnv).err, "获取文件链接失败");
  EXPECT_EQ(PlainLink(be, row, kEnv).err, "获取文件链接失败");
  const std::vector<Seen> seen = graph_->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/v1.0/me/drive/root:/od/7/a%20b.jpg");
  EXPECT_NE(seen[0].headers.find("Authorization: Bearer access"), std::string::npos);
}

TEST_F(OneDriveRulesTest, ThirtyCoversAreFetchedSideBySideIntoTheirRows) {
  Backend be = Open(ctx_, Use::kList);
  std::vector<FileRow> rows;
  for (int i = 0; i < 30; ++i) {
    FileRow r = Image("p" + std::to_string(i) + ".jpg");
    // In each ten rows number 3 has no thumbnails and number 6 does not exist, so gaps are spread
    // over the list and a cover put in the wrong slot would show.
    r.object = "od/7/" + std::string(i % 10 == 3 ? "bare" : i % 10 == 6 ? "missing" : "pic") + std::to_string(i);
    // The last row is no image and must not cause a call.
    if (i == 29) r.category = "doc";
    rows.push_back(r);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> covers = CoverLinks(be, rows, kEnv, ListKind::kList);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(covers.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    std::string want;
    if (i % 10 != 3 && i % 10 != 6 && i != 29) want = "https://thumb/od_7_pic" + std::to_string(i);
    EXPECT_EQ(covers[i], want) << i;
  }
  // 29 candidates, each a lookup and a thumbnails call of 150 ms: in turn that is over 8 s.
  EXPECT_LT(took, std::chrono::seconds(3));
  // Counts how many requests were open at once, which shows the parallel work directly instead of
  // through the elapsed time.
  EXPECT_GE(graph_->max_parallel(), 10);
  // 29 rows are looked up. Three of them, numbers 6, 16 and 26, are missing, so 26 go on to ask
  // for thumbnails.
  EXPECT_EQ(graph_->seen().size(), 29u + 26u);
}

TEST_F(OneDriveRulesTest, CoverCallsEndWithTheirRequest) {
  // Every Graph call is held until the test lets it go; the request ends
  // once the first call has arrived. The listing must come back while the
  // calls are still held (the bound only keeps a broken build from hanging).
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  bool held_to_the_bound = false;
  FakeService held([&](const Seen& s) {
    // The wait below gives the mutex up, so further calls can arrive and be counted while earlier
    // ones are held.
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    // The predicate guards against a wake-up from the notification of another arrival, which uses
    // the same condition variable.
    if (!cv.wait_for(l, std::chrono::seconds(120), [&] { return released; })) held_to_the_bound = true;
    return Graph(s);
  });
  ctx_.ploy.domain = held.base() + "/v1.0";
  ctx_.ploy.endpoint = held.base() + "/common/oauth2/v2.0";
  Backend be = Open(ctx_, Use::kList);
  std::vector<FileRow> rows;
  // A hundred rows are more than may be in flight at once, so some lookups are still waiting when
  // the stop comes.
  for (int i = 0; i < 100; ++i) {
    FileRow r = Image("p" + std::to_string(i) + ".jpg");
    r.object = "od/7/pic" + std::to_string(i);
    rows.push_back(r);
  }
  std::stop_source request;
  // Runs beside the listing because CoverLinks blocks this thread. It waits for the first arrival,
  // so the stop falls while calls are under way and not before them.
  std::thread ender([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return arrived > 0; });
    request.request_stop();
  });
  const std::vector<std::string> covers = CoverLinks(be, rows, kEnv, ListKind::kList, request.get_token());
  {
    std::lock_guard<std::mutex> l(mu);
    // Read under the lock that the handlers use. If the flag is set, the listing came back because
    // the bound ran out and not because of the stop.
    EXPECT_FALSE(held_to_the_bound) << "the listing waited for calls the request no longer needs";
    released = true;
  }
  // Wakes the held handlers so they can answer, and the service can then be shut down at the end
  // of the test.
  cv.notify_all();
  ender.join();
  // The result keeps one empty entry for each row even though the work was cut short.
  EXPECT_EQ(covers, std::vector<std::string>(100));
  // The calls in flight were the first lookups; none started after the stop.
  const std::vector<Seen> seen = held.seen();
  EXPECT_GT(seen.size(), 0u);
  // At most 64 lookups may have been started before the stop, well under the hundred rows.
  EXPECT_LE(seen.size(), 64u);
  for (const Seen& s : seen) EXPECT_EQ(s.target.find("/thumbnails"), std::string::npos);
}

// ---- Public links -----------------------------------------------------------

TEST(StoragePublicLinksTest, FormsAndRefusals) {
  std::vector<FileRow> rows = {Image("a.jpg"), Image("b c.txt")};
  rows[1].object = "files/2021/9/7/zzzzzzzzzz_b c.txt";
  std::vector<std::string> links;
  std::string err;

  for (const char* kind : {"oss", "obs", "s3", "cos", "qiniu"}) {
    // An empty access mode is treated like "public" here: just "private" refuses.
    for (const char* alc : {"public", ""}) {
      DriveContext ctx = Context(kind);
      ctx.drive.alc = alc;
      ASSERT_TRUE(PublicLinks(ctx, rows, kNow, &links, &err)) << kind;
      // The links are unsigned and the space in the second key is not escaped. The endpoint is the
      // same for the five kinds, so they share one expected address.
      EXPECT_EQ(links, (std::vector<std::string>{std::string("https://bkt.oss-cn-hangzhou.aliyuncs.com/") + kKey,
                                                 "https://bkt.oss-cn-hangzhou.aliyuncs.com/" + rows[1].object}));
      ctx.drive.domain = "https://cdn.example.com";
      ASSERT_TRUE(PublicLinks(ctx, rows, kNow, &links, &err));
      // A domain on the drive replaces the bucket's address as the base.
      EXPECT_EQ(links[0], std::string("https://cdn.example.com/") + kKey);
    }
  }

  DriveContext up = Context("upyun");
  up.drive.alc = "public";
  up.drive.domain = "https://up.example.com";
  ASSERT_TRUE(PublicLinks(up, rows, kNow, &links, &err));
  EXPECT_EQ(links[0], std::string("https://up.example.com/") + kKey);
  up.drive.region = "sec";
  ASSERT_TRUE(PublicLinks(up, rows, kNow, &links, &err));
  // With a secret in the region field Upyun's public links carry the token, made over the object
  // of their own row.
  EXPECT_EQ(links[1], "https://up.example.com/" + rows[1].object + "?_upt=" + Token("sec", rows[1].object, kNow));

  // The rows show the order of the checks. A private onedrive drive gets the refusal for access
  // and not the one for its kind, and a private upyun drive gets it before its empty domain is
  // noticed.
  struct Refusal {
    const char* kind;
    const char* alc;
    const char* domain;
    const char* err;
  };
  for (const Refusal& r :
       {Refusal{"local", "public", "", "获取失败"}, Refusal{"oss", "private", "", "获取失败"},
        Refusal{"upyun", "private", "", "获取失败"}, Refusal{"upyun", "public", "", "upyun domain为空"},
        Refusal{"onedrive", "public", "https://graph", "空间暂不支持"}, Refusal{"onedrive", "private", "", "获取失败"},
        Refusal{"ftp", "public", "", "空间暂不支持"}}) {
    DriveContext ctx = Context(r.kind);
    ctx.drive.alc = r.alc;
    ctx.drive.domain = r.domain;
    // A value set beforehand shows that a refusal leaves the caller's list as it was.
    links = {"kept"};
    err.clear();
    EXPECT_FALSE(PublicLinks(ctx, rows, kNow, &links, &err)) << r.kind;
    EXPECT_EQ(err, r.err) << r.kind << " " << r.alc;
    EXPECT_EQ(links, std::vector<std::string>{"kept"});
  }
  DriveContext local = Context("local");
  // The same decision can be asked for without any rows, before files are read.
  EXPECT_FALSE(PublicLinksAllowed(local, &err));
  EXPECT_EQ(err, "获取失败");
  EXPECT_TRUE(PublicLinksAllowed(Context("onedrive"), &err) == false);
}

// ---- Writes -----------------------------------------------------------------

TEST(StorageWritesTest, DeletionBatchesHoldAtMostFiveHundredKeys) {
  auto keys = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("k" + std::to_string(i));
    return v;
  };
  // The sizes lie around the limit of 500: one key more opens a new batch, and no keys give no
  // batch.
  struct Case {
    size_t n;
    std::vector<size_t> sizes;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{500, {500}}, Case{501, {500, 1}}, Case{1000, {500, 500}},
                        Case{1001, {500, 500, 1}}}) {
    const std::vector<std::string> all = keys(c.n);
    const auto batches = SplitBatches(all);
    std::vector<size_t> sizes;
    std::vector<std::string> joined;
    for (const auto& b : batches) {
      sizes.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.n;
    EXPECT_EQ(joined, all) << c.n;  // list order kept
  }
}

// Counts opening tags, moving on by one character after each find, so an adjacent tag is not
// missed.
int CountKeys(const std::string& body) {
  int n = 0;
  for (size_t p = body.find("<Key>"); p != std::string::npos; p = body.find("<Key>", p + 1)) ++n;
  return n;
}

TEST(StorageWritesTest, DeleteForGoodSendsEveryFileKeyInBatchesAndNoEmptyRequest) {
  // An empty DeleteResult reports no failed key, so the deletion takes each batch as done.
  FakeService s3([](const Seen&) { return Answer{200, "<DeleteResult/>"}; });
  DriveContext ctx = Context("s3");
  ctx.drive.endpoint = s3.base();
  ctx.drive.region = "us-east-1";
  Backend be = Open(ctx);
  auto files = [](size_t n, const std::string& prefix) {
    std::vector<FileRow> v;
    for (size_t i = 0; i < n; ++i) {
      FileRow r = Image();
      r.object = prefix + std::to_string(i);
      v.push_back(r);
    }
    return v;
  };
  // Has no object, as a folder on an object store is just a row in the catalogue.
  FileRow folder = Image("dir");
  folder.type = "folder";
  folder.object = "";

  ::testing::internal::CaptureStdout();
  DeleteForGood(be, {folder}, {folder, folder});  // a trash of empty folders sends nothing
  EXPECT_TRUE(s3.seen().empty());

  // 1001 files: 600 chosen, 401 below a chosen folder.
  std::vector<FileRow> chosen = files(600, "top/");
  chosen.push_back(folder);
  // The chosen files come first and those below the folder follow: 600 + 401 = 1001 keys make
  // batches of 500, 500 and 1. The chosen folder adds no key.
  DeleteForGood(be, chosen, files(401, "deep/a b+#/"));
  ::testing::internal::GetCapturedStdout();
  const std::vector<Seen> seen = s3.seen();
  // A wrong count stops here, because the checks below index the first and the third request.
  ASSERT_EQ(seen.size(), 3u);
  std::vector<int> counts;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    // The loopback endpoint is addressed in path style, so the bucket stands in the path.
    EXPECT_EQ(s.target, "/bkt?delete=");
    counts.push_back(CountKeys(s.body));
  }
  EXPECT_EQ(counts, (std::vector<int>{500, 500, 1}));
  EXPECT_NE(seen[0].body.find("<Key>top/0</Key>"), std::string::npos);
  // The single key of the third batch is the last of the 401, number 400. Space, "+" and "#" stand
  // unescaped in the XML.
  EXPECT_NE(seen[2].body.find("<Key>deep/a b+#/400</Key>"), std::string::npos);
}

TEST(StorageWritesTest, PartCountsOfDirectUploads) {
  // The size arrives as text and is read as a number, so "1e7" is 10000000 bytes and gives two
  // parts. A leading plus is accepted and a leading space is not. Zero, negative, infinite or
  // unreadable sizes give no parts, and so does half a byte.
  struct Case {
    const char* size;
    int64_t parts;
  };
  for (const Case& c : {Case{"12582912", 3}, Case{"5242880", 1}, Case{"5242881", 2}, Case{"1", 1}, Case{"0", 0},
                        Case{"-1", 0}, Case{"abc", 0}, Case{"", 0}, Case{"1e7", 2}, Case{"5242880.5", 2},
                        Case{"+10", 1}, Case{"0.5", 0}, Case{"inf", 0}, Case{"nan", 0}, Case{" 10", 0}}) {
    EXPECT_EQ(PartCount(c.size), c.parts) << c.size;
  }
}

TEST(StorageWritesTest, MultipartStartSignsEveryPartForTheLifeOfThePendingUpload) {
  // Plays the three steps of a multipart upload: it hands out the id, accepts the completion with
  // that id, and answers anything else as a stored object with an etag.
  FakeService s3([](const Seen& s) {
    if (s.method == "POST" && s.target.find("?uploads") != std::string::npos) {
      return Answer{200,
                    "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></"
                    "InitiateMultipartUploadResult>"};
    }
    if (s.method == "POST" && s.target.find("uploadId=up-1") != std::string::npos) {
      return Answer{200, "<CompleteMultipartUploadResult/>"};
    }
    return Answer{200, "", "ETag: \"e\"\r\n"};
  });
  DriveContext ctx = Context("cos");
  ctx.drive.endpoint = s3.base();
  ctx.drive.region = "us-east-1";
  Backend be = Open(ctx, Use::kUpload);
  DirectUploadRequest req{"pf1", "/docs", "big file.bin", "12582912"};
  // Starting signs the part addresses without sending the parts. The client uploads them itself
  // and later asks for the completion.
  DirectUploadStart start = StartDirectUpload(be, req, kEnv);
  ASSERT_TRUE(start.err.empty()) << start.err;
  EXPECT_EQ(start.drivetype, "s3");
  EXPECT_EQ(start.uploadid, "up-1");
  ASSERT_EQ(start.partlist.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string& url = start.partlist[i].upload_url;
    // Part numbers begin at 1, so the index is moved up by one.
    EXPECT_EQ(start.partlist[i].part_number, static_cast<int64_t>(i + 1));
    EXPECT_EQ(UrlQueryValue(url, "partNumber"), std::to_string(i + 1));
    EXPECT_EQ(UrlQueryValue(url, "uploadId"), "up-1");
    // 86400 seconds are a day, far longer than the fifteen minutes of a download link, because
    // uploading a large file takes time.
    EXPECT_EQ(UrlQueryValue(url, "X-Amz-Expires"), "86400");
  }
  const boost::json::object reply = ToJson(start);
  EXPECT_EQ(reply.at("status"), 2);
  EXPECT_EQ(reply.at("msg"), "");
  EXPECT_EQ(reply.at("partlist").as_array().size(), 3u);
  // The three members are the part number, its address and the flag for a finished upload.
  EXPECT_EQ(reply.at("partlist").as_array()[0].as_object().size(), 3u);  // no etag at the start
  EXPECT_EQ(reply.at("partlist").as_array()[0].at("uploaded"), false);

  // The start leaves a record under the file id. The completion needs it for the key and the
  // upload id, which the client does not send back.
  std::optional<PendingUpload> pending = GetPendingUpload(start.fileid);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->drivetype, "s3");
  EXPECT_EQ(pending->pfileid, "pf1");
  EXPECT_EQ(pending->upload_id, "up-1");
  EXPECT_TRUE(std::regex_match(pending->key, std::regex("files/\\d{4}/\\d+/\\d+/[0-9a-zA-Z]{10}_big file\\.bin")))
      << pending->key;

  std::string object;
  std::string err;
  // The etags are passed with their quotes, as a client reads them from the upload replies.
  ASSERT_TRUE(CompleteDirectUpload(be, *pending, {{1, "\"a\""}, {2, "\"b\""}, {3, "\"c\""}}, &object, &err)) << err;
  EXPECT_EQ(object, pending->key);
  DeletePendingUpload(start.fileid);
  // Once deleted, the record is gone and the same id can no longer be completed.
  EXPECT_FALSE(GetPendingUpload(start.fileid));

  // A zero-byte file gets no part and still completes as an empty object.
  DirectUploadStart empty = StartDirectUpload(be, DirectUploadRequest{"root", "", "empty.txt", "0"}, kEnv);
  ASSERT_TRUE(empty.err.empty());
  EXPECT_TRUE(empty.partlist.empty());
  EXPECT_TRUE(ToJson(empty).at("partlist").as_array().empty());
  pending = GetPendingUpload(empty.fileid);
  ASSERT_TRUE(pending);
  // Marks the requests so far, so the search below sees just those of the completion.
  const size_t before = s3.seen().size();
  ASSERT_TRUE(CompleteDirectUpload(be, *pending, {}, &object, &err)) << err;
  bool put_empty = false;
  for (size_t i = before; i < s3.seen().size(); ++i) {
    const Seen s = s3.seen()[i];
    // The empty object is written by a plain PUT without a body, in place of a completion without
    // parts.
    if (s.method == "PUT" && s.body.empty() && s.target.find("empty.txt") != std::string::npos) put_empty = true;
  }
  EXPECT_TRUE(put_empty);
}

// The object stores against one stand-in: every write reaches the key it should.
TEST(StorageWritesTest, ObjectStoreWritesReachTheirKeys) {
  FakeService svc([](const Seen& s) {
    if (s.method == "POST" && s.target.find("uploads") != std::string::npos) {
      return Answer{200,
                    "<InitiateMultipartUploadResult><UploadId>up-9</UploadId></"
                    "InitiateMultipartUploadResult>"};
    }
    if (s.method == "POST" && s.target.find("delete") != std::string::npos) return Answer{200, "<DeleteResult/>"};
    return Answer{200, "<Done/>", "ETag: \"e\"\r\n"};
  });
  // What differs between the kinds: the header that names the source of a copy, and the way a part
  // address states its end. Upyun has no signed part addresses, hence the null.
  struct Case {
    const char* kind;
    const char* copy_header;  // lower case
    const char* part_expiry;  // query key and value of a part address
  };
  const std::string expires = std::to_string(kNow + 86400);
  for (const Case& c :
       {Case{"oss", "x-oss-copy-source: ", "Expires="}, Case{"obs", "x-obs-copy-source: ", "Expires="},
        Case{"s3", "x-amz-copy-source: ", "X-Amz-Expires="}, Case{"upyun", "x-upyun-copy-source: ", nullptr}}) {
    SCOPED_TRACE(c.kind);
    DriveContext ctx = Context(c.kind);
    ctx.drive.endpoint = svc.base();
    ctx.drive.region = "us-east-1";
    Backend be = Open(ctx, Use::kUpload);
    size_t mark = svc.seen().size();
    // Returns the requests since the last call and moves the mark, so each step below sees its
    // own. Steps whose requests do not matter call it just to move the mark.
    auto since = [&] {
      std::vector<Seen> all = svc.seen();
      std::vector<Seen> out(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
      mark = all.size();
      return out;
    };
    // Header names may be sent in any case, so they are compared in lower case.
    auto lower = [](std::string t) {
      for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };

    // Instant upload: a copy inside the service to a new dated key of the new name.
    FileRow source = Image("a.jpg");
    source.object = "files/2020/1/2/srcsrcsrc0_a b.jpg";
    std::string object;
    std::string err;
    ASSERT_TRUE(InstantCopy(be, source, "/d", "新 名.jpg", &object, &err)) << err;
    EXPECT_TRUE(std::regex_match(object, std::regex("files/\\d{4}/\\d+/\\d+/[0-9a-zA-Z]{10}_新 名\\.jpg"))) << object;
    std::vector<Seen> seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_NE(lower(seen[0].headers).find(c.copy_header), std::string::npos) << seen[0].headers;
    // The source key is percent-encoded in the header, with its space as %20.
    EXPECT_NE(seen[0].headers.find("srcsrcsrc0_a%20b.jpg"), std::string::npos) << seen[0].headers;

    // Saves copy to a key made with the source row's name, whatever the new row is called.
    const std::string saved = SaveObject(be, source, "/x", "a(1).jpg");
    EXPECT_TRUE(saved.ends_with("_a.jpg")) << saved;
    // The key was chosen by SaveObject beforehand and is passed in, so the caller can put the same
    // key into the new row.
    ASSERT_TRUE(SaveCopy(be, source, "/x", "a(1).jpg", saved, &err)) << err;
    EXPECT_EQ(since().size(), 1u);

    // The editor replaces the content under the row's key.
    FileRow note = Image("n.txt");
    note.object = "files/2021/9/7/nnnnnnnnnn_n.txt";
    ASSERT_TRUE(EditorPut(be, note, "new text", &err)) << err;
    seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, "new text");
    // The edit goes to the object the row already has. No new dated key is made, so existing rows
    // stay valid.
    EXPECT_NE(seen[0].target.find("nnnnnnnnnn_n.txt"), std::string::npos);

    // Deleting two files and a folder: folders carry no key.
    FileRow folder = Image("dir");
    folder.type = "folder";
    folder.object.clear();
    ::testing::internal::CaptureStdout();
    // The chosen file and the one below the folder are deleted, and the folder itself sends
    // nothing.
    DeleteForGood(be, {note, folder}, {source});
    ::testing::internal::GetCapturedStdout();
    seen = since();
    if (std::string(c.kind) == "upyun") {
      ASSERT_EQ(seen.size(), 2u);  // one asynchronous delete per file
      for (const Seen& d : seen) {
        EXPECT_EQ(d.method, "DELETE");
        EXPECT_NE(lower(d.headers).find("x-upyun-async: true"), std::string::npos);
      }
      // Leaves before the multipart steps. The null part_expiry of this row must not reach the
      // std::string built from it below.
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    // The object stores take both keys in one request, unlike Upyun.
    EXPECT_EQ(CountKeys(seen[0].body), 2);

    // Direct upload: 3 parts, each address alive as long as the pending upload.
    DirectUploadStart start = StartDirectUpload(be, DirectUploadRequest{"p", "", "v.mp4", "12582912"}, kEnv);
    ASSERT_TRUE(start.err.empty()) << start.err;
    EXPECT_EQ(start.uploadid, "up-9");
    ASSERT_EQ(start.partlist.size(), 3u);
    // S3 states the lifetime in seconds, 86400. The other two state the second it ends: 1631000000
    // + 86400 = 1631086400.
    const std::string want = std::string(c.part_expiry) + (std::string(c.kind) == "s3" ? "86400" : expires);
    for (const UploadPart& part : start.partlist) {
      EXPECT_NE(part.upload_url.find(want), std::string::npos) << part.upload_url;
      EXPECT_NE(part.upload_url.find("partNumber=" + std::to_string(part.part_number)), std::string::npos);
    }
    std::optional<PendingUpload> pending = GetPendingUpload(start.fileid);
    ASSERT_TRUE(pending);
    // Discards what the start sent, so the next count covers the completion alone.
    since();
    ASSERT_TRUE(CompleteDirectUpload(be, *pending, {{1, "\"a\""}, {2, "\"b\""}, {3, "\"c\""}}, &object, &err)) << err;
    EXPECT_EQ(object, pending->key);
    seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The completion has to name the upload it belongs to, and the next check looks for the last
    // of the three parts in its body.
    EXPECT_NE(seen[0].target.find("uploadId=up-9"), std::string::npos);
    EXPECT_NE(seen[0].body.find("<PartNumber>3</PartNumber>"), std::string::npos) << seen[0].body;
    // A zero-byte file completes without parts.
    ASSERT_TRUE(CompleteDirectUpload(be, *pending, {}, &object, &err)) << err;
    bool empty_put = false;
    for (const Seen& s : since()) empty_put = empty_put || (s.method == "PUT" && s.body.empty());
    EXPECT_TRUE(empty_put);
    DeletePendingUpload(start.fileid);

    // A pending upload of another kind is not completed here.
    PendingUpload other = *pending;
    // The record says Upyun while the backend is another kind, so the completion is refused.
    other.drivetype = "upyun";
    EXPECT_FALSE(CompleteDirectUpload(be, other, {}, &object, &err));
    EXPECT_EQ(err, "保存数据失败");
  }
}

TEST(StorageWritesTest, UpyunStartEscapesTheNameAndSignsTheDate) {
  DriveContext ctx = Context("upyun");
  ctx.drive.endpoint = "v0.api.upyun.com";
  ctx.drive.bucket = "svc";
  ctx.drive.accesskeyid = "op";
  ctx.drive.accesskeysecret = "pass";
  Backend be = Open(ctx, Use::kUpload);
  // Upyun's start answers signed values for a form-free PUT by the client in place of part
  // addresses.
  DirectUploadStart s = StartDirectUpload(be, DirectUploadRequest{"pf", "", "a b+c.txt", "100"}, kEnv);
  ASSERT_TRUE(s.err.empty()) << s.err;
  ASSERT_TRUE(s.upyunconf);
  // The plus of the name has become a space in the path, and both spaces are escaped.
  EXPECT_TRUE(s.upyunconf->savepath.ends_with("_a%20b%20c.txt")) << s.upyunconf->savepath;
  EXPECT_EQ(s.upyunconf->date, "Tue, 07 Sep 2021 07:33:20 GMT");
  EXPECT_EQ(s.upyunconf->upyunbaseurl, "v0.api.upyun.com");
  EXPECT_EQ(s.upyunconf->bucket, "svc");
  // The signed text uses the escaped path and the same date that is handed to the client. If the
  // client sent another path or date, the signature would not fit.
  const std::string signed_text = "PUT&/svc/" + s.upyunconf->savepath + "&" + s.upyunconf->date;
  // The HMAC key is the MD5 of the password in hex, not the password itself.
  EXPECT_EQ(s.upyunconf->upyunsign, "UPYUN op:" + core::Base64Encode(core::HmacSha1(core::Md5s("pass"), signed_text)));
  const boost::json::object reply = ToJson(s);
  EXPECT_EQ(reply.at("drivetype"), "upyun");
  EXPECT_EQ(reply.at("upyunconf").at("savepath").as_string(), s.upyunconf->savepath);

  std::optional<PendingUpload> p = GetPendingUpload(s.fileid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->savepath, s.upyunconf->savepath);
  // The record keeps the name as the user gave it, with its plus. Just the storage path is
  // altered.
  EXPECT_EQ(p->filename, "a b+c.txt");
  EXPECT_EQ(p->filesize, "100");
  EXPECT_EQ(p->userid, "7");
  std::string object;
  std::string err;
  ASSERT_TRUE(CompleteDirectUpload(be, *p, {}, &object, &err));
  // The object handed to the catalogue is the unescaped path, so later links can escape it once
  // themselves.
  EXPECT_TRUE(object.ends_with("_a b c.txt")) << object;
  DeletePendingUpload(s.fileid);
}

TEST_F(OneDriveRulesTest, SmallFilesAreRelayedAndLargeOnesGetASession) {
  Backend be = Open(ctx_, Use::kUpload);
  // 4194304 bytes are exactly 4 MiB and still count as small. One byte more gets an upload
  // session, as the writes test for OneDrive shows.
  DirectUploadStart small = StartDirectUpload(be, DirectUploadRequest{"pf", "/a", "x.bin", "4194304"}, kEnv);
  ASSERT_TRUE(small.err.empty());
  EXPECT_EQ(small.msg, "小于4M本地上传");
  // No pending upload is recorded, so there is no id. The client sends the file to this server
  // instead.
  EXPECT_EQ(small.fileid, "");
  const boost::json::object reply = ToJson(small);
  EXPECT_EQ(reply.at("fileid"), "");
  EXPECT_EQ(reply.at("drivetype"), "onedrive");
  EXPECT_FALSE(reply.contains("authurl"));
  // The size alone decides, before Graph is asked anything.
  EXPECT_TRUE(graph_->seen().empty());
}

std::string HeaderOf(const Seen& s, std::string name) {
  auto lower = [](std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  // Lowering ASCII letters does not change the length, so a position found in this copy is valid
  // in the original text.
  const std::string head = lower(s.headers);
  // The line break in front and the colon behind make the whole name match, so a header that
  // merely ends in the name is not taken.
  name = "\r\n" + lower(name) + ":";
  const size_t at = head.find(name);
  if (at == std::string::npos) return "<absent>";
  // Skips the spaces after the colon. The value is then cut from the original, with its case kept.
  const size_t from = head.find_first_not_of(' ', at + name.size());
  return s.headers.substr(from, head.find("\r\n", from) - from);
}

// Every write step of the object stores against a service that refuses all:
// each step answers its own text, and what saves, transfers and deletions
// pass on or print is the service's own error.
TEST(StorageWritesTest, RefusedWritesAnswerTheirStepsTexts) {
  testutil::TempWorkdir workdir{"refused_writes"};
  FakeService svc([](const Seen&) {
    return Answer{403,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
                  "<Message>denied by the stand-in</Message></Error>",
                  "Content-Type: application/xml\r\n"};
  });
  { std::ofstream("t.bin") << "TTT"; }
  // The start texts differ between OSS and OBS on one side and the S3 family on the other. Upyun
  // signs locally, so its start succeeds even when the service refuses.
  struct Case {
    const char* kind;
    const char* start_err;  // nullptr: the start asks nothing of the service
  };
  for (const Case& c : {Case{"oss", "生成上传错误"}, Case{"obs", "生成上传错误"}, Case{"s3", "创建任务失败"},
                        Case{"cos", "创建任务失败"}, Case{"qiniu", "创建任务失败"}, Case{"upyun", nullptr}}) {
    SCOPED_TRACE(c.kind);
    DriveContext ctx = Context(c.kind);
    ctx.drive.endpoint = svc.base();
    ctx.drive.region = "us-east-1";
    Backend be = Open(ctx, Use::kUpload);
    FileRow source = Image("a.jpg");
    source.object = "files/2020/1/2/srcsrcsrc0_a.jpg";
    // A marker that has to survive: a refused write must not hand out a key for an object that was
    // not stored.
    std::string object = "untouched";
    std::string err;
    ::testing::internal::CaptureStdout();

    EXPECT_FALSE(InstantCopy(be, source, "", "b.jpg", &object, &err));
    EXPECT_EQ(err, "秒传文件失败");
    EXPECT_EQ(object, "untouched");

    const size_t before = svc.seen().size();
    DirectUploadStart start = StartDirectUpload(be, DirectUploadRequest{"p", "", "v.mp4", "12582912"}, kEnv);
    if (c.start_err) {
      EXPECT_EQ(start.err, c.start_err);
      EXPECT_EQ(ToJson(start), (boost::json::object{{"status", -1}, {"msg", c.start_err}}));
      // The service refused the initiate, so no further request may follow.
      EXPECT_EQ(svc.seen().size(), before + 1);  // the initiate, and no part signed after it
      // Built by hand, because the failed start left no record to complete.
      PendingUpload pending;
      pending.drivetype = DriveTypeOf(be.kind());
      pending.bucket = "bkt";
      pending.key = "files/2021/9/7/kkkkkkkkkk_v.mp4";
      pending.upload_id = "up-1";
      err.clear();
      EXPECT_FALSE(CompleteDirectUpload(be, pending, {{1, "\"a\""}}, &object, &err));
      EXPECT_EQ(err, "保存数据失败");
    } else {
      EXPECT_TRUE(start.err.empty()) << start.err;
      // Upyun's start did succeed, so its record is removed again.
      DeletePendingUpload(start.fileid);
    }

    FileRow note = Image("n.txt");
    note.object = "files/2021/9/7/nnnnnnnnnn_n.txt";
    EXPECT_FALSE(EditorPut(be, note, "new text", &err));
    EXPECT_EQ(err, "保存文件失败");

    err.clear();
    EXPECT_FALSE(SaveCopy(be, source, "/x", "a.jpg", "files/2021/9/7/ssssssssss_a.jpg", &err));
    // A save passes on the service's own error, recognised by the status, where the instant copy
    // above answers a fixed text.
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    err.clear();
    object = "untouched";
    EXPECT_FALSE(TransferPut(be, "t.bin", "", "t.bin", 3, nullptr, &object, &err));
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    EXPECT_EQ(object, "untouched");
    if (be.kind() == Kind::kOss) {
      err.clear();
      // The relay through this server is tried for OSS alone, with the service's error code
      // expected in the text.
      EXPECT_FALSE(RelayOss(be, "r.txt", "relayed", &object, &err));
      EXPECT_NE(err.find("AccessDenied"), std::string::npos) << err;
      EXPECT_EQ(object, "untouched");
    }

    DeleteForGood(be, {note}, {});
    std::string console = ::testing::internal::GetCapturedStdout();
    // Neither the refused steps nor the deletion may print the drive's secret.
    EXPECT_EQ(console.find("SECRET"), std::string::npos);
    // The deletion's refusal is the last line printed.
    while (!console.empty() && console.back() == '\n') console.pop_back();
    // With the trailing line breaks removed, what follows the last remaining one is the final
    // line.
    const std::string last = console.substr(console.rfind('\n') + 1);
    EXPECT_NE(last.find("删除"), std::string::npos) << console;
    EXPECT_NE(last.find("403"), std::string::npos) << console;
  }
}

// The services take at most 10000 parts: a larger file is refused before
// anything is asked of the service; 10000 parts are all signed.
TEST(StorageWritesTest, PartListsBeyondTheServicesLimitAreRefused) {
  FakeService svc([](const Seen&) {
    return Answer{200,
                  "<InitiateMultipartUploadResult><UploadId>up-3</UploadId>"
                  "</InitiateMultipartUploadResult>"};
  });
  // 10000 parts of 5242880 bytes are 52428800000 bytes. One byte more would need part 10001.
  const std::string limit = std::to_string(10000 * kPartSize);
  const std::string beyond = std::to_string(10000 * kPartSize + 1);
  for (const char* kind : {"oss", "obs", "s3", "qiniu"}) {
    SCOPED_TRACE(kind);
    DriveContext ctx = Context(kind);
    ctx.drive.endpoint = svc.base();
    ctx.drive.region = "us-east-1";
    Backend be = Open(ctx, Use::kUpload);
    const size_t before = svc.seen().size();
    const DirectUploadStart refused = StartDirectUpload(be, DirectUploadRequest{"p", "", "huge.iso", beyond}, kEnv);
    EXPECT_EQ(refused.err, "生成链接错误");
    EXPECT_EQ(ToJson(refused), (boost::json::object{{"status", -1}, {"msg", "生成链接错误"}}));
    // No multipart upload was opened, so none is left unfinished at the service.
    EXPECT_EQ(svc.seen().size(), before);
    const DirectUploadStart ok = StartDirectUpload(be, DirectUploadRequest{"p", "", "huge.iso", limit}, kEnv);
    // The limit itself is allowed. The addresses are signed locally, so the long list needs no
    // request per part.
    ASSERT_TRUE(ok.err.empty()) << ok.err;
    ASSERT_EQ(ok.partlist.size(), 10000u);
    EXPECT_NE(ok.partlist.back().upload_url.find("partNumber=10000"), std::string::npos);
    // Removes the pending record, so it does not stay behind for the next kind.
    DeletePendingUpload(ok.fileid);
  }
}

// A downloaded file of several parts reaches each service byte for byte,
// however its kind cuts it.
TEST(StorageWritesTest, TransferPutsSendTheWholeFileFromDisk) {
  testutil::TempWorkdir workdir{"transfer_puts"};
  // Three full parts and a rest of 12345 bytes, 15740985 in total, so the last part is shorter
  // than the others.
  const int64_t size = 3 * kPartSize + 12345;
  std::string data(static_cast<size_t>(size), '\0');
  // Each byte depends on its position, so swapped, repeated or shifted parts would give another
  // content of the same length.
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  { std::ofstream("film #1.bin", std::ios::binary) << data; }

  FakeService svc([](const Seen& s) {
    if (s.method == "POST" && s.target.find("uploads") != std::string::npos) {
      return Answer{200,
                    "<InitiateMultipartUploadResult><UploadId>up-7</UploadId>"
                    "</InitiateMultipartUploadResult>"};
    }
    // Upyun opens its multipart upload with headers and returns the id in a header as well, where
    // the others use XML.
    if (HeaderOf(s, "X-Upyun-Multi-Stage") == "initiate") {
      return Answer{204, "", "X-Upyun-Multi-Uuid: uuid-7\r\n"};
    }
    // Answers a stored part with the MD5 of its body as etag.
    return Answer{200, "<Done/>", "ETag: \"" + core::Md5s(s.body) + "\"\r\n"};
  });
  // The same file is cut into four parts by OSS, OBS and Upyun, while s3 sends it in a single
  // request.
  struct Case {
    const char* kind;
    const char* part_header;  // where a part says its number; nullptr: one request
    int parts;
  };
  for (const Case& c : {Case{"oss", nullptr, 4}, Case{"obs", nullptr, 4}, Case{"s3", nullptr, 1},
                        Case{"upyun", "X-Upyun-Part-Id", 4}}) {
    SCOPED_TRACE(c.kind);
    DriveContext ctx = Context(c.kind);
    ctx.drive.endpoint = svc.base();
    ctx.drive.region = "us-east-1";
    Backend be = Open(ctx);
    const size_t mark = svc.seen().size();
    std::string object;
    std::string err;
    ASSERT_TRUE(TransferPut(be, "film #1.bin", "/dl", "film #1.bin", size, nullptr, &object, &err)) << err;
    EXPECT_TRUE(object.ends_with("_film #1.bin")) << object;
    std::vector<std::pair<int, std::string>> parts;  // part number, body
    const std::vector<Seen> all = svc.seen();
    for (size_t i = mark; i < all.size(); ++i) {
      const Seen& s = all[i];
      // Leaves out the steps that open and close an upload, so what remains are the requests that
      // carry content.
      if (s.method != "PUT" || s.body.empty()) continue;
      // Each request has to announce the length of its own part, not that of the file.
      EXPECT_EQ(HeaderOf(s, "Content-Length"), std::to_string(s.body.size()));
      int n = 1;
      if (c.part_header) {
        // Upyun numbers its parts from 0. Adding 1 brings them in line with the others.
        n = std::stoi(HeaderOf(s, c.part_header)) + 1;
      } else if (c.parts > 1) {
        n = std::stoi(UrlQueryValue(s.target, "partNumber"));
      }
      parts.emplace_back(n, s.body);
    }
    ASSERT_EQ(parts.size(), static_cast<size_t>(c.parts));
    // Puts the parts in order by number, since the order of arrival is not what is tested.
    std::sort(parts.begin(), parts.end());
    std::string sent;
    for (const auto& [n, body] : parts) sent += body;
    // The comparison is wrapped in EXPECT_TRUE, so a mismatch prints the two sizes and not fifteen
    // megabytes of content.
    EXPECT_TRUE(sent == data) << "sent " << sent.size() << " bytes of " << size;
  }
}

TEST(StorageWritesTest, EditorAndOtherKindsRefuse) {
  std::string err;
  Backend be = Open(Context("ftp"));
  // Kinds outside the known ones can be opened, but writing is refused with a text for the editor
  // and another for the upload start.
  EXPECT_FALSE(EditorPut(be, Image(), "x", &err));
  EXPECT_EQ(err, "其他策略暂不支持");
  EXPECT_EQ(ToJson(StartDirectUpload(be, DirectUploadRequest{"root", "", "a", "1"}, kEnv)).at("msg"),
            "其他类型暂不支持");

  DriveContext od = Context("onedrive");
  od.ploy.domain = "http://127.0.0.1:9/v1.0";
  od.ploy.endpoint = "http://127.0.0.1:9/common/oauth2/v2.0";
  Backend graph = Open(od);
  // Exactly 4 MiB is already too large for the editor. The direct upload draws its line one byte
  // higher and still relays this size.
  EXPECT_FALSE(EditorPut(graph, Image(), std::string(4194304, 'x'), &err));
  EXPECT_EQ(err, "大于4M文件无法编辑");
  // 4194303 bytes pass the size test and reach the service (here: nobody listens).
  EXPECT_FALSE(EditorPut(graph, Image(), std::string(4194303, 'x'), &err));
  EXPECT_EQ(err, "上传文件错误");
}

// ---- Drive context from the database ----------------------------------------

class DriveContextTest : public ::testing::Test {
 protected:
  // Builds two policies and four drives. Drives 20 and 21 belong to user 7 and have a policy, 22
  // belongs to user 8, and 23 points to policy 99, which does not exist.
  void SetUp() override {
    testutil::BuildDatabase();
    std::string sealed_secret;
    std::string sealed_token;
    std::string err;
    // The OSS policy seals its access secret and the OneDrive policy its refresh token, which sits
    // in the accesskeyid column. The access secret of the second is stored plain.
    ASSERT_TRUE(SealSecret("the secret", &sealed_secret, &err)) << err;
    ASSERT_TRUE(SealSecret("the refresh token", &sealed_token, &err)) << err;
    Exec(
        "INSERT INTO karuv_ploy "
        "(id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket,"
        "domain,alc,region,thumb) VALUES "
        "(5,'云','oss',1,'files','e.example','AKID',?,'bkt','https://d',"
        "'private','cn',1)",
        {sealed_secret});
    Exec(
        "INSERT INTO karuv_ploy "
        "(id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket,"
        "domain,alc,region,thumb,oddriver,odredirect) VALUES "
        "(6,'od','onedrive',1,'od','https://login',"
        "?,'plain-old-secret','client','https://graph','public','',0,'me/drive','https://back')",
        {sealed_token});
    Exec(
        "INSERT INTO karuv_drive (id,uid,ployid,name,type,addby,capacity,addtime) VALUES "
        "(20,7,5,'云盘','oss','back',1024,1600000000),(21,7,6,'od','onedrive','back',5,1),"
        "(22,8,5,'other','oss','back',5,1),(23,7,99,'orphan','onedrive','back',5,1)",
        {});
    sealed_secret_ = sealed_secret;
  }
  // Returns void so that ASSERT can be used. A failed statement ends this helper and not its
  // caller.
  static void Exec(const std::string& sql, const std::vector<db::Param>& params) {
    std::string err;
    ASSERT_TRUE(db::Exec(sql, params, &err)) << err;
  }

  testutil::TempWorkdir workdir_{"drive_context"};
  std::string sealed_secret_;
};

TEST_F(DriveContextTest, ReadsTheOwnersDriveJoinedWithItsPolicyAndOpensSecrets) {
  DriveContext ctx;
  std::string err;
  ASSERT_TRUE(ReadDriveContext("20", "7", &ctx, &err)) << err;
  const storage::Drive& d = ctx.drive;
  EXPECT_EQ(d.id, 20);
  EXPECT_EQ(d.uid, 7);
  EXPECT_EQ(d.ployid, 5);
  EXPECT_EQ(d.name, "云盘");
  EXPECT_EQ(d.type, "oss");
  EXPECT_EQ(d.addby, "back");
  EXPECT_EQ(d.capacity, 1024);
  EXPECT_EQ(d.addtime, 1600000000);
  // The path, the endpoint, the keys and the bucket are not in the inserted drive row. They come
  // from the joined policy.
  EXPECT_EQ(d.path, "files");
  EXPECT_EQ(d.endpoint, "e.example");
  EXPECT_EQ(d.accesskeyid, "AKID");
  EXPECT_EQ(d.accesskeysecret, "the secret");
  EXPECT_EQ(d.bucket, "bkt");
  EXPECT_EQ(d.domain, "https://d");
  EXPECT_EQ(d.alc, "private");
  EXPECT_EQ(d.region, "cn");
  EXPECT_EQ(d.thumb, 1);
  EXPECT_EQ(ctx.ploy.id, 5);
  // The secret is opened in the policy copy as well as in the drive, so code may read either.
  EXPECT_EQ(ctx.ploy.accesskeysecret, "the secret");
  EXPECT_EQ(ctx.user_id(), "7");

  ASSERT_TRUE(ReadDriveContext("21", "7", &ctx, &err)) << err;
  EXPECT_EQ(ctx.ploy.name, "onedrive");
  // For OneDrive the access key id is opened too, because it holds the refresh token.
  EXPECT_EQ(ctx.ploy.accesskeyid, "the refresh token");
  EXPECT_EQ(ctx.ploy.accesskeysecret, "plain-old-secret");  // stored before sealing
  EXPECT_EQ(ctx.ploy.oddriver, "me/drive");
  EXPECT_EQ(ctx.ploy.odredirect, "https://back");

  // A drive whose policy row is gone still reads; its OneDrive set-up refuses.
  ASSERT_TRUE(ReadDriveContext("23", "7", &ctx, &err)) << err;
  // An id of 0 marks the missing policy, and that is what Open refuses.
  EXPECT_EQ(ctx.ploy.id, 0);
  Backend be;
  EXPECT_FALSE(Backend::Open(ctx, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取策略错误");
}

TEST_F(DriveContextTest, OtherUsersDrivesAndBadIdsAreNotFound) {
  DriveContext ctx;
  // Ids have to be plain digits. A trailing space, "20.0" or the hex form "0x14" would all be 20
  // to a loose reading, and the text with OR would widen a query it was pasted into. Another
  // user's drive and an unknown one get the same answer, so the reply does not reveal which drives
  // exist.
  for (auto [drive, user] : std::vector<std::pair<std::string, std::string>>{{"22", "7"},
                                                                             {"20", "8"},
                                                                             {"404", "7"},
                                                                             {"", "7"},
                                                                             {"20", ""},
                                                                             {"20 ", "7"},
                                                                             {"20.0", "7"},
                                                                             {"20 OR 1=1", "7"},
                                                                             {"0x14", "7"}}) {
    std::string err;
    EXPECT_FALSE(ReadDriveContext(drive, user, &ctx, &err)) << drive << "/" << user;
    EXPECT_EQ(err, "获取存储空间失败");
  }
}

TEST_F(DriveContextTest, ASecretThatDoesNotOpenIsNeverHandedOut) {
  std::string tampered = sealed_secret_;
  // Changes one character near the end to one that certainly differs: an A becomes B, anything
  // else becomes A. The seal then no longer opens.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  Exec("UPDATE karuv_ploy SET accesskeysecret=? WHERE id=5", {tampered});
  DriveContext ctx;
  std::string err;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadDriveContext("20", "7", &ctx, &err));
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "获取存储空间失败");
  // The failure may be printed, but neither the stored text nor the secret may appear in it.
  EXPECT_EQ(console.find(tampered), std::string::npos);
  EXPECT_EQ(console.find("the secret"), std::string::npos);

  // An access key id that merely looks sealed is not touched outside OneDrive.
  Exec("UPDATE karuv_ploy SET accesskeysecret='plain', accesskeyid='sealed1:xyz' WHERE id=5", {});
  ASSERT_TRUE(ReadDriveContext("20", "7", &ctx, &err)) << err;
  // The text passes through unchanged and the read succeeds, although it could not be opened as a
  // sealed value.
  EXPECT_EQ(ctx.drive.accesskeyid, "sealed1:xyz");
  EXPECT_EQ(ctx.drive.accesskeysecret, "plain");
}

}  // namespace
}  // namespace karuv::storage

namespace karuv::storage {
namespace {

// OneDrive writes against a stand-in that keeps a tree of items by path.
class OneDriveWritesTest : public ::testing::Test {
 protected:
  // Prepares one catalogue row and a matching tree of items, then a credential in the store. The
  // backend is opened last, because it needs the address of the running service.
  void SetUp() override {
    testutil::BuildDatabase();
    std::string err;
    ASSERT_TRUE(
        db::Exec("INSERT INTO karuv_files (id,uid,drive_id,file_id,name,path,object) VALUES "
                 "(11,7,4,'f1','x.txt','/a/x.txt','od/7/a/x.txt')",
                 {}, &err))
        << err;
    // The folder for the trash is left out on purpose of the tests, which check that it is made
    // when needed.
    for (const char* p : {"od", "od/7", "od/7/a", "od/7/src"}) folders_.insert(p);
    files_.insert("od/7/a/x.txt");
    files_.insert("od/9/shared.jpg");
    folders_.insert("od/9");
    graph_ = std::make_unique<FakeService>([this](const Seen& s) { return Graph(s); });
    ctx_ = Context("onedrive");
    ctx_.drive.path = "od";
    ctx_.ploy.path = "od";
    ctx_.ploy.bucket = "client-writes";
    ctx_.ploy.accesskeyid = "refresh";
    ctx_.ploy.domain = graph_->base() + "/v1.0";
    ctx_.ploy.endpoint = graph_->base() + "/common/oauth2/v2.0";
    onedrive::Credential cred;
    cred.access_token = "access";
    cred.token_type = "Bearer";
    cred.expires_in = core::UnixNow() + 3600;
    core::GlobalStore().Set(onedrive::CredentialKey("client-writes"), cred, 3600);
    be_ = Open(ctx_);
  }
  void TearDown() override {
    // Stops the service first, since its handler works on the members of this fixture.
    graph_.reset();
    core::GlobalStore().Delete(onedrive::CredentialKey("client-writes"));
  }

  // Ids are the paths with "~" for "/", so an id fits into one address segment and a test can read
  // the item from it.
  static std::string Id(const std::string& path) {
    std::string id = path;
    for (char& c : id) {
      if (c == '/') c = '~';
    }
    return id;
  }
  // Turns an id back into its path. This works as long as no path holds a "~" of its own, which is
  // true of the items used here.
  static std::string PathOf(const std::string& id) {
    std::string p = id;
    for (char& c : p) {
      if (c == '~') c = '/';
    }
    return p;
  }
  static std::string NameIn(const std::string& body) {
    boost::json::value v = boost::json::parse(body);
    return std::string(v.at("name").as_string());
  }

  Answer Graph(const Seen& s) {
    std::string target;
    // The target is decoded first, so the tree and the recorded calls hold plain names.
    http::PercentDecode(s.target, false, &target);
    // Requests may arrive on several threads, and the sets and lists below are shared by them.
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(s.method + " " + target);
    // Anything about an item named "denied..." is refused.
    if (target.find("denied") != std::string::npos || s.body.find("denied") != std::string::npos) {
      return Answer{403, R"({"error":{"code":"accessDenied","message":"Access denied"}})"};
    }
    const std::string drive = "/v1.0/me/drive/";
    auto item = [&](const std::string& path) {
      const bool folder = folders_.count(path) > 0;
      return Answer{200, R"({"id":")" + Id(path) + R"(","name":"n")" + (folder ? R"(,"folder":{"childCount":0})" : "") +
                             R"(,"@microsoft.graph.downloadUrl":"https://dl"})"};
    };
    if (s.method == "GET" && target.starts_with(drive + "root:/")) {
      // Six is the length of "root:/", so the path starts right behind it.
      const std::string path = target.substr(drive.size() + 6);
      if (folders_.count(path) || files_.count(path)) return item(path);
      return Answer{404, R"({"error":{"code":"itemNotFound","message":"Item does not exist"}})"};
    }
    if (s.method == "POST" && target.ends_with("/children")) {
      std::string parent;
      // Children of the drive's root have an address without an id and get no parent path.
      if (target != drive + "root/children") {
        // Cuts out the parent's id: 6 characters for "items/" in front and 9 for "/children"
        // behind.
        parent = PathOf(target.substr(drive.size() + 6, target.size() - drive.size() - 6 - 9)) + "/";
      }
      const std::string path = parent + NameIn(s.body);
      // Taken names give a conflict. Creating a folder twice has to be visible as an error or be
      // tolerated by the caller.
      if (folders_.count(path) || files_.count(path)) {
        return Answer{409, R"({"error":{"code":"nameAlreadyExists","message":"Name already exists"}})"};
      }
      folders_.insert(path);
      return item(path);
    }
    if (s.method == "POST" && target.ends_with("/copy")) {
      copies_.push_back(s.body);
      // Graph copies in the background and answers 202, so no new item is added to the tree here.
      return Answer{202, ""};
    }
    if (s.method == "PATCH") {
      patches_.push_back(s.body);
      return Answer{200, R"({"id":"x","name":"n"})"};
    }
    if (s.method == "POST" && target.ends_with(":/createUploadSession")) {
      return Answer{200, R"({"uploadUrl":"https://upload.example/session-1"})"};
    }
    if (s.method == "PUT" && target.find("/content?") != std::string::npos) {
      // Keeps the address and the body in one text, so a test can check where the content went and
      // how conflicts are handled.
      puts_.push_back(target + " " + s.body);
      return Answer{201, R"({"id":"new","name":"n","size":1})"};
    }
    if (s.method == "POST" && target == "/v1.0/$batch") {
      batches_.push_back(s.body);
      return Answer{200, R"({"responses":[]})"};
    }
    return Answer{400, R"({"error":{"code":"x","message":"unexpected"}})"};
  }

  std::string ObjectOfRow11() {
    // Reads the object of the row from the database, which shows whether a write touched the
    // catalogue. A missing row gives an empty text.
    auto conn = db::Acquire();
    SQLite::Statement st(*conn, "SELECT object FROM karuv_files WHERE id=11");
    return st.executeStep() ? st.getColumn(0).getString() : "";
  }

  testutil::TempWorkdir workdir_{"onedrive_writes"};
  std::mutex mu_;
  // The two sets are the whole tree. An item exists if its full path is in one of them, and being
  // in this one makes it a folder.
  std::set<std::string> folders_;
  std::set<std::string> files_;
  std::vector<std::string> calls_;
  std::vector<std::string> copies_;
  std::vector<std::string> patches_;
  std::vector<std::string> puts_;
  std::vector<std::string> batches_;
  std::unique_ptr<FakeService> graph_;
  DriveContext ctx_;
  Backend be_;
};

TEST_F(OneDriveWritesTest, FoldersCopiesAndUploadsUseTheItemPaths) {
  std::string object;
  std::string err;
  ASSERT_TRUE(CreateUploadFolder(be_, "/a", "新 建", &object, &err)) << err;
  EXPECT_EQ(object, "od/7/a/新 建");
  EXPECT_TRUE(folders_.count("od/7/a/新 建"));
  // The name is taken by the folder just made, and the service's message is passed on.
  EXPECT_FALSE(CreateUploadFolder(be_, "/a", "新 建", &object, &err));
  EXPECT_EQ(err, "Name already exists");

  FileRow source;
  source.object = "od/7/a/x.txt";
  ASSERT_TRUE(InstantCopy(be_, source, "", "y.txt", &object, &err)) << err;
  // An empty parent puts the copy right below the user's folder.
  EXPECT_EQ(object, "od/7/y.txt");
  ASSERT_EQ(copies_.size(), 1u);
  // Both sides are parsed, so the order of the members does not matter.
  EXPECT_EQ(boost::json::parse(copies_[0]),
            boost::json::parse(R"({"parentReference":{"path":"/drive/root:/od/7"},"name":"y.txt"})"));
  // The source has to be looked up before it is copied, and this one is not in the tree.
  source.object = "od/7/gone.txt";
  EXPECT_FALSE(InstantCopy(be_, source, "", "y.txt", &object, &err));
  EXPECT_EQ(err, "秒传文件失败");

  // One byte over 4 MiB, the smallest size that gets an upload session.
  DirectUploadStart s = StartDirectUpload(be_, DirectUploadRequest{"pf", "/a", "big.iso", "4194305"}, kEnv);
  ASSERT_TRUE(s.err.empty()) << s.err;
  EXPECT_EQ(s.msg, "直传");
  EXPECT_EQ(s.authurl, "https://upload.example/session-1");
  // The client reports the end of its upload to this address. The file id in it leads back to the
  // pending record.
  EXPECT_EQ(s.callback, "http://h:3000/api/callback/onedrive/finish/" + s.fileid);
  const boost::json::object reply = ToJson(s);
  EXPECT_EQ(reply.at("authurl").as_string(), s.authurl);
  EXPECT_FALSE(reply.contains("partlist"));
  std::optional<PendingUpload> p = GetPendingUpload(s.fileid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->savepath, "od/7/a/big.iso");
  EXPECT_EQ(p->pfileid, "pf");
  EXPECT_EQ(p->userid, "7");
  // The content went straight to OneDrive, so completing hands back the recorded path.
  ASSERT_TRUE(CompleteDirectUpload(be_, *p, {}, &object, &err));
  EXPECT_EQ(object, "od/7/a/big.iso");
  DeletePendingUpload(s.fileid);

  ASSERT_TRUE(RelayOneDrive(be_, "od/7/a/small.txt", "tiny", &err)) << err;
  ASSERT_TRUE(EditorPut(be_, FileRow{.object = "od/7/a/x.txt"}, "edited", &err)) << err;
  ASSERT_EQ(puts_.size(), 2u);
  // A relayed new file is addressed by its path and fails if the name is taken. An edit, checked
  // next, is addressed by the item's id and replaces what is there.
  EXPECT_EQ(puts_[0], "/v1.0/me/drive/root:/od/7/a/small.txt:/content?@microsoft.graph.conflictBehavior=fail tiny");
  EXPECT_EQ(puts_[1], "/v1.0/me/drive/items/od~7~a~x.txt/content?@microsoft.graph.conflictBehavior=replace edited");
}

TEST_F(OneDriveWritesTest, SavedFoldersAndTheTrashAreMadeBeforeItemsArrive) {
  FileRow shared;
  shared.uid = "9";
  shared.name = "shared.jpg";
  shared.object = "od/9/shared.jpg";
  // The copy goes under the drive's user 7, not the owner 9 of the source, and takes the new row's
  // name. The object stores, by contrast, use the source's name.
  const std::string object = SaveObject(be_, shared, "/saved/deep", "shared(1).jpg");
  EXPECT_EQ(object, "od/7/saved/deep/shared(1).jpg");
  std::string err;
  ASSERT_TRUE(SaveCopy(be_, shared, "/saved/deep", "shared(1).jpg", object, &err)) << err;
  // Both levels were missing from the tree, so the parents have to be created from the top down
  // before the copy can be placed.
  EXPECT_TRUE(folders_.count("od/7/saved"));
  EXPECT_TRUE(folders_.count("od/7/saved/deep"));
  ASSERT_EQ(copies_.size(), 1u);
  EXPECT_NE(copies_[0].find("/drive/root:/od/7/saved/deep"), std::string::npos);

  FileRow row;
  row.id = 11;
  row.uid = "7";
  row.path = "/a/x.txt";
  row.object = "od/7/a/x.txt";
  // Makes sure the folder is not there yet, otherwise the check after the move would prove
  // nothing.
  ASSERT_FALSE(folders_.count("od/7/trash"));
  std::string moved;
  ASSERT_TRUE(OneDriveMoveToTrash(be_, row, "x.txt", &moved, &err)) << err;
  EXPECT_TRUE(folders_.count("od/7/trash"));
  EXPECT_EQ(moved, "od/7/trash/x.txt");
  ASSERT_EQ(patches_.size(), 1u);
  // A move names the new parent by its id, so the trash folder has to be looked up or created
  // first.
  EXPECT_EQ(boost::json::parse(patches_[0]),
            boost::json::parse(R"({"parentReference":{"id":"od~7~trash"},"name":"x.txt"})"));

  // A failed move hands back no new object.
  row.object = "od/7/a/gone.txt";
  // A marker that shows whether the failed move wrote to its output.
  moved = "as it was";
  EXPECT_FALSE(OneDriveMove(be_, row, "/src", "gone.txt", &moved, &err));
  EXPECT_EQ(moved, "as it was");
  row.object = "od/7/a/x.txt";
  // A move may give the item a new name in the same request.
  ASSERT_TRUE(OneDriveMove(be_, row, "/src", "x(1).txt", &moved, &err)) << err;
  EXPECT_EQ(moved, "od/7/src/x(1).txt");
  ASSERT_TRUE(OneDriveRename(be_, row, "z.txt", &moved, &err)) << err;
  EXPECT_EQ(moved, "od/7/a/z.txt");
  // The row itself is the catalogue's to write.
  EXPECT_EQ(ObjectOfRow11(), "od/7/a/x.txt");
  // A rename sends the name alone, so the item keeps its parent.
  EXPECT_EQ(patches_.back(), R"({"name":"z.txt"})");
}

TEST_F(OneDriveWritesTest, TransfersAndDeletions) {
  std::string object;
  std::string err;
  ASSERT_TRUE(TransferFolder(be_, "", "b", &object, &err)) << err;
  EXPECT_EQ(object, "od/7/b");
  { std::ofstream("c.txt") << "CCC"; }
  ASSERT_TRUE(TransferPut(be_, "c.txt", "/b", "c.txt", 3, nullptr, &object, &err)) << err;
  EXPECT_EQ(object, "od/7/b/c.txt");
  // The downloaded file of three bytes is sent in one request and does not overwrite an item of
  // the same name.
  EXPECT_EQ(puts_.back(), "/v1.0/me/drive/root:/od/7/b/c.txt:/content?@microsoft.graph.conflictBehavior=fail CCC");
  // The local file cannot be read, so the transfer fails.
  EXPECT_FALSE(TransferPut(be_, "no-such-file", "/b", "d.txt", 3, nullptr, &object, &err));

  FileRow a;
  a.type = "folder";
  a.object = "od/7/a";
  FileRow below;
  below.object = "od/7/a/x.txt";
  // The second list holds what lies below the chosen folder. The object stores need it, as they
  // have no folders to delete.
  DeleteForGood(be_, {a}, {below});
  ASSERT_EQ(batches_.size(), 1u);
  const boost::json::value body = boost::json::parse(batches_[0]);
  ASSERT_EQ(body.at("requests").as_array().size(), 1u);  // the folder takes its content with it
  EXPECT_EQ(body.at("requests").as_array()[0].at("method").as_string(), "DELETE");
  // With nothing to delete no batch is sent, so the count stays at one.
  DeleteForGood(be_, {}, {});
  EXPECT_EQ(batches_.size(), 1u);
}

TEST_F(OneDriveWritesTest, RefusalsAnswerTheStepsTextOrTheServicesMessage) {
  std::string object = "untouched";
  std::string err;
  // Steps that answer texts of their own.
  const DirectUploadStart start =
      StartDirectUpload(be_, DirectUploadRequest{"pf", "/a", "denied.iso", "4194305"}, kEnv);
  // The start answers a text of its own and not the message from Graph.
  EXPECT_EQ(start.err, "生成上传错误");
  EXPECT_EQ(ToJson(start), (boost::json::object{{"status", -1}, {"msg", "生成上传错误"}}));
  EXPECT_FALSE(EditorPut(be_, FileRow{.object = "od/7/a/denied.txt"}, "x", &err));
  EXPECT_EQ(err, "上传文件错误");
  FileRow source;
  source.object = "od/7/a/denied.txt";
  EXPECT_FALSE(InstantCopy(be_, source, "", "y.txt", &object, &err));
  EXPECT_EQ(err, "秒传文件失败");
  // The failed steps leave the caller's object as it was.
  EXPECT_EQ(object, "untouched");

  // Steps whose callers answer or print the service's own message.
  auto refused = [&](bool ok, const char* step) {
    // The error is cleared after each check, so a step that set no error could not pass with the
    // text of the one before.
    EXPECT_FALSE(ok) << step;
    EXPECT_EQ(err, "Access denied") << step;
    err.clear();
  };
  refused(CreateUploadFolder(be_, "/a", "denied", &object, &err), "folder");
  // The refusal came before the tree was changed, so no folder of this name appears.
  EXPECT_FALSE(folders_.count("od/7/a/denied"));
  refused(RelayOneDrive(be_, "od/7/a/denied.txt", "tiny", &err), "relay");
  refused(TransferFolder(be_, "", "denied", &object, &err), "transfer folder");
  { std::ofstream("c.txt") << "CCC"; }
  // The local file is readable this time, so the error comes from the service.
  refused(TransferPut(be_, "c.txt", "/a", "denied.txt", 3, nullptr, &object, &err), "transfer");
  FileRow shared;
  shared.uid = "9";
  shared.name = "denied.jpg";
  shared.object = "od/9/denied.jpg";
  refused(SaveCopy(be_, shared, "/a", "denied.jpg", "od/7/a/denied.jpg", &err), "save");

  // A refused rename or move hands back no new object.
  FileRow row;
  row.id = 11;
  row.uid = "7";
  row.path = "/a/x.txt";
  row.object = "od/7/a/x.txt";
  std::string moved = "as it was";
  refused(OneDriveRename(be_, row, "denied.txt", &moved, &err), "rename");
  // Here the target folder is the refused item, so the move fails before the item itself is
  // changed.
  refused(OneDriveMove(be_, row, "/denied", "x.txt", &moved, &err), "move");
  EXPECT_EQ(moved, "as it was");
  EXPECT_EQ(ObjectOfRow11(), "od/7/a/x.txt");
  // A refused request is not recorded, so an empty list means that neither the rename nor the move
  // took effect.
  EXPECT_TRUE(patches_.empty());

  FileRow gone;
  gone.object = "od/7/denied";
  ::testing::internal::CaptureStdout();
  // Deleting has no result to hand back. A failure can be seen just in what it prints, which has
  // to name the item and the reason.
  DeleteForGood(be_, {gone}, {});
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Access denied"), std::string::npos) << console;
  EXPECT_NE(console.find("od/7/denied"), std::string::npos) << console;
}

}  // namespace
}  // namespace karuv::storage
