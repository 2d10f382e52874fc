// A small executor of its own (a queue and a few threads) for routes whose
// handlers hold their thread for long or use much memory: a burst on such a
// route waits in its lane and never takes the general workers.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "http/request.h"

namespace karuv::http {

class Lane {
 public:
  // How a lane that takes turns tells its callers apart and whom it serves
  // first: `key` names the caller of a request, `rank` orders the callers
  // (lower first) at the moment a thread becomes free; `per_caller` jobs of
  // one caller may run at once.
  struct Turns {
    std::function<std::string(const Request&)> key;
    std::function<int(const std::string& key)> rank;
    size_t per_caller = 1;
  };

  // First come, first served.
  explicit Lane(size_t threads) : pool_(threads) {}
  // In turns: each caller has at most `per_caller` jobs running, its further
  // jobs wait behind them and hold no place in the shared queue; a free
  // thread takes the first job of the best-ranked caller below its count,
  // among equals the one with fewest running, then the one that became
  // ready last, so that under a burst of new callers one arriving now is
  // not queued behind the whole burst.
  Lane(size_t threads, Turns turns) : pool_(threads), turns_(std::move(turns)) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  void Post(const Request& req, std::function<void()> job);

 private:
  struct Caller {
    std::map<uint64_t, std::function<void()>> jobs;  // by arrival
    size_t running = 0;
    uint64_t ready_since = 0;  // when it last came to have a job it may start
  };
  void RunNext();
  void Finished(const std::string& key);

  boost::asio::thread_pool pool_;
  Turns turns_;
  std::mutex mu_;
  std::map<std::string, Caller> callers_;
  uint64_t seq_ = 0;
};

}  // namespace karuv::http
