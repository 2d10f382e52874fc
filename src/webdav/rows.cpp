/*
 * Finds, sums, updates and deletes the catalogue rows that WebDAV paths name, every query bound to
 * the mount's user and drive. RecordFile and DeleteRowAt first look a row up, then hand the write
 * to the catalogue's own functions. Nothing here begins or commits a transaction, so the caller's
 * edit decides whether several of these writes land together. A failed write returns false with
 * its text in *err, and RoomOr turns the cause into a status.
 */
#include "webdav/rows.h"

#include <sys/sendfile.h>

#include <cerrno>
#include <vector>

#include "catalogue/files.h"
#include "catalogue/rows.h"
#include "core/files.h"
#include "core/log.h"
#include "db/database.h"
#include "db/failures.h"

namespace karuv::webdav {

catalogue::TreeScope Scope(const Webdav& dav) { return catalogue::DriveScope(dav.uid, dav.driveid); }

bool ResolveParent(SQLite::Database& db, const Webdav& dav, const std::string& parent_path,
                   catalogue::ParentFolder* out) {
  return catalogue::ReadParentAt(db, Scope(dav), parent_path, out);
}

namespace {

// Columns are read by position, so a query passed here must select id, file_id, type and deep in
// that order.
std::optional<Row> ReadRow(SQLite::Statement& st) {
  if (!st.executeStep()) return std::nullopt;
  return Row{st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString(),
             st.getColumn(3).getInt64()};
}

}  // namespace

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
std::optional<Row> RowByName(SQLite::Database& db, const Webdav& dav, const std::string& name,
                             const catalogue::ParentFolder& parent) {
  db::Stmt st(db,
              "SELECT id,file_id,type,deep FROM karuv_files WHERE uid=? AND drive_id=? AND path=? AND +name=?"
              " AND +p_file_id=? LIMIT 1");
  // A folder at "/a" and the name "b.txt" look up "/a/b.txt"; a row at that path with another name
  // or parent id is not a match.
  db::BindAll(st.get(), {dav.uid, dav.driveid, parent.path + "/" + name, name, parent.file_id});
  return ReadRow(st.get());
}

bool DeleteTree(SQLite::Database& db, const Webdav& dav, const Row& row, std::string* err) {
  // The ids are gathered before anything is deleted, so a failed walk returns with the rows
  // untouched. A folder of id 5 holding rows 8 and 9 ends as one delete of all three.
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
  // No row at the path counts as success, so callers can clear a destination without checking it
  // first.
  return !row || DeleteTree(db, dav, *row, err);
}

bool RecordFile(SQLite::Database& db, const Webdav& dav, const std::string& path, const std::string& file_id,
                const std::string& hash, int64_t size, std::string* err) {
  catalogue::ParentFolder parent;
  if (!ResolveParent(db, dav, ParentPath(path), &parent)) {
    *err = "no parent row";
    return false;
  }
  const std::string name = Last(path);
  std::optional<Row> existing = RowByName(db, dav, name, parent);
  if (existing && existing->type == "folder") {
    if (!DeleteTree(db, dav, *existing, err)) return false;
    // The deleted row's id must not reach the update below; the reset sends the file on to the
    // insert.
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

int64_t BytesAt(SQLite::Database& db, const Webdav& dav, const std::string& path, int depth) {
  db::Stmt st(db, "SELECT file_id,type,size FROM karuv_files WHERE uid=? AND drive_id=? AND path=? LIMIT 1");
  db::BindAll(st.get(), {dav.uid, dav.driveid, path});
  if (!st->executeStep()) return 0;
  if (st->getColumn(1).getString() == "file") return st->getColumn(2).getInt64();
  // With depth 0 a copy makes the folder alone, which adds no bytes.
  if (depth == 0) return 0;
  int64_t total = 0;
  std::string err;
  catalogue::WalkBelow(
      db, dav.uid, dav.driveid, st->getColumn(0).getString(),
      [&](const catalogue::Files& f, int64_t, std::string*) {
        // The builtin stores the wrapped sum when it overflows, so the total is pinned to the
        // maximum: INT64_MAX - 1 plus 5 gives INT64_MAX, not a negative size.
        if (f.type == "file" && __builtin_add_overflow(total, f.size, &total)) total = INT64_MAX;
        return true;
      },
      &err);
  return total;
}

int RoomOr(int errnum, int otherwise) {
  // Callers without an errno pass 0, which leaves the database's last failure to decide.
  return errnum == ENOSPC || errnum == EDQUOT || db::LastFailureWasFull() ? 507 : otherwise;
}

void LogFailure(const char* what, const std::string& item, const std::string& err) {
  core::LogLine(std::string("webdav ") + what + " " + item + ": " + err);
}

bool ValidTarget(const std::string& item) { return item != "/" && core::IsValidName(Last(item)); }

bool CopyFd(int in, int out) {
  off_t off = 0;
  for (;;) {
    // The call advances `off` and leaves the file position of `in` alone, so each round resumes
    // where the last stopped; 2.5 GiB needs at least three rounds and a last one returning 0.
    ssize_t n = ::sendfile(out, in, &off, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    // errno is left as the call set it, since CopyEntry reads it to tell a full disk from other
    // failures.
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

}  // namespace karuv::webdav
