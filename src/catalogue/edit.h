// The edit of a drive's or a library's tree: every write that changes the
// disk and the catalogue rows together holds one `TreeEdit` from its first
// checked read to its commit. The drive tree edits, the trash, saves,
// upload completions, the editor, offline transfers, the library routes,
// WebDAV, the album's writes, the rescans and the deletion of drives all
// take it; no other code takes an edit lock (db/edits.h) or opens the write
// transaction of such a write.
//
// What it holds: the edit lock of the drive, or the locks of one or more
// libraries in id order; `BEGIN IMMEDIATE`, at once or (kLockOnly) when
// Begin() asks; the disk renames and moves it makes, each written to the
// edit journal before it is made and undone newest first unless the edit
// commits; the removals of content whose rows it deletes, made once it has
// committed; the work that follows the commit; and the drive's change mark.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/edit_journal.h"
#include "catalogue/edits_common.h"
#include "core/check.h"
#include "core/files.h"
#include "core/flush.h"
#include "db/database.h"
#include "db/edits.h"
#include "storage/drive_context.h"

namespace karuv::catalogue {

// The disk renames of one open edit of a drive or library: each is written
// to the edit journal before it is made, and they are undone in reverse
// order unless the edit commits. Removals of content whose rows the edit
// deletes are journaled before the commit and made after it, so that a
// kill in between leaves no row without its content.
class DiskRenameLog {
 public:
  DiskRenameLog(db::EditScope scope, int64_t id) : scope_(scope), id_(id) {}
  DiskRenameLog(const DiskRenameLog&) = delete;
  DiskRenameLog& operator=(const DiskRenameLog&) = delete;
  // Journals `e` (the row e.file_id has path e.path once committed), then
  // runs `step`, which renames e.from to e.to. False when either fails.
  bool Run(const JournalEntry& e, const std::function<bool(std::string*)>& step, std::string* err);
  // Journals `entries` in one write with its flush under way while the
  // caller does other work under the lock; the Run() or RunAll() of those
  // entries waits for the flush in place of journalling them. Only for
  // entries that such a run follows or that undo to nothing (a fresh entry
  // whose target is free and whose `from` is named, a replacement's
  // temporary).
  bool WriteAhead(const std::vector<JournalEntry>& entries, std::string* err);
  // What a replace entry leaves to the edit's end: `place` puts e.from over
  // e.to once committed, `drop` removes e.from otherwise. With the folder
  // that `place` renames in, Keep() flushes it after the renames, so that
  // the journal can be emptied in place rather than removed.
  struct Replacement {
    std::function<bool(std::string*)> place;
    std::function<void()> drop;
    std::shared_ptr<core::Fd> folder;
  };
  // Journals all of `entries` in one write, then runs `step(i)` for each,
  // which renames entries[i].from to entries[i].to, or, for a replace
  // entry, writes its new content whole to entries[i].from, whose steps
  // `replacement(i)` then gives (a failed step leaves no temporary);
  // (*made)[i] tells which did. False (and no step run) when the journal
  // cannot be written.
  bool RunAll(const std::vector<JournalEntry>& entries, const std::function<bool(size_t)>& step,
              std::vector<char>* made, std::string* err, const std::function<Replacement(size_t)>& replacement = {});
  // Journals removals (JournalEntry::Removal) that Keep() makes; false with
  // the reason when the journal cannot be written.
  bool RemoveOnCommit(const std::vector<JournalEntry>& removals, std::string* err);
  // Journals the entry `e` (JournalEntry::Aside), then runs `step`, which
  // renames e.from to e.remove; Keep() removes that, Undo() moves it back.
  bool SetAside(const JournalEntry& e, const std::function<bool(std::string*)>& step, std::string* err);
  // Journals the replace entry `e` (JournalEntry::Replace), then runs
  // `fill`, which writes the new content whole and flushed to e.from; Keep()
  // runs `place` (e.from over e.to), Undo() `drop`. False when the journal
  // or `fill` failed (`drop` has run then).
  bool ReplaceOnCommit(const JournalEntry& e, const std::function<bool(std::string*)>& fill,
                       std::function<bool(std::string*)> place, std::function<void()> drop, std::string* err);
  // The edit committed: the renames stay, the removals and replacements
  // are made and the journal goes. It is emptied without being removed
  // when every rename and replacement is known durable (SyncingNames, a
  // replacement's folder) and nothing was removed. False when a removal or
  // replacement failed (it is logged).
  bool Keep();
  // Moves every rename back, newest first, and removes what fresh entries
  // placed; the removals are dropped, the replacements' temporaries go.
  void Undo();
  // A flush, started by the caller once its renames were made, of a folder
  // they named entries in. When every rename is covered, Keep() waits for
  // them and, all done and nothing removed after the commit, empties the
  // journal without removing it.
  void SyncingNames(core::Flush flush) { name_flushes_.push_back(std::move(flush)); }
  // After Keep(): false when a flush passed to SyncingNames failed.
  bool names_synced() const { return names_synced_; }

 private:
  struct Renamed {
    std::string from;  // disk
    std::string to;
    bool fresh;
  };
  // Journals `entries`, or, when all were written ahead, waits for that
  // write's flush; false with the reason (errno kept).
  bool JournalOnce(const std::vector<JournalEntry>& entries, std::string* err);
  // Waits for each of `flushes`; false (logged) when one failed.
  static bool WaitAll(std::vector<core::Flush>* flushes);
  void Clear(bool keep_file = false);
  db::EditScope scope_;
  int64_t id_;
  bool journaled_ = false;
  std::vector<core::Flush> name_flushes_;
  bool names_synced_ = true;
  core::Flush ahead_;
  std::vector<JournalEntry> ahead_entries_;
  std::vector<Renamed> renamed_;
  std::vector<std::string> removals_;  // disk
  std::vector<Replacement> replacements_;
};

// One edit of a drive or of one or more libraries. Make it before the first
// read that the edit checks, so the reads, the disk changes and the commit
// are one step; the lock is taken before the write transaction begins,
// never the other way round.
//
// With `kLockOnly` the write transaction waits for Begin(): edits that read
// or check at length before they write (delete for good, new items, a
// WebDAV copy) do that under the lock alone. An edit that never begins
// writes, if at all, in statements of their own (the rescans).
class TreeEdit {
 public:
  enum Start { kBegin, kLockOnly };
  // An edit of the drive of `ctx`, whose disk Rename, Move, MoveToTrash and
  // Logged reach. `ctx` outlives the edit.
  TreeEdit(SQLite::Database& db, const storage::DriveContext& ctx, Start start = kBegin);
  // An edit of the one drive or library `scope` names (DriveScope,
  // LibraryScope).
  TreeEdit(SQLite::Database& db, const TreeScope& scope, Start start = kBegin);
  // One edit of the libraries `libids` (repeats count once): their locks
  // in id order; the journal is the lowest id's.
  TreeEdit(SQLite::Database& db, std::vector<int64_t> libids, Start start = kBegin);
  ~TreeEdit();
  TreeEdit(const TreeEdit&) = delete;
  TreeEdit& operator=(const TreeEdit&) = delete;

  // False when the write transaction could not begin.
  bool ok() const { return !txn_ || txn_->ok(); }
  // Why BEGIN failed; "" while it did not.
  std::string begin_error() const { return txn_ ? txn_->begin_error() : std::string(); }
  // Opens the write transaction of a kLockOnly edit; false when BEGIN failed.
  bool Begin();
  // The write transaction is open: a failed statement may have ended it,
  // after which every row written before it is gone.
  bool InTransaction() { return txn_ && txn_->ok() && db::InTransaction(db_); }
  SQLite::Database& db() { return db_; }
  // The drive's context; only for an edit made with one.
  const storage::DriveContext& ctx() const {
    KARUV_CHECK(ctx_ != nullptr, "the drive context of an edit made without one");
    return *ctx_;
  }

  // storage::LocalRename / LocalMove / LocalMoveToTrash, logged for undo.
  // `row.uid` empty means the drive's owner. Edits made with a drive
  // context only.
  bool Rename(const storage::FileRow& row, std::string_view new_name, std::string* err);
  bool Move(const storage::FileRow& row, std::string_view target_folder_path, std::string_view final_name,
            std::string* err);
  bool MoveToTrash(const storage::FileRow& row, std::string_view trash_name, std::string* err);
  // A local rename the caller makes in `step` (row.path to `target_rel`),
  // journaled and undone like those above.
  bool Logged(const storage::FileRow& row, std::string_view target_rel, const std::function<bool(std::string*)>& step,
              std::string* err);
  // The content of a new row put in place by `step`, which renames e.from
  // to e.to: logged and journalled like the renames above, so that it goes
  // back unless the row e.file_id commits with e.path.
  bool PlaceNew(const JournalEntry& e, const std::function<bool(std::string*)>& step, std::string* err) {
    return renames_.Run(e, step, err);
  }
  // Journals the entries of a PlaceNew or PlaceAll to come, their flush
  // overlapping the work before it (DiskRenameLog::WriteAhead).
  bool JournalAhead(const std::vector<JournalEntry>& entries, std::string* err) {
    return renames_.WriteAhead(entries, err);
  }
  // The content of several rows, of writes committed together: all
  // journalled in one write and flush (entries the caller marks `own`, so
  // that each is settled by its own row, since any may drop out), then
  // placed by `step(i)`: a new row's named at once, new content of a row
  // written to its temporary and put over the file after the commit
  // (`replacement(i)`, as DiskRenameLog::RunAll says); (*placed)[i] tells
  // which were. A new row whose step failed is dropped by the caller
  // before the commit. False when the journal cannot be written.
  bool PlaceAll(const std::vector<JournalEntry>& entries, const std::function<bool(size_t)>& step,
                std::vector<char>* placed, std::string* err,
                const std::function<DiskRenameLog::Replacement(size_t)>& replacement = {}) {
    return renames_.RunAll(entries, step, placed, err, replacement);
  }
  // New content of a new row e.file_id (committing at e.path) at the disk
  // path `target`: `fill` writes it to a temporary beside the target (its
  // path given), which is renamed to the target; both are journalled
  // first, so that a kill at any moment leaves the content at its name
  // with its row, or nothing at all. A file at the target that no row
  // names is replaced, unless `replace` is false (the edit fails then).
  // False with the reason; nothing stays then.
  bool PlaceWritten(const std::string& file_id, const std::string& path, const std::string& target,
                    const std::function<bool(const std::string& temp, std::string*)>& fill, std::string* err,
                    bool replace = true);
  // New content of the file row `file_id` at the disk path `target`, which
  // the edit's commit gives content hash `hash` and `size`: `fill` writes
  // it whole and flushed to a temporary beside the target (its path
  // given), renamed over the target only once the edit has committed. A
  // kill at any moment leaves the old content with the old row or the new
  // with the new; an edit that does not commit leaves the file untouched.
  bool ReplaceContent(const std::string& file_id, const std::string& target, const std::string& hash, int64_t size,
                      const std::function<bool(const std::string& temp, std::string*)>& fill, std::string* err);
  // The same with the temporary's disk path `temp` (for settling) and the
  // steps given: `fill` writes it, `place` renames it over the target,
  // `drop` removes it.
  bool ReplaceOnCommit(const JournalEntry& e, const std::function<bool(std::string*)>& fill,
                       std::function<bool(std::string*)> place, std::function<void()> drop, std::string* err) {
    return renames_.ReplaceOnCommit(e, fill, std::move(place), std::move(drop), err);
  }
  // Moves the disk entry `from` to the free place `to` (never replacing or
  // nesting into what is there), journaled and undone like the renames
  // above. `file_id` and `new_path` name the row as the commit leaves it.
  // With `across` a move between file systems becomes a copy, removed when
  // the edit does not commit; its source goes once it has.
  bool MoveEntry(const std::string& file_id, const std::string& new_path, const std::string& from,
                 const std::string& to, bool across, std::string* err);

  // Makes the edit's renames durable by `flush` (DiskRenameLog::SyncingNames).
  void SyncingNames(core::Flush flush) { renames_.SyncingNames(std::move(flush)); }
  // After Commit(): false when such a flush failed.
  bool names_synced() const { return renames_.names_synced(); }

  // Content of rows this edit deletes, removed once it has committed
  // (DiskRenameLog::RemoveOnCommit).
  bool RemoveOnCommit(const std::vector<JournalEntry>& removals, std::string* err) {
    return renames_.RemoveOnCommit(removals, err);
  }
  // The disk entry `disk` of the row `file_id`, which the edit deletes with
  // the rows below it, set aside so that its name is free for what takes
  // its place: `step` renames it to the temporary beside it whose name it
  // is given. It is removed once the edit has committed and put back
  // unless it does, journalled so that a kill at any moment leaves it with
  // its rows or gone with them.
  bool SetAside(const std::string& file_id, const std::string& disk,
                const std::function<bool(const std::string& temp, std::string*)>& step, std::string* err);
  // The folder `folder` of the drive that this edit deletes (its record
  // with it) moved to `aside`, removed once committed unless `keep`, put
  // back unless the edit commits.
  bool SetDriveFolderAside(const std::string& folder, const std::string& aside, bool keep, std::string* err);
  // False when a removal made by the commit failed.
  bool removed_all() const { return removed_all_; }
  // Work of the request that follows the commit before the drive's next
  // edit may begin (deletions in a cloud service); dropped when the edit
  // does not commit.
  void OnCommit(std::function<void()> step) { on_commit_.push_back(std::move(step)); }
  // Work started on the background workers once committed and unlocked.
  void AfterCommit(std::function<void()> task) { after_.push_back(std::move(task)); }
  // The edit wrote the drive's rows in statements of their own (outside a
  // transaction): the drive counts as changed when the edit ends.
  void MarkChanged() { changed_ = true; }

  // Commits, makes the removals, lets the sources of copies go and runs the
  // OnCommit work, marks the drive changed, lets the next edit in, then
  // starts the after-commit work. A failed commit is rolled back
  // ("提交事务失败", "撤销失败"), the disk changes are undone and the locks
  // released.
  bool Commit(std::string* err);
  // Rolls back, undoes the disk changes and removes the copies, marks the
  // drive changed (as Unlock() says) and lets the next edit in; also done
  // when destroyed uncommitted.
  void Abort();

 private:
  TreeEdit(SQLite::Database& db, const storage::DriveContext* ctx, db::EditScope scope, std::vector<int64_t> ids,
           Start start);
  // The end, either way: the drive's change mark (once a transaction began
  // or MarkChanged() was called; the rows of a library are no drive's),
  // then the locks go.
  void Unlock();
  // JournalSync of each journal the edit could write.
  void SyncJournals();
  void RemoveCopies();

  SQLite::Database& db_;
  const storage::DriveContext* ctx_;
  db::EditScope scope_;
  std::vector<int64_t> ids_;  // the drive, or the libraries in id order
  std::vector<db::EditLock> locks_;
  std::optional<db::WriteTxn> txn_;
  DiskRenameLog renames_;
  bool done_ = false;
  bool changed_ = false;
  bool removed_all_ = true;
  std::vector<std::function<void()>> on_commit_;
  std::vector<std::function<void()>> after_;
  std::vector<std::string> copies_;   // made by moves across file systems
  std::vector<std::string> sources_;  // theirs, removed once committed
};

}  // namespace karuv::catalogue
