// The maker that upload completions start: what it writes for each width,
// that it writes nothing twice, and its refusals.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "db/database.h"
#include "temp_workdir.h"
#include "thumbs/thumbs.h"

namespace karuv::transfer {
namespace {

namespace fs = std::filesystem;

// A grey JPEG of that size written by libvips.
std::string WriteJpeg(const std::string& name, int w, int h) {
  VipsImage* black = nullptr;
  VipsImage* grey = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  // Computes pixel * 1.0 + 128, which turns the black image into mid grey. The "uchar" option
  // keeps the result at 8 bits; without it the operation gives floating-point pixels.
  EXPECT_EQ(vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr), 0);
  EXPECT_EQ(vips_jpegsave(grey, name.c_str(), nullptr), 0);
  // Released only after the save, because libvips computes pixels on demand and the save is what
  // pulls them through both images.
  g_object_unref(grey);
  g_object_unref(black);
  return name;
}

struct Size {
  int w = 0, h = 0;
};

// A file that cannot be opened gives 0x0, so a missing copy fails the size comparison instead of
// crashing the test.
Size SizeOf(const std::string& path) {
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  if (!img) return {};
  Size s{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return s;
}

struct Row {
  // Counts all rows for the hash, while the paths come from the one with the lowest id, so
  // duplicates show up here.
  int count = 0;
  std::string thumb, middle;
};

Row RowOf(const std::string& hash) {
  Row r;
  db::Conn conn = db::Acquire();
  SQLite::Statement st(conn.get(), "SELECT thumb,middle FROM karuv_thumb WHERE hash=? ORDER BY id");
  st.bind(1, hash);
  while (st.executeStep()) {
    if (r.count++ == 0) {
      r.thumb = st.getColumn(0).getString();
      r.middle = st.getColumn(1).getString();
    }
  }
  return r;
}

class ThumbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vips_init("karuv_tests"), 0);
    testutil::BuildDatabase();
  }
  // Built with the fixture, before SetUp runs, so the database and every relative path land in a
  // folder of the test's own.
  testutil::TempWorkdir dir_{"thumbs"};
};

TEST_F(ThumbsTest, CopiesByWidth) {
  struct Case {
    int w, h;
    Size small, middle;  // 0x0: none
  };
  // A copy is made only when the source is wider than it: 250 gives none, 251 the small one, 1201
  // both. Heights are rounded to the nearest pixel: 900 * 250 / 1200 = 187.5 gives 188, and 900 *
  // 250 / 1201 = 187.3 gives 187.
  const Case cases[] = {
      {250, 400, {}, {}},
      {251, 100, {250, 100}, {}},
      {1200, 900, {250, 188}, {}},
      {1201, 900, {250, 187}, {1200, 899}},
      {2400, 10, {250, 1}, {1200, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // The cases share one database, so each needs a hash of its own to count only its own rows.
    const std::string hash = "h" + std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string src = WriteJpeg(hash + ".jpg", c.w, c.h);
    std::string err;
    ASSERT_TRUE(MakeLocalFileThumb(src, hash, &err)) << err;
    Row row = RowOf(hash);
    if (c.small.w == 0) {
      // Nothing to make is still a success, and it leaves no row behind.
      EXPECT_EQ(row.count, 0);
      continue;
    }
    ASSERT_EQ(row.count, 1);
    Size s = SizeOf(row.thumb);
    EXPECT_EQ(s.w, c.small.w);
    EXPECT_EQ(s.h, c.small.h);
    if (c.middle.w == 0) {
      EXPECT_EQ(row.middle, "");
    } else {
      Size m = SizeOf(row.middle);
      EXPECT_EQ(m.w, c.middle.w);
      EXPECT_EQ(m.h, c.middle.h);
    }
  }
}

TEST_F(ThumbsTest, ARowMeansNothingIsMade) {
  const std::string src = WriteJpeg("a.jpg", 600, 300);
  std::string err;
  ASSERT_TRUE(MakeLocalFileThumb(src, "same", &err)) << err;
  const Row first = RowOf("same");
  fs::remove(first.thumb);
  ASSERT_TRUE(MakeLocalFileThumb(src, "same", &err)) << err;
  EXPECT_EQ(RowOf("same").count, 1);
  EXPECT_FALSE(fs::exists(first.thumb)) << "the maker trusts the row";
}

TEST_F(ThumbsTest, Refusals) {
  std::string err;
  const std::string src = WriteJpeg("b.jpg", 600, 300);
  for (const char* hash : {"../x", "a/b", "a\\b", ".."}) {
    // Cleared each time, so that every refusal has to give its own reason.
    err.clear();
    EXPECT_FALSE(MakeLocalFileThumb(src, hash, &err)) << hash;
    EXPECT_FALSE(err.empty());
  }
  EXPECT_FALSE(fs::exists("thumb")) << "nothing written for a refused hash";
  EXPECT_FALSE(MakeLocalFileThumb("missing.jpg", "m", &err));
  // WebP and anything else are not decoded.
  WriteJpeg("c.jpg", 600, 300);
  VipsImage* img = vips_image_new_from_file("c.jpg", nullptr);
  ASSERT_TRUE(img);
  ASSERT_EQ(vips_webpsave(img, "c.webp", nullptr), 0);
  g_object_unref(img);
  // Refused although InThumbExtensionSet accepts "webp": the extension check and the decoder are
  // separate decisions.
  EXPECT_FALSE(MakeLocalFileThumb("c.webp", "w", &err));
  EXPECT_EQ(RowOf("w").count, 0);
}

TEST_F(ThumbsTest, BackgroundMakerFinishes) {
  const std::string src = WriteJpeg(fs::absolute("d.jpg").string(), 800, 400);
  StartLocalFileThumb(src, "bg");
  // Polls for up to 500 * 20 ms = 10 seconds and stops once the row appears. The size check below
  // opens the file straight away, so it relies on the file being complete before its row is
  // stored.
  for (int i = 0; i < 500 && RowOf("bg").count == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(RowOf("bg").count, 1);
  EXPECT_EQ(SizeOf(RowOf("bg").thumb).w, 250);
}

TEST(ThumbExtensions, ExactAndCaseSensitive) {
  for (const char* ext : {"gif", "png", "jpeg", "bmp", "webp", "jpg"}) EXPECT_TRUE(InThumbExtensionSet(ext)) << ext;
  // The argument is matched as it stands, without folding case or trimming: "jpg " with a trailing
  // blank is refused.
  for (const char* ext : {"JPG", "tif", "svg", "heic", "", "jpg "}) EXPECT_FALSE(InThumbExtensionSet(ext)) << ext;
}

}  // namespace
}  // namespace karuv::transfer
