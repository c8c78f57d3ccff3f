#pragma once

// Chat between users of one process, as the application runs it: one chain
// of the fake node with a wallet per user (alice, bob and carol, each holding
// the name of the same text with a signing and an encryption key), the real
// hub server on 127.0.0.1 as mailbox, endpoint directory and resolver (its
// own wallet checks the signatures, so the users' call logs hold only their
// own calls), and per user an application state in a folder of its own with
// an in-memory keychain, whose settings point at its node, take the hub as
// its only hub and as its hosted resolver, and allow private addresses
// (loopback is one). Each user's chat endpoint is started as the
// application starts it (start_chat), bound to 127.0.0.1 only, with the
// chat service's announce step; the hub has no relay and the endpoints none,
// so records carry direct addresses alone.
//
// An endpoint's receive step is the application's own (the chat service's
// receive_envelope) unless `receive_with` replaces it; every envelope that
// reaches the step is recorded first (`received`).
//
// Nothing here uses a test framework: a set-up that fails prints why and
// aborts, so benchmarks use the fixture as tests do.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/runtime/chat_start.hpp"
#include "app/runtime/events.hpp"
#include "app/secrets/keychain.hpp"
#include "app/secrets/vault.hpp"
#include "app/state/state.hpp"
#include "core/profile/publication.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/running_hub.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/json.hpp"

namespace vorn::testing {

// A refusal as the front end gets it: the command error's kind, message and data.
struct Refusal {
  std::string kind;
  std::string message;
  std::optional<util::json::OrderedJson> data = std::nullopt;
  bool operator==(const Refusal&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal);

// An event as a front end saw it.
struct SeenEvent {
  std::string name;
  std::string payload;  // compact JSON
  bool operator==(const SeenEvent&) const = default;
};

class ChatUser {
 public:
  // The name registered (with both keys) in a fresh seeded wallet on `chain`,
  // and a state whose settings point at that wallet's node and at `hub_url`.
  ChatUser(std::string name, const std::shared_ptr<FakeChain>& chain, const std::string& hub_url);
  // Another device of `first`'s user: the same name, wallet and node, and a
  // state of its own (folder, keychain, chat keys and endpoint) with the
  // same settings.
  ChatUser(ChatUser& first, const std::string& hub_url);
  ~ChatUser();
  ChatUser(const ChatUser&) = delete;
  ChatUser& operator=(const ChatUser&) = delete;

  const std::string& name() const { return name_; }
  FakeNode& node() { return *node_; }
  const RegisteredName& registered() const { return registered_; }

  app::AppState& state() { return *state_; }
  const std::shared_ptr<app::AppState>& shared_state() const { return state_; }
  const std::shared_ptr<app::secrets::MemoryKeychain>& keychain() const { return keychain_; }
  std::filesystem::path config_dir() const { return dir_.path() / "config"; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path data_file(std::string_view file) const { return data_dir() / file; }

  // Every command, on this user's state.
  app::Dispatcher& dispatcher() { return *dispatcher_; }
  // Invokes a command with its arguments; the reply as the front end gets it.
  app::Reply invoke(std::string_view command, const util::json::OrderedJson& args = util::json::OrderedJson::object());
  // Invokes a command that must be refused; its refusal. A reply that was not
  // refused has the kind "(not refused)", one that is no command error
  // "(none)", each with the reply's body as message.
  Refusal refused(std::string_view command, const util::json::OrderedJson& args);

  // ---- the chat endpoint ----------------------------------------------------------

  // Starts the endpoint through start_chat (it announces itself to the hub
  // and starts its receiver); returns once started or failed.
  void start_endpoint();
  // Takes the endpoint out of the state and closes it: the state has no
  // running endpoint until the next start.
  void stop_endpoint();
  // The id of the running endpoint; empty when none runs.
  std::string endpoint_id() const;

  // Applies from the next start_endpoint on.
  void set_packet_hook(vorn::chat::p2p::PacketHook hook) { packet_hook_ = std::move(hook); }

  // Replaces the receive step (the application's by default); applies to
  // the envelopes that arrive from then on. An empty step puts the
  // application's back.
  void receive_with(app::ChatSteps::ReceiveStep step);
  // Every envelope that reached the receive step, in order of arrival.
  std::vector<vorn::chat::Incoming> received() const;
  // What the receive step made of each of them, in the same order.
  std::vector<app::ReceiveOutcome> outcomes() const;

  // ---- the state ------------------------------------------------------------------

  // Drops the vault key and what it guards from memory, as the app lock
  // does; unlock puts that key back.
  void lock();
  void unlock();
  // Ends this state (its endpoint and tasks) and builds the state anew from
  // its folder and keychain, as a restart of the application would; the
  // endpoint is started again when it ran before. With `vault` the state
  // gets that vault instead of the keychain's (a keyless one: a keychain
  // that could not be used, so nothing is stored for the session).
  void reload(std::optional<app::vault::Vault> vault = std::nullopt);

  // The events the state's background work sent, in order.
  std::vector<SeenEvent> events() const;
  void clear_events();

 private:
  void build_state(std::optional<app::vault::Vault> vault = std::nullopt);
  void configure();
  void end_state();
  app::ReceiveOutcome receive(app::AppState& state, const vorn::chat::Incoming& incoming, std::string_view source);

  std::string name_;
  std::string hub_url_;
  std::shared_ptr<FakeNode> node_;
  RegisteredName registered_;
  app::testing::TempDir dir_;
  std::shared_ptr<app::secrets::MemoryKeychain> keychain_ = std::make_shared<app::secrets::MemoryKeychain>();
  app::EventBus bus_;
  app::EventBus::Subscription subscription_;

  mutable std::mutex mu_;  // guards the four below
  std::vector<SeenEvent> events_;
  std::vector<vorn::chat::Incoming> received_;
  std::vector<app::ReceiveOutcome> outcomes_;
  app::ChatSteps::ReceiveStep receive_step_;

  vorn::chat::p2p::PacketHook packet_hook_;
  std::optional<app::vault::VaultKey> held_key_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

struct ChatFixtureOptions {
  // Announced by the hub (it relays nothing).
  std::optional<std::string> relay_url;
  // Start every user's endpoint at set-up.
  bool start_endpoints = true;
  // Every user's endpoint sees its datagrams through this (relay tests
  // block direct paths with it).
  vorn::chat::p2p::PacketHook packet_hook;
  // The hub runs as this program of its own (vorn-hub, with private
  // addresses allowed), which a test may stop and continue with signals;
  // hub() is then not to be used (hub_url() and hub_process() are).
  std::optional<std::filesystem::path> hub_program;
};

class ChatFixture {
 public:
  explicit ChatFixture(ChatFixtureOptions options = {});
  ~ChatFixture();
  ChatFixture(const ChatFixture&) = delete;
  ChatFixture& operator=(const ChatFixture&) = delete;

  FakeChain& chain() { return *chain_; }
  RunningHub& hub() { return *hub_; }
  // "http://127.0.0.1:PORT", wherever the hub runs.
  const std::string& hub_url() const { return hub_url_; }
  // The hub's program, with hub_process.
  ChildProcess& hub_process() { return *hub_process_; }
  // The wallet the hub checks signatures with.
  FakeNode& hub_node() { return hub_node_; }
  // A hub on 127.0.0.1 that answers what a test scripts.
  ScriptedHttpServer& bad_hub() { return bad_hub_; }

  ChatUser& alice() { return *alice_; }
  ChatUser& bob() { return *bob_; }
  ChatUser& carol() { return *carol_; }
  // A further device of `user` (ChatUser's second constructor), its
  // endpoint started as the fixture's options say; kept until the fixture
  // ends, and told of mined blocks like the users.
  ChatUser& add_device(ChatUser& user);

  // Publishes the user's endpoint under their name (chat_publish_endpoint's
  // body), then mines the block that commits the profile and lets the
  // identity jobs take note. The job, or the command's failure (then
  // nothing is mined).
  app::CommandResult<core::profile::ProfilePublish> publish_endpoint(ChatUser& user, bool only_this_device = false);
  // The same without mining: the publication waits in the mempool.
  app::CommandResult<core::profile::ProfilePublish> publish_endpoint_unmined(ChatUser& user,
                                                                             bool only_this_device = false);
  // Mines what waits and lets every user's identity jobs take note.
  void mine();

 private:
  std::shared_ptr<FakeChain> chain_ = std::make_shared<FakeChain>();
  FakeNode hub_node_{chain_};
  std::unique_ptr<RunningHub> hub_;
  ScratchDir hub_dir_{"vorn-hub-"};
  std::unique_ptr<ChildProcess> hub_process_;
  std::string hub_url_;
  ScriptedHttpServer bad_hub_;
  std::unique_ptr<ChatUser> alice_, bob_, carol_;
  std::vector<std::unique_ptr<ChatUser>> devices_;
  bool start_endpoints_ = true;
  vorn::chat::p2p::PacketHook packet_hook_;
};

// A JSON-RPC reply to the request, with its id: `member` under `key`
// ("result" or "error").
inline std::string rpc_reply(const HttpRequest& request, const util::json::Json& member, std::string_view key) {
  const auto parsed = util::json::parse_strict(request.body);
  util::json::Json reply = {{"jsonrpc", "2.0"}, {"id", parsed ? parsed->value("id", util::json::Json()) : util::json::Json()}};
  reply[std::string(key)] = member;
  return reply.dump();
}

}  // namespace vorn::testing
