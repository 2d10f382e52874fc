// What the database keeps beside karuv_files for the drive lists, moved by
// triggers on karuv_files in the same statement as every insert, delete and
// update of a row, whichever code (or process) writes it:
// - the row counts of the lists, so that a list's `total` reads a few rows
//   of counts rather than every row of the list;
// - the names split into runs of three characters (catalogue_names), so
//   that a substring search of names finds its rows from an index.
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

inline constexpr const char* kNamesTable = "catalogue_names";

// Makes the tables and their triggers when they are missing (a new database,
// an older one, or one whose triggers were dropped), from the rows that are
// there, in one transaction each. Cheap when everything is in place.
bool EnsureKept(SQLite::Database& db, std::string* err);

// The rows of group `grp` of the user's drive, of one key and one type when
// they are given (ids and keys as the lists bind them). Throws
// SQLite::Exception as a statement does.
int64_t CountedRows(SQLite::Database& db, const Param& uid, const Param& drive_id, const char* grp,
                    const std::optional<std::string>& key, const char* type = nullptr);

}  // namespace karuv::db
