// The library tree rules the edits share: the parent of a new or moved
// item; the rewrites below a folder live with the catalogue.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/items.h"
#include "catalogue/library_tree.h"

namespace karuv::library {

using catalogue::ParentFolder;
// "root", or a live folder of library `libid`; false otherwise.
bool ReadParent(SQLite::Database& db, int64_t libid, const std::string& p_file_id, ParentFolder* out);

// The rewrites below a folder are the catalogue's.
using catalogue::LibraryIdsBelow;
using catalogue::LibraryMoveBelow;
using catalogue::LibraryRenameBelow;
using catalogue::LibraryTrashBelow;

}  // namespace karuv::library
