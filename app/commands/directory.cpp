/*
 * Answers four commands about names registered on the node. Two of them fetch the node's whole
 * list and pass it to the state's name log as a sample: one joins the list with the sampled
 * events, the wallet's outputs, the book of own names and the contacts into entries, the other
 * just counts the sample's new events. The remaining two ask about a single typed name. Each
 * command needs a node client first and returns its error otherwise; the reply structs then turn
 * themselves into JSON.
 */
#include "app/commands/directory.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/commands/contact_status.hpp"
#include "app/commands/record_json.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/notepad/name.hpp"
#include "core/paymail/paymail.hpp"

namespace vorn::app::commands {

using bitnames::BitNameHash;
using util::json::OrderedJson;

namespace directory {

OrderedJson DirectoryEntry::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["hash"] = hash.to_hex();
  // Both branches are built as OrderedJson, so the conditional has one type and an absent name
  // becomes null instead of being converted to a string.
  json["name"] = name ? OrderedJson(*name) : OrderedJson(nullptr);
  json["seq_id"] = record.seq_id;
  json["signing_key"] = record_json::key(record.signing_pubkey);
  json["encryption_key"] = record_json::key(record.encryption_pubkey);
  json["socket_addr_v4"] = record_json::socket_addr(record.socket_addr_v4);
  json["commitment"] = record_json::commitment(record.commitment);
  json["paymail_fee_sats"] = record_json::number(record.paymail_fee_sats);
  json["is_mine"] = is_mine;
  json["contact"] = core::identity::to_json(contact);
  json["last_change_ms"] = record_json::number(last_change_ms);
  return json;
}

OrderedJson DirectoryView::to_json() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : entries) list.push_back(entry.to_json());
  OrderedJson json = OrderedJson::object();
  json["entries"] = std::move(list);
  json["named"] = named;
  json["watching"] = watching.to_json();
  return json;
}

OrderedJson Refreshed::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["changes"] = changes;
  json["registered"] = registered;
  json["total_names"] = total_names;
  json["watching"] = watching.to_json();
  return json;
}

// These overloads sit in the namespace of the reply types, where argument-dependent lookup finds
// them.
void to_json(OrderedJson& json, const DirectoryView& view) { json = view.to_json(); }
void to_json(OrderedJson& json, const Refreshed& refreshed) { json = refreshed.to_json(); }

}  // namespace directory

namespace {

// Every registered name, in the node's order.
CommandResult<std::vector<bitnames::BitNameEntry>> registered_names(const bitnames::RpcClient& client) {
  return client.bitnames().map_error(as_command_error);
}

// The time of each hash's newest stored event; the events come oldest first.
std::unordered_map<BitNameHash, std::uint64_t> last_changes(const std::vector<namelog::Event>& events) {
  std::unordered_map<BitNameHash, std::uint64_t> table;
  table.reserve(events.size());
  // A later event overwrites an earlier one, so this relies on the order of the events: times 100
  // and then 250 for one hash leave 250.
  for (const auto& event : events) table[event.hash] = event.at_ms;
  return table;
}

// The names the wallet's unspent outputs hold; none when they cannot be listed.
std::unordered_set<BitNameHash> own_hashes(const bitnames::RpcClient& client) {
  std::unordered_set<BitNameHash> hashes;
  // A failed request leaves the set empty, so the directory is still returned, with no entry
  // marked as the wallet's own.
  if (const auto outputs = client.get_wallet_utxos()) {
    for (const auto& output : *outputs) {
      if (auto hash = output.output.bitname()) hashes.insert(*hash);
    }
  }
  return hashes;
}

// The hash of each contact's name to that name; where two names share a
// hash, the first in the book's ascending order stands.
std::unordered_map<BitNameHash, std::string_view> contact_names(const core::identity::AddressBook& book) {
  std::unordered_map<BitNameHash, std::string_view> names;
  names.reserve(book.contacts().size());
  // The values are views of the book's own text, not copies, so the book must outlive this table
  // and stay unchanged while it is in use.
  for (const auto& [name, contact] : book.contacts()) names.try_emplace(BitNameHash::of(name), name);
  return names;
}

std::optional<std::string> label_of(AppState& state, const BitNameHash& hash) {
  return state.with_names([&hash](names::NameBook& book) -> std::optional<std::string> {
    // The label is turned into a string of its own inside the callback, so the result does not
    // depend on the book once the lock is released.
    const auto text = book.label(hash);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  });
}

// Two node requests ("bitnames", then the wallet's outputs) and one sample
// of the name log. The book of own names is asked per entry, each time under
// the write lock for the label alone, so other commands get the state
// between entries.
CommandResult<directory::DirectoryView> directory_view(AppState& state) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto names = registered_names(**client);
  if (!names) return tl::make_unexpected(std::move(names.error()));

  // The sample needs the complete list, so it is taken before the loop below moves the records out
  // of it.
  NameSample sample = state.sample_names(*names);
  const auto last_change = last_changes(sample.events);
  const auto own = own_hashes(**client);
  // Held in a local for the whole function: `contact_by_hash` views its names, and every entry is
  // judged against the same state of the contacts.
  const core::identity::AddressBook book = state.contacts();
  const auto contact_by_hash = contact_names(book);

  directory::DirectoryView view;
  view.watching = sample.watching;
  view.entries.reserve(names->size());
  for (auto& [hash, record] : *names) {
    directory::DirectoryEntry entry;
    entry.hash = hash;
    entry.name = label_of(state, hash);
    // The book of own names comes first; a contact's name fills in only where that book has no
    // label for the hash.
    if (!entry.name) {
      if (const auto found = contact_by_hash.find(hash); found != contact_by_hash.end()) {
        entry.name = std::string(found->second);
      }
    }
    if (entry.name) {
      ++view.named;
      // Searched by the name's text, so a contact is also found when the label came from the book
      // of own names.
      if (const auto saved = book.contacts().find(*entry.name); saved != book.contacts().end()) {
        entry.contact = saved->second.compare(published_keys(record));
      }
    }
    entry.is_mine = own.contains(hash);
    // A hash without a stored event keeps no time, which the reply shows as null.
    if (const auto changed = last_change.find(hash); changed != last_change.end()) {
      entry.last_change_ms = changed->second;
    }
    // The record is moved last because the comparison above still reads its keys; after this the
    // list's copy must not be used.
    entry.record = std::move(record);
    view.entries.push_back(std::move(entry));
  }
  return view;
}

// Samples the name log without building entries, so neither the wallet nor the contacts are
// consulted.
CommandResult<directory::Refreshed> refresh_names(AppState& state) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto names = registered_names(**client);
  if (!names) return tl::make_unexpected(std::move(names.error()));

  const NameSample sample = state.sample_names(*names);
  directory::Refreshed refreshed;
  for (const auto& event : sample.new_events) {
    // The conditional picks the counter itself and the increment applies to it: three new events,
    // one of them a registration, give `registered` 1 and `changes` 2.
    ++(event.change == namelog::Change::registered ? refreshed.registered : refreshed.changes);
  }
  refreshed.total_names = names->size();
  refreshed.watching = sample.watching;
  return refreshed;
}

// The hash of a registered name, which is then remembered as recently looked
// up (so that the next directory shows it); null for an unregistered one.
CommandResult<std::optional<std::string>> resolve_directory_name(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  // Cleaning comes before hashing, so the hash looked up and the name remembered below belong to
  // the same cleaned text.
  const auto cleaned = core::notepad::clean_name(name);
  if (!cleaned) return tl::make_unexpected(to_command_error(cleaned.error()));
  const BitNameHash hash = BitNameHash::of(*cleaned);
  const auto record = (*client)->bitname_data(hash);
  if (!record) return tl::make_unexpected(to_command_error(record.error()));
  // No record is a successful answer without a value, unlike the failed request above, and it
  // returns before the name is noted as recent.
  if (!*record) return std::optional<std::string>();
  state.with_names([&cleaned](names::NameBook& book) { book.note_recent(*cleaned); });
  return hash.to_hex();
}

// The name is used exactly as passed: neither trimmed nor checked.
CommandResult<std::string> name_key_control(const AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  // A found address is mapped to its text and a failure to a command error, so just one of the two
  // conversions runs.
  return core::paymail::address_of(**client, name)
      .map([](const bitnames::Address& address) { return address.text(); })
      .map_error(as_command_error);
}

}  // namespace

// The state comes from `with_state`, so the `arg` entries describe just the parameters after it
// and must match them in order and type.
void register_directory(Registry& registry) {
  registry.add("directory", with_state([](AppState& state) { return directory_view(state); }));
  registry.add("refresh_names", with_state([](AppState& state) { return refresh_names(state); }));
  registry.add("resolve_directory_name", with_state([](AppState& state, const std::string& name) {
                 return resolve_directory_name(state, name);
               }),
               arg<std::string>("name"));
  registry.add("name_key_control",
               with_state([](AppState& state, const std::string& name) { return name_key_control(state, name); }),
               arg<std::string>("name"));
}

}  // namespace vorn::app::commands
