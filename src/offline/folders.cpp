/*
 * Decides which paths count as download folders, and opens or removes them. FolderName is the
 * gate: it checks a path against the current aria2_tmp_dir and yields the single name below
 * downloadtmp, or nothing. Opening and removal both pass through it first, so changing the setting
 * makes folders under the former root unacceptable.
 */
#include "offline/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "offline/engine.h"
#include "storage/kinds/local/local.h"

namespace karuv::offline {

namespace {

// The one name after root + "/downloadtmp/", or "" when `folder` has
// another form.
std::string FolderName(const std::string& folder, std::string* root) {
  if (!DownloadRoot(root)) return {};
  const std::string prefix = (*root == "/" ? std::string() : *root) + "/" + kDownloadTmp + "/";
  // The size test refuses the bare prefix, which would otherwise give an empty name.
  if (folder.size() <= prefix.size() || folder.compare(0, prefix.size(), prefix) != 0) return {};
  std::string name = folder.substr(prefix.size());
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return {};
  }
  return name;
}

}  // namespace

bool DownloadRoot(std::string* root) {
  auto v = core::GetSettingText(kKeyTmpDir);
  std::string r = v ? *v : std::string();
  if (r.empty() || r.front() != '/') return false;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The root must be spelt plainly: a "." or ".." part could lead elsewhere.
  for (size_t i = 0; i < r.size();) {
    size_t j = r.find('/', i + 1);
    if (j == std::string::npos) j = r.size();
    const std::string part = r.substr(i + 1, j - i - 1);
    // An empty part means a double slash, as in "/a//b". The root "/" also yields one empty part,
    // and the size test lets it through.
    if (part == "." || part == ".." || (part.empty() && r.size() > 1)) return false;
    i = j;
  }
  *root = r;
  return true;
}

bool DownloadRootWritable(const std::string& root) {
  std::string at = root;
  for (;;) {
    struct stat st {};
    // The nearest existing path decides: for "/data/new/x" with just "/data" present, "/data" is
    // tested.
    if (::stat(at.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ::access(at.c_str(), W_OK | X_OK) == 0;
    // Only a missing path leads one level up; a denied or broken one ends the search.
    if (errno != ENOENT || at == "/") return false;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

bool IsDownloadFolder(const std::string& folder) {
  std::string root;
  return !FolderName(folder, &root).empty();
}

int OpenDownloadFolder(const std::string& folder) {
  std::string root;
  const std::string name = FolderName(folder, &root);
  if (name.empty()) {
    // No system call has failed here, so errno is set by hand for callers that read it.
    errno = EINVAL;
    return -1;
  }
  return core::OpenBelow(root, std::string(kDownloadTmp) + "/" + name, O_RDONLY | O_DIRECTORY);
}

bool RemoveDownloadFolder(const std::string& folder, std::string* err) {
  if (folder.empty()) return true;
  std::string root;
  const std::string name = FolderName(folder, &root);
  if (name.empty()) {
    *err = kErrDownloadDir;
    return false;
  }
  // downloadtmp itself must be a folder, not a link to somewhere else.
  const int fd = core::OpenBelow(root, kDownloadTmp, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    // Without downloadtmp there can be no folder below it, so the removal counts as done.
    if (errno == ENOENT) return true;
    *err = core::OsErrorText("open", root + "/" + kDownloadTmp, errno);
    return false;
  }
  ::close(fd);
  return storage::local::RemoveAll(folder, err);
}

void RemoveDownloadFolderLater(std::string folder) {
  if (folder.empty()) return;
  // The task owns its copy of the path, since the caller is gone by the time it runs.
  RunTask([folder = std::move(folder)] {
    std::string err;
    if (!RemoveDownloadFolder(folder, &err)) {
      core::LogLine("无法删除离线下载临时目录[" + folder + "], " + err);
    }
  });
}

}  // namespace karuv::offline
