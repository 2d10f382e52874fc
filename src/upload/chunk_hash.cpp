#include "upload/chunk_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/cpus.h"
#include "core/hash.h"

namespace karuv::transfer {

Sha1State::Sha1State() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr); }

Sha1State::Sha1State(const Sha1State& other) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
}

Sha1State& Sha1State::operator=(const Sha1State& other) {
  if (this != &other) EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
  return *this;
}

void Sha1State::Update(const char* bytes, size_t n) { EVP_DigestUpdate(ctx_.get(), bytes, n); }

std::string Sha1State::Hex() const {
  Sha1State copy(*this);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.ctx_.get(), digest, &len);
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

uint64_t FoldChunkFile(uint64_t files, const struct stat& st) {
  // splitmix64 over each field: a replaced chunk (another inode, or the same
  // number with other times) folds to another value.
  auto mix = [](uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  for (uint64_t v :
       {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec),
        static_cast<uint64_t>(st.st_ctim.tv_sec), static_cast<uint64_t>(st.st_ctim.tv_nsec)}) {
    files = mix(files ^ v);
  }
  return files;
}

namespace {

// Directories whose hash is carried at once; past this the least recently
// used idle one is forgotten.
constexpr size_t kMaxCarried = 64;
constexpr size_t kBlock = 1 << 20;
// What of a chunk is read at once to be hashed: small enough to stay in the
// core's own cache between the read and the hash.
constexpr size_t kHashBlock = 256 << 10;

// The file the hashed chunks are joined into, in order; the joiner's jobs
// alone touch it while any is pending. It goes with its carry unless it was
// handed over.
struct Joined {
  Joined() = default;
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  ~Joined() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
  int64_t length = 0;
  bool ok = true;  // false once a join failed or the file was handed over
};

boost::asio::thread_pool& Lane();

// One directory's carried hash. The lane's job alone touches the hash and
// its counts while `running`; the queue, flags and `joining` are guarded by
// the map's mutex.
struct Carry {
  CarriedHash now;
  CarriedHash before_last;  // the hash before the last chunk hashed
  std::deque<int64_t> queue;
  int64_t next = 0;  // the number that comes next in line
  bool running = false;
  bool dead = false;
  uint64_t used = 0;
  // Joins run one at a time, in the order of the hashes, beside the next hash.
  boost::asio::strand<boost::asio::thread_pool::executor_type> joiner{Lane().get_executor()};
  Joined joined;
  int64_t joining = 0;  // joins posted and not yet done
};

struct Carried {
  std::mutex mu;
  std::condition_variable idle;
  std::unordered_map<std::string, std::shared_ptr<Carry>> by_dir;
  uint64_t tick = 0;
};

Carried& State() {
  // Never destroyed: the lane may still run when the process ends.
  static auto* state = new Carried;
  return *state;
}

boost::asio::thread_pool& Lane() {
  // Hashes and joins of two uploads at once.
  static auto* pool = new boost::asio::thread_pool(std::clamp<size_t>(core::UsableCores(), 1, 4));
  return *pool;
}

// Chunks being written carry this prefix in a chunk directory: never listed,
// never merged, gone with the directory.
constexpr const char* kJoinedTemplate = "/.part-joined-XXXXXX";

// Writes `size` bytes of chunk file `in` at `offset` of the joined file,
// which then ends there; the chunk's descriptor is closed.
void Join(const std::string& dir, Joined& j, int in, int64_t offset, int64_t size) {
  if (j.ok && j.fd < 0) {
    std::string path = dir + kJoinedTemplate;
    j.fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (j.fd >= 0) {
      ::fchmod(j.fd, 0644);
      j.path = std::move(path);
    }
  }
  // A join only ever follows the one before it, or replaces the last.
  j.ok = j.ok && j.fd >= 0 && offset <= j.length;
  loff_t from = 0;
  loff_t to = offset;
  while (j.ok && from < size) {
    const ssize_t n = ::copy_file_range(in, &from, j.fd, &to, static_cast<size_t>(size - from), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && from == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      // Read and write where the kernel can't copy.
      std::unique_ptr<char[]> buf(new char[kBlock]);
      while (j.ok && from < size) {
        const ssize_t r = ::pread(in, buf.get(), static_cast<size_t>(std::min<int64_t>(kBlock, size - from)), from);
        if (r < 0 && errno == EINTR) continue;
        j.ok = r > 0;
        for (ssize_t w = 0; j.ok && w < r;) {
          const ssize_t n2 = ::pwrite(j.fd, buf.get() + w, static_cast<size_t>(r - w), to);
          if (n2 < 0 && errno == EINTR) continue;
          j.ok = n2 > 0;
          if (j.ok) {
            w += n2;
            to += n2;
          }
        }
        if (j.ok) from += r;
      }
      break;
    }
    j.ok = false;
  }
  ::close(in);
  if (j.ok && offset + size < j.length) j.ok = ::ftruncate(j.fd, offset + size) == 0;
  if (j.ok) j.length = offset + size;
}

// Hashes chunk `number` onto the carried hash; false when the hash can go no
// further (the chunk cannot be read, or an older chunk was sent again). On
// success `*fd` is the chunk's open file, the very one hashed. The chunk is
// read from the page cache in blocks that stay in this thread's cache while
// they are hashed. Mapping it instead cost more than the copy it saves:
// every window mapped and unmapped changes the process's page tables (a TLB
// flush on every core running one of its threads, the I/O threads receiving
// the next chunk among them; on a virtual machine, calls into the
// hypervisor), and mapped, the lane fell behind chunks that came every 4 ms.
bool HashChunk(const std::string& dir, int64_t number, Carry& c, int* hashed) {
  if (number == c.now.count - 1) {
    c.now = c.before_last;  // the last chunk hashed was sent again
  } else if (number != c.now.count) {
    return false;
  }
  const std::string path = dir + "/" + std::to_string(number);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  CarriedHash next = c.now;
  // One block per lane thread, kept for the thread's life.
  static thread_local const std::unique_ptr<char[]> block(new char[kHashBlock]);
  for (int64_t at = 0; ok && at < st.st_size;) {
    const ssize_t n = ::pread(fd, block.get(), static_cast<size_t>(std::min<int64_t>(kHashBlock, st.st_size - at)), at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (!ok) break;
    next.sha.Update(block.get(), static_cast<size_t>(n));
    at += n;
    next.bytes += n;
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  next.count += 1;
  next.files = FoldChunkFile(c.now.files, st);
  c.before_last = std::move(c.now);
  c.now = std::move(next);
  *hashed = fd;
  return true;
}

void Drain(const std::string& dir, const std::shared_ptr<Carry>& c) {
  Carried& s = State();
  while (true) {
    int64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (c->dead || c->queue.empty()) {
        c->queue.clear();
        c->running = false;
        s.idle.notify_all();
        return;
      }
      number = c->queue.front();
      c->queue.pop_front();
    }
    int fd = -1;
    if (!HashChunk(dir, number, *c, &fd)) {
      std::lock_guard<std::mutex> lock(s.mu);
      c->dead = true;
      continue;
    }
    const int64_t size = c->now.bytes - c->before_last.bytes;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      ++c->joining;
    }
    boost::asio::post(c->joiner, [dir, c, fd, offset = c->before_last.bytes, size] {
      Join(dir, c->joined, fd, offset, size);
      Carried& s = State();
      std::lock_guard<std::mutex> lock(s.mu);
      --c->joining;
      s.idle.notify_all();
    });
  }
}

// Makes room for one more directory; false when every one is being hashed.
bool MakeRoom(Carried& s) {
  if (s.by_dir.size() < kMaxCarried) return true;
  auto oldest = s.by_dir.end();
  for (auto it = s.by_dir.begin(); it != s.by_dir.end(); ++it) {
    if (!it->second->running && it->second->joining == 0 &&
        (oldest == s.by_dir.end() || it->second->used < oldest->second->used))
      oldest = it;
  }
  if (oldest == s.by_dir.end()) return false;
  s.by_dir.erase(oldest);
  return true;
}

}  // namespace

void CarryChunk(const std::string& dir, int64_t number) {
  Carried& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.by_dir.find(dir);
  if (it == s.by_dir.end() || it->second->dead) {
    // Only a first chunk begins a hash.
    if (number != 0) return;
    if (it != s.by_dir.end()) {
      s.by_dir.erase(it);
    } else if (!MakeRoom(s)) {
      return;
    }
    it = s.by_dir.emplace(dir, std::make_shared<Carry>()).first;
  }
  const std::shared_ptr<Carry>& c = it->second;
  // Chunks past a gap are left to the merge.
  if (number > c->next) return;
  if (number == c->next) ++c->next;
  c->queue.push_back(number);
  c->used = ++s.tick;
  if (c->running) return;
  c->running = true;
  boost::asio::post(Lane(), [dir, c] { Drain(dir, c); });
}

void DropCarried(const std::string& dir) {
  Carried& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.by_dir.find(dir);
  if (it == s.by_dir.end()) return;
  it->second->dead = true;
  s.by_dir.erase(it);
}

std::optional<CarriedHash> TakeCarried(const std::string& dir, std::string* joined) {
  Carried& s = State();
  std::unique_lock<std::mutex> lock(s.mu);
  auto it = s.by_dir.find(dir);
  if (it == s.by_dir.end()) return std::nullopt;
  const std::shared_ptr<Carry> c = it->second;
  s.idle.wait(lock, [&] { return !c->running && c->joining == 0; });
  if (c->dead || c->now.count == 0) return std::nullopt;
  c->used = ++s.tick;
  if (joined != nullptr) {
    Joined& j = c->joined;
    joined->clear();
    if (j.ok && j.fd >= 0 && j.length == c->now.bytes) *joined = std::exchange(j.path, std::string());
    j.ok = false;
  }
  return c->now;
}

}  // namespace karuv::transfer
