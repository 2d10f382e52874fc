// Account handlers of the route table.
#pragma once

#include "http/request.h"

namespace karuv::accounts {

// GET /api/file/getusedcapacity
http::Reply GetUsedCapacity(http::Request& req);
// GET /api/file/getpublicgroup and /api/set/getpublicgroup
http::Reply GetPublicGroupList(http::Request& req);

}  // namespace karuv::accounts
