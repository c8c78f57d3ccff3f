#include "bitnames-rpc/connections.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "bitnames-rpc/connections_native.hpp"

namespace bitnames {

namespace {

// The most pin lists whose pools the process keeps at once; past it the
// pools start afresh (a client keeps its own pool as long as it lives).
constexpr std::size_t MOST_PUBLIC_POOLS = 16;

}  // namespace

ConnectionPool::Native::~Native() {
  for (const auto& [cache, since] : idle) curl_share_cleanup(cache);
}

CURLSH* ConnectionPool::Native::take() {
  {
    const std::lock_guard held(mutex);
    if (!idle.empty()) {
      CURLSH* cache = idle.back().first;
      idle.pop_back();
      return cache;
    }
  }
  CURLSH* cache = curl_share_init();
  if (cache == nullptr) return nullptr;
  if (curl_share_setopt(cache, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(cache);
    return nullptr;
  }
  return cache;
}

void ConnectionPool::Native::give(CURLSH* cache) {
  std::vector<CURLSH*> closing;
  {
    const std::lock_guard held(mutex);
    const auto now = Clock::now();
    if (idle.size() < POOL_CACHES) {
      idle.emplace_back(cache, now);
    } else {
      closing.push_back(cache);
    }
    // The least recently used come first: their connections have long been
    // closed by the servers, or soon will be.
    while (!idle.empty() && now - idle.front().second >= CACHE_IDLE_LIMIT) {
      closing.push_back(idle.front().first);
      idle.pop_front();
    }
  }
  for (CURLSH* old : closing) curl_share_cleanup(old);
}

ConnectionPool::ConnectionPool(std::unique_ptr<Native> native, std::optional<std::chrono::seconds> idle_reuse)
    : native_(std::move(native)), idle_reuse_(idle_reuse) {}

ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> ConnectionPool::create(std::optional<std::chrono::seconds> idle_reuse) {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::make_unique<Native>(), idle_reuse));
}

std::shared_ptr<ConnectionPool> ConnectionPool::for_public_servers(const std::vector<std::string>& pinned) {
  std::string key;
  for (const std::string& address : pinned) {
    key += address;
    key += ' ';
  }
  // Kept for the whole process and never destroyed: threads that end after
  // the static destructors (detached transport threads) may still call.
  static auto* mu = new std::mutex;
  static auto* pools = new std::map<std::string, std::shared_ptr<ConnectionPool>>;
  const std::lock_guard held(*mu);
  if (const auto found = pools->find(key); found != pools->end()) return found->second;
  auto pool = create(PUBLIC_IDLE_REUSE);
  if (!pool) return nullptr;
  if (pools->size() >= MOST_PUBLIC_POOLS) pools->clear();
  pools->emplace(std::move(key), pool);
  return pool;
}

}  // namespace bitnames
