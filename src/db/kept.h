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
#include <vector>

#include "db/database.h"

namespace karuv::db {

// The counted lists of a drive's live and binned rows, by the key they are
// counted under (the table's `grp`):
//   'p'  live rows (status 1) by parent folder and type
//   'c'  live rows by category and type
//   'f'  live favourites by category and type
//   't'  the top of the trash (status 0, parent "trash", deep 0) by category and type
inline constexpr const char* kFileCountsTable = "catalogue_counts";

// The same for the views of the team libraries, by library (`libid`), group
// and key and type, and whether the rows are favourites (`fav`, favorite > 0)
// and shared (`shr`, share > 0):
//   'p'  live rows by parent folder
//   'c'  live rows by category
//   't'  the top of the bin (status 0, deep 0) by parent folder
//   'u'  the top of the bin by category
inline constexpr const char* kLibraryCountsTable = "library_counts";

inline constexpr const char* kNamesTable = "catalogue_names";

// Makes the tables and their triggers when they are missing (a new database,
// an older one, or one whose triggers were dropped), from the rows that are
// there, in one transaction each. Cheap when everything is in place.
bool EnsureKept(SQLite::Database& db, std::string* err);

// The rows of group `grp` of the user's drive, of one key and one type when
// they are given (ids and keys as the lists bind them). Throws
// SQLite::Exception as a statement does.
// SUM(n) of the rows of the counts table `counts` that `where` (fixed text
// with "?") selects. Throws SQLite::Exception as a statement does.
int64_t SumCounts(SQLite::Database& db, const char* counts, const std::string& where, const std::vector<Param>& params);

int64_t CountedRows(SQLite::Database& db, const Param& uid, const Param& drive_id, const char* grp,
                    const std::optional<std::string>& key, const char* type = nullptr);

}  // namespace karuv::db
