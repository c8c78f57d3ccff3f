#include "app/commands/profiles.hpp"

#include <string>
#include <utility>

#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/profile/resolve.hpp"

namespace vorn::app::commands {

namespace {

// The state's lock is held only to copy the client and the settings out and
// to note the name afterwards: the resolution and its requests run without
// it, so any number of them may run at once.
CommandResult<JsonText> resolve_profile(AppState& state, std::string name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto options = state.profile_settings().resolve_options();
  auto profile = core::profile::resolve(**client, name, options);
  if (!profile) return tl::make_unexpected(to_command_error(profile.error()));
  // Noted whatever the status; recent names live in memory only.
  state.with_names([&](names::NameBook& book) { book.note_recent(profile->name); });
  return JsonText{profile->to_json()};
}

}  // namespace

void register_profiles(Registry& registry) {
  registry.add("resolve_profile", with_state(resolve_profile), arg<std::string>("name"));
}

}  // namespace vorn::app::commands
