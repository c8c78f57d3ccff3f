/*
 * Keeps bounded lists of unique texts and reads and changes them in vault files through a cache. A
 * request enters at AppState, which supplies the vault key and picks the file by list type;
 * MarkFile then answers from its cached copy or loads the file. Changes to one file run one after
 * another as read, edit and save, and the cache takes the new list only after the save succeeded.
 */
#include "app/state/chat_marks.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "app/state/state.hpp"

namespace vorn::app {

// ---- the lists ----------------------------------------------------------------------

template <const MarkKind& Kind>
bool Marks<Kind>::holds(std::string_view entry) const {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

template <const MarkKind& Kind>
bool Marks<Kind>::add(std::string_view entry) {
  // A held entry keeps its old place, so adding it again does not protect it from being dropped as
  // one of the oldest.
  if (holds(entry)) return false;
  entries.emplace_back(entry);
  // With a MAX of 1024 and 1025 entries, this erases just the first one.
  if (entries.size() > MAX) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(MAX));
  return true;
}

template <const MarkKind& Kind>
bool Marks<Kind>::add_all(std::span<const std::string> added) {
  bool any = false;
  // add must stand left of the ||: the other way round, the first success would skip all remaining
  // entries.
  for (const std::string& entry : added) any = add(entry) || any;
  return any;
}

template <const MarkKind& Kind>
bool Marks<Kind>::keep_only(const std::set<std::string, std::less<>>& kept) {
  const auto gone =
      std::remove_if(entries.begin(), entries.end(), [&](const std::string& entry) { return !kept.contains(entry); });
  // Taken before the erase, which invalidates `gone`.
  const bool changed = gone != entries.end();
  entries.erase(gone, entries.end());
  return changed;
}

template <const MarkKind& Kind>
util::json::OrderedJson Marks<Kind>::to_json() const {
  util::json::OrderedJson out = util::json::OrderedJson::object();
  out[std::string(Kind.member)] = entries;
  return out;
}

template <const MarkKind& Kind>
tl::expected<Marks<Kind>, util::json::JsonError> Marks<Kind>::from_json(const util::json::Json& value) {
  const util::json::ObjectReader reader(value, std::string(Kind.type));
  auto read = reader.template required<std::vector<std::string>>(Kind.member);
  if (!read) return tl::make_unexpected(std::move(read.error()));
  Marks marks;
  // Going through add drops duplicates and cuts an overlong stored list down to its newest MAX
  // entries.
  for (const std::string& entry : *read) (void)marks.add(entry);
  return marks;
}

// The template bodies are in this file, so a new kind needs its line in each group of
// instantiations here, as well as a place in the tuple of ChatMarks.
template struct Marks<FORGOTTEN_PAID>;
template struct Marks<FORGOTTEN_IDS>;
template struct Marks<WRITTEN_TO>;
template struct Marks<HEARD_FROM>;

// ---- their files --------------------------------------------------------------------

template <class T>
tl::expected<T, std::string> MarkFile<T>::read_unlocked(const vault::VaultKey& key) const {
  // The stamp is taken before the load. If the file is replaced in between, the cache holds the
  // older stamp, and the next read sees the mismatch and loads again.
  const state_detail::FileStamp stamp = state_detail::stamp_of(path_);
  {
    // The key is compared as well as the stamp, so a list read under one key is not handed out
    // under another.
    const std::lock_guard lock(cache_mu_);
    // A file that is not there is the empty list until one is written.
    if (cached_ && stamp == cached_stamp_ && std::ranges::equal(key.view(), cached_key_)) {
      return *cached_;
    }
  }
  // The cache lock is not held during the load, so other readers of a cached list need not wait
  // for file access; two readers may load the same file at once.
  auto loaded = vault::Vault::from_key(key).load<T>(path_);
  if (!loaded) return tl::make_unexpected(loaded.error().display());
  T read = loaded->value_or(T{});
  const std::lock_guard lock(cache_mu_);
  cached_ = read;
  cached_stamp_ = stamp;
  std::copy(key.view().begin(), key.view().end(), cached_key_.begin());
  return read;
}

template <class T>
tl::expected<T, std::string> MarkFile<T>::read(const vault::VaultKey& key) const {
  return read_unlocked(key);
}

template <class T>
tl::expected<void, std::string> MarkFile<T>::change(const vault::VaultKey& key, const std::function<bool(T&)>& op) {
  // Held from the read to the save, so that no other change through this object is lost in
  // between. `op` runs under this lock and must not call change on the same file, as the mutex is
  // not recursive.
  const std::lock_guard writers(writers_);
  auto marks = read_unlocked(key);
  if (!marks) return tl::make_unexpected(std::move(marks.error()));
  // `op` works on a copy, so when it returns false, or when the save below fails, its edits are
  // discarded and the cache stays as it was.
  if (!op(*marks)) return {};
  if (auto saved = vault::Vault::from_key(key).save(path_, *marks); !saved) {
    return tl::make_unexpected(saved.error().display());
  }
  // The stamp is taken anew after the save, so the next read can use the cache instead of loading
  // what was just written.
  const std::lock_guard lock(cache_mu_);
  cached_ = std::move(*marks);
  cached_stamp_ = state_detail::stamp_of(path_);
  std::copy(key.view().begin(), key.view().end(), cached_key_.begin());
  return {};
}

template class MarkFile<ForgottenPaid>;
template class MarkFile<ForgottenIds>;
template class MarkFile<WrittenTo>;
template class MarkFile<HeardFrom>;

// ---- through the state --------------------------------------------------------------

template <class T>
CommandResult<T> AppState::marks() const {
  if (auto refused = history_refusal()) return tl::make_unexpected(std::move(*refused));
  const auto key = vault_key();
  if (!key) return T{};  // a vault without a key keeps nothing
  auto read = marks_.file<T>().read(*key);
  if (!read) return tl::make_unexpected(CommandError::internal(std::move(read.error())));
  return std::move(*read);
}

// Success does not prove that something was stored: without a key `op` is not even called, and an
// `op` that returns false saves nothing.
template <class T>
CommandResult<void> AppState::change_marks(const std::function<bool(T&)>& op) {
  if (auto refused = history_refusal()) return tl::make_unexpected(std::move(*refused));
  const auto key = vault_key();
  if (!key) return {};  // a vault without a key keeps nothing
  auto changed = marks_.file<T>().change(*key, op);
  if (!changed) return tl::make_unexpected(CommandError::internal(std::move(changed.error())));
  return {};
}

template CommandResult<ForgottenPaid> AppState::marks<ForgottenPaid>() const;
template CommandResult<ForgottenIds> AppState::marks<ForgottenIds>() const;
template CommandResult<WrittenTo> AppState::marks<WrittenTo>() const;
template CommandResult<HeardFrom> AppState::marks<HeardFrom>() const;
template CommandResult<void> AppState::change_marks<ForgottenPaid>(const std::function<bool(ForgottenPaid&)>&);
template CommandResult<void> AppState::change_marks<ForgottenIds>(const std::function<bool(ForgottenIds&)>&);
template CommandResult<void> AppState::change_marks<WrittenTo>(const std::function<bool(WrittenTo&)>&);
template CommandResult<void> AppState::change_marks<HeardFrom>(const std::function<bool(HeardFrom&)>&);

// A refused or unreadable list answers false, just like an id that is not held; a caller that must
// tell these apart has to use marks itself.
bool AppState::forgot_message(std::string_view id) const {
  const auto forgotten = marks<ForgottenIds>();
  return forgotten && forgotten->holds(id);
}

}  // namespace vorn::app
