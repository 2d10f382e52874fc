// Account handlers of the route table.
#pragma once

#include "http/request.h"

namespace karuv::accounts {

// GET /api/file/getusedcapacity
http::Reply GetUsedCapacity(http::Request& req);
// GET /api/file/getpublicgroup and /api/set/getpublicgroup
http::Reply GetPublicGroupList(http::Request& req);

// GET /api/checklogin: sign-in by name (or e-mail, or mobile) and password.
http::Reply Checklogin(http::Request& req);
// GET /api/checktoken: the front-end's check of a kept access token.
http::Reply CheckTokenHandler(http::Request& req);
// POST /api/getloginqrcode: the QR image of a code the browser chose.
http::Reply GetLoginQrcoe(http::Request& req);
// POST /api/checkloginqrcode: the browser's poll for the app's token.
http::Reply CheckLoginQrcoe(http::Request& req);
// POST /api/appqrlogin: the signed-in app hands its token over for a code.
http::Reply AppQrLogin(http::Request& req);
// POST /api/file/changepassword
http::Reply ChangePassword(http::Request& req);

}  // namespace karuv::accounts
