#include "webdav/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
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
#include "core/hash.h"
#include "core/ids.h"
#include "core/tables.h"
#include "db/database.h"
#include "storage/drive_context.h"
#include "webdav/locks.h"
#include "webdav/rows.h"

namespace karuv::webdav {

namespace {

using Parent = catalogue::ParentFolder;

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

// 0 when `new_bytes` in place of `old_bytes` fit the drive, else 507 (500
// when the drive can't be read).
int Weigh(const Webdav& dav, int64_t old_bytes, int64_t new_bytes, std::string* err) {
  storage::DriveContext ctx;
  if (!storage::ReadDriveContext(std::to_string(dav.driveid), std::to_string(dav.uid), &ctx, err)) return 500;
  if (catalogue::HasRoomToReplace(ctx, old_bytes, new_bytes)) return 0;
  *err = catalogue::kErrCapacity;
  return 507;
}

bool Inside(const std::string& name, const std::string& folder) {
  return folder == "/" ||
         (name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 && name[folder.size()] == '/');
}

}  // namespace

std::string CataloguePath(const Webdav& dav, const std::string& item) {
  return item == "/" ? dav.path : dav.path + item;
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
  const std::string path = CataloguePath(dav, item);
  std::optional<Row> row = RowByPath(edit.db(), dav, path);
  const std::optional<std::string> disk = core::SafeJoin(dav.userdir, path);
  if (!row) {
    // Nothing catalogued there: the disk alone.
    if (fs.RemoveAll(item) != 0 || !edit.Commit(&err)) return 405;
    return 204;
  }
  // The rows go first and the content once they have committed, journalled,
  // so that a kill in between has the next start finish the removal.
  if (!disk || !edit.RemoveOnCommit({catalogue::JournalEntry::Removal(row->file_id, *disk)}, &err) ||
      !DeleteTree(edit.db(), dav, *row, &err) || !edit.Commit(&err)) {
    LogFailure("DELETE", item, err);
    return 405;
  }
  return edit.removed_all() ? 204 : 405;
}

namespace {

// Makes room for what takes the place of the existing entry at `item`
// (catalogue path `path`), whose rows the caller deletes in the edit's
// transaction: the entry is set aside, removed once the edit has committed
// and put back unless it does. An entry no row names is removed at once.
// False with *err.
bool ClearTarget(catalogue::TreeEdit& edit, const Webdav& dav, const Dir& fs, const std::string& item,
                 const std::string& path, std::string* err) {
  std::optional<Row> row = RowByPath(edit.db(), dav, path);
  if (!row) {
    const int e = fs.RemoveAll(item);
    if (e != 0) *err = core::OsErrorText("remove", item, e);
    return e == 0;
  }
  const std::optional<std::string> disk = core::SafeJoin(dav.userdir, path);
  core::Fd folder;
  std::string leaf;
  if (!disk || fs.OpenParent(item, &folder, &leaf) != 0) {
    *err = "no disk path for " + item;
    return false;
  }
  const auto aside = [&](const std::string& temp, std::string* e) {
    if (::renameat2(folder.get(), leaf.c_str(), folder.get(), temp.c_str(), RENAME_NOREPLACE) == 0) return true;
    *e = core::OsErrorText("rename", item, errno);
    return false;
  };
  return edit.SetAside(row->file_id, *disk, aside, err);
}

}  // namespace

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
  if (dst_exists && (!ClearTarget(edit, dav, fs, dst, new_path, &err) || !DeleteRowAt(db, dav, new_path, &err))) {
    const int e = errno;
    LogFailure("MOVE", dst, err);
    return RoomOr(e, 403);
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
  std::string hash{};  // `{}`: a folder braced without it is whole to the compiler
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
// replaced, or replaced by one, is set aside first, its rows going with the
// commit). 0, or the status to answer.
int PlaceCopy(catalogue::TreeEdit& edit, const Webdav& dav, const Dir& fs, const std::string& dst, const CopyEnds& c,
              int depth, std::vector<Copied>* made, std::string* err) {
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
    if (c.dst_exists && !ClearTarget(edit, dav, fs, dst, c.path, err)) {
      const int e = errno;
      LogFailure("COPY", dst, *err);
      return RoomOr(e, 403);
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
  if (int s = PlaceCopy(edit, dav, fs, dst, c, depth, &made, &err); s != 0) return s;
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
