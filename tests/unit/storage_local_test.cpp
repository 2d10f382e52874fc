/*
 * Exercises the local-disk storage kind against real files in a temporary working folder. The
 * fixture opens a backend for one drive, and the tests seed files, call either the path and file
 * helpers in local:: or the higher-level operations, then read the disk back. Those operations
 * take rows whose path is relative to the owner's folder, so "/a/one.txt" of user 7 is expected at
 * files/7/a/one.txt. Refusals are checked twice where it matters: by the returned false and by the
 * files being unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/backend.h"
#include "storage/kinds/local/local.h"
#include "storage/writes.h"
#include "temp_workdir.h"

namespace karuv::storage {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, not an error. The tests compare against
// non-empty text, so a match also proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Parent folders are made first, so the path needs a folder part. The stream is a temporary: it is
// flushed and closed at the end of the statement, before the code under test reads the file.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A local drive of user 7 on the policy path "./files", in a fresh working folder.
class LocalKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The drive id, user id and policy id differ on purpose of the checks: only 7 may show up as
    // the folder name on disk.
    ctx_.drive.id = 3;
    ctx_.drive.uid = 7;
    ctx_.drive.type = "local";
    ctx_.drive.path = "./files";
    ctx_.ploy.id = 1;
    ctx_.ploy.name = "local";
    ctx_.ploy.path = "./files";
    std::string err;
    // A fatal failure here makes gtest skip the test body, so the tests can use be_ without
    // checking it.
    ASSERT_TRUE(Backend::Open(ctx_, Use::kRequest, &be_, &err)) << err;
  }

  static FileRow Row(const std::string& path, const std::string& type = "file") {
    FileRow r;
    r.uid = "7";
    r.path = path;
    // The name is what follows the last slash: for "/a/one.txt" rfind gives 2 and the name starts
    // at 3. Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    r.name = path.substr(path.rfind('/') + 1);
    r.type = type;
    return r;
  }

  // Declared first, so it is constructed before the context and backend and destroyed after them;
  // the relative "./files" depends on it.
  testutil::TempWorkdir workdir_{"local_kind"};
  DriveContext ctx_;
  Backend be_;
};

TEST_F(LocalKindTest, DiskPathsStayInsideTheUsersFolder) {
  EXPECT_EQ(local::UserDir("./files", "7"), "./files/7");
  EXPECT_EQ(local::ItemDiskPath("./files", "7", "/a/b c.txt"), "./files/7/a/b c.txt");
  EXPECT_EQ(local::ItemDiskPath("./files", "7", ""), "./files/7");
  EXPECT_EQ(local::TrashDir("./files", "7"), "./files/7/trash");
  EXPECT_EQ(local::ItemDiskPath("/srv/k", "12", "//a///b"), "/srv/k/12/a/b");

  // "/a/.." would still resolve inside the user's folder, yet it is refused: the dot component
  // itself is the reason, not where it leads. The last entry needs its explicit length of 4, since
  // a plain literal would end at the NUL and become the acceptable "/a".
  for (std::string_view rel :
       std::vector<std::string_view>{"/../8/x", "/a/../../x", "/./x", "/a/..", std::string_view("/a\0b", 4)}) {
    EXPECT_FALSE(local::ItemDiskPath("./files", "7", rel)) << rel;
  }
  for (std::string_view uid : {"", "7/../8", "..", "-1", "7 "}) {
    EXPECT_FALSE(local::ItemDiskPath("./files", uid, "/x")) << uid;
  }
  EXPECT_FALSE(local::ItemDiskPath("", "7", "/x"));
}

TEST_F(LocalKindTest, RenameNeverReplacesAnExistingDestination) {
  Put("d/a.txt", "A");
  Put("d/b.txt", "B");
  fs::create_directories("d/folder/inner");
  Put("d/folder/inner/f", "F");
  fs::create_directories("d/empty");

  std::string err;
  EXPECT_FALSE(local::RenameNoReplace("d/a.txt", "d/b.txt", &err));
  EXPECT_NE(err.find("file exists"), std::string::npos) << err;
  // A plain POSIX rename would succeed here, because it may replace an empty folder with another
  // folder. The no-replace rule has to cover that case too.
  EXPECT_FALSE(local::RenameNoReplace("d/folder", "d/empty", &err));
  EXPECT_FALSE(local::RenameNoReplace("d/a.txt", "d/empty", &err));
  EXPECT_FALSE(local::RenameNoReplace("d/folder", "d/b.txt", &err));
  EXPECT_EQ(Slurp("d/a.txt"), "A");
  EXPECT_EQ(Slurp("d/b.txt"), "B");
  EXPECT_EQ(Slurp("d/folder/inner/f"), "F");

  ASSERT_TRUE(local::RenameNoReplace("d/folder", "d/moved", &err)) << err;
  EXPECT_EQ(Slurp("d/moved/inner/f"), "F");
  EXPECT_FALSE(fs::exists("d/folder"));
  EXPECT_FALSE(local::RenameNoReplace("d/missing", "d/x", &err));
  // The destination's parent must already exist; the rename doesn't create it.
  EXPECT_FALSE(local::RenameNoReplace("d/a.txt", "d/no/such/dir/a.txt", &err));
}

TEST_F(LocalKindTest, RemoveAllTakesEverythingBelowAndAcceptsWhatIsGone) {
  Put("r/x/y/z.txt", "z");
  fs::create_directories("keep");
  Put("keep/k.txt", "k");
  // The target is made absolute because a relative link is resolved from the link's own folder,
  // r/x, and would dangle, leaving nothing to prove about following it.
  fs::create_symlink(fs::absolute("keep"), "r/x/link");
  std::string err;
  ASSERT_TRUE(local::RemoveAll("r/x", &err)) << err;
  EXPECT_FALSE(fs::exists("r/x"));
  EXPECT_EQ(Slurp("keep/k.txt"), "k");  // links are not followed
  EXPECT_TRUE(local::RemoveAll("r/x", &err));
  EXPECT_TRUE(local::RemoveAll("never/was", &err));
}

TEST_F(LocalKindTest, MakeDirsKeepsFoldersAndRefusesFiles) {
  std::string err;
  ASSERT_TRUE(local::MakeDirs("m/a/b", &err)) << err;
  EXPECT_TRUE(fs::is_directory("m/a/b"));
  EXPECT_TRUE(local::MakeDirs("m/a/b", &err));
  Put("m/file", "x");
  EXPECT_FALSE(local::MakeDirs("m/file", &err));
  EXPECT_FALSE(local::MakeDirs("m/file/sub", &err));
}

TEST_F(LocalKindTest, UploadFolderAndInstantCopyUseTheItemPaths) {
  // Starts as "x" so that the later comparison with "" shows the call really cleared it.
  std::string object = "x";
  std::string err;
  ASSERT_TRUE(CreateUploadFolder(be_, "", "docs", &object, &err)) << err;
  EXPECT_TRUE(fs::is_directory("files/7/docs"));
  EXPECT_EQ(object, "");
  ASSERT_TRUE(CreateUploadFolder(be_, "/docs", "2024 年", &object, &err)) << err;
  EXPECT_TRUE(fs::is_directory("files/7/docs/2024 年"));
  // An existing folder is used as it is.
  ASSERT_TRUE(CreateUploadFolder(be_, "", "docs", &object, &err));
  EXPECT_FALSE(CreateUploadFolder(be_, "/..", "x", &object, &err));
  EXPECT_EQ(err, "新建文件夹失败");

  // The source may lie under another owner of the same policy.
  Put("files/9/src/a.jpg", "JPEG");
  FileRow source = Row("/src/a.jpg");
  // The row's owner picks the source folder, files/9, while the copy still lands under the drive's
  // user, files/7.
  source.uid = "9";
  object = "x";
  ASSERT_TRUE(InstantCopy(be_, source, "/docs", "b.txt", &object, &err)) << err;
  EXPECT_EQ(Slurp("files/7/docs/b.txt"), "JPEG");
  EXPECT_EQ(object, "");
  // An existing target is replaced, shorter content included.
  Put("files/9/src/a.jpg", "J");
  ASSERT_TRUE(InstantCopy(be_, source, "/docs", "b.txt", &object, &err));
  // Writing "J" over "JPEG" without truncating would leave "JPEG".
  EXPECT_EQ(Slurp("files/7/docs/b.txt"), "J");
  struct stat st {};
  ASSERT_EQ(::stat("files/7/docs/b.txt", &st), 0);

  fs::remove("files/9/src/a.jpg");
  EXPECT_FALSE(InstantCopy(be_, source, "/docs", "c.txt", &object, &err));
  EXPECT_EQ(err, "秒传文件失败");
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(fs::exists("files/7/docs/c.txt"));
}

TEST_F(LocalKindTest, RenamesMovesTrashAndRestoreOnTheDisk) {
  Put("files/7/a/one.txt", "1");
  Put("files/7/a/two.txt", "2");
  fs::create_directories("files/7/b");
  Put("files/7/b/sub/deep.txt", "d");
  std::string err;

  ASSERT_TRUE(LocalRename(ctx_, Row("/a/one.txt"), "uno.txt", &err)) << err;
  EXPECT_EQ(Slurp("files/7/a/uno.txt"), "1");
  // A taken name is never overwritten.
  EXPECT_FALSE(LocalRename(ctx_, Row("/a/uno.txt"), "two.txt", &err));
  EXPECT_EQ(Slurp("files/7/a/two.txt"), "2");
  EXPECT_EQ(Slurp("files/7/a/uno.txt"), "1");
  for (std::string_view bad : {"..", "x/y", "", "."}) {
    EXPECT_FALSE(LocalRename(ctx_, Row("/a/uno.txt"), bad, &err)) << bad;
  }

  ASSERT_TRUE(LocalMove(ctx_, Row("/a/uno.txt"), "/b/sub", "uno.txt", &err)) << err;
  EXPECT_EQ(Slurp("files/7/b/sub/uno.txt"), "1");
  // An empty destination folder means the user's root. The whole tree moves, so uno.txt is now at
  // /b2/sub/uno.txt, which the next move relies on.
  ASSERT_TRUE(LocalMove(ctx_, Row("/b", "folder"), "", "b2", &err)) << err;
  EXPECT_EQ(Slurp("files/7/b2/sub/deep.txt"), "d");
  // Takes the name again, so the move back has something to collide with.
  Put("files/7/a/uno.txt", "other");
  EXPECT_FALSE(LocalMove(ctx_, Row("/b2/sub/uno.txt"), "/a", "uno.txt", &err));
  EXPECT_EQ(Slurp("files/7/a/uno.txt"), "other");

  // The trash folder is made when missing, then the item lies in it under its trash name.
  ASSERT_FALSE(fs::exists("files/7/trash"));
  ASSERT_TRUE(LocalMoveToTrash(ctx_, Row("/b2", "folder"), "b2", &err)) << err;
  EXPECT_EQ(Slurp("files/7/trash/b2/sub/deep.txt"), "d");
  Put("files/7/c/b2", "file named b2");
  // The trash already holds a folder called b2, so the file keeps its place.
  EXPECT_FALSE(LocalMoveToTrash(ctx_, Row("/c/b2"), "b2", &err));
  EXPECT_EQ(err, "删除文件失败");
  EXPECT_EQ(Slurp("files/7/c/b2"), "file named b2");

  // Restore: the trash item's path is "/trash/" + name.
  ASSERT_TRUE(LocalMove(ctx_, Row("/trash/b2", "folder"), "/a", "b2", &err)) << err;
  EXPECT_EQ(Slurp("files/7/a/b2/sub/deep.txt"), "d");
}

TEST_F(LocalKindTest, TrashFolderThatCannotBeMadeIsReported) {
  // A regular file at files/7 makes it impossible to create folders below it, whatever the
  // permissions of the account running the test.
  Put("files/7", "a file where the user's folder goes");
  std::string err;
  std::string object;
  EXPECT_FALSE(LocalMoveToTrash(ctx_, Row("/x.txt"), "x.txt", &err));
  // /x.txt doesn't exist either, so this message shows that the trash folder is dealt with before
  // the item.
  EXPECT_EQ(err, "创建回收站失败");
  EXPECT_FALSE(CreateUploadFolder(be_, "", "docs", &object, &err));
  EXPECT_EQ(err, "新建文件夹失败");
}

TEST_F(LocalKindTest, DeleteForGoodRemovesTheChosenItemsOnly) {
  Put("files/7/f/inner/a.txt", "a");
  Put("files/7/g.txt", "g");
  Put("files/7/h.txt", "h");
  // /gone.txt has no file on disk, as when a row outlives its content.
  std::vector<FileRow> chosen = {Row("/f", "folder"), Row("/g.txt"), Row("/gone.txt")};
  std::vector<FileRow> below = {Row("/f/inner", "folder"), Row("/f/inner/a.txt")};
  DeleteForGood(be_, chosen, below);
  EXPECT_FALSE(fs::exists("files/7/f"));
  EXPECT_FALSE(fs::exists("files/7/g.txt"));
  EXPECT_EQ(Slurp("files/7/h.txt"), "h");
  // A path that would leave the user's folder is never removed.
  Put("files/8/other.txt", "o");
  // Joined naively to files/7, this path would reach files/8, where the file was just put.
  DeleteForGood(be_, {Row("/../8")}, {});
  EXPECT_EQ(Slurp("files/8/other.txt"), "o");
}

TEST_F(LocalKindTest, EditorSavesAndTransfersWriteInPlace) {
  Put("files/7/n/note.txt", "old and longer");
  std::string err;
  ASSERT_TRUE(EditorPut(be_, Row("/n/note.txt"), "new", &err)) << err;
  // Without truncation the result would be "new and longer".
  EXPECT_EQ(Slurp("files/7/n/note.txt"), "new");
  // Saving from the editor doesn't create missing folders, whereas the transfer below makes
  // /videos/new itself.
  EXPECT_FALSE(EditorPut(be_, Row("/missing/dir/x.txt"), "x", &err));
  EXPECT_EQ(err, "保存文件失败");

  Put("dl/task/movie.mkv", "MOVIE");
  std::string object = "x";
  // The 5 is the byte length of "MOVIE"; the second transfer passes 2 for "M2".
  ASSERT_TRUE(TransferPut(be_, "dl/task/movie.mkv", "/videos/new", "movie.mkv", 5, nullptr, &object, &err)) << err;
  EXPECT_EQ(Slurp("files/7/videos/new/movie.mkv"), "MOVIE");
  EXPECT_EQ(object, "");
  Put("dl/task/movie.mkv", "M2");
  ASSERT_TRUE(TransferPut(be_, "dl/task/movie.mkv", "/videos/new", "movie.mkv", 2, nullptr, &object, &err));
  EXPECT_EQ(Slurp("files/7/videos/new/movie.mkv"), "M2");
  ASSERT_TRUE(TransferFolder(be_, "/videos", "season 1", &object, &err)) << err;
  EXPECT_TRUE(fs::is_directory("files/7/videos/season 1"));
}

TEST_F(LocalKindTest, SavesFromSharesCopyFromTheSharersFolder) {
  Put("files/9/shared/pic.png", "PNG");
  FileRow source = Row("/shared/pic.png");
  source.uid = "9";
  std::string err;
  fs::create_directories("files/7/saved");
  // Saving takes two steps: the object name is obtained first, then handed to SaveCopy. For this
  // kind it is empty, and the target is found from folder and name.
  const std::string object = SaveObject(be_, source, "/saved", "pic(1).png");
  EXPECT_EQ(object, "");
  ASSERT_TRUE(SaveCopy(be_, source, "/saved", "pic(1).png", object, &err)) << err;
  EXPECT_EQ(Slurp("files/7/saved/pic(1).png"), "PNG");
  // The sharer's file must survive, as this is a copy and not a move.
  EXPECT_EQ(Slurp("files/9/shared/pic.png"), "PNG");
}

}  // namespace
}  // namespace karuv::storage
