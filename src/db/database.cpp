#include "db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

namespace karuv::db {

namespace {
constexpr size_t kMaxIdle = 8;
}  // namespace

class Pool {
 public:
  bool Open(const std::string& path, std::string* err);
  std::unique_ptr<SQLite::Database> Take();
  void Release(std::unique_ptr<SQLite::Database> db);

 private:
  static std::unique_ptr<SQLite::Database> Connect(const std::string& path);

  std::mutex mu_;
  std::string path_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
};

namespace {
Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: leased connections may outlive main
  return *pool;
}
}  // namespace

std::unique_ptr<SQLite::Database> Pool::Connect(const std::string& path) {
  auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->setBusyTimeout(5000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA foreign_keys=OFF");
  return db;
}

bool Pool::Open(const std::string& path, std::string* err) {
  std::error_code ec;
  std::string full = std::filesystem::absolute(path, ec).string();
  if (ec) full = path;
  // The engine would create the file with 0644; make it private first. The
  // -wal and -shm files take the database file's mode.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  } else if (errno != EEXIST) {
    *err = std::string("unable to open database file: ") + std::strerror(errno);
    return false;
  }
  std::unique_ptr<SQLite::Database> db;
  try {
    db = Connect(full);
    db->exec("SELECT 1");
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  std::vector<std::unique_ptr<SQLite::Database>> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(idle_);
    path_ = full;
    idle_.push_back(std::move(db));
  }
  return true;
}

std::unique_ptr<SQLite::Database> Pool::Take() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
    path = path_;
  }
  if (path.empty()) throw SQLite::Exception("database not opened", SQLITE_MISUSE);
  return Connect(path);
}

void Pool::Release(std::unique_ptr<SQLite::Database> db) {
  if (!db) return;
  // A connection still inside a transaction would hand its locks to the next
  // caller; closing it rolls the transaction back.
  if (sqlite3_get_autocommit(db->getHandle()) == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (db->getFilename() != path_ || idle_.size() >= kMaxIdle) return;
  idle_.push_back(std::move(db));
}

Conn::~Conn() {
  if (db_ && pool_) pool_->Release(std::move(db_));
}

bool Open(const std::string& path, std::string* err) { return ThePool().Open(path, err); }

Conn Acquire() { return Conn(&ThePool(), ThePool().Take()); }

WriteTxn::WriteTxn(SQLite::Database& db) : db_(db) {
  try {
    db_.exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    begin_error_ = e.what();
    if (begin_error_.empty()) begin_error_ = "BEGIN failed";
    done_ = true;
  }
}

WriteTxn::~WriteTxn() {
  if (done_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const std::exception&) {
    // Closing the connection (the pool refuses it) ends the transaction.
  }
}

bool WriteTxn::Commit(std::string* err) {
  if (!ok()) {
    if (err) *err = begin_error_;
    return false;
  }
  if (done_) {
    if (err) *err = "提交事务失败";
    return false;
  }
  done_ = true;
  try {
    db_.exec("COMMIT");
    return true;
  } catch (const std::exception&) {
  }
  try {
    if (sqlite3_get_autocommit(db_.getHandle()) == 0) db_.exec("ROLLBACK");
    if (err) *err = "提交事务失败";
  } catch (const std::exception&) {
    if (err) *err = "撤销失败";
  }
  return false;
}

bool WriteTxn::Rollback(std::string* err) {
  if (done_) return true;
  done_ = true;
  try {
    db_.exec("ROLLBACK");
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

void BindAll(SQLite::Statement& st, const std::vector<Param>& params) {
  int i = 1;
  for (const Param& p : params) {
    switch (p.kind()) {
      case Param::Kind::kNull: st.bind(i); break;
      case Param::Kind::kInt: st.bind(i, p.int_value()); break;
      case Param::Kind::kReal: st.bind(i, p.real_value()); break;
      case Param::Kind::kText: st.bind(i, p.text_value()); break;
    }
    ++i;
  }
}

std::string Placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

bool Exec(SQLite::Database& db, const std::string& sql, const std::vector<Param>& params,
          std::string* err, int64_t* changes, int64_t* last_id) {
  try {
    SQLite::Statement st(db, sql);
    BindAll(st, params);
    int n = st.exec();
    if (changes) *changes = n;
    if (last_id) *last_id = db.getLastInsertRowid();
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

bool Exec(const std::string& sql, const std::vector<Param>& params, std::string* err,
          int64_t* changes, int64_t* last_id) {
  try {
    Conn conn = Acquire();
    return Exec(conn.get(), sql, params, err, changes, last_id);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

namespace {
// A sum() result as whole bytes; NULL (no rows) counts 0.
int64_t SumColumn(SQLite::Database& db, const char* sql, const std::string& uid,
                  const std::string& drive_id) {
  try {
    SQLite::Statement st(db, sql);
    st.bind(1, uid);
    st.bind(2, drive_id);
    if (!st.executeStep()) return 0;
    SQLite::Column c = st.getColumn(0);
    if (c.isInteger()) return c.getInt64();
    if (c.isFloat()) {
      double d = c.getDouble();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
      return std::llround(d);
    }
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}
}  // namespace

int64_t GetHasUseed(const std::string& uid, const std::string& drive_id) {
  try {
    Conn conn = Acquire();
    int64_t files = SumColumn(conn.get(), "select sum(size) from karuv_files where uid=? and drive_id=?",
                              uid, drive_id);
    int64_t album = SumColumn(conn.get(),
                              "select sum(resourceSize) from karuv_album where uid=? and drive_id=?",
                              uid, drive_id);
    int64_t total = 0;
    if (__builtin_add_overflow(files, album, &total)) return 0;
    return total;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace karuv::db
