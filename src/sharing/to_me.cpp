// The shares other users addressed to the caller or the caller's group, and
// the content of their folders.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "catalogue/listing.h"
#include "core/local_time.h"
#include "core/log.h"
#include "db/database.h"
#include "db/kept.h"
#include "sharing/handlers.h"
#include "sharing/share.h"
#include "storage/links.h"

namespace karuv::sharing {

namespace json = boost::json;

namespace {

constexpr const char* kListed = "获取成功";
// The digits at the end of this text and the next tell the two refusals apart: 1 when no matching
// share was found, 2 when the folder is not in the share.
constexpr const char* kErrFolderShare = "获取分享文件失败1";
constexpr const char* kErrOutside = "获取分享文件失败2";

// A share with its item, the sharer, the group and the policy.
constexpr const char* kJoined =
    " FROM karuv_share s JOIN karuv_files f ON f.file_id=CAST(s.file_id AS TEXT) AND f.drive_id=s.drive_id"
    " LEFT JOIN karuv_auth_group g ON s.groupid<>0 AND g.id=s.groupid"
    " LEFT JOIN karuv_users u ON u.id=s.uid"
    " JOIN karuv_drive d ON d.id=s.drive_id JOIN karuv_ploy p ON p.id=d.ployid";

// The share's values, its item's facts, the sharer, the group and the policy.
std::string Select() {
  // The six added columns take indexes 17 to 22, right after the listed ones, in the order FromRow
  // reads them.
  return std::string("SELECT ") + kListedColumns + ",s.drive_id,p.id,p.title,p.name,s.file_id,s.uid" + kJoined;
}

// The sharer's id stays outside `share`, whose uid is left at 0, so the JSON does not carry it.
struct Listed {
  Share share;
  std::string shared_file_id;  // the share's own item
  int64_t owner = 0;
};

// ploytype comes from the policy's name column and ployname from its title; AddCover derives the
// storage kind from ploytype.
Listed FromRow(SQLite::Statement& st) {
  Listed l;
  l.share = ListedShare(st);
  Share& s = l.share;
  const int n = kListedColumnCount;
  s.drive_id = st.getColumn(n).getInt64();
  s.ployid = st.getColumn(n + 1).getInt64();
  s.ployname = ColumnText(st.getColumn(n + 2));
  s.ploytype = ColumnText(st.getColumn(n + 3));
  l.shared_file_id = ColumnText(st.getColumn(n + 4));
  l.owner = st.getColumn(n + 5).getInt64();
  return l;
}

// Reads ploytype, category, file_extension and content_hash, so these must be filled first. For
// kinds the server does not serve itself, the cover is left untouched.
void AddCover(const storage::LinkEnv& env, Share* s) {
  if (!storage::ServedByServer(storage::KindOf(s->ploytype))) return;
  storage::FileRow row;
  row.category = s->category;
  row.file_extension = s->file_extension;
  row.content_hash = s->content_hash;
  s->cover = storage::LocalCover(row, env);
}

}  // namespace

// Answers two requests: "root" lists the shares addressed to the caller, while any other p_file_id
// lists one folder inside the share named by shareid. The caller's group is read before the split
// because both need it, so a failure there refuses either.
http::Reply GetShareTome(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse(kErrListBody);
  int64_t group = 0;
  if (!ReadCallerGroup(req.user_id, &group)) return Refuse(kErrGroup);
  const catalogue::ListWindow window = catalogue::WindowOf(r);
  const storage::LinkEnv env = storage::LinkEnv::From(req);
  const int64_t now = core::UnixNow();
  json::array data;

  if (r.p_file_id == "root") {
    std::string order;
    if (!ShareListOrder(r.order_by, r.order_direction, &order)) return Refuse(kErrSelect);
    // Leaves out the caller's own shares, library shares and expired ones; an endtime of 0 means
    // no expiry. The two placeholders here come before those of the type branches, and `params`
    // has to keep that order.
    std::string where = " WHERE s.uid<>? AND s.libid=0 AND (s.endtime=0 OR s.endtime>?) AND ";
    std::vector<db::Param> params{req.user_id, now};
    if (r.type == "group") {
      where += "s.sharetype='group' AND s.groupid<>0 AND s.groupid=?";
      // The condition groupid<>0 matters when the caller's group is 0: equality alone would then
      // match shares that name no group.
      params.emplace_back(group);
    } else if (r.type == "user") {
      where += "s.sharetype='user' AND s.touid=?";
      params.emplace_back(req.user_id);
    } else {
      where += std::string("s.sharetype IN ('user','group') AND ") + kAddressedToCaller;
      params.emplace_back(req.user_id);
      params.emplace_back(group);
    }
    int64_t total = 0;
    try {
      db::Conn conn = db::Acquire();
      // The count runs before limit and offset are appended, since its SQL has no placeholders for
      // them. For type "group" it binds three values and the page query five.
      total = db::CountRows(conn.get(), kJoined + where, params);
      params.emplace_back(window.limit);
      params.emplace_back(window.offset);
      SQLite::Statement st(conn.get(), Select() + where + order + " LIMIT ? OFFSET ?");
      db::BindAll(st, params);
      while (st.executeStep()) {
        Share s = FromRow(st).share;
        AddCover(env, &s);
        data.emplace_back(ToJson(s));
      }
    } catch (const SQLite::Exception& e) {
      core::LogErrorLine(std::string("shares to me: ") + e.what());
      // Rows gathered before the error are dropped, so a broken read does not pass for a short
      // page.
      return Refuse(kErrSelect);
    }
    http::Reply reply = http::MsgData(1, kListed, std::move(data));
    // Counts all matches, not the rows sent: 45 shares with a limit of 20 give 20 rows and a total
    // of 45.
    http::AppendField(reply, "total", total);
    return reply;
  }

  // An incomplete folder request is answered as a success with an empty list and no total.
  if (r.p_file_id.empty() || r.shareid.empty()) return http::MsgData(1, kListed, std::move(data));

  Listed share;
  bool found = false;
  try {
    db::Conn conn = db::Acquire();
    // Expiry is left out of this condition on purpose of the reply: an expired share is still
    // found and gets its own message below.
    db::Stmt st(conn.get(), Select() + " WHERE s.share_id=? AND s.uid<>? AND s.libid=0 AND " + kAddressedToCaller +
                                " ORDER BY s.id LIMIT 1");
    // The caller's id is bound twice, first to exclude own shares, then for the addressee
    // condition, which takes user before group.
    db::BindAll(*st, {r.shareid, req.user_id, req.user_id, group});
    if (st->executeStep()) {
      share = FromRow(*st);
      found = true;
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share to me: ") + e.what());
  }
  // Also reached after a database error, which then leaves two log lines.
  if (!found) {
    core::LogErrorLine("share to me: no share " + r.shareid);
    return Refuse(kErrFolderShare);
  }
  if (IsExpired(share.share.endtime, now)) return Refuse(kErrExpired);
  // The queries below go by owner, drive and parent folder, not by the share, so this test is what
  // ties the requested folder to the shared item.
  if (!panduanfolder(r.p_file_id, share.shared_file_id)) return Refuse(kErrOutside);

  // order_by is not used inside folders. Any direction but "ascend" means latest update first,
  // within each type.
  const std::string order =
      r.order_direction == "ascend" ? " ORDER BY type DESC, updatetime ASC" : " ORDER BY type DESC, updatetime DESC";
  int64_t total = 0;
  try {
    db::Conn conn = db::Acquire();
    // The folder's rows are the sharer's, in the shared drive.
    constexpr const char* kLevel = " FROM karuv_files WHERE uid=? AND drive_id=? AND p_file_id=? AND status=1";
    total = db::CountedRows(conn.get(), share.owner, share.share.drive_id, "p", r.p_file_id);
    db::Stmt st(conn.get(),
                std::string("SELECT file_id,name,size,type,category,file_extension,p_file_id,content_hash") + kLevel +
                    order + " LIMIT ? OFFSET ?");
    // Owner and drive come from the share row, not from the request; the caller's own id would
    // find none of the sharer's files.
    db::BindAll(*st, {share.owner, share.share.drive_id, r.p_file_id, window.limit, window.offset});
    while (st->executeStep()) {
      // Each entry starts as a copy of the share, so share_id, passcode, times, counts, names and
      // policy are the share's, and the item's fields are then overwritten.
      Share s = share.share;
      s.file_id = ColumnText(st->getColumn(0));
      s.name = ColumnText(st->getColumn(1));
      s.size = std::to_string(st->getColumn(2).getInt64());
      s.type = ColumnText(st->getColumn(3));
      s.category = ColumnText(st->getColumn(4));
      s.file_extension = ColumnText(st->getColumn(5));
      s.p_file_id = ColumnText(st->getColumn(6));
      s.content_hash = ColumnText(st->getColumn(7));
      // Cleared because AddCover may return without writing, and a copied cover would then belong
      // to another item.
      s.cover.clear();
      AddCover(env, &s);
      data.emplace_back(ToJson(s));
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("shared folder: ") + e.what());
    return Refuse(kErrSelect);
  }
  http::Reply reply = http::MsgData(1, kListed, std::move(data));
  http::AppendField(reply, "total", total);
  return reply;
}

}  // namespace karuv::sharing
