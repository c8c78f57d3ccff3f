#pragma once

// The HTTP library's side of a connection pool: a libcurl share of the
// connection cache, with a lock for each kind of data libcurl shares.

#include <array>
#include <mutex>

#include <curl/curl.h>

#include "bitnames-rpc/connections.hpp"

namespace bitnames {

struct ConnectionPool::Native {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native();
};

}  // namespace bitnames
