/*
 * Tells whether an item lies under a folder by climbing parent links, one query per level over a
 * single connection; both public functions share the walk and differ only in the table queried.
 */
#include "catalogue/membership.h"

#include <string>
#include <unordered_set>

#include "core/log.h"
#include "db/database.h"

namespace karuv::catalogue {

namespace {

constexpr int kMaxLevels = 1000;

// Equal ids answer true before any read, so that item needs no live row; further up, a missing row
// ends the walk with false.
bool Member(const char* sql, std::string_view fileid, std::string_view sharefileid) {
  if (fileid == sharefileid) return true;
  std::string current(fileid);
  std::unordered_set<std::string> seen;
  try {
    db::Conn conn = db::Acquire();
    for (int level = 0; level < kMaxLevels; ++level) {
      if (!seen.insert(current).second) return false;
      db::Stmt st(conn.get(), sql);
      st->bind(1, current);
      if (!st->executeStep()) return false;
      std::string parent = st->getColumn(0).getString();
      // Tested before the match, so a `sharefileid` of "root" holds only for `fileid` "root", not
      // for top-level items.
      if (parent == "root") return false;
      if (parent == sharefileid) return true;
      current = std::move(parent);
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share membership: ") + e.what());
  }
  return false;
}

}  // namespace

bool panduanfolder(std::string_view fileid, std::string_view sharefileid) {
  return Member("SELECT p_file_id FROM karuv_files WHERE file_id=? AND status=1 ORDER BY id LIMIT 1", fileid,
                sharefileid);
}

bool panduanlibfolder(std::string_view fileid, std::string_view sharefileid) {
  return Member("SELECT p_file_id FROM karuv_libfiles WHERE file_id=? AND status=1 ORDER BY id LIMIT 1", fileid,
                sharefileid);
}

}  // namespace karuv::catalogue
