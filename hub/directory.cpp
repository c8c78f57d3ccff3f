#include "hub/directory.hpp"

#include <algorithm>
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

bool file_exists(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec));
}

}  // namespace

Directory::Directory(fs::path folder, std::uint64_t max_age_ms, std::size_t max_records)
    : folder_(std::move(folder)), max_age_ms_(max_age_ms), max_records_(max_records) {}

std::optional<fs::path> Directory::path(std::string_view endpoint_id) const {
  const auto key = core::hub::parse_endpoint_id(endpoint_id);
  if (!key) return std::nullopt;
  return folder_ / (util::hex_encode(*key) + ".json");
}

std::mutex& Directory::lock_for(const fs::path& file) {
  return locks_[std::hash<std::string>{}(file.filename().string()) % locks_.size()];
}

bool Directory::expired(const EndpointRecord& record, std::uint64_t now_ms) const {
  const std::uint64_t age = now_ms > record.at_ms ? now_ms - record.at_ms : 0;
  return age > max_age_ms_;
}

void Directory::delete_record(const fs::path& file) {
  std::error_code ec;
  if (fs::remove(file, ec)) --count_;
}

std::optional<EndpointRecord> Directory::held(const fs::path& file, std::uint64_t now_ms, bool locked) {
  auto record = read_record(file);
  if (!record || !expired(*record, now_ms)) return record;
  if (locked) {
    delete_record(file);
    return std::nullopt;
  }
  const std::lock_guard guard(lock_for(file));
  // Read again under the lock: a fresh record may have taken its place.
  record = read_record(file);
  if (!record || !expired(*record, now_ms)) return record;
  delete_record(file);
  return std::nullopt;
}

std::optional<EndpointRecord> Directory::get(std::string_view endpoint_id, std::uint64_t now_ms) {
  const auto file = path(endpoint_id);
  if (!file) return std::nullopt;
  return held(*file, now_ms, false);
}

void Directory::sweep_if_due(std::uint64_t now_ms) {
  // One sweep at a time; a put that finds one running goes on with the
  // count as it stands.
  std::unique_lock guard(sweep_mutex_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  const bool due = !last_sweep_ms_ || now_ms < *last_sweep_ms_ || now_ms - *last_sweep_ms_ >= DIRECTORY_SWEEP_INTERVAL_MS;
  if (!due) return;
  last_sweep_ms_ = now_ms;

  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  std::size_t kept = 0;
  for (const fs::path& file : files) {
    // An unparsable file stays (and counts) until a valid record replaces it.
    if (auto record = read_record(file); record && expired(*record, now_ms)) {
      const std::lock_guard lock(lock_for(file));
      record = read_record(file);
      if (record && expired(*record, now_ms)) {
        std::error_code ignored;
        if (fs::remove(file, ignored)) continue;
      }
    }
    ++kept;
  }
  count_ = static_cast<std::int64_t>(kept);
}

tl::expected<void, DirectoryError> Directory::put(const EndpointRecord& record, std::uint64_t now_ms,
                                                  const std::function<bool()>& admit_new) {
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

  sweep_if_due(now_ms);

  const std::lock_guard guard(lock_for(*file));
  if (const auto current = held(*file, now_ms, true); current && record.at_ms < current->at_ms) {
    return tl::unexpected(refusal("a newer record for that endpoint is already held"));
  }
  const bool new_endpoint = !file_exists(*file);
  if (new_endpoint && count_.load() >= static_cast<std::int64_t>(max_records_)) {
    return tl::unexpected(refusal("this hub's endpoint directory is full; try again later"));
  }
  if (new_endpoint && admit_new && !admit_new()) return tl::unexpected(refusal(std::string(TOO_MANY_NEW_ENDPOINTS)));
  if (auto written = util::write_atomic(*file, record.to_json_text(), HUB_WRITE); !written) {
    return tl::unexpected(DirectoryError{DirectoryError::Io{written.error().code}});
  }
  if (new_endpoint) ++count_;
  return {};
}

}  // namespace vorn::hub
