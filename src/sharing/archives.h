// Folder archives for visitors' downloads, made under limits: each archive
// is written whole to tmp/ before its first byte leaves, so a burst of
// downloads would hold every worker and fill the disk. At most one archive
// per share and one per core in all are made at once.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/lane.h"

namespace karuv::sharing {

inline constexpr const char* kErrArchiveBusy = "压缩任务过多，请稍后再试";

// kUnopened: made, but it could not be opened.
enum class ArchiveOutcome { kMade, kBusy, kFailed, kUnopened };

// The archive of the folder at `rel` below `root` for share `share_id`,
// written at `archive` (a fresh name in tmp/) and unlinked once open. A
// download of the folder whose archive its share is making waits for that
// one and gets the same file (as many such waits as cores); any other
// archive of that share, and one beyond a core each, is kBusy at once. The
// archive stops when every download waiting for it has gone (`stop`). On
// kMade *fd is the archive's own descriptor.
ArchiveOutcome ShareArchive(int64_t share_id, const std::string& root, std::string_view rel, const std::string& archive,
                            std::stop_token stop, int* fd);

// The name of a folder archive made in tmp/ ("share-" and a new id ".zip").
std::string ArchiveName(std::string_view id);
// Removes from tmp/ the archives, whole or half-written by libzip
// ("share-<id>.zip.XXXXXX"), that a kill during a download left.
void RemoveArchiveLeftovers();

// The executor of the folder download route: the archives and the downloads
// waiting for them never hold the general workers.
const std::shared_ptr<http::Lane>& ArchiveLane();

}  // namespace karuv::sharing
