// The file system of one WebDAV request: the local folder of its mount,
// reached by names below it, and the depth-limited walk of PROPFIND.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace karuv::webdav {

struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  bool dir = false;
};

// A folder on the disk. Every operation answers 0 or an errno value; a name
// holding "\" or NUL behaves as missing (ENOENT).
class Dir {
 public:
  explicit Dir(std::string root);
  const std::string& root() const { return root_; }
  // The disk path of a name (cleaned below the root).
  std::optional<std::string> Resolve(std::string_view name) const;

  int Mkdir(std::string_view name, mode_t mode) const;
  // The open descriptor in *fd.
  int Open(std::string_view name, int flags, mode_t mode, int* fd) const;
  // The root itself is refused (EINVAL); a missing name is no error.
  int RemoveAll(std::string_view name) const;
  // Either name at the root is refused (EINVAL).
  int Rename(std::string_view from, std::string_view to) const;
  int Stat(std::string_view name, FileInfo* out) const;

 private:
  std::string root_;
};

// Information of an open descriptor, named `name`.
int StatFd(int fd, std::string_view name, FileInfo* out);

// The visit's answer: go on, skip this directory's content, or stop with
// the failure.
enum class Visit { kContinue, kSkipDir, kFail };
// `err` is the errno of a failed stat or listing (0 when none).
using Visitor = std::function<Visit(const std::string& name, const FileInfo& info, int err)>;
// Visits `name`, then (depth 1 or infinite, -1) what lies below it, in the
// order of the directory listing. False when a visit failed.
bool WalkFS(const Dir& dir, int depth, const std::string& name, const FileInfo& info, const Visitor& visit);

}  // namespace karuv::webdav
