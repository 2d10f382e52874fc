/*
 * Loads libvips at run time and fills one process-wide table of function pointers. The first
 * OpenVips call does the work under call_once; later calls get the same table or the same failure
 * text, with no second attempt.
 */
#include "thumbs/vips_api.h"

#include <dlfcn.h>

#include <mutex>

#ifndef KARUV_VIPS_SONAME
#define KARUV_VIPS_SONAME "libvips.so.42"
#endif

namespace karuv::transfer {

const VipsApi* OpenVips(std::string* err) {
  static std::once_flag once;
  static VipsApi api;
  static const VipsApi* opened = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    void* lib = ::dlopen(KARUV_VIPS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = why != nullptr ? why : "cannot open " KARUV_VIPS_SONAME;
      return;
    }
    // glib's functions come from the libraries libvips itself loaded.
#define KARUV_VIPS_RESOLVE(member, symbol)                                    \
  api.member = reinterpret_cast<decltype(api.member)>(::dlsym(lib, #symbol)); \
  if (api.member == nullptr) {                                                \
    failure = KARUV_VIPS_SONAME " has no " #symbol;                           \
    return;                                                                   \
  }
    // The macro's `return` leaves the lambda at the first missing symbol, so `opened` stays null
    // and a half-filled table is never handed out.
    KARUV_VIPS_FUNCTIONS(KARUV_VIPS_RESOLVE)
#undef KARUV_VIPS_RESOLVE
    opened = &api;
  });
  if (opened == nullptr && err != nullptr) *err = failure;
  return opened;
}

}  // namespace karuv::transfer
