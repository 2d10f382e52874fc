// Measuring helpers shared by the test tools.
#pragma once

#include <sys/resource.h>

#include "http/fetch.h"

namespace karuv::testtools {

// Growth of the process's peak resident size across a call, in KiB: a put
// that streams a file from disk stays far below the file's size.
inline long MaxRssKb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The first exchange of a process sets up libcurl and its TLS library; done
// once before any measured call so that only the call itself is measured.
inline void WarmUp() {
  static bool done = false;
  if (done) return;
  done = true;
  http::FetchRequest r;
  r.url = "http://127.0.0.1:1/";
  r.timeout_seconds = 2;
  http::Fetch(r);
}

}  // namespace karuv::testtools
