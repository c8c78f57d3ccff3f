/*
 * Builds the table of commands by passing one registry through the register function of each area
 * in turn. The areas share nothing here but that registry, and a command whose area is not called
 * below cannot be found in the table.
 */
#include "app/commands/all.hpp"

#include "app/commands/activity.hpp"
#include "app/commands/backup.hpp"
#include "app/commands/chain.hpp"
#include "app/commands/channels.hpp"
#include "app/commands/chat.hpp"
#include "app/commands/chat_conversations.hpp"
#include "app/commands/chat_prekey.hpp"
#include "app/commands/contacts.hpp"
#include "app/commands/directory.hpp"
#include "app/commands/files.hpp"
#include "app/commands/identity.hpp"
#include "app/commands/lock.hpp"
#include "app/commands/node.hpp"
#include "app/commands/nodesetup.hpp"
#include "app/commands/notepad.hpp"
#include "app/commands/ownhub.hpp"
#include "app/commands/password.hpp"
#include "app/commands/profiles.hpp"
#include "app/commands/wallet.hpp"

namespace vorn::app::commands {

// One line per area, in the order of the areas' files; nothing else belongs here.
void register_all(Registry& registry) {
  // Each call adds to the registry it is given and clears nothing, so commands the caller put in
  // beforehand are still there when the areas add theirs.
  register_activity(registry);
  register_backup(registry);
  register_chain(registry);
  register_channels(registry);
  register_chat(registry);
  register_chat_conversations(registry);
  register_chat_prekey(registry);
  register_contacts(registry);
  register_directory(registry);
  register_files(registry);
  register_identity(registry);
  register_lock(registry);
  register_node(registry);
  register_nodesetup(registry);
  register_notepad(registry);
  register_ownhub(registry);
  register_password(registry);
  register_profiles(registry);
  register_wallet(registry);
}

// Starts from an empty registry on every call and keeps no copy, so the caller owns the result and
// repeated calls repeat the whole registration.
Registry all() {
  Registry registry;
  register_all(registry);
  return registry;
}

}  // namespace vorn::app::commands
