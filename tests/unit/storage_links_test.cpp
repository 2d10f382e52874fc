// Storage links: the kinds and their keys and paths, download, preview and
// cover links of every kind, and public links.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/local_time.h"
#include "fake_service.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/links.h"
#include "storage_fixtures.h"

namespace karuv::storage {
namespace {

using fixtures::Context;
using fixtures::Image;
using fixtures::kEnv;
using fixtures::kHash;
using fixtures::kKey;
using fixtures::kNow;
using fixtures::OneDriveRulesTest;
using fixtures::Open;
using fixtures::UrlQueryValue;
using testutil::FakeService;
using testutil::Seen;

// Works out the expected Upyun token apart from the code under test: eight characters from the
// middle of an MD5 over secret, end time and path, then the end time itself. For kNow the end time
// is 1631000600, so a token has 8 + 10 = 18 characters.
std::string Token(const std::string& secret, const std::string& path, int64_t now) {
  const std::string e = std::to_string(now + 600);
  return core::Md5s(secret + "&" + e + "&/" + path).substr(12, 8) + e;
}

// ---- Kinds, keys and paths --------------------------------------------------

TEST(StorageKindsTest, KindsMatchExactlyAndTheS3FamilyAnswersS3) {
  struct Case {
    const char* type;
    Kind kind;
    const char* drivetype;
  };
  // The type must match exactly: "OSS" and "local " with its blank are kOther. "cos" and "qiniu"
  // have kinds of their own but report "s3" as their drive type.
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
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  // Months count from 0, so 8 is September, and the key must show 9.
  tm.tm_mon = 8;
  tm.tm_mday = 7;
  // Noon keeps the date the same even if daylight saving moves the time by an hour. That matters
  // because tm is used again for December after mktime has filled in tm_isdst.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const int64_t sept7 = static_cast<int64_t>(std::mktime(&tm));
  EXPECT_EQ(ObjectKeyAt("files", "report.pdf", sept7, "k3Jd8sPq0Z"), kKey);
  tm.tm_mon = 11;
  tm.tm_mday = 25;
  EXPECT_EQ(ObjectKeyAt("dl", "a b#+%.zip", std::mktime(&tm), "0123456789"), "dl/2021/12/25/0123456789_a b#+%.zip");
  // An empty prefix still leaves the slash in front of the year.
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
  // The clock is read before and after the two keys are made. If midnight falls in between, either
  // date is right.
  const std::string first_day = date_at(core::UnixNow());
  const std::string a = NewObjectKey("files", "报告 1.pdf");
  const std::string b = NewObjectKey("files", "报告 1.pdf");
  const std::string last_day = date_at(core::UnixNow());
  // Same prefix and same file name: only the random part keeps two uploads from landing on one
  // key.
  EXPECT_NE(a, b);
  for (const std::string& key : {a, b}) {
    const std::string& date = key.starts_with("files" + first_day) ? first_day : last_day;
    EXPECT_TRUE(key.starts_with("files" + date)) << key;
    // Skips the five characters of "files" and the date with its slashes. What remains must be ten
    // letters or digits, an underscore and the untouched file name.
    EXPECT_TRUE(std::regex_match(key.substr(5 + date.size()), std::regex("[0-9a-zA-Z]{10}_报告 1\\.pdf"))) << key;
  }
}

TEST(StorageKeysTest, ItemPathsJoinPolicyUserAndCataloguePath) {
  // ItemPath only joins its parts, so "./" stays in front. JoinCleanPath further down removes it.
  EXPECT_EQ(ItemPath("./files", "1", "/a/b.txt"), "./files/1/a/b.txt");
  EXPECT_EQ(NewItemPath("od", "5", "", "x.txt"), "od/5/x.txt");
  EXPECT_EQ(NewItemPath("od", "5", "/a", "x.txt"), "od/5/a/x.txt");
  EXPECT_EQ(ItemFolder("od", "5", "/a/b"), "od/5/a/b");
  EXPECT_EQ(ItemFolder("od", "5", ""), "od/5");
  DriveContext ctx = Context("onedrive");
  FileRow row = Image("p.jpg");
  row.uid = "9";
  // The row's own user id goes before the drive's 7. Once it is empty, the drive's id is used
  // instead.
  EXPECT_EQ(ItemPath(ctx, row), "files/9/p.jpg");
  row.uid.clear();
  EXPECT_EQ(ItemPath(ctx, row), "files/7/p.jpg");

  EXPECT_EQ(JoinCleanPath({"od", "5", "/a", "x.txt"}), "od/5/a/x.txt");
  EXPECT_EQ(JoinCleanPath({"od/", "5", "", "b"}), "od/5/b");
  EXPECT_EQ(JoinCleanPath({"./od", "5", "/a/", ""}), "od/5/a");
  // ".." is resolved, so "/a/../b" becomes "b". The slash before the first part is kept, while
  // those before later parts do not restart the path.
  EXPECT_EQ(JoinCleanPath({"/od", "5", "/a/../b"}), "/od/5/b");
}

TEST(StorageKeysTest, PublicBaseAndAccessModes) {
  storage::Drive d;
  d.bucket = "bkt";
  d.endpoint = "oss-cn-hangzhou.aliyuncs.com";
  EXPECT_EQ(PublicBase(d), "https://bkt.oss-cn-hangzhou.aliyuncs.com");
  d.domain = "http://cdn.example.com/sub";
  // A domain replaces bucket and endpoint as a whole, with its own scheme and path: "http" and
  // "/sub" stay.
  EXPECT_EQ(PublicBase(d), "http://cdn.example.com/sub");

  // The two rules are not opposites. Covers go unsigned only for exactly "public", and public
  // links are refused only for exactly "private". An empty mode or "public-read" therefore gets
  // signed covers and may still have public links.
  EXPECT_TRUE(CoversUnsigned("public"));
  for (const char* alc : {"private", "", "Public", "public-read"}) EXPECT_FALSE(CoversUnsigned(alc));
  EXPECT_TRUE(PublicLinksRefused("private"));
  for (const char* alc : {"public", "", "Private", "public-read"}) EXPECT_FALSE(PublicLinksRefused(alc));
  // Quotes inside the name are escaped with a backslash, or they would end the filename early.
  // Other characters stay as they are.
  EXPECT_EQ(Disposition("a \"b\" 报告.pdf"), "attachment;filename=\"a \\\"b\\\" 报告.pdf\"");
}

// ---- Links ------------------------------------------------------------------

TEST(StorageLinksTest, LocalLinksLeadToTheServersRoutes) {
  Backend be = Open(Context("local"));
  FileRow row = Image("a b#.jpg");
  EXPECT_EQ(DownloadLink(be, row, kEnv).link, "http://h:3000/d/file/f00d/a b#.jpg");
  EXPECT_EQ(PlainLink(be, row, kEnv).link, "http://h:3000/d/view/f00d/a b#.jpg");
  // Thumbnails are addressed by content hash and not by file id, so the link does not change with
  // the row's name.
  EXPECT_EQ(ImagePreviewLink(be, row, kEnv).link, std::string("http://h:3000/d/thumb/") + kHash + "?type=mid");
  EXPECT_EQ(CoverLinks(be, {row}, kEnv, ListKind::kList)[0], std::string("http://h:3000/d/thumb/") + kHash);

  http::Request req;
  req.headers.set("Host", "files.example:8080");
  req.headers.set("X-Forwarded-Proto", "https");
  const LinkEnv env = LinkEnv::From(req);
  // The scheme comes from X-Forwarded-Proto and the host with its port from Host, so links keep
  // the address the browser used.
  EXPECT_EQ(env.base, "https://files.example:8080");
  // Two seconds of slack, because the clock is read once inside From and again here.
  EXPECT_LE(std::abs(env.now - core::UnixNow()), 2);
}

TEST(StorageLinksTest, UpyunLinksWithAndWithoutTheirToken) {
  DriveContext ctx = Context("upyun");
  ctx.drive.domain = "https://up.example.com";
  // For Upyun the region field holds the token secret. Empty, it means links without a token.
  ctx.drive.region = "";
  Backend plain = Open(ctx);
  FileRow row = Image();
  const std::string base = std::string("https://up.example.com/") + kKey;
  EXPECT_EQ(DownloadLink(plain, row, kEnv).link, base + "?action=download");
  EXPECT_EQ(PlainLink(plain, row, kEnv).link, base);
  EXPECT_EQ(ImagePreviewLink(plain, row, kEnv).link, base + "!/fwfh/1200x1200");
  EXPECT_EQ(CoverLinks(plain, {row}, kEnv, ListKind::kList)[0], base + "!/fw/250");

  ctx.drive.region = "antileech";
  Backend signed_be = Open(ctx);
  const std::string t = Token("antileech", kKey, kNow);
  EXPECT_EQ(t.size(), 8 + 10u);
  EXPECT_TRUE(t.ends_with(std::to_string(kNow + 600)));
  // The token follows "&" when the link already has a query and "?" when it has none.
  EXPECT_EQ(DownloadLink(signed_be, row, kEnv).link, base + "?action=download&_upt=" + t);
  EXPECT_EQ(PlainLink(signed_be, row, kEnv).link, base + "?_upt=" + t);
  EXPECT_EQ(ImagePreviewLink(signed_be, row, kEnv).link,
            base + "!/fwfh/1200x1200?_upt=" + Token("antileech", std::string(kKey) + "!/fwfh/1200x1200", kNow));
  // The processing suffix is part of the signed path, so the plain object's token would not fit
  // the cover.
  const std::string cover = CoverLinks(signed_be, {row}, kEnv, ListKind::kList)[0];
  EXPECT_EQ(cover, base + "!/fw/250?_upt=" + Token("antileech", std::string(kKey) + "!/fw/250", kNow));
  // The processed image's token differs from the plain object's; the same second gives the same
  // token.
  EXPECT_NE(cover.substr(cover.size() - 18), t);
  EXPECT_EQ(UpyunToken(ctx.drive, kKey, kNow), t);
  // The text after the first eight characters is the end time, which moves on with the clock: kNow
  // + 1 + 600.
  EXPECT_EQ(UpyunToken(ctx.drive, kKey, kNow + 1).substr(8), std::to_string(kNow + 601));
}

// The signed forms: the signature is recomputed here from the service's
// published scheme, so a change of method, lifetime or parameter shows.

TEST(StorageLinksTest, OssLinksAreSignedForTheirUse) {
  Backend be = Open(Context("oss"));
  FileRow row = Image("报告 \"1\".pdf");
  const std::string expires = std::to_string(kNow + 600);
  // Signs the text that OSS expects for a GET with no MD5, content type or headers: the end time,
  // then "/bkt/" with the key and the parameters that take part in the signature.
  auto sig = [&](const std::string& resource) {
    return core::Base64Encode(core::HmacSha1("SECRET", "GET\n\n\n" + expires + "\n/bkt/" + resource));
  };
  const std::string disposition = "attachment;filename=\"报告 \\\"1\\\".pdf\"";
  const std::string d = DownloadLink(be, row, kEnv).link;
  EXPECT_TRUE(d.starts_with(std::string("https://bkt.oss-cn-hangzhou.aliyuncs.com/") + kKey + "?")) << d;
  EXPECT_EQ(UrlQueryValue(d, "Expires"), expires);
  EXPECT_EQ(UrlQueryValue(d, "OSSAccessKeyId"), "AKID");
  EXPECT_EQ(UrlQueryValue(d, "response-content-disposition"), disposition);
  // The signature covers the disposition in its decoded form, although the link carries it
  // percent-encoded. UrlQueryValue undoes that encoding for the comparison above.
  EXPECT_EQ(UrlQueryValue(d, "Signature"), sig(std::string(kKey) + "?response-content-disposition=" + disposition));

  const std::string p = PlainLink(be, row, kEnv).link;
  EXPECT_EQ(UrlQueryValue(p, "Signature"), sig(kKey));
  // A plain link must not ask for a download, so the browser can show the file.
  EXPECT_EQ(UrlQueryValue(p, "response-content-disposition"), "<absent>");

  const std::string i = ImagePreviewLink(be, row, kEnv).link;
  EXPECT_EQ(UrlQueryValue(i, "x-oss-process"), "image/auto-orient,1/quality,q_80");
  EXPECT_EQ(UrlQueryValue(i, "Signature"), sig(std::string(kKey) + "?x-oss-process=image/auto-orient,1/quality,q_80"));
  // The shares-to-me view asks for quality 90 where the ordinary preview asks for 80.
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
  // Takes the lifetime as a parameter, unlike the OSS case, because OBS covers and downloads do
  // not end at the same time.
  auto sig = [&](int64_t lifetime, const std::string& resource) {
    return core::Base64Encode(
        core::HmacSha1("SECRET", "GET\n\n\n" + std::to_string(kNow + lifetime) + "\n/bkt/" + resource));
  };
  const std::string d = DownloadLink(be, row, kEnv).link;
  // OBS links name port 443 explicitly, and the prefix check includes it.
  EXPECT_TRUE(d.starts_with(std::string("https://bkt.obs.cn-north-4.myhuaweicloud.com:443/") + kKey + "?")) << d;
  EXPECT_EQ(UrlQueryValue(d, "Expires"), std::to_string(kNow + 600));
  EXPECT_EQ(UrlQueryValue(d, "AccessKeyId"), "AKID");
  EXPECT_EQ(UrlQueryValue(d, "Signature"),
            sig(600, std::string(kKey) + "?response-content-disposition=attachment;filename=\"report.pdf\""));

  const std::string i = ImagePreviewLink(be, row, kEnv).link;
  EXPECT_EQ(UrlQueryValue(i, "x-image-process"), "image/auto-orient,1/quality,q_80");
  EXPECT_EQ(UrlQueryValue(i, "Signature"),
            sig(600, std::string(kKey) + "?x-image-process=image/auto-orient,1/quality,q_80"));
  // In the shares-to-me view an OBS preview is the unprocessed object, so the signature covers the
  // bare key.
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
  // Downloads and previews of cos and qiniu use the same presigning as s3, with the host built
  // from bucket and endpoint. Their covers take other ways, tested further down.
  for (const char* kind : {"s3", "cos", "qiniu"}) {
    DriveContext ctx = Context(kind);
    ctx.drive.endpoint = "s3.eu-west-1.amazonaws.com";
    ctx.drive.region = "eu-west-1";
    Backend be = Open(ctx);
    FileRow row = Image();
    const std::string d = DownloadLink(be, row, kEnv).link;
    EXPECT_TRUE(d.starts_with(std::string("https://bkt.s3.eu-west-1.amazonaws.com/") + kKey + "?")) << d;
    EXPECT_EQ(UrlQueryValue(d, "X-Amz-Expires"), "900");
    // kNow written in UTC. A local time here would make the link depend on the zone of the
    // machine.
    EXPECT_EQ(UrlQueryValue(d, "X-Amz-Date"), "20210907T073320Z");
    EXPECT_EQ(UrlQueryValue(d, "X-Amz-Credential"), "AKID/20210907/eu-west-1/s3/aws4_request");
    EXPECT_EQ(UrlQueryValue(d, "response-content-disposition"), "attachment;filename=\"report.pdf\"");
    for (const LinkResult& r : {PlainLink(be, row, kEnv), ImagePreviewLink(be, row, kEnv)}) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(UrlQueryValue(r.link, "X-Amz-Expires"), "900");
      EXPECT_EQ(UrlQueryValue(r.link, "response-content-disposition"), "<absent>");
      // An image preview of a cos drive is the object itself; the imageMogr2 operation belongs to
      // covers.
      EXPECT_EQ(r.link.find("imageMogr2"), std::string::npos);
    }
  }
}

TEST(StorageLinksTest, ClientSetUpFailuresAnswerTheirTexts) {
  std::string err;
  Backend be;
  DriveContext s3 = Context("qiniu");
  // A missing region stops the whole S3 family at set-up, before a link is asked for.
  s3.drive.region = "";
  EXPECT_FALSE(Backend::Open(s3, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "aws初始错误");

  DriveContext oss = Context("oss");
  // Capitals and underscores are not allowed in an OSS bucket name. The same fault has three
  // outcomes: one message for requests, another for uploads, and for lists a back-end that opens
  // with its covers off.
  oss.drive.bucket = "Bad_Bucket";
  EXPECT_FALSE(Backend::Open(oss, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取存储空间失败");
  EXPECT_FALSE(Backend::Open(oss, Use::kUpload, &be, &err));
  EXPECT_EQ(err, "获取bucket失败");
  // The list views go on without covers.
  ASSERT_TRUE(Backend::Open(oss, Use::kList, &be, &err));
  EXPECT_TRUE(be.covers_off());
  EXPECT_EQ(CoverLinks(be, {Image()}, kEnv, ListKind::kList)[0], "");

  DriveContext od = Context("onedrive");
  od.ploy.id = 0;
  EXPECT_FALSE(Backend::Open(od, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取策略错误");
  od = Context("onedrive");
  // The drive says "onedrive" but its policy is of another kind, which is refused in the same way
  // as a missing policy.
  od.ploy.name = "local";
  EXPECT_FALSE(Backend::Open(od, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取策略错误");
  // An authority that is no address makes no Graph client.
  od = Context("onedrive");
  // The bracket of the IPv6 address is never closed, so the text cannot be parsed as an address.
  od.ploy.endpoint = "http://[::1";
  od.ploy.domain = "https://graph.microsoft.com/v1.0";
  EXPECT_FALSE(Backend::Open(od, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "无法初始化 OneDrive 客户端");

  // OSS and OBS clients need an endpoint that names a host, in every handler.
  for (const std::string kind : {"oss", "obs"}) {
    // An endpoint must be a bare host: empty text, a scheme without a host, a blank, a path or a
    // query is refused. Lists fail here as well, unlike with the bad bucket name above.
    for (const char* endpoint : {"", "https://", "bad host", "host/with/path", "a?b"}) {
      DriveContext c = Context(kind);
      c.drive.endpoint = endpoint;
      for (Use use : {Use::kRequest, Use::kUpload, Use::kList}) {
        err.clear();
        EXPECT_FALSE(Backend::Open(c, use, &be, &err)) << kind << " " << endpoint;
        EXPECT_EQ(err, kind == "oss" ? "链接oss失败" : "链接obs失败") << endpoint;
      }
    }
  }

  // Kinds outside the eight open, and get no link.
  ASSERT_TRUE(Backend::Open(Context("ftp"), Use::kRequest, &be, &err));
  EXPECT_FALSE(DownloadLink(be, Image(), kEnv).ok());
  EXPECT_EQ(CoverLinks(be, {Image()}, kEnv, ListKind::kList)[0], "");
}

// ---- Covers -----------------------------------------------------------------

TEST(StorageCoversTest, CandidatesByKindExtensionAndThumb) {
  struct Case {
    const char* kind;
    const char* alc;
    const char* ext;
    ListKind list;
    bool cover;
  };
  // Which formats get a cover depends on kind, access mode and list. "heic" on cos needs a public
  // bucket, on upyun it needs the file info view, and "JPG" in capitals is no match for local.
  // Plain s3 gives no cover even for a jpg.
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
    // A region is set for every kind because the S3 family does not open without one, and the two
    // addresses below do the same for OneDrive.
    ctx.drive.region = "eu-west-1";
    ctx.ploy.domain = "http://127.0.0.1:9/v1.0";
    ctx.ploy.endpoint = "http://127.0.0.1:9/common/oauth2/v2.0";
    Backend be = Open(ctx);
    FileRow row = Image("p." + std::string(c.ext), c.ext);
    EXPECT_EQ(CoverCandidate(be, row, c.list), c.cover) << c.kind << " " << c.alc << " " << c.ext;
    // From here on one condition is changed at a time, and each change alone must remove the
    // cover.
    row.category = "others";
    EXPECT_FALSE(CoverCandidate(be, row, c.list)) << c.kind;
    ctx.drive.thumb = 0;
    row.category = "images";
    // Opened again because be was made before thumb changed.
    EXPECT_FALSE(CoverCandidate(Open(ctx), row, c.list)) << c.kind;
    // thumb is not a plain yes or no: 2 gives no cover either, only 1 does.
    ctx.drive.thumb = 2;
    EXPECT_FALSE(CoverCandidate(Open(ctx), row, c.list)) << c.kind;
  }
  // The shares-to-me list takes the local rule whatever thumb.
  EXPECT_EQ(LocalCover(Image("a.gif", "gif"), kEnv), std::string("http://h:3000/d/thumb/") + kHash);
  EXPECT_EQ(LocalCover(Image("a.heic", "heic"), kEnv), "");
  FileRow doc = Image("a.gif", "gif");
  doc.category = "doc";
  EXPECT_EQ(LocalCover(doc, kEnv), "");
}

TEST(StorageCoversTest, PublicBucketsGetUnsignedCoversOnTheirPublicBase) {
  FileRow row = Image();
  std::vector<FileRow> rows = {row};
  const std::string on_bucket = std::string("https://bkt.oss-cn-hangzhou.aliyuncs.com/") + kKey;
  struct Case {
    const char* kind;
    std::string domain;
    std::string cover;
  };
  // Each kind has its own image parameter on an otherwise unsigned link. A domain takes the place
  // of the bucket's host, and s3, which has no such parameter, yields an empty string.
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
    EXPECT_EQ(CoverLinks(Open(ctx, Use::kList), rows, kEnv, ListKind::kList)[0], c.cover) << c.kind;
  }
}

TEST(StorageCoversTest, PrivateCosAndQiniuCoversAreSigned) {
  DriveContext cos = Context("cos");
  cos.drive.bucket = "bkt-1250000000";
  cos.drive.region = "ap-guangzhou";
  FileRow row = Image();
  const std::string c = CoverLinks(Open(cos, Use::kList), {row}, kEnv, ListKind::kList)[0];
  EXPECT_TRUE(c.starts_with(std::string("https://bkt-1250000000.cos.ap-guangzhou.myqcloud.com/") + kKey + "?")) << c;
  // A COS cover lives an hour: 1631000000 + 3600 = 1631003600.
  EXPECT_NE(c.find("q-sign-time=1631000000;1631003600"), std::string::npos) << c;
  // The image operation comes after the signed parameters, joined with "&", while on a public
  // bucket it directly follows the "?".
  EXPECT_TRUE(c.ends_with("&imageMogr2/thumbnail/250x/format/jpg/interlace/1/quality/80")) << c;

  // Qiniu's download token: URL-safe Base64 of HMAC-SHA1 over the link, padding kept.
  DriveContext qn = Context("qiniu");
  qn.drive.region = "z0";
  qn.drive.endpoint = "s3-cn-east-1.qiniucs.com";
  // Qiniu covers are built on the domain and not on the S3 endpoint set above, which serves the
  // other links.
  qn.drive.domain = "http://img.example.com";
  std::vector<FileRow> rows;
  for (const char* name : {"a.jpg", "b.png", "c.gif"}) {
    FileRow r = Image(name, "jpg");
    r.object = std::string("up/2021/9/7/zzzzzzzzzz_") + name;
    rows.push_back(r);
  }
  const std::vector<std::string> covers = CoverLinks(Open(qn, Use::kList), rows, kEnv, ListKind::kList);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The signed text is the whole link up to and including the end time, so the operation and the
    // deadline cannot be changed without a new token.
    const std::string link =
        "http://img.example.com/" + rows[i].object + "?imageView2/2/w/250/q/75&e=" + std::to_string(kNow + 600);
    const std::string token = "AKID:" + core::Base64UrlEncode(core::HmacSha1("SECRET", link));
    EXPECT_EQ(covers[i], link + "&token=" + token);
  }
  // A token whose standard Base64 holds + or / carries - and _ instead.
  bool seen_url_safe = false;
  // Whether a signature holds "+" or "/" depends on its bytes, so the clock is moved on until one
  // does. The inputs are fixed, so each run stops at the same second.
  for (int64_t now = kNow; now < kNow + 200 && !seen_url_safe; ++now) {
    const std::string cover = CoverLinks(Open(qn, Use::kList), {rows[0]}, LinkEnv{"", now}, ListKind::kList)[0];
    // The 11 skipped characters are "token=AKID:", which leaves the bare signature.
    const std::string sig = cover.substr(cover.find("token=AKID:") + 11);
    const std::string link = cover.substr(0, cover.find("&token="));
    const std::string standard = core::Base64Encode(core::HmacSha1("SECRET", link));
    if (standard.find_first_of("+/") != std::string::npos) {
      seen_url_safe = true;
      EXPECT_EQ(sig.find_first_of("+/"), std::string::npos);
      EXPECT_NE(sig.find_first_of("-_"), std::string::npos);
    }
  }
  // Without this the test would pass even if no signature with such a character had turned up and
  // nothing had been compared.
  EXPECT_TRUE(seen_url_safe);
}

TEST(StorageCoversTest, ThumbZeroGivesNoCoverOnAnyKind) {
  // Everything else is filled in so that a cover could be made, with both access modes and the
  // more generous file info view. Only thumb stands against it, and the result must still have one
  // empty string per row.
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
      EXPECT_EQ(covers, (std::vector<std::string>{"", ""})) << kind << " " << alc;
    }
  }
}

// ---- OneDrive links and covers against a stand-in for Graph ----------------

TEST_F(OneDriveRulesTest, LinksAreTheItemsDownloadAddress) {
  Backend be = Open(ctx_);
  FileRow row = Image("a b.jpg");
  row.object = "od/7/a b.jpg";
  EXPECT_EQ(DownloadLink(be, row, kEnv).link, "https://dl/od_7_a_20b.jpg");
  EXPECT_EQ(ImagePreviewLink(be, row, kEnv).link, "https://dl/od_7_a_20b.jpg");
  EXPECT_EQ(PlainLink(be, row, kEnv).link, "https://dl/od_7_a_20b.jpg");
  row.object = "od/7/missing.jpg";
  // A lookup that fails has one message for downloads and another for previews and plain links.
  EXPECT_EQ(DownloadLink(be, row, kEnv).err, "获取文件错误");
  EXPECT_EQ(ImagePreviewLink(be, row, kEnv).err, "获取文件链接失败");
  EXPECT_EQ(PlainLink(be, row, kEnv).err, "获取文件链接失败");
  const std::vector<Seen> seen = graph_->seen();
  ASSERT_FALSE(seen.empty());
  // The policy names no drive of its own, so the item is looked up under "me/drive", with the key
  // percent-encoded but its slashes kept.
  EXPECT_EQ(seen[0].target, "/v1.0/me/drive/root:/od/7/a%20b.jpg");
  EXPECT_NE(seen[0].headers.find("Authorization: Bearer access"), std::string::npos);
}

TEST_F(OneDriveRulesTest, ThirtyCoversAreFetchedSideBySideIntoTheirRows) {
  Backend be = Open(ctx_, Use::kList);
  std::vector<FileRow> rows;
  for (int i = 0; i < 30; ++i) {
    FileRow r = Image("p" + std::to_string(i) + ".jpg");
    // Of every ten rows, number 3 has no thumbnails and number 6 does not exist. These gaps show
    // whether a result slips into a neighbour's place when calls finish out of order.
    r.object = "od/7/" + std::string(i % 10 == 3 ? "bare" : i % 10 == 6 ? "missing" : "pic") + std::to_string(i);
    if (i == 29) r.category = "doc";
    rows.push_back(r);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> covers = CoverLinks(be, rows, kEnv, ListKind::kList);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(covers.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    std::string want;
    // Rows without a cover keep an empty string at their own index, so the list stays as long as
    // the rows.
    if (i % 10 != 3 && i % 10 != 6 && i != 29) want = "https://thumb/od_7_pic" + std::to_string(i);
    EXPECT_EQ(covers[i], want) << i;
  }
  // 29 candidates, each a lookup and a thumbnails call of 150 ms: in turn that is over 8 s.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(graph_->max_parallel(), 10);
  // 29 rows are looked up, the "doc" row being left out. Rows 6, 16 and 26 are missing and need no
  // second call, which leaves 26 thumbnail calls; "bare" rows still make theirs.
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
  // Declared after the mutex, the condition and the flags its handler uses, so it is destroyed
  // before them.
  FakeService held([&](const Seen& s) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    // Waiting gives up the mutex, so further calls can arrive and be counted while earlier ones
    // are held.
    if (!cv.wait_for(l, std::chrono::seconds(120), [&] { return released; })) held_to_the_bound = true;
    return Graph(s);
  });
  // Points the drive at the holding service instead of the fixture's own. The access token is
  // stored under the app's name, so it still applies.
  ctx_.ploy.domain = held.base() + "/v1.0";
  ctx_.ploy.endpoint = held.base() + "/common/oauth2/v2.0";
  Backend be = Open(ctx_, Use::kList);
  std::vector<FileRow> rows;
  for (int i = 0; i < 100; ++i) {
    FileRow r = Image("p" + std::to_string(i) + ".jpg");
    r.object = "od/7/pic" + std::to_string(i);
    rows.push_back(r);
  }
  std::stop_source request;
  // The stop comes from a second thread because CoverLinks blocks this one. Waiting for a first
  // arrival makes sure that calls are really in flight when the request ends.
  std::thread ender([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return arrived > 0; });
    request.request_stop();
  });
  const std::vector<std::string> covers = CoverLinks(be, rows, kEnv, ListKind::kList, request.get_token());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_FALSE(held_to_the_bound) << "the listing waited for calls the request no longer needs";
    // Set only after CoverLinks has returned. Had the listing waited for its calls, they would
    // have run into the bound and the check above would fail.
    released = true;
  }
  cv.notify_all();
  ender.join();
  // A stopped listing still answers one entry for each row, all of them empty.
  EXPECT_EQ(covers, std::vector<std::string>(100));
  // The calls in flight were the first lookups; none started after the stop.
  const std::vector<Seen> seen = held.seen();
  EXPECT_GT(seen.size(), 0u);
  // Fewer than the 100 rows: the stop must keep the remaining lookups from starting.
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
    // An empty access mode is enough for public links; "private" is what refuses them, as the
    // table below shows.
    for (const char* alc : {"public", ""}) {
      DriveContext ctx = Context(kind);
      ctx.drive.alc = alc;
      ASSERT_TRUE(PublicLinks(ctx, rows, kNow, &links, &err)) << kind;
      // The key goes into the link unencoded, so the blank in "b c.txt" stays a blank.
      EXPECT_EQ(links, (std::vector<std::string>{std::string("https://bkt.oss-cn-hangzhou.aliyuncs.com/") + kKey,
                                                 "https://bkt.oss-cn-hangzhou.aliyuncs.com/" + rows[1].object}));
      ctx.drive.domain = "https://cdn.example.com";
      ASSERT_TRUE(PublicLinks(ctx, rows, kNow, &links, &err));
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
  // Even a public Upyun link carries a token once the region holds a secret, and it is computed
  // for each row's own key.
  EXPECT_EQ(links[1], "https://up.example.com/" + rows[1].object + "?_upt=" + Token("sec", rows[1].object, kNow));

  struct Refusal {
    const char* kind;
    const char* alc;
    const char* domain;
    const char* err;
  };
  // The access mode is checked before the kind's other needs: a private upyun drive without a
  // domain and a private onedrive drive both get the general message. Only with "public" do the
  // missing domain or the unsupported kind show.
  for (const Refusal& r :
       {Refusal{"local", "public", "", "获取失败"}, Refusal{"oss", "private", "", "获取失败"},
        Refusal{"upyun", "private", "", "获取失败"}, Refusal{"upyun", "public", "", "upyun domain为空"},
        Refusal{"onedrive", "public", "https://graph", "空间暂不支持"}, Refusal{"onedrive", "private", "", "获取失败"},
        Refusal{"ftp", "public", "", "空间暂不支持"}}) {
    DriveContext ctx = Context(r.kind);
    ctx.drive.alc = r.alc;
    ctx.drive.domain = r.domain;
    // Filled beforehand to show that a refusal leaves the caller's list as it was.
    links = {"kept"};
    err.clear();
    EXPECT_FALSE(PublicLinks(ctx, rows, kNow, &links, &err)) << r.kind;
    EXPECT_EQ(err, r.err) << r.kind << " " << r.alc;
    EXPECT_EQ(links, std::vector<std::string>{"kept"});
  }
  DriveContext local = Context("local");
  // PublicLinksAllowed gives the same answer as PublicLinks without needing rows, so a caller can
  // ask before reading them.
  EXPECT_FALSE(PublicLinksAllowed(local, &err));
  EXPECT_EQ(err, "获取失败");
  EXPECT_TRUE(PublicLinksAllowed(Context("onedrive"), &err) == false);
}

}  // namespace
}  // namespace karuv::storage
