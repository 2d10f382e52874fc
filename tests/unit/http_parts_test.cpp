/*
 * Unit tests for the HTTP building blocks, calling each one directly and mostly through tables of
 * inputs and expected results. Requests are built in memory by MakeRequest; router tests run the
 * matched handler to learn which route won, and file tests inspect the Reply without sending it.
 * Two groups touch the disk: the cross-origin test writes conf/setting.json under its working
 * directory, and FileServerTest creates a 16-byte temporary file for each test. The embedded-file
 * tests decompress the built-in copies with zlib, and with Brotli too when KARUV_TEST_BROTLI is
 * defined, and compare them with the plain bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef KARUV_TEST_BROTLI
#include <brotli/decode.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/cors.h"
#include "http/embedded.h"
#include "http/file_server.h"
#include "http/request.h"
#include "http/router.h"
#include "http/template.h"

#include "temp_workdir.h"

namespace karuv::http {
namespace {

Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

// Puts the route's name in the body, so a test can tell which route matched by running its
// handler.
Reply Named(std::string name) {
  Reply r;
  r.body = std::move(name);
  return r;
}

// A parameter needs at least one character, so "/p/" and "/p//x" match nothing. A catch-all value
// keeps its leading slash: "/front/" gives "/", while "/front" does not match at all. Any() covers
// TRACE and HEAD here but not PROPFIND.
TEST(RouterTest, MatchesStaticParamsAndCatchAll) {
  Router router;
  // The handler captures its own copy of the name, because the lambda's parameter is gone by the
  // time the handler runs.
  auto route = [](std::string name) { return Route{{}, [name](Request&) { return Named(name); }, false}; };
  router.Add("GET", "/p/:shareid", route("share"));
  router.Add("GET", "/p/:shareid/:name", route("share-name"));
  router.Add("GET", "/api/file/list", route("list"));
  router.Add("GET", "/api/:x/list", route("param-list"));
  router.Add("GET", "/front/*filepath", route("front"));
  router.Add("POST", "/api/file/list", route("post-list"));
  router.Any("/webdav/*path", route("dav"));

  struct Case {
    const char* method;
    const char* path;
    const char* want;  // nullptr: no match
    std::vector<std::pair<std::string, std::string>> params;
  };
  const Case cases[] = {
      {"GET", "/p/abc", "share", {{"shareid", "abc"}}},
      {"GET", "/p/abc/a b.txt", "share-name", {{"shareid", "abc"}, {"name", "a b.txt"}}},
      {"GET", "/p/", nullptr, {}},
      {"GET", "/p//x", nullptr, {}},
      {"GET", "/api/file/list", "list", {}},  // static wins over the parameter
      {"GET", "/api/lib/list", "param-list", {{"x", "lib"}}},
      {"POST", "/api/file/list", "post-list", {}},
      {"PUT", "/api/file/list", nullptr, {}},
      {"GET", "/front/", "front", {{"filepath", "/"}}},
      {"GET", "/front/assets/a/b.js", "front", {{"filepath", "/assets/a/b.js"}}},
      {"GET", "/front", nullptr, {}},
      {"TRACE", "/webdav/x/y/", "dav", {{"path", "/x/y/"}}},
      {"PROPFIND", "/webdav/x", nullptr, {}},
      // HEAD takes the GET route where the path has no HEAD route of its own.
      {"HEAD", "/p/abc/n", "share-name", {{"shareid", "abc"}, {"name", "n"}}},
      {"HEAD", "/api/file/list", "list", {}},
      {"HEAD", "/webdav/x", "dav", {{"path", "/x"}}},
      {"HEAD", "/p/", nullptr, {}},
      {"OPTIONS", "/p/abc", nullptr, {}},
  };
  for (const auto& c : cases) {
    // A fresh vector for each case, so captures from an earlier path can't make a later comparison
    // pass.
    std::vector<std::pair<std::string, std::string>> params;
    const Route* r = router.Match(c.method, c.path, &params);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    if (!c.want) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    // ASSERT ends the test here; with EXPECT the next lines would follow a null pointer.
    ASSERT_NE(r, nullptr);
    // The handler takes a non-const reference, so it needs a named request; the test handlers
    // ignore its contents.
    Request req;
    EXPECT_EQ(r->handler(req).body, c.want);
    EXPECT_EQ(params, c.params);
  }
}

// The fix offers the path with its last slash removed or added, but only if the same method has a
// route there. "/api/file/list/" is fixed for POST and not for GET, and "/front" gains the slash
// that the catch-all needs.
TEST(RouterTest, TrailingSlashFixOnlyForSameMethod) {
  Router router;
  Route r{{}, [](Request&) { return Reply{}; }, false};
  router.Add("GET", "/api/file/getusedcapacity", r);
  router.Add("POST", "/api/file/list", r);
  router.Add("GET", "/front/*filepath", r);
  EXPECT_EQ(router.TrailingSlashFix("GET", "/api/file/getusedcapacity/"), "/api/file/getusedcapacity");
  EXPECT_EQ(router.TrailingSlashFix("POST", "/api/file/list/"), "/api/file/list");
  EXPECT_EQ(router.TrailingSlashFix("GET", "/api/file/list/"), std::nullopt);
  EXPECT_EQ(router.TrailingSlashFix("GET", "/front"), "/front/");
  EXPECT_EQ(router.TrailingSlashFix("GET", "/"), std::nullopt);
}

TEST(RequestTest, QueryCookieAndDomain) {
  // "a" occurs twice and the first value wins. In a query "+" means a blank, so a real plus sign
  // has to come as %2B. The malformed last pair must not disturb the ones before it.
  Request r = MakeRequest("GET", "/x", "a=1&b=%E4%B8%AD+x&a=2&token=t%2Bk&bad=%zz");
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("b"), "中 x");
  EXPECT_EQ(r.Query("token"), "t+k");
  // A missing parameter reads as an empty string, so only HasQuery can tell it from one that is
  // present but empty.
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_TRUE(r.HasQuery("a"));
  EXPECT_FALSE(r.HasQuery("c"));
  // Cookie values are percent-decoded and lose their surrounding quotes. Unlike a query parameter,
  // an absent cookie is nullopt.
  r.headers.set("Cookie", "x=1; token=abc%3D%3D; y=\"q\"");
  EXPECT_EQ(r.Cookie("token"), "abc==");
  EXPECT_EQ(r.Cookie("y"), "q");
  EXPECT_EQ(r.Cookie("z"), std::nullopt);

  // Host keeps its port in the result. The scheme is http until X-Forwarded-Proto names another.
  r.headers.set("Host", "pan.example:8443");
  EXPECT_EQ(GetDomainURL(r), "http://pan.example:8443");
  r.headers.set("X-Forwarded-Proto", "https");
  EXPECT_EQ(GetDomainURL(r), "https://pan.example:8443");
}

// A raw line break would end the header line and let the rest pass as a header of its own. CR and
// LF each turn into one blank, in names as well as values, which is why "\r\n" leaves two.
TEST(RequestTest, HeaderValuesNeverCarryLineBreaks) {
  Reply r;
  r.SetHeader("Location", "/a\r\nSet-Cookie: x=1");
  r.SetHeader("X-Name\n", "v");
  EXPECT_EQ(r.headers[0].second, "/a  Set-Cookie: x=1");
  EXPECT_EQ(r.headers[1].first, "X-Name ");
  // Names compare without regard to case, so this replaces "Location" in its old position and the
  // count stays at two.
  r.SetHeader("location", "/b");
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].second, "/b");
}

TEST(PercentDecodeTest, Cases) {
  std::string out;
  // With false as the second argument "+" stays a plus sign, as it should in a path; only %XX
  // sequences are decoded.
  EXPECT_TRUE(PercentDecode("/a%20b/%E4%B8%AD", false, &out));
  EXPECT_EQ(out, "/a b/中");
  EXPECT_TRUE(PercentDecode("a+b", false, &out));
  EXPECT_EQ(out, "a+b");
  // An escape cut short or with a non-hex digit makes the whole call fail.
  EXPECT_FALSE(PercentDecode("%2", false, &out));
  EXPECT_FALSE(PercentDecode("%g0", false, &out));
  // The slash is kept as the path separator, while "#" and "?" are escaped because they would end
  // the path. Text beyond ASCII is escaped byte by byte in UTF-8.
  EXPECT_EQ(PathEscape("/a b/中#?"), "/a%20b/%E4%B8%AD%23%3F");
}

TEST(TemplateTest, EscapesForTheirPlace) {
  Template t;
  std::string err;
  ASSERT_TRUE(
      t.Parse("<title>{{title}}</title><input value=\"{{ icp }}\"><script>var u=\"{{js user.ID}}\";</script>", &err));
  // Values are looked up by the placeholder's whole text, so "user.ID" is one flat key. Blanks
  // just inside the braces don't count, as "{{ icp }}" shows.
  std::string out = t.Render({{"title", "<b>&\"'"}, {"icp", "\"><script>"}, {"user.ID", "\";alert(1)//</script>\n"}});
  EXPECT_EQ(out,
            "<title>&lt;b&gt;&amp;&#34;&#39;</title><input value=\"&#34;&gt;&lt;script&gt;\">"
            "<script>var u=\"\\u0022;alert(1)//\\u003C/script\\u003E\\u000A\";</script>");
  // A name without a value renders as nothing and is no error.
  EXPECT_EQ(t.Render({}), "<title></title><input value=\"\"><script>var u=\"\";</script>");
  EXPECT_FALSE(t.Parse("{{title", &err));
  EXPECT_FALSE(t.Parse("{{ }}", &err));
}

// ApplyCors returns nothing when the request may go on, and a finished reply when it must stop
// there. Headers for the reply that follows later are gathered in extra.
TEST(CorsTest, OriginRules) {
  // Must come before the conf directory is made: the settings file is written by a relative path.
  testutil::TempWorkdir workdir("cors");
  std::filesystem::create_directory("conf");
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before the next ApplyCors call.
  const auto settings = [](const char* text) { std::ofstream("conf/setting.json", std::ios::trunc) << text; };
  settings(R"({"port":"3030"})");
  std::vector<std::pair<std::string, std::string>> extra;
  Request r = MakeRequest("GET", "/api/bing");
  r.headers.set("Host", "127.0.0.1:3030");
  EXPECT_FALSE(ApplyCors(r, &extra));
  EXPECT_TRUE(extra.empty());

  r.headers.set("Origin", "http://127.0.0.1:3030");  // same origin
  EXPECT_FALSE(ApplyCors(r, &extra));
  EXPECT_TRUE(extra.empty());

  // Another port on the same machine is a foreign origin too. Browsers send the text "null" for
  // origins they won't name, such as sandboxed pages.
  for (const char* foreign : {"http://evil.example", "http://192.168.1.1:3000", "http://localhost:5000", "null"}) {
    r.headers.set("Origin", foreign);
    auto refusal = ApplyCors(r, &extra);
    ASSERT_TRUE(refusal) << foreign;
    EXPECT_EQ(refusal->status, 403u);
    EXPECT_TRUE(refusal->body.empty());
  }

  // A development origin only while the settings name it.
  r.headers.set("Origin", "http://localhost:3000");
  ASSERT_TRUE(ApplyCors(r, &extra));
  // The list is separated by commas, and a blank after the comma is allowed. The same origin was
  // refused just above, so the changed file must take effect on the next call.
  settings(R"({"dev_origins":"http://127.0.0.1:3000, http://localhost:3000"})");
  EXPECT_FALSE(ApplyCors(r, &extra));
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "http://localhost:3000"}));

  r.method = "OPTIONS";
  // A preflight from an allowed origin is answered at once with 204, so here a returned reply is
  // not a refusal.
  auto pre = ApplyCors(r, &extra);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204u);
  int vary = 0;
  // Adds one for each header named exactly "Vary"; the three are separate entries, not one joined
  // value.
  for (auto& [k, v] : pre->headers) vary += k == "Vary";
  EXPECT_EQ(vary, 3);
}

// Serves a 16-byte file whose characters are the hex digits of their own offsets, so a range can
// be checked by eye: bytes 4-5 are "45".
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/karuv_fs_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Set before the write is checked, so TearDown removes the file even when SetUp stops at the
    // next assertion.
    path_ = tmpl;
    ASSERT_EQ(write(fd, "0123456789abcdef", 16), 16);
    close(fd);
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Opens the file anew on each call, since the descriptor is passed on to ServeFd and not closed
  // here. Size and modification time come from fstat, as the conditional headers are judged
  // against them.
  Reply Get(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
    Request r = MakeRequest(method, "/f");
    for (auto& [k, v] : headers) r.headers.set(k, v);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return ServeFd(r, fd, static_cast<uint64_t>(st.st_size), st.st_mtime, "text/plain");
  }
  // Returns an empty string for a missing header, which the table below uses for replies that must
  // have no Content-Range.
  static std::string HeaderOf(const Reply& r, std::string_view name) {
    for (auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  std::string path_;
};

TEST_F(FileServerTest, RangesAndConditionals) {
  struct Case {
    const char* range;
    unsigned status;
    uint64_t offset, length;
    const char* content_range;
  };
  // Ends past the file are clipped: "bytes=10-100" gives offset 10 and 16 - 10 = 6 bytes. A suffix
  // counts from the end, so "bytes=-3" starts at 13. Numbers too large for 64 bits act as very
  // large ones: clipped as an end or suffix, 416 as a start. Two ranges asking for 20 bytes of 16
  // get the whole file, and an unknown unit is ignored.
  const Case cases[] = {
      {"", 200, 0, 16, ""},
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/16"},
      {"bytes=5-", 206, 5, 11, "bytes 5-15/16"},
      {"bytes=-3", 206, 13, 3, "bytes 13-15/16"},
      {"bytes=10-100", 206, 10, 6, "bytes 10-15/16"},
      {"bytes=-100", 206, 0, 16, "bytes 0-15/16"},
      {"bytes=0-9,0-9", 200, 0, 16, ""},
      {"bytes=16-", 416, 0, 0, "bytes */16"},
      {"bytes=9-3", 416, 0, 0, "bytes */16"},
      {"bytes=10-99999999999999999999", 206, 10, 6, "bytes 10-15/16"},
      {"bytes=-99999999999999999999", 206, 0, 16, "bytes 0-15/16"},
      {"bytes=99999999999999999999-", 416, 0, 0, "bytes */16"},
      {"Bytes=0-9", 206, 0, 10, "bytes 0-9/16"},
      {"items=0-1", 200, 0, 16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // An empty range in the table means no Range header at all, not an empty one.
    Reply r = Get(c.range[0] ? std::vector<std::pair<std::string, std::string>>{{"Range", c.range}}
                             : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(HeaderOf(r, "Content-Range"), c.content_range);
    // A 416 reply has no file part to compare; the zeros in those rows are only fillers.
    if (c.status != 416) {
      ASSERT_TRUE(r.file);
      EXPECT_EQ(r.file->offset, c.offset);
      EXPECT_EQ(r.file->length, c.length);
    }
  }

  // Several ranges: one multipart/byteranges body.
  Reply parts = Get({{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(parts.status, 206u);
  // The parts are put together in the body, so no file slice is attached.
  EXPECT_FALSE(parts.file);
  const std::string type = HeaderOf(parts, "Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
  // The boundary is read from the reply, so the test doesn't depend on its value. The first "=" is
  // the right one because the prefix was checked just above.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(parts.body,
            "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/16\r\n\r\n01\r\n--" + boundary +
                "\r\nContent-Type: text/plain\r\nContent-Range: bytes 4-5/16\r\n\r\n45\r\n--" + boundary + "--\r\n");

  Reply plain = Get({});
  std::string last_modified = HeaderOf(plain, "Last-Modified");
  ASSERT_FALSE(last_modified.empty());
  // st_mtime counts whole seconds, as HTTP dates do, so a date sent back unchanged compares as
  // equal.
  EXPECT_EQ(Get({{"If-Modified-Since", last_modified}}).status, 304u);
  EXPECT_EQ(Get({{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}}).status, 200u);
  // A date later than the clock is ignored.
  EXPECT_EQ(Get({{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}).status, 200u);
  EXPECT_EQ(Get({{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}}).status, 412u);
  // If-Range with an older date sends the whole file.
  EXPECT_EQ(Get({{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:01 GMT"}}).status, 200u);
  // With a matching date the range is honoured.
  EXPECT_EQ(Get({{"Range", "bytes=0-1"}, {"If-Range", last_modified}}).status, 206u);
}

// Quotes and backslashes get a backslash, CR and LF each become a blank, and other control
// characters are dropped. UTF-8 passes through as it is. The name with a NUL needs its length of
// 13 given, or the string would end after "nul".
TEST(FileServerNames, ContentDisposition) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "attachment;filename=\"a.txt\""},
      {"a b.txt", "attachment;filename=\"a b.txt\""},
      {"say \"hi\".txt", "attachment;filename=\"say \\\"hi\\\".txt\""},
      {"c:\\x.txt", "attachment;filename=\"c:\\\\x.txt\""},
      {"two\r\nlines", "attachment;filename=\"two  lines\""},
      {std::string("nul\0tab\t\x7f.txt", 13), "attachment;filename=\"nultab.txt\""},
      {"报告.txt", "attachment;filename=\"报告.txt\""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentDisposition(name), want) << name;
}

TEST(FileServerNames, Sniffing) {
  using namespace std::string_literals;
  // The s suffix keeps bytes after a NUL. "<a" must be followed by a tag's end or a blank, so
  // "<ab" is plain text. The MP4 literal is split after \x18 because the "f" of "ftyp" would
  // otherwise be read as another hex digit; 0x18 is 24, the length of the whole box. One NUL among
  // text makes it binary.
  const std::pair<std::string, std::string> cases[] = {
      {"  <!doctype html><p>"s, "text/html; charset=utf-8"},
      {"<HTML>"s, "text/html; charset=utf-8"},
      {"<a href=x>"s, "text/html; charset=utf-8"},
      {"<ab"s, "text/plain; charset=utf-8"},
      {"<?xml version"s, "text/xml; charset=utf-8"},
      {"%PDF-1.7"s, "application/pdf"},
      {"\x89PNG\r\n\x1a\nxxxx"s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"GIF89a.."s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"ID3\x04"s, "audio/mpeg"},
      {"PK\x03\x04"s, "application/zip"},
      {"\xef\xbb\xbfhello"s, "text/plain; charset=utf-8"},
      {"plain words\n"s, "text/plain; charset=utf-8"},
      {"bin\0ary"s, "application/octet-stream"},
      {""s, "text/plain; charset=utf-8"},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(SniffContentType(head), want) << head;
}

// HTTP has three date forms and all must parse to the same second, including the two-digit year
// and the day padded with a blank. Text that is no date gives -1.
TEST(FileServerDates, RoundTrip) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHttpDate("yesterday"), -1);
}

TEST(EmbeddedTest, BuiltInFrontEndIsThere) {
  for (const char* name :
       {"assets/index.html", "assets/officeview.html", "assets/officeshareview.html", "assets/favicon.ico"}) {
    const EmbeddedFile* f = FindEmbedded(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_GT(f->size, 0u);
  }
  // Lookup is by full file name; a directory such as "assets" is not an entry.
  EXPECT_EQ(FindEmbedded("assets/nothing.js"), nullptr);
  EXPECT_EQ(FindEmbedded("assets"), nullptr);
}

// Unpacks a whole gzip stream. Failures return a marker text in place of data, so the caller's
// comparison with the file fails.
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window, 32 KiB, and adding 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<no inflate>";
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Each round refills the same 64 KiB buffer and appends only what was written. Truncated input
  // ends the loop too: without progress inflate returns Z_BUF_ERROR, not Z_OK.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // zlib reports the stream's end only after its checksum matches; the second condition rejects
  // bytes left over behind it.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<broken gzip>";
}

// Every built-in file, however many the front-end's build splits into: each
// compressed copy gives back the file's bytes, and the scripts and style
// sheets have copies.
TEST(EmbeddedTest, CompressedCopiesAreTheFiles) {
  size_t scripts = 0;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (!f.data) continue;
    const std::string_view name(f.name), identity(f.data, f.size);
    const bool text = name.ends_with(".js") || name.ends_with(".css") || name.ends_with(".html");
    if (name.ends_with(".js")) ++scripts;
    // Small files may go without a copy; larger text files must have one.
    if (text && f.size > 1024) {
      EXPECT_NE(f.gzip, nullptr) << name;
    }
    if (f.gzip) {
      EXPECT_LT(f.gzip_size, f.size) << name;
      EXPECT_EQ(Gunzip(std::string_view(f.gzip, f.gzip_size)), identity) << name;
    }
#ifdef KARUV_TEST_BROTLI
    if (text && f.size > 1024) {
      EXPECT_NE(f.brotli, nullptr) << name;
    }
    if (f.brotli) {
      // One byte more than the file, so a copy that decodes to a longer text is noticed and not
      // cut to fit.
      std::string out(f.size + 1, '\0');
      // Goes in as the room available and comes back as the number of bytes decoded.
      size_t n = out.size();
      ASSERT_EQ(BrotliDecoderDecompress(f.brotli_size, reinterpret_cast<const uint8_t*>(f.brotli), &n,
                                        reinterpret_cast<uint8_t*>(out.data())),
                BROTLI_DECODER_RESULT_SUCCESS)
          << name;
      out.resize(n);
      EXPECT_EQ(out, identity) << name;
    }
#endif
  }
  // Also keeps the test from passing on an empty or nearly empty table.
  EXPECT_GT(scripts, 10u) << "the front-end is split by screen";
}

// Weights are the q value times 1000, so q=0.3 gives 300. A coding's own entry beats "*" wherever
// it stands, even with q=0. An entry with an invalid q is dropped as if it weren't there:
// "gzip;q=abc" gives 0, yet with "*" added it gives 1000.
TEST(EmbeddedTest, CodingWeights) {
  const struct {
    const char* header;
    const char* coding;
    int weight;
  } cases[] = {
      {"", "gzip", 0},
      {"gzip", "gzip", 1000},
      {"GZip", "gzip", 1000},
      {"x-gzip", "gzip", 1000},
      {"gzip, deflate, br, zstd", "br", 1000},
      {"deflate", "gzip", 0},
      {"gzip;q=0", "gzip", 0},
      {"gzip; q=0.000", "gzip", 0},
      {"gzip;Q=0.5", "gzip", 500},
      {"gzip;q=1.000", "gzip", 1000},
      {"gzip;q=0.001", "gzip", 1},
      {"*", "br", 1000},
      {"*;q=0", "gzip", 0},
      {"br;q=0, *", "br", 0},
      {"*;q=0, gzip", "gzip", 1000},
      {"*;q=0.3, gzip;q=0.8", "br", 300},
      {"identity", "gzip", 0},
      {"gzip;q=2", "gzip", 0},
      {"gzip;q=abc", "gzip", 0},
      {"gzip;q=abc, *", "gzip", 1000},
      {"gzip;level=9", "gzip", 1000},
      {" , gzip ;  q=0.7 ,", "gzip", 700},
  };
  for (const auto& c : cases) EXPECT_EQ(CodingWeight(c.header, c.coding), c.weight) << c.header << " / " << c.coding;
}

}  // namespace
}  // namespace karuv::http
