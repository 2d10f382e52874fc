#include "webdav/sync.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "catalogue/items.h"
#include "catalogue/new_entries.h"
#include "catalogue/rows.h"
#include "catalogue/tree_edits.h"
#include "core/files.h"
#include "core/flush.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/tables.h"
#include "db/database.h"
#include "db/failures.h"
#include "http/server.h"
#include "storage/drive_context.h"
#include "webdav/locks.h"
#include "webdav/props.h"

namespace karuv::webdav {

namespace {

using Parent = catalogue::ParentFolder;

struct Row {
  int64_t id = 0;
  std::string file_id;
  std::string type;
  int64_t deep = 0;
};

std::string ParentPath(const std::string& path) { return catalogue::ParentOf(path); }
std::string Last(const std::string& path) { return catalogue::LastElement(path); }

catalogue::TreeScope Scope(const Webdav& dav) { return catalogue::DriveScope(dav.uid, dav.driveid); }

bool ResolveParent(SQLite::Database& db, const Webdav& dav, const std::string& parent_path, Parent* out) {
  return catalogue::ReadParentAt(db, Scope(dav), parent_path, out);
}

std::optional<Row> ReadRow(SQLite::Statement& st) {
  if (!st.executeStep()) return std::nullopt;
  return Row{st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString(),
             st.getColumn(3).getInt64()};
}

std::optional<Row> RowByPath(SQLite::Database& db, const Webdav& dav, const std::string& path) {
  db::Stmt st(db, "SELECT id,file_id,type,deep FROM karuv_files WHERE uid=? AND drive_id=? AND path=? LIMIT 1");
  st->bind(1, dav.uid);
  st->bind(2, dav.driveid);
  st->bind(3, path);
  return ReadRow(st.get());
}

// The row of `name` under the folder `parent`, found through its path: the
// folder's index would read every row of the folder for a name (the unary
// "+" keeps the engine on the path's index).
std::optional<Row> RowByName(SQLite::Database& db, const Webdav& dav, const std::string& name, const Parent& parent) {
  db::Stmt st(db,
              "SELECT id,file_id,type,deep FROM karuv_files WHERE uid=? AND drive_id=? AND path=? AND +name=?"
              " AND +p_file_id=? LIMIT 1");
  db::BindAll(st.get(), {dav.uid, dav.driveid, parent.path + "/" + name, name, parent.file_id});
  return ReadRow(st.get());
}

// The row and, for a folder, every row below it.
bool DeleteTree(SQLite::Database& db, const Webdav& dav, const Row& row, std::string* err) {
  std::vector<db::Param> ids{row.id};
  if (row.type == "folder") {
    const bool walked = catalogue::WalkBelow(
        db, dav.uid, dav.driveid, row.file_id,
        [&](const catalogue::Files& f, int64_t, std::string*) {
          ids.emplace_back(f.id);
          return true;
        },
        err);
    if (!walked) return false;
  }
  return catalogue::DeleteRows(db, Scope(dav), ids, err);
}

bool DeleteRowAt(SQLite::Database& db, const Webdav& dav, const std::string& path, std::string* err) {
  std::optional<Row> row = RowByPath(db, dav, path);
  return !row || DeleteTree(db, dav, *row, err);
}

// The row of the file at catalogue path `path`: a row of its name under its
// parent is updated (a new file id, hash, size and time), a stale folder row
// of that name goes with what lies below it, else a new row is inserted.
bool RecordFile(SQLite::Database& db, const Webdav& dav, const std::string& path, const std::string& file_id,
                const std::string& hash, int64_t size, std::string* err) {
  Parent parent;
  if (!ResolveParent(db, dav, ParentPath(path), &parent)) {
    *err = "no parent row";
    return false;
  }
  const std::string name = Last(path);
  std::optional<Row> existing = RowByName(db, dav, name, parent);
  if (existing && existing->type == "folder") {
    if (!DeleteTree(db, dav, *existing, err)) return false;
    existing.reset();
  }
  if (existing) {
    return catalogue::SetContent(db, Scope(dav), existing->id, hash, size, err, file_id);
  }
  catalogue::NewItem item;
  item.file_id = file_id;
  item.name = name;
  item.content_hash = hash;
  item.size = size;
  return catalogue::AddItem(db, Scope(dav), parent, &item, err);
}

// The row of the folder at `path`; a folder row of its name is kept, a
// stale file row of its name replaced.
bool RecordFolder(SQLite::Database& db, const Webdav& dav, const std::string& path, const std::string& file_id,
                  std::string* err) {
  Parent parent;
  if (!ResolveParent(db, dav, ParentPath(path), &parent)) {
    *err = "no parent row";
    return false;
  }
  const std::string name = Last(path);
  std::optional<Row> existing = RowByName(db, dav, name, parent);
  if (existing && existing->type == "folder") return true;
  if (existing && !DeleteTree(db, dav, *existing, err)) return false;
  catalogue::NewItem item;
  item.file_id = file_id;
  item.name = name;
  item.type = "folder";
  return catalogue::AddItem(db, Scope(dav), parent, &item, err);
}

// Bytes the rows at catalogue path `path` hold: a file's size, or with
// `depth` -1 the files below a folder.
int64_t BytesAt(SQLite::Database& db, const Webdav& dav, const std::string& path, int depth) {
  db::Stmt st(db, "SELECT file_id,type,size FROM karuv_files WHERE uid=? AND drive_id=? AND path=? LIMIT 1");
  db::BindAll(st.get(), {dav.uid, dav.driveid, path});
  if (!st->executeStep()) return 0;
  if (st->getColumn(1).getString() == "file") return st->getColumn(2).getInt64();
  if (depth == 0) return 0;
  int64_t total = 0;
  std::string err;
  catalogue::WalkBelow(
      db, dav.uid, dav.driveid, st->getColumn(0).getString(),
      [&](const catalogue::Files& f, int64_t, std::string*) {
        if (f.type == "file" && __builtin_add_overflow(total, f.size, &total)) total = INT64_MAX;
        return true;
      },
      &err);
  return total;
}

// 0 when `new_bytes` in place of `old_bytes` fit the drive, else 507 (500
// when the drive can't be read).
int Weigh(const Webdav& dav, int64_t old_bytes, int64_t new_bytes, std::string* err) {
  storage::DriveContext ctx;
  if (!storage::ReadDriveContext(std::to_string(dav.driveid), std::to_string(dav.uid), &ctx, err)) return 500;
  if (catalogue::HasRoomToReplace(ctx, old_bytes, new_bytes)) return 0;
  *err = catalogue::kErrCapacity;
  return 507;
}

// The status of a write that failed: 507 when it was for want of room, the
// disk's (`errnum` of the failing call, ENOSPC or EDQUOT) or the database's
// (its last failure SQLITE_FULL), so that a client can tell a full disk
// from a refusal; `otherwise` for every other failure.
int RoomOr(int errnum, int otherwise) {
  return errnum == ENOSPC || errnum == EDQUOT || db::LastFailureWasFull() ? 507 : otherwise;
}

void LogFailure(const char* what, const std::string& item, const std::string& err) {
  core::LogLine(std::string("webdav ") + what + " " + item + ": " + err);
}

bool ValidTarget(const std::string& item) { return item != "/" && core::IsValidName(Last(item)); }

bool Inside(const std::string& name, const std::string& folder) {
  return folder == "/" ||
         (name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 && name[folder.size()] == '/');
}

bool CopyFd(int in, int out) {
  off_t off = 0;
  for (;;) {
    ssize_t n = ::sendfile(out, in, &off, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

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

// The staged content at `leaf` of `folder` (catalogue path `path`, disk
// path `disk`) within `edit`: a new file is named at once, journalled so
// that it goes unless its row `file_id` commits; over a file it is named
// as a temporary beside it, put over it only once the edit has committed.
// 0 or errno.
// Why a placing failed before its rename: the journal's write, whose errno
// tells a full disk; EIO for anything else.
int Unplaced(int errnum) { return errnum == ENOSPC || errnum == EDQUOT ? errnum : EIO; }

int PlaceStaged(catalogue::TreeEdit& edit, Staged* staged, const std::shared_ptr<core::Fd>& folder,
                const std::string& leaf, bool was_new, const std::string& file_id, const std::string& path,
                const std::string& disk, std::string* err) {
  int e = 0;
  const auto name = [&](const std::string& as) {
    return [&, as](std::string* why) {
      e = Publish(staged, folder->get(), as);
      if (e != 0) *why = core::OsErrorText("rename", as, e);
      return e == 0;
    };
  };
  if (was_new) {
    const std::string spool = staged->spool;
    if (!edit.PlaceNew(catalogue::JournalEntry::Fresh(file_id, path, spool, disk), name(leaf), err)) {
      return e != 0 ? e : Unplaced(errno);
    }
    return 0;
  }
  const std::string temp = catalogue::TempName();
  const std::string temp_disk = disk.substr(0, disk.rfind('/') + 1) + temp;
  const bool ok = edit.ReplaceOnCommit(
      catalogue::JournalEntry::Replace(file_id, temp_disk, disk, staged->hash, staged->info.size), name(temp),
      [folder, temp, leaf](std::string* why) {
        if (::renameat(folder->get(), temp.c_str(), folder->get(), leaf.c_str()) == 0) return true;
        *why = core::OsErrorText("rename", leaf, errno);
        return false;
      },
      [folder, temp] { ::unlinkat(folder->get(), temp.c_str(), 0); }, err);
  return ok ? 0 : e != 0 ? e : Unplaced(errno);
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

// ---- PUTs committed together ----

// A staged PUT waiting for its turn to be recorded and named; the writer
// that commits it fills in the status (0 for done) and whether it was new.
struct PutJob {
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

// The PUT alone in an edit of its own: its row recorded (a new one, or new
// content for the row of its name), then named.
void CommitAlone(PutJob* job) {
  const Webdav& dav = job->dav;
  const std::string& item = job->item;
  std::string err;
  std::string leaf;
  db::ForgetFailure();
  db::Conn conn = db::Acquire();
  catalogue::TreeEdit edit(conn.get(), Scope(dav));
  // Under the lock the folder is reached anew, so the file goes where its
  // row says even when the folder moved meanwhile.
  auto target = std::make_shared<core::Fd>();
  int status = 0;
  if (!edit.ok()) {
    err = edit.begin_error();
    status = RoomOr(0, 500);
  } else if (!job->disk || job->file_id.empty()) {
    err = "no disk path or file id";
    status = 500;
  } else if (job->fs.OpenParent(item, target.get(), &leaf) != 0) {
    err = "the folder is gone";
    status = 500;
  } else if ((status = Target(target->get(), leaf, &job->was_new)) != 0) {
    err = "the target changed";
  } else if (job->was_new && !job->staged->spool.empty() &&
             !edit.JournalAhead(catalogue::JournalEntry::Fresh(job->file_id, job->path, job->staged->spool, *job->disk),
                                &err)) {
    // The new file's entry is flushed while its row is weighed and written.
    status = RoomOr(Unplaced(errno), 500);
  } else if ((status = Weigh(dav, BytesAt(edit.db(), dav, job->path, 0), job->staged->info.size, &err)) != 0) {
    // Refused whole: only the spooled content was written, and it goes.
  } else if (!RecordFile(edit.db(), dav, job->path, job->file_id, job->staged->hash, job->staged->info.size, &err)) {
    status = RoomOr(0, 500);
  } else if (int e =
                 PlaceStaged(edit, job->staged, target, leaf, job->was_new, job->file_id, job->path, *job->disk, &err);
             e != 0) {
    status = e == EEXIST ? 409 : RoomOr(e, 500);
  } else if (job->was_new) {
    // The new name is made durable while the row commits.
    edit.SyncingNames(core::Flush::Start(target->get()));
  }
  if (status == 0 && !edit.Commit(&err)) {
    // Neither content nor row changed: a new file went, a replaced one
    // keeps its old content.
    status = RoomOr(0, 500);
  } else if (status == 0 && !edit.names_synced()) {
    err = "the folder could not be synced";
    status = 500;
  }
  if (status != 0) LogFailure("PUT", item, err);
  job->status = status;
}

// The folders that took the names of `placed` made durable while the edit
// commits, each once.
template <typename Ready>
void SyncFolders(catalogue::TreeEdit& edit, const std::vector<Ready>& ready, const std::vector<char>& placed) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (size_t i = 0; i < ready.size(); ++i) {
    struct stat st {};
    const int fd = ready[i].folder->get();
    if (!placed[i] || ::fstat(fd, &st) != 0) continue;
    if (std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino)) != seen.end()) continue;
    seen.emplace_back(st.st_dev, st.st_ino);
    edit.SyncingNames(core::Flush::Start(fd));
  }
}

// Several PUTs of one drive in one edit: the new files among them (no row
// and no entry at their names) are recorded, journalled in one write and
// flush, named and committed in one transaction; each that fails drops out
// alone. The others, and all when the edit cannot begin, are committed
// alone afterwards, each in an edit of its own.
void CommitTogether(const std::vector<PutJob*>& jobs) {
  std::vector<PutJob*> alone;
  {
    const Webdav& dav = jobs.front()->dav;
    db::Conn conn = db::Acquire();
    catalogue::TreeEdit edit(conn.get(), Scope(dav));
    std::string err;
    storage::DriveContext ctx;
    const bool open =
        edit.ok() && storage::ReadDriveContext(std::to_string(dav.driveid), std::to_string(dav.uid), &ctx, &err);
    SQLite::Database& db = edit.db();
    struct Ready {
      PutJob* job;
      int64_t row;
      std::shared_ptr<core::Fd> folder;
      std::string leaf;
    };
    std::vector<Ready> ready;
    std::vector<catalogue::JournalEntry> entries;
    int64_t adding = 0;  // the bytes of the new rows so far
    bool broken = false;
    for (PutJob* job : jobs) {
      auto folder = std::make_shared<core::Fd>();
      std::string leaf;
      Parent parent;
      const int64_t size = job->staged->info.size;
      db::ForgetFailure();
      // A spool on another file system leaves nothing to tell a failed
      // naming from a file that took the name meanwhile: such a PUT, and
      // one over what is there, goes alone.
      if (!open || !job->disk || job->file_id.empty() || job->staged->spool.empty() ||
          job->fs.OpenParent(job->item, folder.get(), &leaf) != 0 || Target(folder->get(), leaf, &job->was_new) != 0 ||
          !job->was_new || !ResolveParent(db, job->dav, ParentPath(job->path), &parent) ||
          RowByName(db, job->dav, leaf, parent)) {
        alone.push_back(job);
        continue;
      }
      if (broken) {
        job->status = 500;
        continue;
      }
      int64_t after = 0;
      if (size > 0 && (__builtin_add_overflow(adding, size, &after) || !catalogue::HasRoom(ctx, after))) {
        LogFailure("PUT", job->item, catalogue::kErrCapacity);
        job->status = 507;
        continue;
      }
      catalogue::NewItem row;
      row.file_id = job->file_id;
      row.name = leaf;
      row.content_hash = job->staged->hash;
      row.size = size;
      if (!catalogue::AddItem(db, Scope(job->dav), parent, &row, &err)) {
        job->status = RoomOr(0, 500);
        LogFailure("PUT", job->item, err);
        // A failure that ended the transaction fails every new file after it.
        broken = sqlite3_get_autocommit(db.getHandle()) != 0;
        continue;
      }
      adding += size;
      ready.push_back({job, db.getLastInsertRowid(), std::move(folder), leaf});
      entries.push_back(catalogue::JournalEntry::Fresh(job->file_id, job->path, job->staged->spool, *job->disk));
      entries.back().own = true;
    }
    std::vector<char> placed;
    std::vector<int> why(ready.size(), 0);
    const auto name = [&](size_t i) {
      why[i] = Publish(ready[i].job->staged, ready[i].folder->get(), ready[i].leaf);
      return why[i] == 0;
    };
    if (broken || !edit.PlaceNewAll(entries, name, &placed, &err)) {
      // Nothing was named; the rows go with the transaction.
      const int status = broken ? 500 : RoomOr(Unplaced(errno), 500);
      for (Ready& r : ready) {
        r.job->status = status;
        LogFailure("PUT", r.job->item, err);
      }
    } else {
      bool dropped = true;
      for (size_t i = 0; i < ready.size(); ++i) {
        if (placed[i]) continue;
        PutJob* job = ready[i].job;
        job->status = why[i] == EEXIST ? 409 : RoomOr(why[i], 500);
        LogFailure("PUT", job->item, core::OsErrorText("rename", ready[i].leaf, why[i]));
        dropped = catalogue::DeleteRows(db, Scope(job->dav), {ready[i].row}, &err) && dropped;
      }
      SyncFolders(edit, ready, placed);
      // Each is answered only once the commit has made its row durable.
      const bool committed = dropped && edit.Commit(&err);
      if (committed && !edit.names_synced()) err = "the folder could not be synced";
      const int status = !committed ? RoomOr(0, 500) : edit.names_synced() ? 0 : 500;
      for (size_t i = 0; i < ready.size(); ++i) {
        if (!placed[i]) continue;
        ready[i].job->status = status;
        if (status != 0) LogFailure("PUT", ready[i].job->item, err);
      }
    }
  }
  for (PutJob* job : alone) CommitAlone(job);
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
      if (batch.size() == 1) {
        CommitAlone(batch.front());
      } else {
        CommitTogether(batch);
      }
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

std::string CataloguePath(const Webdav& dav, const std::string& item) {
  return item == "/" ? dav.path : dav.path + item;
}

int PutFile(const Webdav& dav, const Dir& fs, const std::string& item, const http::Request& req, std::string* etag) {
  // The mount folder is a folder.
  if (item == "/") return 405;
  if (!ValidTarget(item)) return 400;
  core::Fd folder;
  std::string leaf;
  if (int e = fs.OpenParent(item, &folder, &leaf); e != 0) return e == ENOENT || e == ENOTDIR ? 409 : 500;
  bool was_new = false;
  if (int s = Target(folder.get(), leaf, &was_new); s != 0) return s;
  std::string err;
  Staged staged;
  if (!Stage(req, folder.get(), &staged, &err)) {
    const int e = errno;
    LogFailure("PUT", item, err);
    return RoomOr(e, 405);
  }
  staged.flush = core::Flush::Start(staged.fd.get());
  PutJob job{dav, fs, item, &staged};
  job.path = CataloguePath(dav, item);
  job.disk = core::SafeJoin(dav.userdir, job.path);
  job.file_id = core::NewId();
  CommitInTurn(&job);
  if (job.status != 0) return job.status;
  *etag = ETag(staged.info);
  return job.was_new ? 201 : 204;
}

namespace {

// The file id the entry made at catalogue path `path` is journalled with:
// that of a folder row kept at that name, so that a kill after the commit
// leaves the folder with its row, else a new one.
std::string NewEntryId(SQLite::Database& db, const Webdav& dav, const std::string& path) {
  Parent parent;
  if (ResolveParent(db, dav, ParentPath(path), &parent)) {
    std::optional<Row> kept = RowByName(db, dav, Last(path), parent);
    if (kept && kept->type == "folder") return kept->file_id;
  }
  return core::NewId();
}

// Makes the folder (or, with `file`, the empty file) `item` named with its
// row, which `record` writes with the file id given: the entry is made
// under a temporary name and takes its own in the edit, journalled, so
// that a failure or a kill leaves it with its row or not at all. 0 or the
// status to answer.
int MakeEntry(const Webdav& dav, const Dir& fs, const std::string& item, bool file, const char* method,
              const std::function<bool(SQLite::Database&, const std::string&, std::string*)>& record) {
  db::Conn conn = db::Acquire();
  catalogue::TreeEdit edit(conn.get(), Scope(dav), catalogue::TreeEdit::kLockOnly);
  // Other failures answer as the making itself would.
  const int other = file ? 500 : 405;
  core::Fd folder;
  std::string leaf;
  if (int e = fs.OpenParent(item, &folder, &leaf); e != 0) return e == ENOENT || e == ENOTDIR ? 409 : RoomOr(e, other);
  // What is there already (a link included) is no new entry.
  struct stat st {};
  if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return file ? 409 : 405;
  const std::string path = CataloguePath(dav, item);
  const std::optional<std::string> disk = core::SafeJoin(dav.userdir, path);
  const std::string file_id = file ? core::NewId() : NewEntryId(edit.db(), dav, path);
  if (!disk || file_id.empty()) return 500;
  std::string err;
  if (!catalogue::PlaceEmpty(edit, file_id, path, *disk, folder.get(), leaf, file, &err)) {
    const int e = errno;
    LogFailure(method, item, err);
    return e == EEXIST ? (file ? 409 : 405) : RoomOr(e, other);
  }
  // The new name is made durable while the row commits.
  edit.SyncingNames(core::Flush::Start(folder.get()));
  if (!edit.Begin() || !record(edit.db(), file_id, &err) || !edit.Commit(&err)) {
    const int status = RoomOr(0, 500);
    LogFailure(method, item, edit.ok() ? err : edit.begin_error());
    return status;
  }
  if (!edit.names_synced()) {
    LogFailure(method, item, "the folder could not be synced");
    return 500;
  }
  return 0;
}

}  // namespace

int MakeCollection(const Webdav& dav, const Dir& fs, const std::string& item) {
  if (!ValidTarget(item)) return item == "/" ? 405 : 400;
  const int s =
      MakeEntry(dav, fs, item, false, "MKCOL", [&](SQLite::Database& db, const std::string& id, std::string* e) {
        return RecordFolder(db, dav, CataloguePath(dav, item), id, e);
      });
  return s != 0 ? s : 201;
}

int DeleteItem(const Webdav& dav, const Dir& fs, const std::string& item) {
  FileInfo info;
  if (int e = fs.Stat(item, &info); e != 0) return e == ENOENT || e == ENOTDIR ? 404 : 405;
  if (CleanName(item) == "/") return 405;
  db::Conn conn = db::Acquire();
  catalogue::TreeEdit edit(conn.get(), Scope(dav));
  std::string err;
  if (!edit.ok()) return 405;
  std::optional<Row> row = RowByPath(edit.db(), dav, CataloguePath(dav, item));
  if (fs.RemoveAll(item) != 0) return 405;
  if ((row && !DeleteTree(edit.db(), dav, *row, &err)) || !edit.Commit(&err)) {
    LogFailure("DELETE", item, err);
    return 405;
  }
  return 204;
}

int MoveItem(const Webdav& dav, const Dir& fs, const std::string& src, const std::string& dst, bool overwrite) {
  FileInfo si;
  FileInfo di;
  const int de = fs.Stat(dst, &di);
  if (de != 0 && de != ENOENT && de != ENOTDIR) return 403;
  const bool dst_exists = de == 0;
  if (dst_exists && !overwrite) return 412;
  if (int e = fs.Stat(src, &si); e != 0) return e == ENOENT || e == ENOTDIR ? 404 : 403;
  if (Inside(dst, src) || Inside(src, dst) || src == "/") return 403;
  if (!ValidTarget(dst)) return 400;
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(std::to_string(dav.driveid), std::to_string(dav.uid), &ctx, &err)) return 403;
  db::Conn conn = db::Acquire();
  catalogue::TreeEdit edit(conn.get(), ctx);
  if (!edit.ok()) return 403;
  SQLite::Database& db = edit.db();
  const std::string old_path = CataloguePath(dav, src);
  const std::string new_path = CataloguePath(dav, dst);
  const std::string new_parent = ParentPath(new_path);
  Parent parent;
  if (!ResolveParent(db, dav, new_parent, &parent)) return 403;
  std::optional<Row> row = RowByPath(db, dav, old_path);
  if (si.dir && !row) return 403;
  if (dst_exists) {
    if (!DeleteRowAt(db, dav, new_path, &err) || fs.RemoveAll(dst) != 0) {
      const int e = errno;
      LogFailure("MOVE", dst, err);
      return RoomOr(e, 403);
    }
  }
  const catalogue::RowPlace at{parent.file_id, new_path, Last(new_path), parent.deep + 1};
  bool ok = true;
  if (si.dir) {
    ok = catalogue::PlaceRow(db, Scope(dav), row->id, at, &err) &&
         catalogue::MoveBelow(db, ctx, row->file_id, old_path, new_path, parent.deep + 1, &err);
  } else {
    ok = catalogue::PlaceRowsAt(db, Scope(dav), old_path, at, &err);
  }
  storage::FileRow moved;
  moved.uid = std::to_string(dav.uid);
  moved.file_id = row ? row->file_id : "";
  moved.path = old_path;
  moved.type = si.dir ? "folder" : "file";
  const auto rename = [&](std::string* e) {
    const int r = fs.Rename(src, dst);
    if (r != 0) *e = core::OsErrorText("rename", src + " " + dst, r);
    return r == 0;
  };
  if (!ok || !edit.Logged(moved, new_path, rename, &err) || !edit.Commit(&err)) {
    const int e = errno;
    LogFailure("MOVE", src, err);
    return RoomOr(e, 403);
  }
  return dst_exists ? 204 : 201;
}

namespace {

// What a copy made, in the order it made it (a folder before what it
// holds): the path below the copy's top ("" for the top), and a file's
// hash and size.
struct Copied {
  std::string rel;
  bool dir = false;
  std::string hash;
  int64_t size = 0;
};

// Copies the entry `src_leaf` of the open folder `from` to the new entry
// `dst_leaf` of the open folder `to`, on the disk alone: a folder with
// (depth -1) what lies below it, links and entries gone meanwhile left
// out, every file flushed. 0, 404 when the entry is gone or a link, else
// a failure status with *err.
int CopyEntry(int from, const std::string& src_leaf, int to, const std::string& dst_leaf, int depth,
              const std::string& rel, int recursion, std::vector<Copied>* made, std::string* err) {
  if (recursion == 1000) {
    *err = "recursion too deep";
    return 500;
  }
  core::Fd in(core::OpenReadableAt(from, src_leaf, true));
  if (in.get() < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO ? 404 : 500;
  FileInfo si;
  if (int e = StatFd(in.get(), src_leaf, &si); e != 0) return e == ENOENT ? 404 : 500;
  const mode_t perm = si.mode & 0777;
  if (si.dir) {
    if (::mkdirat(to, dst_leaf.c_str(), perm) != 0) {
      const int e = errno;
      *err = core::OsErrorText("mkdir", dst_leaf, e);
      return RoomOr(e, 403);
    }
    made->push_back({rel, true});
    if (depth == 0) return 0;
    core::Fd into(::openat(to, dst_leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (into.get() < 0 || core::ListNames(in.get(), &names) != 0) {
      *err = core::OsErrorText("open", rel, errno);
      return 403;
    }
    for (const std::string& n : names) {
      const int status = CopyEntry(in.get(), n, into.get(), n, depth, rel + "/" + n, recursion + 1, made, err);
      if (status != 0 && status != 404) return status;
    }
    return 0;
  }
  core::Fd out(::openat(to, dst_leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (out.get() < 0) {
    const int e = errno;
    *err = core::OsErrorText("create", dst_leaf, e);
    return RoomOr(e, 403);
  }
  Copied c{rel, false};
  struct stat st {};
  if (!CopyFd(in.get(), out.get()) || ::fsync(out.get()) != 0 || ::fstat(out.get(), &st) != 0 ||
      ::lseek(out.get(), 0, SEEK_SET) != 0) {
    const int e = errno;
    *err = core::OsErrorText("copy", rel, e);
    return RoomOr(e, 500);
  }
  if (!core::GetSha1Fd(out.get(), dst_leaf, &c.hash, err)) return 500;
  if (out.Close() != 0) {
    const int e = errno;
    *err = core::OsErrorText("close", rel, e);
    return RoomOr(e, 500);
  }
  c.size = static_cast<int64_t>(st.st_size);
  made->push_back(std::move(c));
  return 0;
}

// The SHA-1 and size of the regular file `leaf` of the open folder `dir`.
bool HashAt(int dir, const std::string& leaf, std::string* hash, int64_t* size, std::string* err) {
  core::Fd in(core::OpenReadableAt(dir, leaf, false));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    *err = core::OsErrorText("open", leaf, errno);
    return false;
  }
  *size = static_cast<int64_t>(st.st_size);
  return core::GetSha1Fd(in.get(), leaf, hash, err);
}

// A copy's two ends, opened under the drive's lock, and the names it goes
// by on its way.
struct CopyEnds {
  core::Fd from;  // the source's folder
  // The destination's folder; the journal's steps keep it open.
  std::shared_ptr<core::Fd> to = std::make_shared<core::Fd>();
  std::string src_leaf;
  std::string leaf;
  FileInfo si;  // the source
  bool dst_exists = false;
  bool replace = false;   // a file copied over a file
  std::string path;       // the destination in the catalogue
  std::string disk;       // and on the disk
  std::string file_id;    // the new top row's
  std::string temp;       // the copy's temporary name beside the destination
  std::string temp_disk;  // that on the disk
};

// Opens both ends and weighs the copy whole before the first byte is
// copied. 0, or the status to answer.
int OpenCopy(const Webdav& dav, const Dir& fs, SQLite::Database& db, const std::string& src, const std::string& dst,
             bool overwrite, int depth, CopyEnds* c) {
  if (fs.OpenParent(src, &c->from, &c->src_leaf) != 0) return 404;
  if (int e = fs.OpenParent(dst, c->to.get(), &c->leaf); e != 0) return e == ENOENT || e == ENOTDIR ? 409 : 403;
  std::string err;
  c->path = CataloguePath(dav, dst);
  const int64_t replaced = overwrite ? BytesAt(db, dav, c->path, -1) : 0;
  if (int s = Weigh(dav, replaced, BytesAt(db, dav, CataloguePath(dav, src), depth), &err); s != 0) {
    LogFailure("COPY", dst, err);
    return s;
  }
  if (int e = StatAt(c->from.get(), c->src_leaf, &c->si); e != 0) return e == ENOENT || e == ENOTDIR ? 404 : 500;
  FileInfo di;
  const int de = StatAt(c->to->get(), c->leaf, &di);
  if (de != 0 && de != ENOENT && de != ENOTDIR) return 403;
  c->dst_exists = de == 0;
  if (c->dst_exists && !overwrite) return 412;
  const std::optional<std::string> disk = core::SafeJoin(dav.userdir, c->path);
  c->file_id = core::NewId();
  if (!disk || c->file_id.empty()) return 500;
  c->disk = *disk;
  c->temp = catalogue::TempName();
  c->temp_disk = disk->substr(0, disk->rfind('/') + 1) + c->temp;
  c->replace = c->dst_exists && !c->si.dir && !di.dir;
  return 0;
}

// Copies the source under the temporary name and, journalled, gives it the
// destination's name: a file over a file on commit, else at once (a folder
// replaced, or replaced by one, goes first with its rows). 0, or the status
// to answer.
int PlaceCopy(catalogue::TreeEdit& edit, const Webdav& dav, const std::string& dst, const CopyEnds& c, int depth,
              std::vector<Copied>* made, std::string* err) {
  int status = 0;
  const auto copy = [&](std::string* e) {
    status = CopyEntry(c.from.get(), c.src_leaf, c.to->get(), c.temp, depth, "", 0, made, e);
    if (status != 0) core::RemoveAllAt(c.to->get(), c.temp);
    return status == 0;
  };
  bool placed = false;
  if (c.replace) {
    std::string hash;
    int64_t size = 0;
    if (!HashAt(c.from.get(), c.src_leaf, &hash, &size, err)) return 404;
    placed = edit.ReplaceOnCommit(
        catalogue::JournalEntry::Replace(c.file_id, c.temp_disk, c.disk, hash, size),
        [&](std::string* e) {
          if (!copy(e)) return false;
          if (made->front().hash == hash) return true;
          *e = "the source changed";
          status = 500;
          return false;
        },
        [to = c.to, temp = c.temp, leaf = c.leaf](std::string* e) {
          if (::renameat(to->get(), temp.c_str(), to->get(), leaf.c_str()) == 0) return true;
          *e = core::OsErrorText("rename", leaf, errno);
          return false;
        },
        [to = c.to, temp = c.temp] { ::unlinkat(to->get(), temp.c_str(), 0); }, err);
  } else {
    if (c.dst_exists && (!DeleteRowAt(edit.db(), dav, c.path, err) || core::RemoveAllAt(c.to->get(), c.leaf) != 0)) {
      LogFailure("COPY", dst, *err);
      return 403;
    }
    placed = edit.PlaceNew(
        catalogue::JournalEntry::Fresh(c.file_id, c.path, c.temp_disk, c.disk),
        [&](std::string* e) {
          if (!copy(e)) return false;
          if (::renameat2(c.to->get(), c.temp.c_str(), c.to->get(), c.leaf.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
          }
          // A link holds the name: as a file could not be made
          // there, nor a folder.
          const int why = errno;
          *e = core::OsErrorText("rename", c.leaf, why);
          status = why != EEXIST ? 500 : c.si.dir ? 403 : 409;
          core::RemoveAllAt(c.to->get(), c.temp);
          return false;
        },
        err);
  }
  if (!placed) {
    // The journal's own write failed: its errno tells whether for room.
    const int e = errno;
    LogFailure("COPY", dst, *err);
    return status != 0 ? status : RoomOr(e, 500);
  }
  return 0;
}

// The rows of what the copy made, the top one under `c.file_id`, in place
// of the destination's (unless a file replaced a file, whose row stays).
bool RecordCopied(SQLite::Database& db, const Webdav& dav, const CopyEnds& c, const std::vector<Copied>& made,
                  std::string* err) {
  bool ok = c.replace || DeleteRowAt(db, dav, c.path, err);
  for (size_t i = 0; ok && i < made.size(); ++i) {
    const Copied& m = made[i];
    const std::string id = i == 0 ? c.file_id : core::NewId();
    ok = m.dir ? RecordFolder(db, dav, c.path + m.rel, id, err)
               : RecordFile(db, dav, c.path + m.rel, id, m.hash, m.size, err);
  }
  return ok;
}

}  // namespace

int CopyItem(const Webdav& dav, const Dir& fs, const std::string& src, const std::string& dst, bool overwrite,
             int depth) {
  if (!ValidTarget(dst)) return 400;
  if (Inside(dst, src)) return 403;
  // The copy is made under a temporary name beside the destination, under
  // the drive's lock; it takes the destination's name with its rows, in
  // one transaction, journalled, so that a failure or a kill leaves the
  // whole copy with its rows or nothing of it. A file copied over a file
  // replaces it only once its row has committed.
  db::Conn conn = db::Acquire();
  catalogue::TreeEdit edit(conn.get(), Scope(dav), catalogue::TreeEdit::kLockOnly);
  CopyEnds c;
  if (int s = OpenCopy(dav, fs, edit.db(), src, dst, overwrite, depth, &c); s != 0) return s;
  std::vector<Copied> made;
  std::string err;
  if (int s = PlaceCopy(edit, dav, dst, c, depth, &made, &err); s != 0) return s;
  if (!edit.Begin() || !RecordCopied(edit.db(), dav, c, made, &err) || !edit.Commit(&err)) {
    LogFailure("COPY", dst, edit.ok() ? err : edit.begin_error());
    return RoomOr(0, 500);
  }
  return c.dst_exists ? 204 : 201;
}

int CreateLockedFile(const Webdav& dav, const Dir& fs, const std::string& item) {
  if (!ValidTarget(item)) return 500;
  // A missing folder on the way, or a link at the name, is a conflict.
  const int s =
      MakeEntry(dav, fs, item, true, "LOCK", [&](SQLite::Database& db, const std::string& id, std::string* e) {
        return RecordFile(db, dav, CataloguePath(dav, item), id, core::Sha1s(""), 0, e);
      });
  return s != 0 ? s : 201;
}

}  // namespace karuv::webdav
