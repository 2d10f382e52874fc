// The drive context read from the database: the owner's drive joined with
// its policy, its secrets opened.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/links.h"
#include "storage/sealed.h"
#include "temp_workdir.h"

namespace karuv::storage {
namespace {

// ---- Drive context from the database ----------------------------------------

class DriveContextTest : public ::testing::Test {
 protected:
  // Sets up two policies that differ in what is sealed. Policy 5 has a sealed accesskeysecret;
  // policy 6, for OneDrive, has a sealed accesskeyid and a plain accesskeysecret.
  void SetUp() override {
    testutil::BuildDatabase();
    std::string sealed_secret;
    std::string sealed_token;
    std::string err;
    ASSERT_TRUE(SealSecret("the secret", &sealed_secret, &err)) << err;
    ASSERT_TRUE(SealSecret("the refresh token", &sealed_token, &err)) << err;
    Exec(
        "INSERT INTO karuv_ploy "
        "(id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket,"
        "domain,alc,region,thumb) VALUES "
        "(5,'云','oss',1,'files','e.example','AKID',?,'bkt','https://d',"
        "'private','cn',1)",
        {sealed_secret});
    Exec(
        "INSERT INTO karuv_ploy "
        "(id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket,"
        "domain,alc,region,thumb,oddriver,odredirect) VALUES "
        "(6,'od','onedrive',1,'od','https://login',"
        "?,'plain-old-secret','client','https://graph','public','',0,'me/drive','https://back')",
        {sealed_token});
    // Drives 20 and 21 belong to user 7, drive 22 to user 8, and drive 23 names policy 99, which
    // has no row.
    Exec(
        "INSERT INTO karuv_drive (id,uid,ployid,name,type,addby,capacity,addtime) VALUES "
        "(20,7,5,'云盘','oss','back',1024,1600000000),(21,7,6,'od','onedrive','back',5,1),"
        "(22,8,5,'other','oss','back',5,1),(23,7,99,'orphan','onedrive','back',5,1)",
        {});
    // Kept so that a test can alter the stored text by one character.
    sealed_secret_ = sealed_secret;
  }
  // A failed assertion leaves only this helper, but when it happens during SetUp, GoogleTest skips
  // the test body.
  static void Exec(const std::string& sql, const std::vector<db::Param>& params) {
    std::string err;
    ASSERT_TRUE(db::Exec(sql, params, &err)) << err;
  }

  testutil::TempWorkdir workdir_{"drive_context"};
  std::string sealed_secret_;
};

TEST_F(DriveContextTest, ReadsTheOwnersDriveJoinedWithItsPolicyAndOpensSecrets) {
  DriveContext ctx;
  std::string err;
  ASSERT_TRUE(ReadDriveContext("20", "7", &ctx, &err)) << err;
  // A reference into ctx, so it would show the values of the next drive once ctx is read again
  // below.
  const storage::Drive& d = ctx.drive;
  EXPECT_EQ(d.id, 20);
  EXPECT_EQ(d.uid, 7);
  EXPECT_EQ(d.ployid, 5);
  EXPECT_EQ(d.name, "云盘");
  EXPECT_EQ(d.type, "oss");
  EXPECT_EQ(d.addby, "back");
  EXPECT_EQ(d.capacity, 1024);
  EXPECT_EQ(d.addtime, 1600000000);
  EXPECT_EQ(d.path, "files");
  EXPECT_EQ(d.endpoint, "e.example");
  EXPECT_EQ(d.accesskeyid, "AKID");
  // The secret is opened in both copies, the drive's and the policy's; a back-end reading either
  // one gets the clear text.
  EXPECT_EQ(d.accesskeysecret, "the secret");
  EXPECT_EQ(d.bucket, "bkt");
  EXPECT_EQ(d.domain, "https://d");
  EXPECT_EQ(d.alc, "private");
  EXPECT_EQ(d.region, "cn");
  EXPECT_EQ(d.thumb, 1);
  EXPECT_EQ(ctx.ploy.id, 5);
  EXPECT_EQ(ctx.ploy.accesskeysecret, "the secret");
  EXPECT_EQ(ctx.user_id(), "7");

  // ctx is used again, so the values of drive 20 must be replaced by those of drive 21.
  ASSERT_TRUE(ReadDriveContext("21", "7", &ctx, &err)) << err;
  EXPECT_EQ(ctx.ploy.name, "onedrive");
  EXPECT_EQ(ctx.ploy.accesskeyid, "the refresh token");
  EXPECT_EQ(ctx.ploy.accesskeysecret, "plain-old-secret");  // stored before sealing
  EXPECT_EQ(ctx.ploy.oddriver, "me/drive");
  EXPECT_EQ(ctx.ploy.odredirect, "https://back");

  // A drive whose policy row is gone still reads; its OneDrive set-up refuses.
  ASSERT_TRUE(ReadDriveContext("23", "7", &ctx, &err)) << err;
  // An id of 0 marks the missing policy. Reading succeeds, and it is Backend::Open that turns the
  // drive down.
  EXPECT_EQ(ctx.ploy.id, 0);
  Backend be;
  EXPECT_FALSE(Backend::Open(ctx, Use::kRequest, &be, &err));
  EXPECT_EQ(err, "获取策略错误");
}

TEST_F(DriveContextTest, OtherUsersDrivesAndBadIdsAreNotFound) {
  DriveContext ctx;
  // Ids have to match as plain decimal text: "20 ", "20.0" and "0x14" would all be 20 to a lenient
  // number parser. Another user's drive gives the same message as one that does not exist, so the
  // answer does not reveal which ids are taken.
  for (auto [drive, user] : std::vector<std::pair<std::string, std::string>>{{"22", "7"},
                                                                             {"20", "8"},
                                                                             {"404", "7"},
                                                                             {"", "7"},
                                                                             {"20", ""},
                                                                             {"20 ", "7"},
                                                                             {"20.0", "7"},
                                                                             {"20 OR 1=1", "7"},
                                                                             {"0x14", "7"}}) {
    std::string err;
    EXPECT_FALSE(ReadDriveContext(drive, user, &ctx, &err)) << drive << "/" << user;
    EXPECT_EQ(err, "获取存储空间失败");
  }
}

TEST_F(DriveContextTest, ASecretThatDoesNotOpenIsNeverHandedOut) {
  std::string tampered = sealed_secret_;
  // Swaps one character near the end for "A", or for "B" if it is "A" already, so the text is sure
  // to change while its length stays the same.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  Exec("UPDATE karuv_ploy SET accesskeysecret=? WHERE id=5", {tampered});
  DriveContext ctx;
  std::string err;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadDriveContext("20", "7", &ctx, &err));
  // Ends the capture begun before the read. What was printed may hold neither the sealed text nor
  // the opened secret.
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "获取存储空间失败");
  EXPECT_EQ(console.find(tampered), std::string::npos);
  EXPECT_EQ(console.find("the secret"), std::string::npos);

  // An access key id that merely looks sealed is not touched outside OneDrive.
  Exec("UPDATE karuv_ploy SET accesskeysecret='plain', accesskeyid='sealed1:xyz' WHERE id=5", {});
  ASSERT_TRUE(ReadDriveContext("20", "7", &ctx, &err)) << err;
  // On an "oss" drive the key id comes back as stored, "sealed1:" included, and the read does not
  // fail over it.
  EXPECT_EQ(ctx.drive.accesskeyid, "sealed1:xyz");
  EXPECT_EQ(ctx.drive.accesskeysecret, "plain");
}

}  // namespace
}  // namespace karuv::storage
