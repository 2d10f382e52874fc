/*
 * Recognises temporary file names by their shape and sweeps them out of one folder.
 * RemoveLeftoverFiles walks the folder and leaves the choice of names to its caller's predicate,
 * for which IsAtomicTempName, built on IsTempName, can serve.
 */
#include "core/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karuv::core {

bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr size_t kRandom = 6;
  // The exact length is compared first, so the substr calls cannot start past the end and throw.
  if (name.size() != prefix.size() + kRandom + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(prefix.size() + kRandom) != suffix) {
    return false;
  }
  for (char c : name.substr(prefix.size(), kRandom)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool IsAtomicTempName(std::string_view name, std::string_view base) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kRandom = 6;
  // Shorter names would make the unsigned subtraction below wrap round.
  if (name.size() < 1 + kMark.size() + kRandom || name.front() != '.') return false;
  // Counted from the end, so the file's own name may hold ".tmp-" too: ".setting.json.tmp-a1B2c3"
  // has 24 characters, and 24 - 1 - 5 - 6 leaves the 12 of "setting.json".
  const std::string_view middle = name.substr(1, name.size() - 1 - kMark.size() - kRandom);
  if (middle.empty() || (!base.empty() && middle != base)) return false;
  return IsTempName(name.substr(1 + middle.size()), kMark);
}

int RemoveLeftoverFiles(const std::string& folder, const std::function<bool(std::string_view name)>& leftover) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return 0;
  const int dfd = ::dirfd(d);
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass as one.
    if (!leftover(e->d_name) || ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace karuv::core
