#pragma once

// The short lists the chat service keeps beside chat.vault, each sealed in a
// vault file of its own, so that forgetting a conversation (or losing or
// restoring the history) neither brings back what the user deleted nor
// makes a peer a stranger again:
//   - forgotten-paid.vault: the paid messages of deleted conversations whose
//     coins the wallet still holds (the paid-message collection would find
//     them again);
//   - forgotten-ids.vault: the ids of the messages received in deleted
//     conversations (a hub that hands the same items on again, or puts a
//     mailbox back from a copy, brings nothing back);
//   - written-to.vault: the names the user has written to (a sent message
//     was delivered to them), so they write to the user free;
//   - heard-from.vault: the names whose verified message the user kept in a
//     deleted conversation: they wrote to the user, so the user is no
//     stranger to them.
// Each is a list of texts, oldest first, each once, bounded: past its bound
// the oldest go. AppState::marks and AppState::change_marks read and change
// them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "app/secrets/vault.hpp"
#include "app/state/file_stamp.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace vorn::app {

// What one list is: its bound, its file, and the member and type its
// stored object is read by.
struct MarkKind {
  std::size_t max;
  std::string_view file_name;
  std::string_view member;
  std::string_view type;
};

inline constexpr MarkKind FORGOTTEN_PAID{1024, "forgotten-paid.vault", "txids", "struct ForgottenPaid"};
inline constexpr MarkKind FORGOTTEN_IDS{16384, "forgotten-ids.vault", "ids", "struct ForgottenIds"};
inline constexpr MarkKind WRITTEN_TO{4096, "written-to.vault", "names", "struct WrittenTo"};
inline constexpr MarkKind HEARD_FROM{4096, "heard-from.vault", "names", "struct HeardFrom"};

template <const MarkKind& Kind>
struct Marks {
  static constexpr std::size_t MAX = Kind.max;
  static constexpr std::string_view FILE_NAME = Kind.file_name;

  std::vector<std::string> entries;  // oldest first, each once

  bool holds(std::string_view entry) const;
  // Appends the entry unless it is held; past MAX the oldest go. Whether it
  // was added.
  bool add(std::string_view entry);
  // add for each; whether any was added.
  bool add_all(std::span<const std::string> added);
  // Drops every entry that is not in `kept`; whether any went.
  bool keep_only(const std::set<std::string, std::less<>>& kept);

  // {Kind.member: [entry…]}
  util::json::OrderedJson to_json() const;
  // The object above; any other form is unreadable.
  static tl::expected<Marks, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const Marks&) const = default;
};

using ForgottenPaid = Marks<FORGOTTEN_PAID>;  // transaction ids
using ForgottenIds = Marks<FORGOTTEN_IDS>;    // message ids
using WrittenTo = Marks<WRITTEN_TO>;          // names
using HeardFrom = Marks<HEARD_FROM>;          // names

// One list's file: its writers follow each other, and the list as last read
// or written is kept for readers while the file (or its absence) and the
// vault key stay as they were (the receive path asks for every message).
template <class T>
class MarkFile {
 public:
  explicit MarkFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The list as stored; empty without a key or a file; the reason when the
  // file cannot be read.
  tl::expected<T, std::string> read(const vault::VaultKey& key) const;
  // Runs `op` on the stored list and saves it when `op` says it changed.
  // Nothing is saved over a file that cannot be read.
  tl::expected<void, std::string> change(const vault::VaultKey& key, const std::function<bool(T&)>& op);

 private:
  tl::expected<T, std::string> read_unlocked(const vault::VaultKey& key) const;

  std::filesystem::path path_;
  std::mutex writers_;
  mutable std::mutex cache_mu_;  // guards the three below
  mutable std::optional<T> cached_;
  mutable state_detail::FileStamp cached_stamp_;
  mutable util::ByteArray<32> cached_key_{};
};

// The four files of a data folder.
class ChatMarks {
 public:
  explicit ChatMarks(const std::filesystem::path& data_dir)
      : files_(data_dir / ForgottenPaid::FILE_NAME, data_dir / ForgottenIds::FILE_NAME,
               data_dir / WrittenTo::FILE_NAME, data_dir / HeardFrom::FILE_NAME) {}

  template <class T>
  MarkFile<T>& file() {
    return std::get<MarkFile<T>>(files_);
  }

 private:
  std::tuple<MarkFile<ForgottenPaid>, MarkFile<ForgottenIds>, MarkFile<WrittenTo>, MarkFile<HeardFrom>> files_;
};

}  // namespace vorn::app
