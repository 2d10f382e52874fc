/*
 * Counts the affinity mask's cores; failing that, takes the hardware count, raised to 1 because it
 * may be 0.
 */
#include "core/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace karuv::core {

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace karuv::core
