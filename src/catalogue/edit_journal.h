// The disk renames of a drive's (or library's) open edit, written down before
// each is made (data/edits-<drive>.journal or data/edits-lib-<library>.journal,
// one JSON line each), and the removals it makes once committed, written
// down before the commit; the journal goes once the edit has committed (its
// removals made) or been undone. A journal left by a killed process tells at
// the next start whether its edit committed: when the first renamed row has
// its new path, or the first removed row is gone, the disk stays as it is,
// the removals are made and a new file whose rename was lost is named;
// else the renames are undone. An entry marked `own` is settled by its own
// row the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flush.h"
#include "db/edits.h"

namespace karuv::catalogue {

struct JournalEntry {
  std::string file_id;  // the row renamed, or deleted
  std::string path;     // its catalogue path once the edit commits
  std::string from;     // disk paths
  std::string to;
  // Set in place of the rename: the disk entry that goes, with all below
  // it, once the edit has deleted the row.
  std::string remove = {};
  // `to` did not exist before the edit: undone, it is removed, and `from`
  // (the temporary it was written to) with it.
  bool fresh = false;
  // Set for new content of the file row file_id: `from` is the temporary
  // holding it, `to` the file, and the row commits with this hash and size.
  bool replace = false;
  std::string hash = {};
  int64_t size = 0;
  // The row is the album's (karuv_album), not the drive's.
  bool album = false;
  // The edit deletes the drive itself: its record (karuv_drive) gone tells
  // that it committed.
  bool drive = false;
  // Settled by its own row alone, not by the edit's first entry: an entry
  // of a commit that groups several writes, any of which may have dropped
  // out before it.
  bool own = false;

  static JournalEntry Removal(std::string file_id, std::string disk) {
    return {std::move(file_id), "", "", "", std::move(disk)};
  }
  // The disk entry `disk` of the row file_id, renamed to `aside` so that
  // its name is free: removed once the row is gone, put back while it is
  // there. Settled by its own row.
  static JournalEntry Aside(std::string file_id, std::string disk, std::string aside) {
    JournalEntry e{std::move(file_id), "", std::move(disk), "", std::move(aside)};
    e.own = true;
    return e;
  }
  static JournalEntry Fresh(std::string file_id, std::string path, std::string from, std::string to) {
    JournalEntry e{std::move(file_id), std::move(path), std::move(from), std::move(to)};
    e.fresh = true;
    return e;
  }
  static JournalEntry Replace(std::string file_id, std::string temp, std::string file, std::string hash, int64_t size) {
    JournalEntry e{std::move(file_id), "", std::move(temp), std::move(file)};
    e.replace = true;
    e.hash = std::move(hash);
    e.size = size;
    return e;
  }
};

// The name of a temporary the server writes new content to beside its
// place ('.karuv-tmp-' + a new id): the rescans never take it for an item,
// and only an edit's journal, settled at start, names where one may lie.
std::string TempName();
bool IsTempName(std::string_view name);

// Appends and syncs entries of the edit of drive or library `id` (one
// write); false with the reason.
bool JournalAppend(db::EditScope scope, int64_t id, const JournalEntry& e, std::string* err);
// With `flush` the write returns at once, its flush under way in *flush.
bool JournalAppendAll(db::EditScope scope, int64_t id, const std::vector<JournalEntry>& entries, std::string* err,
                      core::Flush* flush = nullptr);
// Removes the disk entry `disk` with all below it, `each` called after
// every name removed; false (logged) when it stays.
bool RemoveContent(const std::string& disk, const std::function<void()>& each = {});
// The edit is over (committed or undone): its journal goes, or, with
// `keep_file`, is emptied for the next edit without a flush, for an edit
// whose every disk change is durable already (a kill then may leave its
// entries, which settle to what is there). JournalSync flushes such an
// emptying; an edit that changes rows without journalling calls it first,
// so that no entry left of an edit before it is ever settled against rows
// it changed.
void JournalClear(db::EditScope scope, int64_t id, bool keep_file = false);
void JournalSync(db::EditScope scope, int64_t id);
// Start-up: settles every journal left behind. Runs before the listener.
// A journal with lines that do not read whole (cut short, altered) is kept
// beside under the name "<journal>.damaged-<time>", the lines it could not
// settle are told on the console, and the entries of its last edit that
// do read whole are settled.
void RecoverEditJournals();

}  // namespace karuv::catalogue
