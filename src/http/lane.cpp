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
  // Whether this job may start as soon as a thread is free: the caller has
  // room for it beside those running and those already waiting.
  const bool startable = c.running + c.jobs.size() < turns_.per_caller;
  const bool was_ready = !c.jobs.empty();
  c.jobs.emplace(++seq_, std::move(job));
  if (!startable) return;
  if (!was_ready) c.ready_since = seq_;
  // One run per job that may start, so every one has a run on its way.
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
      const Caller& c = it->second;
      if (c.running >= turns_.per_caller || c.jobs.empty()) continue;
      const int rank = turns_.rank ? turns_.rank(it->first) : 0;
      if (best == callers_.end() || rank < best_rank ||
          (rank == best_rank && (c.running < best->second.running ||
                                 (c.running == best->second.running && c.ready_since > best->second.ready_since)))) {
        best = it;
        best_rank = rank;
      }
    }
    if (best == callers_.end()) return;
    key = best->first;
    auto first = best->second.jobs.begin();
    job = std::move(first->second);
    best->second.jobs.erase(first);
    ++best->second.running;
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
  Caller& c = it->second;
  --c.running;
  if (c.jobs.empty()) {
    if (c.running == 0) callers_.erase(it);
    return;
  }
  // A job was waiting for this one's place: it may start now.
  if (c.jobs.size() + c.running >= turns_.per_caller) {
    c.ready_since = ++seq_;
    boost::asio::post(pool_, [this] { RunNext(); });
  }
}

}  // namespace karuv::http
