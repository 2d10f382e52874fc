/*
 * Moves a drive's folder aside and deletes its records within one TreeEdit; a return before the
 * commit leaves the undoing to the edit's destructor.
 */
#include "catalogue/drive_removal.h"

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "core/files.h"

namespace karuv::catalogue {

DriveRemoval RemoveDrive(SQLite::Database& db, int64_t uid, int64_t drive_id, const DriveFolder& folder,
                         const std::function<bool()>& records, std::string* err) {
  TreeEdit edit(db, DriveScope(uid, drive_id));
  if (!edit.ok()) {
    *err = edit.begin_error();
    return DriveRemoval::kNoTransaction;
  }
  if (!folder.folder.empty()) {
    // False with a reason in *err is a failed check; without one the folder is absent and only the
    // records go.
    if (core::ExistsChecked(folder.folder, err)) {
      if (!edit.SetDriveFolderAside(folder.folder, folder.aside, folder.keep, err)) return DriveRemoval::kFolder;
    } else if (!err->empty()) {
      return DriveRemoval::kFolder;
    }
  }
  if (!records()) return DriveRemoval::kRecords;
  if (!edit.Commit(err)) return DriveRemoval::kCommit;
  return DriveRemoval::kDone;
}

}  // namespace karuv::catalogue
