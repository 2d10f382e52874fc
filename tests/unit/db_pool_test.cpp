// The connection pool and its per-connection statements, and the kept used
// capacity: what one lease leaves must never reach the next one, and a kept
// sum must never outlive a write that has answered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "temp_workdir.h"

namespace karuv::db {
namespace {

class DbPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenFile("data.db"); }

  // A database with the two tables the used capacity sums (their first
  // columns as the server makes them) and a table of plain rows.
  static void OpenFile(const std::string& name) {
    std::string err;
    ASSERT_TRUE(Open(name, &err)) << err;
    for (const char* sql : {
             "CREATE TABLE IF NOT EXISTS karuv_files (id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER, "
             "drive_id INTEGER, size NUMBER)",
             "CREATE TABLE IF NOT EXISTS karuv_album (id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER, "
             "drive_id INTEGER, resourceSize TEXT)",
             "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)",
         }) {
      ASSERT_TRUE(Exec(sql, {}, &err)) << err;
    }
  }

  static int64_t Count(SQLite::Database& db) {
    Stmt q(db, "SELECT count(*) FROM t");
    return q->executeStep() ? q->getColumn(0).getInt64() : -1;
  }

  static void Insert(int id) {
    std::string err;
    ASSERT_TRUE(Exec("INSERT INTO t (id,v) VALUES (?,?)", {id, "row" + std::to_string(id)}, &err)) << err;
  }

  static void AddFile(int64_t uid, int64_t drive, int64_t size) {
    std::string err;
    ASSERT_TRUE(Exec("INSERT INTO karuv_files (uid,drive_id,size) VALUES (?,?,?)", {uid, drive, size}, &err)) << err;
  }

  testutil::TempWorkdir workdir_{"dbpool"};
};

TEST_F(DbPoolTest, ALentStatementComesBackWithoutBindingsOrAnOpenRead) {
  for (int i = 1; i <= 3; ++i) Insert(i);
  {
    Conn conn = Acquire();
    Stmt q(conn.get(), "SELECT v FROM t WHERE id=?");
    q->bind(1, 2);
    ASSERT_TRUE(q->executeStep());
    EXPECT_EQ(q->getColumn(0).getString(), "row2");
    // Left on its first row: the lease ends inside the read.
    Stmt rows(conn.get(), "SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(rows->executeStep());
  }
  // Another connection writes meanwhile; the next lease (the same connection
  // on this thread) sees it, and nothing of the last binding.
  SQLite::Database other("data.db", SQLite::OPEN_READWRITE);
  other.exec("INSERT INTO t (id,v) VALUES (4,'row4')");
  Conn conn = Acquire();
  EXPECT_EQ(Count(conn.get()), 4);
  Stmt q(conn.get(), "SELECT v FROM t WHERE id=?");
  EXPECT_FALSE(q->executeStep()) << "an unbound parameter is NULL";
  Stmt rows(conn.get(), "SELECT id FROM t ORDER BY id");
  std::vector<int64_t> ids;
  while (rows->executeStep()) ids.push_back(rows->getColumn(0).getInt64());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(DbPoolTest, OneTextTwiceAtOnceAndNestedLeases) {
  for (int i = 1; i <= 3; ++i) Insert(i);
  Conn conn = Acquire();
  Stmt outer(conn.get(), "SELECT id FROM t ORDER BY id");
  std::vector<std::string> seen;
  while (outer->executeStep()) {
    const int64_t id = outer->getColumn(0).getInt64();
    Stmt inner(conn.get(), "SELECT id FROM t ORDER BY id");  // the same text, still lent
    int64_t n = 0;
    while (inner->executeStep()) ++n;
    // A second lease on this thread comes from the pool; it sees the same rows.
    Conn second = Acquire();
    EXPECT_NE(&second.get(), &conn.get());
    seen.push_back(std::to_string(id) + ":" + std::to_string(n) + ":" + std::to_string(Count(second.get())));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:3:3", "2:3:3", "3:3:3"}));
}

TEST_F(DbPoolTest, OpeningAnotherFileMovesEveryThreadOver) {
  Insert(1);
  std::atomic<int> step{0};
  std::vector<int64_t> counts;
  std::thread worker([&] {
    {
      Conn conn = Acquire();  // kept by this thread afterwards
      counts.push_back(Count(conn.get()));
    }
    step = 1;
    while (step != 2) std::this_thread::yield();
    Conn conn = Acquire();
    counts.push_back(Count(conn.get()));
  });
  while (step != 1) std::this_thread::yield();
  OpenFile("second.db");
  Insert(1);
  Insert(2);
  step = 2;
  worker.join();
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2}));
}

TEST_F(DbPoolTest, ThreadsNeverShareAConnection) {
  constexpr int kThreads = 8;
  constexpr int kRows = 200;
  for (int id = 1; id <= kThreads * kRows; ++id) Insert(id);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRows; ++i) {
        const int id = t * kRows + i + 1;
        std::string err;
        if (i % 40 == 0 && !Exec("UPDATE t SET v=v||'+' WHERE id=?", {id}, &err)) ++failures;
        Conn conn = Acquire();
        Stmt q(conn.get(), "SELECT v FROM t WHERE id=?");
        q->bind(1, id);
        const std::string want = "row" + std::to_string(id) + (i % 40 == 0 ? "+" : "");
        if (!q->executeStep() || q->getColumn(0).getString() != want) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  Conn conn = Acquire();
  EXPECT_EQ(Count(conn.get()), kThreads * kRows);
}

TEST_F(DbPoolTest, UsedCapacityFollowsEveryAnsweredWrite) {
  EXPECT_EQ(GetHasUseed("1", "1"), 0);
  AddFile(1, 1, 10);
  EXPECT_EQ(GetHasUseed("1", "1"), 10);
  AddFile(1, 2, 500);  // another drive
  AddFile(2, 1, 700);  // another user's row naming the drive
  EXPECT_EQ(GetHasUseed("1", "1"), 10);
  EXPECT_EQ(GetHasUseed("1", "2"), 500);
  EXPECT_EQ(GetHasUseed("2", "1"), 700);

  std::string err;
  {
    // Inside a transaction: nothing changes before the commit, nothing after a rollback.
    Conn conn = Acquire();
    WriteTxn txn(conn.get());
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(Exec(conn.get(), "UPDATE karuv_files SET size=size+1 WHERE drive_id=1", {}, &err)) << err;
    EXPECT_EQ(GetHasUseed("1", "1"), 10);
    ASSERT_TRUE(txn.Rollback(&err)) << err;
  }
  EXPECT_EQ(GetHasUseed("1", "1"), 10);
  {
    Conn conn = Acquire();
    WriteTxn txn(conn.get());
    ASSERT_TRUE(Exec(conn.get(), "UPDATE karuv_files SET size=25 WHERE uid=1 AND drive_id=1", {}, &err)) << err;
    ASSERT_TRUE(Exec(conn.get(), "INSERT INTO karuv_album (uid,drive_id,resourceSize) VALUES (1,1,'5')", {}, &err));
    ASSERT_TRUE(txn.Commit(&err)) << err;
  }
  EXPECT_EQ(GetHasUseed("1", "1"), 30);
  {
    // A write of the pool's connection by any route, here a statement of its own.
    Conn conn = Acquire();
    SQLite::Statement move(conn.get(), "UPDATE karuv_files SET drive_id=1 WHERE drive_id=2");
    move.exec();
  }
  EXPECT_EQ(GetHasUseed("1", "1"), 530);
  EXPECT_EQ(GetHasUseed("1", "2"), 0);
  ASSERT_TRUE(Exec("DELETE FROM karuv_files", {}, &err)) << err;
  EXPECT_EQ(GetHasUseed("1", "1"), 5);
  EXPECT_EQ(GetHasUseed("2", "1"), 0);
  // Texts that SQLite reads as the same number are summed, never confused.
  AddFile(1, 1, 1);
  EXPECT_EQ(GetHasUseed("01", "1"), 6);
  EXPECT_EQ(GetHasUseed("1", "1.0"), 6);
  EXPECT_EQ(GetHasUseed("1", "1"), 6);
}

TEST_F(DbPoolTest, UsedCapacityUnderConcurrentWritesIsNeverStale) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&stop] {
      while (!stop) GetHasUseed("1", "7");
    });
  }
  int64_t expected = 0;
  for (int i = 1; i <= 150; ++i) {
    AddFile(1, 7, i);
    expected += i;
    ASSERT_EQ(GetHasUseed("1", "7"), expected) << "after write " << i;
  }
  stop = true;
  for (auto& th : readers) th.join();
}

}  // namespace
}  // namespace karuv::db
