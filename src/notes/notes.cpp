#include "notes/notes.h"

#include <boost/json.hpp>
#include <ctime>
#include <optional>
#include <string>

#include "catalogue/listing.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "db/database.h"

namespace karuv::notes {

namespace json = boost::json;

namespace {

constexpr const char* kErrBody = "数据提交错误";
constexpr const char* kErrUnknown = "信息错误";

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
json::object ToJson(const Notes& n) {
  json::object o;
  if (n.id != 0) o["id"] = n.id;
  if (!n.uid.empty()) o["uid"] = n.uid;
  o["title"] = n.title;
  if (!n.content.empty()) o["content"] = n.content;
  if (n.addtime != 0) o["addtime"] = n.addtime;
  if (!n.addtimefmt.empty()) o["addtimefmt"] = n.addtimefmt;
  if (n.edittime != 0) o["edittime"] = n.edittime;
  if (n.feel != 0) o["feel"] = n.feel;
  if (!n.feeling.empty()) o["feeling"] = n.feeling;
  if (!n.weather.empty()) o["weather"] = n.weather;
  return o;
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

}  // namespace

http::Reply GetNotesList(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse("数据获取失败");
  int64_t from = 0, to = 0;
  const bool by_month = !r.month.empty();
  if (by_month) MonthRange(r.month, &from, &to);
  const catalogue::ListWindow w = catalogue::WindowOf(r);
  json::array data;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(),
                "SELECT id,title,content,addtime,feel,feeling,weather FROM karuv_notes WHERE uid=?1 "
                "AND (?2=0 OR (addtime>=?3 AND addtime<?4)) AND (?5='' OR title LIKE '%'||?5||'%') "
                "ORDER BY addtime DESC, id DESC LIMIT ?6 OFFSET ?7");
    db::BindAll(st.get(), {req.user_id, by_month ? 1 : 0, from, to, r.keywords, w.limit, w.offset});
    while (st->executeStep()) {
      Notes n;
      n.id = st->getColumn(0).getInt64();
      n.title = st->getColumn(1).getString();
      n.content = st->getColumn(2).getString();
      n.addtime = st->getColumn(3).getInt64();
      n.feel = st->getColumn(4).getInt64();
      n.feeling = st->getColumn(5).getString();
      n.weather = st->getColumn(6).getString();
      data.emplace_back(ToJson(n));
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("notes list: ") + e.what());
    return Refuse("获取失败");
  }
  return http::MsgData(1, "获取成功", std::move(data));
}

http::Reply SaveNote(http::Request& req) {
  Notes n;
  if (!BindNotes(req, &n)) return http::Msg(-1, kErrBody, 400);
  if (n.content.empty()) return Refuse("内容不能有空");
  core::LogLine(n.addtimefmt);
  const std::optional<core::LocalTime> day = core::ParseLocalTime(n.addtimefmt, core::TimeLayout::kDate);
  const int64_t addtime = day ? day->unix : core::kEarliestTime;
  const int64_t now = core::UnixNow();
  std::string err;
  if (n.id > 0) {
    bool found = false;
    if (!OwnNote(n.id, req.user_id, &found) || !found) return Refuse(kErrUnknown);
    if (!db::Exec("UPDATE karuv_notes SET title=?,content=?,feel=?,addtime=?,edittime=? WHERE id=? AND uid=?",
                  {n.title, n.content, n.feel, addtime, now, n.id, req.user_id}, &err)) {
      core::LogErrorLine("notes: " + err);
      return Refuse("修改失败");
    }
    return http::Msg(1, "修改成功");
  }
  if (!db::Exec("INSERT INTO karuv_notes (uid,title,content,feel,addtime,edittime) VALUES (?,?,?,?,?,?)",
                {req.user_id, n.title, n.content, n.feel, addtime, now}, &err)) {
    core::LogErrorLine("notes: " + err);
    return Refuse("添加失败");
  }
  return http::Msg(1, "添加成功");
}

http::Reply DeleteNote(http::Request& req) {
  Notes n;
  if (!BindNotes(req, &n)) return http::Msg(-1, kErrBody, 400);
  if (n.id <= 0) return Refuse(kErrBody);
  bool found = false;
  if (!OwnNote(n.id, req.user_id, &found) || !found) return Refuse(kErrUnknown);
  std::string err;
  if (!db::Exec("DELETE FROM karuv_notes WHERE id=? AND uid=?", {n.id, req.user_id}, &err)) {
    core::LogErrorLine("notes: " + err);
    return Refuse("删除失败");
  }
  return http::Msg(1, "删除成功");
}

}  // namespace karuv::notes
