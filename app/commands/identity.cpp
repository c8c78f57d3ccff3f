#include "app/commands/identity.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/identity/phrase.hpp"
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

// Sets the seed of a wallet that has none from the normalised phrase. A
// wallet with a seed is refused without comparing: checking a phrase is
// `wallet_check_backup`'s job.
tl::expected<void, id::IdentityError> restore(const RpcClient& client, std::string_view typed) {
  const std::string phrase = id::normalize_phrase(typed);
  if (auto counted = id::check_word_count(phrase); !counted) return tl::make_unexpected(std::move(counted.error()));

  const auto has_seed = client.wallet_has_seed();
  if (!has_seed) return tl::make_unexpected(id::IdentityError::from_rpc(has_seed.error()));
  if (*has_seed) return tl::make_unexpected(id::IdentityError::different_phrase());

  // Another set-up may have won the race since: the node then says so.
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
}

}  // namespace vorn::app::commands
