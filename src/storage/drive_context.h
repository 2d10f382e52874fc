// The drive context: the signed-in user's drive read by drive id and owner,
// joined with its storage policy. Every catalogue and storage-kind rule
// starts from it.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/records.h"

namespace karuv::storage {

inline constexpr const char* kErrDriveContext = "获取存储空间失败";

struct DriveContext {
  // The drive row with the policy's path, region, thumb, endpoint,
  // accesskeyid, accesskeysecret, bucket, domain and alc joined in; the
  // secrets are plain. `type` is the storage kind.
  Drive drive;
  // The whole policy row of `drive.ployid` (secrets plain); id 0 when the
  // row is missing. OneDrive clients are built from it.
  Ploy ploy;

  const std::string& kind() const { return drive.type; }
  const std::string& policy_path() const { return drive.path; }
  // The owner's id in decimal, as item paths spell it.
  std::string user_id() const { return std::to_string(drive.uid); }
};

// Reads the drive `drive_id` (decimal text) of the user `user_id` (decimal
// text). False with `err` kErrDriveContext when the ids are no numbers, the
// drive does not exist or belongs to another user, the database fails, or a
// sealed secret of its policy does not open (the last two are logged).
bool ReadDriveContext(std::string_view drive_id, std::string_view user_id, DriveContext* out, std::string* err);
// The same on `db`, so that it can join an open transaction.
bool ReadDriveContext(SQLite::Database& db, std::string_view drive_id, std::string_view user_id, DriveContext* out,
                      std::string* err);
// True when the drive `drive_id` (decimal text) is one of the user
// `user_id`'s, for routes that write rows naming a drive without reading it.
// False as well when the ids are no numbers or the database fails (logged).
bool IsOwnDrive(SQLite::Database& db, std::string_view drive_id, std::string_view user_id);
// The drive by id alone, for background work that acts for the owner
// (transfers, rescans). Same failures.
bool ReadDriveContextById(SQLite::Database& db, int64_t drive_id, DriveContext* out, std::string* err);

// Opens the sealed secrets of a policy row in place: `accesskeysecret`, and
// on OneDrive policies the refresh token in `accesskeyid`. False with a text
// that names no secret when a sealed value does not open.
bool UnsealPloy(Ploy* ploy, std::string* err);
// Stores the OneDrive refresh token `token` of the policy `ploy_id` in its
// `accesskeyid`, sealed unless it already is (the empty text stays empty:
// the policy waits for a new consent), and `drive_resource`, when given, in
// its `oddriver` by the same statement. False with the database's text.
bool StoreRefreshToken(int64_t ploy_id, std::string_view token, const std::string* drive_resource, std::string* err);

}  // namespace karuv::storage
