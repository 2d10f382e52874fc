// The SHA-1 of an upload's chunks, carried forward while they arrive in
// order: a chunk placed next in line (0, 1, 2, ...) is hashed on a lane of
// its own after its store (read back from the page cache), and then joined
// onto one file of the chunk directory (copy_file_range, beside the next
// chunk's hash), so that hashing and joining one chunk overlap receiving
// the next, and the merge renames what was joined and hashes only what came
// out of order. Kept in memory for a bounded number of chunk directories;
// what nothing carries (after a restart, say) the merge copies and hashes
// from the disk.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace karuv::transfer {

// A SHA-1 under way; a copy goes on from the same point.
class Sha1State {
 public:
  Sha1State();
  Sha1State(const Sha1State& other);
  Sha1State& operator=(const Sha1State& other);
  void Update(const char* bytes, size_t n);
  // Lower-case hex of the bytes so far.
  std::string Hex() const;

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// What a directory's carried hash covers: its chunks 0 .. count-1 as they
// were when hashed, `bytes` long, their files' identities folded in `files`.
struct CarriedHash {
  Sha1State sha;  // over those bytes
  int64_t count = 0;
  int64_t bytes = 0;
  uint64_t files = 0;
};

// Folds one chunk file's identity (device, inode, size, times) into `files`,
// in order: a chunk replaced since it was hashed folds otherwise.
uint64_t FoldChunkFile(uint64_t files, const struct stat& st);

// Chunk `number` of `dir` has just been put in place (under the directory's
// store lock): it is hashed on the lane when it comes next in line; an
// earlier chunk sent again takes the carried hash back when it was the last
// one hashed, and ends it otherwise.
void CarryChunk(const std::string& dir, int64_t number);

// The directory goes: nothing is carried for it any more.
void DropCarried(const std::string& dir);

// Waits until the lane has hashed and joined what it took of `dir`; answers
// the hash it carries, if any. With `joined`, also hands over the file of
// the directory that holds exactly those chunks in order (empty when there
// is none): the caller's to rename or remove, and the lane joins no more
// for this directory.
std::optional<CarriedHash> TakeCarried(const std::string& dir, std::string* joined = nullptr);

}  // namespace karuv::transfer
