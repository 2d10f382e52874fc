/*
 * Runs the file helpers against real folders and links. Joining and name checks work on text
 * alone, while the other tests get a new temporary folder from a shared fixture that removes it
 * afterwards. Those cover making folders, whole-file reads, writes and copies, and hashing,
 * checking both the result and the exact error text. The last two tests work relative to an open
 * folder or a root, and plant links that point outside to show that nothing is read, written or
 * deleted through them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/hash.h"

namespace karuv::core {
namespace {

namespace fs = std::filesystem;

class CoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/karuv_core_files_XXXXXX";
    // A fatal failure here keeps the test body from running with an empty dir_, where Path would
    // yield names directly under "/".
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes links themselves and does not follow them, so links left by a test do not
  // lead the clean-up elsewhere.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, set-id and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }
  static unsigned CurrentUmask() {
    // The umask can only be read by setting it, so it is zero for a moment and then put back. It
    // is shared by the whole process: a file another thread made in between would get wider
    // permissions.
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }

  std::string dir_;
};

TEST(CoreSafeJoinTest, TableOfCases) {
  struct Case {
    std::string root;
    std::string rel;
    std::optional<std::string> want;
  };
  // Empty pieces vanish, so "a//b/" joins as "a/b", while a piece that is exactly "." or ".."
  // refuses the whole path wherever it stands. The root is kept as written and not normalised, but
  // an empty one is refused. A NUL is refused in either part because system calls would end the
  // path there.
  const std::vector<Case> cases = {
      {"/srv/data", "", "/srv/data"},
      {"/srv/data", "///", "/srv/data"},
      {"/srv/data", "a/b.txt", "/srv/data/a/b.txt"},
      {"/srv/data", "a//b/", "/srv/data/a/b"},
      {"/srv/data", "/etc/passwd", "/srv/data/etc/passwd"},  // absolute-looking stays inside
      {"/srv/data", "...", "/srv/data/..."},
      {"/srv/data", "..a/b..", "/srv/data/..a/b.."},
      {"/srv/data", "a\\..\\..", "/srv/data/a\\..\\.."},  // backslash is an ordinary byte
      {"/srv/data", "\xe6\x96\x87/\xe4\xbb\xb6", "/srv/data/\xe6\x96\x87/\xe4\xbb\xb6"},
      {"files/1", "x/y", "files/1/x/y"},
      {"./files", "x", "./files/x"},
      {".", "x", "./x"},
      {"/srv/data", "..", std::nullopt},
      {"/srv/data", "../x", std::nullopt},
      {"/srv/data", "a/../..", std::nullopt},
      {"/srv/data", "a/..", std::nullopt},  // refused even though it stays inside
      {"/srv/data", "/../etc", std::nullopt},
      {"/srv/data", ".", std::nullopt},
      {"/srv/data", "./a", std::nullopt},
      {"/srv/data", "a/.", std::nullopt},
      {"/srv/data", std::string("a\0b", 3), std::nullopt},
      {"/srv/data", std::string("\0", 1), std::nullopt},
      {std::string("/srv\0x", 6), "a", std::nullopt},
      {"", "a", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeJoin(c.root, c.rel), c.want) << "root=" << c.root << " rel=" << c.rel;
  }
}

TEST(CoreIsValidNameTest, TableOfCases) {
  struct Case {
    std::string name;
    bool valid;
  };
  // A valid name is a single path piece. Bytes below 0x20 and 0x7f are refused, but those from
  // 0x80 up must pass for UTF-8 names; comparing them as signed char would take them for control
  // characters. A backslash is refused here although SafeJoin lets it through.
  const std::vector<Case> cases = {
      {"report.pdf", true},
      {"...", true},
      {"..x", true},
      {".hidden", true},
      {"a b", true},
      {"\xe6\x96\x87\xe4\xbb\xb6.txt", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"line\n", false},
      {"\x1f", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidName(c.name), c.valid) << "name bytes: " << c.name;
  }
}

TEST_F(CoreFilesTest, MkdirWithCreatePathMakesOnlyMissingFolders) {
  // Mkdir makes one level only, so the parent has to come first.
  ASSERT_TRUE(Mkdir(Path("files"), nullptr));
  ASSERT_TRUE(Mkdir(Path("files/1"), nullptr));
  ASSERT_TRUE(WriteFile(Path("files/1/keep.txt"), "x", nullptr));

  std::string err;
  EXPECT_TRUE(MkdirWithCreatePath(Path("files/1/a/b"), &err)) << err;  // absolute path
  EXPECT_TRUE(fs::is_directory(Path("files/1/a/b")));
  EXPECT_TRUE(fs::exists(Path("files/1/keep.txt")));
  // Everything present: nothing made, success.
  EXPECT_TRUE(MkdirWithCreatePath(Path("files/1/a/b"), &err));

  // Relative to the working directory, with a trailing "/".
  const fs::path old_cwd = fs::current_path();
  // The working directory is shared by the process, and it is put back before the fixture deletes
  // this folder.
  fs::current_path(dir_);
  EXPECT_TRUE(MkdirWithCreatePath("rel/x/y/", &err)) << err;
  EXPECT_TRUE(MkdirWithCreatePath("single", &err));
  EXPECT_TRUE(MkdirWithCreatePath("single", &err));  // one piece: success whatever mkdir says
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::is_directory(Path("rel/x/y")));
  EXPECT_TRUE(fs::is_directory(Path("single")));
}

TEST_F(CoreFilesTest, MkdirWithCreatePathCallersAtOnceAllSucceed) {
  // Callers that make the same new folders at the same moment: whoever's
  // mkdir comes second finds the folder made, which is what it asked for.
  for (int round = 0; round < 40; ++round) {
    // A new path each round makes the callers race to create it; reusing one would test only the
    // case where everything exists.
    const std::string path = Path("day/" + std::to_string(round) + "/a/b");
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        // Each thread counts itself in and then spins until all eight have arrived, so that the
        // calls overlap as closely as possible.
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        std::string err;
        if (!MkdirWithCreatePath(path, &err)) failures.fetch_add(1);
      });
    }
    // The threads hold references to this round's locals, so they must be joined before the count
    // is read and the locals go away.
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0) << path;
    EXPECT_TRUE(fs::is_directory(path));
  }
}

TEST_F(CoreFilesTest, MkdirWithCreatePathReportsTheLastFailure) {
  ASSERT_TRUE(WriteFile(Path("plain"), "x", nullptr));
  std::string err;
  EXPECT_FALSE(MkdirWithCreatePath(Path("plain/sub"), &err));
  // The parent is a plain file, so the cause is "not a directory", and the message carries the
  // full path that failed.
  EXPECT_EQ(err, "mkdir " + Path("plain/sub") + ": not a directory");
  // Mkdir reports anything already at the path as an error, whereas MkdirWithCreatePath accepts a
  // folder that is already there.
  EXPECT_FALSE(Mkdir(Path("plain"), &err));
  EXPECT_EQ(err, "mkdir " + Path("plain") + ": file exists");
}

TEST_F(CoreFilesTest, WriteFileAtomicReplacesWithModeAndLeavesNoTemporary) {
  const std::string p = Path("setting.json");
  ASSERT_TRUE(WriteFile(p, "old content that is longer", nullptr));
  ::chmod(p.c_str(), 0644);
  std::string err;
  ASSERT_TRUE(WriteFileAtomic(p, "{\"a\":\"1\"}", 0600, &err)) << err;
  std::string content;
  ASSERT_TRUE(ReadFile(p, &content, &err));
  EXPECT_EQ(content, "{\"a\":\"1\"}");
  // The mode comes from the argument and not from the replaced file, which had 0644.
  EXPECT_EQ(Mode(p), 0600u);
  std::vector<std::string> names;
  // Lists the folder itself, since a leftover temporary could have any name.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"setting.json"});

  // The parent folder is not created on the way; WriteFileWithCreatePath is the call that does
  // that.
  EXPECT_FALSE(WriteFileAtomic(Path("missing/x.json"), "{}", 0600, &err));
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
}

TEST_F(CoreFilesTest, WriteReadAndCopy) {
  const std::string a = Path("a.txt");
  std::string err;
  ASSERT_TRUE(WriteFile(a, "a much longer first content", &err));
  ASSERT_TRUE(WriteFile(a, "short", &err));  // emptied first
  // The process umask applies to new files: with 022 the mode stays 0644, with 077 it becomes
  // 0600.
  EXPECT_EQ(Mode(a), 0644u & ~CurrentUmask());
  std::string content;
  ASSERT_TRUE(ReadFile(a, &content, &err));
  EXPECT_EQ(content, "short");

  const std::string b = Path("b.txt");
  ASSERT_TRUE(WriteFile(b, "longer destination", &err));
  // The destination comes first and the source second. The result is the number of bytes copied,
  // five for "short", and -1 means failure.
  EXPECT_EQ(CopyFile(b, a, &err), 5);
  ASSERT_TRUE(ReadFile(b, &content, &err));
  EXPECT_EQ(content, "short");

  EXPECT_EQ(CopyFile(Path("c.txt"), Path("none.txt"), &err), -1);
  EXPECT_EQ(err, "open " + Path("none.txt") + ": no such file or directory");
  // A missing source must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(Path("c.txt")));

  EXPECT_FALSE(ReadFile(Path("none.txt"), &content, &err));
  EXPECT_EQ(err, "open " + Path("none.txt") + ": no such file or directory");
  EXPECT_FALSE(ReadFile(dir_, &content, &err));
  // Opening a folder for reading succeeds and only the read fails, hence "read" and not "open" in
  // the message.
  EXPECT_EQ(err, "read " + dir_ + ": is a directory");

  ASSERT_TRUE(WriteFileWithCreatePath(Path("deep/er/c.txt"), "c", &err)) << err;
  ASSERT_TRUE(ReadFile(Path("deep/er/c.txt"), &content, &err));
  EXPECT_EQ(content, "c");
}

TEST_F(CoreFilesTest, ExistsCheckedTellsMissingFromFailure) {
  ASSERT_TRUE(WriteFile(Path("f"), "", nullptr));
  std::string err;
  EXPECT_TRUE(ExistsChecked(Path("f"), &err));
  EXPECT_TRUE(ExistsChecked(dir_, &err));
  // Cleared so that the emptiness check below speaks for this call alone.
  err.clear();
  EXPECT_FALSE(ExistsChecked(Path("none"), &err));
  // False has two meanings: with an empty err the path is missing, with a text the question could
  // not be answered. A caller that ignores err would take a failure for absence.
  EXPECT_TRUE(err.empty());
  EXPECT_FALSE(ExistsChecked(Path("f/child"), &err));
  EXPECT_EQ(err, "stat " + Path("f/child") + ": not a directory");

  EXPECT_TRUE(AnythingAt(Path("f")));
  EXPECT_TRUE(AnythingAt(dir_));
  // AnythingAt gives no reason, so a path through a plain file simply counts as nothing there.
  EXPECT_FALSE(AnythingAt(Path("f/child")));
  ASSERT_EQ(::symlink("f", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("none", Path("dangling").c_str()), 0);
  EXPECT_TRUE(AnythingAt(Path("link")));
  EXPECT_FALSE(AnythingAt(Path("dangling")));  // links are followed
}

TEST_F(CoreFilesTest, GetSha1MatchesDigestOfContentAcrossBlocks) {
  // The hash's read block; the buffer is reused, so a short file after a
  // long one must not see the long one's bytes.
  constexpr size_t kBlock = 256 * 1024;
  // The sizes cover an empty file, exactly one block, one byte more and a partial third block. 100
  // comes last so that it follows the longest file.
  for (size_t size : {size_t{0}, kBlock, kBlock + 1, 2 * kBlock + 12345, size_t{100}}) {
    std::string content(size, '\0');
    // The pattern repeats every 1792 bytes, which does not divide the 262144-byte block.
    // Neighbouring blocks therefore differ, and one read twice or skipped changes the digest.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const std::string p = Path("blob");
    ASSERT_TRUE(WriteFile(p, content, nullptr));
    std::string hex, err;
    ASSERT_TRUE(GetSha1(p, &hex, &err)) << err;
    EXPECT_EQ(hex, Sha1s(content)) << "size " << size;
  }
  std::string hex = "untouched", err;
  EXPECT_FALSE(GetSha1(Path("none"), &hex, &err));
  // The output is written only on success, so a caller's earlier value survives a failure.
  EXPECT_EQ(hex, "untouched");
  EXPECT_EQ(err, "open " + Path("none") + ": no such file or directory");
  // Only a regular file is read.
  EXPECT_FALSE(GetSha1(dir_, &hex, &err));
  EXPECT_EQ(err, "open " + dir_ + ": no such device or address");
}

TEST_F(CoreFilesTest, BelowAnOpenFolderNoLinkIsPassedOrRemovedThrough) {
  // outside/ holds what the links point at; top/ holds the links.
  ASSERT_TRUE(MkdirWithCreatePath(Path("outside/dir"), nullptr));
  ASSERT_TRUE(WriteFile(Path("outside/dir/kept.txt"), "kept", nullptr));
  ASSERT_TRUE(MkdirWithCreatePath(Path("top/a/b"), nullptr));
  ASSERT_TRUE(WriteFile(Path("top/a/b/f.txt"), "f", nullptr));
  ASSERT_EQ(::symlink(Path("outside/dir").c_str(), Path("top/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/dir/kept.txt").c_str(), Path("top/a/b/file-link").c_str()), 0);
  Fd top(::open(Path("top").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(top.get(), 0);

  Fd f(OpenBelowAt(top.get(), "/a/b/f.txt", O_RDONLY));
  ASSERT_GE(f.get(), 0);
  std::string hex, err;
  ASSERT_TRUE(GetSha1Fd(f.get(), "f.txt", &hex, &err)) << err;
  EXPECT_EQ(hex, Sha1s("f"));
  // An empty path opens the folder itself under a new descriptor, so each of the two can be closed
  // by its own owner.
  Fd self(OpenBelowAt(top.get(), "", O_RDONLY));
  EXPECT_GE(self.get(), 0);
  EXPECT_NE(self.get(), top.get());
  // A link in the middle of the path fails with ENOTDIR and one in the last place with ELOOP, so a
  // caller testing errno has to allow for both.
  EXPECT_LT(OpenBelowAt(top.get(), "/a/link/kept.txt", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_LT(OpenBelowAt(top.get(), "/a/b/file-link", O_RDONLY), 0);
  EXPECT_EQ(errno, ELOOP);
  // Any ".." piece is refused as such, even where the path would end up inside again.
  EXPECT_LT(OpenBelowAt(top.get(), "/a/../a", O_RDONLY), 0);
  EXPECT_EQ(errno, EINVAL);

  std::vector<std::string> names;
  ASSERT_EQ(ListNames(top.get(), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  // Removing a name that is not there counts as success.
  EXPECT_EQ(RemoveAllAt(top.get(), "none"), 0);
  EXPECT_EQ(RemoveAllAt(top.get(), "a"), 0);
  // symlink_status looks at the entry itself; a plain exists would follow a leftover dangling link
  // and report nothing there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("top/a"))));
  EXPECT_TRUE(fs::is_directory(Path("top")));
  std::string kept;
  // The tree just removed held links to this file and its folder, so its content shows that only
  // the links were deleted.
  EXPECT_TRUE(ReadFile(Path("outside/dir/kept.txt"), &kept, nullptr));
  EXPECT_EQ(kept, "kept");
}

TEST_F(CoreFilesTest, FilesBelowARootAreReadAndCopiedWithoutLinks) {
  ASSERT_TRUE(MkdirWithCreatePath(Path("root/dir/sub"), nullptr));
  ASSERT_TRUE(MkdirWithCreatePath(Path("outside"), nullptr));
  ASSERT_TRUE(WriteFile(Path("root/dir/sub/f.txt"), "inside", nullptr));
  ASSERT_TRUE(WriteFile(Path("outside/secret.txt"), "secret", nullptr));
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("root/dir/link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("root/dir/file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("root/dir/fifo").c_str(), 0600), 0);
  const std::string root = Path("root");
  // Takes over the descriptor and closes it, so fd must not be used afterwards. 64 bytes is more
  // than the short texts read here.
  auto read = [](int fd) {
    std::string out(64, '\0');
    const ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };

  int fd = OpenFileBelow(root, "/dir/sub/f.txt");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
  EXPECT_EQ(read(fd), "inside");
  // In turn: a link in the middle, a link at the end, a climb with "..", and a plain missing file.
  for (const char* rel : {"/dir/link/secret.txt", "/dir/file-link", "/dir/../../outside/secret.txt", "/dir/sub/none"}) {
    EXPECT_LT(OpenFileBelow(root, rel), 0) << rel;
  }
  for (const char* rel : {"", "/", "//"}) {
    EXPECT_LT(OpenFileBelow(root, rel), 0) << "the root itself: '" << rel << "'";
    EXPECT_EQ(errno, EISDIR);
  }
  // A FIFO is refused at once instead of holding the open until a writer comes.
  EXPECT_LT(OpenFileBelow(root, "/dir/fifo"), 0);
  EXPECT_EQ(errno, ENXIO);
  // The same for a path or an entry of an open folder: a regular file, or
  // a folder where asked; never through a link in the last name.
  struct Case {
    const char* rel;
    bool folder_too;
    // Zero stands for success and anything else is the expected errno. A folder fails with ENXIO
    // unless folder_too is set, the same code a FIFO gets either way.
    int fd_or_errno;  // 0: opens
  } cases[] = {
      {"dir/sub/f.txt", false, 0}, {"dir/fifo", false, ENXIO},  {"dir/fifo", true, ENXIO},
      {"dir/sub", false, ENXIO},   {"dir/sub", true, 0},        {"dir/file-link", false, ELOOP},
      {"dir/link", true, ELOOP},   {"dir/none", false, ENOENT},
  };
  Fd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(base.get(), 0);
  for (const Case& c : cases) {
    errno = 0;
    Fd at(OpenReadableAt(base.get(), c.rel, c.folder_too));
    EXPECT_EQ(at.get() >= 0 ? 0 : errno, c.fd_or_errno) << c.rel << " " << c.folder_too;
    // OpenReadable has no switch for folders, so only the rows that want regular files apply to
    // it.
    if (c.folder_too) continue;
    errno = 0;
    Fd by_path(OpenReadable(root + "/" + c.rel));
    EXPECT_EQ(by_path.get() >= 0 ? 0 : errno, c.fd_or_errno) << c.rel;
  }
  // A regular file opened is read as usual (the O_NONBLOCK it opened with is gone).
  Fd plain(OpenReadable(root + "/dir/sub/f.txt"));
  ASSERT_GE(plain.get(), 0);
  EXPECT_EQ(::fcntl(plain.get(), F_GETFL) & O_NONBLOCK, 0);
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(top.get(), 0);
  // The leading "/" is optional: the path is taken below the open folder either way.
  fd = OpenFileBelowAt(top.get(), "dir/sub/f.txt");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd), "inside");
  EXPECT_LT(OpenFileBelowAt(top.get(), "/dir/file-link"), 0);

  std::string err;
  ASSERT_TRUE(WriteFile(Path("root/dir/copy.txt"), "an older and longer text", nullptr));
  // Source root and path come first here, then the destination, the reverse of CopyFile. The older
  // text is longer, so a copy that did not empty the file would leave its tail behind.
  EXPECT_TRUE(CopyBelow(root, "/dir/sub/f.txt", root, "/dir/copy.txt", &err)) << err;
  std::string copied;
  EXPECT_TRUE(ReadFile(Path("root/dir/copy.txt"), &copied, nullptr));
  EXPECT_EQ(copied, "inside");
  EXPECT_TRUE(CopyBelow(root, "dir/sub/f.txt", root, "dir/new.txt", &err)) << err;
  EXPECT_EQ(Mode(Path("root/dir/new.txt")), 0644u & ~CurrentUmask());
  // The source is a link and is refused, and the check below shows that no empty destination was
  // left.
  EXPECT_FALSE(CopyBelow(root, "/dir/file-link", root, "/dir/x.txt", &err));
  EXPECT_FALSE(fs::exists(Path("root/dir/x.txt")));
  EXPECT_FALSE(CopyBelow(root, "/dir/sub", root, "/dir/x.txt", &err)) << "a folder is no file";
  EXPECT_EQ(err, "open /dir/sub: no such device or address");
  EXPECT_FALSE(CopyBelow(root, "/dir/sub/f.txt", root, "/dir/link/x.txt", &err)) << "nor into a linked folder";
  EXPECT_FALSE(fs::exists(Path("outside/x.txt")));
  // Writing through this link would overwrite outside/secret.txt, so its content is read back
  // below.
  EXPECT_FALSE(CopyBelow(root, "/dir/sub/f.txt", root, "/dir/file-link", &err)) << "nor over a link";
  std::string secret;
  EXPECT_TRUE(ReadFile(Path("outside/secret.txt"), &secret, nullptr));
  EXPECT_EQ(secret, "secret");
}

}  // namespace
}  // namespace karuv::core
