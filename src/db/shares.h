// The rules of a share (karuv_share) that reach below sharing/: when it has
// expired, and whether it is addressed to the caller. The share routes and
// the catalogue's save of shared items into a drive read the same ones.
#pragma once

#include <cstdint>
#include <string_view>

namespace karuv::db {

// Expired when endtime is set and lies before `now`; the second of endtime
// itself is still valid.
inline bool IsExpired(int64_t endtime, int64_t now) { return endtime != 0 && endtime < now; }

// The caller's group id; false when the user row can't be read.
bool ReadCallerGroup(std::string_view user_id, int64_t* group_id);
// SQL condition on the share alias "s." addressed to the caller: its touid
// is the caller, or its groupid is the caller's group and not 0. Binds the
// caller's id, then the group id.
inline constexpr const char* kAddressedToCaller = "(s.touid=? OR (s.groupid<>0 AND s.groupid=?))";

}  // namespace karuv::db
