#pragma once

// The book of own names: which texts stand behind the name hashes that the
// node reports for the wallet, the names used recently, and the name jobs
// under way. It lives inside the application state and is only touched under
// the state's write lock (reads of the own names also under the read lock);
// it has no lock of its own. Saved to names.json, pretty-printed, after every
// change that must survive a restart.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/types.hpp"
#include "core/identity/name_jobs.hpp"
#include "core/profile/publication.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace vorn::app::names {

// Replaces a file in one step: creates the missing parent folders, writes a
// sibling whose extension is "tmp" (names.json through names.tmp), flushes it
// and renames it over the target. Every state file is written through here;
// one target must not be written from two places at once.
tl::expected<void, util::FileError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// At most this many recent names are kept.
inline constexpr std::size_t MAX_RECENT = 50;

// names.json: the own names and the three job lists. Readers require "own",
// take missing job lists as empty and skip unknown members.
struct OnDisk {
  std::vector<std::string> own;
  std::vector<core::identity::Registration> registrations;
  std::vector<core::identity::KeyRotation> rotations;
  std::vector<core::profile::ProfilePublish> profiles;

  bool operator==(const OnDisk&) const = default;

  util::json::OrderedJson to_json() const;
  static tl::expected<OnDisk, util::json::JsonError> from_json(const util::json::Json& value);
  // The file's text, read strictly (nothing but white space after the object).
  static tl::expected<OnDisk, util::json::JsonError> parse(std::string_view text);
};

class NameBook {
 public:
  // Reads names.json. Never fails: a missing file gives an empty book, and a
  // file that cannot be read or parsed is moved aside to names.json.corrupt
  // with a warning before the book starts empty.
  static NameBook load(std::filesystem::path path);

  // Writes the whole book (not the recent names) to its path. The book in
  // memory is unchanged whatever the outcome.
  tl::expected<void, util::FileError> save() const;

  // Puts the name first among the recent names; nothing is written.
  void note_recent(std::string_view name);

  // Adds the name (exact bytes) to the own names. True when it was new and
  // the book was saved, false when it was known already (nothing written); a
  // failed save is returned and the name stays in memory.
  tl::expected<bool, util::FileError> remember_own(std::string_view name);
  // The same for many names at once (an import): every new one is added in
  // memory, then the book is saved once when any was new. How many were new,
  // or the failed save (the names stay in memory).
  tl::expected<std::size_t, util::FileError> remember_own_all(std::span<const std::string> names);

  // Replace the job of the same name, whatever its stage, and append the new
  // one. The first two leave saving to the caller; put_profile_job saves.
  void put_registration(core::identity::Registration job);
  void put_rotation(core::identity::KeyRotation job);
  tl::expected<void, util::FileError> put_profile_job(core::profile::ProfilePublish job);

  // Replace `from` by `to` (appended at the end, any other job of that name
  // removed) only while the book still holds a job equal to `from`: true
  // when it did. A job that was replaced or removed meanwhile stays as it is
  // and `to` is dropped. The caller saves.
  bool replace_registration(const core::identity::Registration& from, core::identity::Registration to);
  bool replace_rotation(const core::identity::KeyRotation& from, core::identity::KeyRotation to);
  bool replace_profile_job(const core::profile::ProfilePublish& from, core::profile::ProfilePublish to);

  // Removes the name's finished (done or failed) jobs of all three kinds;
  // pending ones stay. The caller saves, also when nothing was removed.
  void dismiss(std::string_view name);

  // The text behind a hash as far as the book knows it: an own name, else
  // the newest recent name with that hash.
  std::optional<std::string_view> label(const bitnames::BitNameHash& hash) const;

  // The own names in hash order, then the extras in their order, then the
  // recent names, newest first, each text once.
  std::vector<std::string> suggestions(std::span<const std::string> extras) const;

  // The own names' texts in the map's (hash) order.
  std::vector<std::string> own_names() const;

  const std::filesystem::path& path() const { return path_; }
  const std::map<bitnames::BitNameHash, std::string>& own() const { return own_; }
  const std::vector<std::string>& recent() const { return recent_; }
  const std::vector<core::identity::Registration>& registrations() const { return registrations_; }
  const std::vector<core::identity::KeyRotation>& rotations() const { return rotations_; }
  const std::vector<core::profile::ProfilePublish>& profiles() const { return profiles_; }

 private:
  explicit NameBook(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  std::map<bitnames::BitNameHash, std::string> own_;
  std::vector<std::string> recent_;
  // The hash of each recent name, in the same order: labelling a long list
  // of hashes must not hash every recent name again for each of them.
  std::vector<bitnames::BitNameHash> recent_hashes_;
  std::vector<core::identity::Registration> registrations_;
  std::vector<core::identity::KeyRotation> rotations_;
  std::vector<core::profile::ProfilePublish> profiles_;
};

}  // namespace vorn::app::names
