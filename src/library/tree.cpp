/*
 * Narrows the catalogue's parent lookup to one library, so that callers pass only its id.
 */
#include "library/tree.h"

#include "catalogue/edits_common.h"
#include "db/database.h"

namespace karuv::library {

bool ReadParent(SQLite::Database& db, int64_t libid, const std::string& p_file_id, ParentFolder* out) {
  return catalogue::ReadParent(db, catalogue::LibraryScope(libid), p_file_id, out);
}

}  // namespace karuv::library
