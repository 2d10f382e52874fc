#include "sharing/archives.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/cpus.h"
#include "core/leftovers.h"
#include "sharing/zip_dir.h"

namespace karuv::sharing {

namespace {

constexpr const char* kArchiveFolder = "tmp";

// One archive being made, with the downloads that wait for it.
struct Build {
  std::string root;
  std::string rel;
  int users = 0;  // downloads still there
  bool done = false;
  bool zipped = false;
  int fd = -1;  // the archive once made, unlinked
  std::stop_source stop;
  ~Build() {
    if (fd >= 0) ::close(fd);
  }
};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, std::shared_ptr<Build>> making;  // by share
  size_t joined = 0;                                 // downloads waiting for another's archive
};

Gate& TheGate() {
  static auto* gate = new Gate;
  return *gate;
}

}  // namespace

ArchiveOutcome ShareArchive(int64_t share_id, const std::string& root, std::string_view rel, const std::string& archive,
                            std::stop_token stop, int* fd) {
  Gate& g = TheGate();
  std::shared_ptr<Build> b;
  bool maker = false;
  {
    const size_t cores = core::UsableCores();
    std::lock_guard lock(g.mu);
    if (auto it = g.making.find(share_id); it != g.making.end()) {
      if (it->second->root != root || it->second->rel != rel || g.joined >= cores) return ArchiveOutcome::kBusy;
      b = it->second;
      ++g.joined;
    } else {
      if (g.making.size() >= cores) return ArchiveOutcome::kBusy;
      b = std::make_shared<Build>();
      b->root = root;
      b->rel = std::string(rel);
      g.making.emplace(share_id, b);
      maker = true;
    }
    ++b->users;
  }
  bool left = false;  // under g.mu
  {
    // A download whose client has gone no longer keeps the archive going.
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard lock(g.mu);
      if (b->done || left) return;
      left = true;
      if (--b->users == 0) b->stop.request_stop();
      g.cv.notify_all();
    });
    if (maker) {
      int out = -1;
      const bool zipped = ZipDir(root, rel, archive, b->stop.get_token());
      if (zipped) {
        out = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        ::unlink(archive.c_str());
      }
      std::lock_guard lock(g.mu);
      b->done = true;
      b->zipped = zipped;
      b->fd = out;
      g.making.erase(share_id);
      g.cv.notify_all();
    } else {
      std::unique_lock lock(g.mu);
      g.cv.wait(lock, [&] { return b->done || left; });
      --g.joined;
    }
  }
  if (left || !b->zipped) return ArchiveOutcome::kFailed;
  *fd = b->fd < 0 ? -1 : ::dup(b->fd);
  return *fd >= 0 ? ArchiveOutcome::kMade : ArchiveOutcome::kUnopened;
}

std::string ArchiveName(std::string_view id) {
  return std::string(kArchiveFolder) + "/share-" + std::string(id) + ".zip";
}

void RemoveArchiveLeftovers() {
  core::RemoveLeftoverFiles(kArchiveFolder, [](std::string_view name) {
    constexpr std::string_view kPrefix = "share-";
    constexpr size_t kIdLength = 40;
    constexpr std::string_view kZip = ".zip";
    if (name.size() < kPrefix.size() + kIdLength + kZip.size() || name.substr(0, kPrefix.size()) != kPrefix) {
      return false;
    }
    const std::string_view id = name.substr(kPrefix.size(), kIdLength);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return false;
    }
    const std::string_view rest = name.substr(kPrefix.size() + kIdLength);
    // libzip writes the archive under its name and ".XXXXXX", then renames it.
    return rest == kZip || core::IsTempName(rest, ".zip.");
  });
}

const std::shared_ptr<http::Lane>& ArchiveLane() {
  // Room for the archives, the downloads waiting for them and a few quick
  // answers besides. Never destroyed: tasks may still run at the end.
  static const auto* lane = new std::shared_ptr<http::Lane>(std::make_shared<http::Lane>(2 * core::UsableCores() + 2));
  return *lane;
}

}  // namespace karuv::sharing
