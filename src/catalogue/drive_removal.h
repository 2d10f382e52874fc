// The deletion of a drive with its catalogue: one edit of the drive (its
// lock and one transaction) in which the drive's folder on the server's disk
// is moved out of the way and the caller deletes the drive's rows and
// records; once that has committed the folder goes, or stays under its new
// name as a backup. The edit's journal is told by the drive's record: a
// kill before the commit puts the folder back at the next start, one after
// it has that start finish the removal.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <string>

namespace karuv::catalogue {

struct DriveFolder {
  std::string folder;  // the drive's folder on the server's disk; "" for none
  std::string aside;   // its name while the deletion runs
  bool keep = false;   // it stays there as a backup
};

enum class DriveRemoval { kDone, kNoTransaction, kFolder, kRecords, kCommit };

// Deletes the drive `drive_id` of user `uid`: `records` deletes its rows and
// records in the edit's transaction (false: the edit is undone). A folder
// that is not there is no failure. kDone, or the step that failed, with the
// reason in *err (the caller's own for kRecords).
DriveRemoval RemoveDrive(SQLite::Database& db, int64_t uid, int64_t drive_id, const DriveFolder& folder,
                         const std::function<bool()>& records, std::string* err);

}  // namespace karuv::catalogue
