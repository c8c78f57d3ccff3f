// vorn-soak: every chat message shown as sent arrives exactly once, in
// order, through kills, locks and stops.
//
//   vorn-soak [--seed N] [--messages N] [--kills N] [--locks N] [--stops N]
//             [--pauses N] [--forgets N] [--resets N] [--no-leave]
//             [--restarts N] [--bridge PATH] [--cores] [--keep]
//
// Three real vorn-bridge apps (alice, bob, carol), each on a wallet of its own
// of one fake-bitnames-node chain, with their chat endpoints on loopback,
// and a fourth for a second device of carol's (her wallet, a folder and an
// endpoint of its own, published after her first: her profile lists both,
// and her messages go out from either, drawn from the seed, or from the
// other one while the one drawn is away); a
// real vorn-hub as everyone's resolver and chat hub, and a vorn-relay that
// every app keeps a link to (its home relay, named in its endpoint record), so
// that the relay stays up while the hub is killed. Every app has the app lock set, so an app that
// starts again starts locked. One thread per ordered pair of users sends that
// pair's messages one after another (texts, and now and then a small file),
// while the driver, following a plan drawn from the seed:
//   - kills an app or the hub with SIGKILL and starts it again at once (an
//     app then comes up locked and is unlocked a moment later);
//   - locks an app and unlocks it a moment later;
//   - stops an app for a while (its mail waits at the hub), then starts it;
//   - pauses an app (SIGSTOP) for a few seconds, so that direct sends to it
//     time out and fall back to its relay or its mailbox;
//   - has an app forget its conversation with one of the others, or reset
//     its session with them, while they keep writing;
//   - once, halfway, lets carol's second device leave for good: it is
//     killed and not started again until the checks, and her first device
//     lists itself alone, so that what was left at the hub for the second
//     is asked of its senders again.
// At the end every app is killed and started once more, the mail is
// collected until the hub's mailboxes are empty, and the histories are
// checked:
//   - every message whose chat_send (or chat_send_file) answered as sent is
//     in the receiver's history exactly once (unless the receiver forgot
//     that conversation after the send began: then at most once), with the same id and text (for
//     carol: on exactly one of her devices), and in the history of the
//     sender's device that sent it exactly once (a lock waits for the sends
//     under way to store their copies; a forget may take it);
//   - the receiver holds nothing that was never sent, and no message twice;
//     a message whose send failed may be missing, never doubled;
//   - order: a conversation keeps its messages in the order they arrived
//     (on each device apart).
//     The sender's own copies are in the order it sent them. At the receiver,
//     the messages that came the same way (straight from the sender's
//     device, or through the hub's mailbox, as the sender's stored copy
//     records) are in the order their sender sent them; between the two ways
//     arrival order rules, so a mailbox backlog may come after newer direct
//     messages. (A message its sender left at the hub that arrived before
//     its send ended may have come straight, its answer lost to a kill: it
//     is not held to the hub's order.)
//   - every vault opens again (the last start unlocks each app and reads its
//     history), and the hub's mailboxes are empty;
//   - no program ends by itself (a crash is reported with its signal and
//     its log, and the program is started again so that the run goes on; a
//     SIGKILL that the soak did not send came from outside and is only
//     counted), and no log holds a sanitizer's report or a crash's stack.
// With --restarts N it runs the restart loop instead of the plan's events:
// N times alice's bridge is killed (SIGKILL), started, unlocked, and sends
// three messages at once (two to bob, one to carol), while bob and carol
// send to her throughout; then the same checks. --bridge runs another build
// of vorn-bridge (a sanitizer's) beside this build's other programs;
// --cores lets every program write a core file when it crashes.
// The seed fixes the plan: which messages go from whom to whom, which are
// files, and which event comes after how many sends. It is printed first;
// give it back with --seed to replay a failure. On a failure every fault is
// printed with the seed, the message ids and the side that holds it wrong,
// and the working folder (logs, data) is kept.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/waiting.hpp"

namespace vorn::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::ChildProcess;

const std::filesystem::path BUILD = VORN_BINARY_DIR;
const std::filesystem::path BRIDGE = BUILD / "app" / "vorn-bridge";
// The bridge the apps run: this build's, or the one --bridge names.
std::filesystem::path bridge_program = BRIDGE;
const std::filesystem::path HUB = BUILD / "hub" / "vorn-hub";
const std::filesystem::path RELAY = BUILD / "chat" / "p2p" / "vorn-relay";
const std::filesystem::path NODE = BUILD / "tests" / "support" / "fake-bitnames-node";

constexpr std::string_view TOKEN = "soak-token";
constexpr std::string_view PASSPHRASE = "soak passphrase, long enough";
constexpr std::string_view WAITING_NOTE = "waiting at ";
// Texts the receive side stores in place of a message it could not read.
constexpr std::string_view UNOPENED_TEXT = "This message could not be opened.";
constexpr std::string_view ATTACHMENT_FAILED = "an attached file could not be opened";
// The note of a message its sender sent again when asked for it: it stands
// where it arrived, not where it was first sent.
constexpr std::string_view SENT_AGAIN_NOTE = "Sent again: ";

struct Options {
  std::uint64_t seed = 0;
  std::size_t messages = 500;
  std::size_t kills = 20;
  std::size_t locks = 10;
  std::size_t stops = 0;   // default: kills / 4
  std::size_t pauses = 0;  // default: kills / 4
  std::size_t forgets = 0;  // default: kills / 10
  std::size_t resets = 0;   // default: kills / 10
  bool leave = true;        // carol's second device leaves halfway
  std::size_t restarts = 0;  // the restart loop's cycles, in place of the plan's events
  std::filesystem::path bridge;
  bool cores = false;
  bool keep = false;
};

[[noreturn]] void usage(std::string_view problem) {
  fmt::print(stderr,
             "vorn-soak: {}\nusage: vorn-soak [--seed N] [--messages N] [--kills N] [--locks N] [--stops N] "
             "[--pauses N] [--forgets N] [--resets N] [--no-leave] [--restarts N] [--bridge PATH] [--cores] [--keep]\n",
             problem);
  std::exit(2);
}

std::uint64_t number(std::string_view flag, const char* text) {
  std::uint64_t value = 0;
  const std::string_view view = text;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) usage(fmt::format("{} needs a number", flag));
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  options.seed = std::random_device()();
  bool stops = false, pauses = false, forgets = false, resets = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-leave") {
      options.leave = false;
      continue;
    }
    if (flag == "--keep") {
      options.keep = true;
      continue;
    }
    if (flag == "--cores") {
      options.cores = true;
      continue;
    }
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", flag));
    if (flag == "--bridge") {
      options.bridge = std::filesystem::absolute(argv[++i]);
      continue;
    }
    const std::uint64_t value = number(flag, argv[++i]);
    if (flag == "--seed") {
      options.seed = value;
    } else if (flag == "--messages") {
      options.messages = value;
    } else if (flag == "--kills") {
      options.kills = value;
    } else if (flag == "--locks") {
      options.locks = value;
    } else if (flag == "--stops") {
      options.stops = value;
      stops = true;
    } else if (flag == "--pauses") {
      options.pauses = value;
      pauses = true;
    } else if (flag == "--forgets") {
      options.forgets = value;
      forgets = true;
    } else if (flag == "--resets") {
      options.resets = value;
      resets = true;
    } else if (flag == "--restarts") {
      options.restarts = value;
    } else {
      usage(fmt::format("unknown option {}", flag));
    }
  }
  if (!stops) options.stops = options.kills / 4;
  if (!pauses) options.pauses = options.kills / 4;
  if (!forgets) options.forgets = options.kills / 10;
  if (!resets) options.resets = options.kills / 10;
  return options;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for `done` in small steps; false when `guard` passed first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard,
                std::chrono::milliseconds step = 50ms) {
  const auto until = Clock::now() + guard;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// One command to a bridge. `status` 0: no answer (refused, cut, timed out).
struct Answer {
  int status = 0;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
  bool ok() const { return status == 200; }
  std::string text() const { return status == 0 ? std::string("no answer") : fmt::format("{} {}", status, body); }
};

Answer invoke(int port, const std::string& command, const json& args, std::chrono::seconds wait = 60s) {
  if (port <= 0) return {};
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  client.set_read_timeout(wait);
  client.set_write_timeout(10s);
  auto res = client.Post("/invoke/" + command, {{"Authorization", "Bearer " + std::string(TOKEN)}}, args.dump(),
                         "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

// The "http://127.0.0.1:PORT" a program prints; its port, -1 when none.
int port_in(const std::optional<std::string>& line) {
  if (!line) return -1;
  const auto at = line->find("127.0.0.1:");
  if (at == std::string::npos) return -1;
  int port = -1;
  const char* begin = line->data() + at + 10;
  std::from_chars(begin, line->data() + line->size(), port);
  return port;
}

// ---------------------------------------------------------------------------
// The programs

struct App {
  std::string name;   // the BitName
  std::string label;  // the device: its folder and logs
  std::size_t user = 0;
  std::filesystem::path dir;
  std::string node_url;
  std::unique_ptr<ChildProcess> child;  // the driver's alone
  std::atomic<int> port{-1};
  // Up and unlocked: senders from it wait for this.
  std::atomic<bool> usable{false};
  // Gone for good (until the checks read what it holds), since left_at.
  std::atomic<bool> left{false};
  Clock::time_point left_at{};
  int starts = 0;
  // When it was locked (or down): from the lock, the kill or the stop to
  // the unlock. A send that overlaps one may lose its own stored copy.
  std::mutex windows_mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> locked_windows;
  std::optional<Clock::time_point> locked_since;
  void locked_now() {
    std::lock_guard lock(windows_mutex);
    if (!locked_since) locked_since = Clock::now();
  }
  void unlocked_now() {
    std::lock_guard lock(windows_mutex);
    if (locked_since) locked_windows.emplace_back(*locked_since, Clock::now());
    locked_since.reset();
  }
  bool locked_during(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(windows_mutex);
    if (locked_since && *locked_since <= to) return true;
    return std::any_of(locked_windows.begin(), locked_windows.end(),
                       [&](const auto& w) { return w.first <= to && from <= w.second; });
  }
};

class World {
 public:
  explicit World(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::vector<std::unique_ptr<App>>& apps() { return apps_; }
  const std::string& hub_url() const { return hub_url_; }
  std::filesystem::path hub_dir() const { return root_ / "hub"; }

  void start_node(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {NODE.string(), "--wallets", std::to_string(names.size()), "--auto-mine"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      argv.insert(argv.end(), {"--wallet", std::to_string(i), "--phrase", testing::generate_phrase(), "--fund",
                               "100000000", "--register", names[i]});
    }
    node_ = spawn(argv, "node.log");
    for (const auto& name : names) {
      const auto line = node_->read_line();
      if (port_in(line) <= 0) throw std::runtime_error("the fake node printed no address\n" + node_->stderr_text());
      auto app = std::make_unique<App>();
      app->name = name;
      app->label = name;
      app->user = apps_.size();
      app->dir = root_ / name;
      app->node_url = fmt::format("http://127.0.0.1:{}", port_in(line));
      apps_.push_back(std::move(app));
    }
  }

  // Another device of the user's: the same wallet, a folder of its own.
  void add_device(std::size_t user) {
    auto app = std::make_unique<App>();
    app->name = apps_[user]->name;
    app->label = app->name + "-2";
    app->user = user;
    app->dir = root_ / app->label;
    app->node_url = apps_[user]->node_url;
    apps_.push_back(std::move(app));
  }

  void start_relay() {
    relay_ = spawn({RELAY.string(), "--listen", "127.0.0.1:0"}, "relay.log");
    const auto line = relay_->read_line();
    if (!line || line->empty()) throw std::runtime_error("vorn-relay printed no URL\n" + relay_->stderr_text());
    relay_url_ = *line;
  }

  // The hub keeps its port across restarts: the apps' settings name it.
  void start_hub() {
    std::filesystem::create_directories(hub_dir());
    if (hub_port_ < 0) hub_port_ = testing::free_loopback_port();
    for (int attempt = 0; attempt < 50; ++attempt) {
      hub_ = spawn({HUB.string(), "--data-dir", hub_dir().string(), "--node-url", apps_.front()->node_url, "--bind",
                    "127.0.0.1", "--port", std::to_string(hub_port_), "--allow-private"},
                   fmt::format("hub-{}.log", ++hub_starts_));
      const int port = port_in(hub_->read_line(20s));
      if (port > 0) {
        hub_port_ = port;
        hub_url_ = fmt::format("http://127.0.0.1:{}", port);
        return;
      }
      hub_->wait(5s);
      std::this_thread::sleep_for(100ms);  // the port may not be free again yet
    }
    throw std::runtime_error("vorn-hub would not start again\n" + hub_->stderr_text());
  }

  // A program that ended without being told to: what it ended with (an
  // exit status, or 128 + the signal), and the log it wrote.
  struct Ended {
    std::string who;
    int status;
    std::string log;
  };
  // The apps and the hub that ended by themselves since the last look,
  // started again (an app unlocked) so that the run goes on.
  std::vector<Ended> restart_the_ended() {
    std::vector<Ended> ended;
    if (hub_ && !hub_->running()) {
      ended.push_back({"the hub", hub_->wait(0ms).value_or(-1), fmt::format("hub-{}.log", hub_starts_)});
      start_hub();
    }
    for (auto& app : apps_) {
      if (!app->child || app->child->running() || app->left) continue;
      ended.push_back({app->label + "'s bridge", app->child->wait(0ms).value_or(-1),
                       fmt::format("{}-{}.log", app->label, app->starts)});
      app->usable = false;
      app->locked_now();
      start_app(*app);
      unlock(*app);
    }
    return ended;
  }

  void kill_hub() {
    hub_->signal(SIGKILL);
    hub_->wait(20s);
  }

  void start_app(App& app) {
    const auto config = app.dir / "config";
    if (!std::filesystem::exists(config / "settings.json")) {
      std::filesystem::create_directories(config);
      const json settings = {{"node", {{"url", app.node_url}, {"mainchain_url", ""}}},
                             {"profiles", {{"resolver_url", hub_url_}, {"allow_private", true}}},
                             {"chat", {{"hubs", {hub_url_}}, {"use_mailbox", true}}}};
      std::ofstream(config / "settings.json") << settings.dump();
    }
    app.child = spawn({bridge_program.string(), "--chat-listen", "127.0.0.1:0"},
                      fmt::format("{}-{}.log", app.label, ++app.starts),
                      {{"VORN_DIR", app.dir.string()}, {"VORN_BRIDGE_TOKEN", std::string(TOKEN)}, {"VORN_RELAYS", relay_url_}});
    const int port = port_in(app.child->read_line());
    if (port <= 0) throw std::runtime_error(fmt::format("{}'s bridge printed no address\n{}", app.label, app.child->stderr_text()));
    app.port = port;
  }

  void kill_app(App& app, int signal = SIGKILL) {
    app.usable = false;
    app.locked_now();
    app.child->signal(signal);
    if (!app.child->wait(30s)) {
      app.child->signal(SIGKILL);
      app.child->wait(30s);
    }
    app.port = -1;
  }

  void pause_app(App& app, bool paused) { app.child->signal(paused ? SIGSTOP : SIGCONT); }

  // Unlocks an app that started locked (its keychain bootstrap may still be
  // on its way); true once it reports itself unlocked.
  static bool unlock(App& app) {
    const bool done = eventually(
        [&] {
          const Answer status = invoke(app.port, "lock_status", json::object(), 30s);
          const std::string state = status.ok() ? status.value().value("state", "") : std::string();
          if (state == "unlocked" || state == "off") return true;
          if (status.ok() && status.value().value("state", "") == "locked") {
            (void)invoke(app.port, "unlock", {{"passphrase", PASSPHRASE}}, 60s);
          }
          return false;
        },
        180s, 100ms);
    app.usable = done;
    if (done) app.unlocked_now();
    return done;
  }

  // The end of an app's log, for a failure's text.
  std::string logs_of(const App& app) const {
    const std::string text = app.child ? app.child->stderr_text() : std::string();
    return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text;
  }

 private:
  std::unique_ptr<ChildProcess> spawn(std::vector<std::string> argv, const std::string& log,
                                      testing::EnvChanges env = {}) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = std::move(argv), .env = std::move(env), .cwd = root_, .stderr_file = root_ / "logs" / log, .pass_fds = {}});
  }

  std::filesystem::path root_;
  std::unique_ptr<ChildProcess> node_, relay_, hub_;
  std::vector<std::unique_ptr<App>> apps_;
  std::string relay_url_;
  std::string hub_url_;
  int hub_port_ = -1;
  int hub_starts_ = 0;
};

// ---------------------------------------------------------------------------
// The plan and what happened

enum class Outcome { planned, sent, refused, unknown };

struct Message {
  std::size_t from = 0, to = 0;
  std::size_t seq = 0;  // within its pair, in sending order
  bool file = false;
  std::string text;     // the text, or the file's name
  std::string content;  // a file's bytes
  std::size_t burst = 0;  // not 0: sent at the same time as the others of its burst
  Outcome outcome = Outcome::planned;
  std::size_t device = 0;  // which of the sender's devices sends it
  std::string id;      // as the sender stored it
  bool mailbox = false;  // the sender's copy says it waits at a hub
  std::string failure;
  Clock::time_point started, ended;
  std::uint64_t ended_ms = 0;  // the wall clock, as the apps stamp arrivals
};

enum class EventKind { kill_app, kill_hub, lock, stop, pause, forget, reset, leave };

struct Event {
  EventKind kind;
  std::size_t target = 0;       // the app
  std::size_t peer = 0;         // forget, reset: the user whose conversation it is
  std::size_t after_sends = 0;  // runs once this many sends have ended
  std::chrono::milliseconds delay{0}, hold{0};
};

std::string kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::kill_app: return "kill";
    case EventKind::kill_hub: return "kill the hub";
    case EventKind::lock: return "lock";
    case EventKind::stop: return "stop";
    case EventKind::pause: return "pause";
    case EventKind::forget: return "forget";
    case EventKind::reset: return "reset";
    case EventKind::leave: return "leave for good:";
  }
  return "?";
}

struct Plan {
  std::vector<Message> messages;  // pair by pair, each pair in sending order
  std::vector<Event> events;      // by after_sends
};

constexpr std::size_t USERS = 3;
const std::vector<std::string> NAMES = {"alice", "bob", "carol"};
// Carol has a second device; the apps are the users' first devices in
// order, then that one.
constexpr std::size_t TWO_DEVICES = 2;
constexpr std::size_t APPS = USERS + 1;

Plan make_plan(const Options& options) {
  std::mt19937_64 rng(options.seed);
  const auto below = [&](std::uint64_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  Plan plan;
  std::size_t seqs[USERS][USERS] = {};
  for (std::size_t i = 0; i < options.messages; ++i) {
    Message m;
    m.from = below(USERS);
    m.to = (m.from + 1 + below(USERS - 1)) % USERS;
    m.seq = seqs[m.from][m.to]++;
    m.file = below(10) == 0;
    if (m.file) {
      m.text = fmt::format("soak-{}-{}-{}-{}.txt", options.seed, NAMES[m.from], NAMES[m.to], m.seq);
      const std::size_t size = 64 + below(4000);
      for (std::size_t b = 0; b < size; ++b) m.content.push_back(static_cast<char>('a' + below(26)));
    } else {
      static const char* WORDS[] = {"ferry", "lantern", "quartz", "meadow", "signal", "copper", "orbit", "thistle"};
      m.text = fmt::format("{} to {} #{}:", NAMES[m.from], NAMES[m.to], m.seq);
      for (std::size_t w = 0, words = 1 + below(12); w < words; ++w) m.text += std::string(" ") + WORDS[below(8)];
    }
    if (m.from == TWO_DEVICES) m.device = below(2);
    plan.messages.push_back(std::move(m));
  }
  std::stable_sort(plan.messages.begin(), plan.messages.end(),
                   [](const Message& a, const Message& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });

  const auto add = [&](EventKind kind, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Event e{kind};
      e.target = below(APPS);
      // Spread over the sending, a little past its start and before its end.
      const std::size_t span = std::max<std::size_t>(1, options.messages * 9 / 10);
      e.after_sends = options.messages / 20 + below(span);
      e.delay = std::chrono::milliseconds(below(300));
      e.hold = std::chrono::milliseconds(kind == EventKind::pause ? 1000 + below(3000)
                                         : kind == EventKind::stop ? 500 + below(2000)
                                                                   : below(1000));
      plan.events.push_back(e);
    }
  };
  // One kill in five is the hub's.
  std::size_t hub_kills = 0;
  for (std::size_t i = 0; i < options.kills; ++i) hub_kills += below(5) == 0;
  add(EventKind::kill_app, options.kills - hub_kills);
  add(EventKind::kill_hub, hub_kills);
  add(EventKind::lock, options.locks);
  add(EventKind::stop, options.stops);
  add(EventKind::pause, options.pauses);
  const std::size_t before_new = plan.events.size();
  add(EventKind::forget, options.forgets);
  add(EventKind::reset, options.resets);
  for (std::size_t i = before_new; i < plan.events.size(); ++i) {
    Event& e = plan.events[i];
    const std::size_t user = e.target < USERS ? e.target : TWO_DEVICES;
    e.peer = (user + 1 + below(USERS - 1)) % USERS;
  }
  if (options.leave) {
    // Carol's second device, halfway through the sending.
    Event e{EventKind::leave};
    e.target = USERS;
    e.after_sends = options.messages / 2;
    plan.events.push_back(e);
  }
  std::stable_sort(plan.events.begin(), plan.events.end(),
                   [](const Event& a, const Event& b) { return a.after_sends < b.after_sends; });
  return plan;
}

// The restart loop's plan: three messages of alice's for each cycle (two to
// bob, one to carol, a burst sent at once), and for bob and carol each
// enough messages to alice to send throughout.
Plan make_restart_plan(const Options& options) {
  Plan plan;
  std::size_t seqs[USERS][USERS] = {};
  const auto add = [&](std::size_t from, std::size_t to, std::size_t burst) {
    Message m;
    m.from = from;
    m.to = to;
    m.seq = seqs[from][to]++;
    m.burst = burst;
    m.text = fmt::format("{} to {} #{}: seed {}{}", NAMES[from], NAMES[to], m.seq, options.seed,
                         burst ? fmt::format(", burst {}", burst) : std::string());
    plan.messages.push_back(std::move(m));
  };
  for (std::size_t cycle = 1; cycle <= options.restarts; ++cycle) {
    add(0, 1, cycle);
    add(0, 2, cycle);
    add(0, 1, cycle);
  }
  for (std::size_t n = 0; n < options.restarts * 4 + 20; ++n) {
    add(1, 0, 0);
    add(2, 0, 0);
  }
  std::stable_sort(plan.messages.begin(), plan.messages.end(),
                   [](const Message& a, const Message& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
  return plan;
}

// What a log must never hold: a sanitizer's report, or the stack a crash
// left.
constexpr std::array<std::string_view, 5> CRASH_MARKS = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                                         "ERROR: LeakSanitizer", "runtime error:", "vorn: fatal "};

// ---------------------------------------------------------------------------
// The run

class Soak {
 public:
  Soak(Options options, World& world)
      : options_(options), world_(world), plan_(options.restarts > 0 ? make_restart_plan(options) : make_plan(options)) {}

  int run();

 private:
  void set_up();
  void publish(std::size_t first, std::size_t end);
  void send_pair(std::size_t from, std::size_t to);
  void send(Message& m);
  void drive();
  void restart_loop();
  std::vector<std::string> crash_marks();
  void run_event(const Event& e);
  void restart(App& app, bool kill);
  void note_the_ended();
  bool drain(double& drain_seconds);
  std::vector<std::string> check();
  json conversation(App& app, const std::string& peer, std::vector<std::string>& faults);

  App& app(std::size_t i) { return *world_.apps()[i]; }
  // The user's devices, the first one first.
  std::vector<App*> devices(std::size_t user) {
    std::vector<App*> out;
    for (auto& a : world_.apps()) {
      if (a->user == user) out.push_back(a.get());
    }
    return out;
  }
  App& device(std::size_t user, std::size_t index) { return *devices(user).at(index); }

  Options options_;
  World& world_;
  Plan plan_;
  std::mutex mutex_;
  std::condition_variable progressed_;
  std::size_t ended_sends_ = 0;
  std::size_t started_sends_ = 0;
  // The after_sends of the next event to run (none left: no limit).
  std::size_t next_event_due_ = SIZE_MAX / 2;
  static constexpr std::size_t EVENT_SLACK = 6;
  std::size_t senders_left_ = 0;
  std::atomic<bool> stop_sending_{false};
  std::vector<std::string> crashes_;
  std::size_t outside_kills_ = 0;
  std::map<EventKind, std::size_t> done_;
  // The forgets run: the app, the user whose conversation it forgot, when.
  struct Forgot {
    const App* app;
    std::size_t peer;
    Clock::time_point at;
  };
  std::vector<Forgot> forgot_;
  // Whether `holder` forgot its conversation with `peer` after `since`:
  // what it held of it then may be gone.
  bool forgot_after(const App& holder, std::size_t peer, Clock::time_point since) const {
    return std::any_of(forgot_.begin(), forgot_.end(),
                       [&](const Forgot& f) { return f.app == &holder && f.peer == peer && f.at >= since; });
  }
  // Whether the message may be held by a device of its receiver that left
  // (which is read only for the checks): it was sent before it left.
  bool may_be_on_the_left(const Message& m) {
    for (App* holder : devices(m.to)) {
      if (holder->left && m.started < holder->left_at) return true;
    }
    return false;
  }
  // Whether the message may be missing at its receiver: a device of theirs
  // forgot the sender after the send began.
  bool may_be_forgotten(const Message& m) {
    for (App* holder : devices(m.to)) {
      if (forgot_after(*holder, m.from, m.started)) return true;
    }
    return false;
  }
};

void Soak::set_up() {
  world_.start_node(NAMES);
  world_.add_device(TWO_DEVICES);
  world_.start_relay();
  world_.start_hub();
  for (auto& app : world_.apps()) world_.start_app(*app);
  // The first devices, then the second once the first is listed: it adds
  // itself to the profile as published.
  publish(0, USERS);
  publish(USERS, APPS);
  for (auto& app : world_.apps()) {
    const Answer locked = invoke(app->port, "lock_set", {{"passphrase", PASSPHRASE}});
    if (!locked.ok()) throw std::runtime_error(fmt::format("lock_set for {}: {}", app->label, locked.text()));
    app->usable = true;
  }
}

void Soak::publish(std::size_t first, std::size_t end) {
  for (std::size_t i = first; i < end; ++i) {
    App* app = &this->app(i);
    const auto fail = [&](const std::string& what, const Answer& a) {
      throw std::runtime_error(fmt::format("setting up {}: {}: {}\n{}", app->label, what, a.text(), world_.logs_of(*app)));
    };
    if (const Answer a = invoke(app->port, "label_identity", {{"name", app->name}}); !a.ok()) fail("label_identity", a);
    // The endpoint runs once the keychain has been opened.
    Answer published;
    eventually([&] {
      published = invoke(app->port, "chat_publish_endpoint", {{"name", app->name}, {"onlyThisDevice", false}});
      return published.ok();
    }, 60s, 100ms);
    if (!published.ok()) fail("chat_publish_endpoint", published);
  }
  // Every device published so far stays listed.
  for (std::size_t i = 0; i < end; ++i) {
    App* app = &this->app(i);
    Answer listed;
    eventually([&] {
      listed = invoke(app->port, "chat_endpoint_published", {{"name", app->name}});
      return listed.ok() && listed.body == "true";
    }, 90s, 200ms);
    if (listed.body != "true") {
      throw std::runtime_error(fmt::format("{}'s endpoint was never published: {}\n{}", app->label, listed.text(),
                                           world_.logs_of(*app)));
    }
  }
}

void Soak::send_pair(std::size_t from, std::size_t to) {
  for (Message& m : plan_.messages) {
    if (m.from != from || m.to != to || m.burst != 0) continue;
    // A user with two devices writes from the other one while the one
    // drawn is away.
    if (devices(from).size() > 1 && !device(from, m.device).usable && device(from, 1 - m.device).usable) {
      m.device = 1 - m.device;
    }
    if (device(from, m.device).left) m.device = 0;
    App& sender = device(from, m.device);
    {
      // The plan's events keep pace with the sending: a send waits while an
      // event that was due some sends ago has not run yet.
      std::unique_lock lock(mutex_);
      progressed_.wait_for(lock, 120s, [&] { return next_event_due_ + EVENT_SLACK > started_sends_; });
      ++started_sends_;
    }
    if (stop_sending_) break;
    eventually([&] { return sender.usable.load(); }, 120s, 20ms);
    send(m);
    std::lock_guard lock(mutex_);
    ++ended_sends_;
    progressed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  --senders_left_;
  progressed_.notify_all();
}

void Soak::send(Message& m) {
  const auto files = world_.root() / "files";
  const std::size_t from = m.from, to = m.to;
  App& sender = device(from, m.device);
  {
    m.started = Clock::now();
    Answer answer;
    if (m.file) {
      const auto path = files / m.text;
      std::ofstream(path, std::ios::binary) << m.content;
      answer = invoke(sender.port, "chat_send_file", {{"from", NAMES[from]}, {"to", NAMES[to]}, {"path", path.string()}});
    } else {
      answer = invoke(sender.port, "chat_send", {{"from", NAMES[from]}, {"to", NAMES[to]}, {"text", m.text}});
    }
    m.ended = Clock::now();
    m.ended_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    // A message kept as not confirmed (a hub that did not answer in time)
    // is sent again as the page offers, the same message each time, until
    // a way takes it; one still not confirmed counts as a send whose end
    // is not known.
    for (int again = 0; again < 3 && answer.ok() && answer.value().contains("unconfirmed"); ++again) {
      const json kept = answer.value();
      answer = invoke(sender.port, "chat_send",
                      {{"from", NAMES[from]}, {"to", NAMES[to]}, {"text", kept.value("text", "")},
                       {"again", kept.value("id", "")}});
    }
    if (answer.ok() && answer.value().contains("unconfirmed")) {
      m.outcome = Outcome::unknown;
      m.failure = "not confirmed";
    } else if (answer.ok()) {
      const json sent = answer.value();
      m.outcome = Outcome::sent;
      m.id = sent.value("id", "");
      m.mailbox = sent.contains("note") && sent["note"].get<std::string>().starts_with(WAITING_NOTE);
    } else {
      m.outcome = answer.status == 0 ? Outcome::unknown : Outcome::refused;
      m.failure = answer.text();
    }
  }
}

void Soak::restart_loop() {
  App& alice = app(0);
  std::vector<std::vector<Message*>> bursts(options_.restarts + 1);
  for (Message& m : plan_.messages) {
    if (m.burst != 0) bursts[m.burst].push_back(&m);
  }
  for (std::size_t cycle = 1; cycle <= options_.restarts; ++cycle) {
    note_the_ended();
    world_.kill_app(alice);
    world_.start_app(alice);
    if (!World::unlock(alice)) {
      throw std::runtime_error(fmt::format("alice would not unlock after restart {}\n{}", cycle, world_.logs_of(alice)));
    }
    {
      std::vector<std::jthread> at_once;
      for (Message* m : bursts[cycle]) at_once.emplace_back([this, m] { send(*m); });
    }
    // Her mail task ran while she was locked: now and then she collects
    // what waits for her, as the page would, so that her mailbox never fills.
    if (cycle % 4 == 0) (void)invoke(alice.port, "chat_collect", json::object(), 60s);
    ++done_[EventKind::kill_app];
    if (cycle % 25 == 0) say(fmt::format("  {} restarts", cycle));
  }
  note_the_ended();
}

std::vector<std::string> Soak::crash_marks() {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(world_.root() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path());
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      for (const std::string_view mark : CRASH_MARKS) {
        if (line.find(mark) == std::string::npos) continue;
        found.push_back(fmt::format("seed {}: logs/{} line {}: {}", options_.seed, it->path().filename().string(),
                                    number, line.substr(0, 300)));
        break;
      }
    }
  }
  return found;
}

void Soak::restart(App& target, bool kill) {
  if (kill) world_.kill_app(target);
  world_.start_app(target);
  if (!World::unlock(target)) {
    throw std::runtime_error(fmt::format("{} would not unlock after a start\n{}", target.label, world_.logs_of(target)));
  }
}

void Soak::note_the_ended() {
  for (const auto& ended : world_.restart_the_ended()) {
    const std::string how = ended.status > 128 ? fmt::format("signal {}", ended.status - 128)
                                               : fmt::format("status {}", ended.status);
    // SIGKILL never comes from within: another process (or the kernel's
    // out-of-memory killer) ended it, which is one more kill to survive.
    if (ended.status == 128 + SIGKILL) {
      say(fmt::format("  {} was killed from outside (SIGKILL, not by the soak); see {}", ended.who, ended.log));
      ++outside_kills_;
      continue;
    }
    say(fmt::format("  {} ended by itself ({}); see {}", ended.who, how, ended.log));
    std::lock_guard lock(mutex_);
    crashes_.push_back(fmt::format("seed {}: {} ended by itself with {} (its log: logs/{})", options_.seed, ended.who,
                                   how, ended.log));
  }
}

void Soak::run_event(const Event& e) {
  note_the_ended();
  std::this_thread::sleep_for(e.delay);
  App& target = app(e.target);
  // A device that left has nothing more to do.
  if (target.left) return;
  {
    std::lock_guard lock(mutex_);
    say(fmt::format("  after {} sends: {}{}", ended_sends_, kind_name(e.kind),
                    e.kind == EventKind::kill_hub ? std::string() : " " + target.label));
  }
  switch (e.kind) {
    case EventKind::kill_app:
      world_.kill_app(target);
      world_.start_app(target);
      // It starts locked: what comes meanwhile waits at the hub.
      std::this_thread::sleep_for(e.hold);
      if (!World::unlock(target)) throw std::runtime_error(target.label + " would not unlock after a kill\n" + world_.logs_of(target));
      break;
    case EventKind::kill_hub:
      world_.kill_hub();
      std::this_thread::sleep_for(e.hold / 3);
      world_.start_hub();
      break;
    case EventKind::lock: {
      target.locked_now();
      const Answer locked = invoke(target.port, "lock_now", json::object());
      if (!locked.ok()) throw std::runtime_error(fmt::format("lock_now for {}: {}", target.label, locked.text()));
      target.usable = false;
      target.locked_now();
      std::this_thread::sleep_for(e.hold);
      if (!World::unlock(target)) throw std::runtime_error(target.label + " would not unlock\n" + world_.logs_of(target));
      break;
    }
    case EventKind::stop:
      world_.kill_app(target, SIGTERM);
      std::this_thread::sleep_for(e.hold);
      restart(target, false);
      break;
    case EventKind::pause:
      world_.pause_app(target, true);
      std::this_thread::sleep_for(e.hold);
      world_.pause_app(target, false);
      break;
    case EventKind::forget:
    case EventKind::reset: {
      // As the page would: while the app is usable.
      eventually([&] { return target.usable.load(); }, 120s, 20ms);
      const auto at = Clock::now();
      const std::string command = e.kind == EventKind::forget ? "chat_forget" : "chat_reset_session";
      const Answer done = invoke(target.port, command, {{"name", NAMES[e.peer]}});
      if (!done.ok()) throw std::runtime_error(fmt::format("{} {} for {}: {}", command, NAMES[e.peer], target.label, done.text()));
      if (e.kind == EventKind::forget) {
        std::lock_guard lock(mutex_);
        forgot_.push_back({&target, e.peer, at});
      }
      break;
    }
    case EventKind::leave: {
      target.left_at = Clock::now();
      target.left = true;
      world_.kill_app(target);
      // The device that stays lists itself alone.
      App& stays = device(target.user, 0);
      Answer published;
      eventually([&] {
        if (!stays.usable) return false;
        published = invoke(stays.port, "chat_publish_endpoint", {{"name", stays.name}, {"onlyThisDevice", true}});
        return published.ok();
      }, 120s, 100ms);
      if (!published.ok()) throw std::runtime_error(fmt::format("{} would not list itself alone: {}", stays.label, published.text()));
      break;
    }
  }
  ++done_[e.kind];
}

void Soak::drive() {
  for (std::size_t i = 0; i < plan_.events.size(); ++i) {
    const Event& e = plan_.events[i];
    {
      std::unique_lock lock(mutex_);
      next_event_due_ = e.after_sends;
      progressed_.notify_all();
      progressed_.wait(lock, [&] { return ended_sends_ >= e.after_sends || senders_left_ == 0; });
    }
    run_event(e);
  }
  std::lock_guard lock(mutex_);
  next_event_due_ = SIZE_MAX / 2;
  progressed_.notify_all();
}

// The hub's waiting envelopes: one file each under its mailbox folder.
std::size_t waiting_at_hub(const std::filesystem::path& hub_dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(hub_dir / "mailbox", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".json") ++count;
  }
  return count;
}

json Soak::conversation(App& holder, const std::string& peer, std::vector<std::string>& faults) {
  const Answer a = invoke(holder.port, "chat_open", {{"name", peer}});
  const json value = a.value();
  if (!a.ok() || !value.is_object() || !value.contains("messages")) {
    faults.push_back(fmt::format("{} could not open its conversation with {}: {}", holder.label, peer, a.text()));
    return json::array();
  }
  return value["messages"];
}

// Collects until every message shown as sent is at its receiver and the hub
// holds nothing; false when the guard ran out first.
bool Soak::drain(double& drain_seconds) {
  const auto start = Clock::now();
  const bool drained = eventually(
      [&] {
        note_the_ended();
        for (auto& a : world_.apps()) (void)invoke(a->port, "chat_collect", json::object());
        if (waiting_at_hub(world_.hub_dir()) != 0) return false;
        std::vector<std::string> ignored;
        std::map<std::pair<std::size_t, std::size_t>, std::set<std::string>> held;
        for (std::size_t r = 0; r < USERS; ++r) {
          for (std::size_t s = 0; s < USERS; ++s) {
            if (s == r) continue;
            for (App* holder : devices(r)) {
              for (const json& m : conversation(*holder, NAMES[s], ignored)) held[{s, r}].insert(m.value("id", ""));
            }
          }
        }
        for (const Message& m : plan_.messages) {
          if (m.outcome == Outcome::sent && !held[{m.from, m.to}].contains(m.id) && !may_be_forgotten(m) &&
              !may_be_on_the_left(m)) {
            return false;
          }
        }
        return true;
      },
      150s, 250ms);
  drain_seconds = seconds_since(start);
  return drained;
}

std::vector<std::string> Soak::check() {
  std::vector<std::string> faults;
  const auto seed = options_.seed;
  const std::size_t at_hub = waiting_at_hub(world_.hub_dir());
  if (at_hub != 0) faults.push_back(fmt::format("seed {}: the hub still holds {} envelope(s) in its mailboxes", seed, at_hub));

  for (std::size_t s = 0; s < USERS; ++s) {
    for (std::size_t r = 0; r < USERS; ++r) {
      if (s == r) continue;
      const std::string pair = fmt::format("{} to {}", NAMES[s], NAMES[r]);
      std::vector<const Message*> planned;
      std::map<std::string, const Message*> by_text;
      for (const Message& m : plan_.messages) {
        if (m.from == s && m.to == r) {
          planned.push_back(&m);
          by_text[m.text] = &m;
        }
      }

      // The receiver's side, on each of its devices: a place is the device
      // and the index in its conversation.
      using Place = std::pair<std::size_t, std::size_t>;
      std::map<std::string, std::vector<Place>> at_of_id;  // id -> places
      std::map<const Message*, Place> position;
      std::map<const Message*, std::uint64_t> arrived_ms;
      std::set<const Message*> came_again;
      const std::vector<App*> holders = devices(r);
      for (std::size_t d = 0; d < holders.size(); ++d) {
        const App& holder = *holders[d];
        const json received = conversation(*holders[d], NAMES[s], faults);
        for (std::size_t i = 0; i < received.size(); ++i) {
          const json& held = received[i];
          if (held.value("from_me", false)) continue;
          const std::string id = held.value("id", "");
          const std::string text = held.value("text", "");
          at_of_id[id].push_back({d, i});
          if (text == UNOPENED_TEXT) {
            faults.push_back(fmt::format("seed {}: {} holds a message from {} it could not open (id {}): {}", seed,
                                         holder.label, NAMES[s], id, held.value("note", "")));
            continue;
          }
          const auto sent = by_text.find(text);
          if (sent == by_text.end()) {
            faults.push_back(fmt::format("seed {}: {} holds a message from {} that was never sent (id {}, text \"{}\")",
                                         seed, holder.label, NAMES[s], id, text));
            continue;
          }
          const Message& m = *sent->second;
          if (position.contains(&m)) {
            faults.push_back(fmt::format("seed {}: {} holds {}'s message #{} twice (id {})", seed, NAMES[r], NAMES[s],
                                         m.seq, id));
            continue;
          }
          position[&m] = {d, i};
          arrived_ms[&m] = held.value("at_ms", std::uint64_t{0});
          if (held.value("note", "").find(SENT_AGAIN_NOTE) != std::string::npos) came_again.insert(&m);
          if (m.outcome == Outcome::sent && id != m.id) {
            faults.push_back(fmt::format("seed {}: {} holds {}'s message #{} under id {}, sent as {}", seed, holder.label,
                                         NAMES[s], m.seq, id, m.id));
          }
          if (m.file) {
            const std::string note = held.value("note", "");
            std::string content;
            if (held.contains("file")) {
              std::ifstream in(held["file"].get<std::string>(), std::ios::binary);
              content.assign(std::istreambuf_iterator<char>(in), {});
            }
            if (note.find(ATTACHMENT_FAILED) != std::string::npos || content != m.content) {
              faults.push_back(fmt::format("seed {}: {} did not get the file of {}'s message #{} (id {}) whole: {}", seed,
                                           holder.label, NAMES[s], m.seq, id,
                                           note.empty() ? "its content differs" : note));
            }
          }
        }
      }
      for (const auto& [id, at] : at_of_id) {
        if (at.size() > 1) {
          faults.push_back(fmt::format("seed {}: {} holds id {} from {} {} times", seed, NAMES[r], id, NAMES[s], at.size()));
        }
      }
      for (const Message* m : planned) {
        if (m->outcome == Outcome::sent && !position.contains(m) && !may_be_forgotten(*m)) {
          faults.push_back(fmt::format("seed {}: {} never got {}'s message #{} (id {}, {}), which was shown as sent", seed,
                                       NAMES[r], NAMES[s], m->seq, m->id, m->mailbox ? "left at the hub" : "sent directly"));
        }
      }
      // The sender's order within each way, on each receiving device.
      for (std::size_t d = 0; d < holders.size(); ++d) {
        for (const bool mailbox : {false, true}) {
          const Message* last = nullptr;
          for (const Message* m : planned) {
            if (m->outcome != Outcome::sent || m->mailbox != mailbox || !position.contains(m)) continue;
            if (came_again.contains(m)) continue;
            if (position[m].first != d) continue;
            // A message left at the hub that arrived before its send ended
            // may have come straight after all: its device stored it, then
            // the answer was lost to a kill and the sender fell back to the
            // hub (whose copy is then a duplicate).
            const bool maybe_direct = mailbox && arrived_ms[m] <= m->ended_ms;
            // Sent at the same time, they may arrive either way round.
            const bool same_burst = last != nullptr && m->burst != 0 && m->burst == last->burst;
            if (last != nullptr && position[m].second < position[last].second && !maybe_direct && !same_burst) {
              faults.push_back(fmt::format(
                  "seed {}: {} holds {}'s messages out of the order they were sent ({}): #{} (id {}) before #{} (id {})",
                  seed, holders[d]->label, NAMES[s], mailbox ? "both left at the hub" : "both sent directly", m->seq,
                  m->id, last->seq, last->id));
            }
            last = m;
          }
        }
      }

      // The sender's side: each message shown as sent once, on the device
      // that sent it, in sending order.
      const std::vector<App*> senders = devices(s);
      for (std::size_t d = 0; d < senders.size(); ++d) {
        const json own = conversation(*senders[d], NAMES[r], faults);
        std::map<std::string, std::size_t> own_at;
        for (std::size_t i = 0; i < own.size(); ++i) {
          if (!own[i].value("from_me", false)) continue;
          const std::string id = own[i].value("id", "");
          if (own_at.contains(id)) {
            faults.push_back(
                fmt::format("seed {}: {} holds its own message {} to {} twice", seed, senders[d]->label, id, NAMES[r]));
          }
          own_at[id] = i;
        }
        const Message* last = nullptr;
        for (const Message* m : planned) {
          if (m->outcome != Outcome::sent || m->device != d) continue;
          const auto at = own_at.find(m->id);
          if (at == own_at.end() && forgot_after(*senders[d], r, m->started)) continue;
          if (at == own_at.end()) {
            faults.push_back(fmt::format("seed {}: {} lost its own message #{} to {} (id {}), shown as sent{}", seed,
                                         senders[d]->label, m->seq, NAMES[r], m->id,
                                         senders[d]->locked_during(m->started, m->ended)
                                             ? " (it was locked, killed or stopped during that send)"
                                             : ""));
            continue;
          }
          const bool same_burst = last != nullptr && m->burst != 0 && m->burst == last->burst;
          if (last != nullptr && at->second < own_at[last->id] && !same_burst) {
            faults.push_back(fmt::format("seed {}: {} holds its messages to {} out of sending order: #{} (id {}) before #{}",
                                         seed, senders[d]->label, NAMES[r], m->seq, m->id, last->seq));
          }
          last = m;
        }
      }
    }
  }
  return faults;
}

int Soak::run() {
  const auto started = Clock::now();
  std::filesystem::create_directories(world_.root() / "logs");
  std::filesystem::create_directories(world_.root() / "files");
  set_up();
  if (options_.restarts > 0) {
    say(fmt::format("set up in {:.1f} s; restarting alice {} times, three sends of hers at once after each, while bob "
                    "and carol send to her",
                    seconds_since(started), options_.restarts));
  } else {
    say(fmt::format("set up in {:.1f} s; sending {} messages with {} kills, {} locks, {} stops, {} pauses, {} forgets, "
                    "{} resets{}",
                    seconds_since(started), options_.messages, options_.kills, options_.locks, options_.stops,
                    options_.pauses, options_.forgets, options_.resets,
                    options_.leave ? ", carol's second device leaving halfway" : ""));
  }

  const auto sending = Clock::now();
  std::vector<std::jthread> senders;
  // In the restart loop only bob and carol send on their own (alice's
  // bursts come from the loop).
  const bool restarting = options_.restarts > 0;
  senders_left_ = restarting ? USERS - 1 : USERS * (USERS - 1);
  for (std::size_t s = 0; s < USERS; ++s) {
    for (std::size_t r = 0; r < USERS; ++r) {
      if (s == r || (restarting && (s == 0 || r != 0))) continue;
      senders.emplace_back([this, s, r] { send_pair(s, r); });
    }
  }
  // The driver runs on this thread: the programs it starts again die with
  // the thread that started them (PR_SET_PDEATHSIG follows the thread, not
  // the process), so it must be the one that lives to the end.
  std::exception_ptr driver_failure;
  try {
    if (restarting) {
      restart_loop();
      stop_sending_ = true;
    } else {
      drive();
    }
  } catch (...) {
    driver_failure = std::current_exception();
  }
  if (driver_failure) {
    stop_sending_ = true;
    for (auto& a : world_.apps()) a->usable = true;  // let the senders end
    senders.clear();
    std::rethrow_exception(driver_failure);
  }
  senders.clear();
  const double send_seconds = seconds_since(sending);

  // Every app killed and started once more: each vault must open again.
  // All are started before the first is unlocked, so that their starts
  // overlap.
  note_the_ended();
  for (auto& a : world_.apps()) {
    if (!a->left) world_.kill_app(*a);
  }
  for (auto& a : world_.apps()) {
    if (!a->left) world_.start_app(*a);
  }
  for (auto& a : world_.apps()) {
    if (a->left) continue;
    if (!World::unlock(*a)) {
      throw std::runtime_error(fmt::format("{} would not unlock after a start\n{}", a->label, world_.logs_of(*a)));
    }
  }
  double drain_seconds = 0;
  const bool drained = drain(drain_seconds);
  // The device that left is read once more: what it held before it left.
  for (auto& a : world_.apps()) {
    if (!a->left) continue;
    world_.start_app(*a);
    if (!World::unlock(*a)) {
      throw std::runtime_error(fmt::format("{} would not unlock to be read\n{}", a->label, world_.logs_of(*a)));
    }
  }

  std::size_t sent = 0, refused = 0, unknown = 0, mailbox = 0;
  std::map<std::string, std::size_t> reasons;
  for (const Message& m : plan_.messages) {
    sent += m.outcome == Outcome::sent;
    refused += m.outcome == Outcome::refused;
    unknown += m.outcome == Outcome::unknown;
    mailbox += m.outcome == Outcome::sent && m.mailbox;
    if (m.outcome == Outcome::refused) ++reasons[m.failure.substr(0, 160)];
  }
  say(fmt::format("sent {} of {} in {:.1f} s ({:.1f} messages/s): {} directly, {} left at the hub; {} refused, {} "
                  "without an answer",
                  sent, plan_.messages.size(), send_seconds, sent / std::max(send_seconds, 0.001), sent - mailbox, mailbox,
                  refused, unknown));
  for (const auto& [reason, count] : reasons) say(fmt::format("  refused {} time(s): {}", count, reason));
  say(fmt::format("survived {} app kills, {} hub kills, {} locks, {} stops, {} pauses, {} forgets, {} resets, {} "
                  "device(s) leaving ({} kills from outside); drained in {:.1f} s; {:.1f} s in all",
                  done_[EventKind::kill_app], done_[EventKind::kill_hub], done_[EventKind::lock], done_[EventKind::stop],
                  done_[EventKind::pause], done_[EventKind::forget], done_[EventKind::reset], done_[EventKind::leave],
                  outside_kills_, drain_seconds, seconds_since(started)));

  std::vector<std::string> faults = check();
  for (auto& mark : crash_marks()) faults.push_back(std::move(mark));
  if (!drained) faults.insert(faults.begin(), fmt::format("seed {}: the mail did not drain", options_.seed));
  faults.insert(faults.begin(), crashes_.begin(), crashes_.end());
  if (faults.empty()) {
    say(fmt::format("vorn-soak seed {}: every message shown as sent arrived exactly once and in order", options_.seed));
    return 0;
  }
  for (const auto& fault : faults) say("FAIL " + fault);
  return 1;
}

}  // namespace
}  // namespace vorn::soak

int main(int argc, char** argv) {
  using namespace vorn::soak;
  const Options options = parse(argc, argv);
  say(options.restarts > 0
          ? fmt::format("vorn-soak seed {} (replay: vorn-soak --seed {} --restarts {})", options.seed, options.seed,
                        options.restarts)
          : fmt::format("vorn-soak seed {} (replay: vorn-soak --seed {} --messages {} --kills {} --locks {} --stops {} "
                        "--pauses {} --forgets {} --resets {}{})",
                        options.seed, options.seed, options.messages, options.kills, options.locks, options.stops,
                        options.pauses, options.forgets, options.resets, options.leave ? "" : " --no-leave"));
  if (!options.bridge.empty()) bridge_program = options.bridge;
  if (options.cores) {
    // Inherited by every program started: a crash leaves a core file in
    // the working folder (where the system's core pattern puts it there).
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) say("vorn-soak: core files could not be turned on");
  }
  for (const auto& program : {bridge_program, HUB, RELAY, NODE}) {
    if (!std::filesystem::exists(program)) {
      fmt::print(stderr, "vorn-soak: {} is not built\n", program.string());
      return 2;
    }
  }
  // A stopped child must not stop us with it; a broken connection is an answer.
  ::signal(SIGPIPE, SIG_IGN);
  const auto root = std::filesystem::temp_directory_path() / fmt::format("vorn-soak-{}-{}", options.seed, ::getpid());
  std::filesystem::create_directories(root);
  int status = 1;
  {
    World world(root);
    try {
      Soak soak(options, world);
      status = soak.run();
    } catch (const std::exception& failure) {
      say(fmt::format("FAIL seed {}: {}", options.seed, failure.what()));
      status = 1;
    }
  }
  if (status == 0 && !options.keep) {
    std::filesystem::remove_all(root);
  } else {
    say(fmt::format("the working folder, with every program's log, is kept: {}", root.string()));
  }
  return status;
}
