// The file system of one WebDAV request: the local folder of its mount,
// reached by names below it, and the depth-limited walk of PROPFIND.
//
// Every name is opened one element at a time relative to open folders
// without passing a symbolic link (core::OpenBelowAt), and every change is
// made relative to the open folder that holds it, so a link below the mount
// folder is never followed, whatever it points at and whenever it appears.
// A link is no resource: it reads as missing and is never listed.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/files.h"

namespace karuv::webdav {

struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  bool dir = false;
};

// A folder on the disk. Every operation answers 0 or an errno value; a name
// holding "\" or NUL and a link behave as missing (ENOENT), a name below a
// link as one below a file (ENOTDIR).
class Dir {
 public:
  // The mount folder: `rel` ("/"-separated) below the user's folder `base`,
  // which is taken as it stands; nothing opens when `base` is empty.
  Dir(const std::string& base, std::string_view rel);

  // The folder holding `name` in *fd and its last element in *leaf; the
  // root has none (EINVAL).
  int OpenParent(std::string_view name, core::Fd* fd, std::string* leaf) const;
  // The open descriptor in *fd; the last element is never followed either.
  int Open(std::string_view name, int flags, mode_t mode, int* fd) const;
  // The root itself is refused (EINVAL); a missing name is no error.
  int RemoveAll(std::string_view name) const;
  // Never replaces anything at `to`; either name at the root is refused
  // (EINVAL).
  int Rename(std::string_view from, std::string_view to) const;
  int Stat(std::string_view name, FileInfo* out) const;

 private:
  core::Fd root_;
  int root_err_ = ENOENT;
};

// Information of an open descriptor, named `name`.
int StatFd(int fd, std::string_view name, FileInfo* out);
// Information of the entry `leaf` of the open folder `dir_fd`; a link is
// missing (ENOENT).
int StatAt(int dir_fd, const std::string& leaf, FileInfo* out);

// The visit's answer: go on, skip this directory's content, or stop with
// the failure.
enum class Visit { kContinue, kSkipDir, kFail };
// `at` is the open folder holding the item (-1 for the walk's own start,
// which is reached by its name); `err` is the errno of a failed stat or
// listing (0 when none).
using Visitor = std::function<Visit(const std::string& name, const FileInfo& info, int at, int err)>;
// Visits `name`, then (depth 1 or infinite, -1) what lies below it, in the
// order of the directory listing; links are left out. False when a visit
// failed.
bool WalkFS(const Dir& dir, int depth, const std::string& name, const FileInfo& info, const Visitor& visit);

}  // namespace karuv::webdav
