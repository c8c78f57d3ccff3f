/*
 * Sets up chat users in one process, each with a wallet node, an application state and a
 * dispatcher, around one hub. The fixture brings up the hub first, because its URL goes into each
 * user's saved settings, then creates the users and, if asked, starts their endpoints. Envelopes
 * reaching an endpoint pass through ChatUser::receive, which records them and hands them to the
 * application's step or a test's own. Events and envelopes are kept under one mutex per user, as
 * they may arrive on other threads. Blocks mined through the fixture also advance the identity
 * jobs of the users and added devices.
 */
#include "tests/support/chat_fixture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/commands/all.hpp"
#include "app/commands/chat.hpp"
#include "app/commands/name_jobs.hpp"
#include "app/secrets/node_secret.hpp"
#include "bitnames-rpc/config.hpp"
#include "chat/p2p/options.hpp"

namespace vorn::testing {

namespace {

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "the chat fixture cannot be set up: %s\n", what.c_str());
  std::abort();
}

void require(const app::CommandResult<void>& done, std::string_view what) {
  if (!done) give_up(std::string(what) + ": " + done.error().message);
}

// Loopback only, with bounds short enough that a peer that is gone is given
// up on soon.
app::ChatStartOptions loopback_start() {
  // Port 0 lets the system pick a free port, so the endpoints of several users can run side by
  // side in one process.
  app::ChatStartOptions options;
  options.network.bind = {vorn::chat::p2p::SocketAddr::v4({127, 0, 0, 1}, 0)};
  options.network.limits.handshake = std::chrono::milliseconds(3000);
  options.network.limits.per_direct_address = std::chrono::milliseconds(1500);
  options.network.limits.idle = std::chrono::milliseconds(3000);
  options.network.limits.linger = std::chrono::milliseconds(2000);
  options.answer_wait = std::chrono::seconds(10);
  return options;
}

}  // namespace

// ---- ChatUser ---------------------------------------------------------------------------

ChatUser::ChatUser(std::string name, const std::shared_ptr<FakeChain>& chain, const std::string& hub_url)
    : name_(std::move(name)), hub_url_(hub_url), node_(std::make_shared<FakeNode>(chain)) {
  // The wallet needs its seed before a name can be registered in it.
  if (auto seeded = node_->seed_new_phrase(); !seeded) give_up("seeding: " + seeded.error().message);
  auto registered = node_->register_name(name_);
  if (!registered) give_up("registering " + name_ + ": " + registered.error().message);
  registered_ = std::move(*registered);
  configure();
}

// Shares the first device's node and copies its registration, so nothing is seeded or registered
// again. The folder, keychain and event bus are new members, which makes the two states
// independent.
ChatUser::ChatUser(ChatUser& first, const std::string& hub_url)
    : name_(first.name_), hub_url_(hub_url), node_(first.node_), registered_(first.registered_) {
  configure();
}

void ChatUser::configure() {
  // Subscribed before the state exists, so no event sent over the bus is missed.
  subscription_ = bus_.subscribe([this](std::string_view event, const std::string& payload) {
    const std::lock_guard lock(mu_);
    events_.push_back(SeenEvent{std::string(event), payload});
  });
  build_state();

  app::settings::NodeSettings node;
  node.url = node_->url();
  // Settings are saved through the state, so they land in this user's folder and a later reload,
  // which does not call configure again, finds them there.
  require(state_->save_node_settings(node, std::nullopt), "the node settings");
  app::settings::ProfileSettings profiles;
  profiles.resolver_url = hub_url_;
  profiles.allow_private = true;
  require(state_->save_profile_settings(profiles), "the profile settings");
  app::settings::ChatSettings chat;
  chat.hubs = {hub_url_};
  require(state_->save_chat_settings(chat), "the chat settings");
}

// The subscription goes first, so events sent while the state winds down are no longer recorded.
ChatUser::~ChatUser() {
  subscription_.reset();
  end_state();
}

void ChatUser::build_state(std::optional<app::vault::Vault> vault) {
  if (vault) {
    state_ = app::AppState::create(config_dir(), data_dir(), app::secrets::SecretStore::open(keychain_),
                                   std::move(*vault), keychain_);
  } else {
    // As start-up builds it: loaded, then the keychain bootstrap's step
    // (which reads contacts.vault and chat.vault).
    state_ = app::AppState::load(config_dir(), data_dir(), keychain_);
    state_->install_keychain(state_->open_keychain());
  }
  // Rebuilt with each state, because its command context holds a pointer to that state.
  dispatcher_ = std::make_unique<app::Dispatcher>(app::commands::all(), app::CommandContext{state_}, 4);
}

// Takes things down in the reverse order of build_state: the dispatcher, then the state's tasks,
// then this user's hold on the state. A test that copied shared_state() keeps the old object alive
// beyond this.
void ChatUser::end_state() {
  dispatcher_.reset();
  if (state_) state_->end_tasks();
  state_.reset();
}

app::Reply ChatUser::invoke(std::string_view command, const util::json::OrderedJson& args) {
  return dispatcher_->invoke_sync(command, args.dump());
}

Refusal ChatUser::refused(std::string_view command, const util::json::OrderedJson& args) {
  const app::Reply reply = invoke(command, args);
  if (reply.outcome != app::Reply::Outcome::rejected) return {"(not refused)", reply.body, std::nullopt};
  const auto parsed = util::json::parse_strict_ordered(reply.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("kind")) return {"(none)", reply.body, std::nullopt};
  // A missing message becomes an empty string. Data stays nullopt when the key is absent, so a
  // refusal with "data": null differs from one without data.
  Refusal out{parsed->at("kind").get<std::string>(), parsed->value("message", std::string()), std::nullopt};
  if (parsed->contains("data")) out.data = parsed->at("data");
  return out;
}

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) {
  return out << refusal.kind << ": " << refusal.message << (refusal.data ? " " + refusal.data->dump() : "");
}

void ChatUser::start_endpoint() {
  app::ChatSteps steps;
  // The step captures this user, so the endpoint must end before the user does; end_state in the
  // destructor sees to that.
  steps.receive_envelope = [this](app::AppState& state, const vorn::chat::Incoming& incoming,
                                  std::string_view source) { return receive(state, incoming, source); };
  steps.announce_endpoint = [](app::AppState& state) { return app::commands::chat::announce_endpoint(state); };
  app::AppHandle handle;
  handle.events = &bus_;
  auto options = loopback_start();
  options.network.packet_hook = packet_hook_;
  app::start_chat({}, state_, handle, steps, options);
}

void ChatUser::stop_endpoint() {
  // The local handle keeps the endpoint alive while the state lets go of it. Clearing the state
  // before closing means that nobody can fetch a closing endpoint from it. With none running,
  // nothing is closed.
  const app::ChatHandle running = state_->chat();
  state_->install_chat(nullptr, {});
  if (running) running->close();
}

std::string ChatUser::endpoint_id() const {
  const app::ChatHandle running = state_->chat();
  return running ? running->endpoint_id() : std::string();
}

void ChatUser::receive_with(app::ChatSteps::ReceiveStep step) {
  const std::lock_guard lock(mu_);
  receive_step_ = std::move(step);
}

// Records the envelope before the step and the outcome after it, so while a step runs received()
// is one entry ahead of outcomes(). A test waiting for a result should therefore watch outcomes().
// The step is copied under the lock but called without it: it may call received(), events() or
// receive_with() itself, which would deadlock on mu_ if the lock were still held.
app::ReceiveOutcome ChatUser::receive(app::AppState& state, const vorn::chat::Incoming& incoming,
                                      std::string_view source) {
  app::ChatSteps::ReceiveStep step;
  {
    const std::lock_guard lock(mu_);
    step = receive_step_;
    received_.push_back(incoming);
  }
  const app::ReceiveOutcome outcome =
      step ? step(state, incoming, source) : app::commands::chat::receive_envelope(state, incoming, source);
  const std::lock_guard lock(mu_);
  outcomes_.push_back(outcome);
  return outcome;
}

std::vector<app::ReceiveOutcome> ChatUser::outcomes() const {
  const std::lock_guard lock(mu_);
  return outcomes_;
}

std::vector<vorn::chat::Incoming> ChatUser::received() const {
  const std::lock_guard lock(mu_);
  return received_;
}

void ChatUser::lock() {
  // The key is copied out before the state drops it. When the state has none to give, the key
  // saved by an earlier lock() stays.
  if (auto key = state_->vault_key()) held_key_ = std::move(*key);
  state_->lock();
}

void ChatUser::unlock() {
  if (!held_key_) give_up("unlocking " + name_ + ": it was not locked by the fixture");
  // The held key is copied, not used up, so it also serves after a reload.
  state_->unlock_with(*held_key_);
}

void ChatUser::reload(std::optional<app::vault::Vault> vault) {
  // Read before end_state, which resets state_. The folder, keychain and recorded events are
  // members of the user and outlive the rebuild.
  const bool running = static_cast<bool>(state_->chat());
  end_state();
  build_state(std::move(vault));
  if (running) start_endpoint();
}

std::vector<SeenEvent> ChatUser::events() const {
  const std::lock_guard lock(mu_);
  return events_;
}

void ChatUser::clear_events() {
  const std::lock_guard lock(mu_);
  events_.clear();
}

// ---- ChatFixture ------------------------------------------------------------------------

ChatFixture::ChatFixture(ChatFixtureOptions options) {
  auto node = bitnames::ClientConfig::create(hub_node_.url());
  if (!node) give_up("the hub's node: " + node.error().display());
  if (options.hub_program) {
    // Port 0 makes the hub choose its own port, which is why its first output line has to be read
    // below.
    hub_process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {options.hub_program->string(), "--data-dir", (hub_dir_.path() / "hub").string(), "--node-url",
                 hub_node_.url(), "--bind", "127.0.0.1", "--port", "0", "--allow-private"},
        .env = {{"VORN_HUB_NODE_AUTH", std::nullopt}},
        .cwd = {},
        .stderr_file = hub_dir_.path() / "stderr",
        .pass_fds = {}});
    const auto first = hub_process_->read_line();
    if (!first) give_up("vorn-hub printed no address: " + hub_process_->stderr_text());
    // Trailing slashes are cut so that both kinds of hub give the same form: a line ending in
    // ":4312/" becomes one ending in ":4312".
    hub_url_ = *first;
    while (!hub_url_.empty() && hub_url_.back() == '/') hub_url_.pop_back();
  } else {
    RunningHubOptions hub;
    hub.relay_url = std::move(options.relay_url);
    hub_ = std::make_unique<RunningHub>(std::move(*node), std::move(hub));
    hub_url_ = hub_->url();
  }

  alice_ = std::make_unique<ChatUser>("alice", chain_, hub_url_);
  bob_ = std::make_unique<ChatUser>("bob", chain_, hub_url_);
  carol_ = std::make_unique<ChatUser>("carol", chain_, hub_url_);
  // Set before the endpoints start, since a hook is only passed on at start_endpoint.
  for (ChatUser* user : {alice_.get(), bob_.get(), carol_.get()}) user->set_packet_hook(options.packet_hook);
  start_endpoints_ = options.start_endpoints;
  packet_hook_ = options.packet_hook;
  if (options.start_endpoints) {
    for (ChatUser* user : {alice_.get(), bob_.get(), carol_.get()}) user->start_endpoint();
  }
}

// Members go in reverse order of declaration: devices and users first, then the hub, and the hub's
// node and the chain last, so users can still reach the hub while they shut down.
ChatFixture::~ChatFixture() = default;

ChatUser& ChatFixture::add_device(ChatUser& user) {
  auto device = std::make_unique<ChatUser>(user, hub_url_);
  device->set_packet_hook(packet_hook_);
  if (start_endpoints_) device->start_endpoint();
  // The vector holds pointers, so references returned earlier stay valid as more devices are
  // added.
  devices_.push_back(std::move(device));
  return *devices_.back();
}

app::CommandResult<core::profile::ProfilePublish> ChatFixture::publish_endpoint_unmined(ChatUser& user,
                                                                                      bool only_this_device) {
  return app::commands::chat::publish_endpoint_for(user.state(), user.name(), only_this_device);
}

app::CommandResult<core::profile::ProfilePublish> ChatFixture::publish_endpoint(ChatUser& user,
                                                                              bool only_this_device) {
  auto job = publish_endpoint_unmined(user, only_this_device);
  if (job) mine();
  return job;
}

void ChatFixture::mine() {
  // The block comes first, so that the jobs advanced below can find it on the chain. Their results
  // are ignored: a job that fails here does not stop the others from advancing.
  chain_->mine_block();
  for (ChatUser* user : {alice_.get(), bob_.get(), carol_.get()}) {
    (void)app::commands::identity::advance_jobs(user->state());
  }
  for (const auto& device : devices_) (void)app::commands::identity::advance_jobs(device->state());
}

}  // namespace vorn::testing
