/*
 * Looks up the group id that kAddressedToCaller binds second, turning SQLite exceptions into a
 * logged false.
 */
#include "db/shares.h"

#include <string>

#include "core/log.h"
#include "db/database.h"

namespace karuv::db {

bool ReadCallerGroup(std::string_view user_id, int64_t* group_id) {
  try {
    Conn conn = Acquire();
    Stmt st(conn.get(), "SELECT group_id FROM karuv_users WHERE id=?");
    st->bind(1, std::string(user_id));
    // An unknown user id returns false without a log line and leaves *group_id untouched.
    if (!st->executeStep()) return false;
    *group_id = st->getColumn(0).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("caller group: ") + e.what());
    return false;
  }
}

}  // namespace karuv::db
