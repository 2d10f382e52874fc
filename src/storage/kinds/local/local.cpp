/*
 * Maps users and catalogue paths to disk paths under a policy folder, decides which folders may
 * serve as such a root, and does the disk work of moving, removing, writing and copying. Paths are
 * built first by UserDir and ItemDiskPath; the disk functions take them as given and do not check
 * them again. Tree copies work from open folder descriptors rather than full paths, so each step
 * stays tied to the folder already opened. Failures come back as false with a text, or as nullopt.
 */
#include "storage/kinds/local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace karuv::storage::local {

namespace fs = std::filesystem;

namespace {

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Fail(std::string* err, std::string_view op, const std::string& path, int errnum) {
  if (err) *err = core::OsErrorText(op, path, errnum);
  return false;
}

}  // namespace

std::optional<std::string> UserDir(std::string_view policy_path, std::string_view user_id) {
  // Digits alone rule out an empty id, dots and slashes, so the id adds exactly one folder level.
  if (!IsDecimal(user_id)) return std::nullopt;
  return core::SafeJoin(policy_path, user_id);
}

std::optional<std::string> ItemDiskPath(std::string_view policy_path, std::string_view user_id, std::string_view rel) {
  std::optional<std::string> root = UserDir(policy_path, user_id);
  if (!root) return std::nullopt;
  return core::SafeJoin(*root, rel);
}

std::optional<std::string> TrashDir(std::string_view policy_path, std::string_view user_id) {
  return ItemDiskPath(policy_path, user_id, "/trash");
}

bool MakeDirs(const std::string& path, std::string* err) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail(err, "mkdir", path, ec.value());
  // Checked again so that success means `path` is a folder now, not merely that creating it
  // reported no error.
  if (!fs::is_directory(path, ec)) return Fail(err, "mkdir", path, ENOTDIR);
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err) {
  // The kernel tests for `to` and moves in one step, so nothing can appear at `to` between a check
  // and the rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(err, "rename", from + " " + to, errno);
  }
  return true;
}

bool RemoveAll(const std::string& path, std::string* err) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(err, "remove", path, ec.value());
  return true;
}

bool CopyFile(const std::string& src, const std::string& dst, std::string* err) {
  // The core function takes the destination first, the reverse of this one; it signals failure
  // with a negative result.
  return core::CopyFile(dst, src, err) >= 0;
}

bool CopyFileCreatingFolders(const std::string& src, const std::string& dst, std::string* err) {
  const fs::path parent = fs::path(dst).parent_path();
  if (!parent.empty() && !MakeDirs(parent.string(), err)) return false;
  return CopyFile(src, dst, err);
}

bool WriteFile(const std::string& path, std::string_view content, std::string* err) {
  return core::WriteFile(path, content, err);
}

std::optional<fs::path> ResolvedFolder(std::string_view path) {
  std::error_code ec;
  const fs::path work = fs::weakly_canonical(fs::current_path(ec), ec);
  if (ec) return std::nullopt;
  if (path.empty()) return work;
  // Joining an absolute path drops `work`, so "/proc" stays as it is while "data" becomes a folder
  // below the working folder.
  fs::path full = fs::weakly_canonical(work / fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  return full;
}

bool InsideFolder(const fs::path& p, const fs::path& folder) {
  // Compared name by name, not as text: "/srv/data2" is not inside "/srv/data", because "data2"
  // differs from "data". Equal paths count as inside.
  auto a = p.begin();
  for (auto b = folder.begin(); b != folder.end(); ++b, ++a) {
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

bool SafeLocalRoot(std::string_view path) {
  if (path.empty()) return false;
  // Unsigned, because with a signed char the bytes of UTF-8 names would be negative and fail the
  // test for control bytes.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Tested on the raw text, since resolving the path below would fold any ".." away.
  for (const std::string& segment : core::Split(path, '/')) {
    if (segment == "..") return false;
  }
  const std::optional<fs::path> work = ResolvedFolder("");
  const std::optional<fs::path> full = ResolvedFolder(path);
  // Resolved paths are compared, so a link that leads to the root or the working folder is refused
  // as well.
  if (!work || !full || *full == full->root_path() || *full == *work) return false;
  for (const char* own : {"conf", "data", "tmp", "assets", "thumb"}) {
    const std::optional<fs::path> folder = ResolvedFolder(own);
    // A folder that cannot be resolved refuses the root too: when in doubt the answer is no.
    if (!folder || InsideFolder(*full, *folder)) return false;
  }
  for (const char* kernel : {"/proc", "/sys", "/dev", "/run"}) {
    const std::optional<fs::path> folder = ResolvedFolder(kernel);
    if (!folder || InsideFolder(*full, *folder)) return false;
  }
  return true;
}

// ---- Copies ----

bool CopyFileAt(int src_dir, const char* name, int dst_dir, const char* dst_name, std::string* err) {
  const int in = core::OpenReadableAt(src_dir, name);
  if (in < 0) {
    *err = core::OsErrorText("open", name, errno);
    return false;
  }
  // O_EXCL makes an existing name, even a dangling link, fail instead of being written through.
  const int out = ::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    *err = core::OsErrorText("create", dst_name, errno);
    ::close(in);
    return false;
  }
  bool ok = true;
  // Allocated only when the kernel can't copy: a buffer per thread would
  // hold a MiB in every thread of the process.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buf;
  for (;;) {
    // With null offsets the call advances both file positions, so the next pass, or the plain read
    // below, goes on where the last one stopped. It may copy less than asked; 0 means the end of
    // the source.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // No kernel copy between these file systems: plain reads and writes.
      if (!buf) buf = std::make_unique<char[]>(kBlock);
      n = ::read(in, buf.get(), kBlock);
      if (n > 0 && !core::WriteAllFd(out, std::string_view(buf.get(), static_cast<size_t>(n)))) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = core::OsErrorText("copy", dst_name, errno);
      ok = false;
    }
    if (n <= 0) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close. An earlier error keeps its own text.
  if (::close(out) != 0 && ok) {
    *err = core::OsErrorText("close", dst_name, errno);
    ok = false;
  }
  return ok;
}

namespace {

bool CopyDirAt(int src_dir, const char* name, int dst_dir, const char* dst_name, int depth, std::string* err) {
  // Each level keeps two descriptors open and a stack frame in use while its subfolders are
  // copied, so the depth is bounded. The top folder is depth 0.
  if (depth > 1000) {
    *err = "folder too deep";
    return false;
  }
  // Fails when the name exists, so a copy never merges into a folder that is already there.
  if (::mkdirat(dst_dir, dst_name, 0777) != 0) {
    *err = core::OsErrorText("mkdir", dst_name, errno);
    return false;
  }
  // O_NOFOLLOW refuses a folder that was swapped for a link after it was examined.
  const int from = ::openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) {
    *err = core::OsErrorText("open", name, errno);
    return false;
  }
  const int to = ::openat(dst_dir, dst_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0) {
    *err = core::OsErrorText("open", dst_name, errno);
    ::close(from);
    return false;
  }
  // On success `dir` owns `from`, and closedir closes it; only on failure must it be closed here.
  DIR* dir = ::fdopendir(from);
  if (dir == nullptr) {
    *err = core::OsErrorText("opendir", name, errno);
    ::close(from);
    ::close(to);
    return false;
  }
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        *err = core::OsErrorText("readdir", name, errno);
        ok = false;
      }
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st {};
    // An entry that cannot be examined, such as one deleted since it was listed, is skipped
    // without failing the copy.
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links, sockets, pipes and devices stay behind.
    if (S_ISDIR(st.st_mode)) {
      ok = CopyDirAt(::dirfd(dir), de->d_name, to, de->d_name, depth + 1, err);
    } else if (S_ISREG(st.st_mode)) {
      ok = CopyFileAt(::dirfd(dir), de->d_name, to, de->d_name, err);
    }
  }
  ::closedir(dir);
  ::close(to);
  return ok;
}

}  // namespace

bool CopyTreeExclusive(const std::string& from, const std::string& to, std::string* err) {
  // lstat, so that a link given as `from` is seen as a link and refused below instead of being
  // followed.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    *err = core::OsErrorText("stat", from, errno);
    return false;
  }
  const size_t slash = to.rfind('/');
  // "/a/b/c" splits into "/a/b" and "c"; a bare "c" is made in the working folder.
  const std::string parent = slash == std::string::npos ? "." : to.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? to : to.substr(slash + 1);
  const int dst_dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dst_dir < 0) {
    *err = core::OsErrorText("open", parent, errno);
    return false;
  }
  struct stat there {};
  // An existing `to` must return here, before the cleanup at the end, which deletes whatever lies
  // at `to` after a failed copy.
  if (::fstatat(dst_dir, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    *err = core::OsErrorText("create", to, EEXIST);
    ::close(dst_dir);
    return false;
  }
  bool ok = false;
  if (S_ISDIR(st.st_mode)) {
    ok = CopyDirAt(AT_FDCWD, from.c_str(), dst_dir, leaf.c_str(), 0, err);
  } else if (S_ISREG(st.st_mode)) {
    ok = CopyFileAt(AT_FDCWD, from.c_str(), dst_dir, leaf.c_str(), err);
  } else {
    *err = "not a file or folder: " + from;
  }
  ::close(dst_dir);
  // What this copy made goes.
  std::string why;
  // A separate text keeps the copy's own error in `err`; a failed cleanup is only logged.
  if (!ok && !RemoveAll(to, &why)) core::LogLine("删除文件失败: " + why);
  return ok;
}

}  // namespace karuv::storage::local
