// The local-disk rescan: brings the catalogue rows of local drives in line
// with the folders and files on the disk. It adds rows for entries that have
// none and removes the rows of entries that are gone; it never changes an
// existing row, never touches the disk and never looks into the trash.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/edits.h"

#include "http/request.h"

namespace karuv::catalogue {

// GET /api/set/saomiaofile[?uid=N]: without uid the whole rescan runs inside
// the request; with uid that user's local drives are walked in the
// background and the reply comes at once.
http::Reply SaomiaoFile(http::Request& req);

// The scheduled job: every local drive of every user, one after the other.
void RescanLocalDrives();

// Walks one folder of a local drive and everything below it, all values
// decimal or catalogue texts: `pp` is the folder's catalogue path + "/"
// ("/" at the top of the drive), `pfileid` its file_id ("root" at the top);
// the folder read is bpath + "/" + uid + pp. Call it after putting content
// into a folder of a local drive to catalogue that content.
// True when the walk of this folder ended with its removal of vanished rows;
// false when it stopped early (rows written before stay), and at once,
// doing nothing, while another walk of the same drive is running.
bool GetAllFiles(const std::string& driveid, const std::string& uid, const std::string& bpath, const std::string& pp,
                 const std::string& pfileid);

// Walks a library folder (library path `root`) and everything below it into
// karuv_libfiles rows of library `libid`, by the rules of the drive walk:
// no link followed, every folder named "trash" left out, one walk per
// library at a time, each entry under the library's edit lock. Rows made
// here have uid 0, and a row of a folder named "trash" counts as vanished.
bool WalkLibrary(int64_t libid, const std::string& root);

// The claim of one drive (or library) for one walk, process-wide: two walks
// of a drive would each add a row for the same new entry. Released when
// destroyed.
class DriveWalkSlot {
 public:
  explicit DriveWalkSlot(int64_t drive_id) : DriveWalkSlot(db::EditScope::kDrive, drive_id) {}
  DriveWalkSlot(db::EditScope scope, int64_t id);
  ~DriveWalkSlot();
  DriveWalkSlot(const DriveWalkSlot&) = delete;
  DriveWalkSlot& operator=(const DriveWalkSlot&) = delete;
  // False when another walk holds the drive.
  bool held() const { return held_; }

 private:
  std::pair<db::EditScope, int64_t> key_;
  bool held_;
};

}  // namespace karuv::catalogue
