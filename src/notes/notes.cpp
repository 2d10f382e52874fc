#include "notes/notes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/listing.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "db/database.h"
#include "http/spill_body.h"

namespace karuv::notes {

namespace json = boost::json;

namespace {

constexpr const char* kErrBody = "数据提交错误";
constexpr const char* kErrUnknown = "信息错误";
constexpr const char* kErrTooLarge = "单条笔记不能超过1MB";
constexpr const char* kErrFull = "笔记总量不能超过64MB，请删除一些笔记后再试";

// A note's title and content together, a user's notes in all (bytes of
// UTF-8), and the notes of one list page.
constexpr int64_t kMaxNoteBytes = int64_t{1} << 20;
constexpr int64_t kMaxUserNotesBytes = int64_t{64} << 20;
constexpr int64_t kMaxListLimit = 100;

using http::Refuse;

// The Notes record as requests carry it.
struct Notes {
  int64_t id = 0;
  std::string uid;
  std::string title;
  std::string content;
  int64_t addtime = 0;
  std::string addtimefmt;
  int64_t edittime = 0;
  int64_t feel = 0;
  std::string feeling;
  std::string weather;
};

// Strict: a body that is no object, or a value of the wrong JSON type, fails.
bool BindNotes(const http::Request& req, Notes* n) {
  std::string body;
  core::JsonBinder b;
  if (!req.ReadBody(&body) || !b.Parse(body)) return false;
  b.Int("id", &n->id)
      .Text("uid", &n->uid)
      .Text("title", &n->title)
      .Text("content", &n->content)
      .Int("addtime", &n->addtime)
      .Text("addtimefmt", &n->addtimefmt)
      .Int("edittime", &n->edittime)
      .Int("feel", &n->feel)
      .Text("feeling", &n->feeling)
      .Text("weather", &n->weather);
  return b.ok();
}

// Every key but the title is left out when empty or zero.
void WriteJson(const Notes& n, std::string& out) {
  bool first = true;
  auto key = [&](std::string_view k) {
    out += first ? "{" : ",";
    first = false;
    core::JsonAppendText(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    core::JsonAppendText(out, v);
  };
  auto number = [&](std::string_view k, int64_t v) {
    if (v == 0) return;
    key(k);
    core::JsonAppendInt(out, v);
  };
  number("id", n.id);
  text("uid", n.uid);
  text("title", n.title, true);
  text("content", n.content);
  number("addtime", n.addtime);
  text("addtimefmt", n.addtimefmt);
  number("edittime", n.edittime);
  number("feel", n.feel);
  text("feeling", n.feeling);
  text("weather", n.weather);
  out += '}';
}

// [from, to) of a "2024-05" month in local time; an unreadable month is
// January of the year 1 in UTC, where unreadable days were filed.
void MonthRange(const std::string& month, int64_t* from, int64_t* to) {
  const std::optional<core::LocalTime> start = core::ParseLocalTime(month, core::TimeLayout::kMonth);
  std::optional<int64_t> next;
  if (start) next = core::LocalMidnight(start->year, start->month + 1, 1);
  if (!start || !next) {
    *from = core::kEarliestTime;
    *to = core::kEarliestTime + 31 * 86400;
    return;
  }
  *from = start->unix;
  *to = *next;
}

// The note belongs to the user.
bool OwnNote(int64_t id, const std::string& user_id, bool* found) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), "SELECT 1 FROM karuv_notes WHERE id=? AND uid=?");
    db::BindAll(st.get(), {id, user_id});
    *found = st->executeStep();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("notes: ") + e.what());
    return false;
  }
}

// What a user's notes hold in all (bytes of title and content): summed
// once per process, then kept by the saves and deletions, which run one at
// a time per user under the tally's lock. Summing at every save would read
// all of a user's notes each time.
struct Tally {
  std::mutex mu;
  int64_t bytes = -1;  // not summed yet
};

std::shared_ptr<Tally> TallyOf(const std::string& uid) {
  static std::mutex mu;
  static auto* tallies = new std::unordered_map<std::string, std::shared_ptr<Tally>>();
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<Tally>& t = (*tallies)[uid];
  if (!t) t = std::make_shared<Tally>();
  return t;
}

// The bytes of note `id` of the user (0 when it is gone), or with id 0 of
// all the user's notes. False on a database failure.
bool NoteBytes(const std::string& uid, int64_t id, int64_t* out) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(),
                "SELECT COALESCE(SUM(length(CAST(title AS BLOB))+length(CAST(content AS BLOB))),0) FROM karuv_notes "
                "WHERE uid=?1 AND (?2=0 OR id=?2)");
    db::BindAll(st.get(), {uid, id});
    *out = st->executeStep() ? st->getColumn(0).getInt64() : 0;
    st->reset();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("notes: ") + e.what());
    return false;
  }
}

// Sums the tally (its lock held) when it is not yet known.
bool ReadTally(Tally& t, const std::string& uid) { return t.bytes >= 0 || NoteBytes(uid, 0, &t.bytes); }

}  // namespace

http::Reply GetNotesList(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse("数据获取失败");
  int64_t from = 0, to = 0;
  const bool by_month = !r.month.empty();
  if (by_month) MonthRange(r.month, &from, &to);
  r.limit = std::min(r.limit, kMaxListLimit);
  const catalogue::ListWindow w = catalogue::WindowOf(r);
  // The page's ids first, then each note alone into a body that spills to
  // a file: a list holds one note at a time, never every note it passes.
  std::vector<int64_t> ids;
  http::Reply reply;
  reply.SetHeader("Content-Type", "application/json; charset=utf-8");
  http::SpillingBody body;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(),
                "SELECT id FROM karuv_notes WHERE uid=?1 "
                "AND (?2=0 OR (addtime>=?3 AND addtime<?4)) AND (?5='' OR title LIKE '%'||?5||'%') "
                "ORDER BY addtime DESC, id DESC LIMIT ?6 OFFSET ?7");
    db::BindAll(st.get(), {req.user_id, by_month ? 1 : 0, from, to, r.keywords, w.limit, w.offset});
    while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
    db::Stmt one(conn.get(), "SELECT title,content,addtime,feel,feeling,weather FROM karuv_notes WHERE id=? AND uid=?");
    body.buf() = "{\"data\":[";
    bool first = true;
    for (const int64_t id : ids) {
      one->reset();
      db::BindAll(one.get(), {id, req.user_id});
      if (!one->executeStep()) continue;  // deleted meanwhile
      Notes n;
      n.id = id;
      n.title = one->getColumn(0).getString();
      n.content = one->getColumn(1).getString();
      n.addtime = one->getColumn(2).getInt64();
      n.feel = one->getColumn(3).getInt64();
      n.feeling = one->getColumn(4).getString();
      n.weather = one->getColumn(5).getString();
      one->reset();
      if (!first) body.buf() += ',';
      first = false;
      WriteJson(n, body.buf());
      if (!body.Flush()) return Refuse("获取失败");
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("notes list: ") + e.what());
    return Refuse("获取失败");
  }
  body.buf() += "],\"msg\":";
  core::JsonAppendText(body.buf(), "获取成功");
  body.buf() += ",\"status\":1}";
  if (!body.Finish(&reply)) return Refuse("获取失败");
  return reply;
}

http::Reply SaveNote(http::Request& req) {
  Notes n;
  if (!BindNotes(req, &n)) return http::Msg(-1, kErrBody, 400);
  if (n.content.empty()) return Refuse("内容不能有空");
  const int64_t bytes = static_cast<int64_t>(n.title.size() + n.content.size());
  if (bytes > kMaxNoteBytes) return Refuse(kErrTooLarge);
  core::LogLine(n.addtimefmt);
  const std::optional<core::LocalTime> day = core::ParseLocalTime(n.addtimefmt, core::TimeLayout::kDate);
  const int64_t addtime = day ? day->unix : core::kEarliestTime;
  const int64_t now = core::UnixNow();
  const std::shared_ptr<Tally> tally = TallyOf(req.user_id);
  std::lock_guard<std::mutex> lock(tally->mu);
  if (!ReadTally(*tally, req.user_id)) return Refuse(n.id > 0 ? "修改失败" : "添加失败");
  std::string err;
  if (n.id > 0) {
    bool found = false;
    if (!OwnNote(n.id, req.user_id, &found) || !found) return Refuse(kErrUnknown);
    int64_t old = 0;
    if (!NoteBytes(req.user_id, n.id, &old)) return Refuse("修改失败");
    if (tally->bytes - old + bytes > kMaxUserNotesBytes) return Refuse(kErrFull);
    if (!db::Exec("UPDATE karuv_notes SET title=?,content=?,feel=?,addtime=?,edittime=? WHERE id=? AND uid=?",
                  {n.title, n.content, n.feel, addtime, now, n.id, req.user_id}, &err)) {
      core::LogErrorLine("notes: " + err);
      tally->bytes = -1;
      return Refuse("修改失败");
    }
    tally->bytes += bytes - old;
    return http::Msg(1, "修改成功");
  }
  if (tally->bytes + bytes > kMaxUserNotesBytes) return Refuse(kErrFull);
  if (!db::Exec("INSERT INTO karuv_notes (uid,title,content,feel,addtime,edittime) VALUES (?,?,?,?,?,?)",
                {req.user_id, n.title, n.content, n.feel, addtime, now}, &err)) {
    core::LogErrorLine("notes: " + err);
    tally->bytes = -1;
    return Refuse("添加失败");
  }
  tally->bytes += bytes;
  return http::Msg(1, "添加成功");
}

http::Reply DeleteNote(http::Request& req) {
  Notes n;
  if (!BindNotes(req, &n)) return http::Msg(-1, kErrBody, 400);
  if (n.id <= 0) return Refuse(kErrBody);
  const std::shared_ptr<Tally> tally = TallyOf(req.user_id);
  std::lock_guard<std::mutex> lock(tally->mu);
  bool found = false;
  if (!OwnNote(n.id, req.user_id, &found) || !found) return Refuse(kErrUnknown);
  int64_t old = 0;
  std::string err;
  if (!NoteBytes(req.user_id, n.id, &old) ||
      !db::Exec("DELETE FROM karuv_notes WHERE id=? AND uid=?", {n.id, req.user_id}, &err)) {
    core::LogErrorLine("notes: " + err);
    tally->bytes = -1;
    return Refuse("删除失败");
  }
  if (tally->bytes >= 0) tally->bytes -= old;
  return http::Msg(1, "删除成功");
}

}  // namespace karuv::notes
