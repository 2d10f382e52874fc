// Shares: the karuv_share row that lists carry with its item, the share
// types and codes, expiry, the share links, the visitor and recipient access
// rules, and the folder-membership tests every share route applies.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/membership.h"
#include "db/database.h"
#include "db/shares.h"
#include "http/request.h"

namespace karuv::sharing {

// ---- Failure texts shared by several routes ----

inline constexpr const char* kErrShareFile = "获取分享文件失败";
inline constexpr const char* kErrExpired = "分享已过期";
inline constexpr const char* kErrNoRight = "没有权限";
inline constexpr const char* kErrGetFile = "获取文件失败";
inline constexpr const char* kErrDrive = "获取存储空间失败";
inline constexpr const char* kErrLibrary = "获取资料库失败";
inline constexpr const char* kErrGroup = "获取用户分组失败";
inline constexpr const char* kErrParams = "参数错误";
inline constexpr const char* kErrBind = "绑定参数失败";
inline constexpr const char* kErrBody = "数据提交错误";
inline constexpr const char* kErrListBody = "数据获取失败";
inline constexpr const char* kErrSelect = "获取失败";
inline constexpr const char* kErrFileList = "获取文件列表失败";
inline constexpr const char* kErrOtherKind = "暂不支持其他存储策略";
// Kinds outside the eight have no link (as on the owner's link routes).
inline constexpr const char* kErrUnknownKind = "获取错误";

using http::Refuse;

// ---- The row ----

// A karuv_share row, and in share lists the facts joined to it. Readers
// fill what their route names; the rest keeps its zero value and is sent
// as such.
struct Share {
  int64_t id = 0;
  int64_t uid = 0;
  int64_t libid = 0;
  int64_t drive_id = 0;
  std::string share_id;
  std::string file_id;
  std::string p_file_id;
  std::string passcode;
  int64_t sharetime = 0;
  int64_t endtime = 0;
  std::string sharetype;
  int64_t hasview = 0;
  int64_t hasdown = 0;
  int64_t touid = 0;
  int64_t groupid = 0;
  // The shared item's.
  std::string name;
  std::string size;
  std::string type;
  std::string category;
  std::string object;
  std::string file_extension;
  std::string content_hash;
  std::string username;   // left out when empty
  std::string groupname;  // left out when empty
  // The drive's policy.
  int64_t ployid = 0;
  std::string ployname;
  std::string ploytype;
  std::string cover;

  bool IsLibrary() const { return libid != 0; }
};

// The JSON form, keys in declared order.
boost::json::object ToJson(const Share& s);

// The columns of the share lists, for "SELECT <kListedColumns> FROM
// karuv_share s JOIN <catalogue> f ..." with the group as "g" and a user
// as "u" joined (the recipient, or the sharer).
inline constexpr const char* kListedColumns =
    "s.share_id,s.file_id,s.passcode,s.sharetime,s.endtime,s.sharetype,s.hasview,s.hasdown,f.name,f.size,"
    "f.type,f.category,f.content_hash,f.file_extension,f.p_file_id,g.title,u.username";
inline constexpr int kListedColumnCount = 17;
// The Share of those columns; the rest stays zero.
Share ListedShare(SQLite::Statement& st);

// The columns ShareFromRow reads, for "SELECT <kShareColumns> FROM karuv_share".
inline constexpr const char* kShareColumns =
    "id,uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype,hasview,hasdown,touid,"
    "groupid,libid";
// The same with the table alias "s.".
inline constexpr const char* kShareColumnsS =
    "s.id,s.uid,s.drive_id,s.share_id,s.file_id,s.passcode,s.sharetime,s.endtime,s.sharetype,"
    "s.hasview,s.hasdown,s.touid,s.groupid,s.libid";
// Reads kShareColumns from column `first` on.
Share ShareFromRow(SQLite::Statement& st, int first = 0);
// A column as text: integers in decimal ("file_id" is declared integer).
using db::ColumnText;

// The share `share_id`; nullopt when there is none or the read fails
// (logged).
std::optional<Share> ReadShare(std::string_view share_id);

// True for a column of karuv_share (lists sort only by these, or by the
// item's name and size).
bool IsShareColumn(std::string_view column);

// " ORDER BY ..." of the share lists: with `direction` "ascend" or
// "descend", `order_by` "name" or "size" sorts on the item (alias "f."),
// a share column on the share ("s."), anything else is refused (false);
// other directions give the share time, newest first.
bool ShareListOrder(std::string_view order_by, std::string_view direction, std::string* out);

// ---- Types, codes, links ----

// The share code a share of `sharetype` writes into the catalogue: drive
// shares "public" 2, "group" 3, "user" 4, others 1; library shares
// "public" 2, others 1.
int64_t ShareCode(std::string_view sharetype, bool library);
// "/p/" + share id + "/" + name (as stored) for "public", else "/s/" + share id.
std::string ShareLink(std::string_view sharetype, std::string_view share_id, std::string_view name);

// Expired when endtime is set and lies before `now` (db/shares.h).
using db::IsExpired;

// The expiry of a share created at `now` for `youxiaoqi` days: "0" never (0);
// a whole decimal number of days n >= 0 gives now + n days (saturating);
// anything else gives `now` itself.
int64_t EndTimeOf(std::string_view youxiaoqi, int64_t now);

// ---- Access rules ----

enum class VisitorRoute {
  kLanding,  // GET /api/getshare: "passcode" shares; an empty stored passcode accepts any text
  kLinks,    // link and stream routes: "passcode" and "public"; passcodes equal byte for byte
};
// The type part of the visitor rule.
bool VisitorTypeServed(const Share& s, VisitorRoute route);
// The passcode part.
bool VisitorPasscodeAccepted(const Share& s, std::string_view passcode, VisitorRoute route);

// Who a share is addressed to: the caller's group and the SQL condition
// (db/shares.h).
using db::kAddressedToCaller;
using db::ReadCallerGroup;

// ---- Folder membership ----

// The catalogue's (catalogue/membership.h).
using catalogue::panduanfolder;
using catalogue::panduanlibfolder;

// Raises hasview and/or hasdown of share row `id` by one; the result is ignored.
void CountShare(int64_t id, bool view, bool down);

// Decimal text of an integer column value.
inline std::string Dec(int64_t v) { return std::to_string(v); }

}  // namespace karuv::sharing
