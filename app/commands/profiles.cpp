#include "app/commands/profiles.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/commands/clock.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/json_read.hpp"
#include "core/profile/publish.hpp"
#include "core/profile/resolve.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace {

namespace profile = core::profile;
using util::json::Json;
using util::json::OrderedJson;

constexpr std::string_view PROFILES_LOG_TARGET = "vorn_lib::commands::profiles";

constexpr std::string_view NO_RESOLVER = "Set a hosted resolver in Settings, or choose to host the profile yourself.";
constexpr std::string_view NO_SEED = "Your wallet has no seed yet.";

std::string cannot_fetch_current(std::string_view name) {
  return fmt::format(
      "The current profile of `{}` couldn't be fetched and checked against the chain, so it can't be changed "
      "without losing what it holds. Try again once its resolver answers.",
      name);
}

// A profile document as the front end sends it: any JSON object.
using Document = core::JsonObject;

// The state's lock is held only to copy the client and the settings out and
// to note the name afterwards: the resolution and its requests run without
// it, so any number of them may run at once. `committed` reads the document
// as the name committed to it, its links left as links: what an editor of
// the profile starts from and sends back.
CommandResult<JsonText> resolve_profile(AppState& state, std::string name, std::optional<bool> committed) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto options = state.profile_settings().resolve_options();
  auto profile = committed.value_or(false) ? profile::resolve_committed(**client, name, options)
                                           : profile::resolve(**client, name, options);
  if (!profile) return tl::make_unexpected(to_command_error(profile.error()));
  // Noted whatever the status; recent names live in memory only.
  state.with_names([&](names::NameBook& book) { book.note_recent(profile->name); });
  return JsonText{profile->to_json()};
}

// Without a hosting of its own, the publication goes to the resolver of the
// settings, its address as the user typed it.
CommandResult<profile::Hosting> hosting_for(const AppState& state, std::optional<profile::Hosting> given) {
  if (given) return std::move(*given);
  auto url = state.profile_settings().resolver_url;
  if (!url || util::is_blank(*url)) return tl::make_unexpected(CommandError(ErrorKind::config, std::string(NO_RESOLVER)));
  return profile::Hosting{profile::Hosting::Resolver{std::move(*url)}};
}

}  // namespace

CommandResult<profile::ProfilePublish> publish_document(AppState& state, const bitnames::RpcClient& client,
                                                        std::string_view name, const Json& document,
                                                        const profile::Hosting& hosting) {
  auto job = profile::publish(client, name, document, hosting, now_ms());
  if (!job) return tl::make_unexpected(to_command_error(job.error()));
  remember_own(state, job->name);
  // The name update is under way whatever becomes of names.json: the job
  // stays in the book for this run when the file cannot be written.
  state.with_names([&job](names::NameBook& book) {
    if (auto saved = book.put_profile_job(*job); !saved) {
      VORN_LOG_WARN(PROFILES_LOG_TARGET, "cannot save profile job err={}", saved.error().display());
    }
  });
  return std::move(*job);
}

CommandResult<Json> committed_document(const bitnames::RpcClient& client, std::string_view name,
                                       const profile::ResolveOptions& options) {
  auto current = profile::resolve_committed(client, name, options);
  if (!current) return tl::make_unexpected(to_command_error(current.error()));
  if (!current->commitment) return Json::object();
  if (!current->document || !std::holds_alternative<profile::ProfileStatus::Verified>(current->status.value)) {
    return tl::make_unexpected(CommandError(ErrorKind::resolver, cannot_fetch_current(current->name)));
  }
  return std::move(*current->document);
}

namespace {

CommandResult<OrderedJson> publish_profile(AppState& state, const std::string& name, const Document& document,
                                           std::optional<profile::Hosting> given) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto hosting = hosting_for(state, std::move(given));
  if (!hosting) return tl::make_unexpected(std::move(hosting.error()));
  auto job = publish_document(state, **client, name, document.value, *hosting);
  if (!job) return tl::make_unexpected(std::move(job.error()));
  return job->to_json();
}

// Checked and saved by the state; the reply is read back afterwards and may
// already show a later save.
CommandResult<OrderedJson> save_profile_settings(AppState& state, settings::ProfileSettings profiles) {
  if (auto saved = state.save_profile_settings(std::move(profiles)); !saved) {
    return tl::make_unexpected(std::move(saved.error()));
  }
  return state.profile_settings().to_json();
}

CommandResult<std::string> new_receive_address(const AppState& state) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto address = (*client)->get_new_address();
  if (address) return address->text();
  if (address.error().is_missing_seed()) {
    return tl::make_unexpected(CommandError(ErrorKind::wallet_not_set_up, std::string(NO_SEED)));
  }
  return tl::make_unexpected(to_command_error(address.error()));
}

}  // namespace

void register_profiles(Registry& registry) {
  registry.add("resolve_profile", with_state(resolve_profile), arg<std::string>("name"),
               arg<std::optional<bool>>("committed"));
  registry.add("publish_profile", with_state(publish_profile), arg<std::string>("name"), arg<Document>("document"),
               arg<std::optional<profile::Hosting>>("hosting"));
  registry.add("save_profile_settings", with_state(save_profile_settings), arg<settings::ProfileSettings>("profiles"));
  registry.add("new_receive_address", with_state([](AppState& state) { return new_receive_address(state); }));
}

}  // namespace vorn::app::commands
