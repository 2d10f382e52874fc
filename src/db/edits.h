// One edit at a time per drive (and per library). Every write that changes a
// drive's disk and catalogue together (tree edits, rescans, upload
// completions, saves, WebDAV writes, offline transfers, album writes) holds
// the drive's lock from its first read to its commit, so concurrent writers
// can never leave disk and catalogue apart. Those writes take it through
// catalogue::TreeEdit, which takes the lock before opening the write
// transaction, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace SQLite {
class Database;
}

namespace karuv::db {

enum class EditScope { kDrive, kLibrary };

// Holds the edit lock of one drive or library until destroyed (or
// Release()d). Blocks while another edit of the same drive runs.
class EditLock {
 public:
  struct Slot;
  EditLock(EditScope scope, int64_t id);
  ~EditLock();
  EditLock(EditLock&&) noexcept;
  EditLock& operator=(EditLock&&) noexcept;
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;

  void Release();

 private:
  std::shared_ptr<Slot> slot_;
  std::pair<EditScope, int64_t> key_{EditScope::kDrive, 0};
};

// Whether this thread holds the edit lock of the drive or library `id`;
// for the checks of what a caller must hold (core/check.h).
bool EditLockHeld(EditScope scope, int64_t id);

// `db` is inside a transaction that has not ended: a failed statement can
// end one (a full disk or memory, an interrupt), after which every row
// written in it is gone.
bool InTransaction(SQLite::Database& db);

// Counts the committed changes of a drive's rows (files and album). Caches
// of values derived from those rows (the used capacity) keep the generation
// they were computed at and are stale once it moved on.
uint64_t DriveGeneration(int64_t drive_id);
// Called after every committed write to a drive's rows.
void DriveChanged(int64_t drive_id);

}  // namespace karuv::db
