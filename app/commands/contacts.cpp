#include "app/commands/contacts.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/commands/clock.hpp"
#include "app/commands/contact_status.hpp"
#include "app/commands/record_json.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/records.hpp"
#include "core/notepad/name.hpp"
#include "core/notepad/signing.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace np = core::notepad;
using core::identity::AddressBook;
using core::identity::Contact;
using util::json::OrderedJson;

namespace contacts {

namespace {

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson ContactView::to_json() const {
  OrderedJson json = contact.to_json();
  json["status"] = core::identity::to_json(status);
  json["current_signing_key"] = text_or_null(current_signing_key);
  json["current_encryption_key"] = text_or_null(current_encryption_key);
  return json;
}

OrderedJson ContactsOverview::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["storage"] = storage;
  json["error"] = text_or_null(error);
  OrderedJson views = OrderedJson::array();
  for (const auto& view : contacts) views.push_back(view.to_json());
  json["contacts"] = std::move(views);
  json["blocked"] = blocked;
  return json;
}

OrderedJson LookupView::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["name"] = name;
  json["hash"] = hash.to_hex();
  json["seq_id"] = record.seq_id;
  json["signing_key"] = record_json::key(record.signing_pubkey);
  json["encryption_key"] = record_json::key(record.encryption_pubkey);
  json["socket_addr_v4"] = record_json::socket_addr(record.socket_addr_v4);
  json["socket_addr_v6"] = record_json::socket_addr(record.socket_addr_v6);
  json["commitment"] = record_json::commitment(record.commitment);
  json["paymail_fee_sats"] = record_json::number(record.paymail_fee_sats);
  json["is_mine"] = is_mine;
  json["contact"] = core::identity::to_json(contact);
  return json;
}

void to_json(OrderedJson& json, const ContactView& view) { json = view.to_json(); }
void to_json(OrderedJson& json, const ContactsOverview& overview) { json = overview.to_json(); }
void to_json(OrderedJson& json, const LookupView& view) { json = view.to_json(); }

ContactView view(const AppState& state, Contact contact) {
  ContactView out{std::move(contact), std::nullopt, std::nullopt, std::nullopt};
  const auto client = state.rpc();
  if (!client) return out;
  const auto record = (*client)->bitname_data(bitnames::BitNameHash::of(out.contact.name));
  if (!record) return out;
  if (!*record) {
    out.status = out.contact.compare(std::nullopt);
    return out;
  }
  const bitnames::BitNameData& current = **record;
  out.status = out.contact.compare(published_keys(current));
  if (current.signing_pubkey) out.current_signing_key = current.signing_pubkey->text();
  if (current.encryption_pubkey) out.current_encryption_key = current.encryption_pubkey->text();
  return out;
}

std::string hex_encode(util::ByteView bytes) { return util::hex_encode(bytes); }

}  // namespace contacts

namespace {

CommandError not_a_contact(std::string_view name) {
  return CommandError(ErrorKind::not_found, fmt::format("`{}` is not in your contacts", name));
}

// The name cleaned, hashed and looked up on the node: only a registered name
// can be saved or looked up.
CommandResult<np::ResolvedName> resolve(const AppState& state, std::string_view name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  return np::resolve(**client, name).map_error(as_command_error);
}

// ---- The address book ---------------------------------------------------------------

// One node request per contact, one after another; never fails.
contacts::ContactsOverview contacts_overview(const AppState& state) {
  const ContactsStatus status = state.contacts_status();
  const AddressBook book = state.contacts();
  contacts::ContactsOverview overview;
  overview.storage = status.storage;
  overview.error = status.error;
  overview.contacts.reserve(book.contacts().size());
  for (const auto& [name, contact] : book.contacts()) overview.contacts.push_back(contacts::view(state, contact));
  overview.blocked.assign(book.blocked().begin(), book.blocked().end());
  return overview;
}

// Pins the name's current keys. A name saved already keeps its time added,
// and its note when the new one is blank. The saved contact is read inside
// the change, so a note edited while the node was asked is not lost.
CommandResult<contacts::ContactView> contact_add(AppState& state, const std::string& name, const std::string& note) {
  auto resolved = resolve(state, name);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  Contact pinned = Contact::pin(resolved->name, published_keys(resolved->record), note, now_ms());

  auto saved = state.update_contacts([&pinned](AddressBook& book) {
    if (const auto held = book.get(pinned.name)) {
      pinned.added_at_ms = held->added_at_ms;
      if (pinned.note.empty()) pinned.note = held->note;
    }
    book.upsert(pinned);
  });
  if (!saved) return tl::make_unexpected(std::move(saved.error()));
  return contacts::view(state, std::move(pinned));
}

// Re-pins a saved contact to the name's current keys, keeping its note and
// time added. An unknown contact is refused before the node is asked.
CommandResult<contacts::ContactView> contact_trust_current_keys(AppState& state, const std::string& name) {
  // Locked, the book reads as empty: say why rather than that it has no such contact.
  if (auto refused = state.vault_refusal()) return tl::make_unexpected(std::move(*refused));
  const auto before = state.contacts().get(name);
  if (!before) return tl::make_unexpected(not_a_contact(name));
  auto resolved = resolve(state, name);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  Contact pinned = Contact::pin(resolved->name, published_keys(resolved->record), "", now_ms());

  auto saved = state.update_contacts([&pinned, &before, &name](AddressBook& book) {
    // What is saved now wins over the copy taken before the node was asked.
    const auto held = book.get(name);
    const Contact& kept = held ? *held : *before;
    pinned.note = kept.note;
    pinned.added_at_ms = kept.added_at_ms;
    book.upsert(pinned);
  });
  if (!saved) return tl::make_unexpected(std::move(saved.error()));
  return contacts::view(state, std::move(pinned));
}

// The book is saved whether or not a contact matched.
CommandResult<void> contact_set_note(AppState& state, const std::string& name, const std::string& note) {
  auto found = state.update_contacts([&](AddressBook& book) { return book.set_note(name, note); });
  if (!found) return tl::make_unexpected(std::move(found.error()));
  if (!*found) return tl::make_unexpected(not_a_contact(name));
  return {};
}

// Blocks and allowances of the name stay.
CommandResult<void> contact_remove(AppState& state, const std::string& name) {
  auto removed = state.update_contacts([&](AddressBook& book) { return book.remove(name); });
  if (!removed) return tl::make_unexpected(std::move(removed.error()));
  return {};
}

// The name's contact, if any, stays saved.
CommandResult<void> contact_block(AppState& state, const std::string& name) {
  const auto cleaned = np::clean_name(name);
  if (!cleaned) return tl::make_unexpected(to_command_error(cleaned.error()));
  auto blocked = state.update_contacts([&](AddressBook& book) { return book.block(*cleaned); });
  if (!blocked) return tl::make_unexpected(std::move(blocked.error()));
  return {};
}

// Trimmed only: a name that could never be blocked is simply not found.
CommandResult<void> contact_unblock(AppState& state, const std::string& name) {
  const std::string_view trimmed = util::trim(name);
  auto unblocked = state.update_contacts([&](AddressBook& book) { return book.unblock(trimmed); });
  if (!unblocked) return tl::make_unexpected(std::move(unblocked.error()));
  return {};
}

// ---- One name -------------------------------------------------------------------------

// Two node requests, the record and then the wallet's outputs; the name is
// noted as recent only once its record was found.
CommandResult<contacts::LookupView> lookup_name(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto resolved = np::resolve(**client, name);
  if (!resolved) return tl::make_unexpected(to_command_error(resolved.error()));

  contacts::LookupView view{std::move(resolved->name), resolved->hash, std::move(resolved->record), false,
                            std::nullopt};
  // Without the wallet's outputs the name is simply not counted as held.
  if (const auto outputs = (*client)->get_wallet_utxos()) {
    view.is_mine = bitnames::holder_output(*outputs, view.hash) != nullptr;
  }
  if (const auto contact = state.contacts().get(view.name)) view.contact = contact->compare(published_keys(view.record));
  state.with_names([&view](names::NameBook& book) { book.note_recent(view.name); });
  return view;
}

}  // namespace

void register_contacts(Registry& registry) {
  registry.add("contacts_overview",
               with_state([](AppState& state) { return CommandResult<contacts::ContactsOverview>(contacts_overview(state)); }));
  registry.add("contact_add", with_state([](AppState& state, const std::string& name, const std::string& note) {
                 return contact_add(state, name, note);
               }),
               arg<std::string>("name"), arg<std::string>("note"));
  registry.add("contact_trust_current_keys", with_state([](AppState& state, const std::string& name) {
                 return contact_trust_current_keys(state, name);
               }),
               arg<std::string>("name"));
  registry.add("contact_set_note", with_state([](AppState& state, const std::string& name, const std::string& note) {
                 return contact_set_note(state, name, note);
               }),
               arg<std::string>("name"), arg<std::string>("note"));
  registry.add("contact_remove",
               with_state([](AppState& state, const std::string& name) { return contact_remove(state, name); }),
               arg<std::string>("name"));
  registry.add("contact_block",
               with_state([](AppState& state, const std::string& name) { return contact_block(state, name); }),
               arg<std::string>("name"));
  registry.add("contact_unblock",
               with_state([](AppState& state, const std::string& name) { return contact_unblock(state, name); }),
               arg<std::string>("name"));
  registry.add("lookup_name",
               with_state([](AppState& state, const std::string& name) { return lookup_name(state, name); }),
               arg<std::string>("name"));
}

}  // namespace vorn::app::commands
