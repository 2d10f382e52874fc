#include "core/test_halt.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace karuv::core {

namespace {

// KARUV_TEST_HALT as "<point>" or "<point>#<n>" (the n-th time it is
// reached, counted from 1).
struct Halt {
  std::string point;
  long at = 1;
  std::atomic<long> reached{0};

  Halt() {
    const char* v = std::getenv("KARUV_TEST_HALT");
    if (v == nullptr) return;
    point = v;
    if (const size_t hash = point.find('#'); hash != std::string::npos) {
      at = std::strtol(point.c_str() + hash + 1, nullptr, 10);
      point.resize(hash);
    }
  }
};

}  // namespace

void HaltPoint(const char* point) {
  static Halt* const halt = new Halt();
  if (halt->point.empty() || halt->point != point) return;
  if (halt->reached.fetch_add(1) + 1 >= halt->at) ::raise(SIGKILL);
}

}  // namespace karuv::core
