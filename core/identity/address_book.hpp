#pragma once

// The address book: the user's private record of other BitNames. Contacts
// keep the keys that a name published when it was saved, so that a later key
// change shows; blocked names are refused by the chat; allowances let
// strangers write; followed names are the channels the user follows.
//
// These are plain values without locks. The application state holds one book,
// hands copies to readers and applies every change to a copy that it saves to
// contacts.vault before putting it in place.
//
// Names are compared byte for byte (no case folding, no normalisation); every
// map, set and returned list is in ascending byte order of the names.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace vorn::core::identity {

// What a stranger may do: write once (spent by that message) or always.
enum class Allowance { once, always };

// "once" or "always".
std::string_view to_string(Allowance allowance);

// How a saved contact compares with the name's current record. Computed on
// demand, never stored.
class ContactStatus {
 public:
  enum class Kind { unchanged, keys_changed, gone };

  static ContactStatus unchanged() { return ContactStatus(Kind::unchanged, false, false); }
  static ContactStatus keys_changed(bool signing_changed, bool encryption_changed) {
    return ContactStatus(Kind::keys_changed, signing_changed, encryption_changed);
  }
  static ContactStatus gone() { return ContactStatus(Kind::gone, false, false); }

  Kind kind() const { return kind_; }
  // Both false unless the kind is keys_changed.
  bool signing_changed() const { return signing_changed_; }
  bool encryption_changed() const { return encryption_changed_; }

  // {"status": "unchanged"}, {"status": "keys_changed", "signing_changed": …,
  // "encryption_changed": …} or {"status": "gone"}.
  util::json::OrderedJson to_json() const;

  bool operator==(const ContactStatus&) const = default;

 private:
  ContactStatus(Kind kind, bool signing_changed, bool encryption_changed)
      : kind_(kind), signing_changed_(signing_changed), encryption_changed_(encryption_changed) {}

  Kind kind_;
  bool signing_changed_;
  bool encryption_changed_;
};

// The member value of a reply that may carry a status: null when there is
// none, else the status object.
util::json::OrderedJson to_json(const std::optional<ContactStatus>& status);

// The parts of a name's current on-chain record that a contact pins and is
// judged against. Views: the record they come from must outlive them.
struct PublishedKeys {
  std::string_view seq_id{};
  std::optional<std::string_view> signing_key{};
  std::optional<std::string_view> encryption_key{};
};

// A saved contact.
struct Contact {
  std::string name{};                           // the BitName as resolved when it was saved
  std::string seq_id{};                         // the record's sequence id, kept and compared as text
  std::optional<std::string> signing_key{};     // pinned `bn-svk…` text; absent when none was published
  std::optional<std::string> encryption_key{};  // pinned `bn-enc…` text; absent when none was published
  std::string note{};                           // trimmed; may be empty
  std::uint64_t added_at_ms = 0;                // when the contact was first saved

  // A contact pinning the keys of `record` as they are now; the note is trimmed.
  static Contact pin(std::string name, const PublishedKeys& record, std::string_view note,
                     std::uint64_t at_ms);

  // `gone` without a current record; `keys_changed` when either key differs
  // (both absent, or equal texts, is the same key) or, with both flags false,
  // when only the sequence id differs; otherwise `unchanged`.
  ContactStatus compare(const std::optional<PublishedKeys>& current) const;

  // {"name", "seq_id", "signing_key", "encryption_key", "note", "added_at_ms"},
  // an absent key written as null.
  util::json::OrderedJson to_json() const;
  // The object above (unknown members ignored, "note" defaulting to empty,
  // absent or null keys absent) or the positional array of its six fields.
  static tl::expected<Contact, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const Contact&) const = default;
};

class AddressBook {
 public:
  using Contacts = std::map<std::string, Contact, std::less<>>;
  using Names = std::set<std::string, std::less<>>;
  using Allowances = std::map<std::string, Allowance, std::less<>>;

  // In the operations below, `name` is used exactly as passed by get, remove
  // and set_note (and upsert stores under the contact's own name), and trimmed
  // of white space by all the others. None of them fails.

  std::optional<Contact> get(std::string_view name) const;
  // Stores the contact under its name, replacing the whole contact stored there.
  void upsert(Contact contact);
  std::optional<Contact> remove(std::string_view name);
  // The contact's note becomes the trimmed note; false (and no change) when
  // no contact is stored under the name.
  bool set_note(std::string_view name, std::string_view note);

  // True when the name was not blocked before.
  bool block(std::string_view name);
  // True when the name was blocked.
  bool unblock(std::string_view name);
  bool is_blocked(std::string_view name) const;

  // Sets the name's allowance, replacing an earlier one of either kind.
  void allow(std::string_view name, Allowance allowance);
  // True when an allowance of either kind was removed.
  bool disallow(std::string_view name);
  bool is_allowed(std::string_view name) const;
  // Spends a `once` allowance; an `always` allowance (or none) stays.
  void use_allowance(std::string_view name);

  // Adds (on) or removes (off) the name; sets, never toggles. Returns all
  // followed names after the change.
  std::vector<std::string> follow(std::string_view name, bool on);
  std::vector<std::string> followed() const;

  const Contacts& contacts() const { return contacts_; }
  const Names& blocked() const { return blocked_; }
  const Allowances& allowed() const { return allowed_; }

  // {"contacts": {name: contact…}, "blocked": […], "allowed": {name: "once"|"always"…},
  // "followed": […]}, all four always written, in name order.
  util::json::OrderedJson to_json() const;
  // The compact text of to_json(): the plaintext of contacts.vault.
  std::string to_json_text() const;

  // Reads a book from a JSON value (as it stands inside a backup bundle):
  // "contacts" required, the other three defaulting to empty, unknown members
  // ignored; or the positional array of one to four members.
  static tl::expected<AddressBook, util::json::JsonError> from_json(const util::json::Json& value);
  // Reads a book from JSON text (the plaintext of contacts.vault) with the
  // strict reader: nothing but white space may follow the value.
  static tl::expected<AddressBook, util::json::JsonError> from_json_text(std::string_view text);

  bool operator==(const AddressBook&) const = default;

 private:
  Contacts contacts_;
  Names blocked_;
  Allowances allowed_;
  Names followed_;
};

}  // namespace vorn::core::identity
