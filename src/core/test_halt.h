// A test hook: the black-box tests make a server die at a named point of a
// write (KARUV_TEST_HALT=<point>), as a kill at that moment would, to check
// what the next start makes of it. Without the variable it does nothing.
#pragma once

namespace karuv::core {

// Ends the process at once with SIGKILL when KARUV_TEST_HALT names `point`
// ("<point>#<n>": the n-th time it is reached).
void HaltPoint(const char* point);

}  // namespace karuv::core
