#include "app/commands/identity.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/commands/clock.hpp"
#include "app/commands/name_jobs.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/conversation_locks.hpp"
#include "app/state/state.hpp"
#include "core/identity/jobs.hpp"
#include "core/identity/phrase.hpp"
#include "core/notepad/name.hpp"
#include "util/codecs.hpp"

namespace vorn::app::commands {

namespace id = core::identity;
using bitnames::RpcClient;
using util::json::OrderedJson;

namespace identity {

namespace {

template <class T, class Text>
OrderedJson text_or_null(const std::optional<T>& value, Text text) {
  return value ? OrderedJson(text(*value)) : OrderedJson(nullptr);
}

template <class Job>
OrderedJson job_list(const std::vector<Job>& jobs) {
  OrderedJson list = OrderedJson::array();
  for (const auto& job : jobs) list.push_back(job.to_json());
  return list;
}

}  // namespace

OrderedJson OwnedName::to_json() const {
  const bitnames::MutableBitNameData none;
  const bitnames::MutableBitNameData& fields = record ? *record : none;
  OrderedJson json = OrderedJson::object();
  json["hash"] = hash.to_hex();
  json["name"] = name ? OrderedJson(*name) : OrderedJson(nullptr);
  json["seq_id"] = record ? OrderedJson(record->seq_id) : OrderedJson(nullptr);
  json["signing_key"] = text_or_null(fields.signing_pubkey, [](const auto& key) { return key.text(); });
  json["encryption_key"] = text_or_null(fields.encryption_pubkey, [](const auto& key) { return key.text(); });
  json["socket_addr_v4"] = text_or_null(fields.socket_addr_v4, [](const auto& addr) { return addr.to_string(); });
  json["socket_addr_v6"] = text_or_null(fields.socket_addr_v6, [](const auto& addr) { return addr.to_string(); });
  json["commitment"] = text_or_null(fields.commitment, [](const auto& bytes) { return util::hex_encode(bytes); });
  json["paymail_fee_sats"] = fields.paymail_fee_sats ? OrderedJson(*fields.paymail_fee_sats) : OrderedJson(nullptr);
  return json;
}

OrderedJson IdentityOverview::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["has_seed"] = has_seed;
  json["names"] = job_list(names);
  json["registrations"] = job_list(registrations);
  json["rotations"] = job_list(rotations);
  json["profile_jobs"] = job_list(profile_jobs);
  return json;
}

void to_json(OrderedJson& json, const IdentityOverview& overview) { json = overview.to_json(); }

OrderedJson Availability::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["name"] = name;
  json["available"] = available;
  return json;
}

void to_json(OrderedJson& json, const Availability& availability) { json = availability.to_json(); }

void sort_for_overview(std::vector<OwnedName>& names) {
  std::stable_sort(names.begin(), names.end(), [](const OwnedName& a, const OwnedName& b) {
    if (!a.name || !b.name) return a.name.has_value() && !b.name.has_value();
    // std::string compares its bytes as unsigned characters.
    return *a.name < *b.name;
  });
}

}  // namespace identity

namespace {

// ---- Wallet set-up -------------------------------------------------------------------
// The phrase stays in the argument, the node call and the reply; nothing
// here copies it anywhere else or writes it to a log.

CommandResult<std::string> wallet_new_phrase(const AppState& state) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto phrase = (*client)->generate_mnemonic();
  if (!phrase) return tl::make_unexpected(to_command_error(phrase.error()));
  return std::move(*phrase);
}

// Sets the wallet's seed from the normalised phrase. A wallet that has a
// seed already is offered the phrase as `wallet_check_backup` offers it: the
// node takes the phrase it was set up with and changes nothing (a restore
// retried after its answer was lost then succeeds), and refuses any other
// with "seed has already been set".
tl::expected<void, id::IdentityError> restore(const RpcClient& client, std::string_view typed) {
  const std::string phrase = id::normalize_phrase(typed);
  if (auto counted = id::check_word_count(phrase); !counted) return tl::make_unexpected(std::move(counted.error()));

  // A node that cannot say whether it has a seed fails the restore with its
  // own error, untranslated.
  const auto has_seed = client.wallet_has_seed();
  if (!has_seed) return tl::make_unexpected(id::IdentityError::from_rpc(has_seed.error()));

  // Without a seed, another set-up may have won the race since: the node
  // then says so in the same words.
  auto set = client.set_seed_from_mnemonic(phrase);
  if (!set) return tl::make_unexpected(id::map_seed_error(std::move(set.error())));
  return {};
}

CommandResult<void> wallet_restore(const AppState& state, const std::string& phrase) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  return restore(**client, phrase).map_error(as_command_error);
}

CommandResult<bool> wallet_check_backup(const AppState& state, const std::string& phrase) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  return id::check_backup(**client, phrase).map_error(as_command_error);
}

// ---- The names the wallet holds ------------------------------------------------------

// The distinct name hashes among the wallet's outputs, ascending.
CommandResult<std::set<bitnames::BitNameHash>> held_names(const RpcClient& client) {
  auto outputs = client.get_wallet_utxos();
  if (!outputs) return tl::make_unexpected(to_command_error(outputs.error()));
  std::set<bitnames::BitNameHash> hashes;
  for (const auto& output : *outputs) {
    if (auto hash = output.output.bitname()) hashes.insert(*hash);
  }
  return hashes;
}

// Node calls run one after another without any lock; the book is read under
// the write lock once per name and once for the jobs, each time briefly.
CommandResult<identity::IdentityOverview> identity_overview(AppState& state) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const RpcClient& rpc = **client;

  identity::IdentityOverview overview;
  const auto has_seed = rpc.wallet_has_seed();
  if (!has_seed) return tl::make_unexpected(to_command_error(has_seed.error()));
  overview.has_seed = *has_seed;

  if (overview.has_seed) {
    auto hashes = held_names(rpc);
    if (!hashes) return tl::make_unexpected(std::move(hashes.error()));
    for (const auto& hash : *hashes) {
      auto record = rpc.bitname_data(hash);
      if (!record) return tl::make_unexpected(to_command_error(record.error()));
      auto label = state.with_names([&hash](names::NameBook& book) -> std::optional<std::string> {
        const auto text = book.label(hash);
        return text ? std::optional<std::string>(*text) : std::nullopt;
      });
      overview.names.push_back({hash, std::move(label), std::move(*record)});
    }
    identity::sort_for_overview(overview.names);
  }

  state.with_names([&overview](names::NameBook& book) {
    overview.registrations = book.registrations();
    overview.rotations = book.rotations();
    overview.profile_jobs = book.profiles();
  });
  return overview;
}

// ---- Claiming names and replacing their keys ------------------------------------------

// The name rules' failures in identity terms ("Enter a BitName.", …): the
// rule of names in use, or with `new_name` that of a name typed to register.
tl::expected<std::string_view, id::IdentityError> clean(std::string_view typed, bool new_name = false) {
  return (new_name ? core::notepad::clean_new_name(typed) : core::notepad::clean_name(typed)).map_error(
      [](const core::notepad::NotepadError& error) { return id::IdentityError::from_notepad(error); });
}

CommandResult<identity::Availability> name_availability(const AppState& state, const std::string& typed) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  // The name a user types to see whether it can be registered.
  const auto name = core::notepad::clean_new_name(typed);
  if (!name) return tl::make_unexpected(to_command_error(name.error()));
  const auto record = (*client)->bitname_data(bitnames::BitNameHash::of(*name));
  if (!record) return tl::make_unexpected(to_command_error(record.error()));
  return identity::Availability{std::string(*name), !record->has_value()};
}

// One register_name at a time per name, so that two calls for one name
// cannot both find no registration under way and both reserve it. Held
// across the node calls; never taken while holding the state's lock.
ConversationLocks& registrations_in_progress() {
  static ConversationLocks locks;
  return locks;
}

bool registration_under_way(AppState& state, std::string_view name) {
  return state.with_names([name](names::NameBook& book) {
    const auto& jobs = book.registrations();
    return std::any_of(jobs.begin(), jobs.end(),
                       [name](const id::Registration& job) { return job.name == name && job.is_pending(); });
  });
}

tl::expected<id::Registration, id::IdentityError> register_checked(AppState& state, const RpcClient& client,
                                                                   std::string_view typed, const id::Publish& publish,
                                                                   std::uint64_t started_at_ms) {
  const auto name = clean(typed, true);
  if (!name) return tl::make_unexpected(name.error());
  const auto guard = registrations_in_progress().lock(*name);
  // A finished job of the name is replaced; one under way is not.
  if (registration_under_way(state, *name)) {
    return tl::make_unexpected(
        id::IdentityError::message(fmt::format("A registration of `{}` is already under way.", *name)));
  }
  auto job = id::start_registration(client, *name, publish, started_at_ms);
  if (job) identity::save_registration(state, *job);
  return job;
}

CommandResult<OrderedJson> register_for(AppState& state, const std::string& typed, const id::Publish& publish) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const std::uint64_t started_at_ms = now_ms();
  return register_checked(state, **client, typed, publish, started_at_ms)
      .map([](const id::Registration& job) { return job.to_json(); })
      .map_error(as_command_error);
}

CommandResult<OrderedJson> rotate_keys(AppState& state, const std::string& typed, bool signing, bool encryption) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const std::uint64_t started_at_ms = now_ms();
  const auto name = clean(typed);
  if (!name) return tl::make_unexpected(to_command_error(name.error()));
  auto job = id::rotate_keys(**client, *name, signing, encryption, started_at_ms);
  if (!job) return tl::make_unexpected(to_command_error(job.error()));
  remember_own(state, job->name);
  state.with_names([&job](names::NameBook& book) {
    book.put_rotation(*job);
    identity::save_or_warn(book, "cannot save key rotation");
  });
  return job->to_json();
}

// The name is matched exactly as given: jobs hold cleaned names.
CommandResult<void> dismiss_name_job(AppState& state, const std::string& name) {
  state.with_names([&name](names::NameBook& book) {
    book.dismiss(name);
    identity::save_or_warn(book, "cannot save names");
  });
  return {};
}

}  // namespace

void register_identity(Registry& registry) {
  registry.add("wallet_new_phrase", with_state([](AppState& state) { return wallet_new_phrase(state); }));
  registry.add("wallet_restore", with_state([](AppState& state, const std::string& phrase) {
                 return wallet_restore(state, phrase);
               }),
               arg<std::string>("phrase"));
  registry.add("wallet_check_backup", with_state([](AppState& state, const std::string& phrase) {
                 return wallet_check_backup(state, phrase);
               }),
               arg<std::string>("phrase"));
  registry.add("identity_overview", with_state([](AppState& state) { return identity_overview(state); }));
  registry.add("name_availability", with_state([](AppState& state, const std::string& name) {
                 return name_availability(state, name);
               }),
               arg<std::string>("name"));
  registry.add("register_name", with_state([](AppState& state, const std::string& name, const id::Publish& publish) {
                 return register_for(state, name, publish);
               }),
               arg<std::string>("name"), arg<id::Publish>("publish"));
  registry.add("rotate_keys", with_state([](AppState& state, const std::string& name, bool signing, bool encryption) {
                 return rotate_keys(state, name, signing, encryption);
               }),
               arg<std::string>("name"), arg<bool>("signing"), arg<bool>("encryption"));
  registry.add("dismiss_name_job", with_state([](AppState& state, const std::string& name) {
                 return dismiss_name_job(state, name);
               }),
               arg<std::string>("name"));
}

}  // namespace vorn::app::commands
