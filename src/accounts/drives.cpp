#include "accounts/handlers.h"
#include "db/database.h"

namespace karuv::accounts {

http::Reply GetUsedCapacity(http::Request& req) {
  std::string drive_id = req.Query("driveid");
  if (drive_id.empty()) return http::Msg(-1, "存储空间错误");
  return http::MsgData(1, "获取成功", db::GetHasUseed(req.user_id, drive_id));
}

}  // namespace karuv::accounts
