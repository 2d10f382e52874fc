// The rights model: rules held by groups and users, and the route check.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace karuv::auth {

struct AuthRule {
  int64_t id = 0;
  int64_t pid = 0;
  std::string title;
  std::string backpath;
  std::string frontpath;
  int64_t status = 0;
  int64_t sort = 0;
  int64_t isshow = 0;
  std::string icon;
};

// The rules the user's group and the user's extra row grant; false when the
// user or the group is not found or a select fails.
bool AuthList(int64_t uid, std::vector<AuthRule>* out, std::string* err);
bool GetAuthlist(int64_t uid, std::set<std::string>* out, std::string* err);
bool AuthDecision(std::string_view rule_path, const std::set<std::string>& rules);
// True when the user exists, is active and is a super administrator or holds
// the rule path. Reads the settings anew, so core::SettingsAbandon passes through.
bool CheckAuth(int64_t uid, std::string_view rule_path);
// CheckAuth's decision for an active user already read.
bool RulesAdmit(int64_t uid, std::string_view username, std::string_view rule_path);
// The ids of the rules `uid` would hold as a member of `group_id`: the
// group's and, when the group grants any, the user's extra row's; ids that
// name no rule are left out and a missing group grants nothing. False when a
// select fails.
bool RuleIdsInGroup(SQLite::Database& db, int64_t uid, int64_t group_id, std::set<int64_t>* out, std::string* err);
// True when every rule `uid` would hold as a member of `group_id` is one that
// `actor` holds now, so that handing out a group never widens the actor's
// own reach. False also when the rules cannot be read.
bool HoldsRulesOfGroup(SQLite::Database& db, int64_t actor, int64_t uid, int64_t group_id);
// True when every rule that `new_rules` (a group's list as sent) names and
// `old_rules` (its stored list) does not is one that `actor` holds now: a
// delegate may narrow any group but widen one only by rules of its own.
// False also when the rules cannot be read.
bool AddsOnlyHeldRules(SQLite::Database& db, int64_t actor, std::string_view old_rules,
                       const std::vector<std::string>& new_rules);
// True when `username` stands in the setting auth_admin_user.
bool IsSuperAdmin(std::string_view username);
// The same for the account `uid`; false when it cannot be read.
bool IsSuperAdminUser(SQLite::Database& db, int64_t uid);

}  // namespace karuv::auth
