#pragma once

// A data root of its own for each application-state test, with an in-memory
// keychain standing for the desktop's.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/secrets/keychain.hpp"
#include "app/secrets/node_secret.hpp"
#include "app/state/state.hpp"
#include "app/secrets/vault.hpp"
#include "core/chat/history.hpp"

namespace vorn::app::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Makes the writers of `target` fail: the atomic writer's temporary sibling
// is a folder, and so is the journal beside it (what the journal held waits
// aside until allow_writes_to).
inline void block_writes_to(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  std::filesystem::create_directories(temp);
  std::filesystem::path journal = target;
  journal.replace_extension("journal");
  std::filesystem::path aside = journal;
  aside += "-blocked";
  if (std::filesystem::is_regular_file(journal)) std::filesystem::rename(journal, aside);
  std::filesystem::create_directories(journal);
}

inline void allow_writes_to(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  std::filesystem::remove_all(temp);
  std::filesystem::path journal = target;
  journal.replace_extension("journal");
  std::filesystem::path aside = journal;
  aside += "-blocked";
  if (std::filesystem::is_directory(journal)) std::filesystem::remove_all(journal);
  if (std::filesystem::exists(aside)) std::filesystem::rename(aside, journal);
}

// A received chat message whose text names its id.
inline core::chat::Message incoming(std::string id) {
  core::chat::Message message;
  message.id = std::move(id);
  message.text = "text of " + message.id.str();
  return message;
}

class StateTest : public ::testing::Test {
 protected:
  // The service AppState::load opens the secret store on.
  const std::string SERVICE = secrets::keychain_service();

  StateTest() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("vorn-state-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~StateTest() override { std::filesystem::remove_all(root_); }

  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path data_file(std::string_view name) const { return data_dir() / name; }

  // The state as start-up builds it: waiting for the keychain.
  std::shared_ptr<AppState> load() { return AppState::load(config_dir(), data_dir(), keychain_); }

  // What the keychain bootstrap opens, off the state's lock.
  static KeychainInstall open_keychain(const AppState& state) { return state.open_keychain(); }

  // A state past the keychain bootstrap.
  std::shared_ptr<AppState> open() {
    auto state = load();
    state->install_keychain(open_keychain(*state));
    return state;
  }

  // The vault key the keychain holds (made on first use).
  vault::VaultKey vault_key() { return *vault::Vault::open(keychain_, SERVICE).key(); }

  std::filesystem::path root_;
  std::shared_ptr<secrets::MemoryKeychain> keychain_ = std::make_shared<secrets::MemoryKeychain>();
};

}  // namespace vorn::app::testing
