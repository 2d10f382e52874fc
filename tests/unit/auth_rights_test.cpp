#include "auth/rights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "db/database.h"

#include "temp_workdir.h"

namespace karuv::auth {
namespace {

namespace fs = std::filesystem;

// A freshly built database with a few extra accounts:
//   1 admin (group 1, super administrator by the setting)
//   2 boss  (group 2, the seeded administrators' rules)
//   3 alice (group 1, no rules)
//   4 off   (group 2, disabled)
//   5 carol (group 3 with rule 4, and an extra row)
//   6 dave  (group 1 with an extra row, which must not count)
//   7 ghost (group 9, which does not exist)
class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::BuildDatabase();
    settings_ = ReadSettings();

    std::string err;
    ASSERT_TRUE(
        db::Exec("INSERT INTO karuv_users (id,group_id,username,status) VALUES "
                 "(2,2,'boss',1),(3,1,'alice',1),(4,2,'off',0),(5,3,'carol',1),(6,1,'dave',1),(7,9,'ghost',1)",
                 {}, &err))
        << err;
    ASSERT_TRUE(db::Exec("INSERT INTO karuv_auth_group (id,title,status,rules) VALUES (3,'g',1,'4')", {}, &err)) << err;
    ASSERT_TRUE(
        db::Exec("INSERT INTO karuv_auth_user (uid,rules) VALUES "
                 "(5,'55,abc,,999, 56,-1'),(6,'55')",
                 {}, &err))
        << err;
  }

  static std::string ReadSettings() {
    std::ifstream f("conf/setting.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The settings file with auth_admin_user replaced (nullptr: key removed).
  void SetAdmins(const char* json_value) {
    boost::json::object o = boost::json::parse(settings_).as_object();
    if (json_value) {
      o["auth_admin_user"] = boost::json::parse(json_value);
    } else {
      o.erase("auth_admin_user");
    }
    std::ofstream("conf/setting.json", std::ios::trunc) << boost::json::serialize(o);
  }

  testutil::TempWorkdir workdir_{"rights"};
  std::string settings_;
};

TEST_F(RightsTest, SuperAdministratorPassesEverythingOnlyWhileListed) {
  for (const char* path : {"api/set/getuserlist", "api/aria2/list", "api/nothing/names/this", ""}) {
    EXPECT_TRUE(CheckAuth(1, path)) << path;
  }
  SetAdmins(R"("someone,admin")");
  EXPECT_TRUE(CheckAuth(1, "api/aria2/list"));

  // Exact pieces only: no trimming, no case folding, no other separator.
  for (const char* admins : {R"("someone")", R"("Admin")", R"(" admin")", R"("admin ")", R"("someone;admin")", R"("")",
                             "42", R"(["admin"])"}) {
    SetAdmins(admins);
    EXPECT_FALSE(CheckAuth(1, "api/set/getuserlist")) << admins;
    EXPECT_FALSE(IsSuperAdmin("admin")) << admins;
  }
  SetAdmins(nullptr);
  EXPECT_FALSE(CheckAuth(1, "api/set/getuserlist"));

  // A stray comma must not make an empty name a super administrator.
  SetAdmins(R"("admin,")");
  EXPECT_TRUE(IsSuperAdmin("admin"));
  EXPECT_FALSE(IsSuperAdmin(""));
}

TEST_F(RightsTest, GroupRulesDecideForOrdinaryUsers) {
  struct Case {
    int64_t uid;
    const char* path;
    bool want;
  };
  const Case kCases[] = {
      {2, "api/set/getgrouplist", true},     {2, "api/set/getuserlist", true},
      {2, "api/library/filelist", true},     {2, "api/library/saveeditor", true},
      {2, "api/aria2/list", false},  // rules 53 to 62 are not in the seed list
      {2, "api/library/sharedelete", false}, {2, "API/set/getgrouplist", false},  // letter case counts
      {2, "/api/set/getgrouplist", false},  // the guard strips the slash, nobody else
      {2, "api/set/getgrouplist/", false},   {2, "", false},
      {3, "api/set/getgrouplist", false},                                        // group 1 holds nothing
      {3, "api/set/public", false},          {5, "api/set/getgrouplist", true},  // group 3's own rule
      {5, "api/aria2/list", true},                                               // extra row, the group has a rule
      {5, "api/aria2/add", false},                                               // " 56" is not a decimal id
      {5, "api/set/getuserlist", false},     {6, "api/aria2/list", false},  // extra row, but the group holds no rule
      {7, "api/set/getgrouplist", false},                                   // group gone
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CheckAuth(c.uid, c.path), c.want) << c.uid << " " << c.path;
  }
}

TEST_F(RightsTest, UnknownNonPositiveAndDisabledUsersAreRefused) {
  for (int64_t uid : {int64_t{0}, int64_t{-1}, INT64_MIN, int64_t{999}}) {
    EXPECT_FALSE(CheckAuth(uid, "api/set/getgrouplist")) << uid;
  }
  EXPECT_FALSE(CheckAuth(4, "api/set/getgrouplist"));  // disabled member of group 2
  std::string err;
  ASSERT_TRUE(db::Exec("UPDATE karuv_users SET status=0 WHERE id=1", {}, &err)) << err;
  EXPECT_FALSE(CheckAuth(1, "api/set/getgrouplist"));  // disabled super administrator
}

TEST_F(RightsTest, AuthListReadsGroupThenExtraRowInIdOrder) {
  std::vector<AuthRule> rules;
  std::string err;
  ASSERT_TRUE(AuthList(5, &rules, &err)) << err;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, 4);
  EXPECT_EQ(rules[0].pid, 0);
  EXPECT_EQ(rules[0].title, "权限设置");
  EXPECT_EQ(rules[0].backpath, "api/set/getgrouplist");
  EXPECT_EQ(rules[0].frontpath, "/setting/auth");
  EXPECT_EQ(rules[0].sort, 60);
  EXPECT_EQ(rules[0].status, 1);
  EXPECT_EQ(rules[1].id, 55);

  ASSERT_TRUE(AuthList(2, &rules, &err)) << err;
  ASSERT_EQ(rules.size(), 52u);
  for (size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i].id, static_cast<int64_t>(i + 1));

  std::set<std::string> paths;
  ASSERT_TRUE(GetAuthlist(2, &paths, &err)) << err;
  EXPECT_EQ(paths.size(), 51u);  // rules 33 and 34 share one path

  ASSERT_TRUE(AuthList(6, &rules, &err)) << err;
  EXPECT_TRUE(rules.empty());

  EXPECT_FALSE(AuthList(7, &rules, &err));
  EXPECT_FALSE(AuthList(999, &rules, &err));
  EXPECT_FALSE(GetAuthlist(999, &paths, &err));
  EXPECT_TRUE(paths.empty());
}

TEST_F(RightsTest, RuleListsAreBoundNotSpliced) {
  std::string err;
  // Text that would widen the select if it were pasted into the SQL.
  ASSERT_TRUE(db::Exec("UPDATE karuv_auth_group SET rules=? WHERE id=3", {"4) OR (1=1,0 OR 1=1,4"}, &err)) << err;
  std::vector<AuthRule> rules;
  ASSERT_TRUE(AuthList(5, &rules, &err)) << err;
  ASSERT_EQ(rules.size(), 2u);  // rule 4 from the group, 55 from the extra row
  EXPECT_EQ(rules[0].id, 4);
  EXPECT_EQ(rules[1].id, 55);
  EXPECT_FALSE(CheckAuth(5, "api/set/getuserlist"));

  // A long hand-made list still works.
  std::string many;
  for (int i = 1; i <= 3000; ++i) many += std::to_string(i) + ",";
  ASSERT_TRUE(db::Exec("UPDATE karuv_auth_group SET rules=? WHERE id=3", {many}, &err)) << err;
  ASSERT_TRUE(AuthList(5, &rules, &err)) << err;
  EXPECT_EQ(rules.size(), 62u);
}

TEST_F(RightsTest, DecisionNeedsAnExactMemberOfANonEmptySet) {
  EXPECT_FALSE(AuthDecision("", {}));
  EXPECT_FALSE(AuthDecision("api/a", {}));
  EXPECT_TRUE(AuthDecision("api/a", {"api/a"}));
  EXPECT_FALSE(AuthDecision("api/A", {"api/a"}));
  EXPECT_FALSE(AuthDecision("api/a ", {"api/a"}));
}

TEST_F(RightsTest, ChangesApplyAtTheNextCheck) {
  EXPECT_FALSE(CheckAuth(3, "api/set/getgrouplist"));
  std::string err;
  ASSERT_TRUE(db::Exec("UPDATE karuv_auth_group SET rules='4' WHERE id=1", {}, &err)) << err;
  EXPECT_TRUE(CheckAuth(3, "api/set/getgrouplist"));
  ASSERT_TRUE(db::Exec("UPDATE karuv_users SET group_id=2 WHERE id=3", {}, &err)) << err;
  EXPECT_TRUE(CheckAuth(3, "api/set/getuserlist"));
  SetAdmins(R"("alice")");
  EXPECT_TRUE(CheckAuth(3, "api/aria2/list"));
}

TEST_F(RightsTest, UnreadableSettingsAbandonTheCheck) {
  std::ofstream("conf/setting.json", std::ios::trunc) << "{broken";
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(CheckAuth(2, "api/set/getgrouplist"), core::SettingsAbandon);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(CheckAuth(0, "api/set/getgrouplist"));  // refused before any settings read
}

}  // namespace
}  // namespace karuv::auth
