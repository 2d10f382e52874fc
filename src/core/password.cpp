/*
 * Creates and checks password records, telling the two stored forms apart by their prefix. Each
 * Argon2id run holds a HashSlot, which bounds the memory used at one time. VerifyPassword handles
 * Argon2id records itself; for the rest it first calls SpendPasswordCheck, which verifies against
 * a throwaway record, and then compares the older digest.
 */
#include "core/password.h"

#include <argon2.h>

#include <algorithm>
#include <semaphore>

#include "core/cpus.h"
#include "core/hash.h"
#include "core/random.h"

namespace karuv::core {

namespace {

constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
constexpr std::string_view kArgon2idPrefix = "$argon2id$";
constexpr size_t kMaxHashSlots = 4;

// Holds one of the hash slots for its lifetime.
class HashSlot {
 public:
  // Blocks until a slot is free. A thread that already holds one must not take another: with a
  // single slot it would wait for itself.
  HashSlot() { Slots().acquire(); }
  ~HashSlot() { Slots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;

 private:
  static std::counting_semaphore<kMaxHashSlots>& Slots() {
    // The count is fixed at first use and stays within the template's maximum because
    // PasswordHashSlots clamps to it.
    static std::counting_semaphore<kMaxHashSlots> slots(static_cast<std::ptrdiff_t>(PasswordHashSlots()));
    return slots;
  }
};

// A hash that no password is known to match, made once.
const std::string& DummyRecord() {
  static const std::string record = [] {
    std::string secret;
    return SecureRandomBytes(32, &secret) ? HashPassword(secret) : std::string();
  }();
  return record;
}

}  // namespace

size_t PasswordHashSlots() { return std::clamp<size_t>(UsableCores(), 1, kMaxHashSlots); }

std::string HashPassword(std::string_view password) {
  std::string salt;
  if (!SecureRandomBytes(kSaltLen, &salt)) return "";
  // The length argon2_encodedlen gives includes the closing NUL, which the resize below cuts off.
  std::string encoded(argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id), '\0');
  HashSlot slot;
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashLen, encoded.data(), encoded.size());
  // Callers must treat an empty result as failure and not store it.
  if (rc != ARGON2_OK) return "";
  encoded.resize(encoded.find('\0'));
  return encoded;
}

std::string LegacyPasswordHash(std::string_view password, std::string_view passwordkey) {
  return Sha1s(Md5s(password) + std::string(passwordkey));
}

bool VerifyPassword(std::string_view password, std::string_view stored, std::string_view passwordkey,
                    bool* needs_rehash) {
  // Cleared first, so the flag is defined on every return; a match in the current form leaves it
  // false.
  if (needs_rehash) *needs_rehash = false;
  if (stored.substr(0, kArgon2idPrefix.size()) == kArgon2idPrefix) {
    const std::string encoded(stored);  // libargon2 wants it NUL-terminated
    HashSlot slot;
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
  }
  // Runs before the early returns below, so an empty key, an empty record and a wrong password all
  // cost the same check.
  SpendPasswordCheck(password);
  // Without the server secret the older form would be a bare digest.
  if (passwordkey.empty() || stored.empty()) return false;
  if (!ConstantTimeEqual(LegacyPasswordHash(password, passwordkey), stored)) return false;
  if (needs_rehash) *needs_rehash = true;
  return true;
}

void SpendPasswordCheck(std::string_view password) {
  // Fetched before the slot is taken: the first call runs HashPassword, which needs a slot of its
  // own.
  const std::string& record = DummyRecord();
  if (record.empty()) return;
  HashSlot slot;
  argon2id_verify(record.c_str(), password.data(), password.size());
}

}  // namespace karuv::core
