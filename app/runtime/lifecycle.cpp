#include "app/runtime/lifecycle.hpp"

#include <chrono>
#include <utility>

#include "app/runtime/chat_start.hpp"
#include "app/commands/chat.hpp"
#include "app/commands/lock.hpp"
#include "app/commands/name_jobs.hpp"
#include "app/commands/paymail.hpp"
#include "app/state/state.hpp"

namespace vorn::app {

namespace {

// How long the exit waits for the own hub's requests in flight once its
// listener is closed; whatever still runs then ends with the process.
constexpr std::chrono::seconds OWN_HUB_EXIT_WAIT{2};

}  // namespace

// The application state's part in start-up and exit. Steps of parts not
// built yet stay empty and are skipped.
StateLifecycle state_lifecycle(const ChatListen& listen) {
  StateLifecycle lifecycle;
  lifecycle.load = [](const Folders& folders, std::shared_ptr<secrets::Keychain> keychain) {
    return AppState::load(folders.config_dir, folders.data_dir, std::move(keychain));
  };
  ChatStartOptions chat_start;
  if (listen.bind) chat_start.network.bind = {*listen.bind};
  lifecycle.background_steps = [chat_start](const std::shared_ptr<AppState>& state, const AppHandle& app) {
    // The chat service's receive and announce steps.
    ChatSteps chat;
    chat.receive_envelope = [](AppState& target, const vorn::chat::Incoming& incoming, std::string_view source) {
      return commands::chat::receive_envelope(target, incoming, source);
    };
    chat.announce_endpoint = [](AppState& target) { return commands::chat::announce_endpoint(target); };
    BackgroundSteps steps;
    steps.open_keychain = [state]() -> tl::expected<KeychainOpened, std::string> {
      KeychainInstall opened = state->open_keychain();
      const bool locked = opened.app_lock_set;
      state->install_keychain(std::move(opened));
      return KeychainOpened{.locked = locked};
    };
    steps.advance_jobs = [state] { return commands::identity::advance_jobs(*state); };
    steps.mail_can_be_stored = [state] { return commands::chat::mail_can_be_stored(*state); };
    steps.collect_paid = [state] { return commands::chat::collect_paid(*state); };
    steps.collect_mail = [state] { return commands::chat::collect_mail(*state); };
    steps.lock_if_idle = [state](std::uint64_t now_ms) { return commands::lock::lock_if_idle(*state, now_ms); };
    steps.start_chat = [state, app, chat, chat_start](std::stop_token stop) {
      start_chat(std::move(stop), state, app, chat, chat_start);
    };
    if (chat.announce_endpoint) {
      steps.announce_endpoint = [state, announce = chat.announce_endpoint] { (void)announce(*state); };
    }
    return steps;
  };
  lifecycle.stop_managed = [](AppState& state) {
    state.stop_managed(OWN_HUB_EXIT_WAIT);
    // Closes the chat endpoint, then joins the receiver and the other tasks.
    state.end_tasks();
  };
  return lifecycle;
}

}  // namespace vorn::app
