/*
 * Turns karuv_share rows into Share values and those into JSON, and holds the rules on list order,
 * codes, links, expiry and visitors. ShareFromRow fills a Share from the row's own columns,
 * ListedShare from the columns joined for lists; ToJson then sends either, with unread fields at
 * zero. The row readers let a SQLite exception pass to the caller, while ReadShare and CountShare
 * catch and log it. The two visitor tests answer for type and passcode separately and neither
 * looks at the expiry, which needs its own test.
 */
#include "sharing/share.h"

#include <array>
#include <limits>
#include <unordered_set>

#include "core/log.h"
#include "core/text.h"
#include "db/database.h"

namespace karuv::sharing {

namespace {

// Deeper chains than this are no real tree.

void PutIfSet(boost::json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// A count is not worth a wait for the disk on every visit: while this
// lives, the connection's commits skip the sync (the write-ahead log stays
// whole, and the next synced commit or checkpoint takes them along), so a
// power cut may lose the latest counts, never the database.
class UnsyncedCommits {
 public:
  // The initialiser reads the old level before the body changes it, so the destructor puts back
  // what the connection had, not a fixed level.
  explicit UnsyncedCommits(SQLite::Database& db) : db_(db), was_(db.execAndGet("PRAGMA synchronous").getInt()) {
    db_.exec("PRAGMA synchronous=NORMAL");
  }
  ~UnsyncedCommits() {
    // Destructors are noexcept by default, so an exception leaving this one would end the process;
    // a failed restore is logged instead.
    try {
      db_.exec("PRAGMA synchronous=" + std::to_string(was_));
    } catch (const SQLite::Exception& e) {
      core::LogErrorLine(std::string("share count: ") + e.what());
    }
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  SQLite::Database& db_;
  int was_;
};

}  // namespace

boost::json::object ToJson(const Share& s) {
  boost::json::object o;
  // 28 is the number of keys with both optional names present; without them it is 26.
  o.reserve(28);
  o["id"] = s.id;
  o["uid"] = s.uid;
  // Lists carry drive shares, whose libid is sent as empty text.
  o["libid"] = s.libid == 0 ? "" : Dec(s.libid);
  o["drive_id"] = s.drive_id;
  o["share_id"] = s.share_id;
  o["file_id"] = s.file_id;
  o["p_file_id"] = s.p_file_id;
  o["passcode"] = s.passcode;
  o["sharetime"] = s.sharetime;
  o["endtime"] = s.endtime;
  o["sharetype"] = s.sharetype;
  o["hasview"] = s.hasview;
  o["hasdown"] = s.hasdown;
  o["touid"] = s.touid;
  o["groupid"] = s.groupid;
  o["name"] = s.name;
  o["size"] = s.size;
  o["type"] = s.type;
  o["category"] = s.category;
  o["object"] = s.object;
  o["file_extension"] = s.file_extension;
  o["content_hash"] = s.content_hash;
  PutIfSet(o, "username", s.username);
  PutIfSet(o, "groupname", s.groupname);
  o["ployid"] = s.ployid;
  o["ployname"] = s.ployname;
  o["ploytype"] = s.ploytype;
  o["cover"] = s.cover;
  return o;
}

// The column numbers follow kListedColumns one for one, so a change to that list has to be made
// here and in kListedColumnCount too. id, uid, libid and drive_id are not among them and stay 0.
Share ListedShare(SQLite::Statement& st) {
  Share s;
  s.share_id = ColumnText(st.getColumn(0));
  s.file_id = ColumnText(st.getColumn(1));
  s.passcode = ColumnText(st.getColumn(2));
  s.sharetime = st.getColumn(3).getInt64();
  s.endtime = st.getColumn(4).getInt64();
  s.sharetype = ColumnText(st.getColumn(5));
  s.hasview = st.getColumn(6).getInt64();
  s.hasdown = st.getColumn(7).getInt64();
  s.name = ColumnText(st.getColumn(8));
  // A NULL size reads as 0 and so becomes "0", not empty text.
  s.size = std::to_string(st.getColumn(9).getInt64());
  s.type = ColumnText(st.getColumn(10));
  s.category = ColumnText(st.getColumn(11));
  s.content_hash = ColumnText(st.getColumn(12));
  s.file_extension = ColumnText(st.getColumn(13));
  s.p_file_id = ColumnText(st.getColumn(14));
  s.groupname = ColumnText(st.getColumn(15));
  s.username = ColumnText(st.getColumn(16));
  return s;
}

// With `first` = 2, id is read from column 2 and libid from column 15, so other columns may stand
// before the share's in a join.
Share ShareFromRow(SQLite::Statement& st, int first) {
  Share s;
  s.id = st.getColumn(first + 0).getInt64();
  s.uid = st.getColumn(first + 1).getInt64();
  s.drive_id = st.getColumn(first + 2).getInt64();
  s.share_id = ColumnText(st.getColumn(first + 3));
  s.file_id = ColumnText(st.getColumn(first + 4));
  s.passcode = ColumnText(st.getColumn(first + 5));
  s.sharetime = st.getColumn(first + 6).getInt64();
  s.endtime = st.getColumn(first + 7).getInt64();
  s.sharetype = ColumnText(st.getColumn(first + 8));
  s.hasview = st.getColumn(first + 9).getInt64();
  s.hasdown = st.getColumn(first + 10).getInt64();
  s.touid = st.getColumn(first + 11).getInt64();
  s.groupid = st.getColumn(first + 12).getInt64();
  s.libid = st.getColumn(first + 13).getInt64();
  return s;
}

std::optional<Share> ReadShare(std::string_view share_id) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(),
                std::string("SELECT ") + kShareColumns + " FROM karuv_share WHERE share_id=? ORDER BY id LIMIT 1");
    st->bind(1, std::string(share_id));
    // No row and a failed read look the same to the caller; the log tells them apart. Were a
    // share_id stored twice, the lowest id would win.
    if (!st->executeStep()) return std::nullopt;
    return ShareFromRow(*st);
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share: ") + e.what());
    return std::nullopt;
  }
}

// A column name cannot be bound as a parameter, so ShareListOrder puts it into the SQL text and
// relies on this list to limit what gets there. The match is exact: "UID" is refused.
bool IsShareColumn(std::string_view column) {
  static constexpr std::array<std::string_view, 14> kColumns = {
      "id",      "uid",       "drive_id", "share_id", "file_id", "passcode", "sharetime",
      "endtime", "sharetype", "hasview",  "hasdown",  "touid",   "groupid",  "libid"};
  for (std::string_view c : kColumns) {
    if (c == column) return true;
  }
  return false;
}

bool ShareListOrder(std::string_view order_by, std::string_view direction, std::string* out) {
  // The direction is tested first, so an unknown order_by is not refused when the direction is
  // empty: the default order applies.
  if (direction != "ascend" && direction != "descend") {
    *out = " ORDER BY s.sharetime DESC";
    return true;
  }
  std::string column;
  // "size" with "ascend" gives " ORDER BY f.size ASC"; "endtime" with "descend" gives " ORDER BY
  // s.endtime DESC". On a refusal *out is left as it was.
  if (order_by == "name" || order_by == "size") {
    column = "f." + std::string(order_by);
  } else if (IsShareColumn(order_by)) {
    column = "s." + std::string(order_by);
  } else {
    return false;
  }
  *out = " ORDER BY " + column + (direction == "ascend" ? " ASC" : " DESC");
  return true;
}

int64_t ShareCode(std::string_view sharetype, bool library) {
  // Must come before the library test: a public library share gets 2, while a library share of
  // type "group" gets 1.
  if (sharetype == "public") return 2;
  if (library) return 1;
  if (sharetype == "group") return 3;
  if (sharetype == "user") return 4;
  return 1;
}

std::string ShareLink(std::string_view sharetype, std::string_view share_id, std::string_view name) {
  std::string link;
  if (sharetype == "public") {
    link = "/p/";
    link += share_id;
    link += "/";
    link += name;
  } else {
    link = "/s/";
    link += share_id;
  }
  return link;
}

int64_t EndTimeOf(std::string_view youxiaoqi, int64_t now) {
  if (youxiaoqi == "0") return 0;
  // Empty text, "-1" and "1.5" all fail this test and expire at `now`. "00" passes as zero days
  // and also gives `now`, since the exact text "0" alone means no expiry.
  bool digits = !youxiaoqi.empty();
  for (char c : youxiaoqi) digits = digits && c >= '0' && c <= '9';
  if (!digits) return now;
  constexpr int64_t kDay = 86400;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The limit is checked by division, before the product is formed, because signed overflow would
  // be undefined behaviour.
  auto days = core::ParseInt(youxiaoqi);
  // More days than a 64-bit count of seconds holds: as far as it goes.
  if (!days || *days > (kMax - now) / kDay) return kMax;
  // "7" at now = 1000 gives 1000 + 7 * 86400 = 605800.
  return now + *days * kDay;
}

bool VisitorTypeServed(const Share& s, VisitorRoute route) {
  // Shares of type "user" and "group" fail on both routes.
  if (route == VisitorRoute::kLanding) return s.sharetype == "passcode";
  return s.sharetype == "passcode" || s.sharetype == "public";
}

bool VisitorPasscodeAccepted(const Share& s, std::string_view passcode, VisitorRoute route) {
  // On the link routes an empty stored passcode is matched by empty text alone, for public shares
  // too.
  if (route == VisitorRoute::kLanding && s.passcode.empty()) return true;
  return passcode == s.passcode;
}

void CountShare(int64_t id, bool view, bool down) {
  const char* sql = view && down ? "UPDATE karuv_share SET hasview=hasview+1,hasdown=hasdown+1 WHERE id=?"
                    : view       ? "UPDATE karuv_share SET hasview=hasview+1 WHERE id=?"
                                 : "UPDATE karuv_share SET hasdown=hasdown+1 WHERE id=?";
  std::string err;
  try {
    db::Conn conn = db::Acquire();
    // Declared after the connection, so it is destroyed first and restores the sync level while
    // the connection is still held.
    UnsyncedCommits unsynced(conn.get());
    if (!db::Exec(conn.get(), sql, {id}, &err)) core::LogErrorLine("share count: " + err);
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("share count: ") + e.what());
  }
}

}  // namespace karuv::sharing
