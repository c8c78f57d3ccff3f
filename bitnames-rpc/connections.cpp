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

void close(ConnectionPool::Native::Lent lent) {
  if (lent.driver != nullptr) curl_multi_cleanup(lent.driver);
  if (lent.cache != nullptr) curl_share_cleanup(lent.cache);
}

}  // namespace

ConnectionPool::Native::~Native() {
  for (const auto& [lent, since] : idle) close(lent);
}

ConnectionPool::Native::Lent ConnectionPool::Native::take() {
  {
    const std::lock_guard held(mutex);
    if (!idle.empty()) {
      const Lent lent = idle.back().first;
      idle.pop_back();
      return lent;
    }
  }
  Lent lent{curl_share_init(), curl_multi_init()};
  if (lent.cache == nullptr || lent.driver == nullptr ||
      curl_share_setopt(lent.cache, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    close(lent);
    return {};
  }
  return lent;
}

void ConnectionPool::Native::give(Lent lent) {
  std::vector<Lent> closing;
  {
    const std::lock_guard held(mutex);
    const auto now = Clock::now();
    if (idle.size() < POOL_CACHES) {
      idle.emplace_back(lent, now);
    } else {
      closing.push_back(lent);
    }
    // The least recently used come first: their connections have long been
    // closed by the servers, or soon will be.
    while (!idle.empty() && now - idle.front().second >= CACHE_IDLE_LIMIT) {
      closing.push_back(idle.front().first);
      idle.pop_front();
    }
  }
  for (const Lent& old : closing) close(old);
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
