// The checks of what callers must hold: which thread holds an edit lock, and
// that a write of rows outside its edit stops a checked build at once.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <future>
#include <string>

#include "catalogue/edits_common.h"
#include "catalogue/items.h"
#include "catalogue/rows.h"
#include "core/check.h"
#include "db/edits.h"

namespace karuv {
namespace {

using db::EditScope;

TEST(CoreCheck, AnEditLockIsHeldByItsThreadAlone) {
  const auto elsewhere = [](EditScope scope, int64_t id) {
    return std::async(std::launch::async, [=] { return db::EditLockHeld(scope, id); }).get();
  };
  EXPECT_FALSE(db::EditLockHeld(EditScope::kDrive, 71));
  {
    db::EditLock lock(EditScope::kDrive, 71);
    EXPECT_TRUE(db::EditLockHeld(EditScope::kDrive, 71));
    EXPECT_FALSE(db::EditLockHeld(EditScope::kLibrary, 71)) << "a library of the same id";
    EXPECT_FALSE(db::EditLockHeld(EditScope::kDrive, 72));
    EXPECT_FALSE(elsewhere(EditScope::kDrive, 71)) << "another thread";
    EXPECT_TRUE(catalogue::InEditOf(catalogue::DriveScope(1, 71)));
    lock.Release();
    EXPECT_FALSE(db::EditLockHeld(EditScope::kDrive, 71));
  }
  // Every library at once has no lock of its own.
  EXPECT_TRUE(catalogue::InEditOf(catalogue::AllLibrariesScope()));
  EXPECT_FALSE(catalogue::InEditOf(catalogue::LibraryScope(5)));
}

TEST(CoreCheckDeath, RowsWrittenOutsideTheirEditStopACheckedBuild) {
  if (!KARUV_CHECKED_BUILD) GTEST_SKIP() << "a release build does not check";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  std::string err;
  catalogue::ParentFolder parent;
  catalogue::NewItem item;
  item.name = "a.txt";
  EXPECT_DEATH(catalogue::AddItem(db, catalogue::DriveScope(1, 81), parent, &item, &err), "a new row outside the edit");
  EXPECT_DEATH(catalogue::DeleteRows(db, catalogue::LibraryScope(82), {int64_t{1}}, &err),
               "rows written outside the edit");
  // Under its lock the same write goes on to the database (which has no
  // such table here) and fails as a value.
  db::EditLock lock(EditScope::kDrive, 81);
  EXPECT_FALSE(catalogue::AddItem(db, catalogue::DriveScope(1, 81), parent, &item, &err));
}

}  // namespace
}  // namespace karuv
