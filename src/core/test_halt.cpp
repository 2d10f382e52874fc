#include "core/test_halt.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace karuv::core {

void HaltPoint(const char* point) {
  static const char* const halt = std::getenv("KARUV_TEST_HALT");
  if (halt != nullptr && std::strcmp(halt, point) == 0) ::raise(SIGKILL);
}

}  // namespace karuv::core
