#include "app/runtime/chat_start.hpp"

#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "app/runtime/logging.hpp"
#include "app/runtime/periodic.hpp"
#include "app/state/state.hpp"
#include "core/profile/resolve.hpp"
#include "util/log.hpp"

namespace vorn::app {

namespace {

using vorn::chat::Answer;
using vorn::chat::Inbox;

// How often the waiting receiver looks whether it is asked to stop.
constexpr auto STOP_POLL = std::chrono::milliseconds(100);

void emit(const AppHandle& app, std::string_view name, const util::json::OrderedJson& payload = nullptr) {
  if (app.events != nullptr) app.events->emit(name, payload);
}

// The receive step's verdict on one envelope; a step that throws has not
// kept it, so its sender keeps it.
ReceiveOutcome receive_one(const ChatSteps::ReceiveStep& receive, AppState& state,
                           const vorn::chat::Incoming& incoming) {
  if (!receive) return ReceiveOutcome::of(ReceiveOutcome::Kind::retry_later);
  try {
    return receive(state, incoming, incoming.endpoint_id);
  } catch (const std::exception& failure) {
    VORN_LOG_ERROR(LOG_TARGET, "cannot take an incoming envelope err={}", failure.what());
  } catch (...) {
    VORN_LOG_ERROR(LOG_TARGET, "cannot take an incoming envelope err=unknown exception");
  }
  return ReceiveOutcome::of(ReceiveOutcome::Kind::retry_later);
}

// The receiver task: one envelope at a time, in the order they arrived,
// until the channel ends or a stop is asked for. Envelopes left in the
// channel are answered "busy" when it goes.
void receive_incoming(std::stop_token stop, AppState& state, const AppHandle& app,
                      const ChatSteps::ReceiveStep& receive, Inbox inbox) {
  while (!stop.stop_requested()) {
    auto arrival = inbox.next(vorn::chat::p2p::deadline_in(STOP_POLL));
    if (!arrival) {
      if (inbox.ended()) return;
      continue;
    }
    const ReceiveOutcome outcome = receive_one(receive, state, arrival->incoming);
    arrival->reply.answer(outcome.kind == ReceiveOutcome::Kind::unpaid       ? Answer::payment_required
                          : outcome.kind == ReceiveOutcome::Kind::no_session ? Answer::no_session
                          : outcome.done_with()                      ? Answer::ok
                                                                     : Answer::busy);
    if (outcome.kind != ReceiveOutcome::Kind::stored) continue;
    if (app.notify_message) app.notify_message(outcome.name);
    emit(app, events::CHAT_MESSAGE, outcome.name);
  }
}

void announce(const ChatSteps& steps, AppState& state) {
  if (!steps.announce_endpoint) return;
  try {
    (void)steps.announce_endpoint(state);
  } catch (const std::exception& failure) {
    VORN_LOG_ERROR(LOG_TARGET, "cannot announce the chat endpoint err={}", failure.what());
  } catch (...) {
    VORN_LOG_ERROR(LOG_TARGET, "cannot announce the chat endpoint err=unknown exception");
  }
}

}  // namespace

void start_chat(std::stop_token stop, const std::shared_ptr<AppState>& state, const AppHandle& app,
                const ChatSteps& steps, const ChatStartOptions& options) {
  if (!state) return;

  // With an app lock the vault opens only with the passphrase: asking for
  // the key before that would make a throwaway one (and a throwaway
  // endpoint id), so the start waits for the first unlock.
  if (!state->vault_is_open()) {
    state->install_chat_failure(std::string(NO_CHAT_KEY_STORE));
    if (!state->wait_until_open(stop)) return;
  }

  const auto seed = state->chat_secret_key();
  if (!seed) {
    state->install_chat_failure(std::string(NO_CHAT_KEY_STORE));
    return;
  }
  const vorn::chat::SecretKey key =
      vorn::chat::secret_key_from_bytes(std::span<const std::uint8_t, 32>(seed->data(), seed->size()));

  vorn::chat::ChatConfig config;
  config.answer_wait = options.answer_wait;
  // Asked on the transport's threads, which may outlive the state.
  config.accepting = [weak = std::weak_ptr<AppState>(state), receiving = static_cast<bool>(steps.receive_envelope)] {
    if (!receiving) return false;
    const auto current = weak.lock();
    return current && current->vault_is_open();
  };
  // A relay named in another device's record is reached only at an address
  // the private-address rule allows, unless the user allows private ones.
  auto network = options.network;
  network.foreign_relay_allowed = [weak = std::weak_ptr<AppState>(state)](const vorn::chat::p2p::SocketAddr& at) {
    const auto current = weak.lock();
    if (current && current->profile_settings().allow_private) return true;
    core::profile::IpAddr ip;
    if (at.is_v6()) {
      ip = at.ip_bytes();
    } else {
      ip = std::array<std::uint8_t, 4>{at.ip_bytes()[0], at.ip_bytes()[1], at.ip_bytes()[2], at.ip_bytes()[3]};
    }
    return !core::profile::is_private_for_others(ip);
  };
  auto started = vorn::chat::Chat::start(key, std::move(network), std::move(config));
  if (!started) {
    const std::string reason = started.error().display();
    VORN_LOG_ERROR(LOG_TARGET, "peer-to-peer networking did not start err={}", reason);
    state->install_chat_failure(reason);
    return;
  }

  auto endpoint = std::make_shared<vorn::chat::Chat>(std::move(started->chat));
  state->install_chat(endpoint, endpoint->endpoint_id());
  emit(app, events::CHAT_READY);
  announce(steps, *state);

  // Exiting already: the endpoint is closed, and what waits in the channel
  // is left unanswered for its senders to keep.
  if (state->ending()) return;
  // The task uses the state by reference: the state keeps it and ends it
  // before anything of the state goes.
  try {
    state->keep_task(runtime::TaskThread(
        "vorn-chat-in", [&target = *state, app, receive = steps.receive_envelope,
                         inbox = std::make_shared<Inbox>(std::move(started->inbox))](std::stop_token task_stop) {
          receive_incoming(std::move(task_stop), target, app, receive, std::move(*inbox));
        }));
  } catch (const std::system_error& failure) {
    // Without it nothing is taken; the inbox goes, and every sender hears
    // "busy" and falls back to a mailbox.
    VORN_LOG_ERROR(LOG_TARGET, "cannot take incoming envelopes err={}", failure.what());
  }
}

}  // namespace vorn::app
