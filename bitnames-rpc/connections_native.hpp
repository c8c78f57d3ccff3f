#pragma once

// The HTTP library's side of a connection pool: libcurl connection caches
// (shares of the connection cache), each lent to one call at a time.

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "bitnames-rpc/connections.hpp"

namespace bitnames {

struct ConnectionPool::Native {
  using Clock = std::chrono::steady_clock;

  // Caches no call holds now, with when each came back, the one given back
  // last at the end: its connections were used last and are the likeliest
  // still open.
  std::mutex mutex;
  std::deque<std::pair<CURLSH*, Clock::time_point>> idle;

  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native();

  // A cache for one call: an idle one, else a new one (nullptr when libcurl
  // cannot make one).
  CURLSH* take();
  // Back from a call whose handle is cleaned up; closed with its connections
  // when POOL_CACHES are idle already. Caches idle for CACHE_IDLE_LIMIT are
  // closed then too.
  void give(CURLSH* cache);
};

}  // namespace bitnames
