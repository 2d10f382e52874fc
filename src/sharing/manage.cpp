// The owner's side of shares: the list of a drive's shares, the shares of
// one item, clearing the shares of items and deleting shares by id, each
// with its library twin.
#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/listing.h"
#include "catalogue/rows.h"
#include "core/log.h"
#include "db/database.h"
#include "sharing/handlers.h"
#include "sharing/share.h"
#include "storage/drive_context.h"

namespace karuv::sharing {

namespace json = boost::json;

namespace {

constexpr const char* kListed = "获取成功";
constexpr const char* kCleared = "已取消分享";
constexpr const char* kErrNoShares = "获取失败1";
constexpr const char* kErrTxn = "创建事务失败";
constexpr const char* kErrClear = "取消分享错误";

// The item of a drive share joined by its id; CAST keeps the lookup on the
// file-id index (the share column is declared integer).
constexpr const char* kJoinDriveItem =
    " FROM karuv_share s JOIN karuv_files f ON f.file_id=CAST(s.file_id AS TEXT) AND f.drive_id=s.drive_id"
    " LEFT JOIN karuv_auth_group g ON s.groupid<>0 AND g.id=s.groupid"
    " LEFT JOIN karuv_users u ON s.touid<>0 AND u.id=s.touid";

// Library shares name no recipient.
constexpr const char* kJoinLibraryItem =
    " FROM karuv_share s JOIN karuv_libfiles f ON f.file_id=CAST(s.file_id AS TEXT) AND f.libid=s.libid"
    " LEFT JOIN karuv_auth_group g ON 0 LEFT JOIN karuv_users u ON 0";

// The owner's lists fill the share's values, the item's name, size, type,
// category and hash, and the recipient's names; nothing else.
Share OwnerListed(SQLite::Statement& st) {
  Share s = ListedShare(st);
  s.file_extension.clear();
  s.p_file_id.clear();
  return s;
}

// One object of the one-item reads, keys in byte order.
json::object ItemShare(const Share& s, int64_t code, const std::string& url, const std::string* libid) {
  json::object o;
  o["category"] = s.category;
  o["endtime"] = s.endtime;
  o["file_id"] = s.file_id;
  o["groupname"] = s.groupname;
  // A null `libid` leaves the key out altogether; that is how the drive's objects differ from the
  // library's.
  if (libid) o["libid"] = *libid;
  o["name"] = s.name;
  o["passcode"] = s.passcode;
  // Sent as text, not as a number.
  o["share"] = Dec(code);
  o["share_id"] = s.share_id;
  o["sharetype"] = s.sharetype;
  o["size"] = s.size;
  o["type"] = s.type;
  o["url"] = url;
  o["username"] = s.username;
  return o;
}

// The id list of a clear or delete body; a refusal when it does not fit.
std::optional<http::Reply> ReadIds(http::Request& req, std::string_view key, json::object* body,
                                   std::vector<std::string>* ids) {
  // Two refusals: a body that does not bind answers 400, an unusable or empty list answers
  // kErrParams. On nullopt `ids` holds at least one id, and `body` is left for the caller to read
  // its other fields from.
  if (!http::BindBody(req, http::BodyForm::kObject, body)) return http::Msg(-1, kErrBody, 400);
  if (!http::TextList(*body, key, ids) || ids->empty()) return Refuse(kErrParams);
  return std::nullopt;
}

// Each id becomes a parameter of its own, so the ids are bound and do not enter the SQL text.
std::vector<db::Param> Params(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// Deletes the shares meeting `share_where` with the ids and resets the code
// of the items meeting `item_where` with the item ids, in one transaction.
http::Reply ClearAndReset(SQLite::Database& db, const std::string& share_where,
                          const std::vector<db::Param>& share_head, std::string_view share_id_column,
                          const std::vector<db::Param>& share_ids, const std::string& item_table,
                          const std::string& item_where, const std::vector<db::Param>& item_head,
                          const std::vector<db::Param>& item_ids) {
  // Commit is reached only after both the delete and the reset succeeded. The early returns leave
  // the transaction uncommitted, so that shares do not vanish while their items keep the code.
  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse(kErrTxn);
  std::string err;
  // Ends in " IN " because ExecInBatches adds the id list itself. From ClearShare the text reads
  // "DELETE FROM karuv_share WHERE uid=? AND drive_id=? AND libid=0 AND file_id IN ", with
  // share_head filling the first two placeholders.
  const std::string del =
      "DELETE FROM karuv_share WHERE " + share_where + " AND " + std::string(share_id_column) + " IN ";
  if (!catalogue::ExecInBatches(db, del, share_head, share_ids, "", &err)) {
    core::LogErrorLine("share delete: " + err);
    return Refuse(kErrClear);
  }
  // Goes by item ids, whereas the delete went by whatever share_id_column names. The clear routes
  // pass the same list for both; the delete routes pass share ids there and the file ids found by
  // SharedItems here.
  if (!catalogue::ResetShareCodes(db, item_table, item_where, item_head, item_ids, &err)) {
    core::LogErrorLine("share code reset: " + err);
    return Refuse(kErrClear);
  }
  if (!txn.Commit(&err)) return Refuse(err);
  return http::Msg(1, kCleared);
}

// The file ids of the shares meeting `where` whose share id is listed.
bool SharedItems(SQLite::Database& db, const std::string& where, const std::vector<db::Param>& head,
                 const std::vector<std::string>& share_ids, std::vector<db::Param>* out) {
  try {
    // Batches bound the number of placeholders in one statement, and the last one takes the
    // remainder: were kIdBatch 500, 1200 ids would run as 500, 500 and 200.
    for (size_t start = 0; start < share_ids.size(); start += catalogue::kIdBatch) {
      const size_t n = std::min(catalogue::kIdBatch, share_ids.size() - start);
      // The order by id holds within one batch, not across them. An item with two of the listed
      // shares lands in `out` twice.
      SQLite::Statement st(db, "SELECT file_id FROM karuv_share WHERE " + where + " AND share_id IN (" +
                                   db::Placeholders(n) + ") ORDER BY id");
      // Copied afresh for each batch: the placeholders of `where` stand before the id list, so the
      // head must be bound first and the ids of an earlier batch must be gone.
      std::vector<db::Param> params = head;
      for (size_t i = 0; i < n; ++i) params.emplace_back(share_ids[start + i]);
      db::BindAll(st, params);
      while (st.executeStep()) out->emplace_back(ColumnText(st.getColumn(0)));
    }
    return true;
  } catch (const SQLite::Exception& e) {
    // `out` may already hold items of earlier batches at this point, so callers must test the
    // result before they use it.
    core::LogErrorLine(std::string("shares by id: ") + e.what());
    return false;
  }
}

// An id sent as a text or a number, as the drive ids of the bodies.
db::Param OwnerParam(const json::object& body, std::string_view key) {
  // A key that cannot be read gives a null parameter instead of a refusal. In SQL a comparison
  // with NULL is not true, so a condition such as `libid=?` bound to it matches no row.
  catalogue::DriveIdArg arg;
  if (!catalogue::ReadDriveIdArg(body, key, &arg)) return nullptr;
  return arg.param;
}

}  // namespace

http::Reply GetShareList(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse(kErrListBody);
  const catalogue::ListWindow window = catalogue::WindowOf(r);
  std::string order;
  // An ORDER BY cannot be bound as a parameter, so the client's two fields reach the SQL only as
  // the text ShareListOrder makes of them; a pair it does not accept is refused.
  if (!ShareListOrder(r.order_by, r.order_direction, &order)) return Refuse(kErrSelect);
  // The inner join drops a share whose item row is gone, from the page and the total alike.
  // `s.libid=0` keeps library shares out.
  std::string from_where = std::string(kJoinDriveItem) + " WHERE s.uid=? AND s.drive_id=? AND s.libid=0";
  std::vector<db::Param> params{req.user_id, r.driveid};
  // Another type, an empty one included, is no error: it leaves the list unfiltered.
  if (r.type == "passcode" || r.type == "public" || r.type == "group" || r.type == "user") {
    from_where += " AND s.sharetype=?";
    params.emplace_back(r.type);
  }
  json::array data;
  int64_t total = 0;
  try {
    db::Conn conn = db::Acquire();
    // Counted over the same FROM and WHERE as the page, so the total covers the whole filter: with
    // 45 matching shares and a limit of 20 it says 45 on each page.
    total = db::CountRows(conn.get(), from_where, params);
    // Added after the count, whose text has no placeholders for them; limit comes before offset to
    // match `LIMIT ? OFFSET ?`.
    params.emplace_back(window.limit);
    params.emplace_back(window.offset);
    SQLite::Statement st(conn.get(),
                         std::string("SELECT ") + kListedColumns + from_where + order + " LIMIT ? OFFSET ?");
    db::BindAll(st, params);
    while (st.executeStep()) data.emplace_back(ToJson(OwnerListed(st)));
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share list: ") + e.what());
    return Refuse(kErrSelect);
  }
  // A drive without shares is a success with an empty list and a total of 0, unlike the one-item
  // reads below, which refuse.
  http::Reply reply = http::MsgData(1, kListed, std::move(data));
  http::AppendField(reply, "total", total);
  return reply;
}

http::Reply GetFileShare(http::Request& req) {
  const std::string file_id = req.Query("fileid");
  const std::string drive_id = req.Query("driveid");
  if (file_id.empty() || drive_id.empty()) return Refuse(kErrParams);
  json::array data;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), std::string("SELECT ") + kListedColumns + kJoinDriveItem +
                                " WHERE s.uid=? AND s.drive_id=? AND s.libid=0 AND s.file_id=? ORDER BY s.id");
    db::BindAll(*st, {req.user_id, drive_id, file_id});
    while (st->executeStep()) {
      const Share s = OwnerListed(*st);
      // Recipient shares have no link of their own here.
      const int64_t code = ShareCode(s.sharetype, false);
      const std::string url =
          s.sharetype == "group" || s.sharetype == "user" ? std::string() : ShareLink(s.sharetype, s.share_id, s.name);
      data.emplace_back(ItemShare(s, code, url, nullptr));
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("item shares: ") + e.what());
    return Refuse(kErrNoShares);
  }
  // An item without shares gets the same text as a failed read; only the log tells the two apart.
  if (data.empty()) return Refuse(kErrNoShares);
  return http::MsgData(1, kListed, std::move(data));
}

http::Reply LibraryGetFileShare(http::Request& req) {
  const std::string file_id = req.Query("fileid");
  const std::string libid = req.Query("libid");
  if (file_id.empty() || libid.empty()) return Refuse(kErrParams);
  json::array data;
  try {
    db::Conn conn = db::Acquire();
    // `s.libid` is put behind the common columns, so with columns counted from 0 its index is
    // kListedColumnCount. A further column must go after it, or the read below picks up the wrong
    // one.
    db::Stmt st(conn.get(), std::string("SELECT ") + kListedColumns + ",s.libid" + kJoinLibraryItem +
                                " WHERE s.libid=? AND s.file_id=? ORDER BY s.id");
    db::BindAll(*st, {libid, file_id});
    while (st->executeStep()) {
      const Share s = OwnerListed(*st);
      const std::string lib = ColumnText(st->getColumn(kListedColumnCount));
      data.emplace_back(ItemShare(s, ShareCode(s.sharetype, true), ShareLink(s.sharetype, s.share_id, s.name), &lib));
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("library item shares: ") + e.what());
    return Refuse(kErrNoShares);
  }
  if (data.empty()) return Refuse(kErrNoShares);
  return http::MsgData(1, kListed, std::move(data));
}

http::Reply ClearShare(http::Request& req) {
  json::object body;
  std::vector<std::string> ids;
  if (auto refused = ReadIds(req, "fileids", &body, &ids)) return std::move(*refused);
  catalogue::DriveIdArg drive;
  if (!catalogue::ReadDriveIdArg(body, "driveid", &drive)) return Refuse(kErrParams);
  db::Conn conn = db::Acquire();
  // Another user's drive holds none of the caller's shares; clearing it would
  // answer success for nothing.
  if (!storage::IsOwnDrive(conn.get(), drive.text, req.user_id)) return Refuse(kErrParams);
  // The caller and the drive are passed twice because the delete and the reset run on different
  // tables and each binds its own head. The same file ids serve both, as this route clears by
  // item.
  return ClearAndReset(conn.get(), "uid=? AND drive_id=? AND libid=0", {req.user_id, drive.param}, "file_id",
                       Params(ids), "karuv_files", "uid=? AND drive_id=?", {req.user_id, drive.param}, Params(ids));
}

http::Reply LibraryClearShare(http::Request& req) {
  json::object body;
  std::vector<std::string> ids;
  if (auto refused = ReadIds(req, "fileids", &body, &ids)) return std::move(*refused);
  const db::Param lib = OwnerParam(body, "libid");
  db::Conn conn = db::Acquire();
  // Drive shares carry libid 0, so `libid<>0` keeps a body that sends 0 from clearing those.
  return ClearAndReset(conn.get(), "libid=? AND libid<>0", {lib}, "file_id", Params(ids), "karuv_libfiles", "libid=?",
                       {lib}, Params(ids));
}

http::Reply DeleteShare(http::Request& req) {
  json::object body;
  std::vector<std::string> ids;
  if (auto refused = ReadIds(req, "shareids", &body, &ids)) return std::move(*refused);
  const db::Param drive = OwnerParam(body, "driveid");
  db::Conn conn = db::Acquire();
  std::vector<db::Param> items;
  // One text serves both the lookup and the delete, so the two pick their shares by the same rule.
  const std::string where = "uid=? AND drive_id=? AND libid=0";
  // The items are read before the delete, since the share rows are what ties a share id to its
  // file id. Ids that match none of the caller's shares in this drive are refused, not answered as
  // cleared.
  if (!SharedItems(conn.get(), where, {req.user_id, drive}, ids, &items) || items.empty()) return Refuse(kErrParams);
  return ClearAndReset(conn.get(), where, {req.user_id, drive}, "share_id", Params(ids), "karuv_files",
                       "uid=? AND drive_id=?", {req.user_id, drive}, items);
}

http::Reply LibraryDeleteShare(http::Request& req) {
  json::object body;
  std::vector<std::string> ids;
  if (auto refused = ReadIds(req, "shareids", &body, &ids)) return std::move(*refused);
  std::string lib;
  // Refused before the database is touched; LibraryClearShare instead goes on with a null that
  // matches nothing.
  if (!http::Text(body, "libid", &lib) || lib.empty()) return Refuse(kErrParams);
  db::Conn conn = db::Acquire();
  std::vector<db::Param> items;
  // Picks the shares by library, whoever made them; the reset below is narrower and adds the
  // caller's uid.
  const std::string where = "libid=? AND libid<>0";
  if (!SharedItems(conn.get(), where, {lib}, ids, &items) || items.empty()) return Refuse(kErrParams);
  // Items another member added keep their code.
  return ClearAndReset(conn.get(), where, {lib}, "share_id", Params(ids), "karuv_libfiles", "libid=? AND uid=?",
                       {lib, req.user_id}, items);
}

}  // namespace karuv::sharing
