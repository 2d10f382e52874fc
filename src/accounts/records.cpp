/*
 * Builds the account's JSON form, converts capacities to bytes, picks the default storage policy
 * and reads the user and drives for sign-in replies. The two reply readers acquire their own
 * connection, while DefaultPloy works on the caller's, so registration can use it inside its
 * transaction. Database exceptions are caught here and become a false result.
 */
#include "accounts/records.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "db/database.h"

namespace karuv::accounts {

namespace json = boost::json;

json::object ToJson(const Users& u) {
  json::object o;
  o["id"] = u.id;
  o["group_id"] = u.group_id;
  o["groupname"] = u.groupname;
  o["username"] = u.username;
  o["nickname"] = u.nickname;
  o["email"] = u.email;
  o["password"] = "";
  o["regtime"] = u.regtime;
  o["lastlogintime"] = u.lastlogintime;
  o["localcapacity"] = u.localcapacity;
  o["capacity"] = u.capacity;
  o["login"] = u.login;
  o["status"] = u.status;
  return o;
}

bool CapacityBytes(std::string_view n_text, std::string_view unit, int64_t* bytes) {
  std::optional<int64_t> n = core::ParseInt(n_text);
  if (!n) return false;
  int shift = 20;
  if (unit == "GB") {
    shift = 30;
  } else if (unit == "TB") {
    shift = 40;
  }
  // A capacity beyond the 64-bit range would wrap into a small or negative quota.
  const int64_t limit = INT64_MAX >> shift;
  // For GB the limit is 8589934591. The negative side reaches one further, since -8589934592
  // shifted by 30 is exactly INT64_MIN. The shift itself is done unsigned to avoid shifting a
  // negative number.
  if (*n > limit || *n < -limit - 1) return false;
  *bytes = static_cast<int64_t>(static_cast<uint64_t>(*n) << shift);
  return true;
}

bool IsDefaultPloy(const Ploy& p) {
  PolyOption o;
  return p.status == 1 && DecodePolyOption(p.options, &o) && o.def == 1;
}

bool DefaultPloy(SQLite::Database& db, Ploy* out, std::string* err) {
  Ploy best;
  bool found = false;
  try {
    SQLite::Statement st(db, std::string("select ") + kPloyColumns + " from karuv_ploy where status=1 order by id asc");
    // There is no early exit, so a later match replaces an earlier one: if 2 and 5 both have def
    // 1, policy 5 wins.
    while (st.executeStep()) {
      Ploy p = PloyFromRow(st);
      if (IsDefaultPloy(p)) {
        best = std::move(p);
        found = true;
      }
    }
  } catch (const SQLite::Exception&) {
    *err = "获取存储策略失败";
    return false;
  }
  if (!found) {
    *err = "系统没有设置默认存储策略，请联系管理员确认";
    return false;
  }
  // IsDefaultPloy decoded into a local it dropped, so the winner is decoded again to fill the
  // fields callers read, such as capacity and unit.
  DecodePolyOption(best.options, &best.optionsfmt);
  *out = std::move(best);
  return true;
}

// Fills only the six selected fields and leaves the rest of `u` as passed in; the password is not
// even selected. Callers cannot tell a missing user from a failed read.
bool ReadReplyUser(int64_t id, bool active_only, Users* u) {
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(),
                        std::string("select id,username,nickname,email,regtime,lastlogintime from karuv_users "
                                    "where id=?") +
                            (active_only ? " and status=1" : ""));
    q.bind(1, id);
    if (!q.executeStep()) return false;
    // Columns are read by position, so the select list and these indexes must change together.
    u->id = q.getColumn(0).getInt64();
    u->username = q.getColumn(1).getString();
    u->nickname = q.getColumn(2).getString();
    u->email = q.getColumn(3).getString();
    u->regtime = q.getColumn(4).getInt64();
    u->lastlogintime = q.getColumn(5).getInt64();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// Appends to `out` without clearing it. A user with no drives is a success that adds nothing, and
// a failure midway leaves the rows already added.
bool ReadReplyDrives(int64_t uid, json::array* out, std::string* err) {
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(),
                        "select d.id,d.name,d.capacity,d.addtime,d.type,d.ployid,p.alc from karuv_drive d "
                        "join karuv_ploy p on d.ployid=p.id where d.uid=? order by d.id asc");
    q.bind(1, uid);
    while (q.executeStep()) {
      // A new record for each row, so nothing carries over from the previous drive.
      Drive d;
      d.id = q.getColumn(0).getInt64();
      d.name = q.getColumn(1).getString();
      d.capacity = q.getColumn(2).getInt64();
      d.addtime = q.getColumn(3).getInt64();
      d.type = q.getColumn(4).getString();
      d.ployid = q.getColumn(5).getInt64();
      d.alc = q.getColumn(6).getString();
      out->push_back(ToJson(d));
    }
    return true;
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
}

}  // namespace karuv::accounts
