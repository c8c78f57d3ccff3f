// The `vorn-bridge` executable as tools and the browser tests start it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "chat/chat.hpp"
#include "core/profile/document.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_name_server.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "tests/support/waiting.hpp"
#include "util/json.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path BRIDGE = std::filesystem::path(VORN_BINARY_DIR) / "app" / "vorn-bridge";

// A client whose calls wait as long as a loaded machine may need.
httplib::Client client_for(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60s);
  return client;
}

// Reads the bridge's event stream on a thread of its own until `last` has
// arrived or the reader goes.
class EventStream {
 public:
  EventStream(int port, std::string token, std::string last) : client_(client_for(port)), last_(std::move(last)) {
    thread_ = std::thread([this, token = std::move(token)] {
      client_.Get("/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        return text_.find(last_) == std::string::npos;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~EventStream() {
    client_.stop();
    thread_.join();
  }

  // Waits until the stream has shown `part` (or ended, or the guard ran out)
  // and gives what it has received.
  std::string wait_for(const std::string& part, std::chrono::seconds guard) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return ended_ || text_.find(part) != std::string::npos; });
    return text_;
  }

  // The same, until `part` has arrived `times` times.
  std::string wait_for(const std::string& part, std::size_t times, std::chrono::seconds guard) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return ended_ || count(text_, part) >= times; });
    return text_;
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  }

 private:
  httplib::Client client_;
  const std::string last_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// A bridge whose chat endpoint listens on 127.0.0.1, and the address of
// that endpoint as it announced it to a scripted hub.
struct ChatBridge {
  std::unique_ptr<ChildProcess> process;
  chat::p2p::EndpointAddr to;
};

chat::p2p::Options bound_to(std::uint8_t host) {
  chat::p2p::Options options;
  options.bind = {chat::p2p::SocketAddr::v4({127, 0, 0, host}, 0)};
  return options;
}

class BridgeProcess : public ::testing::Test {
 protected:
  ChatBridge start_chat_bridge(ScriptedHttpServer& hub) {
    hub.set_handler([](const HttpRequest&) {
      return HttpReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})");
    });
    const auto config = scratch_.path() / "vorn" / "config";
    std::filesystem::create_directories(config);
    std::ofstream(config / "settings.json")
        << util::json::Json{{"chat", {{"hubs", {hub.url()}}, {"use_mailbox", true}}}}.dump();
    ChatBridge out;
    out.process = start({{"VORN_BRIDGE_TOKEN", "t"}}, {"--memory-keychain", "--chat-listen", "127.0.0.1:0"});
    EXPECT_GT(port_of(out.process->read_line()), 0) << out.process->stderr_text();
    std::optional<util::json::Json> put;
    EXPECT_TRUE(eventually([&] {
      for (const auto& request : hub.requests()) {
        const auto body = util::json::Json::parse(request.body, nullptr, false);
        if (body.is_object() && body.value("method", "") == "vorn_endpoint_put") put = body;
      }
      return put.has_value();
    })) << out.process->stderr_text();
    if (!put) return out;
    const auto id = chat::p2p::EndpointId::parse((*put)["params"][0]["endpoint_id"].get<std::string>());
    const auto at = chat::p2p::SocketAddr::parse((*put)["params"][0]["addresses"][0].get<std::string>());
    EXPECT_TRUE(id && at);
    if (!id || !at) return out;
    out.to = chat::p2p::EndpointAddr(*id);
    out.to.add(*at);
    return out;
  }

  // Starts the bridge with a private HOME and no XDG folders, plus `env`.
  std::unique_ptr<ChildProcess> start(EnvChanges env, std::vector<std::string> args = {"--memory-keychain"},
                                      std::filesystem::path cwd = {}) {
    EnvChanges all = {{"HOME", (scratch_.path() / "home").string()},
                      {"XDG_CONFIG_HOME", std::nullopt},
                      {"XDG_DATA_HOME", std::nullopt},
                      {"VORN_DIR", (scratch_.path() / "vorn").string()},
                      {"VORN_BRIDGE_TOKEN", std::nullopt},
                      {"VORN_LOG", std::nullopt}};
    for (auto& [name, value] : env) all[name] = value;
    std::vector<std::string> argv = {BRIDGE.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = argv, .env = all, .cwd = cwd, .stderr_file = scratch_.path() / ("bridge" + std::to_string(++count_) + ".log"),
        .pass_fds = {}});
  }

  // The port of a first line "http://127.0.0.1:PORT/".
  static int port_of(const std::optional<std::string>& line) {
    std::smatch m;
    static const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
    if (!line || !std::regex_match(*line, m, address)) return -1;
    return std::stoi(m[1]);
  }

  ScratchDir scratch_{"vorn-bridge-"};
  int count_ = 0;
};

TEST_F(BridgeProcess, MakesATokenPrintsBothAddressesAndRefusesCallsWithoutIt) {
  auto bridge = start({});
  const auto first = bridge->read_line();
  const int port = port_of(first);
  ASSERT_GT(port, 0) << first.value_or("(no line)") << bridge->stderr_text();
  const auto second = bridge->read_line();
  ASSERT_TRUE(second);
  const std::regex token_address("http://127\\.0\\.0\\.1:" + std::to_string(port) + "/\\?token=([0-9a-f]{64})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*second, m, token_address)) << *second;
  const std::string token = m[1];

  httplib::Client client = client_for(port);
  auto refused = client.Post("/invoke/lock_status", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto answered = client.Post("/invoke/no_such_command", {{"Authorization", "Bearer " + token}}, "{}",
                              "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 404);
  EXPECT_EQ(answered->body, R"("Command no_such_command not found")");
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0) << bridge->stderr_text();
}

// The application's own commands behind the bridge, and an event of its own
// background work: the idle lock, checked on its own timer (the mail task
// runs here every fifth of a second instead of every minute).
TEST_F(BridgeProcess, AnswersTheApplicationsCommandsAndStreamsItsEvents) {
  auto bridge = start({{"VORN_BRIDGE_TOKEN", "t0ken"}, {"VORN_MAIL_POLL_MS", "200"}});
  const int port = port_of(bridge->read_line());
  ASSERT_GT(port, 0) << bridge->stderr_text();
  const httplib::Headers bearer = {{"Authorization", "Bearer t0ken"}};
  auto call = [&](const std::string& command, const std::string& args) {
    auto res = client_for(port).Post("/invoke/" + command, bearer, args, "application/json");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };

  EventStream events(port, "t0ken", "event: locked");
  ASSERT_NE(events.wait_for(": open", 60s).find(": open"), std::string::npos) << bridge->stderr_text();

  EXPECT_EQ(call("lock_status", ""), R"(200 {"state":"off","after_minutes":0})");
  EXPECT_EQ(call("lock_now", "{}"),
            R"(400 {"kind":"invalid_input","message":"There is no lock to close. Set one under Settings → Lock."})");
  EXPECT_EQ(call("lock_set_idle", R"({"afterMinutes":"soon"})"),
            R"(400 "invalid args `afterMinutes` for command `lock_set_idle`: invalid type: string \"soon\", expected u64")");
  EXPECT_EQ(call("lock_set_idle", R"({"afterMinutes":1})"), R"(200 {"state":"off","after_minutes":1})");
  std::stringstream settings;
  settings << std::ifstream(scratch_.path() / "vorn" / "config" / "settings.json").rdbuf();
  EXPECT_NE(settings.str().find(R"("after_minutes": 1)"), std::string::npos) << settings.str();

  // A lock needs the vault, which the keychain bootstrap opens right after start.
  const auto set_lock = [&] { return call("lock_set", R"({"passphrase":"correct horse battery"})"); };
  std::string set = set_lock();
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       set.find("hasn't opened its vault yet") != std::string::npos && std::chrono::steady_clock::now() < deadline;
       set = set_lock()) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(set, R"(200 {"state":"unlocked","after_minutes":1})") << bridge->stderr_text();

  // Nobody has been active since start, so the next run locks.
  const std::string streamed = events.wait_for("event: locked", 180s);
  EXPECT_NE(streamed.find("event: locked\ndata: null\n\n"), std::string::npos) << streamed << bridge->stderr_text();
  EXPECT_EQ(call("lock_status", "{}"), R"(200 {"state":"locked","after_minutes":1})");

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0) << bridge->stderr_text();
}

TEST_F(BridgeProcess, TakesTheTokenFromTheEnvironmentAndOwnsItsPort) {
  auto first = start({{"VORN_BRIDGE_TOKEN", "given-token"}});
  const int port = port_of(first->read_line());
  ASSERT_GT(port, 0) << first->stderr_text();
  httplib::Client client = client_for(port);
  auto answered = client.Post("/invoke/x", {{"Authorization", "Bearer given-token"}}, "{}", "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 404);

  // No second server on the same port (from a folder of its own: the first
  // one's is taken).
  auto second = start({{"VORN_BRIDGE_TOKEN", "t"}, {"VORN_DIR", (scratch_.path() / "other").string()}},
                      {"--port", std::to_string(port)});
  EXPECT_EQ(second->wait(), 1);
  EXPECT_NE(second->stderr_text().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << second->stderr_text();

  first->signal(SIGINT);
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(first->read_line(), std::nullopt);  // the address was the only line

  auto again = start({{"VORN_BRIDGE_TOKEN", "t"}}, {"--port", std::to_string(port), "--memory-keychain"});
  EXPECT_EQ(port_of(again->read_line()), port) << again->stderr_text();
}

// One process per data folder: a second bridge on a folder in use is refused
// before it reads or writes anything there, and the first goes on as before;
// a first bridge killed outright leaves the folder free for the next start.
TEST_F(BridgeProcess, ASecondBridgeOnAFolderInUseIsRefusedAndAKilledOneLeavesItFree) {
  auto first = start({{"VORN_BRIDGE_TOKEN", "t"}});
  const int port = port_of(first->read_line());
  ASSERT_GT(port, 0) << first->stderr_text();
  const httplib::Headers bearer = {{"Authorization", "Bearer t"}};
  const auto call = [&](int at, const std::string& command, const std::string& args) {
    auto res = client_for(at).Post("/invoke/" + command, bearer, args, "application/json");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  EXPECT_EQ(call(port, "lock_set_idle", R"({"afterMinutes":7})"), R"(200 {"state":"off","after_minutes":7})");

  auto second = start({{"VORN_BRIDGE_TOKEN", "t"}});
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->read_line(), std::nullopt);  // no address: it serves nothing
  const std::string data = (scratch_.path() / "vorn" / "data").string();
  EXPECT_NE(second->stderr_text().find("vorn-bridge could not start: the data folder " + data +
                                       " is in use by another Vorn\n"),
            std::string::npos)
      << second->stderr_text();
  EXPECT_EQ(second->stderr_text().find("vorn starting"), std::string::npos) << second->stderr_text();

  // The first is untouched by the attempt.
  EXPECT_EQ(call(port, "lock_status", ""), R"(200 {"state":"off","after_minutes":7})");
  first->signal(SIGKILL);
  first->wait();

  auto third = start({{"VORN_BRIDGE_TOKEN", "t"}});
  const int again = port_of(third->read_line());
  ASSERT_GT(again, 0) << third->stderr_text();
  EXPECT_EQ(call(again, "lock_status", ""), R"(200 {"state":"off","after_minutes":7})");
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(), 0) << third->stderr_text();
}

TEST_F(BridgeProcess, RefusesUnknownArguments) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--verbose"}, {"--port"}, {"--port", "70000"}, {"--port", "12ab"}, {"--chat-listen"},
           {"--chat-listen", "localhost:0"}, {"--chat-listen", "127.0.0.1"}, {"--chat-listen", "127.0.0.1:x"}}) {
    auto bridge = start({}, args);
    EXPECT_EQ(bridge->wait(), 2);
    EXPECT_NE(bridge->stderr_text().find("usage: vorn-bridge [--port N] [--memory-keychain]"), std::string::npos);
  }
}

// A crash leaves a line naming the signal and the crashing thread's stack in
// the log, written at once, and the process still ends by that signal (so
// that a core file is written where cores are on).
TEST_F(BridgeProcess, AFatalSignalLeavesTheThreadsStackInTheLogAndEndsByIt) {
#if defined(VORN_ASAN) || defined(VORN_TSAN)
  GTEST_SKIP() << "the sanitizers report a crash themselves";
#endif
  for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}}) {
    auto bridge = start({});
    ASSERT_GT(port_of(bridge->read_line()), 0) << bridge->stderr_text();
    bridge->signal(signal);
    EXPECT_EQ(bridge->wait(), 128 + signal) << bridge->stderr_text();
    const std::string log = bridge->stderr_text();
    EXPECT_NE(log.find("vorn: fatal " + name + " (" + std::to_string(signal) + ") in thread "), std::string::npos) << log;
    const auto stack = log.find("; its stack:\n");
    const auto end = log.find("vorn: end of the stack\n");
    ASSERT_NE(stack, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    // At least one frame between the two lines.
    EXPECT_GT(end, log.find('\n', stack) + 1) << log;
  }
}

// Two apps on one machine find each other on loopback only when the
// endpoint announces a loopback address: one bound to it announces exactly
// what it bound, port included.
TEST_F(BridgeProcess, ChatListenBindsTheEndpointThereAndAnnouncesIt) {
  ScriptedHttpServer hub;
  hub.set_handler([](const HttpRequest&) {
    return HttpReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})");
  });
  const auto config = scratch_.path() / "vorn" / "config";
  std::filesystem::create_directories(config);
  std::ofstream(config / "settings.json") << util::json::Json{{"chat", {{"hubs", {hub.url()}}, {"use_mailbox", true}}}}.dump();

  auto bridge = start({{"VORN_BRIDGE_TOKEN", "t"}}, {"--memory-keychain", "--chat-listen", "127.0.0.1:0"});
  ASSERT_GT(port_of(bridge->read_line()), 0) << bridge->stderr_text();
  std::optional<util::json::Json> put;
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : hub.requests()) {
      const auto body = util::json::Json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("method", "") == "vorn_endpoint_put") put = body;
    }
    return put.has_value();
  })) << bridge->stderr_text();
  const auto& addresses = (*put)["params"][0]["addresses"];
  ASSERT_EQ(addresses.size(), 1u) << put->dump();
  const std::string address = addresses[0].get<std::string>();
  EXPECT_TRUE(address.starts_with("127.0.0.1:") && address != "127.0.0.1:0") << address;
}

// 8 addresses x 16 peers connect to the app's chat endpoint and open no
// stream, their keep-alives coming: together they take every connection.
// Each is closed once its first stream is late, and an honest sender from
// a ninth address, refused while they hold, is then served.
TEST_F(BridgeProcess, ConnectionsThatOpenNoStreamLeaveTheChatEndpointOnceTheirStreamIsLate) {
  ScriptedHttpServer hub;
  auto bridge = start_chat_bridge(hub);
  const auto& to = bridge.to;
  ASSERT_FALSE(bridge.to.addrs().empty());

  std::vector<chat::p2p::Endpoint> peers;
  std::vector<chat::p2p::Connection> held;
  for (std::uint8_t host = 2; host < 10; ++host) {
    auto peer = chat::p2p::Endpoint::bind(chat::generate_secret_key().seed(), {std::string(chat::ALPN)}, bound_to(host));
    ASSERT_TRUE(peer) << peer.error().text;
    for (int i = 0; i < 16; ++i) {
      auto conn = peer->connect(to, chat::ALPN);
      ASSERT_TRUE(conn) << int{host} << " " << i << ": " << conn.error().text;
      held.push_back(*conn);
    }
    peers.push_back(std::move(*peer));
  }
  auto honest = chat::Chat::start(chat::generate_secret_key(), bound_to(10));
  ASSERT_TRUE(honest) << honest.error().display();
  const core::chat::Envelope envelope{"someone", "-----BEGIN-----", 1, std::nullopt};
  const auto refused = honest->chat.send(to, envelope);
  if (refused || refused.error().display().find("too many connections") == std::string::npos) {
    // On a loaded machine, opening the 128 may take longer than a first
    // stream may: then some were already closed for it, and the honest
    // sender found their room.
    const bool one_let_go = std::any_of(held.begin(), held.end(), [](chat::p2p::Connection& conn) {
      return conn.close_info().has_value() && conn.close_info()->reason == "no stream came in time";
    });
    EXPECT_TRUE(one_let_go) << (refused ? std::string("sent") : refused.error().display());
  }

  for (auto& conn : held) {
    ASSERT_TRUE(conn.wait_closed(chat::p2p::deadline_in(std::chrono::seconds(30))));
    EXPECT_EQ(conn.close_info()->reason, "no stream came in time");
  }
  // Once the endpoint has let go of them (closing takes a moment).
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    const auto sent = honest->chat.send(to, envelope);
    served = sent || sent.error().display().find("too many connections") == std::string::npos;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  // Its envelope reaches the app, whose answer, with no node here to check
  // it against, may be "busy" (the sender keeps it): either way the
  // endpoint took the connection, read the envelope and answered.
  const auto sent = honest->chat.send(to, envelope);
  EXPECT_TRUE(sent || sent.error().display() == "the message could not be delivered: busy") << sent.error().display();
}

// 2 addresses x 16 peers send their Initial to the app's chat endpoint and
// drop every answer, dialling again as each attempt times out: an honest
// sender from a third address is served all the while.
TEST_F(BridgeProcess, HandshakesLeftHalfOpenFromTwoAddressesLeaveTheChatEndpointToAnHonestSender) {
  ScriptedHttpServer hub;
  auto bridge = start_chat_bridge(hub);
  ASSERT_FALSE(bridge.to.addrs().empty());
  const auto to = bridge.to;
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::vector<std::thread> deaf;
  for (std::uint8_t host = 2; host <= 3; ++host) {
    for (int i = 0; i < 16; ++i) {
      auto options = bound_to(host);
      options.packet_hook = [](chat::p2p::Direction direction, const chat::p2p::SocketAddr&, util::ByteView) {
        return direction == chat::p2p::Direction::in ? std::vector<std::chrono::milliseconds>{}
                                                     : std::vector<std::chrono::milliseconds>{0ms};
      };
      auto peer = chat::p2p::Endpoint::bind(chat::generate_secret_key().seed(), {std::string(chat::ALPN)}, options);
      ASSERT_TRUE(peer) << peer.error().text;
      deaf.emplace_back([peer = std::move(*peer), to, until]() mutable {
        for (int round = 0; round < 10 && std::chrono::steady_clock::now() < until; ++round) {
          EXPECT_FALSE(peer.connect(to, chat::ALPN));
        }
        peer.close();
      });
    }
  }
  auto honest = chat::Chat::start(chat::generate_secret_key(), bound_to(4));
  ASSERT_TRUE(honest) << honest.error().display();
  std::this_thread::sleep_for(500ms);
  // The app answers each envelope itself ("busy" when it cannot check it
  // without a node): the endpoint served them.
  for (std::uint64_t i = 1; i <= 4; ++i) {
    const auto sent = honest->chat.send(to, core::chat::Envelope{"someone", "-----BEGIN-----", i, std::nullopt});
    EXPECT_TRUE(sent || sent.error().display() == "the message could not be delivered: busy")
        << i << ": " << sent.error().display();
    std::this_thread::sleep_for(700ms);
  }
  for (auto& t : deaf) t.join();
}

TEST_F(BridgeProcess, ChoosesItsFolders) {
  const std::string home = (scratch_.path() / "home").string();
  const std::string root = (scratch_.path() / "vorn").string();
  const struct {
    EnvChanges env;
    std::string config;
    std::string data;
  } cases[] = {
      {{}, root + "/config", root + "/data"},
      // Tested trimmed, used as given.
      {{{"VORN_DIR", " v"}}, " v/config", " v/data"},
      {{{"VORN_DIR", "   "}}, home + "/.config/org.vorn.Vorn", home + "/.local/share/org.vorn.Vorn"},
      {{{"VORN_DIR", std::nullopt}}, home + "/.config/org.vorn.Vorn", home + "/.local/share/org.vorn.Vorn"},
      {{{"VORN_DIR", std::nullopt}, {"XDG_CONFIG_HOME", "/xdg/c"}, {"XDG_DATA_HOME", "/xdg/d"}},
       "/xdg/c/org.vorn.Vorn",
       "/xdg/d/org.vorn.Vorn"},
  };
  for (const auto& c : cases) {
    auto bridge = start(c.env, {"--memory-keychain"}, scratch_.path());
    ASSERT_GT(port_of(bridge->read_line()), 0) << bridge->stderr_text();
    bridge->signal(SIGTERM);
    ASSERT_EQ(bridge->wait(), 0);
    const std::string log = bridge->stderr_text();
    EXPECT_NE(log.find("INFO vorn_lib: vorn starting config_dir=" + c.config + " data_dir=" + c.data + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(BridgeProcess, AnInvalidLogFilterFallsBackToTheDefault) {
  auto bridge = start({{"VORN_LOG", "vorn_lib=chatty"}, {"VORN_BRIDGE_TOKEN", "t"}});
  const int port = port_of(bridge->read_line());
  ASSERT_GT(port, 0);
  client_for(port).Post("/invoke/x", {{"Authorization", "Bearer t"}}, "{}", "application/json");
  bridge->signal(SIGTERM);
  ASSERT_EQ(bridge->wait(), 0);
  const std::string log = bridge->stderr_text();
  EXPECT_NE(log.find("WARN vorn_lib: invalid log filter, using the default variable=VORN_LOG "
                     "filter=info,vorn_lib=debug"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO vorn_lib: vorn starting"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG vorn_lib::bridge: bridge command command=x"), std::string::npos) << log;

  // A valid filter is followed.
  auto quiet = start({{"VORN_LOG", "warn"}});
  ASSERT_GT(port_of(quiet->read_line()), 0);
  quiet->signal(SIGTERM);
  ASSERT_EQ(quiet->wait(), 0);
  EXPECT_EQ(quiet->stderr_text().find("vorn starting"), std::string::npos);
}

// The recovery phrase passes through the bridge to the node and back, and no
// word of it reaches the log, even with every level on.
TEST_F(BridgeProcess, KeepsRecoveryPhrasesOutOfItsLog) {
  auto chain = std::make_shared<FakeChain>();
  FakeNode wallet(chain), other(chain);
  auto bridge = start({{"VORN_BRIDGE_TOKEN", "t"}, {"VORN_LOG", "trace"}});
  const int port = port_of(bridge->read_line());
  ASSERT_GT(port, 0) << bridge->stderr_text();
  auto call = [&](const std::string& command, const nlohmann::json& args) {
    auto res = client_for(port).Post("/invoke/" + command, {{"Authorization", "Bearer t"}}, args.dump(),
                                     "application/json");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  const auto use = [&](const FakeNode& node) {
    const std::string saved = call("save_settings", {{"update", {{"node", {{"url", node.url()}}}}}});
    ASSERT_EQ(saved.rfind("200 ", 0), 0u) << saved;
  };

  use(wallet);
  const std::string fresh = call("wallet_new_phrase", nlohmann::json::object());
  ASSERT_EQ(fresh.rfind("200 \"", 0), 0u) << fresh;
  const std::string phrase = nlohmann::json::parse(fresh.substr(4)).get<std::string>();
  std::string typed = phrase;
  for (auto& c : typed) c = c == ' ' ? '\n' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("wallet_restore", {{"phrase", typed + "."}}), "200 null");
  EXPECT_EQ(call("wallet_check_backup", {{"phrase", phrase}}), "200 true");
  const std::string another = generate_phrase();
  EXPECT_EQ(call("wallet_check_backup", {{"phrase", another}}), "200 false");
  EXPECT_EQ(call("wallet_restore", {{"phrase", phrase}}), "200 null");
  EXPECT_EQ(call("wallet_restore", {{"phrase", another}}),
            R"(400 {"kind":"seed_already_set","message":"this wallet already has a different recovery phrase"})");
  EXPECT_EQ(call("identity_overview", nlohmann::json::object()).rfind("200 {\"has_seed\":true,", 0), 0u);
  use(other);
  EXPECT_EQ(call("wallet_check_backup", {{"phrase", phrase}}),
            R"x(400 {"kind":"wallet_not_set_up","message":"your wallet is not set up yet (it has no seed)"})x");
  EXPECT_EQ(call("wallet_restore", {{"phrase", "only three words"}}).rfind("400 {\"kind\":\"invalid_input\"", 0), 0u);

  bridge->signal(SIGTERM);
  ASSERT_EQ(bridge->wait(), 0);
  const std::string log = bridge->stderr_text();
  // The log did see these calls at its most detailed levels.
  EXPECT_NE(log.find("bridge command command=wallet_restore"), std::string::npos) << log;
  EXPECT_NE(log.find("rpc call method=set_seed_from_mnemonic"), std::string::npos) << log;
  // The log's words, lower-cased: runs of letters and digits. A phrase that
  // leaked shows two of its words side by side; one word alone proves
  // nothing, as the log's own texts ("bridge", "open", "data_dir") are words
  // of the list too.
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < log.size();) {
    const auto is_alnum = [&](std::size_t i) { return std::isalnum(static_cast<unsigned char>(log[i])) != 0; };
    if (!is_alnum(at)) {
      ++at;
      continue;
    }
    std::string token;
    for (; at < log.size() && is_alnum(at); ++at) token += static_cast<char>(std::tolower(static_cast<unsigned char>(log[at])));
    tokens.push_back(std::move(token));
  }
  const auto has_pair = [&tokens](std::string_view first, std::string_view second) {
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == first && tokens[i + 1] == second) return true;
    }
    return false;
  };
  for (const std::string& words : {phrase, another, std::string("only three words")}) {
    const auto split = vorn::util::split_white_space(words);
    for (std::size_t i = 0; i + 1 < split.size(); ++i) {
      EXPECT_FALSE(has_pair(split[i], split[i + 1])) << split[i] << " " << split[i + 1] << "\n" << log;
    }
  }
}

// The identity-jobs task carries a registration on by itself (the node mines
// every transaction at once) and tells the front end each time it moves.
TEST_F(BridgeProcess, StreamsIdentityChangedAsARegistrationMovesOnByItself) {
  auto chain = std::make_shared<FakeChain>();
  chain->set_auto_mine(true);
  FakeNode wallet(chain);
  ASSERT_TRUE(wallet.seed_new_phrase());
  auto bridge = start({{"VORN_BRIDGE_TOKEN", "t"}});
  const int port = port_of(bridge->read_line());
  ASSERT_GT(port, 0) << bridge->stderr_text();
  auto call = [&](const std::string& command, const nlohmann::json& args) {
    auto res = client_for(port).Post("/invoke/" + command, {{"Authorization", "Bearer t"}}, args.dump(),
                                     "application/json");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  const std::string saved = call("save_settings", {{"update", {{"node", {{"url", wallet.url()}}}}}});
  ASSERT_EQ(saved.rfind("200 ", 0), 0u) << saved;

  const std::string changed = "event: identity-changed\ndata: null\n\n";
  EventStream events(port, "t", "event: never sent");
  ASSERT_NE(events.wait_for(": open", 60s).find(": open"), std::string::npos) << bridge->stderr_text();
  const std::string registered = call(
      "register_name",
      {{"name", "carol"}, {"publish", {{"signing_key", true}, {"encryption_key", true}, {"socket_addr_v4", nullptr}}}});
  ASSERT_EQ(registered.rfind("200 {\"name\":\"carol\",", 0), 0u) << registered;

  // Revealed on one pass, done on the next: two events, each after the move.
  const std::string streamed = events.wait_for(changed, 2, 120s);
  EXPECT_EQ(EventStream::count(streamed, changed), 2u) << streamed << bridge->stderr_text();
  const auto overview = nlohmann::json::parse(call("identity_overview", nlohmann::json::object()).substr(4));
  ASSERT_EQ(overview["registrations"].size(), 1u) << overview.dump();
  EXPECT_EQ(overview["registrations"][0]["stage"], "done") << overview.dump();
  // The chain's record is an ordered_json: made a json first, or C++20 finds
  // two equally good == between the kinds.
  EXPECT_EQ(overview["registrations"][0]["seq_id"], nlohmann::json(chain->name_record("carol").value()["seq_id"]));
  ASSERT_EQ(overview["names"].size(), 1u) << overview.dump();
  EXPECT_EQ(overview["names"][0]["name"], "carol");

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0) << bridge->stderr_text();
}

// A document from the front end may hold an integer too wide for 64 bits:
// documents' numbers are doubles, so it is published as the nearest one. An
// integer argument of another command that large is still refused.
TEST_F(BridgeProcess, PublishesADocumentsWideIntegerAsItsNearestDouble) {
  FakeNode wallet;
  ASSERT_TRUE(wallet.seed_new_phrase());
  ASSERT_TRUE(wallet.register_name("dora"));
  FakeNameServer resolver;
  resolver.accept_publications(wallet);
  auto bridge = start({{"VORN_BRIDGE_TOKEN", "t"}});
  const int port = port_of(bridge->read_line());
  ASSERT_GT(port, 0) << bridge->stderr_text();
  auto call = [&](const std::string& command, const std::string& args) {
    auto res = client_for(port).Post("/invoke/" + command, {{"Authorization", "Bearer t"}}, args, "application/json");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  const std::string saved = call("save_settings", nlohmann::json{{"update", {{"node", {{"url", wallet.url()}}}}}}.dump());
  ASSERT_EQ(saved.rfind("200 ", 0), 0u) << saved;

  const std::string published = call("publish_profile", R"({"name":"dora","document":{"n":36893488147419103232},)"
                                                        R"("hosting":{"kind":"resolver","url":")" +
                                                            resolver.url() + R"("}})");
  ASSERT_EQ(published.rfind("200 ", 0), 0u) << published << bridge->stderr_text();
  const auto job = nlohmann::json::parse(published.substr(4));
  const nlohmann::json nearest = {{"n", 36893488147419103232.0}};
  EXPECT_EQ(job["commitment"], vorn::util::hex_encode(vorn::core::profile::commitment_of(nearest)));
  const auto stored = resolver.document(job["commitment"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)["n"].is_number_float());
  EXPECT_EQ((*stored)["n"].get<double>(), 36893488147419103232.0);

  const std::string idle = call("lock_set_idle", R"({"afterMinutes":36893488147419103232})");
  EXPECT_EQ(idle.rfind(R"(400 "invalid args `afterMinutes` for command `lock_set_idle`: invalid type: floating point)", 0), 0u)
      << idle;

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0) << bridge->stderr_text();
}

// A connection of the test's own to the bridge on 127.0.0.1, closed when
// the object goes.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(RawConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  // Sends what it can without waiting (a closed connection takes nothing).
  void send(std::string_view bytes) const { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
  // What has arrived within `guard`, up to the first `size` bytes.
  std::string receive(std::size_t size, std::chrono::milliseconds guard) const {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + guard;
    while (got.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[512];
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - got.size()), 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Local programs holding 500 connections open, half of them sending a
// header line now and then, half nothing at all, and more sending a body
// slowly without the token: the real bridge still answers a call with the
// token within a client's time-out of a few seconds.
TEST_F(BridgeProcess, AnswersWhileHundredsOfSlowAndIdleConnectionsAreOpen) {
  auto bridge = start({{"VORN_BRIDGE_TOKEN", "t0ken"}});
  const int port = port_of(bridge->read_line());
  ASSERT_GT(port, 0) << bridge->stderr_text();

  constexpr int HELD = 500;
  constexpr int SLOW_BODIES = 100;
  std::vector<RawConnection> dripping, idle, bodies;
  for (int i = 0; i < HELD + SLOW_BODIES; ++i) {
    auto& group = i < HELD / 2 ? dripping : i < HELD ? idle : bodies;
    group.emplace_back(port);
    ASSERT_TRUE(group.back().connected()) << i;
  }
  for (const auto& c : dripping) c.send("POST /invoke/lock_status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& c : bodies) {
    c.send("POST /invoke/lock_status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{");
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& c : dripping) c.send("X-Slow: 1\r\n");
    for (const auto& c : bodies) c.send(" ");
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    client.set_write_timeout(5s);
    const auto answer = client.Post("/invoke/lock_status", {{"Authorization", "Bearer t0ken"}}, "{}", "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error()) << bridge->stderr_text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"state":"off","after_minutes":0})");
    std::this_thread::sleep_for(2s);
  }

  // Those without the token were refused on their heads, their bodies never
  // awaited.
  for (const auto& c : bodies) EXPECT_EQ(c.receive(12, 5s), "HTTP/1.1 401");

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0) << bridge->stderr_text();
}

}  // namespace
}  // namespace vorn::testing
