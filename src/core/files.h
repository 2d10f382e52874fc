// File-system helpers, the one disk-path builder and the one name check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karuv::core {

// An operating-system failure as "<op> <path>: <reason>", the reason in
// lower case ("open conf/x: no such file or directory").
std::string OsErrorText(std::string_view op, std::string_view path, int errnum);

bool PathExist(const std::string& path);  // stat() succeeds (links followed)
inline bool FileExist(const std::string& path) { return PathExist(path); }
// exists / not exists / error (err set).
bool PathExists(const std::string& path, std::string* err);
bool ReadFile(const std::string& path, std::string* out, std::string* err);
bool WriteFile(const std::string& path, std::string_view content, std::string* err);  // 0644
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
// True for a name that items may carry: not empty, not "." or "..", valid
// UTF-8, and free of "/", "\\", NUL and control characters.
bool IsValidName(std::string_view name);

}  // namespace karuv::core
