// The pick lists of the console and the share dialog: active groups,
// policies and users.
#include <string>
#include <utility>

#include "accounts/handlers.h"
#include "accounts/records.h"
#include "db/database.h"

namespace karuv::accounts {

namespace {
// Enough to address a share; the search narrows it down.
constexpr int kUserPickLimit = 50;
}  // namespace

// Each row is put together by hand with rules as an empty text, so a caller learns which groups
// exist but not what they allow. With no active group the reply still succeeds and carries an
// empty array.
http::Reply GetPublicGroupList(http::Request&) {
  boost::json::array groups;
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(), "select id,title,status from karuv_auth_group where status=1 order by id asc");
    while (q.executeStep()) {
      boost::json::object g;
      g["id"] = q.getColumn(0).getInt64();
      g["title"] = q.getColumn(1).getString();
      g["status"] = q.getColumn(2).getInt64();
      g["rules"] = "";
      groups.push_back(std::move(g));
    }
  } catch (const SQLite::Exception&) {
    return http::Msg(-1, "获取失败");
  }
  return http::MsgData(1, "获取成功", std::move(groups));
}

// Four columns are selected, so the keys and the endpoint of a policy are not read here; those
// members keep their initial values when ToJson writes the row.
http::Reply GetPublicPloyList(http::Request&) {
  boost::json::array ploys;
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(), "select id,title,status,name from karuv_ploy where status=1 order by id asc");
    while (q.executeStep()) {
      Ploy p;
      p.id = q.getColumn(0).getInt64();
      p.title = q.getColumn(1).getString();
      p.status = q.getColumn(2).getInt64();
      p.name = q.getColumn(3).getString();
      ploys.push_back(ToJson(p));
    }
  } catch (const SQLite::Exception&) {
    return http::Msg(-1, "获取失败");
  }
  return http::MsgData(1, "获取成功", std::move(ploys));
}

http::Reply GetPublicUserList(http::Request& req) {
  const std::string keywords = req.Query("keywords");
  boost::json::array users;
  try {
    auto conn = db::Acquire();
    std::string sql = "select id,username,email from karuv_users where status=1";
    // The parentheses keep the "or" inside the status test; without them an email match would also
    // list users whose status is not 1.
    if (!keywords.empty()) sql += " and (username like ? or email like ?)";
    sql += " order by username asc limit ?";
    SQLite::Statement q(conn.get(), sql);
    // The limit is bound last, at a position that depends on the keyword: parameter 3 with one,
    // parameter 1 without.
    int i = 1;
    if (!keywords.empty()) {
      // "ann" becomes "%ann%" and so finds "joanna" too.
      const std::string pattern = "%" + keywords + "%";
      q.bind(i++, pattern);
      q.bind(i++, pattern);
    }
    q.bind(i, kUserPickLimit);
    while (q.executeStep()) {
      Users u;
      u.id = q.getColumn(0).getInt64();
      u.username = q.getColumn(1).getString();
      u.email = q.getColumn(2).getString();
      users.push_back(ToJson(u));
    }
  } catch (const SQLite::Exception&) {
    return http::Msg(-1, "获取失败");
  }
  return http::MsgData(1, "获取成功", std::move(users));
}

}  // namespace karuv::accounts
