/*
 * Opens, stats, renames, removes and walks files below one mount folder. Dir opens that folder
 * once in its constructor and keeps either the descriptor or the errno of the failure, which its
 * later operations report. They go through OpenParent, which splits a name into an open parent
 * folder and a last element, and then act on that element relative to the descriptor. WalkFS
 * visits its start by name and hands the rest to WalkBelow, which recurses from open folder to
 * open folder.
 */
#include "webdav/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/files.h"
#include "webdav/locks.h"

namespace karuv::webdav {

namespace {

void FillInfo(const struct stat& st, std::string_view name, FileInfo* out) {
  out->name = std::string(name);
  out->size = static_cast<int64_t>(st.st_size);
  out->mode = st.st_mode;
  // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007. The widening
  // comes before the multiplication so that it runs in 64 bits.
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->dir = S_ISDIR(st.st_mode);
}

// "/a/b" gives "b", and "/" gives an empty string, which is therefore the name StatFd reports for
// the root.
std::string LastElement(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// O_NOFOLLOW answers ELOOP for a link as the last name (a link on the way,
// opened as a folder, is ENOTDIR): no resource is there.
int Missing(int e) { return e == ELOOP || e == ENXIO ? ENOENT : e; }

// A NUL would end the C string given to the system call early, so a different, shorter name would
// be opened.
bool Usable(std::string_view name) {
  return name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Depth 0 means visit the entries but enter none; any other value is passed down unchanged. Each
// level keeps its folder open while the levels below it run, so a deep tree holds one descriptor
// per level.
bool WalkBelow(const core::Fd& folder, int depth, const std::string& name, const FileInfo& info, int at,
               const Visitor& visit) {
  std::vector<std::string> names;
  // The folder itself was visited before; a failed listing visits it again with the errno, and the
  // visitor decides whether the walk goes on.
  if (int e = core::ListNames(folder.get(), &names); e != 0) return visit(name, info, at, e) != Visit::kFail;
  for (const std::string& n : names) {
    const std::string child = name == "/" ? "/" + n : name + "/" + n;
    FileInfo ci;
    const int e = StatAt(folder.get(), n, &ci);
    // A link, or gone since the listing.
    if (e == ENOENT) continue;
    const Visit v = visit(child, ci, folder.get(), e);
    if (v == Visit::kFail) return false;
    // After a failed stat the info holds only defaults, so the entry is reported but never
    // entered.
    if (e != 0 || v == Visit::kSkipDir || !ci.dir || depth == 0) continue;
    core::Fd sub(::openat(folder.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      // Replaced by a link, or gone, since its stat.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      if (visit(child, ci, folder.get(), errno) == Visit::kFail) return false;
      continue;
    }
    if (!WalkBelow(sub, depth, child, ci, folder.get(), visit)) return false;
  }
  return true;
}

}  // namespace

Dir::Dir(const std::string& base, std::string_view rel) {
  // The error keeps its initial ENOENT, so on a Dir without a base every name reads as missing.
  if (base.empty()) return;
  root_.reset(core::OpenBelow(base, rel, O_RDONLY | O_DIRECTORY));
  root_err_ = root_.get() >= 0 ? 0 : Missing(errno);
}

int Dir::OpenParent(std::string_view name, core::Fd* fd, std::string* leaf) const {
  if (root_.get() < 0) return root_err_;
  if (!Usable(name)) return ENOENT;
  const std::string clean = CleanName(name);
  if (clean == "/") return EINVAL;
  // For "/a/b" the slash is at 2: the parent is "/a" and the leaf "b". For "/b" it is at 0, so the
  // parent path is empty and stands for the root.
  const size_t slash = clean.rfind('/');
  *leaf = clean.substr(slash + 1);
  fd->reset(core::OpenBelowAt(root_.get(), std::string_view(clean).substr(0, slash), O_RDONLY | O_DIRECTORY));
  return fd->get() >= 0 ? 0 : Missing(errno);
}

int Dir::Open(std::string_view name, int flags, mode_t mode, int* fd) const {
  core::Fd parent;
  std::string leaf;
  // The root has no parent to be opened from, so it is reopened through its own descriptor; the
  // caller gets a separate one to close.
  if (int e = OpenParent(name, &parent, &leaf); e == EINVAL) {
    *fd = ::openat(root_.get(), ".", flags | O_CLOEXEC, mode);
  } else if (e != 0) {
    return e;
  } else {
    // A FIFO or a device never holds the open, and is no resource.
    *fd = core::KeepReadable(::openat(parent.get(), leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode),
                             true);
  }
  return *fd >= 0 ? 0 : Missing(errno);
}

int Dir::RemoveAll(std::string_view name) const {
  core::Fd parent;
  std::string leaf;
  // If the parent is missing or is a file, there is nothing left to remove, which counts as
  // success.
  if (int e = OpenParent(name, &parent, &leaf); e != 0) return e == ENOENT || e == ENOTDIR ? 0 : e;
  return core::RemoveAllAt(parent.get(), leaf);
}

int Dir::Rename(std::string_view from, std::string_view to) const {
  core::Fd a;
  core::Fd b;
  std::string from_leaf;
  std::string to_leaf;
  if (int e = OpenParent(from, &a, &from_leaf); e != 0) return e;
  if (int e = OpenParent(to, &b, &to_leaf); e != 0) return e;
  // The kernel tests the target and renames in one step, so a file that appears at the last moment
  // gives EEXIST and is not overwritten.
  return ::renameat2(a.get(), from_leaf.c_str(), b.get(), to_leaf.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int Dir::Stat(std::string_view name, FileInfo* out) const {
  core::Fd parent;
  std::string leaf;
  if (int e = OpenParent(name, &parent, &leaf); e == EINVAL) {
    return StatFd(root_.get(), "/", out);
  } else if (e != 0) {
    return e;
  }
  return StatAt(parent.get(), leaf, out);
}

int StatFd(int fd, std::string_view name, FileInfo* out) {
  // No test of the file type here, unlike StatAt: the descriptor is described whatever it is.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  FillInfo(st, LastElement(CleanName(name)), out);
  return 0;
}

int StatAt(int dir_fd, const std::string& leaf, FileInfo* out) {
  struct stat st {};
  if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A link, a FIFO or a device is no resource.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ENOENT;
  FillInfo(st, leaf, out);
  return 0;
}

bool WalkFS(const Dir& dir, int depth, const std::string& name, const FileInfo& info, const Visitor& visit) {
  Visit v = visit(name, info, -1, 0);
  if (v == Visit::kFail) return false;
  if (v == Visit::kSkipDir || !info.dir || depth == 0) return true;
  int fd = -1;
  if (int e = dir.Open(name, O_RDONLY | O_DIRECTORY, 0, &fd); e != 0) return visit(name, info, -1, e) != Visit::kFail;
  // Depth 1 becomes 0, so the direct children are visited and none is entered. The value is never
  // counted down, so anything but 0 and 1 walks the whole tree.
  return WalkBelow(core::Fd(fd), depth == 1 ? 0 : depth, name, info, -1, visit);
}

}  // namespace karuv::webdav
