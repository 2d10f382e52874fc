#include "storage/kinds/local/local.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/text.h"

namespace karuv::storage::local {

namespace fs = std::filesystem;

namespace {

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Fail(std::string* err, std::string_view op, const std::string& path, int errnum) {
  if (err) *err = core::OsErrorText(op, path, errnum);
  return false;
}

}  // namespace

std::optional<std::string> UserDir(std::string_view policy_path, std::string_view user_id) {
  if (!IsDecimal(user_id)) return std::nullopt;
  return core::SafeJoin(policy_path, user_id);
}

std::optional<std::string> ItemDiskPath(std::string_view policy_path, std::string_view user_id,
                                        std::string_view rel) {
  std::optional<std::string> root = UserDir(policy_path, user_id);
  if (!root) return std::nullopt;
  return core::SafeJoin(*root, rel);
}

std::optional<std::string> TrashDir(std::string_view policy_path, std::string_view user_id) {
  return ItemDiskPath(policy_path, user_id, "/trash");
}

bool MakeDirs(const std::string& path, std::string* err) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail(err, "mkdir", path, ec.value());
  if (!fs::is_directory(path, ec)) return Fail(err, "mkdir", path, ENOTDIR);
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(err, "rename", from + " " + to, errno);
  }
  return true;
}

bool RemoveAll(const std::string& path, std::string* err) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(err, "remove", path, ec.value());
  return true;
}

bool CopyFile(const std::string& src, const std::string& dst, std::string* err) {
  return core::CopyFile(dst, src, err) >= 0;
}

bool CopyFileCreatingFolders(const std::string& src, const std::string& dst, std::string* err) {
  const fs::path parent = fs::path(dst).parent_path();
  if (!parent.empty() && !MakeDirs(parent.string(), err)) return false;
  return CopyFile(src, dst, err);
}

bool WriteFile(const std::string& path, std::string_view content, std::string* err) {
  return core::WriteFile(path, content, err);
}

std::optional<fs::path> ResolvedFolder(std::string_view path) {
  std::error_code ec;
  const fs::path work = fs::weakly_canonical(fs::current_path(ec), ec);
  if (ec) return std::nullopt;
  if (path.empty()) return work;
  fs::path full = fs::weakly_canonical(work / fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  return full;
}

bool InsideFolder(const fs::path& p, const fs::path& folder) {
  auto a = p.begin();
  for (auto b = folder.begin(); b != folder.end(); ++b, ++a) {
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

bool SafeLocalRoot(std::string_view path) {
  if (path.empty()) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (const std::string& segment : core::Split(path, '/')) {
    if (segment == "..") return false;
  }
  const std::optional<fs::path> work = ResolvedFolder("");
  const std::optional<fs::path> full = ResolvedFolder(path);
  if (!work || !full || *full == full->root_path() || *full == *work) return false;
  for (const char* own : {"conf", "data", "tmp", "assets", "thumb"}) {
    const std::optional<fs::path> folder = ResolvedFolder(own);
    if (!folder || InsideFolder(*full, *folder)) return false;
  }
  for (const char* kernel : {"/proc", "/sys", "/dev", "/run"}) {
    const std::optional<fs::path> folder = ResolvedFolder(kernel);
    if (!folder || InsideFolder(*full, *folder)) return false;
  }
  return true;
}

}  // namespace karuv::storage::local
