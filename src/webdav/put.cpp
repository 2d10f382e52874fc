// The WebDAV PUT (declared in sync.h): its body staged and flushed outside
// the drive's lock, then committed in the drive's turn with every PUT of the
// drive that queued meanwhile, by one road whether it commits alone or with
// others.
#include "webdav/sync.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/items.h"
#include "catalogue/rows.h"
#include "core/files.h"
#include "core/flush.h"
#include "core/hash.h"
#include "core/ids.h"
#include "db/database.h"
#include "db/failures.h"
#include "http/server.h"
#include "storage/drive_context.h"
#include "webdav/props.h"
#include "webdav/rows.h"

namespace karuv::webdav {

namespace {

// The new content of a PUT, ready to take the target's name and never seen
// in the user's folder before it is the target itself: a file of the
// server's spool folder, moved into place by a rename, or, when the mount
// lies on another file system, an unnamed file in the target's folder. A
// crash leaves at most a spool file, which the next start removes.
struct Staged {
  std::string spool;  // the spool file's path, or empty
  core::Fd fd;        // open on the content
  std::string hash;
  FileInfo info;
  // Its flush, under way while the PUT waits for its turn and journals.
  core::Flush flush;

  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (!spool.empty()) ::unlink(spool.c_str());
  }
};

// The server's spool folder (http::ServerOptions::spool_dir), where a
// spooled body already lies.
std::string SpoolDir(const http::Request& req) {
  if (req.body_file.empty()) return "tmp";
  const size_t slash = req.body_file.rfind('/');
  return slash == std::string::npos ? "." : req.body_file.substr(0, slash);
}

// The body staged for the open folder `folder`, hashed; false with *err.
bool Stage(const http::Request& req, int folder, Staged* out, std::string* err) {
  const std::string dir = SpoolDir(req);
  if (req.body_file.empty()) {
    out->fd.reset(http::TakeSpoolFile(dir, &out->spool));
    if (out->fd.get() < 0 || !core::WriteAllFd(out->fd.get(), req.body)) {
      *err = core::OsErrorText("write", dir, errno);
      return false;
    }
    out->hash = core::Sha1s(req.body);
  } else {
    if (!http::LinkIntoSpool(dir, req.body_file, &out->spool)) {
      *err = core::OsErrorText("link", req.body_file, errno);
      return false;
    }
    out->fd.reset(::open(out->spool.c_str(), O_RDONLY | O_CLOEXEC));
    if (out->fd.get() < 0 || !core::GetSha1Fd(out->fd.get(), out->spool, &out->hash, err)) return false;
  }
  struct stat spool {};
  struct stat target {};
  if (::fstat(out->fd.get(), &spool) != 0 || ::fstat(folder, &target) != 0) {
    *err = core::OsErrorText("stat", dir, errno);
    return false;
  }
  if (spool.st_dev != target.st_dev) {
    core::Fd copy(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (copy.get() < 0 || ::lseek(out->fd.get(), 0, SEEK_SET) != 0 || !CopyFd(out->fd.get(), copy.get())) {
      *err = core::OsErrorText("copy", req.path, errno);
      return false;
    }
    ::unlink(out->spool.c_str());
    out->spool.clear();
    out->fd.reset(copy.release());
  }
  // Spool files are private to the server; the file takes a stored file's mode.
  if (::fchmod(out->fd.get(), 0644) != 0 || StatFd(out->fd.get(), req.path, &out->info) != 0) {
    *err = core::OsErrorText("stat", req.path, errno);
    return false;
  }
  return true;
}

// Gives the staged content the new name `leaf` of the open folder `folder`,
// never replacing what is there; 0 or errno.
int Publish(Staged* staged, int folder, const std::string& leaf) {
  // Flushed before it takes any name in the user's folder.
  if (const int e = staged->flush.Wait(); e != 0) return e;
  if (!staged->spool.empty()) {
    if (::renameat2(AT_FDCWD, staged->spool.c_str(), folder, leaf.c_str(), RENAME_NOREPLACE) != 0) return errno;
    staged->spool.clear();
    return 0;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(staged->fd.get());
  return ::linkat(AT_FDCWD, self.c_str(), folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// What a PUT finds at `leaf` of `folder`: nothing (*was_new), a file it
// replaces, or a refusal: 405 for a folder, 409 for a link, which is never
// replaced.
int Target(int folder, const std::string& leaf, bool* was_new) {
  struct stat st {};
  *was_new = ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  if (*was_new) return errno == ENOENT ? 0 : 500;
  return S_ISDIR(st.st_mode) ? 405 : S_ISLNK(st.st_mode) ? 409 : 0;
}

// Why a placing failed before its rename: the journal's write, whose errno
// tells a full disk; EIO for anything else.
int Unplaced(int errnum) { return errnum == ENOSPC || errnum == EDQUOT ? errnum : EIO; }

// A staged PUT waiting for its turn to be recorded and named; the writer
// that commits it fills in the status (0 for done) and whether it was new.
struct PutJob {
  PutJob(const Webdav& d, const Dir& f, const std::string& i, Staged* s) : dav(d), fs(f), item(i), staged(s) {}
  const Webdav& dav;
  const Dir& fs;
  const std::string& item;
  Staged* staged;
  std::string path;                 // catalogue
  std::optional<std::string> disk;  // the target on disk
  std::string file_id;
  int status = -1;  // not yet committed
  bool was_new = false;
  bool done = false;
};

// A PUT of a group as its edit finds it under the drive's lock. The folder
// is reached anew there, so the file goes where its row says even when the
// folder moved meanwhile; the journal's steps keep it open.
struct Ready {
  explicit Ready(PutJob* j) : job(j) {}
  PutJob* job;
  std::shared_ptr<core::Fd> folder = std::make_shared<core::Fd>();
  std::string leaf;
  std::string temp;  // over a file: the temporary beside it
  bool has_parent = false;
  bool has_row = false;   // a row holds its name already
  bool recorded = false;  // a new file's row is written
  int64_t row = 0;        // that row when inserted, dropped again when the naming fails
  bool replace() const { return !job->was_new; }
};

// 0 when the PUT can be committed: its folder and target reached, its row's
// parent looked up. Else the status to answer, with *err.
int Prepare(SQLite::Database& db, Ready* r, std::string* err) {
  PutJob* job = r->job;
  if (!job->disk || job->file_id.empty()) {
    *err = "no disk path or file id";
    return 500;
  }
  if (job->fs.OpenParent(job->item, r->folder.get(), &r->leaf) != 0) {
    *err = "the folder is gone";
    return 500;
  }
  if (const int status = Target(r->folder->get(), r->leaf, &job->was_new); status != 0) {
    *err = "the target changed";
    return status;
  }
  if (r->replace()) r->temp = catalogue::TempName();
  catalogue::ParentFolder parent;
  r->has_parent = ResolveParent(db, job->dav, ParentPath(job->path), &parent);
  r->has_row = r->has_parent && RowByName(db, job->dav, r->leaf, parent).has_value();
  return 0;
}

// Whether the PUT may commit beside others: its entry settles by its own
// row, and it drops out alone when it fails. New content over a file is
// recorded only once whole beside it, so it always may; a new file may
// when no row holds its name and it is named from a spool file. A spool on
// another file system leaves nothing to tell a failed naming from a file
// that took the name meanwhile, and a stale row at the name can only go
// back with the whole transaction: such a PUT commits in a group of its
// own.
bool Shares(const Ready& r) { return r.replace() || (!r.job->staged->spool.empty() && r.has_parent && !r.has_row); }

catalogue::JournalEntry EntryOf(const Ready& r) {
  const PutJob& job = *r.job;
  if (!r.replace()) return catalogue::JournalEntry::Fresh(job.file_id, job.path, job.staged->spool, *job.disk);
  const std::string temp_disk = job.disk->substr(0, job.disk->rfind('/') + 1) + r.temp;
  return catalogue::JournalEntry::Replace(job.file_id, temp_disk, *job.disk, job.staged->hash, job.staged->info.size);
}

// The folders that took the names of the new files of `ready` made durable
// while the edit commits, each once.
void SyncFolders(catalogue::TreeEdit& edit, const std::vector<Ready>& ready, const std::vector<char>& placed) {
  core::FolderFlushes folders;
  for (size_t i = 0; i < ready.size(); ++i) {
    if (placed[i] && !ready[i].replace()) folders.Add(ready[i].folder->get());
  }
  for (core::Flush& f : folders.Take()) edit.SyncingNames(std::move(f));
}

void Fail(PutJob* job, int status, const std::string& err) {
  job->status = status;
  LogFailure("PUT", job->item, err);
}

// PUTs of one drive in one edit: their entries journalled in one write,
// flushed while each is weighed and a new file's row written; then each is
// given its name, a new file at once, new content over a file as a
// temporary beside it (its row written then) that takes the name after the
// commit; and all commit in one transaction. Each that fails drops out
// alone.
class Group {
 public:
  Group(SQLite::Database& db, const Webdav& dav) : dav_(dav), edit_(db, Scope(dav)), db_(edit_.db()) {}

  // Takes the PUTs of `jobs` that can commit here; those that may not
  // commit beside others (Shares) go into *later.
  void Gather(const std::vector<PutJob*>& jobs, std::vector<PutJob*>* later);
  void Weigh();
  void Name();
  void Commit();

 private:
  void FailAll(int status) {
    for (Ready& r : ready_) Fail(r.job, status, err_);
    ready_.clear();
  }
  bool Replaced(size_t i);
  catalogue::DiskRenameLog::Replacement Steps(const Ready& r) const;

  const Webdav& dav_;
  catalogue::TreeEdit edit_;
  SQLite::Database& db_;
  std::string err_;
  std::vector<Ready> ready_;
  std::vector<catalogue::JournalEntry> entries_;  // of ready_, one each
  std::vector<char> placed_;
  std::vector<int> why_;  // the errno of each naming
  // A failure ended the transaction: every row written before it is gone.
  bool broken_ = false;
};

void Group::Gather(const std::vector<PutJob*>& jobs, std::vector<PutJob*>* later) {
  if (!edit_.ok() && jobs.size() > 1) {
    // Each tries again in an edit of its own.
    later->insert(later->end(), jobs.begin(), jobs.end());
    return;
  }
  if (!edit_.ok()) {
    Fail(jobs.front(), RoomOr(0, 500), edit_.begin_error());
    return;
  }
  std::set<std::string> names;  // a second PUT of a name waits for the first's commit
  for (PutJob* job : jobs) {
    Ready r(job);
    db::ForgetFailure();
    if (const int status = Prepare(db_, &r, &err_); status != 0) {
      Fail(job, status, err_);
    } else if (jobs.size() > 1 && (!Shares(r) || !names.insert(job->path).second)) {
      later->push_back(job);
    } else {
      entries_.push_back(EntryOf(r));
      entries_.back().own = true;
      ready_.push_back(std::move(r));
    }
  }
  // A new file linked in from an unnamed file has no spool to settle by:
  // its entry is journalled only right before its naming.
  const bool ahead = std::none_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.from.empty(); });
  if (!entries_.empty() && ahead && !edit_.JournalAhead(entries_, &err_)) FailAll(RoomOr(Unplaced(errno), 500));
}

void Group::Weigh() {
  storage::DriveContext ctx;
  if (!ready_.empty() &&
      !storage::ReadDriveContext(std::to_string(dav_.driveid), std::to_string(dav_.uid), &ctx, &err_)) {
    FailAll(500);
  }
  catalogue::EditWeighing weighing(ctx);
  std::vector<Ready> going;
  std::vector<catalogue::JournalEntry> entries;
  for (size_t i = 0; i < ready_.size(); ++i) {
    Ready& r = ready_[i];
    PutJob* job = r.job;
    const int64_t size = job->staged->info.size;
    db::ForgetFailure();
    if (broken_) {
      Fail(job, 500, err_);
      continue;
    }
    const int64_t old_size = BytesAt(db_, dav_, job->path, 0);
    if (!weighing.Fits(old_size, size)) {
      // Refused whole: only the spooled content was written, and it goes.
      Fail(job, 507, catalogue::kErrCapacity);
      continue;
    }
    // New content of a file is recorded once it lies beside the file.
    if (!r.replace()) {
      if (!RecordFile(db_, dav_, job->path, job->file_id, job->staged->hash, size, &err_)) {
        Fail(job, RoomOr(0, 500), err_);
        broken_ = !edit_.InTransaction();
        continue;
      }
      r.recorded = true;
      r.row = r.has_row ? 0 : db_.getLastInsertRowid();
    }
    weighing.Count(old_size, size);
    entries.push_back(entries_[i]);
    going.push_back(std::move(r));
  }
  ready_.swap(going);
  entries_.swap(entries);
  if (broken_) FailAll(500);
}

// New content beside the file, its row written once it is whole there.
bool Group::Replaced(size_t i) {
  Ready& r = ready_[i];
  PutJob* job = r.job;
  bool recorded = false;
  try {
    recorded = RecordFile(db_, dav_, job->path, job->file_id, job->staged->hash, job->staged->info.size, &err_);
  } catch (const std::exception&) {
    // Not yet the edit's to drop.
    ::unlinkat(r.folder->get(), r.temp.c_str(), 0);
    throw;
  }
  if (recorded) return true;
  ::unlinkat(r.folder->get(), r.temp.c_str(), 0);
  Fail(job, RoomOr(0, 500), err_);
  broken_ = !edit_.InTransaction();
  return false;
}

catalogue::DiskRenameLog::Replacement Group::Steps(const Ready& r) const {
  return {[folder = r.folder, temp = r.temp, leaf = r.leaf](std::string* e) {
            if (::renameat(folder->get(), temp.c_str(), folder->get(), leaf.c_str()) == 0) return true;
            *e = core::OsErrorText("rename", leaf, errno);
            return false;
          },
          [folder = r.folder, temp = r.temp] { ::unlinkat(folder->get(), temp.c_str(), 0); }, r.folder};
}

void Group::Name() {
  why_.assign(ready_.size(), 0);
  const auto name = [&](size_t i) {
    Ready& r = ready_[i];
    db::ForgetFailure();
    if (broken_) {
      Fail(r.job, 500, err_);
      return false;
    }
    why_[i] = Publish(r.job->staged, r.folder->get(), r.replace() ? r.temp : r.leaf);
    if (why_[i] != 0) return false;
    return !r.replace() || Replaced(i);
  };
  if (!edit_.PlaceAll(entries_, name, &placed_, &err_, [&](size_t i) { return Steps(ready_[i]); })) {
    // Nothing was named; the rows go with the transaction.
    FailAll(RoomOr(Unplaced(errno), 500));
  }
}

void Group::Commit() {
  if (ready_.empty()) return;
  // Whether every PUT that failed after its row was written took its row
  // back: else none may commit.
  bool dropped = !broken_;
  for (size_t i = 0; i < ready_.size(); ++i) {
    Ready& r = ready_[i];
    if (placed_[i]) continue;
    if (r.job->status < 0) {
      Fail(r.job, why_[i] == EEXIST ? 409 : RoomOr(why_[i], 500),
           core::OsErrorText("rename", r.replace() ? r.temp : r.leaf, why_[i]));
    }
    if (r.recorded) dropped = dropped && r.row != 0 && catalogue::DeleteRows(db_, Scope(dav_), {r.row}, &err_);
  }
  SyncFolders(edit_, ready_, placed_);
  // Each is answered only once the commit has made its row durable.
  const bool committed = dropped && edit_.Commit(&err_);
  if (committed && !edit_.names_synced()) err_ = "the folder could not be synced";
  const int status = !committed ? RoomOr(0, 500) : edit_.names_synced() ? 0 : 500;
  for (size_t i = 0; i < ready_.size(); ++i) {
    if (!placed_[i]) continue;
    ready_[i].job->status = status;
    if (status != 0) LogFailure("PUT", ready_[i].job->item, err_);
  }
}

// The PUTs of `jobs` in one edit (Group); those that may not commit beside
// others afterwards, each in a group of its own.
void CommitGroup(const std::vector<PutJob*>& jobs) {
  std::vector<PutJob*> later;
  {
    db::ForgetFailure();
    db::Conn conn = db::Acquire();
    Group group(conn.get(), jobs.front()->dav);
    group.Gather(jobs, &later);
    group.Weigh();
    group.Name();
    group.Commit();
  }
  for (PutJob* job : later) CommitGroup({job});
}

// The PUTs waiting for each drive's edit: one writer at a time commits
// every PUT that queued while it waited and worked, then hands the turn on.
struct PutQueue {
  std::mutex mu;
  std::condition_variable turn;
  std::vector<PutJob*> waiting;
  bool busy = false;
};

PutQueue& QueueOf(int64_t driveid) {
  static std::mutex mu;
  static auto* queues = new std::unordered_map<int64_t, std::unique_ptr<PutQueue>>();
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<PutQueue>& q = (*queues)[driveid];
  if (!q) q = std::make_unique<PutQueue>();
  return *q;
}

// Commits `job` with the PUTs of its drive that wait beside it, under the
// drive's edit lock, and returns once its row is durable (or it failed).
void CommitInTurn(PutJob* job) {
  PutQueue& q = QueueOf(job->dav.driveid);
  std::unique_lock<std::mutex> lock(q.mu);
  q.waiting.push_back(job);
  for (;;) {
    q.turn.wait(lock, [&] { return job->done || !q.busy; });
    if (job->done) return;
    q.busy = true;
    std::vector<PutJob*> batch;
    batch.swap(q.waiting);
    lock.unlock();
    try {
      CommitGroup(batch);
    } catch (const std::exception& e) {
      // Those not yet committed fail; the others keep their answers.
      const auto* engine = dynamic_cast<const SQLite::Exception*>(&e);
      const bool full = engine != nullptr && (engine->getErrorCode() & 0xff) == SQLITE_FULL;
      for (PutJob* j : batch) {
        if (j->status >= 0) continue;
        j->status = full ? 507 : 500;
        LogFailure("PUT", j->item, e.what());
      }
    }
    lock.lock();
    for (PutJob* j : batch) j->done = true;
    // The next batch is another writer's: this one has its answer.
    q.busy = false;
    q.turn.notify_all();
  }
}

}  // namespace

int PutFile(const Webdav& dav, const Dir& fs, const std::string& item, const http::Request& req, std::string* etag) {
  // The mount folder is a folder.
  if (item == "/") return 405;
  if (!ValidTarget(item)) return 400;
  core::Fd folder;
  std::string leaf;
  if (int e = fs.OpenParent(item, &folder, &leaf); e != 0) return e == ENOENT || e == ENOTDIR ? 409 : 500;
  bool was_new = false;
  if (int s = Target(folder.get(), leaf, &was_new); s != 0) return s;
  // The file the PUT replaces is held open until the PUT is answered, so
  // that freeing it (its blocks and inode) happens at this close, beside
  // other requests, not in the rename over it under the drive's lock.
  core::Fd replaced;
  if (!was_new) replaced.reset(::openat(folder.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  std::string err;
  Staged staged;
  if (!Stage(req, folder.get(), &staged, &err)) {
    const int e = errno;
    LogFailure("PUT", item, err);
    return RoomOr(e, 405);
  }
  staged.flush = core::Flush::Start(staged.fd.get());
  PutJob job(dav, fs, item, &staged);
  job.path = CataloguePath(dav, item);
  job.disk = core::SafeJoin(dav.userdir, job.path);
  job.file_id = core::NewId();
  CommitInTurn(&job);
  if (job.status != 0) return job.status;
  *etag = ETag(staged.info);
  return job.was_new ? 201 : 204;
}

}  // namespace karuv::webdav
