// Account handlers of the route table.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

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

// The body of the administrators' paged lists. `page` and `limit` are JSON
// integers, the rest texts.
struct UserReq {
  std::string driveid;
  int64_t page = 0;
  int64_t limit = 0;
  std::string order_by;
  std::string order_direction;
  std::string keywords;
};
// False when the body is no JSON object or a value has the wrong type.
bool BindUserReq(const http::Request& req, UserReq* out);
// LIMIT and OFFSET of the page: a limit of 0 or less is 30, a page of 0 or
// less the first one.
void PageWindow(const UserReq& r, int64_t* limit, int64_t* offset);
// {"data":data,"msg":"获取成功","status":1,"total":total}: a page of an
// administrators' list.
http::Reply PageReply(boost::json::array data, int64_t total);
// " order by <column> asc|desc" when the direction is exactly "ascend" or
// "descend", else " order by <fallback>". False when such a direction comes
// with an `order_by` outside `columns`. `prefix` goes before the column
// (a table alias with its ".").
bool OrderClause(const UserReq& r, std::initializer_list<std::string_view> columns, std::string_view prefix,
                 std::string_view fallback, std::string* out);

// GET /api/file/getsidelist: the console entries the signed-in user may open.
http::Reply GetSideList(http::Request& req);
// POST /api/set/getgrouplist
http::Reply GetGroupList(http::Request& req);
// POST /api/set/savegroup: adds a group, or edits one other than 1 and 2.
http::Reply SaveGroup(http::Request& req);
// GET /api/set/delgroup: its members move to group 1.
http::Reply DelGroup(http::Request& req);
// GET /api/set/getaccesslist: the rule tree and the group's rule text.
http::Reply GetAccessList(http::Request& req);
// POST /api/set/setaccess
http::Reply SetAccess(http::Request& req);

// POST /api/set/getuserlist
http::Reply GetUserList(http::Request& req);
// POST /api/set/adduser: creates an account with its first drive, or edits one.
http::Reply AddUser(http::Request& req);
// GET /api/set/deluser: the account with its drives, file rows and own shares.
http::Reply DelUser(http::Request& req);
// GET /api/set/getpublicploy: the active policies.
http::Reply GetPublicPloyList(http::Request& req);
// GET /api/file/getpublicuserlist and /api/set/getpublicuserlist
http::Reply GetPublicUserList(http::Request& req);

// POST /api/sendemailyanzhengma: mails a six-digit code for registration,
// password reset or binding an address.
http::Reply SendEmailCode(http::Request& req);
// POST /api/register: self-registration with a mailed code; signs the new user in.
http::Reply Register(http::Request& req);
// POST /api/resetpassword: a new password for the account of an address, by code.
http::Reply ResetPassword(http::Request& req);

// POST /api/set/getdrivelist
http::Reply GetDriveList(http::Request& req);
// POST /api/set/savedrive: adds a drive, or edits a drive's name and capacity.
http::Reply SaveDrive(http::Request& req);
// GET /api/set/deldrive: never a user's last drive.
http::Reply DelDrive(http::Request& req);
// GET /api/file/getdashboard: file counts of one of the user's drives, and the user's drives.
http::Reply GetDashBoard(http::Request& req);
// POST /api/set/setting: the settings with the secrets blanked.
http::Reply GetSettingsHandler(http::Request& req);
// POST /api/set/savesetting
http::Reply SaveSettingsHandler(http::Request& req);
// POST /api/file/checkupdate: asks the update service for a newer server.
http::Reply CheckUpdate(http::Request& req);
// POST /api/file/checkappupdate: the same for the mobile app.
http::Reply CheckAppUpdate(http::Request& req);
// POST /api/set/downloadupdate: fetches a server archive in the background.
http::Reply DownloadUpdate(http::Request& req);
// Removes the half-written update archive a kill during a download left in
// the working folder.
void RemoveUpdateLeftover();

// POST /api/set/getploylist: the policies with their secrets blanked; a
// OneDrive row also says whether a refresh token is stored (`authorized`).
http::Reply GetPloyList(http::Request& req);
// POST /api/set/saveploy: adds a policy, or edits one within what its kind allows.
http::Reply SavePloy(http::Request& req);
// GET /api/set/delploy: never the last policy, nor one that a drive uses.
http::Reply DelPloy(http::Request& req);
// GET /api/set/setploydef: makes one policy the default, in one transaction.
http::Reply SetPloyDef(http::Request& req);
// GET /api/set/getployauth: starts the OneDrive consent and answers its address.
http::Reply GetPloyAuth(http::Request& req);

}  // namespace karuv::accounts
