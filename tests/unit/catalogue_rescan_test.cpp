#include "catalogue/rescan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "db/database.h"
#include "temp_workdir.h"

namespace karuv::catalogue {
namespace {

namespace fs = std::filesystem;

// The seeded drive 1 of user 1 on the local policy "./files", with its
// folder at files/1.
class RescanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::BuildDatabase();
    fs::create_directories("files/1");
  }

  static void Put(const std::string& rel) {
    std::string err;
    ASSERT_TRUE(core::WriteFileWithCreatePath(rel, rel, &err)) << err;
  }

  static std::vector<std::string> Paths() {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "select path from karuv_files order by path");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }

  static bool WalkTop() { return GetAllFiles("1", "1", "./files", "/", "root"); }

  testutil::TempWorkdir workdir_{"rescan"};
};

TEST(DriveWalkSlot, OneWalkPerDriveUntilReleased) {
  {
    DriveWalkSlot first(71);
    ASSERT_TRUE(first.held());
    DriveWalkSlot second(71);
    EXPECT_FALSE(second.held());
    DriveWalkSlot other_drive(72);
    EXPECT_TRUE(other_drive.held());
  }
  // Released by the holder, not by the walk that was turned away.
  DriveWalkSlot again(71);
  EXPECT_TRUE(again.held());
}

TEST_F(RescanTest, WalkOfADriveInWalkReturnsAtOnceWithoutWriting) {
  Put("files/1/a.txt");
  {
    DriveWalkSlot busy(1);
    ASSERT_TRUE(busy.held());
    EXPECT_FALSE(WalkTop());
    EXPECT_TRUE(Paths().empty());
  }
  EXPECT_TRUE(WalkTop());
  EXPECT_EQ(Paths(), std::vector<std::string>{"/a.txt"});
}

TEST_F(RescanTest, WalksStartedTogetherAddEachEntryOnce) {
  for (const char* n : {"files/1/a.txt", "files/1/b.txt", "files/1/d/c.txt"}) Put(n);
  std::vector<std::thread> walkers;
  for (int i = 0; i < 4; ++i) walkers.emplace_back([] { WalkTop(); });
  for (auto& t : walkers) t.join();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/a.txt", "/b.txt", "/d", "/d/c.txt"}));
}

// Values a caller passes that must not lead the walk elsewhere.
TEST_F(RescanTest, RefusedValuesWalkNothing) {
  Put("files/2/other-user.txt");
  Put("files/1/mine.txt");
  struct Case {
    const char* driveid;
    const char* uid;
    const char* pp;
  } cases[] = {
      {"1", "1", "/../2/"},                   // out of the user's folder
      {"1", "1", "/./"},                      // "." names no folder
      {"1", "../1", "/"},                     // the owner id is a number
      {"1", "", "/"},       {"x", "1", "/"},  // so is the drive id
      {"-1", "1", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(GetAllFiles(c.driveid, c.uid, "./files", c.pp, "root")) << c.driveid << " " << c.uid << " " << c.pp;
  }
  EXPECT_FALSE(GetAllFiles("1", "1", "", "/", "root"));  // no policy path
  EXPECT_TRUE(Paths().empty());
}

}  // namespace
}  // namespace karuv::catalogue
