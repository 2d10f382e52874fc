// The local disk kind: a user's content lies under policy path + "/" + user
// id, each item at its catalogue path. Every disk path built from catalogue
// or request text goes through core::SafeJoin, so nothing leaves the user's
// folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karuv::storage::local {

// policy path + "/" + user id; nullopt for an empty policy path or a user id
// that is not decimal digits.
std::optional<std::string> UserDir(std::string_view policy_path, std::string_view user_id);
// The disk path of catalogue path `rel` ("/a/b") in the user's folder;
// nullopt when SafeJoin refuses it ("." or "..", NUL). An empty `rel` is the
// user's folder itself.
std::optional<std::string> ItemDiskPath(std::string_view policy_path, std::string_view user_id, std::string_view rel);
// The user's trash folder: the user's folder + "/trash".
std::optional<std::string> TrashDir(std::string_view policy_path, std::string_view user_id);

// The folder `path` as the system reaches it from the working folder, links
// resolved as far as it exists; nullopt when that fails.
std::optional<std::filesystem::path> ResolvedFolder(std::string_view path);
// Whether `p` is `folder` or lies inside it (both resolved).
bool InsideFolder(const std::filesystem::path& p, const std::filesystem::path& folder);
// A folder that may hold users' or teams' files: no "..", no control bytes,
// not the root, not the working folder, not inside the server's own state
// or its served folders (assets goes out without a token under /front,
// thumb holds every user's thumbnails) and not a kernel file system (whose
// numbered folders would read as users').
bool SafeLocalRoot(std::string_view path);

// Creates `path` and its missing parents (0777 before umask); an existing
// folder is fine. False with the system's text otherwise.
bool MakeDirs(const std::string& path, std::string* err);
// Moves `from` to `to` (rename with RENAME_NOREPLACE): an existing `to`,
// file or folder, is never replaced and makes it fail.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err);
// Removes `path` with everything below it, symbolic links not followed; a
// path that no longer exists counts as removed.
bool RemoveAll(const std::string& path, std::string* err);
// Byte copy of the file `src` to `dst` (mode 0644), replacing `dst`.
bool CopyFile(const std::string& src, const std::string& dst, std::string* err);
// Byte copy that first creates the missing folders of `dst`.
bool CopyFileCreatingFolders(const std::string& src, const std::string& dst, std::string* err);
// Writes `content` to `path` (mode 0644), replacing it.
bool WriteFile(const std::string& path, std::string_view content, std::string* err);

// Copies the regular file `name` of the open folder `src_dir` to the new
// file `dst_name` (O_EXCL, mode 0644) of the open folder `dst_dir`; no link
// is followed. False with the system's text; what it created stays.
bool CopyFileAt(int src_dir, const char* name, int dst_dir, const char* dst_name, std::string* err);
// Copies the folder or file `from` to `to`, which must not exist: nothing
// is replaced, no link is followed (links are left out), every file is
// created O_EXCL. A failed copy removes what it made.
bool CopyTreeExclusive(const std::string& from, const std::string& to, std::string* err);

}  // namespace karuv::storage::local
