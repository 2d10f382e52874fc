// An upload's progress as a client reports it while it sends a file (OSS's
// resumable upload), for the transfers that show it.
#pragma once

#include <cstdint>
#include <functional>

namespace karuv::storage {

enum class ProgressKind { kStarted, kData, kCompleted, kFailed };
struct ProgressEvent {
  ProgressKind kind = ProgressKind::kStarted;
  int64_t consumed = 0;
  int64_t total = 0;
};
// Called from the upload's worker threads, one call at a time.
using ProgressListener = std::function<void(const ProgressEvent&)>;

}  // namespace karuv::storage
