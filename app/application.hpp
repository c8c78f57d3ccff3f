#pragma once

// The back end behind both front doors (the desktop window and the browser
// bridge): the state, the command dispatcher, the events and the background
// tasks. Each front door chooses the folders, starts one Application, hands
// it the page's calls and listens to its events; everything else is shared.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/background.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/runtime/events.hpp"
#include "app/state/folders.hpp"
#include "app/runtime/lifecycle.hpp"

namespace vorn::app {

class Application {
 public:
  // Where the application's secrets are kept: the desktop's Secret Service,
  // or this process's memory (the browser bridge's --memory-keychain).
  enum class Keychain { secret_service, memory };

  struct Options {
    Keychain keychain = Keychain::secret_service;
    // The desktop notification of a new message from a name; empty for a
    // front door without a desktop.
    std::function<void(const std::string& name)> notify_message;
    // Where the chat endpoint binds (vorn-bridge --chat-listen); empty: on
    // every interface.
    ChatListen chat_listen;
    // Tests replace these; the application uses its own.
    std::function<Registry()> commands;
    std::function<StateLifecycle()> lifecycle;
  };

  // Logs "vorn starting" with the folders, loads the state, makes it the
  // state every command receives, and starts the background tasks in the
  // order keychain bootstrap, mail and idle, identity jobs.
  static std::unique_ptr<Application> start(const Folders& folders, Options options);

  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts one command; `on_reply` is called once, on any thread.
  void invoke(std::string_view name, std::string args_json, Dispatcher::ReplyHandler on_reply);

  const EventBus& events() const { return *events_; }
  const Folders& folders() const { return folders_; }

  // The exit handler: blocks until the managed node is stopped and the own
  // hub aborted, then stops the background tasks. Runs once; later calls and
  // the destructor do nothing more.
  void stop();

 private:
  Application(const Folders& folders, Options options);

  const Folders folders_;
  StateLifecycle lifecycle_;
  std::shared_ptr<EventBus> events_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BackgroundTasks> tasks_;
  bool stopped_ = false;
};

}  // namespace vorn::app
