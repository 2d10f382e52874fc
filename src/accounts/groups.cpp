// The rights model as the console shows and changes it: the side menu, the
// groups, the rule tree and the assignment of rules to a group.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/handlers.h"
#include "auth/rights.h"
#include "core/json.h"
#include "core/text.h"
#include "db/database.h"

namespace karuv::accounts {

namespace json = boost::json;

namespace {

// Groups every installation relies on: 1 takes new and orphaned members.
constexpr int64_t kDefaultGroup = 1;
constexpr int64_t kAdminGroup = 2;
// SaveGroup and DelGroup refuse these ids; DelGroup itself needs group 1 to exist as the new home
// of a deleted group's members. SetAccess does not ask, so the rules of both can be changed.
bool IsFixedGroup(int64_t id) { return id == kDefaultGroup || id == kAdminGroup; }

using http::Refuse;

// The JSON form of a rule, keys in the record's order. `children` is null
// when there are none, `key` empty outside the rule tree.
json::object RuleJson(const auth::AuthRule& r, json::value children, std::string key) {
  // Callers that select just a few columns still send the full set of keys, with AuthRule's
  // initial values in the rest; the tree of GetAccessList is such a case.
  json::object o;
  o["id"] = r.id;
  o["pid"] = r.pid;
  o["title"] = r.title;
  o["backpath"] = r.backpath;
  o["frontpath"] = r.frontpath;
  o["status"] = r.status;
  o["sort"] = r.sort;
  o["isshow"] = r.isshow;
  o["icon"] = r.icon;
  o["onselect"] = false;
  o["children"] = std::move(children);
  o["key"] = std::move(key);
  return o;
}

// A group id of the request; a text that is no integer names no group.
std::optional<int64_t> GroupId(std::string_view text) { return core::ParseInt(text); }

// Gives two answers: the return value says whether the lookup worked, *exists whether the group is
// there. A missing id counts as a lookup that found nothing. Callers refuse unless both are true,
// and may use *id after that.
bool GroupExists(SQLite::Database& db, std::optional<int64_t> id, bool* exists) {
  *exists = false;
  if (!id) return true;
  try {
    SQLite::Statement q(db, "select id from karuv_auth_group where id=?");
    q.bind(1, *id);
    *exists = q.executeStep();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// Active rules below `pid` in id order, answering only the tree's fields.
// A failing select leaves the level empty.
std::vector<auth::AuthRule> ActiveChildren(SQLite::Database& db, int64_t pid) {
  // The rows are collected in full before RuleLevel descends, so no statement of this level stays
  // open while the next one is queried.
  std::vector<auth::AuthRule> out;
  try {
    SQLite::Statement q(db, "select id,title,pid from karuv_auth_rule where status=1 and pid=? order by id asc");
    q.bind(1, pid);
    while (q.executeStep()) {
      auth::AuthRule r;
      r.id = q.getColumn(0).getInt64();
      r.title = q.getColumn(1).getString();
      r.pid = q.getColumn(2).getInt64();
      out.push_back(std::move(r));
    }
  } catch (const SQLite::Exception&) {
    // Rows read before the exception are dropped, so a level is shown complete or not at all.
    out.clear();
  }
  return out;
}

// The tree keeps three levels; deeper rules are not shown.
json::value RuleLevel(SQLite::Database& db, const std::vector<auth::AuthRule>& rules, int depth) {
  if (rules.empty()) return nullptr;
  json::array level;
  for (const auth::AuthRule& r : rules) {
    json::value children = nullptr;
    // GetAccessList starts at depth 1, so rules at depth 3 get null children without a query. One
    // select runs per rule of the first two levels: 5 top rules with 4 children each take 5 + 20 =
    // 25.
    if (depth < 3) children = RuleLevel(db, ActiveChildren(db, r.id), depth + 1);
    level.push_back(RuleJson(r, std::move(children), std::to_string(r.id)));
  }
  return level;
}

}  // namespace

// Loads the visible top-level rules, then leaves out those the user has no right to. Rights are
// compared with a rule's backpath; a super administrator skips the comparison.
http::Reply GetSideList(http::Request& req) {
  const int64_t uid = core::ParseInt(req.user_id).value_or(0);
  std::string username;
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(), "select username from karuv_users where id=?");
    q.bind(1, uid);
    if (!q.executeStep()) return Refuse("获取用户信息失败");
    username = q.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
    return Refuse("获取用户信息失败");
  }
  const bool super_admin = auth::IsSuperAdmin(username);

  std::vector<auth::AuthRule> menu;
  try {
    auto conn = db::Acquire();
    // Higher sort values come first and equal ones follow by id: sort 10 with id 4 precedes sort 5
    // with id 1.
    SQLite::Statement q(conn.get(),
                        "SELECT id,pid,title,status,sort,backpath,frontpath,isshow,icon FROM karuv_auth_rule "
                        "WHERE pid=0 and isshow=1 ORDER BY sort desc,id asc");
    while (q.executeStep()) {
      auth::AuthRule r;
      r.id = q.getColumn(0).getInt64();
      r.pid = q.getColumn(1).getInt64();
      r.title = q.getColumn(2).getString();
      r.status = q.getColumn(3).getInt64();
      r.sort = q.getColumn(4).getInt64();
      r.backpath = q.getColumn(5).getString();
      r.frontpath = q.getColumn(6).getString();
      r.isshow = q.getColumn(7).getInt64();
      r.icon = q.getColumn(8).getString();
      menu.push_back(std::move(r));
    }
  } catch (const SQLite::Exception&) {
    return Refuse("获取列表失败");
  }

  std::set<std::string> granted;
  std::string err;
  // granted stays empty for a super administrator, which is why both tests below ask super_admin
  // first.
  if (!super_admin) auth::GetAuthlist(uid, &granted, &err);
  json::array data;
  for (const auth::AuthRule& r : menu) {
    if (super_admin || auth::AuthDecision(r.backpath, granted)) data.push_back(RuleJson(r, nullptr, ""));
  }
  json::object o;
  o["status"] = 1;
  o["data"] = std::move(data);
  // The team libraries are no console page, but the frame offers them by
  // the same rights; told here, it need not try the list and be refused.
  o["library"] = super_admin || auth::AuthDecision("api/library/list", granted);
  return http::SortedJsonReply(o);
}

http::Reply GetGroupList(http::Request& req) {
  UserReq r;
  if (!BindUserReq(req, &r)) return Refuse("数据获取失败");
  // This condition gives the keyword filter something to follow with "and". The same text serves
  // the page and the count, so both see the same groups.
  std::string where = " where id>0";
  std::vector<db::Param> params;
  if (!r.keywords.empty()) {
    where += " and title like ?";
    params.emplace_back("%" + r.keywords + "%");
  }
  std::string order;
  // No prefix, as there is just one table. The column list bounds what order_by can put into the
  // statement's text.
  if (!OrderClause(r, {"id", "title", "status", "rules"}, "", "id desc", &order)) return Refuse("获取数据错误");
  int64_t limit = 0, offset = 0;
  PageWindow(r, &limit, &offset);

  json::array data;
  int64_t total = 0;
  try {
    auto conn = db::Acquire();
    try {
      SQLite::Statement q(conn.get(),
                          "select id,title,status from karuv_auth_group" + where + order + " limit ? offset ?");
      std::vector<db::Param> page = params;
      page.emplace_back(limit);
      page.emplace_back(offset);
      db::BindAll(q, page);
      while (q.executeStep()) {
        json::object g;
        g["id"] = q.getColumn(0).getInt64();
        g["title"] = q.getColumn(1).getString();
        g["status"] = q.getColumn(2).getInt64();
        // The list leaves the rule text empty; GetAccessList delivers it for one group.
        g["rules"] = "";
        data.push_back(std::move(g));
      }
    } catch (const SQLite::Exception&) {
      return Refuse("获取数据错误");
    }
    try {
      SQLite::Statement q(conn.get(), "select count(*) from karuv_auth_group" + where);
      db::BindAll(q, params);
      if (q.executeStep()) total = q.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
      return Refuse("提交失败");
    }
  } catch (const SQLite::Exception&) {
    return Refuse("获取数据错误");
  }
  return PageReply(std::move(data), total);
}

// The title check, the lookup and the write run in one transaction. An empty id adds a group,
// otherwise the group with that id is edited.
http::Reply SaveGroup(http::Request& req) {
  std::string id_text, title, status_text;
  if (!http::BindTexts(req, {{"id", &id_text}, {"title", &title}, {"status", &status_text}})) {
    return http::Msg(-1, "绑定数据失败", 400);
  }
  // A status that is no number is as good as none.
  const std::optional<int64_t> status = core::ParseInt(status_text);
  // status is tested for presence, not for its value, so "0" is accepted while "" and "x" are
  // refused.
  if (title.empty() || !status) return Refuse("数据不能有空");

  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("建立事务错误");
  std::string err;
  const bool adding = id_text.empty();
  const std::optional<int64_t> id = GroupId(id_text);
  // Of the titles equal to this one, the first group that is not the edited one.
  bool clash = false;
  // Editing group 5 under its present title is no clash when group 5 is the lone holder; if group
  // 8 has the title too, it is. When adding, one row is enough. The result is used further down,
  // so that a missing or fixed group is reported first.
  try {
    SQLite::Statement q(db, "select id from karuv_auth_group where title=? ");
    q.bind(1, title);
    while (!clash && q.executeStep()) clash = adding || !id || q.getColumn(0).getInt64() != *id;
  } catch (const SQLite::Exception&) {
    return Refuse(adding ? "添加用户组失败" : "编辑用户组失败");
  }

  if (adding) {
    if (clash) return Refuse("名称已存在");
    if (!db::Exec(db, "insert into karuv_auth_group (title,status) values(?,?)", {title, *status}, &err)) {
      return Refuse("添加用户组失败");
    }
  } else {
    bool exists = false;
    if (!GroupExists(db, id, &exists) || !exists) return Refuse("获取用户组失败");
    if (IsFixedGroup(*id)) return Refuse("该用户组不可编辑");
    if (clash) return Refuse("名称已存在");
    if (!db::Exec(db, "update karuv_auth_group set title=?,status=? where id=?", {title, *status, *id}, &err)) {
      return Refuse("编辑用户组失败");
    }
  }
  if (!txn.Commit(&err)) return Refuse(err);
  return http::Msg(1, adding ? "添加用户组成功" : "编辑用户组成功");
}

http::Reply DelGroup(http::Request& req) {
  const std::string id_text = req.Query("id");
  if (id_text.empty()) return Refuse("用户组ID错误");
  const std::optional<int64_t> id = GroupId(id_text);
  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  bool exists = false;
  if (!GroupExists(db, id, &exists) || !exists) return Refuse("获取用户组数据错误");
  if (IsFixedGroup(*id)) return Refuse("该用户组不可删除");

  db::WriteTxn txn(db);
  if (!txn.ok()) return Refuse("建立事务错误");
  std::string err;
  // Both statements share the transaction, since members left with a deleted group's id would
  // belong to no group. The target group cannot be the deleted one: IsFixedGroup has already
  // refused group 1.
  if (!db::Exec(db, "delete from karuv_auth_group where id=? ", {*id}, &err) ||
      !db::Exec(db, "update karuv_users set group_id=? where group_id=?", {kDefaultGroup, *id}, &err)) {
    return Refuse("删除用户组失败");
  }
  if (!txn.Commit(&err)) return Refuse(err);
  return http::Msg(1, "删除用户组成功");
}

// Answers two independent things: the tree of active rules, which does not depend on the group,
// and the group's own rule text as it is stored.
http::Reply GetAccessList(http::Request& req) {
  const std::string gid = req.Query("gid");
  if (gid.empty()) return Refuse("用户组错误");
  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  std::string rules;
  try {
    const std::optional<int64_t> id = GroupId(gid);
    if (!id) return Refuse("获取权限错误");
    SQLite::Statement q(db, "select rules from karuv_auth_group where  id=?");
    q.bind(1, *id);
    if (!q.executeStep()) return Refuse("获取权限错误");
    rules = q.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
    return Refuse("获取权限错误");
  }

  std::vector<auth::AuthRule> top;
  try {
    SQLite::Statement q(db, "select id,title,pid from karuv_auth_rule where status=1 and pid=0 order by id asc");
    while (q.executeStep()) {
      auth::AuthRule r;
      r.id = q.getColumn(0).getInt64();
      r.title = q.getColumn(1).getString();
      r.pid = q.getColumn(2).getInt64();
      top.push_back(std::move(r));
    }
  } catch (const SQLite::Exception&) {
    // A failure at the top level refuses the request, unlike deeper levels, where ActiveChildren
    // answers an empty list.
    return Refuse("获取数据错误");
  }
  json::value tree = RuleLevel(db, top, 1);
  // RuleLevel gives null for no rules; the top level is sent as an empty array instead, so data
  // keeps its array type.
  if (tree.is_null()) tree = json::array();

  json::object o;
  o["status"] = 1;
  o["msg"] = "获取成功";
  o["data"] = std::move(tree);
  o["rules"] = rules;
  return http::SortedJsonReply(o);
}

// Replaces the group's rule text with the submitted list; the list is the complete new state, not
// a change to the old one.
http::Reply SetAccess(http::Request& req) {
  std::string body;
  core::JsonBinder b;
  std::string gid;
  std::vector<std::string> rules;
  if (!req.ReadBody(&body) || !b.Parse(body) || !b.Text("gid", &gid).TextList("rules", &rules).ok()) {
    return http::Msg(-1, "绑定数据失败", 400);
  }
  if (gid.empty()) return Refuse("用户组错误");
  auto conn = db::Acquire();
  SQLite::Database& db = conn.get();
  const std::optional<int64_t> id = GroupId(gid);
  bool exists = false;
  if (!GroupExists(db, id, &exists) || !exists) return Refuse("用户组错误");
  const int64_t actor = core::ParseInt(req.user_id).value_or(0);
  // Super administrators may assign rules freely; others pass through AddsOnlyHeldRules, which
  // gets the stored text along with the new list so that additions can be told from rules the
  // group had. If reading the stored text fails, the change is refused.
  if (!auth::IsSuperAdminUser(db, actor)) {
    std::string stored;
    try {
      SQLite::Statement q(db, "select rules from karuv_auth_group where id=?");
      q.bind(1, *id);
      if (q.executeStep()) stored = q.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
      return Refuse("修改权限失败");
    }
    // A delegate holding this rule could otherwise hand its own group every rule.
    if (!auth::AddsOnlyHeldRules(db, actor, stored, rules)) return Refuse("您没有访问权限");
  }

  std::string joined;
  // The commas go between entries: "1", "5" and "12" become "1,5,12". An empty list gives an empty
  // text, which clears the group's rules.
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i) joined += ',';
    joined += rules[i];
  }
  std::string err;
  if (!db::Exec(db, "update karuv_auth_group set rules=? where id=?", {joined, *id}, &err)) {
    return Refuse("修改权限失败");
  }
  return http::Msg(1, "修改权限成功");
}

}  // namespace karuv::accounts
