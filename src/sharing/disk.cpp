/*
 * Opens, serves and copies files below a root folder without following symbolic links beneath it.
 * A relative path is split into names, and OpenBelowAt opens them one at a time, each relative to
 * the folder opened before. Serving and copying both build on that walk and work on the resulting
 * descriptors, so a path changed afterwards does not redirect them. Failures travel through errno,
 * which SetErr turns into text.
 */
#include "sharing/disk.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.h"

namespace karuv::sharing {

namespace {

// Sole owner of a descriptor, with -1 meaning none. release() hands it to the caller, who must
// then close it, while reset() closes the old one first.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Splits `rel` into its names, dropping empty ones; false for "." or ".."
// and NUL (the catalogue never holds them).
bool Names(std::string_view rel, std::vector<std::string>* out) {
  if (!core::SafeJoin("/", rel)) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) out->emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Reads errno, so call it directly after the failing step. The constant false lets callers return
// its result.
bool SetErr(std::string* err, std::string_view op, std::string_view path) {
  if (err) *err = core::OsErrorText(op, path, errno);
  return false;
}

}  // namespace

int OpenBelowAt(int root_fd, std::string_view rel, bool directory) {
  std::vector<std::string> names;
  if (!Names(rel, &names)) {
    errno = ENOENT;
    return -1;
  }
  Fd fd(::dup(root_fd));
  if (fd.get() < 0) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // O_NOFOLLOW covers just the last component of a path. Opening a single name per step
    // therefore makes it hold for every component below the root.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    // A FIFO must not hold the request; folders on the way must be folders.
    if (!last || directory) flags |= O_DIRECTORY;
    if (last && !directory) flags |= O_NONBLOCK;
    int next = ::openat(fd.get(), names[i].c_str(), flags);
    if (next < 0) return -1;
    fd.reset(next);
  }
  // No names means the root itself, which is a valid answer only when a folder was asked for.
  if (names.empty() && !directory) {
    errno = EISDIR;
    return -1;
  }
  if (!directory) {
    // Reads of the opened file block as usual.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd.release();
}

int OpenBelow(const std::string& root, std::string_view rel, bool directory) {
  if (root.empty()) {
    errno = ENOENT;
    return -1;
  }
  // The root is opened without O_NOFOLLOW, so it may itself be a symbolic link.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return -1;
  return OpenBelowAt(root_fd.get(), rel, directory);
}

http::Reply ServeFdOrMissing(const http::Request& req, int fd, std::string_view name,
                             const http::ServeOptions& opts) {
  if (fd < 0) {
    http::Reply r;
    r.status = 404;
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = "404 page not found\n";
    return r;
  }
  return http::ServeOpenFile(req, fd, name, opts);
}

http::Reply ServeBelow(const http::Request& req, const std::string& root, std::string_view rel,
                       std::string_view name, const http::ServeOptions& opts) {
  return ServeFdOrMissing(req, OpenBelow(root, rel, false), name, opts);
}

bool CopyBelow(const std::string& src_root, std::string_view src_rel, const std::string& dst_root,
               std::string_view dst_rel, std::string* err) {
  Fd in(OpenBelow(src_root, src_rel, false));
  if (in.get() < 0) return SetErr(err, "open", src_rel);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return SetErr(err, "stat", src_rel);
  // OpenBelow can also return a folder or a FIFO, so the type is checked on the open descriptor,
  // before the destination is created or truncated.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return SetErr(err, "open", src_rel);
  }
  std::vector<std::string> names;
  if (!Names(dst_rel, &names) || names.empty()) {
    errno = ENOENT;
    return SetErr(err, "open", dst_rel);
  }
  const std::string leaf = names.back();
  const std::string folder(dst_rel.substr(0, dst_rel.rfind('/')));
  // The destination folder must already exist; nothing here creates it.
  Fd dir(OpenBelow(dst_root, folder, true));
  if (dir.get() < 0) return SetErr(err, "open", folder);
  // No tail of an older, longer file survives.
  Fd out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return SetErr(err, "open", dst_rel);
  off_t offset = 0;
  // sendfile may move less than asked and advances offset itself, so the loop asks for the rest.
  // On Linux one call moves just under 2 GiB, so a 5 GiB file needs at least three. Bytes added
  // after fstat are not copied.
  while (offset < st.st_size) {
    ssize_t n = ::sendfile(out.get(), in.get(), &offset, static_cast<size_t>(st.st_size - offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SetErr(err, "write", dst_rel);
    }
    if (n == 0) break;  // the source shrank
  }
  // Closed by hand because a write error may surface only at close, and the destructor would drop
  // it. release() comes first so the descriptor is not closed twice.
  if (::close(out.release()) != 0) return SetErr(err, "close", dst_rel);
  return true;
}

}  // namespace karuv::sharing
