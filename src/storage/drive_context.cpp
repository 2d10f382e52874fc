/*
 * Loads a drive and its storage policy in one query and opens the policy's sealed secrets, so that
 * callers get plain values. The public readers differ only in how they select the row; all of them
 * end in Read, which fills a local context and hands it over once everything has succeeded.
 * StoreRefreshToken goes the other way and seals a token before it is written.
 */
#include "storage/drive_context.h"

#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "storage/sealed.h"

namespace karuv::storage {

namespace {

// The policy columns keep their own names (PloyFromRow reads them by name);
// the drive's are prefixed, as both tables have id and name.
std::string SelectSql(const char* where) {
  // Built once, at the first call, since the column list does not change: a policy column `path`
  // adds ",p.path AS path". The LEFT JOIN keeps a drive whose policy row is gone. `where` is
  // pasted into the SQL as it is, so it must be fixed text with placeholders, the values going
  // through `params`.
  static const std::string kSelect = [] {
    std::string cols;
    for (const std::string& c : core::Split(kPloyColumns, ',')) {
      cols += ",p." + c + " AS " + c;
    }
    return "SELECT d.id AS d_id,d.uid AS d_uid,d.ployid AS d_ployid,d.name AS d_name,"
           "d.type AS d_type,d.addby AS d_addby,d.capacity AS d_capacity,d.addtime AS d_addtime" +
           cols + " FROM karuv_drive d LEFT JOIN karuv_ploy p ON p.id=d.ployid WHERE ";
  }();
  return kSelect + where;
}

bool Read(SQLite::Database& db, const char* where, const std::vector<db::Param>& params, DriveContext* out,
          std::string* err) {
  DriveContext ctx;
  try {
    db::Stmt q(db, SelectSql(where));
    SQLite::Statement& st = *q;
    db::BindAll(st, params);
    if (!st.executeStep()) {
      *err = kErrDriveContext;
      return false;
    }
    Drive& d = ctx.drive;
    d.id = st.getColumn("d_id").getInt64();
    d.uid = st.getColumn("d_uid").getInt64();
    d.ployid = st.getColumn("d_ployid").getInt64();
    d.name = st.getColumn("d_name").getString();
    d.type = st.getColumn("d_type").getString();
    d.addby = st.getColumn("d_addby").getString();
    d.capacity = st.getColumn("d_capacity").getInt64();
    d.addtime = st.getColumn("d_addtime").getInt64();
    ctx.ploy = PloyFromRow(st);
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("读取存储空间失败: ") + e.what());
    *err = kErrDriveContext;
    return false;
  }
  std::string unseal_err;
  // Has to come before the policy fields are copied into the drive below, or the drive would carry
  // the sealed texts while the policy holds the plain ones.
  if (!UnsealPloy(&ctx.ploy, &unseal_err)) {
    core::LogLine("存储策略 " + std::to_string(ctx.ploy.id) + " 的密钥无法打开: " + unseal_err);
    *err = kErrDriveContext;
    return false;
  }
  const Ploy& p = ctx.ploy;
  Drive& d = ctx.drive;
  // The kind stays the drive row's own `type`; it is not taken from the policy.
  d.ployname = p.title;
  d.path = p.path;
  d.region = p.region;
  d.endpoint = p.endpoint;
  d.accesskeyid = p.accesskeyid;
  d.accesskeysecret = p.accesskeysecret;
  d.bucket = p.bucket;
  d.domain = p.domain;
  d.alc = p.alc;
  d.thumb = p.thumb;
  *out = std::move(ctx);
  return true;
}

}  // namespace

bool UnsealPloy(Ploy* ploy, std::string* err) {
  // A secret that is not sealed is left as it stands, so rows stored in plain text still load.
  if (IsSealed(ploy->accesskeysecret) && !UnsealSecret(ploy->accesskeysecret, &ploy->accesskeysecret, err)) {
    return false;
  }
  // Decided by the policy's name, not the drive's type; for other policies accesskeyid is an
  // ordinary key id and is passed on unopened.
  if (ploy->name == "onedrive" && IsSealed(ploy->accesskeyid) &&
      !UnsealSecret(ploy->accesskeyid, &ploy->accesskeyid, err)) {
    return false;
  }
  return true;
}

bool StoreRefreshToken(int64_t ploy_id, std::string_view token, const std::string* drive_resource, std::string* err) {
  std::string stored(token);
  // Sealing an already sealed token again would leave a sealed text after one unsealing, hence the
  // IsSealed test.
  if (!token.empty() && !IsSealed(stored) && !SealSecret(token, &stored, err)) return false;
  // A null pointer keeps the stored oddriver, while a pointer to an empty string overwrites it.
  if (!drive_resource) return db::Exec("UPDATE karuv_ploy SET accesskeyid=? WHERE id=?", {stored, ploy_id}, err);
  return db::Exec("UPDATE karuv_ploy SET accesskeyid=?, oddriver=? WHERE id=?", {stored, *drive_resource, ploy_id},
                  err);
}

bool ReadDriveContext(SQLite::Database& db, std::string_view drive_id, std::string_view user_id, DriveContext* out,
                      std::string* err) {
  std::optional<int64_t> did = core::ParseInt(drive_id);
  std::optional<int64_t> uid = core::ParseInt(user_id);
  if (!did || !uid) {
    *err = kErrDriveContext;
    return false;
  }
  // The owner is part of the condition, so another user's drive gives the same answer as a missing
  // one.
  return Read(db, "d.id=? AND d.uid=?", {*did, *uid}, out, err);
}

bool ReadDriveContext(std::string_view drive_id, std::string_view user_id, DriveContext* out, std::string* err) {
  // Read reports its own query failures, so this catch is there for getting the connection.
  try {
    db::Conn conn = db::Acquire();
    return ReadDriveContext(*conn, drive_id, user_id, out, err);
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("读取存储空间失败: ") + e.what());
    *err = kErrDriveContext;
    return false;
  }
}

bool IsOwnDrive(SQLite::Database& db, std::string_view drive_id, std::string_view user_id) {
  std::optional<int64_t> did = core::ParseInt(drive_id);
  std::optional<int64_t> uid = core::ParseInt(user_id);
  if (!did || !uid) return false;
  try {
    db::Stmt q(db, "SELECT 1 FROM karuv_drive WHERE id=? AND uid=?");
    db::BindAll(*q, {*did, *uid});
    return q->executeStep();
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("读取存储空间失败: ") + e.what());
    return false;
  }
}

// No owner is checked here: the caller must already know that it may act on this drive.
bool ReadDriveContextById(SQLite::Database& db, int64_t drive_id, DriveContext* out, std::string* err) {
  return Read(db, "d.id=?", {drive_id}, out, err);
}

}  // namespace karuv::storage
