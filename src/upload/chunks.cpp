#include "upload/chunks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/check.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/held_mutex.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/random.h"
#include "db/database.h"
#include "storage/kinds/local/local.h"
#include "upload/chunk_hash.h"

namespace karuv::transfer {

namespace {

constexpr std::string_view kDsStore = ".DS_Store";
// Chunks being written carry this prefix until they are renamed into place.
constexpr std::string_view kPartialPrefix = ".part-";
// The start's record: the declared size in decimal, or empty for none.
constexpr std::string_view kStartRecord = ".start";
constexpr size_t kBlock = 1 << 20;

using core::Log;

std::string OsError(std::string_view op, std::string_view path) { return core::OsErrorText(op, path, errno); }

// exists: 1, missing: 0, the test failed: -1 (err set).
int DirState(const std::string& dir, std::string* err, struct stat* found = nullptr) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (found != nullptr) *found = st;
    return 1;
  }
  if (errno == ENOENT) return 0;
  *err = OsError("stat", dir);
  return -1;
}

// Chunk directories hold user content: private to the server's user.
bool MakeChunkDir(const std::string& dir, std::string* err) {
  for (const std::string& d : {std::string(kTmpDir), dir}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      *err = OsError("mkdir", d);
      return false;
    }
  }
  return true;
}

// How an append to a merge or a chunk ended.
enum class Append { kDone, kUnsupported, kTooLong, kReadFailed, kWriteFailed };

// Copies `length` bytes of `in` from its offset onto `out` inside the
// kernel; kUnsupported, with nothing copied, where the file systems can't.
Append CopyInKernel(int in, int out, int64_t length, const std::string& path, std::string* err) {
  int64_t left = length;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && left == length && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      return Append::kUnsupported;
    }
    *err = n == 0 ? "copy_file_range " + path + ": source ended early" : OsError("copy_file_range", path);
    return n == 0 ? Append::kReadFailed : Append::kWriteFailed;
  }
  return Append::kDone;
}

// A new empty file `folder` + "/" + prefix + random, open for writing, mode 0644.
int MakeTemp(const std::string& folder, std::string_view prefix, std::string* path, std::string* err) {
  std::string templ = folder + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    *err = OsError("mkstemp", templ);
    return -1;
  }
  ::fchmod(fd, 0644);
  *path = std::move(templ);
  return fd;
}

// A merge's temporary file, and the name the joined chunks take beside it.
constexpr std::string_view kMergePrefix = ".upload-";
constexpr std::string_view kJoinedSuffix = "-joined";

// Chunk directories on their way out carry this prefix.
constexpr std::string_view kGonePrefix = ".gone-";

boost::asio::thread_pool& Remover() {
  // Never destroyed: a removal may still run when the process ends.
  static auto* pool = new boost::asio::thread_pool(1);
  return *pool;
}

using core::Fd;

// Starts, stores and removals of one directory run one at a time, so that a
// size test sees every chunk before it and the sweep never takes a
// directory that a start is touching.
constexpr size_t kDirSlots = 64;
size_t DirSlot(const std::string& dir) { return std::hash<std::string>{}(dir) % kDirSlots; }

core::HeldMutex& DirLock(const std::string& dir) {
  static std::array<core::HeldMutex, kDirSlots> locks;
  return locks[DirSlot(dir)];
}

// Whether this thread holds the DirLock of `dir` (KARUV_CHECK).
bool DirLockHeld(const std::string& dir) { return DirLock(dir).HeldHere(); }

// The chunk sizes that a directory's size tests have looked up, by name with
// the inode its entry named then: a chunk whose entry still names that inode
// is not looked up again, so a store stats the chunks placed since the last
// one instead of every chunk (a store renames a new inode into place, so a
// chunk sent again is looked up anew). One directory per DirLock slot, read
// and written under that lock; a start and a removal forget it.
struct SeenChunks {
  std::string dir;
  ino_t dir_ino = 0;
  std::unordered_map<std::string, std::pair<ino_t, int64_t>> sizes;
};
// Past this many chunks a directory's sizes are not kept.
constexpr size_t kMaxSeenChunks = 4096;

SeenChunks& Seen(const std::string& dir) {
  static std::array<SeenChunks, kDirSlots> seen;
  return seen[DirSlot(dir)];
}

// Under the directory's lock.
void ForgetSeen(const std::string& dir) {
  KARUV_CHECK(DirLockHeld(dir), "a chunk directory touched without its lock");
  SeenChunks& seen = Seen(dir);
  if (seen.dir != dir) return;
  seen.dir.clear();
  seen.sizes.clear();
}

// The declared sizes of the weighed uploads whose directories are there, by
// owner, so that a start weighs what the owner's other uploads may still
// bring. Changed under the directory's DirLock; `mu` guards the maps.
struct PendingUploads {
  std::mutex mu;
  std::map<std::pair<int64_t, int64_t>, std::unordered_map<std::string, int64_t>> by_owner;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> owner_of;
};

PendingUploads& Pending() {
  static auto* pending = new PendingUploads();
  return *pending;
}

void ForgetPending(const std::string& dir) {
  KARUV_CHECK(DirLockHeld(dir), "a chunk directory touched without its lock");
  PendingUploads& p = Pending();
  std::lock_guard<std::mutex> lock(p.mu);
  auto it = p.owner_of.find(dir);
  if (it == p.owner_of.end()) return;
  auto owner = p.by_owner.find(it->second);
  if (owner != p.by_owner.end()) {
    owner->second.erase(dir);
    if (owner->second.empty()) p.by_owner.erase(owner);
  }
  p.owner_of.erase(it);
}

void NotePending(const std::string& dir, std::optional<int64_t> declared, std::optional<ChunkOwner> owner) {
  KARUV_CHECK(DirLockHeld(dir), "a chunk directory touched without its lock");
  ForgetPending(dir);
  if (!declared || !owner) return;
  PendingUploads& p = Pending();
  std::lock_guard<std::mutex> lock(p.mu);
  const std::pair<int64_t, int64_t> key{owner->user_id, owner->drive_id};
  p.by_owner[key][dir] = *declared;
  p.owner_of[dir] = key;
}

// Writes the start's record whole (a new file renamed over the old one),
// which also marks the directory touched: the declared size in decimal (or
// nothing), then for a weighed upload a line with its user and drive.
bool WriteStartRecord(const std::string& dir, std::optional<int64_t> declared, std::optional<ChunkOwner> owner,
                      std::string* err) {
  std::string temp;
  const int fd = MakeTemp(dir, kPartialPrefix, &temp, err);
  if (fd < 0) return false;
  std::string text = declared ? std::to_string(*declared) : std::string();
  if (declared && owner) text += "\n" + std::to_string(owner->user_id) + " " + std::to_string(owner->drive_id);
  bool ok = core::WriteAllFd(fd, text);
  if (!ok) *err = OsError("write", temp);
  if (::close(fd) != 0 && ok) {
    *err = OsError("close", temp);
    ok = false;
  }
  const std::string target = dir + "/" + std::string(kStartRecord);
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    *err = OsError("rename", target);
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool ReadDecimal(std::string_view text, int64_t* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size() && *out >= 0;
}

// False when no start made the directory; else `declared` (and, when given,
// `owner`) as the start kept it. Records of older servers hold the size
// alone.
bool ReadStartRecord(const std::string& dir, std::optional<int64_t>* declared,
                     std::optional<ChunkOwner>* owner = nullptr) {
  const std::string path = dir + "/" + std::string(kStartRecord);
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return false;
  char buf[80];
  ssize_t n;
  do {
    n = ::read(in.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) return false;
  declared->reset();
  if (owner != nullptr) owner->reset();
  if (n == 0) return true;
  std::string_view text(buf, static_cast<size_t>(n));
  std::string_view who;
  if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
    who = text.substr(nl + 1);
    text = text.substr(0, nl);
  }
  int64_t v = 0;
  if (!ReadDecimal(text, &v)) return false;
  *declared = v;
  const size_t blank = who.find(' ');
  ChunkOwner o;
  if (owner != nullptr && blank != std::string_view::npos && ReadDecimal(who.substr(0, blank), &o.user_id) &&
      ReadDecimal(who.substr(blank + 1), &o.drive_id)) {
    *owner = o;
  }
  return true;
}

// One entry of a chunk directory's listing.
struct ChunkEntry {
  std::string name;
  ino_t ino = 0;
};

// Bytes held by the chunks other than `except`, in the directory whose inode
// is `dir_ino` (under its lock).
bool ChunkBytesExcept(const std::string& dir, ino_t dir_ino, const std::vector<ChunkEntry>& entries,
                      std::string_view except, int64_t* total, std::string* err) {
  KARUV_CHECK(DirLockHeld(dir), "a chunk directory touched without its lock");
  *total = 0;
  SeenChunks& seen = Seen(dir);
  if (seen.dir != dir || seen.dir_ino != dir_ino || entries.size() > kMaxSeenChunks) {
    seen.dir = dir;
    seen.dir_ino = dir_ino;
    seen.sizes.clear();
  }
  // Each chunk is looked up in the open directory, not by its whole path.
  int dfd = -1;
  bool ok = true;
  for (const ChunkEntry& e : entries) {
    if (!IsChunkName(e.name) || e.name == except) continue;
    int64_t size = 0;
    auto it = seen.sizes.find(e.name);
    if (e.ino != 0 && it != seen.sizes.end() && it->second.first == e.ino) {
      size = it->second.second;
    } else {
      if (dfd < 0) dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) {
        *err = OsError("open", dir);
        ok = false;
        break;
      }
      struct stat st {};
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        *err = OsError("stat", dir + "/" + e.name);
        ok = false;
        break;
      }
      size = static_cast<int64_t>(st.st_size);
      if (e.ino != 0 && entries.size() <= kMaxSeenChunks) seen.sizes[e.name] = {e.ino, size};
    }
    if (__builtin_add_overflow(*total, size, total)) *total = INT64_MAX;
  }
  if (dfd >= 0) ::close(dfd);
  return ok;
}

// ListChunks with each entry's inode as the listing gives it (0 where the
// file system gives none).
bool ListChunkEntries(const std::string& dir, DsStore ds_store, std::vector<ChunkEntry>* entries, std::string* err) {
  entries->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = OsError("open", dir);
    return false;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || n == kStartRecord || n.starts_with(kPartialPrefix)) continue;
    if (n == kDsStore && ds_store == DsStore::kLeftOut) continue;
    entries->push_back({std::string(n), static_cast<ino_t>(e->d_ino)});
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    *err = core::OsErrorText("readdirent", dir, read_errno);
    return false;
  }
  std::sort(entries->begin(), entries->end(), [](const ChunkEntry& a, const ChunkEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace

std::string ChunkDir(std::initializer_list<std::string_view> identity) {
  std::string joined;
  for (std::string_view v : identity) {
    joined += std::to_string(v.size());
    joined += ':';
    joined += v;
  }
  return std::string(kTmpDir) + "/" + core::Sha1s(joined);
}

bool JoinsToOneName(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.find_first_of("/\\") != std::string_view::npos) return false;
    joined += p;
  }
  return joined != "." && joined != "..";
}

bool IsChunkName(std::string_view name) {
  if (name.empty() || name.size() > 18) return false;
  if (name.size() > 1 && name.front() == '0') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ListChunks(const std::string& dir, DsStore ds_store, std::vector<std::string>* names, std::string* err) {
  names->clear();
  std::vector<ChunkEntry> entries;
  if (!ListChunkEntries(dir, ds_store, &entries, err)) return false;
  names->reserve(entries.size());
  for (ChunkEntry& e : entries) names->push_back(std::move(e.name));
  return true;
}

bool StartChunks(const std::string& dir, DsStore ds_store, std::optional<int64_t> declared,
                 std::vector<std::string>* names, std::string* msg, std::optional<ChunkOwner> owner) {
  std::string why;
  names->clear();
  std::lock_guard<core::HeldMutex> lock(DirLock(dir));
  ForgetSeen(dir);
  if (DirState(dir, &why) == 1) {
    if (!ListChunks(dir, ds_store, names, &why)) {
      Log(kErrStartList, why);
      *msg = kErrStartList;
      return false;
    }
  } else if (!MakeChunkDir(dir, &why)) {
    Log(kErrStartMkdir, why);
    *msg = kErrStartMkdir;
    return false;
  }
  if (!WriteStartRecord(dir, declared, owner, &why)) {
    Log(kErrStartMkdir, why);
    *msg = kErrStartMkdir;
    return false;
  }
  NotePending(dir, declared, owner);
  return true;
}

int64_t PendingDeclared(const ChunkOwner& owner, const std::string& except) {
  PendingUploads& p = Pending();
  std::lock_guard<std::mutex> lock(p.mu);
  auto it = p.by_owner.find({owner.user_id, owner.drive_id});
  if (it == p.by_owner.end()) return 0;
  int64_t total = 0;
  for (const auto& [dir, declared] : it->second) {
    if (dir != except && __builtin_add_overflow(total, declared, &total)) return INT64_MAX;
  }
  return total;
}

namespace {

// Puts the chunk's bytes at `target` whole; false with the system's text.
using PlaceChunk = std::function<bool(const std::string& target, std::string* why)>;

// The store's tests and its placing of `size` bytes as chunk `name`, one
// store of the directory at a time.
bool Store(const std::string& dir, std::string_view name, int64_t size, bool kept, const PlaceChunk& place,
           std::vector<std::string>* names, std::string* msg) {
  if (!IsChunkName(name)) {
    *msg = kErrChunkName;
    return false;
  }
  std::string why;
  std::lock_guard<core::HeldMutex> lock(DirLock(dir));
  struct stat dir_st {};
  const int state = DirState(dir, &why, &dir_st);
  if (state < 0) {
    Log(kErrPathTest, why);
    *msg = kErrPathTest;
    return false;
  }
  std::optional<int64_t> declared;
  if (state == 0 || !ReadStartRecord(dir, &declared) || !kept) {
    *msg = kErrChunkName;
    return false;
  }
  const bool listed = declared.has_value();
  if (declared) {
    // One chunk of room keeps this test loose for clients that slice
    // differently; the completion holds the merge to the declared size.
    int64_t held = 0;
    std::vector<ChunkEntry> entries;
    if (!ListChunkEntries(dir, DsStore::kLeftOut, &entries, &why) ||
        !ChunkBytesExcept(dir, dir_st.st_ino, entries, name, &held, &why)) {
      Log(kErrChunkList, why);
      *msg = kErrChunkList;
      return false;
    }
    names->clear();
    names->reserve(entries.size() + 1);
    for (ChunkEntry& e : entries) names->push_back(std::move(e.name));
    int64_t after = 0;
    int64_t room = 0;
    if (__builtin_add_overflow(held, size, &after)) after = INT64_MAX;
    if (__builtin_add_overflow(*declared, core::kUploadSlice, &room)) room = INT64_MAX;
    if (after > room) {
      *msg = kErrChunkName;
      return false;
    }
  }
  if (!place(dir + "/" + std::string(name), &why)) {
    Log(kErrChunkSave, why);
    *msg = kErrChunkSave;
    return false;
  }
  int64_t number = 0;
  std::from_chars(name.data(), name.data() + name.size(), number);
  CarryChunk(dir, number);
  if (listed) {
    // Under the lock only a store adds a chunk: the listing is the one
    // before with this chunk.
    const auto at = std::lower_bound(names->begin(), names->end(), name);
    if (at == names->end() || *at != name) names->insert(at, std::string(name));
    return true;
  }
  if (!ListChunks(dir, DsStore::kLeftOut, names, &why)) {
    Log(kErrChunkList, why);
    *msg = kErrChunkList;
    return false;
  }
  return true;
}

}  // namespace

ReceivedChunk::~ReceivedChunk() {
  if (!path.empty()) ::unlink(path.c_str());
}

ReceivedChunk::ReceivedChunk(ReceivedChunk&& other) noexcept { *this = std::move(other); }

ReceivedChunk& ReceivedChunk::operator=(ReceivedChunk&& other) noexcept {
  if (this == &other) return *this;
  if (!path.empty()) ::unlink(path.c_str());
  name = std::move(other.name);
  kept = other.kept;
  path = std::exchange(other.path, std::string());
  size = other.size;
  write_error = std::move(other.write_error);
  return *this;
}

int OpenReceivedChunk(const std::string* dir, std::string_view name, ReceivedChunk* out) {
  *out = ReceivedChunk{};
  out->name = std::string(name);
  if (!IsChunkName(name)) return -1;
  std::string folder = kTmpDir;
  // A body's leftovers in tmp go at the next start (http::RemoveSpoolLeftovers).
  std::string_view prefix = "body-";
  if (dir != nullptr) {
    std::optional<int64_t> declared;
    if (!ReadStartRecord(*dir, &declared)) return -1;
    folder = *dir;
    prefix = kPartialPrefix;
  } else if (::mkdir(kTmpDir, 0700) != 0 && errno != EEXIST) {
    out->kept = true;
    out->write_error = OsError("mkdir", kTmpDir);
    return -1;
  }
  out->kept = true;
  return MakeTemp(folder, prefix, &out->path, &out->write_error);
}

bool StoreReceivedChunk(const std::string& dir, ReceivedChunk* chunk, std::vector<std::string>* names,
                        std::string* msg) {
  const auto place = [&](const std::string& target, std::string* why) {
    if (!chunk->write_error.empty() || chunk->path.empty()) {
      *why = chunk->write_error.empty() ? "no file of the chunk's bytes" : chunk->write_error;
      return false;
    }
    if (::rename(chunk->path.c_str(), target.c_str()) != 0) {
      *why = OsError("rename", target);
      return false;
    }
    chunk->path.clear();
    return true;
  };
  return Store(dir, chunk->name, chunk->size, chunk->kept, place, names, msg);
}

bool FindChunkDir(const std::string& dir, std::string* msg) {
  std::string why;
  const int state = DirState(dir, &why);
  if (state < 0) {
    Log(kErrPathTest, why);
    *msg = kErrPathTest;
    return false;
  }
  if (state == 0) {
    *msg = kErrNoChunkDir;
    return false;
  }
  return true;
}

namespace {

// Appends what `in` holds onto `out` through `buf`, hashing it into `sha`
// when given; no more than `limit` bytes in all (kTooLong).
Append AppendRead(int in, const std::string& in_path, int out, const std::string& out_path, Sha1State* sha, char* buf,
                  int64_t limit, int64_t* total, std::string* why) {
  for (;;) {
    const ssize_t r = ::read(in, buf, kBlock);
    if (r < 0) {
      if (errno == EINTR) continue;
      *why = OsError("read", in_path);
      return Append::kReadFailed;
    }
    if (r == 0) return Append::kDone;
    if (r > limit - *total) return Append::kTooLong;
    if (sha != nullptr) sha->Update(buf, static_cast<size_t>(r));
    if (!core::WriteAllFd(out, std::string_view(buf, static_cast<size_t>(r)))) {
      *why = OsError("write", out_path);
      return Append::kWriteFailed;
    }
    *total += r;
  }
}

// Whether chunks 0 .. carried.count-1 are still the very files the carried
// hash read, and within `limit`.
bool JoinedStands(const std::string& dir, const std::vector<std::pair<int64_t, std::string>>& chunks,
                  const CarriedHash& carried, int64_t limit) {
  uint64_t files = 0;
  int64_t bytes = 0;
  for (size_t i = 0; i < static_cast<size_t>(carried.count); ++i) {
    const std::string path = dir + "/" + chunks[i].second;
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return false;
    files = FoldChunkFile(files, st);
    bytes += st.st_size;
  }
  return files == carried.files && bytes == carried.bytes && bytes <= limit;
}

// The size the start declared, the most a merge held to it may write; false
// when it declared none.
bool ReadDeclaredLimit(const std::string& dir, int64_t* limit) {
  std::optional<int64_t> declared;
  if (!ReadStartRecord(dir, &declared) || !declared) return false;
  *limit = *declared;
  return true;
}

using NumberedChunk = std::pair<int64_t, std::string>;

// The chunk names among `names` with their numbers, in numeric order.
std::vector<NumberedChunk> NumberedChunks(std::vector<std::string> names) {
  std::vector<NumberedChunk> chunks;
  for (std::string& n : names) {
    if (!IsChunkName(n)) continue;
    int64_t number = 0;
    std::from_chars(n.data(), n.data() + n.size(), number);
    chunks.emplace_back(number, std::move(n));
  }
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

// The numbers run 0, 1, 2, ... with none missing.
bool RunsWithoutGap(const std::vector<NumberedChunk>& chunks) {
  bool gapless = true;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].first != static_cast<int64_t>(i)) gapless = false;
  }
  return gapless;
}

// How many of the first chunks the carried hash stands for: it does only
// when they are 0, 1, ... in that order (and, checked as they are copied,
// only for the very files it read).
int64_t CoveredChunks(const std::optional<CarriedHash>& carried, const std::vector<NumberedChunk>& chunks) {
  int64_t covered = carried ? carried->count : 0;
  if (covered > static_cast<int64_t>(chunks.size()) ||
      (covered > 0 && chunks[static_cast<size_t>(covered) - 1].first != covered - 1)) {
    covered = 0;
  }
  return covered;
}

// A merge under way: its temporary file and what has gone into it.
struct MergeTarget {
  std::string temp;
  Fd fd;
  Sha1State sha;
  int64_t total = 0;
};

enum class JoinedUse { kTaken, kLeft, kFailed };

// What the lane joined becomes the merge, its bytes and hash those carried,
// when it can take a name of its own beside the empty temporary file
// (renamed over a file, ext4 would write it out first); else (kLeft) the
// chunks are copied as usual. kFailed when the joined file can't be opened
// for the chunks after it.
JoinedUse TakeJoined(std::string* joined, const CarriedHash& carried, MergeTarget* t, std::string* why) {
  std::string moved = t->temp + std::string(kJoinedSuffix);
  if (!storage::local::RenameNoReplace(*joined, moved, why)) return JoinedUse::kLeft;
  joined->clear();
  t->fd.reset();
  ::unlink(t->temp.c_str());
  t->temp = std::move(moved);
  t->fd.reset(::open(t->temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (t->fd.get() < 0 || ::lseek(t->fd.get(), 0, SEEK_END) != carried.bytes) {
    *why = OsError("open", t->temp);
    return JoinedUse::kFailed;
  }
  t->sha = carried.sha;
  t->total = carried.bytes;
  return JoinedUse::kTaken;
}

// Appends chunk `name` of `dir`: when `copied` (its bytes are in the carried
// hash, `files` folds its identity) inside the kernel where it can, else read
// through `buf` and hashed. Null, or the reply text of the failure.
const char* AppendChunk(const std::string& dir, const std::string& name, bool copied, int64_t limit, char* buf,
                        uint64_t* files, MergeTarget* t, std::string* why) {
  const std::string path = dir + "/" + name;
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    *why = OsError("open", path);
    return kErrChunkRead;
  }
  Append a = Append::kUnsupported;
  if (copied) {
    *files = FoldChunkFile(*files, st);
    a = st.st_size > limit - t->total ? Append::kTooLong
                                      : CopyInKernel(in.get(), t->fd.get(), st.st_size, t->temp, why);
    if (a == Append::kDone) t->total += st.st_size;
  } else {
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (a == Append::kUnsupported) {
    a = AppendRead(in.get(), path, t->fd.get(), t->temp, copied ? nullptr : &t->sha, buf, limit, &t->total, why);
  }
  if (a == Append::kTooLong) {
    *why = dir + ": the chunks hold more than the " + std::to_string(limit) + " bytes declared";
    return kErrChunkName;
  }
  if (a != Append::kDone) return a == Append::kReadFailed ? kErrChunkRead : kErrChunkSave;
  return nullptr;
}

// Appends the chunks from `first` on; the first `covered` are those the
// carried hash stands for. When one of them was replaced after it was
// hashed, all is appended and hashed anew. Null, or the reply text of the
// failure.
const char* AppendChunks(const std::string& dir, const std::vector<NumberedChunk>& chunks, size_t first,
                         int64_t covered, const std::optional<CarriedHash>& carried, int64_t limit, MergeTarget* t,
                         std::string* why) {
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (bool again = true; again;) {
    again = false;
    uint64_t files = 0;
    for (size_t i = first; i < chunks.size(); ++i) {
      const bool copied = static_cast<int64_t>(i) < covered;
      if (const char* failed = AppendChunk(dir, chunks[i].second, copied, limit, buf.get(), &files, t, why)) {
        return failed;
      }
      if (!copied || static_cast<int64_t>(i) + 1 != covered) continue;
      if (files == carried->files && t->total == carried->bytes) {
        t->sha = carried->sha;
        continue;
      }
      covered = 0;
      t->total = 0;
      again = true;
      if (::ftruncate(t->fd.get(), 0) != 0 || ::lseek(t->fd.get(), 0, SEEK_SET) != 0) {
        *why = OsError("truncate", t->temp);
        return kErrChunkSave;
      }
      break;
    }
  }
  return nullptr;
}

}  // namespace

MergedFile::MergedFile(MergedFile&& o) noexcept
    : temp_path(std::exchange(o.temp_path, {})), sha1(std::move(o.sha1)), size(o.size), gapless(o.gapless) {}

MergedFile& MergedFile::operator=(MergedFile&& o) noexcept {
  if (this != &o) {
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path = std::exchange(o.temp_path, {});
    sha1 = std::move(o.sha1);
    size = o.size;
    gapless = o.gapless;
  }
  return *this;
}

MergedFile::~MergedFile() {
  if (!temp_path.empty()) ::unlink(temp_path.c_str());
}

bool IsMergeTempName(std::string_view name) {
  return core::IsTempName(name, kMergePrefix) || core::IsTempName(name, kMergePrefix, kJoinedSuffix);
}

int RemoveLeftoverMerges(const std::string& folder) { return core::RemoveLeftoverFiles(folder, IsMergeTempName); }

void RemovePolicyMergeLeftovers() {
  std::vector<std::string> roots;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), "SELECT DISTINCT path FROM karuv_ploy WHERE name='local' AND path<>''");
    while (st->executeStep()) roots.push_back(st->getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("读取存储策略失败: ") + e.what());
    return;
  }
  int removed = 0;
  for (const std::string& root : roots) removed += RemoveLeftoverMerges(root);
  if (removed > 0) core::LogLine("删除未完成的合并文件: " + std::to_string(removed));
}

bool MergeChunks(const std::string& dir, const std::string& temp_folder, SizeBound bound, MergedFile* out,
                 std::string* msg) {
  if (!FindChunkDir(dir, msg)) return false;
  std::string why;
  std::vector<std::string> names;
  if (!ListChunks(dir, DsStore::kLeftOut, &names, &why)) {
    Log(kErrMergeList, why);
    *msg = kErrMergeList;
    return false;
  }
  int64_t limit = INT64_MAX;
  if (bound == SizeBound::kDeclared && !ReadDeclaredLimit(dir, &limit)) {
    Log(kErrChunkName, dir + ": no size was declared");
    *msg = kErrChunkName;
    return false;
  }
  const std::vector<NumberedChunk> chunks = NumberedChunks(std::move(names));
  out->gapless = RunsWithoutGap(chunks);

  MergeTarget t;
  t.fd.reset(MakeTemp(temp_folder, kMergePrefix, &t.temp, &why));
  if (t.fd.get() < 0) {
    Log(kErrCreateFile, why);
    *msg = kErrCreateFile;
    return false;
  }
  auto fail = [&](const char* text) {
    Log(text, why);
    ::unlink(t.temp.c_str());
    *msg = text;
    return false;
  };
  std::string joined;
  std::optional<CarriedHash> carried = TakeCarried(dir, &joined);
  int64_t covered = CoveredChunks(carried, chunks);
  size_t first = 0;
  if (covered > 0 && !joined.empty() && JoinedStands(dir, chunks, *carried, limit)) {
    const JoinedUse use = TakeJoined(&joined, *carried, &t, &why);
    if (use == JoinedUse::kFailed) return fail(kErrCreateFile);
    if (use == JoinedUse::kTaken) {
      first = static_cast<size_t>(covered);
      covered = 0;
    }
  }
  if (!joined.empty()) ::unlink(joined.c_str());
  if (const char* failed = AppendChunks(dir, chunks, first, covered, carried, limit, &t, &why)) return fail(failed);
  if (t.fd.Close() != 0) {
    why = OsError("close", t.temp);
    return fail(kErrChunkSave);
  }
  out->temp_path = std::move(t.temp);
  out->sha1 = t.sha.Hex();
  out->size = t.total;
  return true;
}

namespace {

// RemoveChunkDir for a caller that holds the directory's DirLock.
void RemoveLocked(const std::string& dir) {
  KARUV_CHECK(DirLockHeld(dir), "a chunk directory touched without its lock");
  DropCarried(dir);
  ForgetSeen(dir);
  ForgetPending(dir);
  // Freeing a folder can take milliseconds (file systems mounted with online
  // discard), so the folder gives up its name at once and goes on a thread
  // of its own after the reply.
  const std::string gone = std::string(kTmpDir) + "/" + std::string(kGonePrefix) + core::GetRandomString(16);
  if (::rename(dir.c_str(), gone.c_str()) != 0) {
    std::string why;
    if (errno != ENOENT && !storage::local::RemoveAll(dir, &why)) Log("删除临时文件夹失败", why);
    return;
  }
  boost::asio::post(Remover(), [gone] {
    std::string why;
    if (!storage::local::RemoveAll(gone, &why)) Log("删除临时文件夹失败", why);
  });
}

bool IsChunkDirName(std::string_view name) {
  return name.size() == 40 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The chunk directories in tmp.
std::vector<std::string> ChunkDirs() {
  std::vector<std::string> dirs;
  DIR* d = ::opendir(kTmpDir);
  if (d == nullptr) return dirs;
  while (const dirent* e = ::readdir(d)) {
    if (IsChunkDirName(e->d_name)) dirs.push_back(std::string(kTmpDir) + "/" + e->d_name);
  }
  ::closedir(d);
  return dirs;
}

// The declared sizes of the weighed uploads that a former run started.
void LearnPending() {
  for (const std::string& dir : ChunkDirs()) {
    std::lock_guard<core::HeldMutex> lock(DirLock(dir));
    std::optional<int64_t> declared;
    std::optional<ChunkOwner> owner;
    if (ReadStartRecord(dir, &declared, &owner)) NotePending(dir, declared, owner);
  }
}

}  // namespace

void RemoveChunkDir(const std::string& dir) {
  std::lock_guard<core::HeldMutex> lock(DirLock(dir));
  RemoveLocked(dir);
}

void RemoveStaleChunkDirs() {
  const std::vector<std::string> dirs = ChunkDirs();
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(kChunkDirLifetime).count();
  int removed = 0;
  for (const std::string& dir : dirs) {
    std::lock_guard<core::HeldMutex> lock(DirLock(dir));
    // Looked at under the lock: a start or a chunk since the listing keeps it.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::time(nullptr) - st.st_mtime < lifetime) continue;
    RemoveLocked(dir);
    ++removed;
  }
  if (removed > 0) core::LogLine("删除过期的上传临时文件夹: " + std::to_string(removed));
}

std::string ChunkSweepSchedule() {
  const char* every = std::getenv("KARUV_CHUNK_SWEEP");
  return every != nullptr && *every != '\0' ? every : "@hourly";
}

void RemoveLeftoverChunkDirs() {
  DIR* d = ::opendir(kTmpDir);
  if (d == nullptr) return;
  std::vector<std::string> gone;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    struct stat st {};
    if (name.substr(0, kGonePrefix.size()) != kGonePrefix || ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    gone.push_back(std::string(kTmpDir) + "/" + std::string(name));
  }
  ::closedir(d);
  RemoveStaleChunkDirs();
  LearnPending();
  if (gone.empty()) return;
  boost::asio::post(Remover(), [gone = std::move(gone)] {
    for (const std::string& dir : gone) {
      std::string why;
      if (!storage::local::RemoveAll(dir, &why)) Log("删除临时文件夹失败", why);
    }
  });
}

}  // namespace karuv::transfer
