// Download folders: each task's own folder, a direct child of
// aria2_tmp_dir/downloadtmp. Nothing outside such a folder is walked or
// removed, and no symbolic link on the way is followed.
#pragma once

#include <string>

namespace karuv::offline {

inline constexpr const char* kErrTmpDir = "aria2临时目录必须为绝对路径";
inline constexpr const char* kErrDownloadDir = "下载目录错误";
inline constexpr const char* kErrTmpDirWrite = "aria2临时目录不可写";

// aria2_tmp_dir, without trailing "/"; false when it is empty or not an
// absolute path.
bool DownloadRoot(std::string* root);
// Whether downloads can land under `root`: it, or the nearest folder above
// it that exists (the engine makes the rest), is a folder this process may
// write in.
bool DownloadRootWritable(const std::string& root);
// True when `folder` is spelt exactly as root + "/downloadtmp/" + one name
// (no "." or ".." and no empty part) under the current aria2_tmp_dir.
bool IsDownloadFolder(const std::string& folder);
// Opens a download folder (O_DIRECTORY, links refused below the root);
// -1 with errno set.
int OpenDownloadFolder(const std::string& folder);
// Removes the folder with everything in it; an empty `folder` or one that is
// gone counts as removed. A folder of another form is refused ("下载目录错误").
bool RemoveDownloadFolder(const std::string& folder, std::string* err);
// The same as a background task; a failure is printed only.
void RemoveDownloadFolderLater(std::string folder);

}  // namespace karuv::offline
