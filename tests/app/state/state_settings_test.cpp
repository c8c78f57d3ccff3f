/*
 * Checks what saving a settings section does to settings.json, to the node secret in the keychain
 * and to the RPC client built from the two. A node save must pass its address check before
 * anything changes, and must reach the file before the secret is touched; the tests stop it at
 * both points and compare what is left with values taken beforehand. A secret given before the
 * keychain is installed waits in the state, and install_keychain then stores it. The sections
 * differ on a failed write: node and lock settings keep their old values, while network and
 * own-hub settings take the new ones.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "bitnames-rpc/client.hpp"
#include "tests/app/state_fixture.hpp"

namespace vorn::app {
namespace {

using settings::AuthKind;
using testing::allow_writes_to;
using testing::block_writes_to;
using testing::read_text;
using testing::StateTest;

class StateSettings : public StateTest {
 protected:
  std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }

  // Looks into the keychain without going through the state, so a test can tell a stored secret
  // from one the state merely holds in memory.
  std::optional<std::string> keychain_secret() const {
    return keychain_->peek(secrets::ItemId{SERVICE, std::string(secrets::NODE_SECRET_ACCOUNT)});
  }

  // The section has no place for the secret, which goes to save_node_settings as a separate
  // argument. The username is set for AuthKind::None too.
  static settings::NodeSettings node(std::string url, AuthKind auth = AuthKind::None) {
    settings::NodeSettings section;
    section.url = std::move(url);
    section.auth_kind = auth;
    section.username = "rpc";
    return section;
  }

  // The result must hold a client, as it is dereferenced unchecked. The reference is good only
  // while that client lives.
  static const bitnames::ClientConfig& config_of(const CommandResult<NodeClient>& client) {
    return (*client)->config();
  }
};

TEST_F(StateSettings, SavingNodeSettingsRebuildsTheClient) {
  auto state = open();
  const NodeClient before = *state->rpc();

  ASSERT_TRUE(state->save_node_settings(node("http://127.0.0.1:7002", AuthKind::Basic), "hunter2"));
  auto after = state->rpc();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, before);
  EXPECT_EQ(config_of(after).endpoint.href(), "http://127.0.0.1:7002/");
  // The credentials come from two places: the user from the saved section, the password from the
  // secret passed beside it.
  const auto* basic = std::get_if<bitnames::auth::Basic>(&config_of(after).auth);
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->user, "rpc");
  EXPECT_EQ(basic->password, "hunter2");
  // The client a caller already holds stays usable.
  EXPECT_EQ(before->config().endpoint.href(), "http://127.0.0.1:6002/");

  EXPECT_EQ(keychain_secret(), "hunter2");
  EXPECT_EQ(state->node_secret(), "hunter2");
  EXPECT_EQ(read_text(settings_file()).find("hunter2"), std::string::npos);  // never in the file
  EXPECT_EQ(settings::Settings::load(settings_file()).node.url, "http://127.0.0.1:7002");
}

TEST_F(StateSettings, AnUnusableNodeAddressChangesNothing) {
  auto state = open();
  // A first good save gives the refused ones something to damage: an address, an authentication
  // kind and a secret.
  ASSERT_TRUE(state->save_node_settings(node("http://127.0.0.1:7002", AuthKind::Bearer), "token"));
  const NodeClient before = *state->rpc();
  const std::string file = read_text(settings_file());
  const std::size_t keychain_changes = keychain_->changes();

  for (const char* url : {"ftp://127.0.0.1:7003", "not a url", "http://"}) {
    // node(url) asks for AuthKind::None, which would clear the secret if the address were good.
    // That "token" survives shows the address is checked first.
    auto saved = state->save_node_settings(node(url), "other");
    ASSERT_FALSE(saved) << url;
    EXPECT_EQ(saved.error().kind, ErrorKind::config);
    EXPECT_EQ(saved.error().message.rfind("invalid node endpoint: ", 0), 0u) << saved.error().message;
  }
  EXPECT_EQ(*state->rpc(), before);
  EXPECT_EQ(state->node_settings().url, "http://127.0.0.1:7002");
  EXPECT_EQ(state->node_secret(), "token");
  EXPECT_EQ(read_text(settings_file()), file);
  EXPECT_EQ(keychain_->changes(), keychain_changes);
}

TEST_F(StateSettings, TheSecretFollowsTheAuthenticationKind) {
  // secret is what the second save passes, and kept is what must remain after "old" was saved
  // first. No value and an empty string differ: with Bearer and no value "old" stays, with Basic
  // and "" nothing does.
  struct Case {
    const char* what;
    AuthKind auth;
    std::optional<std::string> secret;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"none clears a passed secret", AuthKind::None, "new", std::nullopt},
      {"an empty secret clears", AuthKind::Basic, "", std::nullopt},
      {"no secret keeps the stored one", AuthKind::Bearer, std::nullopt, "old"},
      {"a new secret replaces it", AuthKind::Bearer, "new", "new"},
  };
  for (const Case& c : cases) {
    auto state = open();
    // The rounds share one settings file and keychain, so saving "old" again gives each the same
    // start, whatever the round before left.
    ASSERT_TRUE(state->save_node_settings(node("http://127.0.0.1:6002", AuthKind::Basic), "old"));
    ASSERT_TRUE(state->save_node_settings(node("http://127.0.0.1:6002", c.auth), c.secret)) << c.what;
    EXPECT_EQ(state->node_secret(), c.kept) << c.what;
    EXPECT_EQ(keychain_secret(), c.kept) << c.what;
    EXPECT_EQ(state->settings_snapshot().has_secret, c.kept.has_value()) << c.what;
  }
}

// The node secret changes only once settings.json holds the section it
// belongs to.
TEST_F(StateSettings, AFailedSettingsSaveLeavesTheSecretAlone) {
  auto state = open();
  ASSERT_TRUE(state->save_node_settings(node("http://127.0.0.1:6002", AuthKind::Basic), "old"));
  const NodeClient before = *state->rpc();
  const std::size_t keychain_changes = keychain_->changes();
  block_writes_to(settings_file());

  // Address, kind and secret all differ from the saved ones, so a part that slipped through would
  // show in the checks below.
  auto saved = state->save_node_settings(node("http://127.0.0.1:7004", AuthKind::Bearer), "new");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::internal);
  EXPECT_EQ(saved.error().message.rfind("cannot save settings: ", 0), 0u) << saved.error().message;
  EXPECT_EQ(state->node_settings().auth_kind, AuthKind::Basic);
  EXPECT_EQ(state->node_secret(), "old");
  EXPECT_EQ(keychain_->changes(), keychain_changes);
  EXPECT_EQ(*state->rpc(), before);
}

TEST_F(StateSettings, ASecretTypedBeforeTheKeychainInstallIsCarriedOver) {
  auto state = load();
  keychain_->set_locked(true);  // the keychain does not take it yet
  // The save succeeds although the keychain refuses the secret; SessionOnly is how the state
  // reports that it is held in memory.
  ASSERT_TRUE(state->save_node_settings(node("http://127.0.0.1:6002", AuthKind::Bearer), "early"));
  EXPECT_EQ(state->settings_snapshot().secret_storage, secrets::SecretStorage::SessionOnly);
  EXPECT_FALSE(keychain_secret());

  keychain_->set_locked(false);
  // Installed only after the keychain is unlocked, so that it can take the waiting secret.
  state->install_keychain(open_keychain(*state));

  EXPECT_EQ(keychain_secret(), "early");
  EXPECT_EQ(state->settings_snapshot().secret_storage, secrets::SecretStorage::Keychain);
  const auto* bearer = std::get_if<bitnames::auth::Bearer>(&config_of(state->rpc()).auth);
  ASSERT_NE(bearer, nullptr);
  EXPECT_EQ(bearer->token, "early");
}

TEST_F(StateSettings, TheKeychainSecretReachesTheClientAtStart) {
  {
    // This state is let go of before the next one loads. The file never holds the secret, so the
    // second state can get it from the keychain alone.
    auto earlier = open();
    ASSERT_TRUE(earlier->save_node_settings(node("http://127.0.0.1:6002", AuthKind::Bearer), "stored"));
  }
  auto state = load();
  // Until the keychain is read the client goes without the secret.
  EXPECT_EQ(std::get<bitnames::auth::Bearer>(config_of(state->rpc()).auth).token, "");
  state->install_keychain(open_keychain(*state));
  EXPECT_EQ(std::get<bitnames::auth::Bearer>(config_of(state->rpc()).auth).token, "stored");
}

TEST_F(StateSettings, HubsAndResolverAreCheckedBeforeSaving) {
  auto state = open();
  settings::ChatSettings chat;
  chat.hubs = {"   ", "https://hub.example"};
  chat.use_mailbox = false;
  ASSERT_TRUE(state->save_chat_settings(chat));
  EXPECT_EQ(state->chat_settings(), chat);  // the blank entry is kept as it is
  EXPECT_EQ(settings::Settings::load(settings_file()).chat, chat);

  settings::ChatSettings bad = chat;
  // One bad address refuses the whole list: the usable hub beside it does not get the section
  // saved in part.
  bad.hubs.push_back("gopher://hub.example");
  auto refused = state->save_chat_settings(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::config);
  EXPECT_EQ(state->chat_settings(), chat);

  settings::ProfileSettings profiles;
  profiles.resolver_url = "mailto:someone";
  EXPECT_EQ(state->save_profile_settings(profiles).error().kind, ErrorKind::config);
  // A blank resolver passes the check and is stored untrimmed, so code that reads resolver_url has
  // to expect blanks.
  profiles.resolver_url = " ";
  ASSERT_TRUE(state->save_profile_settings(profiles));
  EXPECT_EQ(state->profile_settings().resolver_url, " ");
}

TEST_F(StateSettings, SectionWritersAndTheirFailures) {
  auto state = open();
  ASSERT_TRUE(state->save_lock_settings(settings::LockSettings{30}));
  EXPECT_EQ(state->lock_settings().after_minutes, 30u);

  block_writes_to(settings_file());
  auto lock_saved = state->save_lock_settings(settings::LockSettings{45});
  ASSERT_FALSE(lock_saved);
  EXPECT_EQ(lock_saved.error().message.rfind("cannot save settings: ", 0), 0u);
  // The refused 45 is dropped from memory as well, so the state and the file still agree on 30.
  EXPECT_EQ(state->lock_settings().after_minutes, 30u);

  // The network and own-hub sections are taken even when the file is not.
  settings::NetworkSettings network;
  network.rpc_port = 7100;
  auto network_saved = state->save_network_settings(network);
  // An error here does not mean that nothing changed: the state already uses port 7100, and the
  // file lacks it until a later save succeeds.
  ASSERT_FALSE(network_saved);
  EXPECT_EQ(network_saved.error().kind, ErrorKind::internal);
  EXPECT_EQ(network_saved.error().message.find("cannot save settings"), std::string::npos);
  EXPECT_EQ(state->network_settings(), network);

  settings::OwnHubSettings hub;
  hub.port = 8100;
  EXPECT_FALSE(state->save_own_hub_settings(hub));
  EXPECT_EQ(state->own_hub_settings(), hub);

  allow_writes_to(settings_file());
  hub.port = 8200;
  auto hub_saved = state->save_own_hub_settings(hub);
  ASSERT_TRUE(hub_saved);
  EXPECT_EQ(*hub_saved, hub);
  // The own-hub save wrote the other sections too. Port 7100, taken while the file was blocked,
  // reaches it now without a second network save, and the lock stays at 30 because 45 was never
  // taken.
  const settings::Settings stored = settings::Settings::load(settings_file());
  EXPECT_EQ(stored.own_hub.port, 8200);
  EXPECT_EQ(stored.network.rpc_port, 7100);
  EXPECT_EQ(stored.lock.after_minutes, 30u);
}

}  // namespace
}  // namespace vorn::app
