/*
 * Makes ids by hashing a time-and-node number together with fresh random bytes. NewId draws a node
 * and calls GetUUID, which checks the node, reads the clock and the random source, and hashes the
 * result. Failures are logged and give an empty id, which is the one sign of them that NewId
 * passes on.
 */
#include "core/ids.h"

#include <chrono>

#include "core/hash.h"
#include "core/log.h"
#include "core/random.h"

namespace karuv::core {

namespace {

constexpr int64_t kEpochMs = 1288834974657;
constexpr int64_t kNodeMax = 1023;
constexpr int kNodeShift = 12;
constexpr int kTimeShift = 22;

}  // namespace

int64_t SnowflakeId(int64_t node, int64_t unix_ms) {
  const auto elapsed = static_cast<uint64_t>(unix_ms - kEpochMs);
  // The node fills bits 12 to 21, below the time. One millisecond after the epoch, node 1 gives
  // 4194304 + 4096 = 4198400.
  return static_cast<int64_t>((elapsed << kTimeShift) | (static_cast<uint64_t>(node & kNodeMax) << kNodeShift));
}

std::string GetUUID(int64_t node, std::string* err) {
  if (node < 0 || node > kNodeMax) {
    const std::string text = "Node number must be between 0 and " + std::to_string(kNodeMax);
    LogLine(text);
    if (err) *err = text;
    return "";
  }
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The Snowflake id alone repeats within a millisecond and can be guessed;
  // the random bytes make every id unique and unpredictable.
  std::string salt;
  if (!SecureRandomBytes(16, &salt)) {
    const std::string text = "secure random source failed";
    LogLine(text);
    if (err) *err = text;
    return "";
  }
  return Sha1s(std::to_string(SnowflakeId(node, now_ms)) + salt);
}

std::string NewId() {
  std::string err;
  return GetUUID(RandInt64(1, 1020), &err);
}

}  // namespace karuv::core
