// Row counts of the drive lists, kept by the database itself: a table of
// counts per list and key that triggers on karuv_files move in the same
// transaction as every insert, delete and update of a row, whichever code
// (or process) writes it. A list's `total` then reads a few rows of counts
// rather than every row of the list.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"

namespace karuv::db {

// The counted lists of a drive's live and binned rows, by the key they are
// counted under (the table's `grp`):
//   'p'  live rows (status 1) by parent folder and type
//   'c'  live rows by category and type
//   'f'  live favourites by category and type
//   't'  the top of the trash (status 0, parent "trash", deep 0) by category and type
inline constexpr const char* kFileCountsTable = "catalogue_counts";

// Makes the table and its triggers when they are missing (a new database,
// an older one, or one whose triggers were dropped), counting the rows that
// are there, in one transaction. Cheap when everything is in place.
bool EnsureFileCounts(SQLite::Database& db, std::string* err);

// The rows of group `grp` of the user's drive, of one key and one type when
// they are given (ids and keys as the lists bind them). Throws
// SQLite::Exception as a statement does.
int64_t CountedRows(SQLite::Database& db, const Param& uid, const Param& drive_id, const char* grp,
                    const std::optional<std::string>& key, const char* type = nullptr);

}  // namespace karuv::db
