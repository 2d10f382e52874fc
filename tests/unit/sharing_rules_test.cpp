// The share rules that replies don't show whole: expiry arithmetic, codes,
// links and list orders; the folder-membership walk on a real catalogue
// with a cycle and a deep chain; and folder archives (read back with
// libzip) including a write that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "core/files.h"
#include "db/database.h"
#include "sharing/guesses.h"
#include "sharing/share.h"
#include "sharing/zip_dir.h"
#include "temp_workdir.h"

namespace karuv::sharing {
namespace {

namespace fs = std::filesystem;

// Covers how a count of days becomes an end time. The text "0" alone gives 0, no end, while "00",
// signs, blanks, fractions and the empty string give the current second. The count 106751991167300
// times 86400 still fits in 64 bits, with 55807 to spare, so it is adding kNow that would
// overflow; the result must stop at the maximum.
TEST(ShareRules, ExpiryInDays) {
  constexpr int64_t kNow = 1700000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string days;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"0", 0},
           {"1", kNow + 86400},
           {"30", kNow + 30 * 86400},
           {"00", kNow},
           {"-3", kNow},
           {"+3", kNow},
           {"abc", kNow},
           {" 1", kNow},
           {"1.5", kNow},
           {"", kNow},
           {"106751991167300", kMax},
           {"99999999999999999999999", kMax},
       }) {
    EXPECT_EQ(EndTimeOf(c.days, kNow), c.want) << c.days;
  }
  EXPECT_FALSE(IsExpired(0, kNow));
  // The end second itself still counts as open. A share made with a malformed day count therefore
  // ends at kNow and is expired one second later.
  EXPECT_FALSE(IsExpired(kNow, kNow));
  EXPECT_TRUE(IsExpired(kNow - 1, kNow));
}

TEST(ShareGuesses, TenAMinuteCloseTheShareForThatMinuteThenOnlyNewClientsAreCompared) {
  GuessLimiter g;
  constexpr int64_t kT = 1700000000;
  int compared = 0;
  // The comma counts the call before giving the verdict, so the test can tell a passcode that was
  // compared and found wrong from one that was never looked at.
  auto wrong = [&] { return ++compared, false; };
  auto right = [&] { return ++compared, true; };
  // Ten clients, one wrong passcode each within a minute: the share's ceiling.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.Check(1, "c" + std::to_string(i), kT + i * 5, wrong), Passcode::kWrong) << i;
  // Reset so that the zero below speaks for the two locked calls alone, one of which would have
  // been right.
  compared = 0;
  EXPECT_EQ(g.Check(1, "new", kT + 50, right), Passcode::kLocked);
  EXPECT_EQ(g.Check(1, "c10", kT + 59, wrong), Passcode::kLocked);
  EXPECT_EQ(compared, 0) << "a share over its minute compares no passcode";
  // The oldest wrong guess was made at kT and leaves the minute at kT + 60, so at kT + 50 there
  // are 10 seconds to wait.
  EXPECT_EQ(g.WaitSeconds(1, "new", kT + 50), 10);
  EXPECT_EQ(g.Check(2, "new", kT + 50, right), Passcode::kAccepted) << "per share";
  // The first wrong one leaves the minute at kT + 60. The share has had ten
  // in ten minutes: the guessers stay locked, a new client has one try.
  EXPECT_EQ(g.Check(1, "c0", kT + 60, right), Passcode::kLocked);
  // For a client with a wrong guess of its own the ten-minute window decides: the guess at kT
  // leaves at kT + 600, which is 540 seconds after kT + 60.
  EXPECT_EQ(g.WaitSeconds(1, "c0", kT + 60), 540);
  EXPECT_EQ(g.Check(1, "new", kT + 60, right), Passcode::kAccepted);
  // c10 was locked at kT + 59 without a comparison, so that call did not use up its one try. Nine
  // guesses, c1 to c9, are still inside the minute, and this one makes ten.
  EXPECT_EQ(g.Check(1, "c10", kT + 61, wrong), Passcode::kWrong);
  EXPECT_EQ(g.Check(1, "c10", kT + 62, right), Passcode::kLocked);
  // Which filled the minute again, but not for a client that was right.
  EXPECT_EQ(g.Check(1, "c11", kT + 62, right), Passcode::kLocked);
  EXPECT_EQ(g.Check(1, "new", kT + 62, right), Passcode::kAccepted);
  // c0's wrong one has left the ten minutes, and with it its lock.
  EXPECT_EQ(g.Check(1, "c0", kT + 600, right), Passcode::kAccepted);
}

// Forty new clients a minute guess wrong in seconds 0 to 39, and ten are compared. From the second
// minute on, the guesses of seconds 0 to 9 leave the window one by one at the same seconds, so ten
// places open again. Thirty minutes also take the count well past the ten-minute window.
TEST(ShareGuesses, AShareSeesAtMostTenGuessesAMinute) {
  GuessLimiter g;
  constexpr int64_t kT = 1700000000;
  int compared = 0;
  auto wrong = [&] { return ++compared, false; };
  // Runs on across the minutes so that no name comes back. A returning client would be locked by
  // its own earlier wrong guess, and the count would drop below ten.
  int client = 0;
  for (int minute = 0; minute < 30; ++minute) {
    compared = 0;
    for (int i = 0; i < 40; ++i) g.Check(1, "c" + std::to_string(++client), kT + minute * 60 + i, wrong);
    EXPECT_EQ(compared, 10) << "minute " << minute;
  }
}

TEST(ShareGuesses, OneClientLocksOnlyItselfAndNeverAVisitorWhoKnowsThePasscode) {
  GuessLimiter g;
  constexpr int64_t kT = 1700000000;
  auto wrong = [] { return false; };
  auto right = [] { return true; };
  // The right passcode has to come before the guessing: it is what lets this client through later,
  // when the share is closed to newcomers.
  EXPECT_EQ(g.Check(1, "visitor", kT, right), Passcode::kAccepted);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.Check(1, "guesser", kT + i, wrong), Passcode::kWrong) << i;
  // The guesser is over its own count on that share, and only there.
  EXPECT_EQ(g.Check(1, "guesser", kT + 20, right), Passcode::kLocked);
  EXPECT_EQ(g.Check(2, "guesser", kT + 20, right), Passcode::kAccepted);
  // The share is over its ceiling for newcomers, not for the visitor.
  EXPECT_EQ(g.Check(1, "newcomer", kT + 20, right), Passcode::kLocked);
  EXPECT_EQ(g.Check(1, "visitor", kT + 20, right), Passcode::kAccepted);
  EXPECT_EQ(g.Check(1, "visitor", kT + 21, wrong), Passcode::kWrong) << "its own typos still count";
  EXPECT_EQ(g.Check(1, "visitor", kT + 22, right), Passcode::kAccepted);
  EXPECT_EQ(g.Check(3, "visitor", kT + 22, right), Passcode::kAccepted) << "another share has its own count";
  EXPECT_EQ(g.Check(1, "guesser", kT + 610, right), Passcode::kAccepted) << "the window frees the guesser";
}

TEST(ShareRules, CodesLinksAndOrders) {
  EXPECT_EQ(ShareCode("passcode", false), 1);
  EXPECT_EQ(ShareCode("public", false), 2);
  EXPECT_EQ(ShareCode("group", false), 3);
  EXPECT_EQ(ShareCode("user", false), 4);
  // Kinds are matched with their case, and text that is no known kind falls back to code 1, the
  // same as "passcode".
  EXPECT_EQ(ShareCode("User", false), 1);
  // With the second argument true, "group" drops to 1 while "public" keeps its own code.
  EXPECT_EQ(ShareCode("group", true), 1);
  EXPECT_EQ(ShareCode("public", true), 2);
  // The path is put into a public link as it is, with neither the blank nor the UTF-8 bytes
  // encoded. The "user" link below leaves the path out.
  EXPECT_EQ(ShareLink("public", "ab", "a b/照片.jpg"), "/p/ab/a b/照片.jpg");
  EXPECT_EQ(ShareLink("user", "ab", "x"), "/s/ab");

  struct Case {
    std::string by, direction;
    bool ok;
    std::string want;
  };
  // The sort field must come from a fixed set, because it ends up in the SQL text. The direction
  // is looked at first: when it is not exactly "ascend" or "descend", the field is ignored and the
  // list falls back to the newest share first, which is why "anything" passes with an empty
  // direction.
  for (const Case& c : std::vector<Case>{
           {"name", "ascend", true, " ORDER BY f.name ASC"},
           {"size", "descend", true, " ORDER BY f.size DESC"},
           {"hasview", "descend", true, " ORDER BY s.hasview DESC"},
           {"endtime", "ascend", true, " ORDER BY s.endtime ASC"},
           {"type", "ascend", false, ""},
           {"", "descend", false, ""},
           {"name; drop table karuv_share", "ascend", false, ""},
           {"anything", "", true, " ORDER BY s.sharetime DESC"},
           {"name", "ASCEND", true, " ORDER BY s.sharetime DESC"},
       }) {
    std::string out;
    EXPECT_EQ(ShareListOrder(c.by, c.direction, &out), c.ok) << c.by << " " << c.direction;
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::BuildDatabase(); }

  // Adds one folder row whose name equals its id. ASSERT_TRUE returns from this helper and not
  // from the calling test, and it needs a void function.
  static void Row(const std::string& id, const std::string& parent, int status = 1) {
    std::string err;
    ASSERT_TRUE(db::Exec(
        "INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,type,status) VALUES (1,1,?,?,?,'folder',?)",
        {id, parent, id, status}, &err))
        << err;
  }

  // A member, so it is set up before SetUp builds the database and is torn down after the test
  // body has ended.
  testutil::TempWorkdir workdir_{"sharing"};
};

// The walk goes from a folder to its parents: low, mid, top. A row with status 0 breaks it,
// whether it is the starting folder ("gone") or lies on the way ("under-gone").
TEST_F(MembershipTest, WalksUpToTheSharedFolderAndNoFurther) {
  Row("top", "root");
  Row("mid", "top");
  Row("low", "mid");
  Row("gone", "mid", 0);
  Row("under-gone", "gone");
  EXPECT_TRUE(panduanfolder("low", "top"));
  EXPECT_TRUE(panduanfolder("top", "top"));
  // Equal ids answer true before a row is needed, so a true result does not prove that the folder
  // exists.
  EXPECT_TRUE(panduanfolder("no-such-row", "no-such-row"));
  EXPECT_FALSE(panduanfolder("top", "low"));
  EXPECT_FALSE(panduanfolder("under-gone", "top"));
  EXPECT_FALSE(panduanfolder("gone", "top"));
  EXPECT_FALSE(panduanfolder("missing", "top"));
  // The chain that panduanfolder accepts gives false here, so the two functions cannot stand in
  // for each other.
  EXPECT_FALSE(panduanlibfolder("low", "top"));
}

TEST_F(MembershipTest, ACycleOrAChainBeyondAThousandLevelsIsNotInside) {
  // The three rows point at each other in a ring and never reach "shared". Without a limit on the
  // levels the walk would not end.
  Row("a", "b");
  Row("b", "c");
  Row("c", "a");
  EXPECT_FALSE(panduanfolder("a", "shared"));
  Row("l0", "chain-top");
  std::string err;
  // One recursive statement adds l1 to l1200, each under the one before it, on top of l0. From
  // l900 it takes 901 steps to reach chain-top, within the limit; from l1200 it takes 1201.
  ASSERT_TRUE(
      db::Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1200) "
               "INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,type,status) "
               "SELECT 1,1,'l'||i,'l'||(i-1),'l'||i,'folder',1 FROM n",
               {}, &err))
      << err;
  EXPECT_TRUE(panduanfolder("l900", "chain-top"));
  EXPECT_FALSE(panduanfolder("l1200", "chain-top"));
}

// ---- Disk ----

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("root/dir/sub");
    fs::create_directories("outside");
    Write("root/dir/sub/f.txt", "inside");
    Write("outside/secret.txt", "secret");
  }
  static void Write(const std::string& p, const std::string& content) {
    std::string err;
    ASSERT_TRUE(core::WriteFile(p, content, &err)) << err;
  }
  testutil::TempWorkdir workdir_{"sharing_disk"};
};

// ---- Archives ----

struct Entry {
  std::string name;
  uint64_t size;
  uint16_t method;
  std::string data;
};

// Reads a whole archive into memory in its stored order. ZIP_CHECKCONS makes libzip compare the
// headers while opening, so an inconsistent archive fails here. The failure is reported with
// EXPECT, since ASSERT cannot be used in a function that returns a value.
std::vector<Entry> ReadArchive(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  EXPECT_NE(za, nullptr) << "libzip error " << code;
  std::vector<Entry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The name in st belongs to the open archive, so it is copied into the entry before zip_close.
    Entry e{st.name, st.size, st.comp_method, {}};
    if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
      e.data.resize(st.size);
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

class ZipTest : public DiskTest {};

TEST_F(ZipTest, EntriesInOrderWithoutLinks) {
  fs::create_directories("root/z/a");
  Write("root/z/b.txt", "bbb");
  Write("root/z/a/c.txt", std::string(10000, 'c'));
  Write("root/z/B.txt", "upper first");
  fs::create_symlink("/etc/hostname", "root/z/host");
  fs::create_directory_symlink("/etc", "root/z/a/etc");
  ASSERT_TRUE(ZipDir("root", "/z", "out.zip"));
  std::vector<Entry> entries = ReadArchive("out.zip");
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  // Names are in byte order, so "B.txt" comes before "a/", and a folder has its own entry ahead of
  // its contents. Neither symbolic link appears, nor anything behind them.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a/", "a/c.txt", "b.txt"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[2].data, std::string(10000, 'c'));
  EXPECT_EQ(entries[1].size, 0u);

  // The first archive had four entries. One entry afterwards shows that the old ones are gone, and
  // that the link inside "a" is left out here too.
  ASSERT_TRUE(ZipDir("root", "/z/a", "out.zip")) << "the archive is replaced";
  EXPECT_EQ(ReadArchive("out.zip").size(), 1u);
  // When the folder asked for is itself a link, the call is refused before a file is made.
  EXPECT_FALSE(ZipDir("root", "/z/host", "other.zip"));
  EXPECT_FALSE(fs::exists("other.zip"));
}

TEST_F(ZipTest, AnEmptyFolderIsTheEmptyArchive) {
  fs::create_directories("root/empty");
  ASSERT_TRUE(ZipDir("root", "/empty", "e.zip"));
  // An archive without entries is just the end-of-central-directory record, which takes 22 bytes
  // when it has no comment.
  EXPECT_EQ(fs::file_size("e.zip"), 22u);
  EXPECT_TRUE(ReadArchive("e.zip").empty());
}

TEST_F(ZipTest, AFailedWriteOrAStopLeavesNoFile) {
  fs::create_directories("root/big");
  std::string data(1 << 20, '\0');
  // Random bytes hardly compress, so the archive of this 1 MiB file must pass the 64 KiB limit.
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  Write("root/big/random.bin", data);
  fs::create_directories("out");

  // Files may not grow past 64 KiB: the archive's write fails.
  struct sigaction ignore {
  }, old{};
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write return an error that ZipDir can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit small = was;
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the signal action are restored, so the
  // checks and later tests run under normal conditions.
  const bool written = ZipDir("root", "/big", "out/big.zip");
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_empty("out")) << "neither the archive nor libzip's temporary file stays";

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ZipDir("root", "/big", "out/big.zip", stop.get_token()));
  EXPECT_TRUE(fs::is_empty("out"));
  // The same folder archives once neither a limit nor a stop is in the way, so the two failures
  // above did not come from the source.
  EXPECT_TRUE(ZipDir("root", "/big", "out/big.zip"));
  EXPECT_EQ(ReadArchive("out/big.zip").at(0).data, data);
}

}  // namespace
}  // namespace karuv::sharing
