// A small executor of its own (a queue and a few threads) for routes whose
// handlers hold their thread for long or use much memory: a burst on such a
// route waits in its lane and never takes the general workers.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>

namespace karuv::http {

class Lane {
 public:
  explicit Lane(size_t threads) : pool_(threads) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace karuv::http
