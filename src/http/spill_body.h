// A reply body written piece by piece that moves into an unnamed file under
// tmp/ once it passes a bound, so a large reply is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request.h"

namespace karuv::http {

class SpillingBody {
 public:
  explicit SpillingBody(size_t in_memory = size_t{1} << 20) : in_memory_(in_memory) {}
  ~SpillingBody();
  SpillingBody(const SpillingBody&) = delete;
  SpillingBody& operator=(const SpillingBody&) = delete;

  // Append here, then call Flush.
  std::string& buf() { return buf_; }
  // Writes what is buffered to the file once past the bound (at once when
  // `force`); false when the file fails.
  bool Flush(bool force = false);
  // Gives `r` the body: in memory, or the file's region. False when the
  // file failed.
  bool Finish(Reply* r);

 private:
  size_t in_memory_;
  std::string buf_;
  int fd_ = -1;
  uint64_t spilled_ = 0;
  bool failed_ = false;
};

}  // namespace karuv::http
