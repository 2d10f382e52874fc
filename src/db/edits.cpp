/*
 * Keeps two process-wide maps: the lock slots of the drives and libraries being edited, and a
 * change counter per drive. An EditLock finds or makes the slot of its key under the registry's
 * mutex, counts itself in, and only then waits on the slot's own mutex; Release unlocks the slot
 * first and then counts itself out. Both maps live in this process alone, so another process is
 * neither held off nor counted.
 */
#include "db/edits.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "core/held_mutex.h"

namespace karuv::db {

// A slot lives while an edit holds or waits for it; the registry forgets a
// drive once nobody does, so idle drives cost nothing.
struct EditLock::Slot {
  core::HeldMutex mu;
  int users = 0;  // guarded by the registry's mutex
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::pair<EditScope, int64_t>, std::shared_ptr<EditLock::Slot>> slots;
};

Registry& Slots() {
  static Registry* r = new Registry();  // never destroyed: background edits may outlive main
  return *r;
}

struct Generations {
  std::mutex mu;
  std::map<int64_t, uint64_t> by_drive;
};

Generations& Gens() {
  static Generations* g = new Generations();
  return *g;
}

}  // namespace

EditLock::EditLock(EditScope scope, int64_t id) {
  Registry& r = Slots();
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto& entry = r.slots[{scope, id}];
    if (!entry) entry = std::make_shared<Slot>();
    // Counted before the wait: with one holder and one waiter `users` is 2, so the holder's
    // Release leaves 1 and the slot stays. Uncounted, the waiter would lose its entry and a third
    // edit would lock a fresh slot beside it.
    ++entry->users;
    slot = entry;
  }
  // Waits with the registry's mutex let go, or one busy drive would stall the edits of all others.
  slot->mu.lock();
  slot_ = std::move(slot);
  key_ = {scope, id};
}

EditLock::~EditLock() { Release(); }

EditLock::EditLock(EditLock&& o) noexcept : slot_(std::move(o.slot_)), key_(o.key_) {}

EditLock& EditLock::operator=(EditLock&& o) noexcept {
  if (this != &o) {
    Release();
    slot_ = std::move(o.slot_);
    key_ = o.key_;
  }
  return *this;
}

void EditLock::Release() {
  if (!slot_) return;
  slot_->mu.unlock();
  Registry& r = Slots();
  std::lock_guard<std::mutex> lock(r.mu);
  if (--slot_->users == 0) r.slots.erase(key_);
  slot_.reset();
}

bool EditLockHeld(EditScope scope, int64_t id) {
  Registry& r = Slots();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.slots.find({scope, id});
  return it != r.slots.end() && it->second->mu.HeldHere();
}

uint64_t DriveGeneration(int64_t drive_id) {
  Generations& g = Gens();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.by_drive.find(drive_id);
  return it == g.by_drive.end() ? 0 : it->second;
}

void DriveChanged(int64_t drive_id) {
  Generations& g = Gens();
  std::lock_guard<std::mutex> lock(g.mu);
  ++g.by_drive[drive_id];
}

bool InTransaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

}  // namespace karuv::db
