/*
 * Writes the failed check to stderr, flushes it and ends the process with abort.
 */
#include "core/check.h"

#include <cstdio>
#include <cstdlib>

namespace karuv::core {

void CheckFailed(const char* condition, const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, what, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace karuv::core
