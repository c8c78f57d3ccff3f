#pragma once

// The hub's endpoint directory: the signed records in which devices tell
// where their peer-to-peer endpoint can be reached, one file per endpoint
// under the hub's endpoints folder, named by the endpoint's key in lowercase
// hex. A record proves itself by its endpoint key's signature, so the
// directory needs no node. Records live for a day after they were made.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/hub/records.hpp"
#include "hub/files.hpp"

namespace vorn::hub {

// How long a record is served after its at_ms.
inline constexpr std::uint64_t MAX_RECORD_AGE_MS = 86400000;
// The most addresses one record lists.
inline constexpr std::size_t MAX_RECORD_ADDRESSES = 16;
// The largest record, in bytes of its compact JSON, and of its texts.
inline constexpr std::size_t MAX_RECORD_BYTES = 4096;
inline constexpr std::size_t MAX_ADDRESS_BYTES = 128;
inline constexpr std::size_t MAX_RELAY_URL_BYTES = 512;
// The most records the directory holds.
inline constexpr std::size_t MAX_DIRECTORY_RECORDS = 100000;
// Expired records are swept from the folder at most this often.
inline constexpr std::uint64_t DIRECTORY_SWEEP_INTERVAL_MS = 60000;
// Records of new endpoints one source address may bring: this many at once,
// then one more every NEW_ENDPOINT_REFILL_MS (about 120 an hour, some
// thousands a day: a household's devices, never the directory's room).
inline constexpr std::uint64_t NEW_ENDPOINT_BURST = 32;
inline constexpr std::uint64_t NEW_ENDPOINT_REFILL_MS = 30000;
inline constexpr std::string_view TOO_MANY_NEW_ENDPOINTS =
    "too many new endpoints from your address; try again later";

// Why a record was not stored.
using DirectoryError = StoreError;

class Directory {
 public:
  // `folder` is the hub's endpoints folder, which must exist; records are
  // served for `max_age_ms` after their at_ms, and at most `max_records` are
  // held.
  explicit Directory(std::filesystem::path folder, std::uint64_t max_age_ms = MAX_RECORD_AGE_MS,
                     std::size_t max_records = MAX_DIRECTORY_RECORDS);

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
  // one step, so of records stored at once the newest stays. Before a record
  // of a new endpoint is counted against `max_records`, expired records are
  // swept (at most once every DIRECTORY_SWEEP_INTERVAL_MS). A record of a
  // new endpoint is stored only when `admit_new` (when given) agrees, asked
  // once the record has passed every other check.
  tl::expected<void, DirectoryError> put(const core::hub::EndpointRecord& record, std::uint64_t now_ms,
                                         const std::function<bool()>& admit_new = {});

 private:
  // The record in `file`, expired ones deleted. With `locked`, the caller
  // holds the endpoint's lock; without, an expired record is deleted only
  // after taking the lock and reading it again, so a record stored meanwhile
  // is never deleted.
  std::optional<core::hub::EndpointRecord> held(const std::filesystem::path& file, std::uint64_t now_ms, bool locked);
  bool expired(const core::hub::EndpointRecord& record, std::uint64_t now_ms) const;
  void delete_record(const std::filesystem::path& file);
  void sweep_if_due(std::uint64_t now_ms);
  std::mutex& lock_for(const std::filesystem::path& file);

  std::filesystem::path folder_;
  std::uint64_t max_age_ms_;
  std::size_t max_records_;
  std::array<std::mutex, 64> locks_;

  std::mutex sweep_mutex_;
  std::optional<std::uint64_t> last_sweep_ms_;  // guarded by sweep_mutex_
  // Record files in the folder: counted by each sweep, then kept up by the
  // writes and deletions of this directory.
  // Deletions made meanwhile may take it below the true count, never above.
  std::atomic<std::int64_t> count_{0};
};

}  // namespace vorn::hub
