// Team libraries below the handlers: library ids, the copies of restores
// across file systems, and the library edit with its journal (undo on
// abort, settling after a kill).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edit_journal.h"
#include "db/database.h"
#include "library/library.h"
#include "storage/kinds/local/local.h"
#include "temp_workdir.h"

namespace karuv::library {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& content) {
  if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LibraryIds, OnlyPlainDecimals) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"7", 7},
               {"0", 0},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"+1", std::nullopt},
               {"1x", std::nullopt},
               {" 1", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseLibId(c.text), c.want) << c.text;
}

TEST(CopyTreeExclusive, CopiesFilesAndFoldersLeavesLinksAndNeverReplaces) {
  testutil::TempWorkdir w("libcopy");
  Put("src/a.txt", "a");
  Put("src/sub/b.txt", "bb");
  fs::create_directories("src/empty");
  fs::create_symlink("/etc/hostname", "src/sub/link");
  fs::create_directory_symlink("/etc", "src/dirlink");
  std::string err;
  ASSERT_TRUE(storage::local::CopyTreeExclusive("src", "dst", &err)) << err;
  EXPECT_EQ(Read("dst/a.txt"), "a");
  EXPECT_EQ(Read("dst/sub/b.txt"), "bb");
  EXPECT_TRUE(fs::is_directory("dst/empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("dst/sub/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("dst/dirlink")));

  // an existing target, file or folder, stays as it was
  Put("taken/keep.txt", "keep");
  EXPECT_FALSE(storage::local::CopyTreeExclusive("src", "taken", &err));
  EXPECT_EQ(Read("taken/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists("taken/a.txt"));
  Put("file.txt", "old");
  EXPECT_FALSE(storage::local::CopyTreeExclusive("src/a.txt", "file.txt", &err));
  EXPECT_EQ(Read("file.txt"), "old");
  // a link as the source is not followed
  fs::create_symlink("src", "srclink");
  EXPECT_FALSE(storage::local::CopyTreeExclusive("srclink", "fromlink", &err));
  EXPECT_FALSE(fs::exists("fromlink"));
}

TEST(CopyTreeExclusive, AFailedCopyRemovesWhatItMade) {
  testutil::TempWorkdir w("libcopyfail");
  Put("src/a.txt", "a");
  // deeper than a copy goes
  const fs::path top = fs::current_path();
  fs::current_path("src");
  for (int i = 0; i < 1002; ++i) {
    fs::create_directory("d");
    fs::current_path("d");
  }
  fs::current_path(top);
  std::string err;
  EXPECT_FALSE(storage::local::CopyTreeExclusive("src", "dst", &err));
  EXPECT_FALSE(fs::exists("dst"));
}

class LibraryEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = std::make_unique<testutil::TempWorkdir>("libedit");
    testutil::BuildDatabase();
    lib_.id = 3;
    lib_.path = w_->dir() + "/lib";
    Put(lib_.path + "/a.txt", "a");
    Put(lib_.path + "/b.txt", "b");
    AddRow("fa", "a.txt");
  }

  // A file row of the library at its top.
  void AddRow(const std::string& file_id, const std::string& name) {
    ASSERT_TRUE(
        db::Exec("insert into karuv_libfiles (libid,file_id,p_file_id,name,type,path,deep,"
                 "status) values (3,?,'root',?,'file',?,1,1)",
                 {file_id, name, "/" + name}, &err_))
        << err_;
  }

  std::unique_ptr<testutil::TempWorkdir> w_;
  Library lib_;
  std::string err_;
};

TEST_F(LibraryEditTest, UndoesItsMovesWhenItDoesNotCommit) {
  db::Conn conn = db::Acquire();
  {
    catalogue::TreeEdit edit(conn.get(), catalogue::LibraryScope(lib_.id));
    ASSERT_TRUE(edit.MoveEntry("fa", "/c.txt", lib_.path + "/a.txt", lib_.path + "/c.txt", false, &err_));
    EXPECT_TRUE(fs::exists("data/edits-lib-3.journal"));
    // never onto an entry that is there
    EXPECT_FALSE(edit.MoveEntry("fb", "/c.txt", lib_.path + "/b.txt", lib_.path + "/c.txt", false, &err_));
  }
  EXPECT_EQ(Read(lib_.path + "/a.txt"), "a");
  EXPECT_EQ(Read(lib_.path + "/b.txt"), "b");
  EXPECT_FALSE(fs::exists(lib_.path + "/c.txt"));
  EXPECT_FALSE(fs::exists("data/edits-lib-3.journal"));
}

TEST_F(LibraryEditTest, SeveralLibrariesAreLockedOnceEachAndJournalledUnderTheLowestId) {
  db::Conn conn = db::Acquire();
  {
    // A repeated id is one lock: taking it twice would never return.
    catalogue::TreeEdit edit(conn.get(), std::vector<int64_t>{lib_.id, 1, lib_.id});
    ASSERT_TRUE(edit.ok());
    ASSERT_TRUE(edit.MoveEntry("fa", "/c.txt", lib_.path + "/a.txt", lib_.path + "/c.txt", false, &err_));
    EXPECT_TRUE(fs::exists("data/edits-lib-1.journal"));
    EXPECT_FALSE(fs::exists("data/edits-lib-3.journal"));
    ASSERT_TRUE(db::Exec(conn.get(), "update karuv_libfiles set path='/c.txt' where file_id='fa'", {}, &err_));
    ASSERT_TRUE(edit.Commit(&err_)) << err_;
  }
  EXPECT_EQ(Read(lib_.path + "/c.txt"), "a");
  EXPECT_FALSE(fs::exists("data/edits-lib-1.journal"));
  // Both libraries are free again.
  catalogue::TreeEdit again(conn.get(), std::vector<int64_t>{1, lib_.id});
  EXPECT_TRUE(again.ok());
}

TEST_F(LibraryEditTest, AJournalLeftByAKillIsSettledAtStart) {
  // A move of a.txt to moved.txt journalled and renamed, then killed; the
  // next start settles it.
  auto killed_after_rename_then_start = [&] {
    ASSERT_TRUE(catalogue::JournalAppend(db::EditScope::kLibrary, 3,
                                         {"fa", "/moved.txt", lib_.path + "/a.txt", lib_.path + "/moved.txt"}, &err_));
    fs::rename(lib_.path + "/a.txt", lib_.path + "/moved.txt");
    catalogue::RecoverEditJournals();
  };
  // the rename was made, the row never got its path: undone
  killed_after_rename_then_start();
  EXPECT_EQ(Read(lib_.path + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists("data/edits-lib-3.journal"));
  // committed (the row has the new path): the disk stays
  ASSERT_TRUE(db::Exec("update karuv_libfiles set path='/moved.txt' where file_id='fa'", {}, &err_));
  killed_after_rename_then_start();
  EXPECT_EQ(Read(lib_.path + "/moved.txt"), "a");
  EXPECT_FALSE(fs::exists(lib_.path + "/a.txt"));
}

TEST_F(LibraryEditTest, RemovesContentOnlyOnceCommitted) {
  db::Conn conn = db::Acquire();
  const std::vector<catalogue::JournalEntry> removal{catalogue::JournalEntry::Removal("fa", lib_.path + "/a.txt")};
  {
    catalogue::TreeEdit edit(conn.get(), catalogue::LibraryScope(lib_.id), catalogue::TreeEdit::kLockOnly);
    ASSERT_TRUE(edit.RemoveOnCommit(removal, &err_)) << err_;
    EXPECT_TRUE(fs::exists("data/edits-lib-3.journal"));
    ASSERT_TRUE(edit.Begin());
    ASSERT_TRUE(db::Exec(conn.get(), "delete from karuv_libfiles where file_id='fa'", {}, &err_));
  }
  // rolled back: row and content stay
  EXPECT_EQ(Read(lib_.path + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists("data/edits-lib-3.journal"));
  {
    catalogue::TreeEdit edit(conn.get(), catalogue::LibraryScope(lib_.id), catalogue::TreeEdit::kLockOnly);
    ASSERT_TRUE(edit.RemoveOnCommit(removal, &err_)) << err_;
    ASSERT_TRUE(edit.Begin());
    ASSERT_TRUE(db::Exec(conn.get(), "delete from karuv_libfiles where file_id='fa'", {}, &err_));
    ASSERT_TRUE(edit.Commit(&err_)) << err_;
    EXPECT_TRUE(edit.removed_all());
  }
  EXPECT_FALSE(fs::exists(lib_.path + "/a.txt"));
  EXPECT_FALSE(fs::exists("data/edits-lib-3.journal"));
}

TEST_F(LibraryEditTest, ARemovalJournalLeftByAKillIsSettledAtStart) {
  Put(lib_.path + "/box/in.txt", "i");
  auto journaled_killed_then_start = [&] {
    ASSERT_TRUE(catalogue::JournalAppendAll(db::EditScope::kLibrary, 3,
                                            {catalogue::JournalEntry::Removal("fa", lib_.path + "/a.txt"),
                                             catalogue::JournalEntry::Removal("fbox", lib_.path + "/box")},
                                            &err_));
    catalogue::RecoverEditJournals();
    EXPECT_FALSE(fs::exists("data/edits-lib-3.journal"));
  };
  // killed before the commit: the first row is still there, nothing goes
  journaled_killed_then_start();
  EXPECT_EQ(Read(lib_.path + "/a.txt"), "a");
  EXPECT_EQ(Read(lib_.path + "/box/in.txt"), "i");
  // killed after it: the rows are gone, so is every entry of the journal
  ASSERT_TRUE(db::Exec("delete from karuv_libfiles where file_id='fa'", {}, &err_));
  journaled_killed_then_start();
  EXPECT_FALSE(fs::exists(lib_.path + "/a.txt"));
  EXPECT_FALSE(fs::exists(lib_.path + "/box"));
  EXPECT_EQ(Read(lib_.path + "/b.txt"), "b");
}

// A journal kept for the next edit (an edit whose renames were made
// durable empties it without removing it): what the start settles is the
// last edit's entries alone, never what an earlier, longer edit left
// behind them, and never a line whose checksum fails.
TEST_F(LibraryEditTest, AKeptJournalSettlesOnlyItsLastEntries) {
  const std::string journal = "data/edits-lib-3.journal";
  // An entry that, settled, would remove b.txt: a new file never committed.
  const catalogue::JournalEntry stale =
      catalogue::JournalEntry::Fresh("fgone", "/gone.txt", lib_.path + "/nothing", lib_.path + "/b.txt");
  const catalogue::JournalEntry placed =
      catalogue::JournalEntry::Fresh("fa", "/a.txt", lib_.path + "/spool-a", lib_.path + "/a.txt");
  const auto kept_then_start = [&](const std::vector<catalogue::JournalEntry>& last) {
    ASSERT_TRUE(catalogue::JournalAppendAll(db::EditScope::kLibrary, 3, {placed, stale, stale}, &err_)) << err_;
    catalogue::JournalClear(db::EditScope::kLibrary, 3, true);
    ASSERT_TRUE(fs::exists(journal));
    if (!last.empty()) ASSERT_TRUE(catalogue::JournalAppendAll(db::EditScope::kLibrary, 3, last, &err_)) << err_;
    catalogue::RecoverEditJournals();
    EXPECT_FALSE(fs::exists(journal));
  };
  // emptied: nothing is settled
  kept_then_start({});
  EXPECT_EQ(Read(lib_.path + "/b.txt"), "b");
  // a shorter edit after it: its entry alone
  kept_then_start({placed});
  EXPECT_EQ(Read(lib_.path + "/b.txt"), "b");
  EXPECT_EQ(Read(lib_.path + "/a.txt"), "a");

  // A line whose checksum fails (a write cut short over an older line) ends
  // the entries.
  ASSERT_TRUE(catalogue::JournalAppendAll(db::EditScope::kLibrary, 3, {placed, stale}, &err_)) << err_;
  std::string text = Read(journal);
  const size_t second = text.find('\n') + 1;
  const size_t tab = text.find('\t', second);
  text[tab + 1] = text[tab + 1] == '0' ? '1' : '0';
  std::ofstream(journal, std::ios::trunc) << text;
  catalogue::RecoverEditJournals();
  EXPECT_EQ(Read(lib_.path + "/b.txt"), "b");
}

// A new file whose row committed while its rename did not reach the disk
// takes its name at the start; one whose row did not commit goes, and the
// row of one lost under both names.
TEST_F(LibraryEditTest, ANewFileWhoseRowCommittedIsNamedAtStart) {
  Put(lib_.path + "/spool-n", "new");
  Put(lib_.path + "/spool-m", "gone");
  AddRow("fn", "n.txt");
  AddRow("fl", "lost.txt");
  std::vector<catalogue::JournalEntry> entries{
      catalogue::JournalEntry::Fresh("fn", "/n.txt", lib_.path + "/spool-n", lib_.path + "/n.txt"),
      catalogue::JournalEntry::Fresh("fm", "/m.txt", lib_.path + "/spool-m", lib_.path + "/m.txt"),
      catalogue::JournalEntry::Fresh("fl", "/lost.txt", lib_.path + "/spool-l", lib_.path + "/lost.txt"),
      catalogue::JournalEntry::Fresh("fa", "/a.txt", lib_.path + "/spool-a", lib_.path + "/a.txt")};
  for (catalogue::JournalEntry& e : entries) e.own = true;
  ASSERT_TRUE(catalogue::JournalAppendAll(db::EditScope::kLibrary, 3, entries, &err_)) << err_;
  catalogue::RecoverEditJournals();
  EXPECT_EQ(Read(lib_.path + "/n.txt"), "new");
  EXPECT_FALSE(fs::exists(lib_.path + "/spool-n"));
  EXPECT_FALSE(fs::exists(lib_.path + "/spool-m"));
  EXPECT_FALSE(fs::exists(lib_.path + "/m.txt"));
  db::Conn conn = db::Acquire();
  EXPECT_EQ(db::CountRows(conn.get(), " FROM karuv_libfiles WHERE file_id IN ('fa','fn')", {}), 2);
  EXPECT_EQ(db::CountRows(conn.get(), " FROM karuv_libfiles", {}), 2);
  EXPECT_EQ(Read(lib_.path + "/a.txt"), "a");
}

}  // namespace
}  // namespace karuv::library
