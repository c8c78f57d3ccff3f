#pragma once

// The hub's endpoint directory: the signed records in which devices tell
// where their peer-to-peer endpoint can be reached, one file per endpoint
// under the hub's endpoints folder, named by the endpoint's key in lowercase
// hex. A record proves itself by its endpoint key's signature, so the
// directory needs no node. Records live for a day after they were made.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <tl/expected.hpp>

#include "core/hub/records.hpp"
#include "hub/files.hpp"
#include "hub/limits.hpp"

namespace vorn::hub {

// The directory's limits are in hub/limits.hpp.

inline constexpr std::string_view TOO_MANY_NEW_ENDPOINTS =
    "too many new endpoints from your address; try again later";

// Why a record was not stored.
using DirectoryError = StoreError;

// The network whose records crowd the directory together: an IPv4 address
// by its /24 (also one mapped into IPv6), an IPv6 address by its /48, a
// source_key text by the network it names; any other text as it is.
std::string crowd_key(std::string_view source);

class Directory {
 public:
  // `folder` is the hub's endpoints folder, which must exist; its records
  // are counted at once (read whole, in the order of their at_ms). Records
  // are served for `max_age_ms` after their at_ms, and at most `max_records`
  // are held. With a clock, expired records are swept every
  // DIRECTORY_SWEEP_INTERVAL_MS on a thread of the directory's own.
  explicit Directory(std::filesystem::path folder, std::uint64_t max_age_ms = MAX_RECORD_AGE_MS,
                     std::size_t max_records = MAX_DIRECTORY_RECORDS, std::function<std::uint64_t()> clock = {});
  ~Directory();

  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The record file of an endpoint id (any spelling parse_endpoint_id takes,
  // white space around it ignored), or none when the text is no endpoint id.
  // Touches nothing.
  std::optional<std::filesystem::path> path(std::string_view endpoint_id) const;

  // The record held for the endpoint at the hub's clock `now_ms`, or none: an
  // unusable id, a missing, unreadable or unparsable file and an expired
  // record all read as none. An expired record's file is deleted; an
  // unparsable one is left until a valid record replaces it.
  std::optional<core::hub::EndpointRecord> get(std::string_view endpoint_id, std::uint64_t now_ms);

  // Stores a record as received, after checking its id, its time against the
  // hub's clock `now_ms`, its size and its signature, and that no newer
  // record of the endpoint is held. Each endpoint's check and write run as
  // one step, so of records stored at once the newest stays. A record of a
  // new endpoint is stored only when `admit_new` (when given) agrees, asked
  // once the record has passed every other check; when the directory is
  // full it takes the place of another record (see MAX_DIRECTORY_RECORDS).
  // `source` is whom the request came from (source_key), which the record
  // then counts against.
  tl::expected<void, DirectoryError> put(const core::hub::EndpointRecord& record, std::uint64_t now_ms,
                                         const std::function<bool()>& admit_new = {}, std::string_view source = {});

  // Deletes every record expired at `now_ms`, without reading the folder.
  void sweep(std::uint64_t now_ms);

  // The records held: exact, every write and deletion counted as it is made.
  std::size_t size() const;

 private:
  // What the directory knows of one held record, by its file's stem.
  struct Entry {
    std::string crowd;
    std::uint64_t serial = 0;  // larger: renewed later
    std::optional<std::uint64_t> at_ms;  // none: the file does not parse
  };

  // The record in `file`, expired ones deleted. With `locked`, the caller
  // holds the endpoint's lock; without, an expired record is deleted only
  // after taking the lock and reading it again, so a record stored meanwhile
  // is never deleted.
  std::optional<core::hub::EndpointRecord> held(const std::filesystem::path& file, std::uint64_t now_ms, bool locked);
  bool expired(std::uint64_t at_ms, std::uint64_t now_ms) const;
  // Deletes the record file; the caller holds its endpoint's lock.
  void delete_record(const std::filesystem::path& file);
  // Deletes a record the index gave up, unless it was stored again since.
  void delete_unless_held(const std::string& stem);
  std::mutex& lock_for(const std::filesystem::path& file);

  // The index, all under index_mutex_.
  void enter(const std::string& stem, std::string crowd, std::optional<std::uint64_t> at_ms);
  void forget(const std::string& stem);
  // The record that makes room for a new one: an expired one, else the least
  // recently renewed of the most crowded network.
  std::optional<std::string> victim(std::uint64_t now_ms) const;
  void count_folder();
  void sweeping();

  std::filesystem::path folder_;
  std::uint64_t max_age_ms_;
  std::size_t max_records_;
  std::array<std::mutex, 64> locks_;

  mutable std::mutex index_mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t next_serial_ = 1;
  // Per network, its records by serial; the networks by how many they hold;
  // the parsable records by at_ms.
  std::unordered_map<std::string, std::set<std::pair<std::uint64_t, std::string>>> crowds_;
  std::set<std::pair<std::size_t, std::string>> crowd_sizes_;
  std::set<std::pair<std::uint64_t, std::string>> by_age_;

  std::function<std::uint64_t()> clock_;
  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool stopping_ = false;  // guarded by sweeper_mutex_
  std::thread sweeper_;
};

}  // namespace vorn::hub
