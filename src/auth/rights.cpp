/*
 * Works out which rules a user holds and answers route checks from them. Rule lists are texts of
 * ids separated by commas; the group's list and the user's extra list are merged into one id set,
 * which RulesOf matches with rows of karuv_auth_rule. CheckAuth reads the account and hands over
 * to RulesAdmit, which asks the super administrator setting first and then looks for the route
 * among the backpath values of the held rules. The checks on changing groups compare id sets
 * instead of paths. In all these checks a failed database read ends in a refusal.
 */
#include "auth/rights.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include "core/settings.h"
#include "db/database.h"

namespace karuv::auth {

namespace {

// Rule ids per select; far below the engine's limit on bound parameters.
constexpr size_t kIdsPerSelect = 500;

// Cuts at every ","; an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. "3,,7" gives "3", "" and "7".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Only plain decimal integers name a rule; anything else selects nothing.
std::optional<int64_t> ParseId(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  int64_t v = 0;
  // from_chars skips no blanks and the number must fill the whole piece: "12" gives 12, while "
  // 12", "12a" and a value beyond int64_t give nothing.
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return v;
}

// Adds to what the set already holds, so calls for several lists build their union and a repeated
// id counts once.
void AddIds(std::string_view list, std::set<int64_t>* ids) {
  for (std::string_view piece : Split(list)) {
    if (std::optional<int64_t> id = ParseId(piece)) ids->insert(*id);
  }
}

// The ids a member `uid` of a group granting `group_rules` holds, before
// they are matched with rule rows.
std::set<int64_t> GrantedIds(SQLite::Database& db, int64_t uid, const std::string& group_rules) {
  std::set<int64_t> ids;
  // A group without rules grants nothing, extra row or not.
  if (group_rules.empty()) return ids;
  AddIds(group_rules, &ids);
  try {
    SQLite::Statement st(db, "SELECT id, uid,rules FROM karuv_auth_user WHERE uid=?");
    st.bind(1, uid);
    if (st.executeStep()) {
      // The extra row can only add to the group's ids; it has no way to take one away.
      std::string extra = st.getColumn(2).getString();
      if (!extra.empty()) AddIds(extra, &ids);
    }
  } catch (const std::exception&) {
    // A missing or unreadable extra row adds nothing.
  }
  return ids;
}

// The rule rows among `ids`, in id order; throws when a select fails.
std::vector<AuthRule> RulesOf(SQLite::Database& db, const std::set<int64_t>& ids) {
  std::vector<AuthRule> out;
  std::vector<int64_t> all(ids.begin(), ids.end());
  // The set hands over its ids in ascending order, so the selects, each sorted by id, join into
  // one sorted list. 1200 ids take three selects, of 500, 500 and 200.
  for (size_t begin = 0; begin < all.size(); begin += kIdsPerSelect) {
    size_t n = std::min(kIdsPerSelect, all.size() - begin);
    SQLite::Statement st(db,
                         "SELECT id,pid,title,backpath,frontpath,sort,status FROM karuv_auth_rule "
                         "WHERE id IN (" +
                             db::Placeholders(n) + ") ORDER BY id");
    // Bound parameters count from 1, the ids from 0.
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), all[begin + i]);
    while (st.executeStep()) {
      // isshow and icon are not selected and keep their defaults.
      AuthRule r;
      r.id = st.getColumn(0).getInt64();
      r.pid = st.getColumn(1).getInt64();
      r.title = st.getColumn(2).getString();
      r.backpath = st.getColumn(3).getString();
      r.frontpath = st.getColumn(4).getString();
      // The indexes follow the select, which names sort before status, the reverse of the struct's
      // order.
      r.sort = st.getColumn(5).getInt64();
      r.status = st.getColumn(6).getInt64();
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

bool AuthList(int64_t uid, std::vector<AuthRule>* out, std::string* err) {
  out->clear();
  try {
    db::Conn conn = db::Acquire();
    SQLite::Database& db = conn.get();

    std::string group_rules;
    {
      // The inner join makes a missing user and a missing group look alike: no row. The block ends
      // the statement before the next ones run on the same connection.
      SQLite::Statement st(db,
                           "SELECT a.id,a.title,a.status,a.rules FROM karuv_auth_group a INNER JOIN "
                           "karuv_users b ON a.id=b.group_id WHERE b.id=?");
      st.bind(1, uid);
      if (!st.executeStep()) {
        if (err) *err = "no rows in result set";
        return false;
      }
      group_rules = st.getColumn(3).getString();
    }
    *out = RulesOf(db, GrantedIds(db, uid, group_rules));
    return true;
  } catch (const std::exception& e) {
    // Callers find the list empty whenever the result is false.
    out->clear();
    if (err) *err = e.what();
    return false;
  }
}

// The group is a parameter and not read from the user's row, so the answer can be for a group the
// user has not joined yet.
bool RuleIdsInGroup(SQLite::Database& db, int64_t uid, int64_t group_id, std::set<int64_t>* out, std::string* err) {
  out->clear();
  try {
    std::string group_rules;
    {
      SQLite::Statement st(db, "SELECT rules FROM karuv_auth_group WHERE id=?");
      st.bind(1, group_id);
      // A missing group is a valid answer with an empty set, unlike in AuthList, where it is a
      // failure.
      if (!st.executeStep()) return true;
      group_rules = st.getColumn(0).getString();
    }
    for (const AuthRule& r : RulesOf(db, GrantedIds(db, uid, group_rules))) out->insert(r.id);
    return true;
  } catch (const std::exception& e) {
    out->clear();
    if (err) *err = e.what();
    return false;
  }
}

namespace {

// The ids of the rules `actor` holds now; false when they cannot be read.
bool HeldRuleIds(SQLite::Database& db, int64_t actor, std::set<int64_t>* held) {
  int64_t actor_group = 0;
  try {
    SQLite::Statement st(db, "SELECT group_id FROM karuv_users WHERE id=?");
    st.bind(1, actor);
    // An actor without a row is reported as unreadable, so both callers refuse.
    if (!st.executeStep()) return false;
    actor_group = st.getColumn(0).getInt64();
  } catch (const std::exception&) {
    return false;
  }
  std::string err;
  return RuleIdsInGroup(db, actor, actor_group, held, &err);
}

}  // namespace

bool HoldsRulesOfGroup(SQLite::Database& db, int64_t actor, int64_t uid, int64_t group_id) {
  std::set<int64_t> held, wanted;
  std::string err;
  if (!HeldRuleIds(db, actor, &held) || !RuleIdsInGroup(db, uid, group_id, &wanted, &err)) return false;
  // std::includes needs sorted ranges, which the sets are. With {1,2,5} held, {2,5} passes and
  // {2,7} does not; an empty `wanted` passes.
  return std::includes(held.begin(), held.end(), wanted.begin(), wanted.end());
}

bool AddsOnlyHeldRules(SQLite::Database& db, int64_t actor, std::string_view old_rules,
                       const std::vector<std::string>& new_rules) {
  std::set<int64_t> before, after;
  AddIds(old_rules, &before);
  // A piece may itself hold several ids, since AddIds splits it again.
  for (const std::string& piece : new_rules) AddIds(piece, &after);
  std::set<int64_t> added;
  // From "1,2" to {"2","3"} only 3 is added; the dropped 1 needs no right.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  // Answered before the actor is read, so a pure narrowing does not depend on the actor's own
  // rules.
  if (added.empty()) return true;
  std::set<int64_t> held;
  if (!HeldRuleIds(db, actor, &held)) return false;
  try {
    // Ids that name no rule grant nothing, so they widen nothing either.
    for (const AuthRule& r : RulesOf(db, added)) {
      if (!held.count(r.id)) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool GetAuthlist(int64_t uid, std::set<std::string>* out, std::string* err) {
  out->clear();
  std::vector<AuthRule> rules;
  if (!AuthList(uid, &rules, err)) return false;
  // Rules that share a backpath become one entry.
  for (AuthRule& r : rules) out->insert(std::move(r.backpath));
  return true;
}

bool AuthDecision(std::string_view rule_path, const std::set<std::string>& rules) {
  // The path must equal a backpath exactly; there is no prefix or pattern match.
  return !rules.empty() && rules.count(std::string(rule_path)) > 0;
}

bool IsSuperAdminUser(SQLite::Database& db, int64_t uid) {
  try {
    SQLite::Statement st(db, "SELECT username FROM karuv_users WHERE id=?");
    st.bind(1, uid);
    return st.executeStep() && IsSuperAdmin(st.getColumn(0).getString());
  } catch (const std::exception&) {
    return false;
  }
}

bool IsSuperAdmin(std::string_view username) {
  // An empty name never matches, so a stray "," in the setting names nobody.
  if (username.empty()) return false;
  std::optional<std::string> admins = core::GetSettingText("auth_admin_user");
  if (!admins) return false;
  for (std::string_view piece : Split(*admins)) {
    // Pieces are compared untrimmed and by case, so a blank after a comma counts as part of the
    // name.
    if (piece == username) return true;
  }
  return false;
}

bool CheckAuth(int64_t uid, std::string_view rule_path) {
  if (uid <= 0) return false;
  std::string username;
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), "select username,status from karuv_users where id=?");
    st.bind(1, uid);
    if (!st.executeStep()) return false;
    // Only status 1 counts as active; the super administrator check comes later, so a disabled one
    // is refused too.
    if (st.getColumn(1).getInt64() != 1) return false;
    username = st.getColumn(0).getString();
  } catch (const std::exception&) {
    return false;
  }
  // Outside the try, so what the settings read throws reaches the caller, and after the
  // connection's scope, since AuthList acquires one of its own.
  return RulesAdmit(uid, username, rule_path);
}

bool RulesAdmit(int64_t uid, std::string_view username, std::string_view rule_path) {
  if (IsSuperAdmin(username)) return true;
  std::set<std::string> rules;
  std::string err;
  // The result can be ignored: a failure leaves the set empty, which AuthDecision refuses.
  GetAuthlist(uid, &rules, &err);
  return AuthDecision(rule_path, rules);
}

}  // namespace karuv::auth
