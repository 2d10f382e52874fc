#include "accounts/handlers.h"
#include "db/database.h"

namespace karuv::accounts {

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

}  // namespace karuv::accounts
