// The fifteen tables, the seed rows and the permission rules. Internal to
// the database module and its tests.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::db {

struct TableDef {
  const char* name;
  std::string create_sql;  // CREATE TABLE IF NOT EXISTS ...
  int64_t first_seq;       // sqlite_sequence value of a freshly built database
};

// Every table, in the order a new database creates them.
const std::vector<TableDef>& Tables();
// nullptr for a name that is none of ours.
const TableDef* FindTable(std::string_view name);

struct RuleSeed {
  int64_t id;
  int64_t pid;
  const char* title;
  const char* backpath;
  const char* frontpath;
  int64_t sort;
  int64_t isshow;
  const char* icon;
};

// Rules 1 to 62 in id order; every one is stored with status 1.
const std::vector<RuleSeed>& Rules();

// The rule list of the seeded administrators' group 2.
inline constexpr const char* kAdminGroupRules =
    "1,2,7,3,4,5,6,8,9,12,13,14,15,10,11,16,17,18,19,20,21,22,23,24,25,26,27,28,"
    "29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52";

// The options of the seeded local policy 1.
inline constexpr const char* kDefaultPloyOptions = R"({"capacity":"50","def":1,"unit":"MB"})";

// Indexes beside the primary keys, kept so that the catalogue lists cost the
// page they answer rather than the size of the drive. None is unique: they
// change how fast rows are found, never which rows are.
struct IndexDef {
  const char* name;
  const char* table;
  const char* create_sql;  // CREATE INDEX IF NOT EXISTS ...
};
const std::vector<IndexDef>& Indexes();
// Creates the indexes that are missing on tables that exist.
bool CreateIndexes(SQLite::Database& db, std::string* err);

// True when sqlite_master holds the table.
bool TableExists(SQLite::Database& db, std::string_view name, std::string* err);
bool CreateTable(SQLite::Database& db, const TableDef& table, std::string* err);
// Inserts the seed rule `id` (plain INSERT: a taken id is a failure).
bool InsertRule(SQLite::Database& db, int64_t id, std::string* err);
// Sets the table's sqlite_sequence row to `seq`, adding the row when missing.
bool SetSequence(SQLite::Database& db, std::string_view table, int64_t seq, std::string* err);
// Adds the table's sqlite_sequence row with 1 when it has none.
bool EnsureSequence(SQLite::Database& db, std::string_view table, std::string* err);

}  // namespace karuv::db
