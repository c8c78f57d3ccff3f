/*
 * Builds the back end in dependency order and takes it down again. The constructor makes the event
 * bus, loads the state through the lifecycle hooks, and gives both to the dispatcher and then to
 * the background tasks. Commands go straight through to the dispatcher. Stopping happens once,
 * whether asked for or from the destructor.
 */
#include "app/application.hpp"

#include <cstdlib>
#include <utility>

#include "app/commands/all.hpp"
#include "app/secrets/keychain.hpp"
#include "app/secrets/libsecret_keychain.hpp"
#include "app/runtime/logging.hpp"
#include "util/log.hpp"

namespace vorn::app {

std::unique_ptr<Application> Application::start(const Folders& folders, Options options) {
  return std::unique_ptr<Application>(new Application(folders, std::move(options)));
}

Application::Application(const Folders& folders, Options options)
    : folders_(folders),
      lifecycle_(options.lifecycle ? options.lifecycle() : state_lifecycle(options.chat_listen)),
      events_(std::make_shared<EventBus>()) {
  VORN_LOG_INFO(LOG_TARGET, "vorn starting config_dir={} data_dir={}", folders_.config_dir.string(),
                folders_.data_dir.string());
  // Without a load hook state_ stays null, and the dispatcher and the background steps are still
  // built with that null.
  if (lifecycle_.load) {
    std::shared_ptr<secrets::Keychain> keychain;
    if (options.keychain == Keychain::memory) {
      keychain = std::make_shared<secrets::MemoryKeychain>();
    } else {
      keychain = std::make_shared<secrets::LibsecretKeychain>();
    }
    state_ = lifecycle_.load(folders_, std::move(keychain));
  }

  dispatcher_ = std::make_unique<Dispatcher>(options.commands ? options.commands() : commands::all(),
                                             CommandContext{state_, events_});

  BackgroundContext background;
  // A raw pointer: events_ has to outlive tasks_, which stop() destroys before any member goes.
  background.events = events_.get();
  background.notify_message = options.notify_message;
  background.mail_period = mail_poll_period(std::getenv(MAIL_POLL_VARIABLE));
  if (lifecycle_.background_steps) {
    background.steps = lifecycle_.background_steps(state_, AppHandle{events_.get(), options.notify_message});
  }
  tasks_ = std::make_unique<BackgroundTasks>(std::move(background));
}

Application::~Application() { stop(); }

void Application::invoke(std::string_view name, std::string args_json, Dispatcher::ReplyHandler on_reply) {
  dispatcher_->dispatch(name, std::move(args_json), std::move(on_reply));
}

void Application::stop() {
  if (stopped_) return;
  stopped_ = true;
  // A null state_ means nothing was loaded, so the hook is skipped.
  if (lifecycle_.stop_managed && state_) lifecycle_.stop_managed(*state_);
  tasks_.reset();
}

}  // namespace vorn::app
