// Storage writes: deletions, direct and multipart uploads, copies and
// transfers of every kind, and the OneDrive writes against a Graph stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cache_store.h"
#include "core/client_contract.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "db/database.h"
#include "fake_service.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/links.h"
#include "storage/writes.h"
#include "storage_fixtures.h"
#include "temp_workdir.h"

namespace karuv::storage {
namespace {

// The part limit and the transfer test are computed from this slice and follow a change to it; the
// literal sizes in the other tests do not.
constexpr int64_t kPartSize = core::kUploadSlice;

using fixtures::Context;
using fixtures::Image;
using fixtures::kEnv;
using fixtures::kNow;
using fixtures::OneDriveOn;
using fixtures::OneDriveRulesTest;
using fixtures::Open;
using fixtures::UrlQueryValue;
using testutil::Answer;
using testutil::FakeService;
using testutil::Seen;

// ---- Writes -----------------------------------------------------------------

TEST(StorageWritesTest, DeletionBatchesHoldAtMostFiveHundredKeys) {
  auto keys = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("k" + std::to_string(i));
    return v;
  };
  struct Case {
    size_t n;
    std::vector<size_t> sizes;
  };
  // The counts sit on both sides of the limit: 500 keys fill one batch, 501 give 500 and 1. No
  // keys give no batch at all, not one empty batch.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{500, {500}}, Case{501, {500, 1}}, Case{1000, {500, 500}},
                        Case{1001, {500, 500, 1}}}) {
    const std::vector<std::string> all = keys(c.n);
    const auto batches = SplitBatches(all);
    std::vector<size_t> sizes;
    // Joined again, the batches must equal the input, which rules out lost, repeated and reordered
    // keys.
    std::vector<std::string> joined;
    for (const auto& b : batches) {
      sizes.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.n;
    EXPECT_EQ(joined, all) << c.n;  // list order kept
  }
}

// Counts the keys of a delete request by their opening tags. Each search starts one character past
// the last hit, so the loop moves on until find gives npos.
int CountKeys(const std::string& body) {
  int n = 0;
  for (size_t p = body.find("<Key>"); p != std::string::npos; p = body.find("<Key>", p + 1)) ++n;
  return n;
}

TEST(StorageWritesTest, DeleteForGoodSendsEveryFileKeyInBatchesAndNoEmptyRequest) {
  FakeService s3([](const Seen&) { return Answer{200, "<DeleteResult/>"}; });
  DriveContext ctx = Context("s3");
  ctx.drive.endpoint = s3.base();
  ctx.drive.region = "us-east-1";
  Backend be = Open(ctx);
  // The rows differ only in object: files(2, "top/") gives "top/0" and "top/1".
  auto files = [](size_t n, const std::string& prefix) {
    std::vector<FileRow> v;
    for (size_t i = 0; i < n; ++i) {
      FileRow r = Image();
      r.object = prefix + std::to_string(i);
      v.push_back(r);
    }
    return v;
  };
  // A folder has no object of its own in an object store; its empty key must not end up in a
  // request.
  FileRow folder = Image("dir");
  folder.type = "folder";
  folder.object = "";

  ::testing::internal::CaptureStdout();
  DeleteForGood(be, {folder}, {folder, folder});  // a trash of empty folders sends nothing
  EXPECT_TRUE(s3.seen().empty());

  // 1001 files: 600 chosen, 401 below a chosen folder.
  std::vector<FileRow> chosen = files(600, "top/");
  chosen.push_back(folder);
  // The chosen files come first, then those below: batch one holds top/0 to top/499, batch two
  // top/500 to top/599 and the deep keys 0 to 399, and batch three the one key left, number 400.
  // The blank, "+" and "#" stand in the XML body as they are, not percent-encoded.
  DeleteForGood(be, chosen, files(401, "deep/a b+#/"));
  ::testing::internal::GetCapturedStdout();
  const std::vector<Seen> seen = s3.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<int> counts;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/bkt?delete=");
    counts.push_back(CountKeys(s.body));
  }
  EXPECT_EQ(counts, (std::vector<int>{500, 500, 1}));
  EXPECT_NE(seen[0].body.find("<Key>top/0</Key>"), std::string::npos);
  EXPECT_NE(seen[2].body.find("<Key>deep/a b+#/400</Key>"), std::string::npos);
}

// PartCount takes the size as text and rounds up to whole parts: "1e7" is 10000000 bytes, a little
// under two parts of 5242880, and gives 2. Text that is no number, a negative, infinite or NaN
// value, a leading blank and "0.5" all give 0, the same answer as an empty file.
TEST(StorageWritesTest, PartCountsOfDirectUploads) {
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
  // The two POSTs are told apart by their query: the initiate asks for "?uploads", a completion
  // carries the upload id. "?uploadId" does not contain "?uploads", so neither test can catch the
  // other's request. Whatever remains gets an ETag.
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
  // A "cos" drive is handled the S3 way: its start and its pending record both name the drive type
  // "s3", and its part addresses carry X-Amz parameters.
  DriveContext ctx = Context("cos");
  ctx.drive.endpoint = s3.base();
  ctx.drive.region = "us-east-1";
  Backend be = Open(ctx, Use::kUpload);
  // 12582912 bytes are two parts of 5242880 and a rest of 2097152, so three parts.
  DirectUploadRequest req{"pf1", "/docs", "big file.bin", "12582912"};
  DirectUploadStart start = StartDirectUpload(be, req, kEnv);
  ASSERT_TRUE(start.err.empty()) << start.err;
  EXPECT_EQ(start.drivetype, "s3");
  EXPECT_EQ(start.uploadid, "up-1");
  ASSERT_EQ(start.partlist.size(), 3u);
  // Part numbers count from 1 in the list and in the signed address, hence i + 1.
  for (size_t i = 0; i < 3; ++i) {
    const std::string& url = start.partlist[i].upload_url;
    EXPECT_EQ(start.partlist[i].part_number, static_cast<int64_t>(i + 1));
    EXPECT_EQ(UrlQueryValue(url, "partNumber"), std::to_string(i + 1));
    EXPECT_EQ(UrlQueryValue(url, "uploadId"), "up-1");
    // 86400 seconds is one day. An address that ran out before its pending upload did would leave
    // an upload that can no longer be finished.
    EXPECT_EQ(UrlQueryValue(url, "X-Amz-Expires"), "86400");
  }
  const boost::json::object reply = ToJson(start);
  EXPECT_EQ(reply.at("status"), 2);
  EXPECT_EQ(reply.at("msg"), "");
  EXPECT_EQ(reply.at("partlist").as_array().size(), 3u);
  EXPECT_EQ(reply.at("partlist").as_array()[0].as_object().size(), 3u);  // no etag at the start
  EXPECT_EQ(reply.at("partlist").as_array()[0].at("uploaded"), false);

  // The start stores a record under fileid with the drive type, key and upload id. The completion
  // below is driven from this record, not from the start's reply.
  std::optional<PendingUpload> pending = GetPendingUpload(start.fileid);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->drivetype, "s3");
  EXPECT_EQ(pending->pfileid, "pf1");
  EXPECT_EQ(pending->upload_id, "up-1");
  // The key keeps the name as typed, blank included, behind ten letters or digits. Month and day
  // are matched without a fixed width, so both 9 and 12 pass.
  EXPECT_TRUE(std::regex_match(pending->key, std::regex("files/\\d{4}/\\d+/\\d+/[0-9a-zA-Z]{10}_big file\\.bin")))
      << pending->key;

  std::string object;
  std::string err;
  // The ETags are passed with their quotes, in the form in which a service puts them in its
  // header.
  ASSERT_TRUE(CompleteDirectUpload(be, *pending, {{1, "\"a\""}, {2, "\"b\""}, {3, "\"c\""}}, &object, &err)) << err;
  EXPECT_EQ(object, pending->key);
  DeletePendingUpload(start.fileid);
  EXPECT_FALSE(GetPendingUpload(start.fileid));

  // A zero-byte file gets no part and still completes as an empty object.
  DirectUploadStart empty = StartDirectUpload(be, DirectUploadRequest{"root", "", "empty.txt", "0"}, kEnv);
  ASSERT_TRUE(empty.err.empty());
  EXPECT_TRUE(empty.partlist.empty());
  EXPECT_TRUE(ToJson(empty).at("partlist").as_array().empty());
  pending = GetPendingUpload(empty.fileid);
  ASSERT_TRUE(pending);
  // Marks where the second completion begins, so that the PUT looked for below cannot come from an
  // earlier step.
  const size_t before = s3.seen().size();
  // A multipart upload cannot be completed without parts, so for an empty list the object has to
  // come from a plain PUT with no body.
  ASSERT_TRUE(CompleteDirectUpload(be, *pending, {}, &object, &err)) << err;
  bool put_empty = false;
  for (size_t i = before; i < s3.seen().size(); ++i) {
    const Seen s = s3.seen()[i];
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
  struct Case {
    const char* kind;
    const char* copy_header;  // lower case
    const char* part_expiry;  // query key and value of a part address
  };
  // OSS and OBS addresses carry the moment of expiry, kNow + 86400, while S3 ones carry the span
  // of 86400 seconds, so the wanted text differs by kind.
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
    // Returns the requests that arrived since the last call and moves the mark, so each call uses
    // them up. The slice and the new mark come from one snapshot; a request arriving in between is
    // kept for the next call.
    auto since = [&] {
      std::vector<Seen> all = svc.seen();
      std::vector<Seen> out(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
      mark = all.size();
      return out;
    };
    // HTTP header names ignore case, so they are compared in lower case and the test does not
    // depend on how a kind spells them.
    auto lower = [](std::string t) {
      for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };

    // Instant upload: a copy inside the service to a new dated key of the new name.
    FileRow source = Image("a.jpg");
    // The blank in the source key tests the copy header, which must carry it as %20. Keys handed
    // back to the caller keep their blanks, as the new name shows.
    source.object = "files/2020/1/2/srcsrcsrc0_a b.jpg";
    std::string object;
    std::string err;
    ASSERT_TRUE(InstantCopy(be, source, "/d", "新 名.jpg", &object, &err)) << err;
    EXPECT_TRUE(std::regex_match(object, std::regex("files/\\d{4}/\\d+/\\d+/[0-9a-zA-Z]{10}_新 名\\.jpg"))) << object;
    std::vector<Seen> seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_NE(lower(seen[0].headers).find(c.copy_header), std::string::npos) << seen[0].headers;
    EXPECT_NE(seen[0].headers.find("srcsrcsrc0_a%20b.jpg"), std::string::npos) << seen[0].headers;

    // Saves copy to a key made with the source row's name, whatever the new row is called.
    const std::string saved = SaveObject(be, source, "/x", "a(1).jpg");
    EXPECT_TRUE(saved.ends_with("_a.jpg")) << saved;
    ASSERT_TRUE(SaveCopy(be, source, "/x", "a(1).jpg", saved, &err)) << err;
    // Choosing the key sends nothing: SaveObject and SaveCopy together make a single request.
    EXPECT_EQ(since().size(), 1u);

    // The editor replaces the content under the row's key.
    FileRow note = Image("n.txt");
    note.object = "files/2021/9/7/nnnnnnnnnn_n.txt";
    ASSERT_TRUE(EditorPut(be, note, "new text", &err)) << err;
    seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, "new text");
    EXPECT_NE(seen[0].target.find("nnnnnnnnnn_n.txt"), std::string::npos);

    // Deleting two files and a folder: folders carry no key.
    FileRow folder = Image("dir");
    folder.type = "folder";
    folder.object.clear();
    ::testing::internal::CaptureStdout();
    DeleteForGood(be, {note, folder}, {source});
    ::testing::internal::GetCapturedStdout();
    seen = since();
    if (std::string(c.kind) == "upyun") {
      ASSERT_EQ(seen.size(), 2u);  // one asynchronous delete per file
      for (const Seen& d : seen) {
        EXPECT_EQ(d.method, "DELETE");
        EXPECT_NE(lower(d.headers).find("x-upyun-async: true"), std::string::npos);
      }
      // part_expiry is null for this kind, and the steps below build a std::string from it, which
      // must not be done with a null pointer.
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    // The note and the source listed below the folder make two keys in one request; the folder
    // adds none.
    EXPECT_EQ(CountKeys(seen[0].body), 2);

    // Direct upload: 3 parts, each address alive as long as the pending upload.
    DirectUploadStart start = StartDirectUpload(be, DirectUploadRequest{"p", "", "v.mp4", "12582912"}, kEnv);
    ASSERT_TRUE(start.err.empty()) << start.err;
    EXPECT_EQ(start.uploadid, "up-9");
    ASSERT_EQ(start.partlist.size(), 3u);
    const std::string want = std::string(c.part_expiry) + (std::string(c.kind) == "s3" ? "86400" : expires);
    for (const UploadPart& part : start.partlist) {
      EXPECT_NE(part.upload_url.find(want), std::string::npos) << part.upload_url;
      EXPECT_NE(part.upload_url.find("partNumber=" + std::to_string(part.part_number)), std::string::npos);
    }
    std::optional<PendingUpload> pending = GetPendingUpload(start.fileid);
    ASSERT_TRUE(pending);
    // Drops the requests of the start, so the next slice holds the completion alone.
    since();
    ASSERT_TRUE(CompleteDirectUpload(be, *pending, {{1, "\"a\""}, {2, "\"b\""}, {3, "\"c\""}}, &object, &err)) << err;
    EXPECT_EQ(object, pending->key);
    seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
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
    // The record names the drive type that started it. A backend of another type refuses to
    // complete it, although key and upload id are unchanged from the record that just worked.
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
  DirectUploadStart s = StartDirectUpload(be, DirectUploadRequest{"pf", "", "a b+c.txt", "100"}, kEnv);
  ASSERT_TRUE(s.err.empty()) << s.err;
  ASSERT_TRUE(s.upyunconf);
  EXPECT_TRUE(s.upyunconf->savepath.ends_with("_a%20b%20c.txt")) << s.upyunconf->savepath;
  // The date can be a literal because the start takes its time from the fixtures, not from the
  // clock.
  EXPECT_EQ(s.upyunconf->date, "Tue, 07 Sep 2021 07:33:20 GMT");
  EXPECT_EQ(s.upyunconf->upyunbaseurl, "v0.api.upyun.com");
  EXPECT_EQ(s.upyunconf->bucket, "svc");
  // The signed text holds the escaped savepath, since that is the path the browser will request.
  // Method, path and date are joined by "&"; the policy and MD5 are empty here and add nothing.
  const std::string signed_text = "PUT&/svc/" + s.upyunconf->savepath + "&" + s.upyunconf->date;
  EXPECT_EQ(s.upyunconf->upyunsign, "UPYUN op:" + core::Base64Encode(core::HmacSha1(core::Md5s("pass"), signed_text)));
  const boost::json::object reply = ToJson(s);
  EXPECT_EQ(reply.at("drivetype"), "upyun");
  EXPECT_EQ(reply.at("upyunconf").at("savepath").as_string(), s.upyunconf->savepath);

  std::optional<PendingUpload> p = GetPendingUpload(s.fileid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->savepath, s.upyunconf->savepath);
  EXPECT_EQ(p->filename, "a b+c.txt");
  EXPECT_EQ(p->filesize, "100");
  EXPECT_EQ(p->userid, "7");
  std::string object;
  std::string err;
  ASSERT_TRUE(CompleteDirectUpload(be, *p, {}, &object, &err));
  // Completion decodes the savepath kept in the record. The "+" of the name was escaped as %20, so
  // "a b+c.txt" ends as "a b c.txt" in the key, while the record's filename still has the plus.
  EXPECT_TRUE(object.ends_with("_a b c.txt")) << object;
  DeletePendingUpload(s.fileid);
}

TEST_F(OneDriveRulesTest, SmallFilesAreRelayedAndLargeOnesGetASession) {
  Backend be = Open(ctx_, Use::kUpload);
  // 4194304 bytes, exactly 4 MiB, still count as small; one byte more gets a session. A small file
  // is sent through the server, so there is no pending upload to name and fileid stays empty.
  DirectUploadStart small = StartDirectUpload(be, DirectUploadRequest{"pf", "/a", "x.bin", "4194304"}, kEnv);
  ASSERT_TRUE(small.err.empty());
  EXPECT_EQ(small.msg, "小于4M本地上传");
  EXPECT_EQ(small.fileid, "");
  const boost::json::object reply = ToJson(small);
  EXPECT_EQ(reply.at("fileid"), "");
  EXPECT_EQ(reply.at("drivetype"), "onedrive");
  EXPECT_FALSE(reply.contains("authurl"));
  // The size alone decides, before the service is asked for anything.
  EXPECT_TRUE(graph_->seen().empty());
}

// Finds the header in a lower-cased copy but cuts the value from the original text; lowering works
// byte by byte, so the offsets agree. The leading line break keeps a name from matching inside a
// longer one, such as "Length" in "Content-Length". A missing header gives "<absent>", which
// std::stoi rejects with an exception, so a part without its number cannot pass unnoticed.
std::string HeaderOf(const Seen& s, std::string name) {
  auto lower = [](std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  const std::string head = lower(s.headers);
  name = "\r\n" + lower(name) + ":";
  const size_t at = head.find(name);
  if (at == std::string::npos) return "<absent>";
  const size_t from = head.find_first_not_of(' ', at + name.size());
  return s.headers.substr(from, head.find("\r\n", from) - from);
}

// Every write step of the object stores against a service that refuses all:
// each step answers its own text, and what saves, transfers and deletions
// pass on or print is the service's own error.
TEST(StorageWritesTest, RefusedWritesAnswerTheirStepsTexts) {
  // The files to transfer are written under bare names, so the temporary directory has to be set
  // up first.
  testutil::TempWorkdir workdir{"refused_writes"};
  FakeService svc([](const Seen&) {
    return Answer{403,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
                  "<Message>denied by the stand-in</Message></Error>",
                  "Content-Type: application/xml\r\n"};
  });
  { std::ofstream("t.bin") << "TTT"; }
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
    // A marker value: a refused write must leave the caller's object alone, because a changed one
    // would name a key that nothing was written to.
    std::string object = "untouched";
    std::string err;
    ::testing::internal::CaptureStdout();

    EXPECT_FALSE(InstantCopy(be, source, "", "b.jpg", &object, &err));
    EXPECT_EQ(err, "秒传文件失败");
    EXPECT_EQ(object, "untouched");

    const size_t before = svc.seen().size();
    DirectUploadStart start = StartDirectUpload(be, DirectUploadRequest{"p", "", "v.mp4", "12582912"}, kEnv);
    // The failed start hands back nothing that could be completed, so the pending upload is filled
    // in by hand to reach the completion step.
    if (c.start_err) {
      EXPECT_EQ(start.err, c.start_err);
      EXPECT_EQ(ToJson(start), (boost::json::object{{"status", -1}, {"msg", c.start_err}}));
      EXPECT_EQ(svc.seen().size(), before + 1);  // the initiate, and no part signed after it
      PendingUpload pending;
      // Completion answers the same text for a record of the wrong type. The type must match here,
      // or the refusal would not come from the service.
      pending.drivetype = DriveTypeOf(be.kind());
      pending.bucket = "bkt";
      pending.key = "files/2021/9/7/kkkkkkkkkk_v.mp4";
      pending.upload_id = "up-1";
      err.clear();
      EXPECT_FALSE(CompleteDirectUpload(be, pending, {{1, "\"a\""}}, &object, &err));
      EXPECT_EQ(err, "保存数据失败");
    } else {
      EXPECT_TRUE(start.err.empty()) << start.err;
      DeletePendingUpload(start.fileid);
    }

    FileRow note = Image("n.txt");
    note.object = "files/2021/9/7/nnnnnnnnnn_n.txt";
    EXPECT_FALSE(EditorPut(be, note, "new text", &err));
    EXPECT_EQ(err, "保存文件失败");

    err.clear();
    EXPECT_FALSE(SaveCopy(be, source, "/x", "a.jpg", "files/2021/9/7/ssssssssss_a.jpg", &err));
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    err.clear();
    object = "untouched";
    EXPECT_FALSE(TransferPut(be, "t.bin", "", "t.bin", 3, nullptr, &object, &err));
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    EXPECT_EQ(object, "untouched");
    if (be.kind() == Kind::kOss) {
      err.clear();
      EXPECT_FALSE(RelayOss(be, "r.txt", "relayed", &object, &err));
      EXPECT_NE(err.find("AccessDenied"), std::string::npos) << err;
      EXPECT_EQ(object, "untouched");
    }

    // The failure of a deletion is read from the console here, which is why the output has been
    // captured since the start of the round.
    DeleteForGood(be, {note}, {});
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("SECRET"), std::string::npos);
    // The deletion's refusal is the last line printed.
    while (!console.empty() && console.back() == '\n') console.pop_back();
    // If only one line was printed, rfind gives npos, and npos + 1 wraps to 0, so the whole text
    // is taken.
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
  // These sizes are neighbours: 10000 full parts just fit, and one byte more would need part
  // 10001.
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
    // No request may go out for the refused size. An initiate sent first would leave an unfinished
    // multipart upload at the service.
    EXPECT_EQ(svc.seen().size(), before);
    const DirectUploadStart ok = StartDirectUpload(be, DirectUploadRequest{"p", "", "huge.iso", limit}, kEnv);
    ASSERT_TRUE(ok.err.empty()) << ok.err;
    ASSERT_EQ(ok.partlist.size(), 10000u);
    EXPECT_NE(ok.partlist.back().upload_url.find("partNumber=10000"), std::string::npos);
    DeletePendingUpload(ok.fileid);
  }
}

// A downloaded file of several parts reaches each service byte for byte,
// however its kind cuts it.
TEST(StorageWritesTest, TransferPutsSendTheWholeFileFromDisk) {
  testutil::TempWorkdir workdir{"transfer_puts"};
  // Three full parts and a rest of 12345 bytes, so four parts with a short last one.
  const int64_t size = 3 * kPartSize + 12345;
  std::string data(static_cast<size_t>(size), '\0');
  // The i / 4096 term shifts the 251-byte cycle from block to block, so parts that are swapped,
  // sent twice or cut at a wrong offset are unlikely to compare equal.
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  { std::ofstream("film #1.bin", std::ios::binary) << data; }

  FakeService svc([](const Seen& s) {
    if (s.method == "POST" && s.target.find("uploads") != std::string::npos) {
      return Answer{200,
                    "<InitiateMultipartUploadResult><UploadId>up-7</UploadId>"
                    "</InitiateMultipartUploadResult>"};
    }
    // Upyun's upload id arrives in a response header of a 204 answer, not in an XML body as for
    // the other kinds.
    if (HeaderOf(s, "X-Upyun-Multi-Stage") == "initiate") {
      return Answer{204, "", "X-Upyun-Multi-Uuid: uuid-7\r\n"};
    }
    // The ETag is the MD5 of the body as received, so a client that compares it with what it sent
    // finds a match.
    return Answer{200, "<Done/>", "ETag: \"" + core::Md5s(s.body) + "\"\r\n"};
  });
  struct Case {
    const char* kind;
    const char* part_header;  // where a part says its number; nullptr: one request
    int parts;
  };
  // The same file takes three routes: oss and obs cut it into four and number the parts in the
  // query, s3 sends it as one PUT, and upyun numbers its four parts in a header.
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
      // PUTs with a body carry the file's bytes; the POSTs and the bodiless PUTs that open or
      // close an upload are left out.
      if (s.method != "PUT" || s.body.empty()) continue;
      EXPECT_EQ(HeaderOf(s, "Content-Length"), std::to_string(s.body.size()));
      int n = 1;
      if (c.part_header) {
        // Upyun numbers its parts from 0, the query parameter partNumber from 1; adding one puts
        // both on the same count.
        n = std::stoi(HeaderOf(s, c.part_header)) + 1;
      } else if (c.parts > 1) {
        n = std::stoi(UrlQueryValue(s.target, "partNumber"));
      }
      parts.emplace_back(n, s.body);
    }
    ASSERT_EQ(parts.size(), static_cast<size_t>(c.parts));
    // Parts may arrive in any order, so they are sorted by number before the bodies are joined.
    std::sort(parts.begin(), parts.end());
    std::string sent;
    for (const auto& [n, body] : parts) sent += body;
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of data; the
    // message gives the sizes instead.
    EXPECT_TRUE(sent == data) << "sent " << sent.size() << " bytes of " << size;
  }
}

TEST(StorageWritesTest, EditorAndOtherKindsRefuse) {
  std::string err;
  Backend be = Open(Context("ftp"));
  EXPECT_FALSE(EditorPut(be, Image(), "x", &err));
  EXPECT_EQ(err, "其他策略暂不支持");
  EXPECT_EQ(ToJson(StartDirectUpload(be, DirectUploadRequest{"root", "", "a", "1"}, kEnv)).at("msg"),
            "其他类型暂不支持");

  DriveContext od = Context("onedrive");
  // Both addresses name a loopback port on which nothing is expected to listen, so a write that
  // passes the size test fails as well, but with another text. The text tells which check stopped
  // it.
  od.ploy.domain = "http://127.0.0.1:9/v1.0";
  od.ploy.endpoint = "http://127.0.0.1:9/common/oauth2/v2.0";
  Backend graph = Open(od);
  // The editor already refuses 4194304 bytes, a size that a direct upload still treats as small.
  EXPECT_FALSE(EditorPut(graph, Image(), std::string(4194304, 'x'), &err));
  EXPECT_EQ(err, "大于4M文件无法编辑");
  // 4194303 bytes pass the size test and reach the service (here: nobody listens).
  EXPECT_FALSE(EditorPut(graph, Image(), std::string(4194303, 'x'), &err));
  EXPECT_EQ(err, "上传文件错误");
}

// OneDrive writes against a stand-in that keeps a tree of items by path.
class OneDriveWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::BuildDatabase();
    std::string err;
    ASSERT_TRUE(
        db::Exec("INSERT INTO karuv_files (id,uid,drive_id,file_id,name,path,object) VALUES "
                 "(11,7,4,'f1','x.txt','/a/x.txt','od/7/a/x.txt')",
                 {}, &err))
        << err;
    for (const char* p : {"od", "od/7", "od/7/a", "od/7/src"}) folders_.insert(p);
    files_.insert("od/7/a/x.txt");
    files_.insert("od/9/shared.jpg");
    folders_.insert("od/9");
    graph_ = std::make_unique<FakeService>([this](const Seen& s) { return Graph(s); });
    ctx_ = OneDriveOn(graph_->base(), "client-writes");
    be_ = Open(ctx_);
  }
  void TearDown() override {
    graph_.reset();
    core::GlobalStore().Delete(onedrive::CredentialKey("client-writes"));
  }

  // Turns a path into an item id that fits into one URL segment: "od/7/a" becomes "od~7~a". PathOf
  // reverses it, which holds as long as no path contains "~".
  static std::string Id(const std::string& path) {
    std::string id = path;
    for (char& c : id) {
      if (c == '/') c = '~';
    }
    return id;
  }
  static std::string PathOf(const std::string& id) {
    std::string p = id;
    for (char& c : p) {
      if (c == '~') c = '/';
    }
    return p;
  }
  // Throws if the body is not JSON or has no "name", so it is meant for create requests alone.
  static std::string NameIn(const std::string& body) {
    boost::json::value v = boost::json::parse(body);
    return std::string(v.at("name").as_string());
  }

  // Plays the service: decodes the address once so that routes and records use readable paths,
  // records the call, then tries the routes from top to bottom. The lock covers the whole answer,
  // because the handler may run on another thread than the test.
  Answer Graph(const Seen& s) {
    std::string target;
    http::PercentDecode(s.target, false, &target);
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(s.method + " " + target);
    // Anything about an item named "denied..." is refused.
    if (target.find("denied") != std::string::npos || s.body.find("denied") != std::string::npos) {
      return Answer{403, R"({"error":{"code":"accessDenied","message":"Access denied"}})"};
    }
    const std::string drive = "/v1.0/me/drive/";
    // Only a folder's answer has the "folder" member, which is how a client tells the two apart.
    // Reads folders_, so mu_ must be held.
    auto item = [&](const std::string& path) {
      const bool folder = folders_.count(path) > 0;
      return Answer{200, R"({"id":")" + Id(path) + R"(","name":"n")" + (folder ? R"(,"folder":{"childCount":0})" : "") +
                             R"(,"@microsoft.graph.downloadUrl":"https://dl"})"};
    };
    if (s.method == "GET" && target.starts_with(drive + "root:/")) {
      // The 6 skips "root:/": "/v1.0/me/drive/root:/od/7/a" leaves "od/7/a".
      const std::string path = target.substr(drive.size() + 6);
      if (folders_.count(path) || files_.count(path)) return item(path);
      return Answer{404, R"({"error":{"code":"itemNotFound","message":"Item does not exist"}})"};
    }
    if (s.method == "POST" && target.ends_with("/children")) {
      std::string parent;
      if (target != drive + "root/children") {
        // Cuts the id out between "items/", 6 characters, and "/children", 9 characters:
        // "items/od~7/children" leaves "od~7", and the parent becomes "od/7/". For the drive's
        // root the parent stays empty.
        parent = PathOf(target.substr(drive.size() + 6, target.size() - drive.size() - 6 - 9)) + "/";
      }
      const std::string path = parent + NameIn(s.body);
      // Files and folders share one set of names, so either one blocks a new folder of the same
      // path.
      if (folders_.count(path) || files_.count(path)) {
        return Answer{409, R"({"error":{"code":"nameAlreadyExists","message":"Name already exists"}})"};
      }
      folders_.insert(path);
      return item(path);
    }
    if (s.method == "POST" && target.ends_with("/copy")) {
      // The copy is recorded but the tree is not changed, so a copied item cannot be looked up
      // afterwards. 202 is the answer for work accepted but not yet done.
      copies_.push_back(s.body);
      return Answer{202, ""};
    }
    if (s.method == "PATCH") {
      // Moves and renames leave the tree as it was too, which lets a test move the same item
      // several times.
      patches_.push_back(s.body);
      return Answer{200, R"({"id":"x","name":"n"})"};
    }
    if (s.method == "POST" && target.ends_with(":/createUploadSession")) {
      return Answer{200, R"({"uploadUrl":"https://upload.example/session-1"})"};
    }
    if (s.method == "PUT" && target.find("/content?") != std::string::npos) {
      // Keeps the decoded address and the body in one text, so a single comparison covers path,
      // conflict rule and content.
      puts_.push_back(target + " " + s.body);
      return Answer{201, R"({"id":"new","name":"n","size":1})"};
    }
    if (s.method == "POST" && target == "/v1.0/$batch") {
      batches_.push_back(s.body);
      return Answer{200, R"({"responses":[]})"};
    }
    // A request that fits no route fails, so a step that calls a wrong address shows up as an
    // error.
    return Answer{400, R"({"error":{"code":"x","message":"unexpected"}})"};
  }

  // Reads the row straight from the database, past the storage code; a missing row gives an empty
  // text.
  std::string ObjectOfRow11() {
    auto conn = db::Acquire();
    SQLite::Statement st(*conn, "SELECT object FROM karuv_files WHERE id=11");
    return st.executeStep() ? st.getColumn(0).getString() : "";
  }

  // Members are destroyed in reverse order, so the temporary directory outlives everything below
  // it, and graph_ goes before the mutex and the records its handler uses.
  testutil::TempWorkdir workdir_{"onedrive_writes"};
  std::mutex mu_;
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
  // An item's object is its real path: "od/7" for the drive's user, then the folder and the name,
  // without the date and random-looking prefix of the object stores.
  EXPECT_EQ(object, "od/7/a/新 建");
  EXPECT_TRUE(folders_.count("od/7/a/新 建"));
  // The same folder again is a conflict, and the service's own message is passed on.
  EXPECT_FALSE(CreateUploadFolder(be_, "/a", "新 建", &object, &err));
  EXPECT_EQ(err, "Name already exists");

  FileRow source;
  source.object = "od/7/a/x.txt";
  ASSERT_TRUE(InstantCopy(be_, source, "", "y.txt", &object, &err)) << err;
  // An empty path means the user's top folder, so the copy lands right below "od/7".
  EXPECT_EQ(object, "od/7/y.txt");
  ASSERT_EQ(copies_.size(), 1u);
  // Parsed values are compared, so the order of the keys in the request does not matter.
  EXPECT_EQ(boost::json::parse(copies_[0]),
            boost::json::parse(R"({"parentReference":{"path":"/drive/root:/od/7"},"name":"y.txt"})"));
  source.object = "od/7/gone.txt";
  EXPECT_FALSE(InstantCopy(be_, source, "", "y.txt", &object, &err));
  EXPECT_EQ(err, "秒传文件失败");

  // 4194305 is the first size above the relay limit, so the browser gets an upload session instead
  // of a relay.
  DirectUploadStart s = StartDirectUpload(be_, DirectUploadRequest{"pf", "/a", "big.iso", "4194305"}, kEnv);
  ASSERT_TRUE(s.err.empty()) << s.err;
  EXPECT_EQ(s.msg, "直传");
  EXPECT_EQ(s.authurl, "https://upload.example/session-1");
  EXPECT_EQ(s.callback, "http://h:3000/api/callback/onedrive/finish/" + s.fileid);
  const boost::json::object reply = ToJson(s);
  EXPECT_EQ(reply.at("authurl").as_string(), s.authurl);
  EXPECT_FALSE(reply.contains("partlist"));
  std::optional<PendingUpload> p = GetPendingUpload(s.fileid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->savepath, "od/7/a/big.iso");
  EXPECT_EQ(p->pfileid, "pf");
  EXPECT_EQ(p->userid, "7");
  ASSERT_TRUE(CompleteDirectUpload(be_, *p, {}, &object, &err));
  // No parts are passed: the object comes straight from the savepath noted at the start.
  EXPECT_EQ(object, "od/7/a/big.iso");
  DeletePendingUpload(s.fileid);

  ASSERT_TRUE(RelayOneDrive(be_, "od/7/a/small.txt", "tiny", &err)) << err;
  ASSERT_TRUE(EditorPut(be_, FileRow{.object = "od/7/a/x.txt"}, "edited", &err)) << err;
  ASSERT_EQ(puts_.size(), 2u);
  // A relayed new file is addressed by path with the rule "fail", so it cannot overwrite an
  // existing item. The editor addresses the item by its id with "replace", since overwriting is
  // its purpose.
  EXPECT_EQ(puts_[0], "/v1.0/me/drive/root:/od/7/a/small.txt:/content?@microsoft.graph.conflictBehavior=fail tiny");
  EXPECT_EQ(puts_[1], "/v1.0/me/drive/items/od~7~a~x.txt/content?@microsoft.graph.conflictBehavior=replace edited");
}

TEST_F(OneDriveWritesTest, SavedFoldersAndTheTrashAreMadeBeforeItemsArrive) {
  FileRow shared;
  shared.uid = "9";
  shared.name = "shared.jpg";
  shared.object = "od/9/shared.jpg";
  // Here the new row's name counts, because the object is the visible path; object stores build
  // the key from the source's name instead.
  const std::string object = SaveObject(be_, shared, "/saved/deep", "shared(1).jpg");
  EXPECT_EQ(object, "od/7/saved/deep/shared(1).jpg");
  std::string err;
  // Neither "saved" nor "deep" exists yet. The copy names its parent by path, so both have to be
  // created, outer one first, before it is asked for.
  ASSERT_TRUE(SaveCopy(be_, shared, "/saved/deep", "shared(1).jpg", object, &err)) << err;
  EXPECT_TRUE(folders_.count("od/7/saved"));
  EXPECT_TRUE(folders_.count("od/7/saved/deep"));
  ASSERT_EQ(copies_.size(), 1u);
  EXPECT_NE(copies_[0].find("/drive/root:/od/7/saved/deep"), std::string::npos);

  FileRow row;
  row.id = 11;
  row.uid = "7";
  row.path = "/a/x.txt";
  row.object = "od/7/a/x.txt";
  ASSERT_FALSE(folders_.count("od/7/trash"));
  std::string moved;
  ASSERT_TRUE(OneDriveMoveToTrash(be_, row, "x.txt", &moved, &err)) << err;
  EXPECT_TRUE(folders_.count("od/7/trash"));
  EXPECT_EQ(moved, "od/7/trash/x.txt");
  ASSERT_EQ(patches_.size(), 1u);
  // The move names its new parent by id, which is known only once the trash folder exists; hence
  // the folder is made first.
  EXPECT_EQ(boost::json::parse(patches_[0]),
            boost::json::parse(R"({"parentReference":{"id":"od~7~trash"},"name":"x.txt"})"));

  // A failed move hands back no new object.
  row.object = "od/7/a/gone.txt";
  moved = "as it was";
  EXPECT_FALSE(OneDriveMove(be_, row, "/src", "gone.txt", &moved, &err));
  EXPECT_EQ(moved, "as it was");
  row.object = "od/7/a/x.txt";
  // The target folder "/src" is already in the tree. Only the row's object decides which item
  // moves, so it was set back to an existing file.
  ASSERT_TRUE(OneDriveMove(be_, row, "/src", "x(1).txt", &moved, &err)) << err;
  EXPECT_EQ(moved, "od/7/src/x(1).txt");
  ASSERT_TRUE(OneDriveRename(be_, row, "z.txt", &moved, &err)) << err;
  // A rename keeps the folder and changes the last part of the path. Its request carries only the
  // name and no parent.
  EXPECT_EQ(moved, "od/7/a/z.txt");
  // The row itself is the catalogue's to write.
  EXPECT_EQ(ObjectOfRow11(), "od/7/a/x.txt");
  EXPECT_EQ(patches_.back(), R"({"name":"z.txt"})");
}

TEST_F(OneDriveWritesTest, TransfersAndDeletions) {
  std::string object;
  std::string err;
  ASSERT_TRUE(TransferFolder(be_, "", "b", &object, &err)) << err;
  EXPECT_EQ(object, "od/7/b");
  { std::ofstream("c.txt") << "CCC"; }
  // The size given is that of the file, 3 bytes. The put goes into folder "b", which the step
  // before created.
  ASSERT_TRUE(TransferPut(be_, "c.txt", "/b", "c.txt", 3, nullptr, &object, &err)) << err;
  EXPECT_EQ(object, "od/7/b/c.txt");
  EXPECT_EQ(puts_.back(), "/v1.0/me/drive/root:/od/7/b/c.txt:/content?@microsoft.graph.conflictBehavior=fail CCC");
  // A local file that cannot be read fails the transfer instead of uploading an empty item.
  EXPECT_FALSE(TransferPut(be_, "no-such-file", "/b", "d.txt", 3, nullptr, &object, &err));

  FileRow a;
  a.type = "folder";
  a.object = "od/7/a";
  FileRow below;
  below.object = "od/7/a/x.txt";
  // Deleting a OneDrive folder removes what is in it, so the file below needs no request of its
  // own; object stores need one key per file.
  DeleteForGood(be_, {a}, {below});
  ASSERT_EQ(batches_.size(), 1u);
  const boost::json::value body = boost::json::parse(batches_[0]);
  ASSERT_EQ(body.at("requests").as_array().size(), 1u);  // the folder takes its content with it
  EXPECT_EQ(body.at("requests").as_array()[0].at("method").as_string(), "DELETE");
  DeleteForGood(be_, {}, {});
  EXPECT_EQ(batches_.size(), 1u);
}

TEST_F(OneDriveWritesTest, RefusalsAnswerTheStepsTextOrTheServicesMessage) {
  std::string object = "untouched";
  std::string err;
  // Steps that answer texts of their own.
  const DirectUploadStart start =
      StartDirectUpload(be_, DirectUploadRequest{"pf", "/a", "denied.iso", "4194305"}, kEnv);
  // Even with an error from the service, the start answers its own fixed text, and the reply holds
  // nothing but status and message.
  EXPECT_EQ(start.err, "生成上传错误");
  EXPECT_EQ(ToJson(start), (boost::json::object{{"status", -1}, {"msg", "生成上传错误"}}));
  EXPECT_FALSE(EditorPut(be_, FileRow{.object = "od/7/a/denied.txt"}, "x", &err));
  EXPECT_EQ(err, "上传文件错误");
  FileRow source;
  source.object = "od/7/a/denied.txt";
  EXPECT_FALSE(InstantCopy(be_, source, "", "y.txt", &object, &err));
  EXPECT_EQ(err, "秒传文件失败");
  EXPECT_EQ(object, "untouched");

  // Steps whose callers answer or print the service's own message.
  auto refused = [&](bool ok, const char* step) {
    EXPECT_FALSE(ok) << step;
    EXPECT_EQ(err, "Access denied") << step;
    err.clear();
  };
  refused(CreateUploadFolder(be_, "/a", "denied", &object, &err), "folder");
  EXPECT_FALSE(folders_.count("od/7/a/denied"));
  refused(RelayOneDrive(be_, "od/7/a/denied.txt", "tiny", &err), "relay");
  refused(TransferFolder(be_, "", "denied", &object, &err), "transfer folder");
  { std::ofstream("c.txt") << "CCC"; }
  refused(TransferPut(be_, "c.txt", "/a", "denied.txt", 3, nullptr, &object, &err), "transfer");
  FileRow shared;
  shared.uid = "9";
  shared.name = "denied.jpg";
  shared.object = "od/9/denied.jpg";
  // Here the refusal meets the copy for a save: folder "/a" exists, but both the source and the
  // new name contain "denied".
  refused(SaveCopy(be_, shared, "/a", "denied.jpg", "od/7/a/denied.jpg", &err), "save");

  // A refused rename or move hands back no new object.
  FileRow row;
  row.id = 11;
  row.uid = "7";
  row.path = "/a/x.txt";
  row.object = "od/7/a/x.txt";
  std::string moved = "as it was";
  refused(OneDriveRename(be_, row, "denied.txt", &moved, &err), "rename");
  // The item itself is fine; the refused name is that of the target folder, so the move must stop
  // without patching the item.
  refused(OneDriveMove(be_, row, "/denied", "x.txt", &moved, &err), "move");
  EXPECT_EQ(moved, "as it was");
  EXPECT_EQ(ObjectOfRow11(), "od/7/a/x.txt");
  EXPECT_TRUE(patches_.empty());

  FileRow gone;
  gone.object = "od/7/denied";
  ::testing::internal::CaptureStdout();
  // A deletion that fails must leave a trace on the console with both the service's message and
  // the path concerned.
  DeleteForGood(be_, {gone}, {});
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Access denied"), std::string::npos) << console;
  EXPECT_NE(console.find("od/7/denied"), std::string::npos) << console;
}

}  // namespace
}  // namespace karuv::storage
