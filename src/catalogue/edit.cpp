/*
 * Changes a catalogue tree so that rows and disk move together. TreeEdit locks its drive or
 * libraries, holds one transaction and passes disk steps to DiskRenameLog, which journals them
 * first and remembers how to undo them. Commit makes the rows final and then calls Keep, which
 * does the removals and replacements that cannot be undone; a failed Commit, Abort or the
 * destructor calls Undo instead. Both end in Clear, which drops the lists and the journal's
 * entries. Copies across file systems bypass the journal and are tracked in copies_ and sources_.
 */
#include "catalogue/edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/test_halt.h"
#include "storage/kinds/local/local.h"
#include "storage/writes.h"

namespace karuv::catalogue {

// ---- The disk renames ----

namespace {

// Appends `entries` to the journal of the edit; false (logged) with the
// reason.
bool Journal(db::EditScope scope, int64_t id, const std::vector<JournalEntry>& entries, std::string* err,
             core::Flush* flush = nullptr) {
  std::string why;
  if (JournalAppendAll(scope, id, entries, &why, flush)) return true;
  // Kept for the caller, which tells a full disk from other failures by it.
  const int saved = errno;
  core::LogLine("写入编辑日志失败: " + why);
  *err = why;
  // Restored last, because logging and copying the text may change errno.
  errno = saved;
  return false;
}

}  // namespace

// Leaves the journal's flush pending in ahead_. The entries are remembered so that JournalOnce can
// recognise them and wait for that flush instead of writing them again; no disk step may rely on
// them before that wait.
bool DiskRenameLog::WriteAhead(const std::vector<JournalEntry>& entries, std::string* err) {
  if (!Journal(scope_, id_, entries, err, &ahead_)) return false;
  journaled_ = true;
  ahead_entries_ = entries;
  return true;
}

bool DiskRenameLog::JournalOnce(const std::vector<JournalEntry>& entries, std::string* err) {
  const auto ahead = [&](const JournalEntry& e) {
    return std::any_of(ahead_entries_.begin(), ahead_entries_.end(), [&](const JournalEntry& a) {
      return a.file_id == e.file_id && a.from == e.from && a.to == e.to && a.replace == e.replace;
    });
  };
  // One entry that was not written ahead is enough to journal the whole list anew: after {A,B}
  // ahead, {A} only waits, but {A,C} is appended in full.
  if (ahead_entries_.empty() || !std::all_of(entries.begin(), entries.end(), ahead)) {
    return Journal(scope_, id_, entries, err);
  }
  // The written-ahead entries serve one call; a later one journals its own entries again.
  ahead_entries_.clear();
  if (const int why = ahead_.Wait(); why != 0) {
    *err = core::OsErrorText("sync", "edit journal", why);
    errno = why;
    return false;
  }
  return true;
}

bool DiskRenameLog::Run(const JournalEntry& e, const std::function<bool(std::string*)>& step, std::string* err) {
  // Written down first, so that a kill between the rename and the commit is
  // settled at the next start.
  if (!JournalOnce({e}, err)) return false;
  journaled_ = true;
  core::HaltPoint("edit.journalled");
  if (!step(err)) return false;
  // Recorded only after the step succeeded, so Undo never reverses a rename that did not happen.
  renamed_.push_back({e.from, e.to, e.fresh});
  core::HaltPoint("edit.placed");
  return true;
}

// A step that fails is skipped and leaves 0 in `made`; false is returned only when the journal
// cannot be written. `replacement` is called just for entries marked replace, so it must be set
// when there are any.
bool DiskRenameLog::RunAll(const std::vector<JournalEntry>& entries, const std::function<bool(size_t)>& step,
                           std::vector<char>* made, std::string* err,
                           const std::function<Replacement(size_t)>& replacement) {
  made->assign(entries.size(), 0);
  if (entries.empty()) return true;
  if (!JournalOnce(entries, err)) return false;
  journaled_ = true;
  core::HaltPoint("edit.journalled");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!step(i)) continue;
    (*made)[i] = 1;
    if (entries[i].replace) {
      replacements_.push_back(replacement(i));
    } else {
      renamed_.push_back({entries[i].from, entries[i].to, entries[i].fresh});
    }
    core::HaltPoint("edit.placed");
  }
  return true;
}

// The new content is written before the commit by `fill`, while `place` waits for Keep, so the old
// content stays until the rows are final. `drop` discards the written content when filling or
// placing fails, or on Undo.
bool DiskRenameLog::ReplaceOnCommit(const JournalEntry& e, const std::function<bool(std::string*)>& fill,
                                    std::function<bool(std::string*)> place, std::function<void()> drop,
                                    std::string* err) {
  if (!Journal(scope_, id_, {e}, err)) return false;
  journaled_ = true;
  core::HaltPoint("edit.journalled");
  if (!fill(err)) {
    drop();
    return false;
  }
  replacements_.push_back({std::move(place), std::move(drop), nullptr});
  core::HaltPoint("edit.placed");
  return true;
}

// Nothing on the disk changes here; Keep removes the content after the commit.
bool DiskRenameLog::RemoveOnCommit(const std::vector<JournalEntry>& removals, std::string* err) {
  if (removals.empty()) return true;
  if (!Journal(scope_, id_, removals, err)) return false;
  journaled_ = true;
  core::HaltPoint("edit.journalled");
  for (const JournalEntry& e : removals) removals_.push_back(e.remove);
  return true;
}

bool DiskRenameLog::SetAside(const JournalEntry& e, const std::function<bool(std::string*)>& step, std::string* err) {
  if (!Journal(scope_, id_, {e}, err)) return false;
  journaled_ = true;
  core::HaltPoint("edit.journalled");
  if (!step(err)) return false;
  // Entered in both lists: Undo renames the content back, Keep deletes it under its new name.
  renamed_.push_back({e.from, e.remove, false});
  removals_.push_back(e.remove);
  core::HaltPoint("edit.placed");
  return true;
}

// Runs only after the commit, so a failure here is logged or reported by the result and nothing is
// rolled back.
bool DiskRenameLog::Keep() {
  core::HaltPoint("edit.committed");
  // Once the renames are durable the journal has nothing left to settle
  // but what the commit already says.
  const bool synced = WaitAll(&name_flushes_);
  names_synced_ = synced;
  bool all = true;
  for (const std::string& disk : removals_) {
    // The call stands before `&& all`, so one failed removal does not stop the others.
    all = RemoveContent(disk, [] { core::HaltPoint("edit.removed"); }) && all;
  }
  // The folders the replacements renamed in, each flushed once after them.
  core::FolderFlushes folders;
  bool every_folder = true;
  for (Replacement& r : replacements_) {
    std::string why;
    if (!r.place(&why)) {
      // The row tells the new content, the disk still holds the old one.
      core::LogLine("替换文件失败: " + why);
      r.drop();
      all = false;
      continue;
    }
    core::HaltPoint("edit.replaced");
    // A replacement without a folder to flush, such as those of ReplaceOnCommit, makes the
    // replacements count as not durable.
    if (!r.folder || !folders.Add(r.folder->get())) every_folder = false;
  }
  std::vector<core::Flush> replaced = folders.Take();
  const bool replacements_durable = every_folder && WaitAll(&replaced);
  // Without a flush of their own, renames leave the journal to be removed.
  const bool renames_durable = name_flushes_.empty() ? renamed_.empty() && !replacements_.empty() : synced;
  // The journal file may stay only if everything is known to be on disk; in the other cases it is
  // removed.
  Clear(all && renames_durable && removals_.empty() && replacements_durable);
  return all;
}

bool DiskRenameLog::WaitAll(std::vector<core::Flush>* flushes) {
  bool ok = true;
  for (core::Flush& f : *flushes) {
    if (const int e = f.Wait(); e != 0) {
      core::LogLine("同步目录失败: " + std::string(std::strerror(e)));
      ok = false;
    }
  }
  return ok;
}

void DiskRenameLog::Undo() {
  // Latest first, since a later rename may build on an earlier one: a to b, then b to c, goes back
  // as c to b, then b to a.
  for (auto it = renamed_.rbegin(); it != renamed_.rend(); ++it) {
    std::string why;
    // Fresh content had no earlier place, so it is deleted and not renamed back.
    if (it->fresh) {
      RemoveContent(it->to);
    } else if (!storage::local::RenameNoReplace(it->to, it->from, &why)) {
      core::LogLine("还原磁盘改名失败: " + why);
    }
  }
  for (Replacement& r : replacements_) r.drop();
  // Pending flushes are waited for before Clear touches the journal; their results no longer
  // matter.
  for (core::Flush& f : name_flushes_) f.Wait();
  ahead_.Wait();
  Clear();
}

void DiskRenameLog::Clear(bool keep_file) {
  renamed_.clear();
  removals_.clear();
  replacements_.clear();
  name_flushes_.clear();
  ahead_entries_.clear();
  // Removed, the journal's end is ordered after the disk changes before it.
  if (journaled_) JournalClear(scope_, id_, keep_file);
  journaled_ = false;
}

// ---- The edit ----

namespace {

// A fixed ascending order keeps two edits of the same libraries from waiting for each other's
// locks, and dropping duplicates keeps an edit from locking one id twice.
std::vector<int64_t> Sorted(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Whether `from` and the folder that would hold `to` lie on different file
// systems.
bool AcrossFileSystems(const std::string& from, const std::string& to) {
  struct stat a {};
  struct stat b {};
  const std::string parent = to.substr(0, to.rfind('/') == std::string::npos ? 0 : to.rfind('/'));
  // Looks at the parent of `to`, as `to` itself should not exist yet. If either cannot be read the
  // answer is false, and the plain rename then reports the error.
  if (::lstat(from.c_str(), &a) != 0) return false;
  if (::stat(parent.empty() ? "." : parent.c_str(), &b) != 0) return false;
  return a.st_dev != b.st_dev;
}

void RemoveQuietly(const std::string& path) {
  std::string why;
  if (!storage::local::RemoveAll(path, &why)) core::LogLine("删除文件失败: " + why);
}

}  // namespace

// The whole edit has one journal, under its smallest id: {7,3,7} becomes {3,7} and journals under
// 3.
TreeEdit::TreeEdit(SQLite::Database& db, const storage::DriveContext* ctx, db::EditScope scope,
                   std::vector<int64_t> ids, Start start)
    : db_(db),
      ctx_(ctx),
      scope_(scope),
      ids_(Sorted(std::move(ids))),
      renames_(scope, ids_.empty() ? 0 : ids_.front()) {
  locks_.reserve(ids_.size());
  for (int64_t id : ids_) locks_.emplace_back(scope_, id);
  // An edit that may change the disk or rows before its transaction first
  // makes the emptying of an earlier edit's journal durable.
  if (start == kLockOnly) SyncJournals();
  // Begun after all locks are held, so no transaction stays open while waiting for one.
  if (start == kBegin) txn_.emplace(db_);
}

void TreeEdit::SyncJournals() {
  for (int64_t id : ids_) JournalSync(scope_, id);
}

TreeEdit::TreeEdit(SQLite::Database& db, const storage::DriveContext& ctx, Start start)
    : TreeEdit(db, &ctx, db::EditScope::kDrive, {ctx.drive.id}, start) {}

TreeEdit::TreeEdit(SQLite::Database& db, const TreeScope& scope, Start start)
    : TreeEdit(db, nullptr, scope.edit, {scope.id}, start) {}

TreeEdit::TreeEdit(SQLite::Database& db, std::vector<int64_t> libids, Start start)
    : TreeEdit(db, nullptr, db::EditScope::kLibrary, std::move(libids), start) {}

TreeEdit::~TreeEdit() { Abort(); }

// Starts the transaction of a lock-only edit; calling it again keeps the one already there.
bool TreeEdit::Begin() {
  if (!txn_) txn_.emplace(db_);
  return txn_->ok();
}

bool TreeEdit::Logged(const storage::FileRow& row, std::string_view target_rel,
                      const std::function<bool(std::string*)>& step, std::string* err) {
  // Only the constructor that takes a DriveContext sets ctx_, so Rename, Move and MoveToTrash need
  // an edit made by it.
  KARUV_CHECK(ctx_ != nullptr, "a disk rename of an edit made without a drive context");
  const std::string owner = row.uid.empty() ? ctx_->user_id() : row.uid;
  std::optional<std::string> from = storage::local::ItemDiskPath(ctx_->policy_path(), owner, row.path);
  std::optional<std::string> to = storage::local::ItemDiskPath(ctx_->policy_path(), owner, target_rel);
  // Without a disk path for both ends there is no rename to journal, and the step's own result is
  // returned.
  if (!from || !to) return step(err);
  return renames_.Run({row.file_id, std::string(target_rel), *from, *to}, step, err);
}

bool TreeEdit::Rename(const storage::FileRow& row, std::string_view new_name, std::string* err) {
  // The journal's target is built here, apart from the storage call, so both must arrive at the
  // same name: "/a/b.txt" renamed to "c.txt" is "/a/c.txt".
  const std::string target = ParentOf(row.path) + "/" + std::string(new_name);
  return Logged(
      row, target, [&](std::string* e) { return storage::LocalRename(*ctx_, row, new_name, e); }, err);
}

bool TreeEdit::Move(const storage::FileRow& row, std::string_view target_folder_path, std::string_view final_name,
                    std::string* err) {
  const std::string target = std::string(target_folder_path) + "/" + std::string(final_name);
  return Logged(
      row, target, [&](std::string* e) { return storage::LocalMove(*ctx_, row, target_folder_path, final_name, e); },
      err);
}

bool TreeEdit::MoveToTrash(const storage::FileRow& row, std::string_view trash_name, std::string* err) {
  const std::string target = "/trash/" + std::string(trash_name);
  return Logged(
      row, target, [&](std::string* e) { return storage::LocalMoveToTrash(*ctx_, row, trash_name, e); }, err);
}

bool TreeEdit::MoveEntry(const std::string& file_id, const std::string& new_path, const std::string& from,
                         const std::string& to, bool across, std::string* err) {
  // A rename cannot cross file systems, so the tree is copied. The source stays until Commit, and
  // the copy is removed if the edit fails.
  if (across && AcrossFileSystems(from, to)) {
    if (!storage::local::CopyTreeExclusive(from, to, err)) return false;
    copies_.push_back(to);
    sources_.push_back(from);
    return true;
  }
  return renames_.Run(
      {file_id, new_path, from, to}, [&](std::string* e) { return storage::local::RenameNoReplace(from, to, e); }, err);
}

namespace {

// A temporary name in the target's own folder, so that the later rename stays on one file system
// and is a single step.
std::string Beside(const std::string& target) {
  const size_t slash = target.rfind('/');
  return (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + TempName();
}

}  // namespace

bool TreeEdit::SetAside(const std::string& file_id, const std::string& disk,
                        const std::function<bool(const std::string& temp, std::string*)>& step, std::string* err) {
  const std::string aside = Beside(disk);
  // Only the bare name is passed to `step`. Without a slash, npos + 1 is 0 and the whole text is
  // taken.
  const std::string temp = aside.substr(aside.rfind('/') + 1);
  return renames_.SetAside(
      JournalEntry::Aside(file_id, disk, aside), [&](std::string* e) { return step(temp, e); }, err);
}

bool TreeEdit::SetDriveFolderAside(const std::string& folder, const std::string& aside, bool keep, std::string* err) {
  // A kept folder is a plain rename that Commit leaves alone; otherwise the entry names `aside` as
  // content to remove after the commit.
  JournalEntry e = keep ? JournalEntry{"", "", folder, aside} : JournalEntry::Aside("", folder, aside);
  // Marks the entry as one settled by the drive's record, as it has no file id.
  e.drive = true;
  const auto step = [&](std::string* why) { return storage::local::RenameNoReplace(folder, aside, why); };
  return keep ? renames_.Run(e, step, err) : renames_.SetAside(e, step, err);
}

bool TreeEdit::PlaceWritten(const std::string& file_id, const std::string& path, const std::string& target,
                            const std::function<bool(const std::string& temp, std::string*)>& fill, std::string* err,
                            bool replace) {
  const std::string temp = Beside(target);
  return renames_.Run(
      JournalEntry::Fresh(file_id, path, temp, target),
      [&](std::string* e) {
        // Both failure paths unlink the temporary, because Run records only a finished step and
        // Undo would not find it.
        if (!fill(temp, e)) {
          ::unlink(temp.c_str());
          return false;
        }
        if (replace ? ::rename(temp.c_str(), target.c_str()) == 0 : storage::local::RenameNoReplace(temp, target, e)) {
          return true;
        }
        // RenameNoReplace has written its own reason; the plain rename leaves only errno, read
        // before unlink can change it.
        if (replace) *e = core::OsErrorText("rename", target, errno);
        ::unlink(temp.c_str());
        return false;
      },
      err);
}

bool TreeEdit::ReplaceContent(const std::string& file_id, const std::string& target, const std::string& hash,
                              int64_t size, const std::function<bool(const std::string& temp, std::string*)>& fill,
                              std::string* err) {
  const std::string temp = Beside(target);
  return renames_.ReplaceOnCommit(
      JournalEntry::Replace(file_id, temp, target, hash, size), [&](std::string* e) { return fill(temp, e); },
      [temp, target](std::string* e) {
        if (::rename(temp.c_str(), target.c_str()) == 0) return true;
        *e = core::OsErrorText("rename", target, errno);
        return false;
      },
      [temp] { ::unlink(temp.c_str()); }, err);
}

bool TreeEdit::Commit(std::string* err) {
  // An edit ends once: a second Commit, or one after Abort, returns false and does nothing.
  if (done_) return false;
  done_ = true;
  // Comes before the transaction is committed, so that an edit begun with kBegin, which skipped
  // this at its start, also has the earlier journals settled on disk first.
  SyncJournals();
  if (!Begin() || !txn_->Commit(err)) {
    // The disk is put back while the locks are still held, so no other edit sees it half undone.
    renames_.Undo();
    RemoveCopies();
    Unlock();
    return false;
  }
  removed_all_ = renames_.Keep();
  // The sources of copies go after the reply: each is first renamed aside in
  // its own folder (one step, no catalogue row names it), so nothing that
  // takes its old name meanwhile is touched. The aside bears a temporary's
  // name, so a rescan after a kill here never takes it for an item.
  for (const std::string& src : sources_) {
    const std::string aside = src.substr(0, src.rfind('/') + 1) + TempName();
    std::string why;
    if (!storage::local::RenameNoReplace(src, aside, &why)) {
      // Removed at once, not in the background: the source still bears its real name, which is
      // protected only until Unlock.
      RemoveQuietly(src);
      continue;
    }
    core::HaltPoint("edit.aside");
    storage::RunInBackground([aside] { RemoveQuietly(aside); });
  }
  // These steps run under the locks; the after_ tasks are started in the background once the locks
  // are gone.
  for (std::function<void()>& step : on_commit_) step();
  on_commit_.clear();
  Unlock();
  for (std::function<void()>& task : after_) storage::RunInBackground(std::move(task));
  after_.clear();
  return true;
}

void TreeEdit::Abort() {
  // Makes the destructor harmless after Commit or an earlier Abort.
  if (done_) return;
  done_ = true;
  std::string why;
  if (txn_ && txn_->ok() && !txn_->Rollback(&why)) core::LogLine("撤销失败: " + why);
  // Follows the rollback and clears the journal as its last act, so a kill in between leaves the
  // entries for the next start.
  renames_.Undo();
  RemoveCopies();
  // Whatever ran under the lock before the rollback may have changed the
  // drive's content already.
  Unlock();
  on_commit_.clear();
  after_.clear();
}

void TreeEdit::Unlock() {
  // An edit that only held its lock, with neither a transaction nor changed_ set, reports no
  // change. The report precedes the release, so the next holder of the lock comes after it.
  if (scope_ == db::EditScope::kDrive && (txn_ || changed_)) {
    for (int64_t drive : ids_) db::DriveChanged(drive);
  }
  locks_.clear();
}

// Reached only when the edit fails; after a successful commit the copies are the real content, and
// done_ keeps Abort away from them.
void TreeEdit::RemoveCopies() {
  for (const std::string& c : copies_) RemoveQuietly(c);
  copies_.clear();
}

}  // namespace karuv::catalogue
