/*
 * Reads, writes, copies, creates and removes files and folders through direct system calls, and
 * turns failures into text or errno values. The writers push their bytes through one loop that
 * finishes partial writes, and descriptors mostly sit in an Fd so that early returns close them.
 * Paths below a root are handled in two ways: a purely lexical check that builds a path string,
 * and a walk that opens one name at a time relative to the folder before it. What the walk opens
 * for reading then passes a filter that sorts out file types. Because cleanup calls can overwrite
 * errno, it is saved before them wherever it still has to be reported.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/leftovers.h"
#include "core/text.h"

namespace karuv::core {

namespace {

// Answers false so that a caller can fail and report in one return statement. errnum is passed by
// value, so the error is fixed before the text is built. A null err drops the text.
bool SetErr(std::string* err, std::string_view op, std::string_view path, int errnum) {
  if (err) *err = OsErrorText(op, path, errnum);
  return false;
}

// The folder part of a path, for placing a temporary file and syncing the folder: "conf/x" gives
// "conf", "/x" gives "/", and "x" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Lexical clean-up of a "/"-separated path: no empty, "." or resolvable ".."
// segments; "." for nothing.
std::string CleanPath(std::string_view path) {
  // A rooted path cannot climb above "/", so its surplus ".." segments vanish, while a relative
  // path has to keep them.
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  // Counts the ".." segments kept at the front, which a later ".." must not cancel. "../../x"
  // keeps both, whereas "a/b/../c" drops b and gives "a/c".
  size_t leading_dotdots = 0;
  size_t start = 0;
  // The bound is inclusive so that the text after a final slash is looked at too. It is an empty
  // segment and is skipped, and start then passes the size and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

// Both arguments must come from CleanPath, since this only compares text. The character after the
// root has to be a slash: with root "data", "data/x" is inside but "database" is not.
bool Inside(const std::string& clean_root, const std::string& clean_path) {
  if (clean_root == "/") return !clean_path.empty() && clean_path.front() == '/';
  // A root of "." is no textual prefix of a cleaned relative path, so this case instead rules out
  // absolute paths and those that begin by climbing.
  if (clean_root == ".") {
    return clean_path.front() != '/' && clean_path != ".." && clean_path.rfind("../", 0) != 0;
  }
  if (clean_path == clean_root) return true;
  return clean_path.size() > clean_root.size() && clean_path.compare(0, clean_root.size(), clean_root) == 0 &&
         clean_path[clean_root.size()] == '/';
}

// Lowers the first letter only, so that the reason reads on after the colon: "No such file or
// directory" becomes "no such file or directory".
std::string ErrnoReason(int errnum) {
  char buf[256];
  // GNU strerror_r answers a pointer that need not be buf.
  std::string reason = ::strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace

// write() may take fewer bytes than offered. If 4 of 10 are taken, p moves on by 4 and the next
// call offers the remaining 6. Empty content succeeds without a call.
bool WriteAllFd(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing written with room asked for: the device is full.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string OsErrorText(std::string_view op, std::string_view path, int errnum) {
  const std::string reason = ErrnoReason(errnum);
  std::string out;
  out.reserve(op.size() + path.size() + reason.size() + 3);
  out.append(op).append(" ").append(path).append(": ").append(reason);
  return out;
}

bool AnythingAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Only ENOENT counts as absence. Asking for "a/b" where "a" is a regular file fails with ENOTDIR
// and is therefore reported as an error.
bool ExistsChecked(const std::string& path, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SetErr(err, "stat", path, errno);
}

// *out is assigned only after the whole file has been read, so a failure leaves the caller's
// string as it was.
bool ReadFile(const std::string& path, std::string* out, std::string* err) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SetErr(err, "open", path, errno);
  std::string content;
  struct stat st;
  // The size is only a hint for reserving memory. The loop below reads to the end of the file, so
  // one that grows or reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SetErr(err, "read", path, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(content);
  return true;
}

// Truncates and rewrites the file in place, so a failure can leave it empty or cut short.
// WriteFileAtomic keeps the old content until the new is complete.
bool WriteFile(const std::string& path, std::string_view content, std::string* err) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return SetErr(err, "open", path, errno);
  if (!WriteAllFd(fd.get(), content)) return SetErr(err, "write", path, errno);
  // Closed by hand because close() can still report a write error, which the destructor would
  // discard.
  if (fd.Close() != 0) return SetErr(err, "close", path, errno);
  return true;
}

bool WriteNewFileAt(int dir_fd, const std::string& name, std::string_view content, std::string* err) {
  // O_EXCL makes an existing name fail here, before the cleanup below is reached. The unlinkat
  // there thus concerns a file that this call created.
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return SetErr(err, "open", name, errno);
  // The steps run in order and stop at the first failure, and op names the step that failed.
  // Nothing between that step and the saving of errno may make another system call.
  const char* op = !WriteAllFd(fd.get(), content) ? "write" : ::fsync(fd.get()) != 0 ? "sync" : nullptr;
  if (op == nullptr && fd.Close() != 0) op = "close";
  if (op == nullptr) return true;
  const int saved = errno;
  ::unlinkat(dir_fd, name.c_str(), 0);
  return SetErr(err, op, name, saved);
}

bool SyncFile(const std::string& path, std::string* err) {
  // fsync() works on a read-only descriptor, so no write permission is needed. O_NOFOLLOW makes a
  // link as the last name fail instead of syncing its target.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return SetErr(err, "open", path, errno);
  if (::fsync(fd.get()) != 0) return SetErr(err, "sync", path, errno);
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode, std::string* err) {
  return WriteFileAtomicVia("", path, content, mode, err);
}

// Writes the content under a temporary name and renames that over path, so a reader opening path
// finds either the old content or the new. A given temp_folder must be on the same file system as
// path, because rename() cannot cross file systems.
bool WriteFileAtomicVia(const std::string& temp_folder, const std::string& path, std::string_view content,
                        unsigned mode, std::string* err) {
  const std::string dir = DirName(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "conf/app.ini" and no temp_folder the template is "conf/.app.ini.tmp-XXXXXX". mkostemp
  // replaces the X's inside tmp itself, so tmp then holds the real name for the unlink and the
  // rename.
  std::string tmp = (temp_folder.empty() ? dir : temp_folder) + "/." + base + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return SetErr(err, "open", tmp, errno);
  // Removes the temporary file on a failed step. errno is saved first because unlink() may change
  // it.
  auto fail = [&](std::string_view op) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return SetErr(err, op, tmp, saved);
  };
  // mkostemp creates the file with mode 0600. fchmod sets the wanted mode exactly, without the
  // umask, and before the file becomes visible under its final name.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod");
  if (!WriteAllFd(fd.get(), content)) return fail("write");
  // The content has to reach the disk before the rename. Otherwise a crash could leave the final
  // name pointing at incomplete data.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.Close() != 0) return fail("close");
  // Does not go through fail because the message here names both paths.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    if (err) *err = "rename " + tmp + " " + path + ": " + ErrnoReason(saved);
    return false;
  }
  // Makes the rename itself durable; the new content is already in place, so
  // a folder that cannot be synced is not reported.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return true;
}

bool WriteFileWithCreatePath(const std::string& path, std::string_view content, std::string* err) {
  // Folders are made only when nothing is at path. Their error is dropped on purpose: if the
  // folder is still missing, the open in WriteFile fails and reports it.
  if (!AnythingAt(path)) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::string ignored;
      MkdirWithCreatePath(path.substr(0, slash), &ignored);
    }
  }
  return WriteFile(path, content, err);
}

int64_t CopyFile(const std::string& dst, const std::string& src, std::string* err) {
  // The source is opened before the destination is emptied, so an unreadable source leaves the
  // destination untouched.
  Fd in(OpenReadable(src));
  if (in.get() < 0) {
    SetErr(err, "open", src, errno);
    return -1;
  }
  // The destination is emptied first so that no tail of an older, longer
  // file survives.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    SetErr(err, "open", dst, errno);
    return -1;
  }
  int64_t written = 0;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErr(err, "read", src, errno);
      return -1;
    }
    if (n == 0) break;
    if (!WriteAllFd(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      SetErr(err, "write", dst, errno);
      return -1;
    }
    written += n;
  }
  if (out.Close() != 0) {
    SetErr(err, "close", dst, errno);
    return -1;
  }
  return written;
}

// Strict about an existing folder, which is an EEXIST failure here but counts as success in
// MkdirWithCreatePath.
bool Mkdir(const std::string& path, std::string* err) {
  if (::mkdir(path.c_str(), 0777) != 0) return SetErr(err, "mkdir", path, errno);
  return true;
}

bool MkdirWithCreatePath(const std::string& path, std::string* err) {
  const std::vector<std::string> pieces = Split(path, '/');
  if (pieces.size() == 1) {
    std::string ignored;
    Mkdir(path, &ignored);
    return true;
  }
  bool ok = true;
  std::string prefix;
  // Grows the prefix by one piece per turn and creates what is missing: for "a/b/c" it tries "a",
  // then "a/b", then "a/b/c".
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) prefix.push_back('/');
    prefix.append(pieces[i]);
    // The empty first prefix of an absolute path stands for "/".
    if (prefix.empty()) continue;
    if (!AnythingAt(prefix)) {
      std::string mkdir_err;
      ok = ::mkdir(prefix.c_str(), 0777) == 0;
      if (!ok) {
        const int why = errno;
        // Another caller may make the same folder between the test and the
        // creation; the folder is then there as asked.
        struct stat st {};
        // EEXIST is accepted only if a folder is there now; a regular file that took the name is
        // still a failure. why keeps the mkdir error, since stat() may overwrite errno.
        ok = why == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!ok) SetErr(&mkdir_err, "mkdir", prefix, why);
      }
      if (err) *err = ok ? "" : mkdir_err;
    }
  }
  return ok;
}

// Works on the text alone and never looks at the disk, so symbolic links are not noticed;
// OpenBelow is the one that refuses them. Root "data" with rel "/x//y" gives "data/x/y".
std::optional<std::string> SafeJoin(std::string_view root, std::string_view rel) {
  if (root.empty() || root.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string joined(root);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    start = end + 1;
    if (seg.empty()) continue;
    // Refused even where the result would stay inside, as in "a/../b".
    if (seg == "." || seg == "..") return std::nullopt;
    joined.push_back('/');
    joined.append(seg);
  }
  // The cleaned forms serve only for the comparison. The result keeps the root as given, so root
  // "data/" with "x" answers "data//x".
  if (!Inside(CleanPath(root), CleanPath(joined))) return std::nullopt;
  return joined;
}

namespace {

// Opens `names` one at a time below the folder `fd` (taken over).
int OpenNames(int fd, const std::vector<std::string>& names, int flags) {
  // Each round opens the next name relative to the current folder and then closes that folder. A
  // failed open makes fd -1, which ends the loop with errno from that open. With no names the
  // folder itself is answered and flags go unused.
  for (size_t i = 0; fd >= 0 && i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // Names before the last must be folders, so the caller's flags reach the last one only.
    const int next = ::openat(fd, names[i].c_str(), (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = next;
  }
  return fd;
}

// Splits rel for OpenNames and drops empty segments. On a refusal names may already hold earlier
// segments, so callers must not use it then.
bool BelowNames(std::string_view rel, std::vector<std::string>* names) {
  for (std::string& seg : Split(rel, '/')) {
    if (seg.empty()) continue;
    if (seg == "." || seg == ".." || seg.find('\0') != std::string::npos) {
      errno = EINVAL;
      return false;
    }
    names->push_back(std::move(seg));
  }
  return true;
}

}  // namespace

int OpenBelow(const std::string& root, std::string_view rel, int flags) {
  std::vector<std::string> names;
  // The names are checked before the root is opened, so a refused rel costs no descriptor.
  if (!BelowNames(rel, &names)) return -1;
  return OpenNames(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), names, flags);
}

int OpenBelowAt(int root_fd, std::string_view rel, int flags) {
  std::vector<std::string> names;
  if (!BelowNames(rel, &names)) return -1;
  // OpenNames closes the descriptor it is given, so it gets a duplicate and the caller's root_fd
  // stays open. A failed duplication passes through as -1.
  return OpenNames(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0), names, flags);
}

namespace {

// True for "" and for slashes alone such as "//", the texts from which BelowNames collects no
// name.
bool NamesRoot(std::string_view rel) { return rel.find_first_not_of('/') == std::string_view::npos; }

}  // namespace

// Takes over fd: it is either answered or closed, so a caller must not close it after a failure.
int KeepReadable(int fd, bool folder_too) {
  if (fd < 0) return -1;
  struct stat st {};
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || ::fstat(fd, &st) != 0) {
    // close() may change errno, so the failing call's value is put back after it.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !(folder_too && S_ISDIR(st.st_mode))) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

int OpenReadable(const std::string& path) {
  // /proc/self/fd/N names a descriptor of ours, opened as these are: the
  // link it is is the one to follow.
  const int nofollow = path.rfind("/proc/self/fd/", 0) == 0 ? 0 : O_NOFOLLOW;
  return KeepReadable(::open(path.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_CLOEXEC));
}

int OpenReadableAt(int dir_fd, const std::string& name, bool folder_too) {
  return KeepReadable(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), folder_too);
}

int OpenFileBelow(const std::string& root, std::string_view rel) {
  // Without this test OpenBelow would answer the root folder itself, and KeepReadable would then
  // refuse it with ENXIO instead of EISDIR.
  if (NamesRoot(rel)) {
    errno = EISDIR;
    return -1;
  }
  return KeepReadable(OpenBelow(root, rel, O_RDONLY | O_NONBLOCK));
}

int OpenFileBelowAt(int root_fd, std::string_view rel) {
  if (NamesRoot(rel)) {
    errno = EISDIR;
    return -1;
  }
  return KeepReadable(OpenBelowAt(root_fd, rel, O_RDONLY | O_NONBLOCK));
}

bool CopyBelow(const std::string& src_root, std::string_view src_rel, const std::string& dst_root,
               std::string_view dst_rel, std::string* err) {
  Fd in(OpenFileBelow(src_root, src_rel));
  if (in.get() < 0) return SetErr(err, "open", src_rel, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return SetErr(err, "stat", src_rel, errno);
  if (!S_ISREG(st.st_mode)) return SetErr(err, "open", src_rel, EINVAL);
  std::vector<std::string> names;
  // A dst_rel with a forbidden segment and one that names only the root are both reported as
  // ENOENT.
  if (!BelowNames(dst_rel, &names) || names.empty()) return SetErr(err, "open", dst_rel, ENOENT);
  const std::string folder(dst_rel.substr(0, dst_rel.rfind('/')));
  Fd dir(OpenBelow(dst_root, folder, O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) return SetErr(err, "open", folder, errno);
  // No tail of an older, longer file survives.
  Fd out(::openat(dir.get(), names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return SetErr(err, "open", dst_rel, errno);
  off_t offset = 0;
  // Copies up to the size seen by fstat, so bytes appended to the source later are left out.
  // sendfile() may move less than asked and advances offset itself, and the next round asks for
  // the rest.
  while (offset < st.st_size) {
    const ssize_t n = ::sendfile(out.get(), in.get(), &offset, static_cast<size_t>(st.st_size - offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SetErr(err, "write", dst_rel, errno);
    }
    if (n == 0) break;  // the source shrank
  }
  if (out.Close() != 0) return SetErr(err, "close", dst_rel, errno);
  return true;
}

int ListNames(int dir_fd, std::vector<std::string>* names) {
  // closedir() closes the descriptor it works on, hence the duplicate. Both share one read
  // position, so dir_fd should not have been listed before, and it stands at the end afterwards.
  DIR* d = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return errno;
  // readdir() answers null both at the end and on an error. Only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names->emplace_back(n);
  }
  const int e = errno;
  ::closedir(d);
  return e;
}

int RemoveAllAt(int dir_fd, const std::string& name, const std::function<void()>& each) {
  // Tries a plain unlink first, which removes files and links without a look at their type. EISDIR
  // is the answer that leads on to the folder steps.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
    if (each) each();
    return 0;
  }
  if (errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  std::vector<std::string> names;
  // All names are collected before any is removed, so the removals do not disturb a running
  // listing.
  if (int e = ListNames(fd.get(), &names); e != 0) return e;
  for (const std::string& n : names) {
    // Children go before their folder, which must be empty for AT_REMOVEDIR. A folder with two
    // files thus calls each three times, last for itself. Every level keeps its folder open while
    // it descends, and the first error stops the removal with the rest left in place.
    if (int e = RemoveAllAt(fd.get(), n, each); e != 0) return e;
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno == ENOENT ? 0 : errno;
  if (each) each();
  return 0;
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The index moves by one for ASCII and by the decoded length otherwise, so each test starts on a
  // character boundary.
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Bytes that are no UTF-8 (stray, overlong, surrogate, cut short) would
    // be stored as they came and shown as U+FFFD.
    char32_t rune;
    const size_t len = DecodeUtf8(name.substr(i), &rune);
    // The length separates the two cases: a U+FFFD really written in the name takes three bytes
    // and passes, while a length of 1 marks a byte that did not decode.
    if (rune == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

}  // namespace karuv::core
