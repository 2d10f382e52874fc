// Text helpers, the fixed tables and the console log.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "core/text.h"

namespace karuv::core {
namespace {

// Matching ignores letter case (JPG, Heic, MKV) but needs the whole extension: a leading dot or a
// trailing space makes it unknown. Whatever has no entry, the empty text included, is "others" and
// not an error.
TEST(CoreTablesTest, Categories) {
  struct Case {
    const char* ext;
    const char* want;
  };
  // The "int" row is the plain counterpart of the U+0130 row further down: once that letter is
  // lower-cased to i the text reads "int" and lands in "doc". "ini" beside it shows that one
  // differing letter falls back to "others".
  const Case cases[] = {
      {"jpg", "images"},
      {"JPG", "images"},
      {"Heic", "images"},
      {"ico", "images"},
      {"icon", "images"},
      {"ogg", "video"},
      {"3gp", "video"},
      {"MKV", "video"},
      {"m4p", "audio"},
      {"wave", "audio"},
      {"int", "doc"},
      {"ini", "others"},
      {"pdf", "doc"},
      {"c", "doc"},
      {"pptx", "doc"},
      {"", "others"},
      {"zip", "others"},
      {".jpg", "others"},
      {"jpg ", "others"},
      // Unicode lower-casing reaches ASCII from these two.
      {"\xc4\xb0nt", "doc"},        // U+0130
      {"m\xe2\x84\xaav", "video"},  // KELVIN SIGN
  };
  for (const auto& c : cases) EXPECT_EQ(GetCategory(c.ext), c.want) << c.ext;
}

// Unlike the categories, this lookup is case-sensitive: "jpg" gives image/jpeg, "JPG" the
// octet-stream default. An extension can have a category and still no type of its own, as "tif"
// and "docx" do here.
TEST(CoreTablesTest, ContentTypes) {
  struct Case {
    const char* ext;
    const char* want;
  };
  const Case cases[] = {
      {"jpg", "image/jpeg"},
      {"jpe", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mp3"},
      {"mp4", "video/mp4"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"flv", "video/x-flv"},
      {"tif", "application/octet-stream"},
      {"JPG", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"docx", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetContentType(c.ext), c.want) << c.ext;
}

// The vector comparison fixes the order as well as the members. The list is narrower than the
// "images" category: "ico" and "heic" are images there but not cover images here, and case
// matters.
TEST(CoreTablesTest, CoverImageExtensions) {
  EXPECT_EQ(GetImageExt(),
            (std::vector<std::string>{"gif", "png", "jpeg", "bmp", "webp", "tif", "icon", "jpg", "svg"}));
  EXPECT_TRUE(IsCoverImageExt("icon"));
  EXPECT_FALSE(IsCoverImageExt("ico"));
  EXPECT_FALSE(IsCoverImageExt("heic"));
  EXPECT_FALSE(IsCoverImageExt("JPG"));
}

// One U+FFFD stands for each bad byte, not for each broken sequence: the cut-off e2 82 gives two,
// the surrogate ed a0 80 three, and f4 90 80 80, which lies above U+10FFFF, four.
TEST(CoreTextTest, ValidUtf8ReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xef\xbf\xbd";
  // The literal is split after \xff because a hex escape takes every hex digit that follows, so an
  // adjoining b would become part of it. The NUL row passes its length, since a string built from
  // a bare "\0" would be empty.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xe6\x96\x87", "\xe6\x96\x87"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xc0\x80", r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xf0\x9f\x98", r + r + r},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want) << c.in;
}

// Both ends of the 64-bit range are accepted and one step beyond either gives nullopt, not a
// clamped value. Leading zeros do not switch the base: "007" is 7.
TEST(CoreTextTest, ParseIntAcceptsWholeSignedDecimalsOnly) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"3030", 3030},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(CoreTextTest, SplitTrimLowerInArray) {
  // Split returns one field more than there are separators: no comma gives one field, even for
  // empty text, and the three commas of "a,,b," give four, the last one empty.
  EXPECT_EQ(Split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(Split("abc", ','), std::vector<std::string>{"abc"});
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("   "), "");
  // Only ASCII letters change here; the two bytes of U+00C9 come back as they went in, unlike the
  // lower-casing behind GetCategory, which reaches beyond ASCII.
  EXPECT_EQ(ToLower("AbC\xc3\x89z"), "abc\xc3\x89z");
  const std::vector<std::string> list = {"admin", "Root"};
  EXPECT_TRUE(InArray(list, "admin"));
  EXPECT_FALSE(InArray(list, "root"));
  EXPECT_FALSE(InArray({}, ""));
}

// "YYYY/MM/DD hh:mm:ss " followed by `text` and a line feed.
bool IsLoggedLine(std::string_view line, std::string_view text) {
  // A d stands for one digit, and any other character must match itself. The shape is 20
  // characters long, its closing space included.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // Testing the size first keeps the indexing, back() and substr below within the line. For
  // "hello" it must be 20 + 5 + 1 = 26 bytes.
  if (line.size() != kShape.size() + text.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kShape.size(), text.size()) == text;
}

TEST(CoreLogTest, LoggedLinesCarryLocalTime) {
  // The stamp reads the product's clock; the year is that of a reading on
  // either side of the lines, so a run across New Year passes too.
  const auto year_at = [](int64_t at) {
    const time_t t = static_cast<time_t>(at);
    struct tm local;
    ::localtime_r(&t, &local);
    char year[8];
    std::strftime(year, sizeof year, "%Y/", &local);
    return std::string(year);
  };
  const std::string first_year = year_at(UnixNow());
  testing::internal::CaptureStdout();
  LogLine("hello");
  LogLine("already ended\n");
  PrintLine("plain");
  const std::string out = testing::internal::GetCapturedStdout();
  // Each of the three lines ends in a line feed, so Split yields a fourth, empty field. A second
  // line feed after "already ended\n" would give a fifth field and fail the count.
  const std::vector<std::string> lines = Split(out, '\n');
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_TRUE(IsLoggedLine(lines[0] + "\n", "hello")) << out;
  EXPECT_TRUE(IsLoggedLine(lines[1] + "\n", "already ended")) << out;
  EXPECT_EQ(lines[2], "plain");
  EXPECT_EQ(lines[3], "");

  const std::string last_year = year_at(UnixNow());
  EXPECT_TRUE(out.substr(0, 5) == first_year || out.substr(0, 5) == last_year) << out;

  testing::internal::CaptureStderr();
  LogErrorLine("to stderr");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsLoggedLine(err, "to stderr")) << err;
}

TEST(CoreLogTest, LinesFromThreadsNeverInterleave) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread writes a letter of its own, 'a' to 'h', so a line holding bytes of two threads
      // shows up as a change of letter.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) LogLine(body);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    // The 20 characters of the time stamp plus the body. A line torn apart or run into another one
    // would have a different length.
    ASSERT_EQ(line.size(), 20u + 3000u);
    const std::string body = line.substr(20);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "mixed line";
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

// The suite name ends in DeathTest, which makes googletest run it ahead of the other suites and so
// before the threads of the test above exist. The anchors in the pattern allow nothing else on
// stderr.
TEST(CoreLogDeathTest, FatalLogsOnStderrAndExitsWithOne) {
  EXPECT_EXIT(Fatal("cannot go on"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot go on\n$");
}

}  // namespace
}  // namespace karuv::core

namespace karuv::core {
namespace {

// Bytes are encoded, not characters: the one character of the fourth row becomes three escapes.
// The slash survives only where the second argument names it, and the view with length 3 carries a
// NUL through as %00.
TEST(CoreText, PercentEncodeKeepsLettersDigitsAndTheGivenBytesOnly) {
  struct Case {
    std::string_view text, keep, want;
  } cases[] = {
      {"a b/c.txt", "-_.~", "a%20b%2Fc.txt"},
      {"a b/c.txt", "-_.~/", "a%20b/c.txt"},
      {std::string_view("x\0y", 3), "", "x%00y"},
      {"中", "", "%E4%B8%AD"},
      {"#%+?", "+", "%23%25+%3F"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep), c.want) << c.text;
}

}  // namespace
}  // namespace karuv::core
