// Share creation for drive items and library items: one row per item, the
// item's share code, all in one transaction.
#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/rows.h"
#include "core/ids.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "db/database.h"
#include "sharing/handlers.h"
#include "sharing/share.h"

namespace karuv::sharing {

namespace json = boost::json;

namespace {

constexpr const char* kShared = "分享成功";
constexpr const char* kErrType = "请选择分享类型";
constexpr const char* kErrGroupMissing = "请选择分组";
constexpr const char* kErrUserMissing = "请选择用户";
constexpr const char* kErrSelf = "不可分享给自己";
constexpr const char* kErrItems = "获取数据失败";
constexpr const char* kErrTxn = "创建事务失败";
constexpr const char* kErrShareId = "创建shareid错误";
constexpr const char* kErrPublicFolder = "文件夹不可创建外链分享";
constexpr const char* kErrInsert = "添加分享失败";
constexpr const char* kErrCode = "更新文件状态失败";

// What sets the two creations apart.
struct Flavour {
  bool library;
  const char* table;         // the catalogue
  const char* owner_column;  // the column the request names: drive or library
  size_t passcode_length;
};
// The table and column names are pasted into SQL text, so they must stay constants like these and
// not come from a request.
constexpr Flavour kDriveShare{false, "karuv_files", "drive_id", 4};
constexpr Flavour kLibraryShare{true, "karuv_libfiles", "libid", 6};

struct Item {
  int64_t row_id = 0;
  int64_t uid = 0;
  int64_t owner = 0;  // drive or library id
  std::string file_id;
  std::string name;
  std::string type;
};

// The two failures are kept apart because they are answered differently: a missing choice gets a
// message asking for it, a value of another type counts as a malformed request.
enum class Got { kText, kMissing, kOther };

// A text value under `key`: missing and null read as kMissing.
Got TextOf(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Got::kMissing;
  if (!v->is_string()) return Got::kOther;
  out->assign(v->as_string());
  return Got::kText;
}

// The rows named by `ids` among those meeting `where` (bound to `head`),
// in table order.
bool SelectItems(SQLite::Database& db, const Flavour& f, const std::string& where, const std::vector<db::Param>& head,
                 const std::vector<std::string>& ids, std::vector<Item>* out) {
  // Ids are queried in batches to bound the number of placeholders in a statement. If kIdBatch
  // were 100, 250 ids would run as 100, 100 and 50.
  try {
    for (size_t start = 0; start < ids.size(); start += catalogue::kIdBatch) {
      const size_t n = std::min(catalogue::kIdBatch, ids.size() - start);
      SQLite::Statement st(db, std::string("SELECT id,uid,") + f.owner_column + ",file_id,name,type FROM " + f.table +
                                   " WHERE " + where + " AND file_id IN (" + db::Placeholders(n) + ") ORDER BY id");
      // Starts from a fresh copy of head for each batch, because the placeholders in `where` stand
      // before those of the id list.
      std::vector<db::Param> params = head;
      for (size_t i = 0; i < n; ++i) params.emplace_back(ids[start + i]);
      db::BindAll(st, params);
      while (st.executeStep()) {
        out->push_back(Item{st.getColumn(0).getInt64(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64(),
                            ColumnText(st.getColumn(3)), ColumnText(st.getColumn(4)), ColumnText(st.getColumn(5))});
      }
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share items: ") + e.what());
    return false;
  }
  // Batches each run in table order; together they may not.
  std::sort(out->begin(), out->end(), [](const Item& a, const Item& b) { return a.row_id < b.row_id; });
  return true;
}

// Validates the whole request before taking a connection, then selects the items and writes them
// in a single transaction. The reply carries one entry per shared item, in row order and not in
// the order the ids were sent.
http::Reply Create(http::Request& req, const Flavour& f) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, kErrBody, 400);
  const json::value* list = body.if_contains("fileids");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return Refuse(kErrParams);

  std::string owner_text;
  db::Param owner_param = nullptr;
  if (f.library) {
    if (TextOf(body, "libid", &owner_text) != Got::kText || owner_text.empty()) return Refuse(kErrParams);
    owner_param = owner_text;
  } else {
    catalogue::DriveIdArg drive;
    if (!catalogue::ReadDriveIdArg(body, "driveid", &drive)) return Refuse(kErrParams);
    owner_param = drive.param;
  }

  std::string sharetype;
  switch (TextOf(body, "sharetype", &sharetype)) {
    case Got::kOther:
      return Refuse(kErrParams);
    case Got::kMissing:
      return Refuse(kErrType);
    case Got::kText:
      if (sharetype.empty()) return Refuse(kErrType);
      break;
  }

  // Recipients of drive shares, stored as sent.
  std::string touid = "0";
  std::string groupid = "0";
  // For other share types, and for library shares, both recipients keep "0". Here just one of them
  // is replaced, so a group share still stores touid "0".
  if (!f.library && (sharetype == "group" || sharetype == "user")) {
    const bool group = sharetype == "group";
    std::string id;
    const Got got = TextOf(body, group ? "groupid" : "userid", &id);
    if (got == Got::kOther) return Refuse(kErrParams);
    if (got == Got::kMissing || id.empty()) return Refuse(group ? kErrGroupMissing : kErrUserMissing);
    // Compared as text with the caller's id, and only for user shares.
    if (!group && id == req.user_id) return Refuse(kErrSelf);
    (group ? groupid : touid) = id;
  }

  std::string days;
  const Got got_days = TextOf(body, "youxiaoqi", &days);
  if (got_days == Got::kOther) return Refuse(kErrParams);
  // A missing, null or empty period counts as "30", which EndTimeOf then turns into the end time
  // like a period that was sent.
  if (got_days == Got::kMissing || days.empty()) days = "30";
  // Read once, so that all rows of the request carry the same share time and their end time is
  // counted from it.
  const int64_t now = core::UnixNow();
  const int64_t endtime = EndTimeOf(days, now);

  std::vector<std::string> ids;
  if (!http::TextList(body, "fileids", &ids)) return Refuse(kErrParams);

  db::Conn conn = db::Acquire();
  std::vector<Item> items;
  const bool selected =
      f.library ? SelectItems(conn.get(), f, "libid=?", {owner_param}, ids, &items)
                : SelectItems(conn.get(), f, "uid=? AND drive_id=?", {req.user_id, owner_param}, ids, &items);
  // Ids that match no row are left out silently; the request is refused only when nothing remains
  // to share.
  if (!selected || items.empty()) return Refuse(kErrItems);

  // Every refusal from here on returns before Commit, so the request succeeds for all selected
  // items or is refused as a whole.
  db::WriteTxn txn(conn.get());
  if (!txn.ok()) return Refuse(kErrTxn);
  const int64_t code = ShareCode(sharetype, f.library);
  json::array data;
  std::string err;
  for (const Item& item : items) {
    const std::string share_id = core::NewId();
    if (share_id.empty()) return Refuse(kErrShareId);
    // Checked per item, so it can strike after earlier items were inserted: with a file and then a
    // folder in a public share, the file's row is written, the folder refuses, and Commit is not
    // reached.
    if (item.type == "folder" && sharetype == "public") return Refuse(kErrPublicFolder);
    std::string passcode;
    if (sharetype == "passcode") {
      passcode = core::RandString(f.passcode_length);
      // A result of the wrong length is treated as a failed draw; going on would store a weaker or
      // empty passcode.
      if (passcode.size() != f.passcode_length) return Refuse(kErrShareId);
    }
    const std::string url = ShareLink(sharetype, share_id, item.name);
    // A library share is recorded under the caller, who need not be the item's uid. For a drive
    // share the item's uid was already matched to the caller by the selection.
    const db::Param share_uid = f.library ? db::Param(req.user_id) : db::Param(item.uid);
    // Exactly one of drive_id and libid takes the owner's id and the other is 0. RecipientShare
    // relies on this when it filters on libid=0 to find drive shares.
    if (!db::Exec(conn.get(),
                  "INSERT INTO karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype,touid,"
                  "groupid,libid) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                  {share_uid, f.library ? 0 : item.owner, share_id, item.file_id, passcode, now, endtime, sharetype,
                   touid, groupid, f.library ? item.owner : 0},
                  &err)) {
      core::LogErrorLine("share insert: " + err);
      return Refuse(kErrInsert);
    }
    // Marks the catalogue row with the code of the share type, in the same transaction as the
    // share row, so that the two cannot disagree after a failure.
    if (!catalogue::SetShareCode(conn.get(), f.table, item.row_id, code, now, &err)) {
      core::LogErrorLine("share code: " + err);
      return Refuse(kErrCode);
    }
    json::object o;
    o["file_id"] = item.file_id;
    o["passcode"] = passcode;
    o["share"] = Dec(code);
    o["sharetype"] = sharetype;
    o["url"] = url;
    data.emplace_back(std::move(o));
  }
  // The reply is built beforehand but sent only after a successful commit, so a client is not
  // given links to shares that were not stored.
  if (!txn.Commit(&err)) return Refuse(err);
  return http::MsgData(1, kShared, std::move(data));
}

}  // namespace

http::Reply SetShare(http::Request& req) { return Create(req, kDriveShare); }

http::Reply LibrarySetShare(http::Request& req) { return Create(req, kLibraryShare); }

}  // namespace karuv::sharing
