/*
 * Collects a reply body in a string until it reaches the bound, then appends each flushed piece to
 * an unnamed file; Finish hands over the string or the open file, and one failure makes every
 * later flush fail.
 */
#include "http/spill_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/files.h"

namespace karuv::http {

SpillingBody::~SpillingBody() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpillingBody::Flush(bool force) {
  if (failed_) return false;
  if (fd_ < 0 && !force && buf_.size() < in_memory_) return true;
  if (fd_ < 0) {
    ::mkdir("tmp", 0700);
    fd_ = ::open("tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) return !(failed_ = true);
  }
  if (!core::WriteAllFd(fd_, buf_)) return !(failed_ = true);
  spilled_ += buf_.size();
  // The buffer's memory goes too: one large piece must not stay resident.
  if (buf_.capacity() > in_memory_ * 2) std::string().swap(buf_);
  buf_.clear();
  return true;
}

bool SpillingBody::Finish(Reply* r) {
  if (fd_ < 0 && !failed_) {
    r->body = std::move(buf_);
    return true;
  }
  // A failure that left no file open also ends up here, where Flush returns false.
  if (!Flush(true)) return false;
  auto region = std::make_shared<FileRegion>();
  region->fd = fd_;
  region->offset = 0;
  region->length = spilled_;
  // The region has the descriptor now, so the destructor must not close it.
  fd_ = -1;
  r->file = std::move(region);
  return true;
}

}  // namespace karuv::http
