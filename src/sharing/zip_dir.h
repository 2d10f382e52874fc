// Folder archives of shared folders: a zip of everything below a folder,
// written to a file (deflate, Zip64 where sizes ask for it) in bounded
// memory. Links below the folder are never followed: they are left out.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

namespace karuv::sharing {

// Writes the archive of the folder at catalogue path `rel` below `root`
// into `archive`, replacing whatever is there. Entries: one per file and
// folder below it, depth first, the names of each folder in byte order, a
// folder's entry ("a/") ahead of its content; files deflated, each entry
// with its modification time and permission bits. An empty folder gives the
// 22-byte empty archive. False when anything fails or `stop` is requested;
// then no file is left under `archive`.
bool ZipDir(const std::string& root, std::string_view rel, const std::string& archive, std::stop_token stop = {});

}  // namespace karuv::sharing
