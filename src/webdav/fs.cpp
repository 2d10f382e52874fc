#include "webdav/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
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
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->dir = S_ISDIR(st.st_mode);
}

std::string LastElement(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace

Dir::Dir(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::optional<std::string> Dir::Resolve(std::string_view name) const {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return core::SafeJoin(root_, CleanName(name));
}

int Dir::Mkdir(std::string_view name, mode_t mode) const {
  auto p = Resolve(name);
  if (!p) return ENOENT;
  return ::mkdir(p->c_str(), mode) == 0 ? 0 : errno;
}

int Dir::Open(std::string_view name, int flags, mode_t mode, int* fd) const {
  auto p = Resolve(name);
  if (!p) return ENOENT;
  *fd = ::open(p->c_str(), flags | O_CLOEXEC, mode);
  return *fd >= 0 ? 0 : errno;
}

int Dir::RemoveAll(std::string_view name) const {
  if (CleanName(name) == "/") return EINVAL;
  auto p = Resolve(name);
  if (!p) return 0;
  std::error_code ec;
  std::filesystem::remove_all(*p, ec);
  return ec ? ec.value() : 0;
}

int Dir::Rename(std::string_view from, std::string_view to) const {
  if (CleanName(from) == "/" || CleanName(to) == "/") return EINVAL;
  auto a = Resolve(from);
  auto b = Resolve(to);
  if (!a || !b) return ENOENT;
  return ::rename(a->c_str(), b->c_str()) == 0 ? 0 : errno;
}

int Dir::Stat(std::string_view name, FileInfo* out) const {
  auto p = Resolve(name);
  if (!p) return ENOENT;
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return errno;
  FillInfo(st, LastElement(CleanName(name)), out);
  return 0;
}

int StatFd(int fd, std::string_view name, FileInfo* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  FillInfo(st, LastElement(CleanName(name)), out);
  return 0;
}

bool WalkFS(const Dir& dir, int depth, const std::string& name, const FileInfo& info, const Visitor& visit) {
  Visit v = visit(name, info, 0);
  if (v == Visit::kFail) return false;
  if (v == Visit::kSkipDir || !info.dir || depth == 0) return true;
  if (depth == 1) depth = 0;
  std::vector<std::string> names;
  {
    auto p = dir.Resolve(name);
    DIR* d = p ? ::opendir(p->c_str()) : nullptr;
    if (d == nullptr) return visit(name, info, p ? errno : ENOENT) != Visit::kFail;
    errno = 0;
    while (const dirent* de = ::readdir(d)) {
      std::string_view n(de->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) return visit(name, info, e) != Visit::kFail;
  }
  for (const std::string& n : names) {
    const std::string child = name == "/" ? "/" + n : name + "/" + n;
    FileInfo ci;
    if (int e = dir.Stat(child, &ci); e != 0) {
      if (visit(child, ci, e) == Visit::kFail) return false;
    } else if (!WalkFS(dir, depth, child, ci, visit)) {
      return false;
    }
  }
  return true;
}

}  // namespace karuv::webdav
