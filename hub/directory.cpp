/*
 * Keeps signed endpoint records as JSON files, with an in-memory index beside them that decides
 * which record leaves next. get answers from the file alone; put checks a record, writes its file,
 * then enters it in the index, evicting another when full. One of locks_ guards an endpoint's file
 * and index_mutex_ guards the index; a thread that needs both takes the file's first, and it never
 * holds two file locks at once. The constructor fills the index before the sweeper thread starts,
 * and the destructor joins that thread.
 */
#include "hub/directory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/hub/endpoint.hpp"
#include "hub/files.hpp"
#include "hub/limits.hpp"
#include "util/codecs.hpp"
#include "util/fs.hpp"

namespace vorn::hub {

namespace fs = std::filesystem;
using core::hub::EndpointRecord;

namespace {

// The largest record file read back; every record this directory writes is
// far smaller (MAX_RECORD_BYTES).
constexpr std::uint64_t MAX_RECORD_FILE_BYTES = 64 * 1024;

DirectoryError refusal(std::string text) { return DirectoryError{DirectoryError::Message{std::move(text)}}; }

bool too_large(const EndpointRecord& record) {
  const bool long_address = std::any_of(record.addresses.begin(), record.addresses.end(),
                                        [](const std::string& address) { return address.size() > MAX_ADDRESS_BYTES; });
  return long_address || (record.relay_url && record.relay_url->size() > MAX_RELAY_URL_BYTES) ||
         record.to_json_text().size() > MAX_RECORD_BYTES;
}

std::optional<EndpointRecord> read_record(const fs::path& file) {
  const auto text = util::read_file(file, MAX_RECORD_FILE_BYTES);
  if (!text) return std::nullopt;
  auto record = EndpointRecord::from_json_text(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::string crowd_key(std::string_view source) {
  std::string text(source);
  // The cut is for parsing only; text that turns out to be no IP address is returned whole below.
  if (const auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return fmt::format("{}.{}.{}.0/24", v4[0], v4[1], v4[2]);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // A mapped address carries its IPv4 octets in bytes 12 to 15, so the first three give the same
    // key as the plain IPv4 spelling, and one client doesn't count as two networks.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return fmt::format("{}.{}.{}.0/24", v6.s6_addr[12], v6.s6_addr[13], v6.s6_addr[14]);
    std::array<std::uint8_t, 16> network{};
    std::copy_n(v6.s6_addr, 6, network.begin());
    char shown[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, network.data(), shown, sizeof shown);
    return fmt::format("{}/48", shown);
  }
  return std::string(source);
}

Directory::Directory(fs::path folder, std::uint64_t max_age_ms, std::size_t max_records,
                     std::function<std::uint64_t()> clock)
    : folder_(std::move(folder)), max_age_ms_(max_age_ms), max_records_(max_records), clock_(std::move(clock)) {
  count_folder();
  if (clock_) sweeper_ = std::thread([this] { sweeping(); });
}

Directory::~Directory() {
  {
    // The flag changes under the mutex so the sweeper can't test it, miss the notify and then
    // sleep a whole interval, which would hold up join().
    const std::lock_guard guard(sweeper_mutex_);
    stopping_ = true;
  }
  sweeper_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::optional<fs::path> Directory::path(std::string_view endpoint_id) const {
  const auto key = core::hub::parse_endpoint_id(endpoint_id);
  if (!key) return std::nullopt;
  return folder_ / (util::hex_encode(*key) + ".json");
}

// Two different endpoints can hash to the same mutex, and std::mutex isn't recursive: a thread
// that holds one of them must not ask for another, even for a different file.
std::mutex& Directory::lock_for(const fs::path& file) {
  return locks_[std::hash<std::string>{}(file.filename().string()) % locks_.size()];
}

// An at_ms ahead of the clock counts as age 0 instead of wrapping round. The limit itself still
// passes: with max_age_ms_ 1000 and at_ms 5000, a record is held at 6000 and expired at 6001.
bool Directory::expired(std::uint64_t at_ms, std::uint64_t now_ms) const {
  const std::uint64_t age = now_ms > at_ms ? now_ms - at_ms : 0;
  return age > max_age_ms_;
}

// ---- The index ----------------------------------------------------------------

void Directory::count_folder() {
  // Records of an earlier run count against no known source; the oldest
  // were renewed least recently.
  struct Found {
    std::string stem;
    std::optional<std::uint64_t> at_ms;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    const auto record = read_record(it->path());
    found.push_back(Found{it->path().stem().string(), record ? std::optional(record->at_ms) : std::nullopt});
  }
  // enter hands out serials in this order, so older records leave their crowd first; files that
  // don't parse sort as 0, ahead of the rest.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.at_ms.value_or(0) < b.at_ms.value_or(0); });
  const std::lock_guard guard(index_mutex_);
  for (Found& each : found) enter(each.stem, std::string(), each.at_ms);
}

// Drops the old entry first, so a renewal leaves no stale key in the ordered sets and gets a fresh
// serial at the back of its crowd. crowd is taken by value because sweep passes the string of the
// very entry that forget erases.
void Directory::enter(const std::string& stem, std::string crowd, std::optional<std::uint64_t> at_ms) {
  forget(stem);
  Entry entry{std::move(crowd), next_serial_++, at_ms};
  auto& members = crowds_[entry.crowd];
  // The size is part of the set's key, so it is taken out and put back when it changes: a third
  // member turns {2, crowd} into {3, crowd}.
  if (!members.empty()) crowd_sizes_.erase({members.size(), entry.crowd});
  members.emplace(entry.serial, stem);
  crowd_sizes_.emplace(members.size(), entry.crowd);
  if (at_ms) by_age_.emplace(*at_ms, stem);
  entries_.emplace(stem, std::move(entry));
}

void Directory::forget(const std::string& stem) {
  const auto it = entries_.find(stem);
  if (it == entries_.end()) return;
  const Entry& entry = it->second;
  const auto crowd = crowds_.find(entry.crowd);
  if (crowd != crowds_.end()) {
    crowd_sizes_.erase({crowd->second.size(), entry.crowd});
    crowd->second.erase({entry.serial, stem});
    if (crowd->second.empty()) {
      crowds_.erase(crowd);
    } else {
      crowd_sizes_.emplace(crowd->second.size(), entry.crowd);
    }
  }
  if (entry.at_ms) by_age_.erase({*entry.at_ms, stem});
  entries_.erase(it);
}

std::optional<std::string> Directory::victim(std::uint64_t now_ms) const {
  // by_age_ starts with the smallest at_ms, so if that one hasn't expired, no other in it has.
  // Otherwise the last of crowd_sizes_ is the fullest crowd, and its lowest serial leaves: with
  // crowds of 3 and 5, the 5 gives one up.
  if (!by_age_.empty() && expired(by_age_.begin()->first, now_ms)) return by_age_.begin()->second;
  if (crowd_sizes_.empty()) return std::nullopt;
  const auto crowd = crowds_.find(crowd_sizes_.rbegin()->second);
  if (crowd == crowds_.end() || crowd->second.empty()) return std::nullopt;
  return crowd->second.begin()->second;
}

std::size_t Directory::size() const {
  const std::lock_guard guard(index_mutex_);
  return entries_.size();
}

// ---- Files ----------------------------------------------------------------------

void Directory::delete_record(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  // A file that couldn't be removed keeps its entry, so the count still covers it. A file already
  // gone is no error, and its entry goes.
  if (ec) return;
  const std::lock_guard guard(index_mutex_);
  forget(file.stem().string());
}

void Directory::delete_unless_held(const std::string& stem) {
  const fs::path file = folder_ / (stem + ".json");
  const std::lock_guard lock(lock_for(file));
  {
    const std::lock_guard guard(index_mutex_);
    // put enters a stem only under this same file lock, so the answer still holds once
    // index_mutex_ is released and the file is removed.
    if (entries_.contains(stem)) return;  // stored again since
  }
  std::error_code ignored;
  fs::remove(file, ignored);
}

std::optional<EndpointRecord> Directory::held(const fs::path& file, std::uint64_t now_ms, bool locked) {
  auto record = read_record(file);
  if (!record || !expired(record->at_ms, now_ms)) return record;
  if (locked) {
    delete_record(file);
    return std::nullopt;
  }
  const std::lock_guard guard(lock_for(file));
  // Read again under the lock: a fresh record may have taken its place.
  record = read_record(file);
  if (!record || !expired(record->at_ms, now_ms)) return record;
  delete_record(file);
  return std::nullopt;
}

std::optional<EndpointRecord> Directory::get(std::string_view endpoint_id, std::uint64_t now_ms) {
  const auto file = path(endpoint_id);
  if (!file) return std::nullopt;
  return held(*file, now_ms, false);
}

void Directory::sweep(std::uint64_t now_ms) {
  // Oldest first, each under its endpoint's lock; a record renewed meanwhile
  // has left the front of the age order by the time it is looked at again.
  for (;;) {
    std::string stem;
    {
      // Only picks the stem, then lets index_mutex_ go before the file lock is taken; the other
      // order could deadlock with put.
      const std::lock_guard guard(index_mutex_);
      if (by_age_.empty() || !expired(by_age_.begin()->first, now_ms)) return;
      stem = by_age_.begin()->second;
    }
    const fs::path file = folder_ / (stem + ".json");
    const std::lock_guard lock(lock_for(file));
    const auto record = read_record(file);
    std::error_code ec;
    if (record && expired(record->at_ms, now_ms)) fs::remove(file, ec);
    // Going on would pick the same front record again and spin.
    if (ec) return;  // tried again at the next sweep
    const std::lock_guard guard(index_mutex_);
    const auto entry = entries_.find(stem);
    if (entry == entries_.end()) continue;
    if (record && !expired(record->at_ms, now_ms)) {
      // Renewed on disk but not yet entered: the renewal enters it.
      if (entry->second.at_ms && *entry->second.at_ms == record->at_ms) return;
      continue;
    }
    // Entering it without at_ms takes it out of by_age_, so the loop moves on to the next record.
    if (!record && fs::exists(fs::symlink_status(file, ec))) {
      // No longer parses: it stays, counted, until a valid record replaces it.
      enter(stem, entry->second.crowd, std::nullopt);
      continue;
    }
    forget(stem);
  }
}

void Directory::sweeping() {
  std::unique_lock guard(sweeper_mutex_);
  while (!stopping_) {
    if (sweeper_wake_.wait_for(guard, std::chrono::milliseconds(DIRECTORY_SWEEP_INTERVAL_MS), [&] { return stopping_; })) {
      return;
    }
    // Sweeping without the mutex lets the destructor set stopping_ at once; join() still waits for
    // a sweep under way to end.
    guard.unlock();
    sweep(clock_());
    guard.lock();
  }
}

tl::expected<void, DirectoryError> Directory::put(const EndpointRecord& record, std::uint64_t now_ms,
                                                  const std::function<bool()>& admit_new, std::string_view source) {
  const auto file = path(record.endpoint_id);
  if (!file) return tl::unexpected(refusal("that is not an endpoint id"));

  const std::uint64_t skew = now_ms > record.at_ms ? now_ms - record.at_ms : record.at_ms - now_ms;
  if (skew > CLOCK_WINDOW_MS) {
    return tl::unexpected(refusal("that record is too old (or your clock is wrong); publish a fresh one"));
  }
  if (record.addresses.size() > MAX_RECORD_ADDRESSES) return tl::unexpected(refusal("too many addresses"));
  if (too_large(record)) return tl::unexpected(refusal("that record is too large"));
  if (!core::hub::verify_record(record.endpoint_id, util::as_bytes(record.message()), record.signature)) {
    return tl::unexpected(refusal("that record isn't signed by the endpoint it describes"));
  }

  const std::string stem = file->stem().string();
  std::optional<std::string> evicted;
  {
    const std::lock_guard guard(lock_for(*file));
    // An equal at_ms passes: with 500 held, 499 is refused and 500 is written again. An expired
    // record is deleted here, and its endpoint then counts as new, so admit_new is asked.
    if (const auto current = held(*file, now_ms, true); current && record.at_ms < current->at_ms) {
      return tl::unexpected(refusal("a newer record for that endpoint is already held"));
    }
    bool new_endpoint = false;
    {
      const std::lock_guard index(index_mutex_);
      new_endpoint = !entries_.contains(stem);
    }
    if (new_endpoint && admit_new && !admit_new()) return tl::unexpected(refusal(std::string(TOO_MANY_NEW_ENDPOINTS)));
    if (auto written = util::write_atomic(*file, record.to_json_text(), HUB_WRITE); !written) {
      return tl::unexpected(DirectoryError{DirectoryError::Io{written.error().code}});
    }
    const std::lock_guard index(index_mutex_);
    // Looked up again because another put may have evicted this stem meanwhile, under index_mutex_
    // alone. Its delete_unless_held then waits for the file lock held here and finds the stem
    // entered, so the new file stays.
    if (!entries_.contains(stem) && entries_.size() >= max_records_) {
      evicted = victim(now_ms);
      if (evicted) forget(*evicted);
    }
    enter(stem, crowd_key(source), record.at_ms);
  }
  // Under its own endpoint's lock, taken only now that this one's is let go.
  if (evicted) delete_unless_held(*evicted);
  return {};
}

}  // namespace vorn::hub
