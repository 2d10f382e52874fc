/*
 * Makes an empty file or folder under a temporary name and renames it into place. PlaceEmpty hands
 * the disk work to TreeEdit::PlaceNew as a callback, with a journal entry naming both paths.
 * PlaceFolder settles what already exists and the parents, then calls PlaceEmpty.
 */
#include "catalogue/new_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "catalogue/edit_journal.h"
#include "core/files.h"
#include "core/test_halt.h"
#include "storage/kinds/local/local.h"

namespace karuv::catalogue {

namespace {

// Keeps the slash: "/a/b" gives "/a/"; a bare "b" gives "", as npos + 1 wraps to 0.
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

}  // namespace

bool PlaceEmpty(TreeEdit& edit, const std::string& file_id, const std::string& path, const std::string& target, int dir,
                const std::string& leaf, bool file, std::string* err) {
  const std::string name = TempName();
  const std::string temp = FolderOf(leaf) + name;
  const auto make = [&](std::string* e) {
    const int made = file ? ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
                          : ::mkdirat(dir, temp.c_str(), 0777);
    if (made < 0) {
      const int why = errno;
      *e = core::OsErrorText(file ? "create" : "mkdir", target, why);
      errno = why;
      return false;
    }
    if (file) ::close(made);
    core::HaltPoint("edit.made");
    // Never over what is there: a link at the name stays a link.
    if (::renameat2(dir, temp.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Saved first because the unlinkat below may overwrite errno, which callers read for EEXIST.
    const int why = errno;
    ::unlinkat(dir, temp.c_str(), file ? 0 : AT_REMOVEDIR);
    *e = core::OsErrorText("rename", target, why);
    errno = why;
    return false;
  };
  return edit.PlaceNew(JournalEntry::Fresh(file_id, path, FolderOf(target) + name, target), make, err);
}

bool PlaceFolder(TreeEdit& edit, const std::string& file_id, const std::string& path, const std::string& target,
                 std::string* err) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is refused too.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = core::OsErrorText("mkdir", target, ENOTDIR);
    errno = ENOTDIR;
    return false;
  }
  const std::string above = FolderOf(target);
  // For "/a/b" this makes "/a"; a parent of "/" or "" needs nothing made.
  if (above.size() > 1 && !storage::local::MakeDirs(above.substr(0, above.size() - 1), err)) return false;
  return PlaceEmpty(edit, file_id, path, target, AT_FDCWD, target, false, err);
}

}  // namespace karuv::catalogue
