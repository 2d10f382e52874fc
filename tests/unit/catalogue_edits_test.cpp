// The shared parts of the tree edits and the trash: paths, request values,
// id lists bound in batches, the walk below a folder, and the transaction
// whose disk renames are undone when it does not commit. Against a real
// SQLite file and a real folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "core/json.h"
#include "db/schema.h"
#include "temp_workdir.h"

namespace karuv::catalogue {
namespace {

namespace fs = std::filesystem;

// The index counts the pieces between slashes, with the empty piece before the leading slash as 0.
// In "/top/mid/low.txt" index 2 is "mid"; replacing piece 0 puts the name in front, as in
// "x/trash/a". An index below 0 or past the last piece is refused.
TEST(CatalogueEdits, PathElements) {
  struct Case {
    std::string path;
    int64_t index;
    std::string name;
    bool ok;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"/a", 1, "b", true, "/b"},
           {"/top/mid/low.txt", 2, "middle", true, "/top/middle/low.txt"},
           {"/same/same/f", 1, "x", true, "/x/same/f"},
           {"/same/same/f", 2, "x", true, "/same/x/f"},
           {"/a/b", 3, "x", false, ""},
           {"/a/b", -1, "x", false, ""},
           {"/trash/a", 0, "x", true, "x/trash/a"},
       }) {
    std::string out;
    EXPECT_EQ(ReplacePathElement(c.path, c.index, c.name, &out), c.ok) << c.path << " " << c.index;
    // The output is compared only on success; what a refusal leaves in it is not part of the
    // contract tested here.
    if (c.ok) EXPECT_EQ(out, c.want);
  }
  // Only the first occurrence changes, so a folder deeper down with the same names keeps its path.
  // Text that does not occur leaves the path as it was.
  EXPECT_EQ(ReplaceFirst("/a/b/a/b", "/a/b", "/t/a"), "/t/a/a/b");
  EXPECT_EQ(ReplaceFirst("/trash/x/y", "/trash/x", "/t/x"), "/t/x/y");
  EXPECT_EQ(ReplaceFirst("/a/b", "/zz", "/t"), "/a/b");
  EXPECT_EQ(ParentOf("/a/b.txt"), "/a");
  // The parent of a top-level entry is the empty text, not "/".
  EXPECT_EQ(ParentOf("/b.txt"), "");
  EXPECT_EQ(LastElement("/trash/b.txt"), "b.txt");
}

// For object bodies only: as_object throws on any other kind of JSON value.
boost::json::object Parse(std::string_view text) {
  boost::json::value v;
  std::string err;
  EXPECT_TRUE(core::JsonDecode(text, &v, &err)) << text;
  return v.as_object();
}

TEST(CatalogueEdits, DriveIdAsTextOrNumber) {
  // `text` is the id as written out, `kind` is how it will be bound in SQL. The two can differ:
  // 7.0 reads "7" but is bound as a real, and 18446744073709551615 is too large for int64_t and so
  // is bound as text. A missing key and null are both accepted as a null parameter.
  struct Case {
    std::string body;
    bool ok;
    std::string text;
    db::Param::Kind kind;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"driveid":"7"})", true, "7", db::Param::Kind::kText},
           {R"({"driveid":7})", true, "7", db::Param::Kind::kInt},
           {R"({"driveid":7.0})", true, "7", db::Param::Kind::kReal},
           {R"({"driveid":7.5})", true, "7.5", db::Param::Kind::kReal},
           {R"({"driveid":18446744073709551615})", true, "18446744073709551615", db::Param::Kind::kText},
           {R"({})", true, "", db::Param::Kind::kNull},
           {R"({"driveid":null})", true, "", db::Param::Kind::kNull},
           {R"({"driveid":true})", false, "", db::Param::Kind::kNull},
           {R"({"driveid":["7"]})", false, "", db::Param::Kind::kNull},
           {R"({"driveid":{"id":7}})", false, "", db::Param::Kind::kNull},
       }) {
    DriveIdArg arg;
    EXPECT_EQ(ReadDriveIdArg(Parse(c.body), "driveid", &arg), c.ok) << c.body;
    // For refused bodies the text and kind in the row are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(arg.text, c.text) << c.body;
    EXPECT_EQ(arg.param.kind(), c.kind) << c.body;
  }

  std::vector<std::string> list;
  // A list is taken whole or not at all: one number among the texts refuses it. Unlike the drive
  // id, a missing key or null is refused as well.
  EXPECT_TRUE(http::TextList(Parse(R"({"ids":["a","b"]})"), "ids", &list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(http::TextList(Parse(R"({"ids":["a",1]})"), "ids", &list));
  EXPECT_FALSE(http::TextList(Parse(R"({"ids":"a"})"), "ids", &list));
  EXPECT_FALSE(http::TextList(Parse(R"({"ids":null})"), "ids", &list));
  EXPECT_FALSE(http::TextList(Parse(R"({})"), "ids", &list));
}

// A karuv_files table in a fresh SQLite file.
class CatalogueEditsDb : public ::testing::Test {
 protected:
  CatalogueEditsDb()
      : work_("catalogue_edits"), db_(work_.dir() + "/t.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    // The table comes from the program's own schema, so these tests follow it when columns change.
    db_.exec(db::FindTable("karuv_files")->create_sql);
  }

  // Adds a row on drive 3 and returns its row id. The drive is fixed in the SQL, which is why the
  // reads below pass 3 to find rows and 4 to find none.
  int64_t Add(int64_t uid, const std::string& file_id, const std::string& parent, const std::string& name,
              const std::string& type, const std::string& path = "") {
    int64_t id = 0;
    std::string err;
    EXPECT_TRUE(db::Exec(db_,
                         "insert into karuv_files (uid,drive_id,file_id,p_file_id,name,type,path) "
                         "values (?,3,?,?,?,?,?)",
                         {uid, file_id, parent, name, type, path}, &err, nullptr, &id))
        << err;
    return id;
  }

  // The condition is pasted into the statement, so pass literals only. count(*) yields exactly one
  // row even when nothing matches, hence the single step.
  int64_t Count(const std::string& where) {
    SQLite::Statement st(db_, "select count(*) from karuv_files where " + where);
    st.executeStep();
    return st.getColumn(0).getInt64();
  }

  // Must stay above db_: members are built in this order, so the folder exists before the database
  // file is opened in it, and the connection closes before work_ is destroyed.
  testutil::TempWorkdir work_;
  SQLite::Database db_;
};

TEST_F(CatalogueEditsDb, RowsByIdsComeInTableOrderOnceAndOnlyTheUsers) {
  std::vector<std::string> ids;
  // One transaction for all 1202 inserts; otherwise each would be committed to disk on its own,
  // which is slow.
  SQLite::Transaction fill(db_);
  for (int i = 0; i < 1201; ++i) {
    ids.push_back("f" + std::to_string(i));
    // Multiples of 3 are folders: 0 to 1200 holds 401 of them, the count expected further down.
    Add(1, ids.back(), "root", "n" + std::to_string(i), i % 3 ? "file" : "folder");
  }
  Add(2, "theirs", "root", "t", "file");
  fill.commit();
  // Asked backwards, with repeats and another user's id: beyond one batch.
  std::vector<std::string> asked(ids.rbegin(), ids.rend());
  asked.push_back("f5");
  asked.push_back("f700");
  asked.push_back("theirs");
  std::vector<Files> rows;
  std::string err;
  ASSERT_TRUE(ReadRowsByFileIds(db_, 1, 3, asked, "", &rows, &err)) << err;
  ASSERT_EQ(rows.size(), 1201u);
  // Table order must hold across batches, although the ids were asked for backwards. The repeated
  // f5 and f700 must not bring their rows twice.
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].file_id, ids[i]);

  ASSERT_TRUE(ReadRowsByFileIds(db_, 1, 3, asked, "type='folder'", &rows, &err)) << err;
  EXPECT_EQ(rows.size(), 401u);
  // `rows` still holds the 401 folders here, so this also checks that old results are dropped when
  // nothing matches.
  ASSERT_TRUE(ReadRowsByFileIds(db_, 1, 4, asked, "", &rows, &err));
  EXPECT_TRUE(rows.empty());

  std::vector<db::Param> list(ids.begin(), ids.end());
  // The statement ends at "in " and the function supplies the list of placeholders. The two fixed
  // values, favorite and uid, come before the ids and have to be bound again for each batch.
  ASSERT_TRUE(
      ExecInBatches(db_, "update karuv_files set favorite=? where uid=? and file_id in ", {1, 1}, list, "", &err))
      << err;
  EXPECT_EQ(Count("favorite=1"), 1201);
  EXPECT_EQ(Count("uid=2 and favorite=1"), 0);
  // Nothing runs for no values, not even a statement that would fail.
  EXPECT_TRUE(ExecInBatches(db_, "no such statement ", {}, {}, "", &err));
  EXPECT_FALSE(ExecInBatches(db_, "delete from no_table where id in ", {}, {1}, "", &err));
}

TEST_F(CatalogueEditsDb, WalkBelowGoesDepthFirstInReadOrderAndNeverLoops) {
  Add(1, "A", "root", "A", "folder");
  Add(1, "a1", "A", "a1", "file");
  Add(1, "B", "A", "B", "folder");
  Add(1, "a2", "A", "a2", "file");
  Add(1, "b1", "B", "b1", "file");
  Add(1, "C", "B", "C", "folder");
  Add(1, "c1", "C", "c1", "file");
  Add(2, "x", "A", "other user's", "file");
  // A folder that names itself as parent is entered once.
  Add(1, "loop", "C", "loop", "folder");
  // A second row with the same file_id, whose parent is that id. It is reported as a child at
  // level 4, but its folder is not opened again; otherwise the walk would not end.
  Add(1, "loop", "loop", "loop again", "folder");

  std::vector<std::string> seen;
  std::string err;
  ASSERT_TRUE(WalkBelow(
      db_, 1, 3, "A",
      [&](const Files& row, int64_t level, std::string*) {
        // Levels count from 1 for direct children. The starting folder A is not reported.
        seen.push_back(row.name + ":" + std::to_string(level));
        return true;
      },
      &err))
      << err;
  // B's whole content comes before a2, because a folder is entered as soon as it has been
  // reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"a1:1", "B:1", "b1:2", "C:2", "c1:3", "loop:3", "loop again:4", "a2:1"}));

  seen.clear();
  EXPECT_FALSE(WalkBelow(
      db_, 1, 3, "A",
      [&](const Files& row, int64_t, std::string* e) {
        seen.push_back(row.name);
        if (row.name == "b1") *e = "stop";
        // Returning false ends the whole walk, not just this folder: neither C beside b1 nor a2
        // further up is visited. The text set by the callback comes out through `err`.
        return row.name != "b1";
      },
      &err));
  EXPECT_EQ(err, "stop");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "B", "b1"}));
}

// A missing file reads as empty, so a comparison with the expected text fails instead of throwing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class TreeEditTest : public CatalogueEditsDb {
 protected:
  TreeEditTest() {
    ctx_.drive.uid = 7;
    ctx_.drive.id = 3;
    ctx_.drive.type = "local";
    ctx_.drive.path = work_.dir() + "/files";
    // Each user has a folder below the drive's path, so a row path "/a.txt" of user 7 means
    // files/7/a.txt on disk.
    root_ = fs::path(ctx_.drive.path) / "7";
    fs::create_directories(root_);
  }

  // Sets just the path and type; the other fields keep their defaults.
  static storage::FileRow Row(const std::string& path, const std::string& type = "file") {
    storage::FileRow r;
    r.path = path;
    r.type = type;
    return r;
  }

  storage::DriveContext ctx_;
  fs::path root_;
};

TEST_F(TreeEditTest, WithoutCommitTheDiskRenamesAreUndoneInReverseOrder) {
  WriteAll(root_ / "a.txt", "alpha");
  WriteAll(root_ / "dir" / "in.txt", "inner");
  const int64_t id = Add(7, "fa", "root", "a.txt", "file", "/a.txt");
  std::string err;
  {
    TreeEdit edit(db_, ctx_);
    ASSERT_TRUE(edit.ok());
    // Runs on the connection the edit has begun its transaction on, so it is rolled back with the
    // edit. The count of 'a.txt' after the block checks that.
    ASSERT_TRUE(db::Exec(db_, "update karuv_files set name='c.txt' where id=?", {id}, &err));
    // A chain: only the reverse order brings a.txt back.
    ASSERT_TRUE(edit.Rename(Row("/a.txt"), "b.txt", &err)) << err;
    // The file goes a.txt, b.txt, dir/c.txt, then trash/dir/c.txt with its folder. Undoing the
    // first rename first would look for b.txt, which is no longer there.
    ASSERT_TRUE(edit.Move(Row("/b.txt"), "/dir", "c.txt", &err)) << err;
    ASSERT_TRUE(edit.MoveToTrash(Row("/dir", "folder"), "dir", &err)) << err;
    EXPECT_EQ(ReadAll(root_ / "trash" / "dir" / "c.txt"), "alpha");
    // A destination that exists fails and leaves nothing to undo.
    EXPECT_FALSE(edit.Rename(Row("/trash/dir/in.txt"), "c.txt", &err));
    bool ran = false;
    edit.AfterCommit([&ran] { ran = true; });
    // The destructor still runs after this at the end of the block, so the checks below also show
    // that undoing is not done twice.
    edit.Abort();
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(ReadAll(root_ / "a.txt"), "alpha");
  EXPECT_EQ(ReadAll(root_ / "dir" / "in.txt"), "inner");
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "c.txt"));
  // The contents move back, but the trash folder itself stays.
  EXPECT_TRUE(fs::is_empty(root_ / "trash"));
  EXPECT_EQ(Count("name='a.txt'"), 1);

  // Destroyed without a word: the same.
  {
    TreeEdit edit(db_, ctx_);
    ASSERT_TRUE(edit.Rename(Row("/a.txt"), "z.txt", &err)) << err;
  }
  EXPECT_EQ(ReadAll(root_ / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(root_ / "z.txt"));
}

TEST_F(TreeEditTest, ACommitKeepsTheDiskAndStartsTheWorkAfterIt) {
  WriteAll(root_ / "a.txt", "alpha");
  const int64_t id = Add(7, "fa", "root", "a.txt", "file", "/a.txt");
  // Declared outside the block because the work may still be running after the edit is gone.
  std::promise<int64_t> seen_rows;
  std::string err;
  {
    TreeEdit edit(db_, ctx_);
    ASSERT_TRUE(db::Exec(db_, "update karuv_files set name='b.txt' where id=?", {id}, &err));
    ASSERT_TRUE(edit.Rename(Row("/a.txt"), "b.txt", &err)) << err;
    // The work reads what the commit wrote, on a connection of its own.
    const std::string file = work_.dir() + "/t.db";
    // The path is captured by value since `file` ends with the block. Another connection sees only
    // committed rows, so a count of 1 shows that the work started after the commit.
    edit.AfterCommit([&seen_rows, file] {
      SQLite::Database other(file);
      SQLite::Statement st(other, "select count(*) from karuv_files where name='b.txt'");
      st.executeStep();
      seen_rows.set_value(st.getColumn(0).getInt64());
    });
    ASSERT_TRUE(edit.Commit(&err)) << err;
  }
  std::future<int64_t> f = seen_rows.get_future();
  // The limit turns work that never starts into a failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 1);
  EXPECT_EQ(ReadAll(root_ / "b.txt"), "alpha");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST_F(TreeEditTest, TheDriveCountsAsChangedWhenAnEditThatMayHaveWrittenEnds) {
  // Beginning a transaction is enough to count as changed, even when it is rolled back. Holding
  // the lock alone is not, unless MarkChanged is called.
  struct Case {
    const char* what;
    std::function<void()> edit;
    bool changed;
  } cases[] = {
      {"read under the lock alone", [&] { TreeEdit edit(db_, ctx_, TreeEdit::kLockOnly); }, false},
      {"began and rolled back", [&] { TreeEdit edit(db_, ctx_); }, true},
      {"committed",
       [&] {
         // Names the same drive by user and drive id, without a full drive context.
         TreeEdit edit(db_, DriveScope(7, 3));
         std::string err;
         EXPECT_TRUE(edit.Commit(&err)) << err;
       },
       true},
      {"wrote outside a transaction",
       [&] {
         TreeEdit edit(db_, DriveScope(7, 3), TreeEdit::kLockOnly);
         edit.MarkChanged();
       },
       true},
      // Library 3 is no drive 3.
      {"a library's edit", [&] { TreeEdit edit(db_, LibraryScope(3)); }, false},
  };
  for (const Case& c : cases) {
    // Read anew for each case, because earlier cases have already moved it.
    const uint64_t before = db::DriveGeneration(3);
    // The edit lives inside the lambda, so its destructor has finished before the generation is
    // read again.
    c.edit();
    // Only whether the number moved is compared, not by how much.
    EXPECT_EQ(db::DriveGeneration(3) != before, c.changed) << c.what;
  }
}

}  // namespace
}  // namespace karuv::catalogue
