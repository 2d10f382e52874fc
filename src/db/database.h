// The one database handle on data/karuv.db: a small pool of SQLite
// connections (WAL, busy_timeout 5000 ms) shared by every request and task.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::db {

inline constexpr const char* kDatabasePath = "data/karuv.db";

class Pool;

// A leased connection; goes back to the pool when destroyed.
class Conn {
 public:
  Conn(Pool* pool, std::unique_ptr<SQLite::Database> db) : pool_(pool), db_(std::move(db)) {}
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;
  ~Conn();
  SQLite::Database& operator*() { return *db_; }
  SQLite::Database* operator->() { return db_.get(); }
  SQLite::Database& get() { return *db_; }

 private:
  Pool* pool_;
  std::unique_ptr<SQLite::Database> db_;
};

// Opens the pool on `path` (the file is created when missing, mode 0600).
// False with `err` when the database cannot be opened. Opening again (tests)
// drops the idle connections of the earlier file.
bool Open(const std::string& path, std::string* err);
// A connection of the process-wide pool (SQLDB). A connection left inside a
// transaction is closed rather than reused. Throws SQLite::Exception only when
// a new connection cannot be opened.
Conn Acquire();

// BEGIN IMMEDIATE ... COMMIT on one leased connection; rolls back when
// destroyed without Commit().
class WriteTxn {
 public:
  explicit WriteTxn(SQLite::Database& db);
  ~WriteTxn();
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  // False when BEGIN failed (busy past the time-out); `begin_error()` says why.
  bool ok() const { return begin_error_.empty(); }
  const std::string& begin_error() const { return begin_error_; }
  // On a failed COMMIT the transaction is rolled back and `err` reads
  // "提交事务失败", or "撤销失败" when the rollback fails too. When BEGIN had
  // failed, `err` is the engine's text.
  bool Commit(std::string* err);
  // Ends the transaction early; false with the engine's text.
  bool Rollback(std::string* err);

 private:
  SQLite::Database& db_;
  bool done_ = false;
  std::string begin_error_;
};

// A value bound to one "?" of a statement.
class Param {
 public:
  enum class Kind { kNull, kInt, kReal, kText };
  Param(std::nullptr_t) {}  // NOLINT: implicit by design
  template <std::integral T>
  Param(T v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT
  Param(double v) : kind_(Kind::kReal), real_(v) {}                  // NOLINT
  Param(std::string_view v) : kind_(Kind::kText), text_(v) {}        // NOLINT
  Param(const std::string& v) : kind_(Kind::kText), text_(v) {}      // NOLINT
  Param(const char* v) : kind_(Kind::kText), text_(v) {}             // NOLINT

  Kind kind() const { return kind_; }
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  const std::string& text_value() const { return text_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double real_ = 0;
  std::string text_;
};

// Binds `params` to the statement's "?" in order (1-based).
void BindAll(SQLite::Statement& st, const std::vector<Param>& params);
// "?,?,?" for an IN list of n values (n >= 1).
std::string Placeholders(size_t n);
// Runs one statement that returns no rows. False with the engine's text.
// `changes` and `last_id` are optional outputs.
bool Exec(SQLite::Database& db, const std::string& sql, const std::vector<Param>& params,
          std::string* err, int64_t* changes = nullptr, int64_t* last_id = nullptr);
// The same on a connection of the pool.
bool Exec(const std::string& sql, const std::vector<Param>& params, std::string* err,
          int64_t* changes = nullptr, int64_t* last_id = nullptr);

// The start-up phase: first-run settings file, folder data, open, then the
// first-run creation or the upgrade steps. Ends the process on failure.
void StartupPhase();
// Gives user 1 a new random password, prints it; ends the process on failure.
void ResetAdminPassword();
// Bytes used by a user's drive: karuv_files sizes plus album sizes, trash included.
int64_t GetHasUseed(const std::string& uid, const std::string& drive_id);

}  // namespace karuv::db
