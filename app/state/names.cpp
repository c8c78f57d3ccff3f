/*
 * Keeps the user's own names, the recently used ones and the name jobs, and stores all but the
 * recent ones in a file. The file holds names as plain texts; load hashes them again to build the
 * map that label searches. The three job lists share the templates below, so putting, replacing
 * and dismissing follow the same rules for each kind. Adding own names and putting a profile job
 * save at once, while the other changes to jobs last beyond the process only if a save follows.
 */
#include "app/state/names.hpp"

#include <algorithm>
#include <utility>

#include "app/state/state_files.hpp"
#include "core/json_read.hpp"

namespace vorn::app::names {

using core::identity::KeyRotation;
using core::identity::Registration;
using core::profile::ProfilePublish;
using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

namespace {

constexpr std::string_view NAMES_LOG_TARGET = "vorn_lib::names";

// Far above what one user's names and jobs take; only a cap against a
// runaway file.
constexpr std::uint64_t MAX_FILE_BYTES = 64ull << 20;

template <class Job>
OrderedJson job_list(const std::vector<Job>& jobs) {
  OrderedJson list = OrderedJson::array();
  for (const auto& job : jobs) list.push_back(job.to_json());
  return list;
}

// Matches by name alone, so every held job of that name goes, and the new one lands at the end of
// the list. The job is taken by value, which keeps it intact while the list is being erased from.
template <class Job>
void put_job(std::vector<Job>& jobs, Job job) {
  std::erase_if(jobs, [&job](const Job& held) { return held.name == job.name; });
  jobs.push_back(std::move(job));
}

// Looks for a job equal to `from` in full, not just by name, so the caller must pass an unaltered
// copy of what it read. If the held job has moved on since then, nothing matches and the list is
// untouched. The removal itself goes by the name in `to`, so both should carry the same name.
template <class Job>
bool replace_job(std::vector<Job>& jobs, const Job& from, Job to) {
  if (std::find(jobs.begin(), jobs.end(), from) == jobs.end()) return false;
  put_job(jobs, std::move(to));
  return true;
}

template <class Job>
void dismiss_finished(std::vector<Job>& jobs, std::string_view name) {
  std::erase_if(jobs, [name](const Job& job) { return job.name == name && !job.is_pending(); });
}

}  // namespace

// Mode 0600 lets only the file's owner read and write it. The name log saves through this function
// too.
tl::expected<void, util::FileError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return util::write_atomic(path, bytes, util::AtomicWriteOptions{.create_parents = true, .mode = 0600});
}

OrderedJson OnDisk::to_json() const {
  OrderedJson document = OrderedJson::object();
  document["own"] = own;
  document["registrations"] = job_list(registrations);
  document["rotations"] = job_list(rotations);
  document["profiles"] = job_list(profiles);
  return document;
}

// "own" has to be there even when it is an empty list; to_json always writes it.
tl::expected<OnDisk, JsonError> OnDisk::from_json(const Json& value) {
  std::optional<Json> storage;
  auto object = core::record_fields(value, "struct OnDisk", {"own", "registrations", "rotations", "profiles"}, 1,
                                    storage);
  if (!object) return tl::unexpected(std::move(object.error()));
  const util::json::ObjectReader reader(**object, "struct OnDisk");
  OnDisk document;
  JsonError error;
  if (core::read_into(reader.required<std::vector<std::string>>("own"), document.own, error) &&
      core::read_into(reader.or_default<std::vector<Registration>>("registrations", {}), document.registrations,
                      error) &&
      core::read_into(reader.or_default<std::vector<KeyRotation>>("rotations", {}), document.rotations, error) &&
      core::read_into(reader.or_default<std::vector<ProfilePublish>>("profiles", {}), document.profiles, error)) {
    return document;
  }
  return tl::unexpected(std::move(error));
}

tl::expected<OnDisk, JsonError> OnDisk::parse(std::string_view text) {
  return util::json::parse_strict(text).and_then([](const Json& value) { return from_json(value); });
}

NameBook NameBook::load(std::filesystem::path path) {
  NameBook book(std::move(path));
  const auto text = read_state_file(book.path_, MAX_FILE_BYTES, NAMES_LOG_TARGET);
  if (!text) return book;
  auto document = OnDisk::parse(*text);
  if (!document) {
    set_aside_invalid_state_file(book.path_, document.error().display(), NAMES_LOG_TARGET);
    return book;
  }
  for (auto& name : document->own) {
    // The hash is taken first because the next line moves the text away. A text listed twice keeps
    // a single entry.
    const auto hash = bitnames::BitNameHash::of(name);
    book.own_.try_emplace(hash, std::move(name));
  }
  book.registrations_ = std::move(document->registrations);
  book.rotations_ = std::move(document->rotations);
  book.profiles_ = std::move(document->profiles);
  return book;
}

// Takes a copy of the saved parts, given in the order in which OnDisk declares them. Own names
// come in hash order, so the order in which they were added does not affect the file.
tl::expected<void, util::FileError> NameBook::save() const {
  const OnDisk document{own_names(), registrations_, rotations_, profiles_};
  const std::string text = util::json::dump_pretty(document.to_json());
  return write_atomic(path_, text);
}

// The two recent vectors must change in step, since label uses an index found in one to read the
// other.
void NameBook::note_recent(std::string_view name) {
  // Entries are unique, so there is at most one to take out.
  if (const auto found = std::find(recent_.begin(), recent_.end(), name); found != recent_.end()) {
    // The hash goes first: its position is worked out from `found`, which the erase on the next
    // line invalidates.
    recent_hashes_.erase(recent_hashes_.begin() + (found - recent_.begin()));
    recent_.erase(found);
  }
  recent_.insert(recent_.begin(), std::string(name));
  recent_hashes_.insert(recent_hashes_.begin(), bitnames::BitNameHash::of(name));
  // With 50 held, a new name makes 51 and the oldest, at the end, is cut from both vectors. A name
  // already held was taken out above, so the size stays at 50.
  if (recent_.size() > MAX_RECENT) {
    recent_.resize(MAX_RECENT);
    recent_hashes_.resize(MAX_RECENT);
  }
}

// The map is changed before the save, so after a failed write the name is still part of whatever
// the next save writes.
tl::expected<bool, util::FileError> NameBook::remember_own(std::string_view name) {
  const auto [where, inserted] = own_.try_emplace(bitnames::BitNameHash::of(name), name);
  if (!inserted) return false;
  return save().map([] { return true; });
}

tl::expected<std::size_t, util::FileError> NameBook::remember_own_all(std::span<const std::string> names) {
  std::size_t added = 0;
  for (const std::string& name : names) {
    // Counts only real insertions: for a, b, a with b already known, the result is 1 and the book
    // is saved once.
    if (own_.try_emplace(bitnames::BitNameHash::of(name), name).second) ++added;
  }
  if (added == 0) return added;
  return save().map([added] { return added; });
}

void NameBook::put_registration(Registration job) { put_job(registrations_, std::move(job)); }

void NameBook::put_rotation(KeyRotation job) { put_job(rotations_, std::move(job)); }

tl::expected<void, util::FileError> NameBook::put_profile_job(ProfilePublish job) {
  put_job(profiles_, std::move(job));
  return save();
}

bool NameBook::replace_registration(const Registration& from, Registration to) {
  return replace_job(registrations_, from, std::move(to));
}

bool NameBook::replace_rotation(const KeyRotation& from, KeyRotation to) {
  return replace_job(rotations_, from, std::move(to));
}

bool NameBook::replace_profile_job(const ProfilePublish& from, ProfilePublish to) {
  return replace_job(profiles_, from, std::move(to));
}

void NameBook::dismiss(std::string_view name) {
  dismiss_finished(registrations_, name);
  dismiss_finished(rotations_, name);
  dismiss_finished(profiles_, name);
}

// The view points into the book's own strings, so use or copy it before the book changes. Own
// names win over recent ones, and the recent list runs newest first, which makes the first match
// the newest.
std::optional<std::string_view> NameBook::label(const bitnames::BitNameHash& hash) const {
  if (const auto found = own_.find(hash); found != own_.end()) return found->second;
  for (std::size_t i = 0; i < recent_hashes_.size(); ++i) {
    if (recent_hashes_[i] == hash) return recent_[i];
  }
  return std::nullopt;
}

std::vector<std::string> NameBook::suggestions(std::span<const std::string> extras) const {
  // Own names need no check among themselves, as the map holds each once. With own a, extras b and
  // a, and recent c and b, the result is a, b, c.
  std::vector<std::string> result = own_names();
  const auto add = [&result](const std::string& name) {
    if (std::find(result.begin(), result.end(), name) == result.end()) result.push_back(name);
  };
  for (const auto& name : extras) add(name);
  for (const auto& name : recent_) add(name);
  return result;
}

std::vector<std::string> NameBook::own_names() const {
  std::vector<std::string> names;
  names.reserve(own_.size());
  for (const auto& [hash, name] : own_) names.push_back(name);
  return names;
}

}  // namespace vorn::app::names
