// How many cores this process may run on.
#pragma once

#include <cstddef>

namespace karuv::core {

// The cores of the process's affinity (taskset, a container's cpuset), not
// of the machine: threads sized by it do not crowd fewer cores than they
// count. At least 1.
size_t UsableCores();

}  // namespace karuv::core
