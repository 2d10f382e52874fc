// The disk renames of a drive's (or library's) open edit, written down before
// each is made (data/edits-<drive>.journal or data/edits-lib-<library>.journal,
// one JSON line each) and removed once the edit
// has committed or been undone. A journal left by a killed process tells at
// the next start whether its edit committed: when the first renamed row has
// its new path the disk stays as it is, else the renames are undone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/edits.h"

namespace karuv::catalogue {

struct JournalEntry {
  std::string file_id;  // the row renamed
  std::string path;     // its catalogue path once the edit commits
  std::string from;     // disk paths
  std::string to;
};

// Appends and syncs one entry of the edit of drive or library `id`; false
// with the reason.
bool JournalAppend(db::EditScope scope, int64_t id, const JournalEntry& e, std::string* err);
// The edit is over (committed or undone): its journal goes.
void JournalClear(db::EditScope scope, int64_t id);
// Start-up: settles every journal left behind. Runs before the listener.
void RecoverEditJournals();

}  // namespace karuv::catalogue
