#include "db/database.h"

#include <fcntl.h>
// The system library has the pre-update hook; its declarations need this.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "db/edits.h"
#include "db/failures.h"
#include "db/kept.h"

namespace karuv::db {

namespace {

// Prepared statements a connection keeps; past it the least recently used
// one that is not lent goes.
constexpr size_t kMaxStatements = 64;

// SQLite's allocation counters take a process-wide mutex on every
// allocation, and nothing here reads them. It must be set before the
// engine starts, so before main.
[[maybe_unused]] const int kMemStatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

thread_local int t_last_failure = SQLITE_OK;

// The result code of an engine failure; SQLITE_ERROR for any other exception.
int CodeOf(const std::exception& e) {
  const auto* se = dynamic_cast<const SQLite::Exception*>(&e);
  return se != nullptr ? se->getErrorCode() : SQLITE_ERROR;
}

// Bumped when a committed change may have touched the rows of every drive
// (a table of them created, dropped or altered).
std::atomic<uint64_t> g_all_drives{0};

}  // namespace

class Connection {
 public:
  Connection(const std::string& path, uint64_t epoch)
      : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX), epoch(epoch) {
    sqlite3* h = db.getHandle();
    sqlite3_preupdate_hook(h, &Connection::RowChanging, this);
    sqlite3_rollback_hook(h, &Connection::RolledBack, this);
    sqlite3_set_authorizer(h, &Connection::Authorize, this);
  }
  ~Connection() {
    sqlite3* h = db.getHandle();
    sqlite3_preupdate_hook(h, nullptr, nullptr);
    sqlite3_rollback_hook(h, nullptr, nullptr);
    sqlite3_set_authorizer(h, nullptr, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Entry {
    std::unique_ptr<SQLite::Statement> st;
    bool lent = false;
    uint64_t used = 0;
  };

  // The statement of `sql` from the cache, marked lent; null when that text
  // is lent already, or when it changes the schema: then `own` holds it for
  // this lease alone (so that every run of it is seen by Authorize).
  Entry* Lend(const std::string& sql, std::unique_ptr<SQLite::Statement>* own) {
    auto it = stmts.find(sql);
    if (it == stmts.end()) {
      schema_statement_ = false;
      auto st = std::make_unique<SQLite::Statement>(db, sql);
      if (schema_statement_) {
        *own = std::move(st);
        return nullptr;
      }
      if (stmts.size() >= kMaxStatements) EvictOne();
      it = stmts.emplace(sql, Entry{std::move(st), false, 0}).first;
    } else if (it->second.lent) {
      return nullptr;
    }
    it->second.lent = true;
    it->second.used = ++clock_;
    return &it->second;
  }

  // Tells the drive generations about the drives whose rows the last
  // committed changes touched. Does nothing inside a transaction.
  void Committed() {
    if ((changed_.empty() && !all_changed_) || sqlite3_get_autocommit(db.getHandle()) == 0) return;
    if (all_changed_) g_all_drives.fetch_add(1, std::memory_order_acq_rel);
    for (int64_t drive : changed_) DriveChanged(drive);
    changed_.clear();
    all_changed_ = false;
  }

  SQLite::Database db;
  const uint64_t epoch;  // the Open() it belongs to

 private:
  // karuv_files and karuv_album both begin with id, uid, drive_id.
  static constexpr int kDriveColumn = 2;

  // Every row written to the two tables that the used capacity sums: the
  // drives they belong to, before and after, whichever code wrote them.
  static void RowChanging(void* self, sqlite3* h, int op, const char* schema, const char* table, sqlite3_int64,
                          sqlite3_int64) {
    if (std::strcmp(schema, "main") != 0 ||
        (std::strcmp(table, "karuv_files") != 0 && std::strcmp(table, "karuv_album") != 0)) {
      return;
    }
    auto* c = static_cast<Connection*>(self);
    auto note = [&](int (*read)(sqlite3*, int, sqlite3_value**)) {
      sqlite3_value* v = nullptr;
      if (sqlite3_preupdate_count(h) <= kDriveColumn || read(h, kDriveColumn, &v) != SQLITE_OK || v == nullptr ||
          sqlite3_value_type(v) != SQLITE_INTEGER) {
        c->all_changed_ = true;
        return;
      }
      const int64_t drive = sqlite3_value_int64(v);
      for (int64_t d : c->changed_) {
        if (d == drive) return;
      }
      c->changed_.push_back(drive);
    };
    if (op != SQLITE_INSERT) note(sqlite3_preupdate_old);
    if (op != SQLITE_DELETE) note(sqlite3_preupdate_new);
  }

  static void RolledBack(void* self) {
    auto* c = static_cast<Connection*>(self);
    c->changed_.clear();
    c->all_changed_ = false;
  }

  // Schema changes are seen when prepared.
  static int Authorize(void* self, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
      case SQLITE_CREATE_TABLE:
      case SQLITE_DROP_TABLE:
      case SQLITE_ALTER_TABLE: {
        auto* c = static_cast<Connection*>(self);
        c->schema_statement_ = true;
        c->all_changed_ = true;
        break;
      }
      default:
        break;
    }
    return SQLITE_OK;
  }

  void EvictOne() {
    auto oldest = stmts.end();
    for (auto it = stmts.begin(); it != stmts.end(); ++it) {
      if (!it->second.lent && (oldest == stmts.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    if (oldest != stmts.end()) stmts.erase(oldest);
  }

  // Declared after db: statements are finalized before the connection closes.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> stmts;
  uint64_t clock_ = 0;
  std::vector<int64_t> changed_;  // drives written since the last commit
  bool all_changed_ = false;
  bool schema_statement_ = false;
};

class Pool {
 public:
  bool Open(const std::string& path, std::string* err);
  std::unique_ptr<Connection> Take();
  void Give(std::unique_ptr<Connection> c);
  void Close();
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  static std::unique_ptr<Connection> Connect(const std::string& path, uint64_t epoch);

  friend struct ThreadSlot;
  // The connections the threads keep (under mu_): taken out when the file
  // changes or the pool closes.
  std::vector<std::unique_ptr<Connection>> TakeKept();

  std::mutex mu_;
  std::string path_;
  std::atomic<uint64_t> epoch_{0};
  std::vector<std::unique_ptr<Connection>> idle_;
  std::atomic<bool> spare_{false};               // !idle_.empty(), read without the lock
  std::vector<std::atomic<Connection*>*> kept_;  // each thread's slot
};

namespace {

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: leased connections may outlive main
  return *pool;
}

}  // namespace

// The connection a thread gave back last, kept for its next lease without
// the pool's lock: an I/O thread leases one or two for every request, and
// with one lock for all the threads they would queue on it.
struct ThreadSlot {
  std::atomic<Connection*> kept{nullptr};
  ThreadSlot() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mu_);
    pool.kept_.push_back(&kept);
  }
  ~ThreadSlot() {
    Pool& pool = ThePool();
    {
      std::lock_guard<std::mutex> lock(pool.mu_);
      std::erase(pool.kept_, &kept);
    }
    delete kept.exchange(nullptr);
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
};

namespace {

ThreadSlot& Slot() {
  thread_local ThreadSlot slot;
  return slot;
}

// The connections leased on this thread, for Stmt.
std::vector<Connection*>& LeasedList() {
  thread_local std::vector<Connection*> leased;
  return leased;
}

Connection* LeasedHere(const SQLite::Database* db) {
  for (Connection* c : LeasedList()) {
    if (&c->db == db) return c;
  }
  return nullptr;
}

void ForgetUsedCapacity();

}  // namespace

std::unique_ptr<Connection> Pool::Connect(const std::string& path, uint64_t epoch) {
  auto c = std::make_unique<Connection>(path, epoch);
  c->db.setBusyTimeout(5000);
  c->db.exec("PRAGMA journal_mode=WAL");
  c->db.exec("PRAGMA foreign_keys=OFF");
  // Connections live as long as the process, one or more per worker, so each
  // keeps half the engine's default page cache (2 MiB): still the index
  // pages of a folder of 10,000 rows, and the file's pages stay in the
  // kernel's cache anyway.
  c->db.exec("PRAGMA cache_size=-1024");
  return c;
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
  const uint64_t next = epoch() + 1;
  std::unique_ptr<Connection> c;
  try {
    c = Connect(full, next);
    c->db.exec("SELECT 1");
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  std::vector<std::unique_ptr<Connection>> old;
  std::vector<std::unique_ptr<Connection>> kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(idle_);
    path_ = full;
    // The new epoch first: a connection a thread keeps after TakeKept() has
    // run is seen as of the old file by the thread itself (Give).
    epoch_.store(next);
    kept = TakeKept();
    idle_.push_back(std::move(c));
    spare_ = true;
  }
  ForgetUsedCapacity();
  return true;
}

std::vector<std::unique_ptr<Connection>> Pool::TakeKept() {
  std::vector<std::unique_ptr<Connection>> out;
  for (std::atomic<Connection*>* k : kept_) {
    if (Connection* c = k->exchange(nullptr)) out.emplace_back(c);
  }
  return out;
}

// The connection given back last goes out first: its page cache and its
// statements are the warmest, and connections beyond what the load needs
// stay idle. None is closed while its file stays open.
std::unique_ptr<Connection> Pool::Take() {
  if (Connection* mine = Slot().kept.exchange(nullptr)) {
    std::unique_ptr<Connection> c(mine);
    if (c->epoch == epoch_.load()) return c;
  }
  std::string path;
  uint64_t current = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      spare_ = !idle_.empty();
      return c;
    }
    path = path_;
    current = epoch();
  }
  if (path.empty()) throw SQLite::Exception("database not opened", SQLITE_MISUSE);
  return Connect(path, current);
}

void Pool::Give(std::unique_ptr<Connection> c) {
  if (c->epoch != epoch_.load()) return;  // of an earlier file: closed here
  // Kept by the thread only while the pool has others to lend: one
  // connection serves requests one after another, whichever thread runs them.
  std::atomic<Connection*>& mine = Slot().kept;
  Connection* none = nullptr;
  const uint64_t of = c->epoch;
  if (spare_.load() && mine.compare_exchange_strong(none, c.get())) {
    c.release();
    // A pool that closed or changed files meanwhile may have missed it.
    if (epoch_.load() != of) delete mine.exchange(nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (c->epoch != epoch()) return;
  idle_.push_back(std::move(c));
  spare_ = true;
}

Conn::Conn(std::unique_ptr<Connection> c) : c_(std::move(c)) { LeasedList().push_back(c_.get()); }

Conn::Conn(Conn&& o) noexcept : c_(std::move(o.c_)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Return();
    c_ = std::move(o.c_);
  }
  return *this;
}

Conn::~Conn() { Return(); }

SQLite::Database& Conn::get() { return c_->db; }

void Conn::Return() {
  if (!c_) return;
  std::vector<Connection*>& leased = LeasedList();
  for (auto it = leased.rbegin(); it != leased.rend(); ++it) {
    if (*it == c_.get()) {
      leased.erase(std::next(it).base());
      break;
    }
  }
  std::unique_ptr<Connection> c = std::move(c_);
  // A connection still inside a transaction would hand its locks to the next
  // caller; closing it rolls the transaction back.
  if (sqlite3_get_autocommit(c->db.getHandle()) == 0) return;
  c->Committed();
  ThePool().Give(std::move(c));
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
    spare_ = false;
    // Those leased now are of an earlier epoch when they come back; so is
    // one a thread keeps after this (Give sees the epoch move).
    epoch_.fetch_add(1);
    for (std::unique_ptr<Connection>& c : TakeKept()) idle.push_back(std::move(c));
  }
  if (idle.empty()) return;
  try {
    idle.front()->db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const SQLite::Exception&) {
    // A reader still holds a snapshot: the last close checkpoints anyway.
  }
}

bool Open(const std::string& path, std::string* err) { return ThePool().Open(path, err); }

bool LastFailureWasFull() { return (t_last_failure & 0xff) == SQLITE_FULL; }

void ForgetFailure() { t_last_failure = SQLITE_OK; }

void NoteFailure(int code) { t_last_failure = code; }

void Close() { ThePool().Close(); }

Conn Acquire() { return Conn(ThePool().Take()); }

Stmt::Stmt(SQLite::Database& db, const std::string& sql) {
  conn_ = LeasedHere(&db);
  if (conn_) {
    if (Connection::Entry* e = conn_->Lend(sql, &own_)) {
      st_ = e->st.get();
      lent_ = &e->lent;
      return;
    }
  }
  if (!own_) own_ = std::make_unique<SQLite::Statement>(db, sql);
  st_ = own_.get();
}

Stmt::~Stmt() {
  if (lent_) {
    st_->tryReset();
    try {
      st_->clearBindings();
    } catch (const std::exception&) {
      // Every parameter is bound again before the next step.
    }
    *lent_ = false;
  } else {
    own_.reset();
  }
  if (conn_) conn_->Committed();
}

WriteTxn::WriteTxn(SQLite::Database& db) : db_(db) {
  try {
    db_.exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    NoteFailure(CodeOf(e));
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
    // The engine's own words are for the console; a reply may carry `err`.
    core::LogLine("建立事务失败: " + begin_error_);
    if (err) *err = "建立事务失败";
    return false;
  }
  if (done_) {
    if (err) *err = "提交事务失败";
    return false;
  }
  done_ = true;
  try {
    db_.exec("COMMIT");
    if (Connection* c = LeasedHere(&db_)) c->Committed();
    return true;
  } catch (const std::exception& e) {
    NoteFailure(CodeOf(e));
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
      case Param::Kind::kNull:
        st.bind(i);
        break;
      case Param::Kind::kInt:
        st.bind(i, p.int_value());
        break;
      case Param::Kind::kReal:
        st.bind(i, p.real_value());
        break;
      case Param::Kind::kText:
        st.bind(i, p.text_value());
        break;
    }
    ++i;
  }
}

int64_t CountRows(SQLite::Database& db, const std::string& from_where, const std::vector<Param>& params) {
  Stmt st(db, "SELECT COUNT(*)" + from_where);
  BindAll(*st, params);
  return st->executeStep() ? st->getColumn(0).getInt64() : 0;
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

bool Exec(SQLite::Database& db, const std::string& sql, const std::vector<Param>& params, std::string* err,
          int64_t* changes, int64_t* last_id) {
  try {
    Stmt st(db, sql);
    BindAll(*st, params);
    int n = st->exec();
    if (changes) *changes = n;
    if (last_id) *last_id = db.getLastInsertRowid();
    return true;
  } catch (const std::exception& e) {
    NoteFailure(CodeOf(e));
    if (err) *err = e.what();
    return false;
  }
}

bool Exec(const std::string& sql, const std::vector<Param>& params, std::string* err, int64_t* changes,
          int64_t* last_id) {
  try {
    Conn conn = Acquire();
    return Exec(conn.get(), sql, params, err, changes, last_id);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

namespace {

// A sum() result as whole bytes; NULL (no rows) counts 0. False when the
// query failed (the sum then counts 0 too).
bool SumColumn(SQLite::Database& db, const char* sql, const std::string& uid, const std::string& drive_id,
               int64_t* out) {
  *out = 0;
  try {
    Stmt st(db, sql);
    st->bind(1, uid);
    st->bind(2, drive_id);
    if (!st->executeStep()) return true;
    SQLite::Column c = st->getColumn(0);
    if (c.isInteger()) {
      *out = c.getInt64();
    } else if (c.isFloat()) {
      double d = c.getDouble();
      if (std::isfinite(d) && std::fabs(d) < 9.2e18) *out = std::llround(d);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The sum itself; false when a part of it failed (what was summed stands).
bool SumUsed(const std::string& uid, const std::string& drive_id, int64_t* total) {
  *total = 0;
  try {
    Conn conn = Acquire();
    int64_t files = 0;
    int64_t album = 0;
    bool ok = true;
    try {
      // The bytes of the drive's rows as the catalogue's triggers keep them (db/kept.h).
      files = SumCounts(conn.get(), kFileCountsTable, "uid=? AND drive_id=? AND grp='s'", {uid, drive_id});
    } catch (const SQLite::Exception&) {  // no kept counts: the start could not make them
      ok = SumColumn(conn.get(), "select sum(size) from karuv_files where uid=? and drive_id=?", uid, drive_id, &files);
    }
    ok = SumColumn(conn.get(), "select sum(resourceSize) from karuv_album where uid=? and drive_id=?", uid, drive_id,
                   &album) &&
         ok;
    if (__builtin_add_overflow(files, album, total)) *total = 0;
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

// A decimal id as SQLite compares it with an integer column, for texts that
// have exactly one such reading: digits without a leading zero.
std::optional<int64_t> CanonicalId(std::string_view text) {
  if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// Used capacity per (user, drive), each with the drive generation it was
// summed at. Bounded: a user may ask for any drive id.
constexpr size_t kMaxUsedEntries = 4096;

struct UsedCache {
  using Key = std::pair<int64_t, int64_t>;
  struct Stamp {
    uint64_t generation = 0;
    uint64_t all = 0;  // g_all_drives
    bool operator==(const Stamp&) const = default;
    bool operator<=(const Stamp& o) const { return all < o.all || (all == o.all && generation <= o.generation); }
  };
  struct Entry {
    Stamp stamp;
    int64_t bytes = 0;
  };
  // A sum under way: callers that read the same stamp wait for it rather
  // than read the whole drive again beside it.
  struct Flight {
    Stamp stamp;
    bool done = false;
    bool ok = false;
    int64_t bytes = 0;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<int64_t>()(k.first * 1000003 ^ k.second); }
  };
  std::mutex mu;
  std::condition_variable landed;
  std::unordered_map<Key, Entry, KeyHash> entries;
  std::unordered_map<Key, std::shared_ptr<Flight>, KeyHash> flights;
};

UsedCache& Used() {
  static UsedCache* cache = new UsedCache();
  return *cache;
}

void ForgetUsedCapacity() {
  UsedCache& cache = Used();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.entries.clear();
}

}  // namespace

std::optional<int64_t> CachedHasUseed(const std::string& uid, const std::string& drive_id) {
  const std::optional<int64_t> user = CanonicalId(uid);
  const std::optional<int64_t> drive = CanonicalId(drive_id);
  if (!user || !drive) return std::nullopt;
  const UsedCache::Stamp stamp{DriveGeneration(*drive), g_all_drives.load(std::memory_order_acquire)};
  UsedCache& cache = Used();
  std::lock_guard<std::mutex> lock(cache.mu);
  auto it = cache.entries.find(UsedCache::Key{*user, *drive});
  if (it == cache.entries.end() || it->second.stamp != stamp) return std::nullopt;
  return it->second.bytes;
}

int64_t GetHasUseed(const std::string& uid, const std::string& drive_id) {
  const std::optional<int64_t> user = CanonicalId(uid);
  const std::optional<int64_t> drive = CanonicalId(drive_id);
  int64_t total = 0;
  if (!user || !drive) {
    SumUsed(uid, drive_id, &total);
    return total;
  }
  const UsedCache::Key key{*user, *drive};
  // The stamp is read before the rows: a write that commits meanwhile moves
  // it on, so this sum is not served after that write's reply.
  const uint64_t epoch = ThePool().epoch();
  const UsedCache::Stamp stamp{DriveGeneration(*drive), g_all_drives.load(std::memory_order_acquire)};
  UsedCache& cache = Used();
  std::shared_ptr<UsedCache::Flight> flight;
  {
    std::unique_lock<std::mutex> lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.stamp == stamp) return it->second.bytes;
    auto f = cache.flights.find(key);
    if (f != cache.flights.end() && f->second->stamp == stamp) {
      std::shared_ptr<UsedCache::Flight> other = f->second;
      cache.landed.wait(lock, [&] { return other->done; });
      if (other->ok) return other->bytes;
    } else {
      flight = std::make_shared<UsedCache::Flight>();
      flight->stamp = stamp;
      cache.flights[key] = flight;  // a flight of an older stamp goes on alone
    }
  }
  const bool ok = SumUsed(uid, drive_id, &total);
  if (!flight) return total;
  std::lock_guard<std::mutex> lock(cache.mu);
  flight->done = true;
  flight->ok = ok;
  flight->bytes = total;
  auto f = cache.flights.find(key);
  if (f != cache.flights.end() && f->second == flight) cache.flights.erase(f);
  cache.landed.notify_all();
  if (!ok || ThePool().epoch() != epoch) return total;  // failed, or summed on an earlier file
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) {
    if (cache.entries.size() >= kMaxUsedEntries) cache.entries.clear();
    cache.entries.emplace(key, UsedCache::Entry{stamp, total});
  } else if (it->second.stamp <= stamp) {
    it->second = {stamp, total};
  }
  return total;
}

}  // namespace karuv::db
