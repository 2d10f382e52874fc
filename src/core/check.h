// Checks of what a function asks of its caller (a lock held, a kind it is
// meant for), where a comment alone would let a caller break it unseen. In
// the checked builds (a build without NDEBUG, and the sanitizer build the
// tests run) a failed check names itself and aborts, so the test that broke
// it fails on the spot; in a release build the condition is not evaluated
// and the code goes on as it always did.
#pragma once

namespace karuv::core {

// Prints the check that failed, where and why, then aborts.
[[noreturn]] void CheckFailed(const char* condition, const char* what, const char* file, int line);

}  // namespace karuv::core

#if !defined(NDEBUG) || defined(KARUV_CHECKED)
#define KARUV_CHECKED_BUILD 1
#define KARUV_CHECK(condition, what) \
  ((condition) ? static_cast<void>(0) : ::karuv::core::CheckFailed(#condition, what, __FILE__, __LINE__))
#else
#define KARUV_CHECKED_BUILD 0
// Never evaluated; the names it uses still count as used.
#define KARUV_CHECK(condition, what) static_cast<void>(sizeof(!(condition)))
#endif
