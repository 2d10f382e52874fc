// New folders and empty files of new rows on a local disk, named together
// with their rows: each is made under a temporary name beside its place and
// renamed in within the row's edit, journalled first as new content is (a
// `fresh` entry, TreeEdit::PlaceNew), so that a failure or a kill at any
// moment leaves the entry with its row or neither.
#pragma once

#include <string>

#include "catalogue/edit.h"

namespace karuv::catalogue {

// A new empty folder (or, with `file`, an empty file) of the row `file_id`
// (committing at catalogue path `path`) at `leaf` of the open folder `dir`
// (AT_FDCWD: `leaf` is a path), whose disk path is `target`; never over what
// is there. False with the reason and errno (EEXIST: the name was taken).
bool PlaceEmpty(TreeEdit& edit, const std::string& file_id, const std::string& path, const std::string& target, int dir,
                const std::string& leaf, bool file, std::string* err);

// The folder of a new folder row at the disk path `target`, placed as
// PlaceEmpty says, with any missing folders above it (those of rows of their
// own); a folder there already is used as it stands, anything else there
// refused (ENOTDIR).
bool PlaceFolder(TreeEdit& edit, const std::string& file_id, const std::string& path, const std::string& target,
                 std::string* err);

}  // namespace karuv::catalogue
