// What the tree edits and the trash share: request values read out of a JSON
// body, rows read by lists of file ids, id lists bound in batches, the walk
// below a folder, and the transaction of a tree edit with the disk renames it
// made (undone when it does not commit) and the OneDrive work it starts once
// committed.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/edit_journal.h"
#include "catalogue/files.h"
#include "db/database.h"
#include "db/edits.h"
#include "http/request.h"
#include "storage/drive_context.h"

namespace karuv::catalogue {

// Values bound to one statement's IN list; longer lists run in several.
inline constexpr size_t kIdBatch = 500;

inline constexpr const char* kMsgBindFailed = "数据提交错误";
inline constexpr const char* kErrTxnBegin = "建立事务失败";

// The columns the edits read of a row.
inline constexpr const char* kEditColumns =
    "id,uid,drive_id,file_id,p_file_id,name,file_extension,category,type,path,deep,status,object";
inline constexpr const char* kLibEditColumns =
    "id,uid,libid,file_id,p_file_id,name,file_extension,category,type,path,deep,status,content_hash";

// Which catalogue the row helpers read: a user's drive in karuv_files, or
// karuv_libfiles for one library or for every library (their bins form one).
// `owner` is a fixed SQL condition whose "?" take `params`.
struct TreeScope {
  const char* table = "karuv_files";
  const char* columns = kEditColumns;
  const char* owner = "uid=? and drive_id=?";
  std::vector<db::Param> params;
};
TreeScope DriveScope(int64_t uid, int64_t drive_id);
TreeScope LibraryScope(int64_t libid);
TreeScope AllLibrariesScope();

// ---- Request values ----

// The body as a JSON object; false for anything else (the strict-bind
// refusal, HTTP 400 "数据提交错误").
bool BodyObject(const http::Request& req, boost::json::object* out);
// A list of texts under `key`: false when absent, null, not a list, or
// holding anything but texts.
bool TextList(const boost::json::object& o, std::string_view key, std::vector<std::string>* out);
// A text under `key`: false when absent or not a text.
bool Text(const boost::json::object& o, std::string_view key, std::string* out);

// A `driveid` sent as a text or a number: `param` compares it as a value
// with the drive column, `text` is its decimal form for the drive context
// ("" when absent or null, which finds no drive).
struct DriveIdArg {
  db::Param param = nullptr;
  std::string text;
};
// False for a value of another JSON type (true/false, list, object).
bool ReadDriveIdArg(const boost::json::object& o, std::string_view key, DriveIdArg* out);

// ---- Id lists ----

// Runs `head` + "(?,...,?)" + `tail` once per batch of at most kIdBatch
// values of `list`, with `head_params` bound first. Nothing runs for an
// empty list. False with the engine's text at the first failing batch.
bool ExecInBatches(SQLite::Database& db, std::string_view head,
                   const std::vector<db::Param>& head_params, const std::vector<db::Param>& list,
                   std::string_view tail, std::string* err);

// The rows of `uid`'s drive `drive_id` whose file_id is one of `file_ids`
// (and which meet `extra`, an SQL condition without request text, "" for
// none), with kEditColumns, in table order, each row once.
bool ReadRowsByFileIds(SQLite::Database& db, int64_t uid, int64_t drive_id,
                       const std::vector<std::string>& file_ids, std::string_view extra,
                       std::vector<Files>* out, std::string* err);
// The same in any catalogue, with the scope's columns.
bool ReadRowsByFileIds(SQLite::Database& db, const TreeScope& scope,
                       const std::vector<std::string>& file_ids, std::string_view extra,
                       std::vector<Files>* out, std::string* err);

// ---- The walk below a folder ----

// Visits every row at any depth below the folder `folder_file_id` of `uid`'s
// drive, depth first in the order the rows are read: each row, then (for a
// folder) what lies below it. `level` is 1 for the folder's children, 2 for
// theirs, and so on. A folder met twice (a catalogue with a cycle) is not
// entered again. `visit` returns false to stop; its text is in `err`.
// A failing read stops with the engine's text in `err`.
using BelowVisitor = std::function<bool(const Files& row, int64_t level, std::string* err)>;
bool WalkBelow(SQLite::Database& db, int64_t uid, int64_t drive_id,
               const std::string& folder_file_id, const BelowVisitor& visit, std::string* err);
bool WalkBelow(SQLite::Database& db, const TreeScope& scope, const std::string& folder_file_id,
               const BelowVisitor& visit, std::string* err);

// ---- Paths ----

// `path` cut at "/" with element number `index` replaced by `name` (element
// 0 is the empty text before the leading "/"); false when there is no such
// element.
bool ReplacePathElement(std::string_view path, int64_t index, std::string_view name,
                        std::string* out);
// `path` with the first occurrence of `from` replaced by `to`.
std::string ReplaceFirst(std::string_view path, std::string_view from, std::string_view to);
// The text before the last "/" ("" for a top-level path).
std::string ParentOf(std::string_view path);
// The text after the last "/".
std::string LastElement(std::string_view path);

// Whether `name` is taken by a row of `uid`'s drive meeting `where` (an SQL
// condition on further bound `params`): a failing query counts as free.
bool NameTaken(SQLite::Database& db, int64_t uid, int64_t drive_id, std::string_view where,
               const std::vector<db::Param>& params, const std::string& name);
bool NameTaken(SQLite::Database& db, const TreeScope& scope, std::string_view where,
               const std::vector<db::Param>& params, const std::string& name);

// ---- The transaction of a tree edit ----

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
  bool Run(const JournalEntry& e, const std::function<bool(std::string*)>& step,
           std::string* err);
  // Journals removals (JournalEntry::Removal) that Keep() makes; false with
  // the reason when the journal cannot be written.
  bool RemoveOnCommit(const std::vector<JournalEntry>& removals, std::string* err);
  // The edit committed: the renames stay, the removals are made and the
  // journal goes. False when a removal failed (it is logged).
  bool Keep();
  // Moves every rename back, newest first; the removals are dropped.
  void Undo();

 private:
  void Clear();
  db::EditScope scope_;
  int64_t id_;
  bool journaled_ = false;
  std::vector<std::pair<std::string, std::string>> renamed_;  // from, to (disk)
  std::vector<std::string> removals_;                         // disk
};

// One edit of a drive: the drive's edit lock (db/edits.h), then BEGIN
// IMMEDIATE on `db`. Make it before the first read that the edit checks, so
// the reads, the disk changes and the commit are one step. Local disk
// renames made through it are logged and undone in reverse order when the
// edit does not commit; work handed to AfterCommit starts on the background
// workers only once committed.
//
// With `kLockOnly` the write transaction waits for Begin(): edits that read
// or check at length before they write (delete for good) do that under the
// lock alone.
class TreeEdit {
 public:
  enum Start { kBegin, kLockOnly };
  TreeEdit(SQLite::Database& db, const storage::DriveContext& ctx, Start start = kBegin);
  ~TreeEdit();
  TreeEdit(const TreeEdit&) = delete;
  TreeEdit& operator=(const TreeEdit&) = delete;

  // False when the write transaction could not begin.
  bool ok() const { return !txn_ || txn_->ok(); }
  // Opens the write transaction of a kLockOnly edit; false when BEGIN failed.
  bool Begin();
  SQLite::Database& db() { return db_; }
  const storage::DriveContext& ctx() const { return ctx_; }

  // storage::LocalRename / LocalMove / LocalMoveToTrash, logged for undo.
  // `row.uid` empty means the drive's owner.
  bool Rename(const storage::FileRow& row, std::string_view new_name, std::string* err);
  bool Move(const storage::FileRow& row, std::string_view target_folder_path,
            std::string_view final_name, std::string* err);
  bool MoveToTrash(const storage::FileRow& row, std::string_view trash_name, std::string* err);
  // The content of a new row put in place by `step`, which renames e.from
  // to e.to: logged and journalled like the renames above, so that it goes
  // back unless the row e.file_id commits with e.path.
  bool PlaceNew(const JournalEntry& e, const std::function<bool(std::string*)>& step,
                std::string* err) {
    return renames_.Run(e, step, err);
  }
  // A local rename the caller makes in `step` (row.path to `target_rel`),
  // journaled and undone like those above.
  bool Logged(const storage::FileRow& row, std::string_view target_rel,
              const std::function<bool(std::string*)>& step, std::string* err);

  // Content of rows this edit deletes, removed once it has committed
  // (DiskRenameLog::RemoveOnCommit).
  bool RemoveOnCommit(const std::vector<JournalEntry>& removals, std::string* err) {
    return renames_.RemoveOnCommit(removals, err);
  }
  // False when a removal made by the commit failed.
  bool removed_all() const { return removed_all_; }
  // Work of the request that follows the commit before the drive's next
  // edit may begin (deletions in a cloud service); dropped when the edit
  // does not commit.
  void OnCommit(std::function<void()> step) { on_commit_.push_back(std::move(step)); }
  void AfterCommit(std::function<void()> task) { after_.push_back(std::move(task)); }

  // Commits, makes the removals and runs the OnCommit work, marks the drive
  // changed, lets the next edit of the drive in, then starts the
  // after-commit work. A failed commit is rolled back ("提交事务失败",
  // "撤销失败") and the disk renames are undone.
  bool Commit(std::string* err);
  // Rolls back and undoes the disk renames; also done when destroyed
  // uncommitted.
  void Abort();

 private:
  SQLite::Database& db_;
  const storage::DriveContext& ctx_;
  db::EditLock lock_;
  std::optional<db::WriteTxn> txn_;
  bool done_ = false;
  DiskRenameLog renames_;
  bool removed_all_ = true;
  std::vector<std::function<void()>> on_commit_;
  std::vector<std::function<void()>> after_;
};

// Now, Unix seconds.
int64_t NowSeconds();

}  // namespace karuv::catalogue
