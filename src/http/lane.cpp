#include "http/lane.h"

#include <boost/asio/post.hpp>

#include <limits>
#include <utility>

namespace karuv::http {

void Lane::Post(const Request& req, std::function<void()> job) {
  if (!turns_.key) {
    boost::asio::post(pool_, std::move(job));
    return;
  }
  std::string key = turns_.key(req);
  std::lock_guard<std::mutex> lock(mu_);
  Caller& c = callers_[key];
  const bool waiting = !c.jobs.empty();
  c.jobs.emplace(++seq_, std::move(job));
  if (c.running || waiting) return;
  c.ready_since = seq_;
  // One run per caller that becomes ready, so every ready caller has one on its way.
  boost::asio::post(pool_, [this] { RunNext(); });
}

void Lane::RunNext() {
  std::string key;
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto best = callers_.end();
    int best_rank = std::numeric_limits<int>::max();
    for (auto it = callers_.begin(); it != callers_.end(); ++it) {
      if (it->second.running || it->second.jobs.empty()) continue;
      const int rank = turns_.rank ? turns_.rank(it->first) : 0;
      if (best == callers_.end() || rank < best_rank ||
          (rank == best_rank && it->second.ready_since > best->second.ready_since)) {
        best = it;
        best_rank = rank;
      }
    }
    if (best == callers_.end()) return;
    key = best->first;
    auto first = best->second.jobs.begin();
    job = std::move(first->second);
    best->second.jobs.erase(first);
    best->second.running = true;
  }
  struct Done {
    Lane* lane;
    const std::string& key;
    ~Done() { lane->Finished(key); }
  } done{this, key};
  job();
}

void Lane::Finished(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = callers_.find(key);
  if (it == callers_.end()) return;
  it->second.running = false;
  if (it->second.jobs.empty()) {
    callers_.erase(it);
    return;
  }
  it->second.ready_since = ++seq_;
  boost::asio::post(pool_, [this] { RunNext(); });
}

}  // namespace karuv::http
