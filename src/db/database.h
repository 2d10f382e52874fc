// The one database handle on data/karuv.db: a pool of SQLite connections
// (WAL, busy_timeout 5000 ms) shared by every request and task. A connection
// is used by one thread at a time and is never closed while its file stays
// open; each keeps its prepared statements for the next lease.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::db {

inline constexpr const char* kDatabasePath = "data/karuv.db";

class Connection;

// A leased connection; goes back to the pool when destroyed. It is used and
// released on the thread that acquired it.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();
  SQLite::Database& operator*() { return get(); }
  SQLite::Database* operator->() { return &get(); }
  SQLite::Database& get();

 private:
  friend Conn Acquire();
  explicit Conn(std::unique_ptr<Connection> c);
  void Return();

  std::unique_ptr<Connection> c_;
};

// Opens the pool on `path` (the file is created when missing, mode 0600).
// False with `err` when the database cannot be opened. Opening again (tests)
// retires the connections of the earlier file: idle ones at once, leased
// ones when they come back.
bool Open(const std::string& path, std::string* err);
// The end of the process: the write-ahead log is folded into the file and
// every idle connection closes (the last one removes the -wal and -shm
// files); one still leased closes when it comes back. Acquire() opens a
// new connection after it.
void Close();
// A connection of the process-wide pool (SQLDB). A connection left inside a
// transaction is closed rather than reused. Throws SQLite::Exception only when
// a new connection cannot be opened.
Conn Acquire();

// A prepared statement of `sql`, ready to bind and step. On a connection of
// the pool it comes from that connection's cache and goes back reset, its
// bindings cleared, when the lease ends; elsewhere (a connection of one's
// own, or the same text already lent) it is prepared for this lease alone.
// Throws SQLite::Exception as SQLite::Statement does. Texts are cached as
// they stand: build them only from fixed pieces, never from input.
class Stmt {
 public:
  Stmt(SQLite::Database& db, const std::string& sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  SQLite::Statement& operator*() { return *st_; }
  SQLite::Statement* operator->() { return st_; }
  SQLite::Statement& get() { return *st_; }

 private:
  Connection* conn_ = nullptr;  // of the pool, leased on this thread
  SQLite::Statement* st_ = nullptr;
  std::unique_ptr<SQLite::Statement> own_;
  bool* lent_ = nullptr;  // the cache entry's flag while lent
};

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
  // failed, `err` reads "建立事务失败" and the engine's text is logged.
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
  Param(double v) : kind_(Kind::kReal), real_(v) {}                 // NOLINT
  Param(std::string_view v) : kind_(Kind::kText), text_(v) {}       // NOLINT
  Param(const std::string& v) : kind_(Kind::kText), text_(v) {}     // NOLINT
  Param(const char* v) : kind_(Kind::kText), text_(v) {}            // NOLINT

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
// The rows of "SELECT COUNT(*) " + `from_where` (" FROM ... WHERE ...", fixed
// pieces only) with `params`: the count a paged list gives beside its page.
// Throws SQLite::Exception as a statement does.
int64_t CountRows(SQLite::Database& db, const std::string& from_where, const std::vector<Param>& params);
// A column's value as text: integers in decimal, NULL as "".
inline std::string ColumnText(const SQLite::Column& c) {
  const int type = c.getType();
  if (type == SQLite::Null) return {};
  if (type == SQLite::INTEGER) return std::to_string(c.getInt64());
  const auto* p = static_cast<const char*>(c.getBlob());
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(c.getBytes()));
}
// Runs one statement that returns no rows. False with the engine's text.
// `changes` and `last_id` are optional outputs.
bool Exec(SQLite::Database& db, const std::string& sql, const std::vector<Param>& params, std::string* err,
          int64_t* changes = nullptr, int64_t* last_id = nullptr);
// The same on a connection of the pool.
bool Exec(const std::string& sql, const std::vector<Param>& params, std::string* err, int64_t* changes = nullptr,
          int64_t* last_id = nullptr);

// The start-up phase: first-run settings file, folder data, open, then the
// first-run creation or the upgrade steps. Ends the process on failure.
void StartupPhase();
// Gives user 1 a new random password, prints it; ends the process on failure.
void ResetAdminPassword();
// Bytes used by a user's drive: karuv_files sizes plus album sizes, trash
// included. Kept per drive until the drive's generation (db/edits.h) moves
// on, so every write that changes those rows calls DriveChanged().
int64_t GetHasUseed(const std::string& uid, const std::string& drive_id);
// The sum GetHasUseed would answer when the cache holds it for the drive's
// current state; nothing when it would have to sum.
std::optional<int64_t> CachedHasUseed(const std::string& uid, const std::string& drive_id);

}  // namespace karuv::db
