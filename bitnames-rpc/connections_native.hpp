#pragma once

// The HTTP library's side of a connection pool: libcurl connection caches
// (shares of the connection cache), each lent to one call at a time with the
// multi handle that runs its transfers.

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "bitnames-rpc/connections.hpp"

namespace bitnames {

struct ConnectionPool::Native {
  using Clock = std::chrono::steady_clock;

  // A connection cache and the multi handle a call runs its transfer on.
  // The multi handle stays with the cache: curl_easy_perform would make one
  // for every fresh easy handle, with the socket pair it wakes itself
  // through, and close them again with the handle.
  struct Lent {
    CURLSH* cache = nullptr;
    CURLM* driver = nullptr;

    explicit operator bool() const { return cache != nullptr; }
  };

  // Caches no call holds now, with when each came back, the one given back
  // last at the end: its connections were used last and are the likeliest
  // still open.
  std::mutex mutex;
  std::deque<std::pair<Lent, Clock::time_point>> idle;

  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native();

  // A cache for one call: an idle one, else a new one (empty when libcurl
  // cannot make one).
  Lent take();
  // Back from a call whose easy handle has left the driver; closed with its
  // connections when POOL_CACHES are idle already. Caches idle for
  // CACHE_IDLE_LIMIT are closed then too.
  void give(Lent lent);
};

}  // namespace bitnames
