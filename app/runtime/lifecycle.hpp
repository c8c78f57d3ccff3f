#pragma once

// The application state's part in start-up and exit, as one seam: start-up and
// exit call these entry points, and each stays empty (and is skipped) until
// the part of the application that it belongs to is built. The one place that
// fills them is state_lifecycle() in lifecycle.cpp.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/background.hpp"
#include "app/runtime/events.hpp"
#include "app/state/folders.hpp"
#include "app/secrets/keychain.hpp"
#include "chat/p2p/address.hpp"

namespace vorn::app {

class AppState;

// What the running application offers the state's background work and the
// chat endpoint's receive path: events to the front ends and the desktop
// notification of a new message (empty where there is no desktop).
struct AppHandle {
  const EventBus* events = nullptr;
  std::function<void(const std::string& name)> notify_message;
};

struct StateLifecycle {
  // AppState::load: fixes the file paths under `folders`, reads settings.json,
  // names.json and namelog.json, opens a handle on the secret store in
  // `keychain` without reading any secret, and builds the node client without
  // a secret. Never fails; runs on the thread that starts the application.
  // The keychain bootstrap opens its stores in the same keychain.
  std::function<std::shared_ptr<AppState>(const Folders& folders, std::shared_ptr<secrets::Keychain> keychain)>
      load;

  // The steps of the background tasks over the loaded state and the
  // application (see BackgroundSteps for each step's duty).
  std::function<BackgroundSteps(const std::shared_ptr<AppState>& state, const AppHandle& app)> background_steps;

  // AppState::stop_managed: under the state's write lock, kills the managed
  // node and waits until it has been reaped, and takes out the own hub,
  // whose listener it then closes, waiting at most 2 s for the requests in
  // flight; then closes the chat endpoint and ends the state's own tasks
  // (the peer keeping, the chat receiver) and waits for them. Blocks until
  // done.
  std::function<void(AppState& state)> stop_managed;
};

// How the chat endpoint binds; empty: on every interface.
struct ChatListen {
  std::optional<vorn::chat::p2p::SocketAddr> bind;
};

// The lifecycle of this build; the chat endpoint binds as `listen` says.
StateLifecycle state_lifecycle(const ChatListen& listen = {});

}  // namespace vorn::app
