// The chunk protocol shared by every chunked upload (directory names,
// listing and merge order, whole-or-nothing chunks) and the OSS upload
// callback (its RSA signature, its key addresses, and the record it writes
// from a callback entry), against a real folder and a real SQLite file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cache_store.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "db/database.h"
#include "fake_service.h"
#include "temp_workdir.h"
#include "upload/callbacks.h"
#include "upload/chunk_hash.h"
#include "upload/chunks.h"
#include "upload/form.h"

namespace karuv::transfer {
namespace {

// Declared-size tests compute from this slice size: a directory declared at n bytes takes chunks
// up to n + kChunkSize in total, while a merge with SizeBound::kDeclared is held to n itself.
constexpr int64_t kChunkSize = core::kUploadSlice;

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller goes on. Going round the store is the point: tests use it to plant
// files the store did not put there.
void Write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A file that cannot be opened reads as an empty string, so comparisons here are made against
// non-empty contents.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stores `bytes` as chunk `name` the way a chunk route does: the form writes
// them into the file OpenReceivedChunk made, and the store puts it in place.
bool StoreChunk(const std::string& dir, const std::string& name, const std::string& bytes,
                std::vector<std::string>* names, std::string* msg) {
  ReceivedChunk chunk;
  const int fd = OpenReceivedChunk(&dir, name, &chunk);
  // A refused open skips the writing but still goes on to StoreReceivedChunk, because the refusal
  // reaches the caller through that function's result and msg.
  if (fd >= 0) {
    // errno has to be read before close, which may overwrite it. The text is kept in the chunk,
    // and a chunk with a write_error is refused by the store.
    if (!core::WriteAllFd(fd, bytes)) chunk.write_error = core::OsErrorText("write", chunk.path, errno);
    ::close(fd);
    // The size is filled in by whoever wrote the bytes, since the file was opened before their
    // number was known.
    chunk.size = static_cast<int64_t>(bytes.size());
  }
  return StoreReceivedChunk(dir, &chunk, names, msg);
}

TEST(Chunks, DirectoryNamesKeepTheValuesApart) {
  const std::string a = ChunkDir({"3", "7", "root", "ab", "c.txt"});
  // The directory is kTmpDir, a slash and forty characters, whatever the number or length of the
  // values.
  EXPECT_EQ(a.size(), std::string(kTmpDir).size() + 1 + 40);
  EXPECT_TRUE(a.starts_with(std::string(kTmpDir) + "/"));
  EXPECT_EQ(a, ChunkDir({"3", "7", "root", "ab", "c.txt"}));
  // The same text cut elsewhere is another upload.
  EXPECT_NE(a, ChunkDir({"3", "7", "root", "a", "bc.txt"}));
  // Joined plainly, this list and the two before it would all read 37rootabc.txt. The last case
  // adds nothing but an empty value, so the number of values has to count too.
  EXPECT_NE(a, ChunkDir({"37", "", "root", "ab", "c.txt"}));
  EXPECT_NE(a, ChunkDir({"3", "7", "root", "ab", "c.txt", ""}));
  // Any name fits: the directory name is a hash.
  EXPECT_EQ(ChunkDir({std::string(4000, 'n')}).size(), a.size());
}

TEST(Chunks, ChunkNamesAreCanonicalDecimals) {
  // Eighteen digits pass. The nineteen-digit name in the next list is refused although its value
  // would still fit a signed 64-bit integer.
  for (const char* ok : {"0", "1", "10", "9999", "123456789012345678"}) {
    EXPECT_TRUE(IsChunkName(ok)) << ok;
  }
  // If 01 were taken beside 1, two files could claim the same place in the merge. The names with
  // dots would reach the directory itself, its parent or a hidden file.
  for (const char* bad :
       {"", "01", "00", "-1", "+1", "1.0", "1e3", " 1", "x", ".", "..", ".DS_Store", "1234567890123456789"}) {
    EXPECT_FALSE(IsChunkName(bad)) << bad;
  }
}

// Gives a test its own working folder and the name of one upload's directory. ChunkDir computes a
// name and creates nothing, so dir_ does not exist until a test calls StartChunks. work_ is
// declared first, so it is set up before dir_ and torn down after it.
class ChunkFolder : public ::testing::Test {
 protected:
  ChunkFolder() : work_("chunks"), dir_(ChunkDir({"u", "d", "root", "h", "f"})) {}
  testutil::TempWorkdir work_;
  std::string dir_;
};

TEST_F(ChunkFolder, ListsInTextOrderAndMergesInNumericOrder) {
  std::vector<std::string> names;
  std::string msg;
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, std::nullopt, &names, &msg)) << msg;
  EXPECT_TRUE(names.empty());
  std::string want;
  // The arrival order matches neither text order nor numeric order, so a result that merely
  // followed arrival would fail both checks below.
  for (int i : {11, 0, 10, 2, 1, 3, 4, 5, 6, 7, 8, 9}) {
    ASSERT_TRUE(StoreChunk(dir_, std::to_string(i), "<" + std::to_string(i) + ">", &names, &msg)) << msg;
  }
  for (int i = 0; i < 12; ++i) want += "<" + std::to_string(i) + ">";
  // As text, 10 and 11 come before 2. A merge that read the chunks in this listed order would give
  // <0><1><10><11><2> and so on, which is why it has to sort by number.
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // Names no chunk of the protocol carries are never merged.
  Write(dir_ + "/.DS_Store", "mac");
  Write(dir_ + "/01", "dup");
  Write(dir_ + "/notes", "x");
  // Starting an existing directory again lists what is there and keeps it. kListed lets .DS_Store
  // into this listing, at the front because a dot sorts before the digits; the listing that
  // StoreChunk returns leaves it out.
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, std::nullopt, &names, &msg));
  EXPECT_EQ(names.front(), ".DS_Store");
  ASSERT_TRUE(StoreChunk(dir_, "5", "<5>", &names, &msg));
  EXPECT_EQ(std::count(names.begin(), names.end(), ".DS_Store"), 0);

  fs::create_directories("files");
  MergedFile merged;
  ASSERT_TRUE(MergeChunks(dir_, "files", SizeBound::kNone, &merged, &msg)) << msg;
  // The wanted text holds none of mac, dup or x, so the three planted files were passed over. The
  // hash and size are checked against the same text, which ties them to the bytes in the file.
  EXPECT_EQ(Read(merged.temp_path), want);
  EXPECT_EQ(merged.sha1, core::Sha1s(want));
  EXPECT_EQ(merged.size, static_cast<int64_t>(want.size()));
  EXPECT_EQ(fs::path(merged.temp_path).parent_path(), "files");
  struct stat st {};
  ASSERT_EQ(::stat(merged.temp_path.c_str(), &st), 0);
  // The merged file is readable by group and others, unlike the chunk directory, which is kept at
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Merging leaves the chunk directory in place; removing it is a separate step for the caller.
  // After that, a merge reports the missing directory instead of producing an empty file.
  RemoveChunkDir(dir_);
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(MergeChunks(dir_, "files", SizeBound::kNone, &merged, &msg));
  EXPECT_EQ(msg, kErrNoChunkDir);
}

TEST_F(ChunkFolder, AChunkIsWholeOrAbsentAndBadNamesTouchNothing) {
  std::vector<std::string> names;
  std::string msg;
  EXPECT_FALSE(StoreChunk(dir_, "../x", "x", &names, &msg));
  EXPECT_EQ(msg, kErrChunkName);
  // The name is checked before anything is created: even the parent of the chunk directories is
  // still absent after the refusal.
  EXPECT_FALSE(fs::exists(kTmpDir));
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, std::nullopt, &names, &msg));
  // Three mebibytes followed by five bytes under the same name: writing over the old file in place
  // without cutting it would leave a long tail of a after short.
  ASSERT_TRUE(StoreChunk(dir_, "0", std::string(3 << 20, 'a'), &names, &msg));
  ASSERT_TRUE(StoreChunk(dir_, "0", "short", &names, &msg));
  EXPECT_EQ(Read(dir_ + "/0"), "short");
  // A chunk being written is no chunk yet.
  Write(dir_ + "/.part-abc123", "half");
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, std::nullopt, &names, &msg));
  EXPECT_EQ(names, std::vector<std::string>{"0"});
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ChunkFolder, AnUnreadableChunkLeavesNoTemporaryFile) {
  std::vector<std::string> names;
  std::string msg;
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, std::nullopt, &names, &msg));
  ASSERT_TRUE(StoreChunk(dir_, "0", "a", &names, &msg));
  // The link's target does not exist, so entry 1 is in the directory but cannot be opened. This
  // fails for root as well, where taking away read permission would not.
  fs::create_symlink("loop", dir_ + "/1");
  fs::create_directories("files");
  MergedFile merged;
  EXPECT_FALSE(MergeChunks(dir_, "files", SizeBound::kNone, &merged, &msg));
  EXPECT_EQ(msg, kErrChunkRead);
  // Chunk 0 was readable, so the merge had something to write before it failed; its output must be
  // gone all the same.
  EXPECT_TRUE(fs::is_empty("files"));
  // Chunk 1 is still unreadable here, yet the message is about creating the output, so that
  // failure is the one reported when both apply.
  EXPECT_FALSE(MergeChunks(dir_, "no-such-folder", SizeBound::kNone, &merged, &msg));
  EXPECT_EQ(msg, kErrCreateFile);
}

TEST_F(ChunkFolder, ChunksGoOnlyIntoAStartedDirectoryAndWithinItsDeclaredSize) {
  std::vector<std::string> names;
  std::string msg;
  // Neither a missing directory nor one that no start made (an older
  // server's) takes a chunk.
  EXPECT_FALSE(StoreChunk(dir_, "0", "x", &names, &msg));
  // The directory now exists but lacks the .start record that StartChunks leaves, and that record
  // is what makes it ready for chunks.
  fs::create_directories(dir_);
  EXPECT_FALSE(StoreChunk(dir_, "0", "x", &names, &msg));
  EXPECT_EQ(msg, kErrChunkName);
  EXPECT_TRUE(fs::is_empty(dir_));

  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, 10, &names, &msg)) << msg;
  EXPECT_TRUE(names.empty()) << "the start's record is no chunk";
  // With 10 declared, the limit is kChunkSize + 10. Chunk 0 uses kChunkSize of it. Counting its
  // second copy as well would make 2 * kChunkSize and refuse it; counted once, ten bytes remain
  // and chunk 1 fills them exactly.
  ASSERT_TRUE(StoreChunk(dir_, "0", std::string(kChunkSize, 'a'), &names, &msg)) << msg;
  // Sent again, a chunk counts once.
  ASSERT_TRUE(StoreChunk(dir_, "0", std::string(kChunkSize, 'b'), &names, &msg)) << msg;
  ASSERT_TRUE(StoreChunk(dir_, "1", std::string(10, 'c'), &names, &msg)) << msg;
  // One byte over the limit is refused, the file is not left behind, and names still shows the two
  // chunks that were taken.
  EXPECT_FALSE(StoreChunk(dir_, "2", "d", &names, &msg));
  EXPECT_EQ(msg, kErrChunkName);
  EXPECT_FALSE(fs::exists(dir_ + "/2"));
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));

  fs::create_directories("files");
  MergedFile merged;
  // The extra slice allowed while storing is not allowed here: the chunks add up to kChunkSize +
  // 10 against a declared 10.
  EXPECT_FALSE(MergeChunks(dir_, "files", SizeBound::kDeclared, &merged, &msg));
  EXPECT_EQ(msg, kErrChunkName);
  EXPECT_TRUE(fs::is_empty("files"));
  // A later start declares the whole size.
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, kChunkSize + 10, &names, &msg));
  // The second start replaced the declared size and kept the chunks, so nothing has to be sent
  // again before the merge, whose total now equals the declared size.
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));
  ASSERT_TRUE(MergeChunks(dir_, "files", SizeBound::kDeclared, &merged, &msg)) << msg;
  EXPECT_EQ(merged.size, kChunkSize + 10);
}

// A weighed start's declared size counts for its user and drive while its
// directory is there; its own start again replaces it, and a start that
// names no owner takes it out.
TEST_F(ChunkFolder, DeclaredSizesCountForTheirOwnerUntilTheirDirectoryGoes) {
  // The two owners share the first number and differ in the second, so sizes must be kept apart by
  // the pair and not by the user alone.
  const ChunkOwner a{7001, 8001};
  const ChunkOwner b{7001, 8002};
  const std::string one = ChunkDir({"pending", "1"});
  const std::string two = ChunkDir({"pending", "2"});
  const std::string other = ChunkDir({"pending", "3"});
  std::vector<std::string> names;
  std::string msg;
  ASSERT_TRUE(StartChunks(one, DsStore::kListed, 100, &names, &msg, a)) << msg;
  ASSERT_TRUE(StartChunks(two, DsStore::kListed, 50, &names, &msg, a)) << msg;
  ASSERT_TRUE(StartChunks(other, DsStore::kListed, 30, &names, &msg, b)) << msg;
  // 100 + 50 from the two directories of this owner. An empty second argument leaves no directory
  // out; naming one subtracts its share, so a restart is not weighed against its own earlier size.
  EXPECT_EQ(PendingDeclared(a, ""), 150);
  EXPECT_EQ(PendingDeclared(a, one), 50) << "the upload being started again is left out";
  EXPECT_EQ(PendingDeclared(b, ""), 30);
  // The new 20 takes the place of the old 100, giving 20 + 50 = 70. Adding it instead would give
  // 170.
  ASSERT_TRUE(StartChunks(one, DsStore::kListed, 20, &names, &msg, a)) << msg;
  EXPECT_EQ(PendingDeclared(a, ""), 70);
  ASSERT_TRUE(StartChunks(two, DsStore::kListed, std::nullopt, &names, &msg)) << msg;
  EXPECT_EQ(PendingDeclared(a, ""), 20);
  // The owner's chunks are still held to the declared size.
  EXPECT_FALSE(StoreChunk(one, "0", std::string(kChunkSize + 21, 'x'), &names, &msg));
  // No call withdraws the declared size separately: removing the directory is enough to bring its
  // owner's sum down.
  RemoveChunkDir(one);
  RemoveChunkDir(other);
  EXPECT_EQ(PendingDeclared(a, ""), 0);
  EXPECT_EQ(PendingDeclared(b, ""), 0);
}

// The size test remembers the sizes it looked up; a chunk replaced since,
// by a store or behind its back, and a directory made anew count as they
// are now.
TEST_F(ChunkFolder, TheSizeTestCountsEveryChunkAsItIsNow) {
  std::vector<std::string> names;
  std::string msg;
  // Room for 10 bytes and one chunk more.
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, 10, &names, &msg)) << msg;
  // The three chunks come to kChunkSize + 9 + 1, which is exactly the limit of kChunkSize + 10.
  ASSERT_TRUE(StoreChunk(dir_, "0", std::string(kChunkSize, 'a'), &names, &msg)) << msg;
  ASSERT_TRUE(StoreChunk(dir_, "1", std::string(9, 'b'), &names, &msg)) << msg;
  ASSERT_TRUE(StoreChunk(dir_, "2", "c", &names, &msg)) << msg;  // full now

  // Chunk 1 grown behind the store's back: nothing more fits.
  Write(dir_ + "/.swap", std::string(10, 'B'));
  // The rename puts a different file under the name 1 without the store being told, and the total
  // becomes kChunkSize + 11.
  fs::rename(dir_ + "/.swap", dir_ + "/1");
  // An empty chunk adds nothing, so it can be refused only if the store noticed that chunk 1 grew.
  // With the remembered sizes the total would still be within the limit.
  EXPECT_FALSE(StoreChunk(dir_, "3", "", &names, &msg));
  EXPECT_EQ(msg, kErrChunkName);
  // Chunk 1 sent again smaller, and chunk 2 emptied: room for one byte.
  ASSERT_TRUE(StoreChunk(dir_, "1", std::string(8, 'b'), &names, &msg)) << msg;
  ASSERT_TRUE(StoreChunk(dir_, "2", "", &names, &msg)) << msg;
  // The chunks now hold kChunkSize + 8 + 0, so dd brings them exactly to the limit and the single
  // byte of chunk 4 is one too many.
  ASSERT_TRUE(StoreChunk(dir_, "3", "dd", &names, &msg)) << msg;
  EXPECT_FALSE(StoreChunk(dir_, "4", "e", &names, &msg));
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3"}));

  // The same upload made anew: its chunks are its own.
  RemoveChunkDir(dir_);
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, 10, &names, &msg)) << msg;
  EXPECT_TRUE(names.empty());
  ASSERT_TRUE(StoreChunk(dir_, "0", "a", &names, &msg)) << msg;
  // One byte plus kChunkSize + 9 reaches the limit again. If the size remembered for the removed
  // chunk 0 still counted, this chunk would be refused. It is also longer than a slice, which
  // shows that the sum is what is bounded.
  ASSERT_TRUE(StoreChunk(dir_, "1", std::string(kChunkSize + 9, 'b'), &names, &msg)) << msg;
  EXPECT_FALSE(StoreChunk(dir_, "2", "c", &names, &msg));
}

TEST_F(ChunkFolder, TheSweepTakesOnlyDirectoriesUntouchedForTheirLifetime) {
  std::vector<std::string> names;
  std::string msg;
  const std::string fresh = ChunkDir({"fresh"});
  ASSERT_TRUE(StartChunks(dir_, DsStore::kListed, std::nullopt, &names, &msg));
  ASSERT_TRUE(StartChunks(fresh, DsStore::kListed, std::nullopt, &names, &msg));
  ASSERT_TRUE(StoreChunk(dir_, "0", "old", &names, &msg));
  // The lane hashes and joins chunk 0 into the directory; ageing it before
  // that is done would be undone by the join.
  TakeCarried(dir_);
  fs::create_directories(std::string(kTmpDir) + "/not-a-chunk-dir");
  // Sets a directory's access and modification times back by the given span. It has to run after
  // the last change inside the directory, because adding or renaming an entry brings the
  // modification time back to now.
  const auto age = [](const std::string& path, std::chrono::seconds back) {
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    const timeval t = {static_cast<time_t>(std::chrono::system_clock::to_time_t(now - back)), 0};
    const timeval times[2] = {t, t};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  // A minute on either side of the lifetime keeps the outcome independent of how long the test
  // takes. The third directory is aged to twice the lifetime, so nothing but its name spares it
  // from the sweep.
  age(dir_, kChunkDirLifetime + std::chrono::minutes(1));
  age(fresh, kChunkDirLifetime - std::chrono::minutes(1));
  age(std::string(kTmpDir) + "/not-a-chunk-dir", kChunkDirLifetime * 2);
  RemoveStaleChunkDirs();
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(std::string(kTmpDir) + "/not-a-chunk-dir"));
}

// ---- Chunks as they arrive ----

// A merge's result, its temporary file removed.
MergedFile Merge(const std::string& dir) {
  fs::create_directories("files");
  MergedFile merged;
  std::string msg;
  // EXPECT is used because an ASSERT returns without a value and does not compile in a function
  // that returns one. On failure the caller gets whatever merged holds.
  EXPECT_TRUE(MergeChunks(dir, "files", SizeBound::kNone, &merged, &msg)) << msg;
  return merged;
}

TEST_F(ChunkFolder, TheHashOfChunksInOrderIsCarriedAndTheMergeHashesTheRest) {
  const std::string dir = ChunkDir({"carried", "in order"});
  std::vector<std::string> names;
  std::string msg;
  ASSERT_TRUE(StartChunks(dir, DsStore::kListed, std::nullopt, &names, &msg));
  // The chunks differ in length and letter, so one that is missing, doubled or out of place
  // changes the byte count or the hash.
  const std::vector<std::string> c = {std::string(3 << 20, 'a'), "bb", "ccc", "dddd", "eeeee"};
  for (int i : {0, 1, 2}) ASSERT_TRUE(StoreChunk(dir, std::to_string(i), c[i], &names, &msg)) << msg;
  // The stores may return before their chunk has been hashed, so this call has to wait for that
  // work; otherwise the count below could be less than 3.
  std::optional<CarriedHash> carried = TakeCarried(dir);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->count, 3);
  // The 5 is the two bytes of chunk 1 and the three of chunk 2.
  EXPECT_EQ(carried->bytes, static_cast<int64_t>(c[0].size() + 5));
  EXPECT_EQ(carried->sha.Hex(), core::Sha1s(c[0] + c[1] + c[2]));

  // Past a gap nothing is carried; the chunk that fills it is.
  ASSERT_TRUE(StoreChunk(dir, "4", c[4], &names, &msg));
  ASSERT_TRUE(StoreChunk(dir, "3", "wrong", &names, &msg));
  // The count goes from 3 to 4 and not to 5: chunk 4 arrived while 3 was missing, and filling the
  // gap does not pick it up afterwards. Its bytes are left for the merge to hash.
  EXPECT_EQ(TakeCarried(dir)->count, 4);
  // The last chunk hashed, sent again, takes the hash back one chunk.
  ASSERT_TRUE(StoreChunk(dir, "3", c[3], &names, &msg));
  carried = TakeCarried(dir);
  EXPECT_EQ(carried->count, 4);
  // The hash covers dddd in place of wrong, so the replaced bytes leave no trace in it although
  // they had already been hashed.
  EXPECT_EQ(carried->sha.Hex(), core::Sha1s(c[0] + c[1] + c[2] + c[3]));
  const std::string all = c[0] + c[1] + c[2] + c[3] + c[4];
  MergedFile merged = Merge(dir);
  EXPECT_EQ(Read(merged.temp_path), all);
  EXPECT_EQ(merged.sha1, core::Sha1s(all));
  // The file the lane joined the chunks into became the merge.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison. The
  // chunks themselves survive the merge, which is what lets the test merge again below.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".start", "0", "1", "2", "3", "4"}));

  // A chunk replaced behind the store's back: the merge hashes all anew.
  Write(dir + "/.swap", "BB");
  // BB is as long as bb, so comparing names and sizes would miss the swap. Trusting the carried
  // hash here would give a digest that does not match the merged bytes.
  fs::rename(dir + "/.swap", dir + "/1");
  const std::string swapped = c[0] + "BB" + c[2] + c[3] + c[4];
  merged = Merge(dir);
  EXPECT_EQ(Read(merged.temp_path), swapped);
  EXPECT_EQ(merged.sha1, core::Sha1s(swapped));

  // An older chunk sent again ends the carried hash.
  ASSERT_TRUE(StoreChunk(dir, "1", c[1], &names, &msg));
  // Chunk 1 lies behind the last one hashed, too far back to undo, so the result is empty. The
  // next merge still gets the right hash by reading the chunks.
  EXPECT_FALSE(TakeCarried(dir));
  merged = Merge(dir);
  EXPECT_EQ(merged.sha1, core::Sha1s(all));
  // Nothing is carried for a directory that went.
  ASSERT_TRUE(StoreChunk(dir, "0", c[0], &names, &msg));
  // Sending chunk 0 starts a new carried hash after the previous one ended, so the empty result
  // after the removal below comes from the removal.
  EXPECT_TRUE(TakeCarried(dir));
  RemoveChunkDir(dir);
  EXPECT_FALSE(TakeCarried(dir));
}

TEST_F(ChunkFolder, AReceivedChunkGoesOnlyIntoAStartedDirectoryAndIsWholeOrGone) {
  const std::string dir = ChunkDir({"received"});
  std::vector<std::string> names;
  std::string msg;
  ReceivedChunk chunk;
  // No start made the directory: nothing to write into.
  EXPECT_EQ(OpenReceivedChunk(&dir, "0", &chunk), -1);
  // The failed open leaves a chunk that is marked as not kept, and the store turns that into the
  // chunk name error.
  EXPECT_FALSE(chunk.kept);
  EXPECT_FALSE(StoreReceivedChunk(dir, &chunk, &names, &msg));
  EXPECT_EQ(msg, kErrChunkName);
  ASSERT_TRUE(StartChunks(dir, DsStore::kListed, std::nullopt, &names, &msg));
  EXPECT_EQ(OpenReceivedChunk(&dir, "01", &chunk), -1);

  // Writes a chunk's bytes without storing it, so a test can look at the state in between. A null
  // directory means that it is not known yet. The returned value owns the temporary file: handing
  // it over must leave the file in place, and dropping it removes the file.
  const auto receive = [](const std::string* where, const std::string& name, const std::string& bytes) {
    ReceivedChunk r;
    const int fd = OpenReceivedChunk(where, name, &r);
    EXPECT_GE(fd, 0) << r.write_error;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    r.size = static_cast<int64_t>(bytes.size());
    return r;
  };
  chunk = receive(&dir, "0", "zero");
  EXPECT_EQ(fs::path(chunk.path).parent_path(), dir);
  // A start in the middle of an arrival neither lists the unfinished file nor deletes it, since
  // the store below still succeeds.
  ASSERT_TRUE(StartChunks(dir, DsStore::kListed, std::nullopt, &names, &msg));
  EXPECT_TRUE(names.empty()) << "a chunk still arriving is no chunk";
  ASSERT_TRUE(StoreReceivedChunk(dir, &chunk, &names, &msg)) << msg;
  // Once stored, the file belongs to the directory. The emptied path keeps the value from removing
  // it later.
  EXPECT_TRUE(chunk.path.empty());
  // Before its directory was known, a chunk arrives into tmp.
  chunk = receive(nullptr, "1", "one");
  EXPECT_EQ(fs::path(chunk.path).parent_path(), kTmpDir);
  // The directory is named only now, and the store moves the file there from tmp. The carried hash
  // then covers both chunks, whichever way they came in.
  ASSERT_TRUE(StoreReceivedChunk(dir, &chunk, &names, &msg)) << msg;
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(TakeCarried(dir)->sha.Hex(), core::Sha1s("zeroone"));
  // A chunk that is not stored goes with its value.
  std::string left;
  {
    // The path is copied out because the value is gone once the block ends, and its temporary file
    // with it.
    ReceivedChunk dropped = receive(&dir, "2", "two");
    left = dropped.path;
    EXPECT_TRUE(fs::exists(left));
  }
  EXPECT_FALSE(fs::exists(left));
  chunk = receive(&dir, "2", "two");
  // The bytes did arrive in full here, but a recorded write error alone is enough to refuse the
  // chunk. The merge below then contains chunks 0 and 1 and no third.
  chunk.write_error = "write: no space left on device";
  EXPECT_FALSE(StoreReceivedChunk(dir, &chunk, &names, &msg));
  EXPECT_EQ(msg, kErrChunkSave);
  EXPECT_EQ(Merge(dir).sha1, core::Sha1s("zeroone"));
}

// A chunk form in pieces: the fields that name the directory before the
// file part, or after it.
TEST_F(ChunkFolder, AChunkFormWritesItsFilePartWhereItsFieldsSay) {
  const std::string dir = ChunkDir({"form"});
  std::vector<std::string> names;
  std::string msg;
  ASSERT_TRUE(StartChunks(dir, DsStore::kListed, std::nullopt, &names, &msg));
  // Has three answers for the form: a default target while hash has not been read, which sends the
  // file to tmp; kNone when the fields or the user lead nowhere, so nothing is written; and
  // kFolder with the directory.
  const auto dir_of = [dir](const std::string& user, const ChunkForm& f) {
    if (!f.Has("hash")) return ChunkTarget{};
    if (user != "7" || f.Value("hash") != "h") return ChunkTarget{ChunkTarget::kNone, {}};
    return ChunkTarget{ChunkTarget::kFolder, dir};
  };
  const std::string field = "--b\r\nContent-Disposition: form-data; name=\"hash\"\r\n\r\nh\r\n";
  const std::string other = "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n";
  // The slice ends in a near miss of the boundary: a line break and --b, then one dash where the
  // real delimiter has a line break or two dashes. A parser that stops at --b would cut these
  // bytes off the chunk.
  const std::string slice = std::string(100000, 's') + "\r\n--b-";
  const std::string file =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"3\"\r\n\r\n" + slice + "\r\n";
  const auto read = [&](const std::string& body, const std::string& user, ReceivedChunk* chunk) {
    ChunkForm form("multipart/form-data; boundary=b", user, {"hash"}, dir_of);
    // Pieces of 777 bytes cut the slice more than a hundred times, so the parser has to carry its
    // state between writes. substr clips the last piece to what is left.
    for (size_t at = 0; at < body.size(); at += 777) form.Write(std::string_view(body).substr(at, 777));
    form.End();
    // The chunk is taken out before the form is destroyed, so its file outlives the form.
    // Assigning it also drops the chunk from the previous read, along with that one's file.
    const bool ok = form.TakeChunk(chunk);
    EXPECT_EQ(form.Value("hash"), "h");
    EXPECT_FALSE(form.Has("other")) << "fields the route does not read are not kept";
    return ok;
  };
  ReceivedChunk chunk;
  ASSERT_TRUE(read(field + other + file + "--b--\r\n", "7", &chunk));
  EXPECT_EQ(fs::path(chunk.path).parent_path(), dir);
  EXPECT_EQ(Read(chunk.path), slice);
  EXPECT_EQ(chunk.name, "3");
  EXPECT_EQ(chunk.size, static_cast<int64_t>(slice.size()));
  ASSERT_TRUE(read(file + other + field + "--b--\r\n", "7", &chunk));
  EXPECT_EQ(fs::path(chunk.path).parent_path(), kTmpDir);
  EXPECT_EQ(Read(chunk.path), slice);
  // Fields that name no directory: nothing is written.
  ASSERT_TRUE(read(field + file + "--b--\r\n", "8", &chunk));
  // The form as such was read to its end and accepted. That the target is refused shows only in
  // the chunk, so a caller has to look at kept and not just at the result of TakeChunk.
  EXPECT_FALSE(chunk.kept);
  EXPECT_TRUE(chunk.path.empty());
  // A form without its final boundary is refused; its file goes with the chunk.
  EXPECT_FALSE(read(field + file.substr(0, file.size() - 2), "7", &chunk));
  // Even a refused form hands over its chunk, so cleaning up depends on the chunk being dropped,
  // as the empty assignment does.
  EXPECT_TRUE(fs::exists(chunk.path));
  const std::string cut = chunk.path;
  chunk = ReceivedChunk{};
  EXPECT_FALSE(fs::exists(cut));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".start"});
}

// ---- The OSS callback ----

struct Key {
  std::string public_pem;
  // A unique_ptr with a function pointer as its deleter cannot be default constructed, hence the
  // initializer. It also makes Key movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
};

Key MakeKey() {
  Key k;
  k.pkey.reset(EVP_RSA_gen(2048));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), k.pkey.get());
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, which has no terminating zero. The text is
  // therefore copied by length, before the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  k.public_pem.assign(data, static_cast<size_t>(n));
  return k;
}

std::string Sign(const Key& k, const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_md5(), nullptr, k.pkey.get());
  size_t len = 0;
  // Called with no output buffer, EVP_DigestSign reports the largest size the signature may have.
  // The second call signs and sets len to the real length, to which the string is then cut.
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  sig.resize(len);
  return sig;
}

TEST(OssCallback, SignatureIsRsaWithMd5OverTheText) {
  const Key k = MakeKey();
  const Key other = MakeKey();
  // The signed text is the request path with its query, a line break and the body, so altering any
  // of them invalidates the signature.
  const std::string text = "/api/callback/oss/k?a=1\n{\"size\":3}";
  const std::string sig = Sign(k, text);
  EXPECT_TRUE(VerifyOssSignature(k.public_pem, text, sig));
  EXPECT_FALSE(VerifyOssSignature(k.public_pem, text + " ", sig));
  EXPECT_FALSE(VerifyOssSignature(other.public_pem, text, sig));
  EXPECT_FALSE(VerifyOssSignature("not a key", text, sig));
  EXPECT_FALSE(VerifyOssSignature(k.public_pem, text, ""));
  // An elliptic curve key is well-formed PEM, unlike the text tried above, so this refusal has to
  // come from the kind of key and not from a failure to parse it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), ec.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  EXPECT_FALSE(VerifyOssSignature(std::string(data, static_cast<size_t>(n)), text, sig));
}

TEST(OssCallback, KeysComeOnlyFromOssOwnAddress) {
  ::unsetenv("KARUV_OSS_KEY_ORIGIN");
  for (const char* ok :
       {"https://gosspublic.alicdn.com/callback_pub_key_v1.pem", "http://gosspublic.alicdn.com/k.pem"}) {
    EXPECT_TRUE(OssKeyAddressAllowed(ok)) << ok;
  }
  // The address needs a file after the slash, and the host must end where the expected name ends.
  // In the form with @, the part before it is user information and the real host follows it.
  for (const char* bad : {"https://gosspublic.alicdn.com/", "https://gosspublic.alicdn.com.evil/k",
                          "https://gosspublic.alicdn.com@evil/k", "ftp://gosspublic.alicdn.com/k",
                          "https://evil/gosspublic.alicdn.com/k", "http://127.0.0.1:9/k.pem"}) {
    EXPECT_FALSE(OssKeyAddressAllowed(bad)) << bad;
  }
  ::setenv("KARUV_OSS_KEY_ORIGIN", "http://127.0.0.1:9/", 1);
  EXPECT_TRUE(OssKeyAddressAllowed("http://127.0.0.1:9/k.pem"));
  // The slash at the end of the origin is what separates port 9 from port 99. Without it, :9 would
  // be a plain prefix of :99, so an origin lacking the slash allows neither address.
  EXPECT_FALSE(OssKeyAddressAllowed("http://127.0.0.1:99/k.pem"));
  ::setenv("KARUV_OSS_KEY_ORIGIN", "http://127.0.0.1:9", 1);
  EXPECT_FALSE(OssKeyAddressAllowed("http://127.0.0.1:99/k.pem")) << "an origin ends in /";
  ::unsetenv("KARUV_OSS_KEY_ORIGIN");
}

// The whole callback with an entry in the cache store, as an OSS upload that
// calls back would leave it, and a bucket on loopback that holds the objects
// of `stored_` (key -> size) and records deletions.
class OssCallbackRecord : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so bucket_.base() can go into the policy row as
  // the endpoint. The rows form a chain: user 9 owns drive 70, which uses policy 50 and has a
  // capacity of 1000000 bytes.
  OssCallbackRecord() : work_("oss_callback") {
    testutil::BuildDatabase();
    std::string err;
    EXPECT_TRUE(db::Exec("insert into karuv_users (id,group_id,username,status) values (9,1,'u9',1)", {}, &err)) << err;
    EXPECT_TRUE(
        db::Exec("insert into karuv_ploy (id,title,name,path,endpoint,bucket,accesskeyid,"
                 "accesskeysecret) values (50,'o','oss','up',?,'karuv-b','ak','sk')",
                 {bucket_.base()}, &err))
        << err;
    EXPECT_TRUE(
        db::Exec("insert into karuv_drive (id,uid,ployid,name,type,capacity) "
                 "values (70,9,50,'d','oss',1000000)",
                 {}, &err))
        << err;
    // Hands out the test's own public key without a download and counts how often it was asked
    // for.
    SetOssKeyFetcher([this](const std::string&, std::string* pem, std::string*) {
      ++fetches_;
      *pem = key_.public_pem;
      return true;
    });
  }
  // The fetcher is shared by the process and holds this fixture's address, so it has to be
  // withdrawn before the members it uses are destroyed.
  ~OssCallbackRecord() override { SetOssKeyFetcher(nullptr); }

  // Calls the handler without a router, so the path parameter is filled in by hand and must agree
  // with the path. The signature is made over that path and the exact body, and both headers carry
  // Base64.
  http::Reply Call(const std::string& cachekey, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.path = "/api/callback/oss/" + cachekey;
    req.params = {{"cachekey", cachekey}};
    req.body = body;
    req.headers.set("Authorization", core::Base64Encode(Sign(key_, req.path + "\n" + body)));
    req.headers.set("x-oss-pub-key-url", core::Base64Encode("https://gosspublic.alicdn.com/callback_pub_key_v1.pem"));
    return AliossCallback(req);
  }

  static boost::json::object Json(const http::Reply& r) {
    boost::json::value v;
    std::string err;
    EXPECT_TRUE(core::JsonDecode(r.body, &v, &err)) << r.body;
    // A reply that is not an object becomes an empty one, so MsgOf gives an empty text and the
    // comparison fails with a readable message.
    return v.is_object() ? v.as_object() : boost::json::object{};
  }

  static std::string MsgOf(const http::Reply& r) {
    boost::json::object o = Json(r);
    const boost::json::value* m = o.if_contains("msg");
    return m && m->is_string() ? std::string(m->as_string()) : "";
  }

  testutil::TempWorkdir work_;
  Key key_ = MakeKey();
  int fetches_ = 0;
  std::map<std::string, size_t> stored_ = {{"up/2024/1/1/x_a.txt", 12}};
  // The handler reads stored_ through this, so stored_ is declared first and outlives the service.
  // A HEAD conveys an object's size by the length of its answer, and a request outside the two
  // expected kinds gets a 400.
  testutil::FakeService bucket_{[this](const testutil::Seen& s) {
    const std::string prefix = "/karuv-b/";
    if (s.method == "HEAD" && s.target.starts_with(prefix)) {
      auto it = stored_.find(s.target.substr(prefix.size()));
      if (it != stored_.end()) return testutil::Answer(200, std::string(it->second, 'x'));
      return testutil::Answer(404, "");
    }
    if (s.method == "POST" && s.target == "/karuv-b/?delete") return testutil::Answer(200, "<DeleteResult/>");
    return testutil::Answer(400, "<Error><Code>Unexpected</Code></Error>");
  }};
};

TEST_F(OssCallbackRecord, RecordsTheObjectOnceFromTheEntry) {
  // Drive, user, folder and name come from this entry and not from the callback's body, which
  // supplies the type, the size and the object's path.
  core::GlobalStore().Set(OssCallbackKey("k1"), OssCallbackEntry{"70", "9", "root", "a.txt"}, 60);
  // The size is a JSON string here and a number in the next test; both forms are accepted.
  const std::string body = R"({"mimeType":"text/plain","size":"12","pathname":"up/2024/1/1/x_a.txt"})";
  http::Reply r = Call("k1", body);
  EXPECT_EQ(r.status, 200u) << r.body;
  boost::json::object o = Json(r);
  EXPECT_EQ(o["status"].to_number<int>(), 1);
  EXPECT_EQ(MsgOf(r), "上传成功");
  db::Conn conn = db::Acquire();
  SQLite::Statement st(conn.get(),
                       "select uid,drive_id,name,size,content_type,object,content_hash,path from "
                       "karuv_files where file_id=?");
  st.bind(1, std::string(o["fileid"].as_string()));
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getInt64(), 9);
  EXPECT_EQ(st.getColumn(1).getInt64(), 70);
  EXPECT_EQ(st.getColumn(2).getString(), "a.txt");
  EXPECT_EQ(st.getColumn(3).getInt64(), 12);
  EXPECT_EQ(st.getColumn(4).getString(), "text/plain");
  EXPECT_EQ(st.getColumn(5).getString(), "up/2024/1/1/x_a.txt");
  // No content hash is recorded for an object that went straight to the bucket.
  EXPECT_EQ(st.getColumn(6).getString(), "");
  EXPECT_EQ(st.getColumn(7).getString(), "/a.txt");
  // The entry stays; a replay of the same callback finds the name taken.
  r = Call("k1", body);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(MsgOf(r), "文件已存在");
  // Two calls needed one fetch: the key is kept for its address after the first.
  EXPECT_EQ(fetches_, 1);
}

TEST_F(OssCallbackRecord, RecordsTheStoredSizeAndDeletesPastTheCapacity) {
  stored_["up/small_a.txt"] = 5000;
  // Twice the drive's capacity, while the callback's body will claim one byte. Judged by the body
  // the file would fit, so the refusal must rest on the size the bucket reports.
  stored_["up/big_b.txt"] = 2000000;
  core::GlobalStore().Set(OssCallbackKey("s1"), OssCallbackEntry{"70", "9", "root", "a.txt"}, 60);
  core::GlobalStore().Set(OssCallbackKey("s2"), OssCallbackEntry{"70", "9", "root", "b.txt"}, 60);
  http::Reply r = Call("s1", R"({"mimeType":"text/plain","size":1,"pathname":"up/small_a.txt"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  db::Conn conn = db::Acquire();
  SQLite::Statement st(conn.get(), "select size from karuv_files where file_id=?");
  st.bind(1, std::string(Json(r)["fileid"].as_string()));
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getInt64(), 5000) << "the object's size, not the body's";

  r = Call("s2", R"({"mimeType":"text/plain","size":1,"pathname":"up/big_b.txt"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(MsgOf(r), "存储空间容量不足");
  SQLite::Statement count(conn.get(), "select count(*) from karuv_files where name='b.txt'");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt64(), 0);
  const std::vector<testutil::Seen> seen = bucket_.seen();
  ASSERT_FALSE(seen.empty());
  // The last request the bucket saw is the deletion, so an object that was refused does not stay
  // there without a record.
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_NE(seen.back().body.find("<Key>up/big_b.txt</Key>"), std::string::npos) << seen.back().body;
  // The entry goes with the object, whereas a successful callback leaves its entry in the cache.
  EXPECT_FALSE(core::GlobalStore().Get<OssCallbackEntry>(OssCallbackKey("s2")).has_value());
}

TEST_F(OssCallbackRecord, FailureTexts) {
  // Drive 71 and folder f0 have no rows in the database, so these entries are found but lead
  // nowhere.
  core::GlobalStore().Set(OssCallbackKey("gone"), OssCallbackEntry{"71", "9", "root", "b.txt"}, 60);
  core::GlobalStore().Set(OssCallbackKey("k2"), OssCallbackEntry{"70", "9", "root", "c.txt"}, 60);
  core::GlobalStore().Set(OssCallbackKey("k3"), OssCallbackEntry{"70", "9", "f0", "d.txt"}, 60);
  struct Case {
    std::string key;
    std::string body;
    std::string msg;
  };
  // k2 serves several cases in a row, which works because these refusals leave its entry in the
  // cache; otherwise the later ones would report the missing cache data. The last body is valid
  // JSON but an array, and gets the parsing message.
  for (const Case& c : std::vector<Case>{
           {"none", R"({"mimeType":"a","size":1,"pathname":"p"})", "获取缓存数据失败"},
           {"gone", R"({"mimeType":"a","size":1,"pathname":"p"})", "获取存储空间失败"},
           {"k2", R"({"size":1,"pathname":"p"})", "添加文件信息失败"},
           {"k2", R"({"mimeType":"a","size":-1,"pathname":"p"})", "添加文件信息失败"},
           {"k2", R"({"mimeType":"a","size":1})", "添加文件信息失败"},
           {"k3", R"({"mimeType":"a","size":1,"pathname":"p"})", "获取数据失败"},
           {"k2", "[1]", "解析返回callback数据失败"},
       }) {
    http::Reply r = Call(c.key, c.body);
    EXPECT_EQ(r.status, 400u) << c.key << " " << c.body;
    EXPECT_EQ(MsgOf(r), c.msg) << c.key << " " << c.body;
  }
}

}  // namespace
}  // namespace karuv::transfer
