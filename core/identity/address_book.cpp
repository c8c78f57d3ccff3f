/*
 * Keeps contacts with the keys they had when added, along with who is blocked, allowed or
 * followed, and reads and writes it all as JSON. Contact::pin freezes a name's published keys, and
 * compare later holds them against the current ones. The four collections are independent:
 * blocking a name leaves its contact, allowance and follow as they were, so a caller has to weigh
 * them together. Methods trim names for blocks, allowances and follows but match contacts exactly.
 * Changes stay in memory until a caller takes to_json() or to_json_text().
 */
#include "core/identity/address_book.hpp"

#include <iterator>
#include <utility>

#include "core/json_read.hpp"
#include "util/text.hpp"

namespace vorn::core::identity {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

// These words are also the stored form and must match the table in read_allowance. The final
// return answers for a value outside the enum, with the narrower of the two.
std::string_view to_string(Allowance allowance) {
  switch (allowance) {
    case Allowance::once:
      return "once";
    case Allowance::always:
      return "always";
  }
  return "once";
}

// ---- contact status --------------------------------------------------------

OrderedJson ContactStatus::to_json() const {
  OrderedJson out = OrderedJson::object();
  // The two change flags are written only for keys_changed, so a reader must look at the status
  // first.
  switch (kind_) {
    case Kind::unchanged:
      out["status"] = "unchanged";
      break;
    case Kind::keys_changed:
      out["status"] = "keys_changed";
      out["signing_changed"] = signing_changed_;
      out["encryption_changed"] = encryption_changed_;
      break;
    case Kind::gone:
      out["status"] = "gone";
      break;
  }
  return out;
}

OrderedJson to_json(const std::optional<ContactStatus>& status) {
  return status ? status->to_json() : OrderedJson(nullptr);
}

// ---- contact ---------------------------------------------------------------

namespace {

// The published keys arrive as views into text owned elsewhere; a contact needs strings of its own
// to outlast it.
std::optional<std::string> copy_of(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool same_key(const std::optional<std::string>& pinned, const std::optional<std::string_view>& now) {
  // With either side absent, they match only if both are: a key that appears or disappears counts
  // as a change.
  if (!pinned || !now) return !pinned && !now;
  return *pinned == *now;
}

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

Contact Contact::pin(std::string name, const PublishedKeys& record, std::string_view note,
                     std::uint64_t at_ms) {
  // The note is trimmed as in set_note, while the name is stored as given and becomes the key
  // under which upsert files the contact.
  return Contact{
      .name = std::move(name),
      .seq_id = std::string(record.seq_id),
      .signing_key = copy_of(record.signing_key),
      .encryption_key = copy_of(record.encryption_key),
      .note = std::string(util::trim(note)),
      .added_at_ms = at_ms,
  };
}

ContactStatus Contact::compare(const std::optional<PublishedKeys>& current) const {
  if (!current) return ContactStatus::gone();
  const bool signing_changed = !same_key(signing_key, current->signing_key);
  const bool encryption_changed = !same_key(encryption_key, current->encryption_key);
  // A different seq_id alone is enough: with both keys equal the result is keys_changed with both
  // flags false, so a caller must not take two false flags for unchanged.
  if (signing_changed || encryption_changed || seq_id != current->seq_id) {
    return ContactStatus::keys_changed(signing_changed, encryption_changed);
  }
  return ContactStatus::unchanged();
}

OrderedJson Contact::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["seq_id"] = seq_id;
  out["signing_key"] = text_or_null(signing_key);
  out["encryption_key"] = text_or_null(encryption_key);
  out["note"] = note;
  out["added_at_ms"] = added_at_ms;
  return out;
}

tl::expected<Contact, JsonError> Contact::from_json(const Json& value) {
  std::optional<Json> storage;
  const auto record = record_fields(
      value, "struct Contact", {"name", "seq_id", "signing_key", "encryption_key", "note", "added_at_ms"}, 6, storage);
  if (!record) return tl::unexpected(record.error());
  const util::json::ObjectReader fields(**record, "struct Contact");

  Contact contact;
  JsonError error;
  // A missing note reads as empty, but name, seq_id and added_at_ms must be present. The first
  // field that fails ends the chain and supplies the error.
  const bool read =
      read_into(fields.required<std::string>("name"), contact.name, error) &&
      read_into(fields.required<std::string>("seq_id"), contact.seq_id, error) &&
      read_into(fields.optional<std::string>("signing_key"), contact.signing_key, error) &&
      read_into(fields.optional<std::string>("encryption_key"), contact.encryption_key, error) &&
      read_into(fields.or_default<std::string>("note", ""), contact.note, error) &&
      read_into(fields.required<std::uint64_t>("added_at_ms"), contact.added_at_ms, error);
  if (!read) return tl::unexpected(std::move(error));
  return contact;
}

// ---- address book: contacts ------------------------------------------------

std::optional<Contact> AddressBook::get(std::string_view name) const {
  const auto found = contacts_.find(name);
  if (found == contacts_.end()) return std::nullopt;
  return found->second;
}

void AddressBook::upsert(Contact contact) {
  // Copied first because the next line moves the contact, its name included. An entry already
  // under that name is replaced whole, its note and added_at_ms too.
  std::string key = contact.name;
  contacts_.insert_or_assign(std::move(key), std::move(contact));
}

std::optional<Contact> AddressBook::remove(std::string_view name) {
  const auto found = contacts_.find(name);
  if (found == contacts_.end()) return std::nullopt;
  Contact removed = std::move(found->second);
  contacts_.erase(found);
  return removed;
}

bool AddressBook::set_note(std::string_view name, std::string_view note) {
  const auto found = contacts_.find(name);
  if (found == contacts_.end()) return false;
  found->second.note = std::string(util::trim(note));
  return true;
}

// ---- address book: blocks, allowances, follows ------------------------------

bool AddressBook::block(std::string_view name) {
  // `second` is false when the name was there already, so the result tells whether anything
  // changed: blocking `bob` with blanks around it after `bob` gives false.
  return blocked_.emplace(util::trim(name)).second;
}

bool AddressBook::unblock(std::string_view name) {
  const auto found = blocked_.find(util::trim(name));
  if (found == blocked_.end()) return false;
  blocked_.erase(found);
  return true;
}

bool AddressBook::is_blocked(std::string_view name) const {
  return blocked_.contains(util::trim(name));
}

void AddressBook::allow(std::string_view name, Allowance allowance) {
  // The latest call wins: allowing once after always narrows the entry to a single use.
  allowed_.insert_or_assign(std::string(util::trim(name)), allowance);
}

bool AddressBook::disallow(std::string_view name) {
  const auto found = allowed_.find(util::trim(name));
  if (found == allowed_.end()) return false;
  allowed_.erase(found);
  return true;
}

bool AddressBook::is_allowed(std::string_view name) const {
  // Either kind counts and nothing is spent by asking; use_allowance has to be called separately
  // to take up a single-use entry.
  return allowed_.contains(util::trim(name));
}

void AddressBook::use_allowance(std::string_view name) {
  const auto found = allowed_.find(util::trim(name));
  // Only a once entry is removed. An always entry stays, and a name without an entry is passed
  // over, so a second call changes nothing.
  if (found != allowed_.end() && found->second == Allowance::once) allowed_.erase(found);
}

std::vector<std::string> AddressBook::follow(std::string_view name, bool on) {
  const std::string_view trimmed = util::trim(name);
  // Following twice or dropping a name that isn't followed changes nothing; the full list comes
  // back either way.
  if (on) {
    followed_.emplace(trimmed);
  } else if (const auto found = followed_.find(trimmed); found != followed_.end()) {
    followed_.erase(found);
  }
  return followed();
}

std::vector<std::string> AddressBook::followed() const {
  return {followed_.begin(), followed_.end()};
}

// ---- address book: JSON ----------------------------------------------------

OrderedJson AddressBook::to_json() const {
  OrderedJson contacts = OrderedJson::object();
  for (const auto& [name, contact] : contacts_) contacts[name] = contact.to_json();
  OrderedJson allowed = OrderedJson::object();
  for (const auto& [name, allowance] : allowed_) allowed[name] = to_string(allowance);

  OrderedJson out = OrderedJson::object();
  out["contacts"] = std::move(contacts);
  out["blocked"] = OrderedJson(blocked_);
  out["allowed"] = std::move(allowed);
  out["followed"] = OrderedJson(followed_);
  return out;
}

std::string AddressBook::to_json_text() const { return util::json::dump_compact(to_json()); }

namespace {

tl::expected<Allowance, JsonError> read_allowance(const Json& value) {
  return util::json::decode_variant<Allowance>(value, {{"once", Allowance::once}, {"always", Allowance::always}});
}

// An object of records keyed by name; a later name replaces an earlier one.
template <class Map, class Read>
tl::expected<Map, JsonError> read_map(const Json& value, Read read) {
  if (!value.is_object()) return tl::unexpected(util::json::invalid_type(value, "a map"));
  Map map;
  for (const auto& [name, item] : value.items()) {
    auto entry = read(item);
    // One bad entry fails the whole map instead of being skipped, so a book is not loaded with a
    // contact silently lost.
    if (!entry) return tl::unexpected(std::move(entry.error()));
    map.insert_or_assign(name, std::move(*entry));
  }
  return map;
}

// A list of names, each kept once.
tl::expected<AddressBook::Names, JsonError> read_names(std::vector<std::string> names) {
  // Move iterators take the strings out of the by-value list. No input is refused here, but
  // and_then needs a function that returns an expected.
  return AddressBook::Names(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

}  // namespace

tl::expected<AddressBook, JsonError> AddressBook::from_json(const Json& value) {
  std::optional<Json> storage;
  const auto record =
      record_fields(value, "struct AddressBook", {"contacts", "blocked", "allowed", "followed"}, 1, storage);
  if (!record) return tl::unexpected(record.error());
  const util::json::ObjectReader fields(**record, "struct AddressBook");

  // Members that may be absent or that are read without copying their value.
  const auto contacts = [&]() -> tl::expected<Contacts, JsonError> {
    const Json* item = fields.find("contacts");
    if (!item) return tl::unexpected(util::json::missing_field("contacts"));
    return read_map<Contacts>(*item, Contact::from_json);
  };
  const auto allowed = [&]() -> tl::expected<Allowances, JsonError> {
    const Json* item = fields.find("allowed");
    // Absent is fine here, whereas contacts is required: `{"contacts":{}}` alone reads as an empty
    // book.
    if (!item) return Allowances{};
    return read_map<Allowances>(*item, read_allowance);
  };
  const auto names = [&](std::string_view key) {
    return fields.or_default<std::vector<std::string>>(key, {}).and_then(read_names);
  };

  AddressBook book;
  JsonError error;
  // Each part is read only when its turn comes, because the lambdas run inside the chain: bad
  // contacts stop it before the other three are looked at.
  const bool read = read_into(contacts(), book.contacts_, error) &&
                    read_into(names("blocked"), book.blocked_, error) &&
                    read_into(allowed(), book.allowed_, error) &&
                    read_into(names("followed"), book.followed_, error);
  if (!read) return tl::unexpected(std::move(error));
  return book;
}

tl::expected<AddressBook, JsonError> AddressBook::from_json_text(std::string_view text) {
  auto value = util::json::parse_strict(text);
  if (!value) return tl::unexpected(value.error());
  return from_json(*value);
}

}  // namespace vorn::core::identity
