#include "app/commands/channels.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/clock.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/channel/group.hpp"
#include "core/profile/publish.hpp"
#include "core/profile/resolve.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace {

namespace channel = core::channel;
namespace profile = core::profile;
using util::json::Json;
using util::json::OrderedJson;

constexpr std::string_view LOG_TARGET = "vorn_lib::commands::channels";

constexpr std::string_view NO_RESOLVER =
    "Set a hosted resolver under Settings → Public profiles first, so people can find the channel.";

CommandError failed(const channel::ChannelError& error) { return to_command_error(error); }

// ---- declaring -----------------------------------------------------------------

// The node and the resolver are asked without the state's lock; the write
// lock is taken afterwards, once to remember the name and once to store the
// job.
CommandResult<OrderedJson> channel_declare(AppState& state, const std::string& name, channel::Channel declared) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto profiles = state.profile_settings();
  auto current = profile::resolve(**client, name, profiles.resolve_options());
  if (!current) return tl::make_unexpected(to_command_error(current.error()));

  declared.name = name;
  if (declared.hubs.empty()) declared.hubs = state.chat_settings().own_hubs();
  if (declared.kind == channel::Kind::Group) {
    std::vector<std::string> recipients = declared.members;
    if (std::find(recipients.begin(), recipients.end(), name) == recipients.end()) recipients.push_back(name);
    auto sealed = channel::seal_group_key(**client, recipients);
    if (!sealed) return tl::make_unexpected(failed(sealed.error()));
    declared.members = std::move(recipients);
    declared.keys = std::move(sealed->keys);
    declared.epoch += 1;
    // The group key itself goes out of scope here, wiped.
  }
  const Json document = channel::with_channel(current->document.value_or(Json::object()), declared);

  const auto& resolver = profiles.resolver_url;
  if (!resolver || util::is_blank(*resolver)) {
    return tl::make_unexpected(CommandError(ErrorKind::config, std::string(NO_RESOLVER)));
  }
  const std::uint64_t started_at_ms = now_ms();
  auto job = profile::publish(**client, name, document, profile::Hosting{profile::Hosting::Resolver{*resolver}},
                              started_at_ms);
  if (!job) return tl::make_unexpected(to_command_error(job.error()));

  // The name as the publication cleaned it: the one whose record changes.
  remember_own(state, job->name);
  state.with_names([&job](names::NameBook& book) {
    if (auto saved = book.put_profile_job(*job); !saved) {
      VORN_LOG_WARN(LOG_TARGET, "cannot save profile job err={}", saved.error().display());
    }
  });
  return job->to_json();
}

// ---- following -------------------------------------------------------------------

CommandResult<std::vector<std::string>> channel_follow(AppState& state, const std::string& name) {
  return state.follow(name, true);
}

CommandResult<std::vector<std::string>> channel_unfollow(AppState& state, const std::string& name) {
  return state.follow(name, false);
}

CommandResult<std::vector<std::string>> channels_followed(AppState& state) { return state.followed(); }

// ---- opening -------------------------------------------------------------------

CommandResult<OrderedJson> channel_open(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto declared = channel::resolve(**client, name, state.profile_settings().resolve_options());
  if (!declared) return tl::make_unexpected(failed(declared.error()));

  std::vector<std::string> can_post;
  for (std::string& own : state.own_names()) {
    if (declared->allows(own)) can_post.push_back(std::move(own));
  }
  const auto follows = state.followed();
  const bool followed = std::find(follows.begin(), follows.end(), declared->name) != follows.end();

  OrderedJson view = declared->to_json();
  view["can_post"] = std::move(can_post);
  view["followed"] = followed;
  return view;
}

}  // namespace

void register_channels(Registry& registry) {
  registry.add("channel_declare", with_state(channel_declare), arg<std::string>("name"),
               arg<channel::Channel>("channel"));
  registry.add("channel_follow", with_state(channel_follow), arg<std::string>("name"));
  registry.add("channel_unfollow", with_state(channel_unfollow), arg<std::string>("name"));
  registry.add("channels_followed", with_state([](AppState& state) { return channels_followed(state); }));
  registry.add("channel_open", with_state(channel_open), arg<std::string>("name"));
}

}  // namespace vorn::app::commands
