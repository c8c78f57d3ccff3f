#pragma once

// The peer-to-peer endpoint inside the application: its start, once, at the
// end of the keychain bootstrap, and the receiver task that hands every
// envelope it receives to the chat service.
//
// start_chat, in this order:
//   1. While the vault is closed (an app lock is set) there is nowhere to
//      keep the endpoint's key, so "no place to store the chat key" is
//      installed and the start waits for the first unlock.
//   2. The key from chat-key.vault (AppState::chat_secret_key makes and
//      stores one on first use); without one, "no place to store the chat
//      key" is installed and nothing else happens.
//   3. The endpoint is bound with it. A failure is logged and its text
//      installed; nothing else happens.
//   4. The endpoint is installed, "chat-ready" is sent, and the chat
//      service's announcement to the user's hubs is awaited.
//   5. The receiver task starts.
//
// The endpoint takes envelopes only while they can be stored: the vault is
// open, the app unlocked and the chat service's receive step present;
// otherwise senders hear "busy". A sender hears "ok" only once the receive
// step kept the envelope (or has rightly done with it for good), so what the
// receiver never got to, at exit for instance, was never acknowledged and
// its sender falls back to a mailbox.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/runtime/lifecycle.hpp"
#include "chat/chat.hpp"
#include "chat/inbox.hpp"
#include "chat/p2p/options.hpp"

namespace vorn::app {

class AppState;

// Installed as the reason when the endpoint has no key to run with.
inline constexpr std::string_view NO_CHAT_KEY_STORE = "no place to store the chat key";

// What the chat service made of one received envelope.
struct ReceiveOutcome {
  enum class Kind {
    stored,       // a message was added to the conversation `name`
    duplicate,    // that message is already held
    dropped,      // refused by a rule (a blocked name, an unpaid stranger)
    unreadable,   // it can never be read here
    retry_later,  // it could not be stored now: its sender must keep it
    unpaid,       // refused by the price for strangers: its sender may pay
    no_session,   // no key here opens it: its sender may seal it anew
  };

  Kind kind = Kind::retry_later;
  std::string name;  // the conversation, for `stored`

  static ReceiveOutcome stored(std::string name) { return {Kind::stored, std::move(name)}; }
  static ReceiveOutcome of(Kind kind) { return {kind, {}}; }

  // Whether the sender may forget the envelope: everything but retry_later
  // and no_session.
  bool done_with() const { return kind != Kind::retry_later && kind != Kind::no_session; }

  bool operator==(const ReceiveOutcome&) const = default;
};

// The chat service's steps the endpoint uses.
struct ChatSteps {
  using ReceiveStep =
      std::function<ReceiveOutcome(AppState& state, const vorn::chat::Incoming& incoming, std::string_view source)>;
  using AnnounceStep = std::function<std::size_t(AppState& state)>;

  // Opens, judges, filters and stores one envelope. `source` names where it
  // came from: the sending device's endpoint id for a direct delivery.
  // Empty: the endpoint takes no envelopes.
  ReceiveStep receive_envelope;
  // Publishes the endpoint's signed record to the user's hubs; gives how
  // many took it. Empty: nothing is announced.
  AnnounceStep announce_endpoint;
};

// How the endpoint binds and how long a sender waits for its answer. The
// defaults are the application's; tests bind loopback and wait less.
struct ChatStartOptions {
  vorn::chat::p2p::Options network{};
  std::chrono::milliseconds answer_wait = vorn::chat::ChatConfig{}.answer_wait;
};

// Starts the endpoint as described above, on the calling thread (the
// keychain bootstrap's), and returns once the receiver task runs or the
// start has ended without an endpoint. A stop request ends the wait for the
// unlock. The receiver task is kept by the state (AppState::keep_task) and
// ends with its other tasks.
void start_chat(std::stop_token stop, const std::shared_ptr<AppState>& state, const AppHandle& app,
                const ChatSteps& steps, const ChatStartOptions& options = {});

}  // namespace vorn::app
