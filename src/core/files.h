// File-system helpers, the one disk-path builder and the one name check.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::core {

// An open descriptor, closed when destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now so that a failing close can be answered.
  int Close() { return ::close(release()); }

 private:
  int fd_;
};

// An operating-system failure as "<op> <path>: <reason>", the reason in
// lower case ("open conf/x: no such file or directory").
std::string OsErrorText(std::string_view op, std::string_view path, int errnum);

// Whether anything is at `path` (links followed): stat() succeeds. A failing
// stat, for whatever reason, answers false.
bool AnythingAt(const std::string& path);
// The same with the failure told apart: true when something is there, false
// with `err` untouched when nothing is (ENOENT), false with `err` set when
// stat() fails otherwise.
bool ExistsChecked(const std::string& path, std::string* err);
bool ReadFile(const std::string& path, std::string* out, std::string* err);
bool WriteFile(const std::string& path, std::string_view content, std::string* err);  // 0644
// Writes all of `content` to the descriptor, again after EINTR; false with
// errno set (ENOSPC when a write takes nothing).
bool WriteAllFd(int fd, std::string_view content);
// A new file `name` of the open folder `dir_fd` (AT_FDCWD: a path), never
// an existing one or through a link (mode 0644), holding `content` written
// whole and flushed to the disk; removed again when any step fails.
bool WriteNewFileAt(int dir_fd, const std::string& name, std::string_view content, std::string* err);
// Flushes the file at `path` to the disk; false with the system's text.
bool SyncFile(const std::string& path, std::string* err);
// Temporary file beside it, fsync, rename; the file gets `mode`.
bool WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode, std::string* err);
bool WriteFileWithCreatePath(const std::string& path, std::string_view content, std::string* err);
// Bytes written, or -1 with err. An existing destination is emptied first.
int64_t CopyFile(const std::string& dst, const std::string& src, std::string* err);
bool Mkdir(const std::string& path, std::string* err);  // one level, 0777 before umask
bool MkdirWithCreatePath(const std::string& path, std::string* err);

// Builds the disk path of `rel` (catalogue or request text, "/"-separated)
// under `root`. Refuses NUL, "." and ".." segments, and any result that would
// leave root; empty segments are dropped. The result is root + "/" + the
// segments (root itself when there are none); nullopt when refused, and for
// an empty root.
std::optional<std::string> SafeJoin(std::string_view root, std::string_view rel);
// Opens `rel` ("/"-separated) below the folder `root` one name at a time with
// O_NOFOLLOW, so that no symbolic link below `root` is passed through or
// opened, whatever it points at; `root` itself is opened as given. `flags`
// apply to the last name (O_CLOEXEC and O_NOFOLLOW are added). Refuses NUL
// and "." or ".." segments (EINVAL); empty segments are dropped. The open
// descriptor, or -1 with errno set.
int OpenBelow(const std::string& root, std::string_view rel, int flags);
// The same below the open folder `root_fd` (left open); an empty `rel`
// answers a new descriptor of that folder.
int OpenBelowAt(int root_fd, std::string_view rel, int flags);
// Every road to a user's file opens it with O_NONBLOCK, so that a FIFO or a
// device there never holds the open, and hands the descriptor to this: the
// flag is cleared (reads block as usual) and anything but a regular file
// (or, with `folder_too`, a folder) is closed and refused with ENXIO. The
// descriptor, or -1 with errno set; -1 is passed through.
int KeepReadable(int fd, bool folder_too = false);
// Opens the regular file `path` for reading without following a link in its
// last name (but a /proc/self/fd/N path), as above. The roads whose root is known open below it instead
// (OpenFileBelow).
int OpenReadable(const std::string& path);
// The same for the entry `name` of the open folder `dir_fd`.
int OpenReadableAt(int dir_fd, const std::string& name, bool folder_too = false);
// OpenBelow for reading the regular file `rel` names (O_RDONLY), through
// KeepReadable. A `rel` that names the root itself is refused (EISDIR).
int OpenFileBelow(const std::string& root, std::string_view rel);
int OpenFileBelowAt(int root_fd, std::string_view rel);
// Copies the regular file at `src_rel` below `src_root` to `dst_rel` below
// `dst_root` (mode 0644, replacing it), both reached as OpenBelow does; the
// destination's folder must exist. False with the system's text.
bool CopyBelow(const std::string& src_root, std::string_view src_rel, const std::string& dst_root,
               std::string_view dst_rel, std::string* err);
// The names in the open folder `dir_fd` but "." and "..", in the order of
// the listing, appended to *names. 0 or an errno value.
int ListNames(int dir_fd, std::vector<std::string>* names);
// Removes the entry `name` of the open folder `dir_fd` and, for a folder,
// everything below it, one name at a time relative to open folders: a
// symbolic link is removed itself, never passed through. A missing name is
// no failure. `each` is called after every name removed. 0 or an errno
// value.
int RemoveAllAt(int dir_fd, const std::string& name, const std::function<void()>& each = {});
// True for a name that items may carry: not empty, not "." or "..", valid
// UTF-8, and free of "/", "\\", NUL and control characters.
bool IsValidName(std::string_view name);

}  // namespace karuv::core
