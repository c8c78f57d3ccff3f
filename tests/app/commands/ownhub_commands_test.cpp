// The own hub through its commands, served on 127.0.0.1 over the fake node:
// starting and stopping, failed starts, the addresses it shows and lists,
// the settings it runs with, its end at exit, the node credentials it
// checks with and the private-address setting it fetches by.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/ownhub.hpp"
#include "app/node/managed_hub.hpp"
#include "app/runtime/lifecycle.hpp"
#include "core/channel/channel.hpp"
#include "core/chat/envelope.hpp"
#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "hub/http.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/running_hub.hpp"
#include "tests/support/waiting.hpp"
#include "util/codecs.hpp"

namespace vorn::app {
namespace {

using settings::OwnHubSettings;
using util::json::Json;
using util::json::OrderedJson;

// Starts every message of a failed start. The tests add the particular cause after it.
constexpr std::string_view WOULD_NOT_START = "The hub would not start: ";

// A socket that holds a port on 127.0.0.1 the way another program does.
class HeldPort {
 public:
  // The address is zeroed, so its port is 0 and the system picks a free one. getsockname then
  // writes the chosen port back into the same structure.
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The calls depend on each other in this order, and the chain stops at the first that fails.
    // Listening matters as well as binding, since it makes the port plainly taken for the hub's
    // own listener.
    const bool held = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(fd_, 1) == 0 &&
                      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // GoogleTest's ASSERT macros return from the function and so can't be used in a constructor.
    EXPECT_TRUE(held);
    // The system stores the port in network byte order.
    port_ = ntohs(address.sin_port);
  }
  // The port is held just as long as the object lives, so a test must keep it in scope until its
  // last start.
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, by when it could belong to another
  // socket.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Settings of a hub on 127.0.0.1 at a free port.
OwnHubSettings loopback() {
  OwnHubSettings hub;
  hub.bind = "127.0.0.1";
  // Port 0 lets tests run side by side without clashing. The real port is known after the start,
  // from the URL in the status.
  hub.port = 0;
  return hub;
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// For URLs that are known to be well formed. No hub has to be running yet: the tests also use it
// to show that a stopped hub no longer answers.
core::hub::Hub client_of(const std::string& url) {
  auto hub = core::hub::Hub::create(url);
  EXPECT_TRUE(hub);
  return std::move(*hub);
}

// On failure it records the error and returns an empty HubInfo, so the caller's comparisons fail
// in their turn and the test goes on.
core::hub::HubInfo info_of(const std::string& url) {
  auto info = client_of(url).info();
  EXPECT_TRUE(info) << (info ? "" : info.error().display());
  return info ? *info : core::hub::HubInfo{};
}

// Asks with a raw call because the value belongs to the resolver's own method and not to the
// general info. A missing field gives an empty string, which equals none of the addresses the
// tests expect.
std::string commit_addr_of(const std::string& url) {
  auto info = client_of(url).call<Json>("vorn_resolver_info", Json::array());
  EXPECT_TRUE(info);
  return info ? info->value("bitname_commit_addr_v4", std::string()) : std::string();
}

// The header value of HTTP Basic authentication: user and password joined by a colon, then base64.
// For example, user a with password b gives \"Basic YTpi\".
std::string basic(std::string_view user, std::string_view password) {
  return "Basic " + util::base64_encode(util::as_bytes(fmt::format("{}:{}", user, password)));
}

// The hub is driven through the commands, as the interface does it, while the hub list and the
// private-address setting are written straight to the state. That lets a test set up lists which
// own_hub_use would not produce.
class OwnHubTest : public testing::WalletCommandTest {
 protected:
  // The settings travel two levels deep, as update and then hub. The reply has the shape of a
  // status, and a running hub is not restarted.
  OrderedJson save_hub(const OwnHubSettings& hub) {
    return ok("save_own_hub_settings", {{"update", {{"hub", hub.to_json()}}}});
  }
  OrderedJson start() { return ok("own_hub_start"); }
  OrderedJson status() { return ok("own_hub_status"); }
  OrderedJson use(bool use_it) { return ok("own_hub_use", {{"useIt", use_it}}); }
  // Asked afresh each time, since every start at port 0 may get another port. It needs a running
  // hub: the URL is null without one, and reading null as a string throws.
  std::string url() { return status()["url"].get<std::string>(); }

  std::vector<std::string> hubs() { return state_->chat_settings().hubs; }
  void set_hubs(std::vector<std::string> hubs) {
    // Starts from the saved settings so that nothing but the hub list changes.
    settings::ChatSettings chat = state_->chat_settings();
    chat.hubs = std::move(hubs);
    ASSERT_TRUE(state_->save_chat_settings(chat));
  }
  void set_allow_private(bool allow) {
    settings::ProfileSettings profiles = state_->profile_settings();
    profiles.allow_private = allow;
    ASSERT_TRUE(state_->save_profile_settings(profiles));
  }

  // The status without a hub: nothing held, the settings as saved.
  OrderedJson idle() {
    // Takes the settings from the state at the time of the call, so it still matches after a save.
    // Comparing a status with it therefore also shows that a failed start or a stop leaves the
    // saved settings alone.
    return {{"running", false}, {"url", nullptr}, {"data_dir", nullptr}, {"in_use", false},
            {"settings", state_->own_hub_settings().to_json()}};
  }

  // Takes for granted that the state has a usable client, which holds for the node this fixture
  // sets up.
  NodeClient node_client() { return *state_->rpc(); }
};

TEST_F(OwnHubTest, AStartedHubAnswersAtItsBoundAddressAndASecondStartKeepsIt) {
  EXPECT_EQ(status(), idle());
  save_hub(loopback());
  const OrderedJson first = start();
  EXPECT_EQ(testing::keys_of(first), (std::vector<std::string>{"running", "url", "data_dir", "in_use", "settings"}));
  EXPECT_EQ(first["running"], true);
  const std::string url = first["url"];
  // Port 0 shows the port the system chose.
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(port_of(url), 0);
  // The hub keeps its files in a folder of its own inside the application's data folder.
  EXPECT_EQ(first["data_dir"], (data_dir() / "hub").string());
  EXPECT_EQ(first["in_use"], false);
  EXPECT_EQ(first["settings"], loopback().to_json());

  const core::hub::HubInfo info = info_of(url);
  EXPECT_EQ(info.name, std::nullopt);
  // All four roles are on by default, and a later test turns the mailbox off.
  EXPECT_EQ(info.roles, (std::vector<std::string>{"resolver", "directory", "channels", "mailbox"}));
  EXPECT_EQ(info.relay_url, std::nullopt);
  EXPECT_EQ(info.version, "0.1.2");
  // The fallback public address carries the port the system chose, and a
  // profile published through the hub records it on chain.
  const std::string commit_addr = fmt::format("127.0.0.1:{}", port_of(url));
  EXPECT_EQ(commit_addr_of(url), commit_addr);
  // Publishes by way of the hub's own URL, so the address on the record has to come from what the
  // hub says about itself.
  const OrderedJson job = ok("publish_profile", {{"name", "alice"},
                                                 {"document", {{"bio", "Alice"}}},
                                                 {"hosting", {{"kind", "resolver"}, {"url", url}}}});
  EXPECT_EQ(job["socket_addr"], commit_addr);
  // The record is read after a block is mined, so that the update is part of the chain.
  chain_->mine_block();
  EXPECT_EQ((*chain_->name_record("alice"))["socket_addr_v4"], commit_addr);

  // An equal reply includes an equal URL. With port 0 a restarted hub would most likely have
  // another port, so this shows that the first one was kept.
  EXPECT_EQ(start(), first);
  EXPECT_EQ(info_of(url).roles.size(), 4U);

  // Starts that overlap follow each other: each finds the one hub.
  ok("own_hub_stop");
  // Sized beforehand so that each thread writes its own element, which needs no lock.
  std::vector<OrderedJson> replies(2);
  {
    // Both threads are joined at the closing brace, so the replies are complete before they are
    // compared.
    std::jthread a([&] { replies[0] = start(); });
    std::jthread b([&] { replies[1] = start(); });
  }
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_EQ(replies[0]["running"], true);
  EXPECT_EQ(replies[0], status());
}

TEST_F(OwnHubTest, AFailedStartChangesNothing) {
  // Declared outside the loop, so the port stays taken through every start below.
  HeldPort held;
  OwnHubSettings taken = loopback();
  taken.port = held.port();
  OwnHubSettings host_name = loopback();
  host_name.public_addr = "example.com:80";
  OwnHubSettings bare_ipv6 = loopback();
  bare_ipv6.bind = "::";
  OwnHubSettings bad_bind = loopback();
  bad_bind.bind = "localhost";
  struct Case {
    std::string what;
    OwnHubSettings hub;
    std::string message;  // a prefix of the message after the start failure text
  };
  // The message about a bind address quotes it joined to its port, so \"::\" with port 0 reads
  // `:::0`. An IPv6 address needs brackets to be told apart from the port, and host names are not
  // looked up, neither for binding nor as the public address.
  const std::vector<Case> cases = {
      {"a port another program holds", taken, fmt::format("cannot listen on 127.0.0.1:{}", held.port())},
      {"a host name as public address", host_name, "`example.com:80` is not an address and port"},
      {"a bare IPv6 bind address", bare_ipv6, "`:::0` is not an address"},
      {"a host name to bind", bad_bind, "`localhost:0` is not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    save_hub(c.hub);
    const auto [kind, message] = failure("own_hub_start", OrderedJson::object());
    EXPECT_EQ(kind, "internal");
    // Compared as a prefix, because a message may go on with the system's own reason, whose
    // wording is not fixed here.
    EXPECT_TRUE(message.starts_with(std::string(WOULD_NOT_START) + c.message)) << message;
    // The settings that failed stay saved, so the user can correct them, and no half-started hub
    // is shown.
    EXPECT_EQ(status(), idle());
  }

  // A data folder that cannot be made. The starts above made it before
  // they failed, and it stays (the hub's own folders come only once the
  // listener is bound).
  save_hub(loopback());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "hub"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "hub" / "docs"));
  // A plain file where the folder should be stops the hub from making it, whatever rights the test
  // runs with. Taking away write permission would not stop a test run as root.
  std::filesystem::remove_all(data_dir() / "hub");
  testing::write_text(data_dir() / "hub", "not a folder");
  const auto [kind, message] = failure("own_hub_start", OrderedJson::object());
  EXPECT_EQ(kind, "internal");
  EXPECT_EQ(message, fmt::format("{}cannot make {}: Not a directory", WOULD_NOT_START, (data_dir() / "hub").string()));
  EXPECT_EQ(status(), idle());
}

TEST_F(OwnHubTest, TheAddressesReadFromTheSettings) {
  struct Case {
    std::string bind;
    std::optional<std::string> address;  // as bound, without the port; none: refused
  };
  // Unlike the public address further down, a bind address is not trimmed, so one leading space is
  // enough to refuse it.
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0"},  {"127.0.0.1", "127.0.0.1"}, {"[::]", "[::]"}, {"[::1]", "[::1]"},
      {"::", std::nullopt},    {"::1", std::nullopt},      {"localhost", std::nullopt},
      {" 127.0.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    OwnHubSettings hub;
    hub.bind = c.bind;
    // Nothing is bound here, the text is just turned into an address, so a fixed port can't clash
    // with a running program.
    hub.port = 7777;
    const auto address = managed_hub::bind_address(hub);
    if (c.address) {
      ASSERT_TRUE(address) << address.error();
      EXPECT_EQ(address->to_string(), *c.address + ":7777");
    } else {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error(), fmt::format("`{}:7777` is not an address", c.bind));
    }
  }

  // given_one tells an address the user entered from the fallback on 127.0.0.1. In the refused
  // rows it is not compared, since there is no address to ask.
  struct Public {
    std::string given;
    std::string expected;  // the address, or the refusal
    bool given_one;
  };
  const std::vector<Public> publics = {
      {"", "127.0.0.1:7777", false},
      {" \t", "127.0.0.1:7777", false},
      {" 203.0.113.5:9000 ", "203.0.113.5:9000", true},
      {"hub.example:9000", "`hub.example:9000` is not an address and port", true},
      {"[2001:db8::1]:9000", "`[2001:db8::1]:9000` is not an address and port", true},
      {"203.0.113.5", "`203.0.113.5` is not an address and port", true},
  };
  for (const Public& c : publics) {
    SCOPED_TRACE(c.given);
    OwnHubSettings hub;
    hub.public_addr = c.given;
    const auto address = managed_hub::public_address(hub);
    // A row holds one text for both outcomes, so a refusal where an address was expected shows its
    // reason in the failure.
    EXPECT_EQ(address ? address->address.to_string() : address.error(), c.expected);
    if (address) {
      EXPECT_EQ(address->given, c.given_one);
    }
  }
}

TEST_F(OwnHubTest, HubNameAndPublicAddressAreAnnouncedAsStarted) {
  struct Case {
    std::optional<std::string> hub_name;
    std::string public_addr;
    std::optional<std::string> announced;
    std::string commit_addr;
  };
  // "": 127.0.0.1 with the port the hub is bound to.
  const std::vector<Case> cases = {
      {std::nullopt, "", std::nullopt, ""},
      {"   ", "", std::nullopt, ""},
      {"  My hub  ", "", "  My hub  ", ""},
      {"Hub", "  203.0.113.5:9000 ", "Hub", "203.0.113.5:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub_name.value_or("(none)") + c.public_addr);
    OwnHubSettings hub = loopback();
    hub.hub_name = c.hub_name;
    hub.public_addr = c.public_addr;
    hub.mailbox = false;
    hub.retention_days = 3;
    save_hub(hub);
    start();
    const core::hub::HubInfo info = info_of(url());
    EXPECT_EQ(info.name, c.announced);
    EXPECT_EQ(info.roles, (std::vector<std::string>{"resolver", "directory", "channels"}));
    EXPECT_EQ(info.retention_days, 3U);
    // The fallback carries the port chosen at this start, so it can't be written in the table and
    // is worked out here.
    EXPECT_EQ(commit_addr_of(url()),
              c.commit_addr.empty() ? fmt::format("127.0.0.1:{}", port_of(url())) : c.commit_addr);
    // A role that is turned off leaves no folder behind either.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "hub" / "mailbox"));
    // Needed before the next row: starting while a hub runs keeps that hub, and the new settings
    // would not be used.
    ok("own_hub_stop");
  }
}

TEST_F(OwnHubTest, UsingTheHubPutsItsAddressFirstOnceAndNotUsingItRemovesEveryCopy) {
  EXPECT_EQ(failure("own_hub_use", {{"useIt", true}}), std::make_pair(std::string("not_found"), std::string("The hub is not running.")));
  save_hub(loopback());
  start();
  const std::string own = url();
  // The own address stands twice, and not first, so that one call has to move it, drop the copy
  // and keep the order of the others.
  set_hubs({"http://a.example", own, "http://b.example", own});
  // Being anywhere in the list counts as in use, not just the first place.
  EXPECT_EQ(status()["in_use"], true);

  EXPECT_EQ(use(true)["in_use"], true);
  EXPECT_EQ(hubs(), (std::vector<std::string>{own, "http://a.example", "http://b.example"}));
  // Using a hub that is already in use changes nothing.
  EXPECT_EQ(use(true)["in_use"], true);
  EXPECT_EQ(hubs(), (std::vector<std::string>{own, "http://a.example", "http://b.example"}));
  set_hubs({own, "http://a.example", own, own});
  EXPECT_EQ(use(false)["in_use"], false);
  EXPECT_EQ(hubs(), (std::vector<std::string>{"http://a.example"}));

  // Stopping leaves the list alone; the hub is then neither in use nor usable.
  use(true);
  // The reply to a stop is the idle status, where in_use is false although the address is still in
  // the list.
  EXPECT_EQ(ok("own_hub_stop"), idle());
  EXPECT_EQ(hubs(), (std::vector<std::string>{own, "http://a.example"}));
  // Taking the hub out of the list needs a running hub just as much as putting it in, and the list
  // stays as it was.
  EXPECT_EQ(failure("own_hub_use", {{"useIt", false}}), std::make_pair(std::string("not_found"), std::string("The hub is not running.")));
  EXPECT_EQ(hubs(), (std::vector<std::string>{own, "http://a.example"}));

  // Started with a public address, the list carries that one.
  OwnHubSettings published = loopback();
  published.public_addr = " 203.0.113.5:9000 ";
  save_hub(published);
  const OrderedJson started = start();
  // The old loopback address is still in the list, but the hub now goes by its public address,
  // which is not.
  EXPECT_EQ(started["in_use"], false);
  const OrderedJson used = use(true);
  EXPECT_EQ(used["in_use"], true);
  EXPECT_EQ(used["url"], url());
  EXPECT_TRUE(used["url"].get<std::string>().starts_with("http://127.0.0.1:"));
  // The public address is listed trimmed and as a URL. The entry from the earlier run stays, since
  // the command deals with the address of the running hub and no other.
  EXPECT_EQ(hubs(), (std::vector<std::string>{"http://203.0.113.5:9000", own, "http://a.example"}));
  set_hubs({url()});
  // The URL the hub answers at doesn't count as in use when a public address is set. The list has
  // to hold the public one.
  EXPECT_EQ(status()["in_use"], false);
}

TEST_F(OwnHubTest, SavedSettingsShowAtOnceAndApplyFromTheNextStart) {
  save_hub(loopback());
  const std::string running_url = start()["url"];
  OwnHubSettings next = loopback();
  // Differs from the running port, so the reply below would show it if saving restarted the hub or
  // took the URL from the settings.
  next.port = 1;
  next.hub_name = "Next";
  const OrderedJson saved = save_hub(next);
  // One reply mixes two sources on purpose: the settings are those just saved, while the URL and
  // the running flag describe the hub as it was started.
  EXPECT_EQ(saved["settings"], next.to_json());
  EXPECT_EQ(saved["url"], running_url);
  EXPECT_EQ(saved["running"], true);
  EXPECT_EQ(info_of(running_url).name, std::nullopt);
  // Read from the file itself, to show that the save reached the disk and not just the state in
  // memory.
  const auto stored = util::json::parse_strict(testing::read_text(config_dir() / "settings.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("own_hub").at("hub_name"), "Next");

  // A missing hub, a port below zero and an update that is not an object are all refused while
  // decoding, before anything is saved.
  for (const char* update : {R"({"update":{}})", R"({"update":{"hub":{"port":-1}}})", R"({"update":[]})"}) {
    SCOPED_TRACE(update);
    const Reply reply = dispatcher_.invoke_sync("save_own_hub_settings", update);
    EXPECT_EQ(reply.outcome, Reply::Outcome::invalid_args);
    EXPECT_TRUE(reply.body.starts_with("invalid args `update` for command `save_own_hub_settings`: ")) << reply.body;
  }
  EXPECT_EQ(dispatcher_.invoke_sync("save_own_hub_settings", R"({"update":{}})").body,
            "invalid args `update` for command `save_own_hub_settings`: missing field `hub`");
  // The refused updates have left the earlier settings in place.
  EXPECT_EQ(status()["settings"], next.to_json());
}

TEST_F(OwnHubTest, StoppingTheManagedPartsEndsTheHubAndFreesItsPort) {
  save_hub(loopback());
  const std::string url = start()["url"];
  EXPECT_EQ(info_of(url).roles.size(), 4U);
  // Goes through the state and not the stop command, since the application can end its managed
  // parts without one.
  state_->stop_managed();
  EXPECT_EQ(status(), idle());
  // Binding the same port again proves that the listening socket is closed and not just that the
  // status says so.
  EXPECT_TRUE(hub::Listener::bind("127.0.0.1", port_of(url)));
  EXPECT_FALSE(client_of(url).info());
}

// Works on the handle itself, without the state or a command in between, to fix what the code that
// owns it may rely on.
TEST_F(OwnHubTest, AHandleRunsUntilItsServingEnds) {
  OwnHubSettings hub = loopback();
  hub.public_addr = "203.0.113.5:9000";
  auto running = managed_hub::start(hub, state_->node_connection(), false, data_dir());
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(running->running());
  EXPECT_EQ(running->data_dir(), data_dir() / "hub");
  // The handle has two addresses: this one is for lists and for others, while url() is where the
  // hub really listens.
  EXPECT_EQ(running->listed_url(), "http://203.0.113.5:9000");
  EXPECT_EQ(info_of(running->url()).roles.size(), 4U);
  EXPECT_TRUE(running->end());
  EXPECT_FALSE(running->running());
  // Ending twice is allowed and reports success again, so an owner needs no check of its own. The
  // URL can still be read afterwards, as the next line does.
  EXPECT_TRUE(running->end());
  EXPECT_TRUE(hub::Listener::bind("127.0.0.1", port_of(running->url())));
}

TEST_F(OwnHubTest, TheExitLeavesARequestInFlightBehindOnceItHasWaited) {
  save_hub(loopback());
  const std::string url = start()["url"];
  // The node holds back its answer to the name lookup for a minute, so the hub's request stays
  // open for as long as the test needs. The client's read timeout below is as long, so it doesn't
  // give up first.
  alice_node_.set_delay(std::chrono::seconds(60), "bitname_data");
  alice_node_.clear_calls();
  // Written by the lookup thread and read by the test, hence atomic.
  std::atomic<bool> answered = false;
  std::jthread lookup([&] {
    httplib::Client client("127.0.0.1", port_of(url));
    client.set_read_timeout(std::chrono::seconds(60));
    (void)client.Get("/v1/names/bob");
    answered = true;
  });
  // Waits until the lookup has reached the node. Stopping earlier could find no request in flight,
  // and the test would pass without testing anything.
  ASSERT_TRUE(vorn::testing::eventually([&] { return alice_node_.call_count("bitname_data") > 0; }));

  state_lifecycle().stop_managed(*state_);
  // Still unanswered, so the stop came back without waiting for the full delay.
  EXPECT_FALSE(answered);
  EXPECT_EQ(status(), idle());
  EXPECT_TRUE(hub::Listener::bind("127.0.0.1", port_of(url)));
  // Lifts the delay before the lookup thread is joined at the end of the test.
  alice_node_.set_delay(std::chrono::milliseconds(0), "bitname_data");
}

TEST_F(OwnHubTest, TheHubChecksWithTheNodesCredentials) {
  const core::chat::Envelope envelope{.from = "alice", .armored = "ARMOR", .sent_at_ms = 5};
  settings::NodeSettings node = state_->node_settings();
  node.auth_kind = settings::AuthKind::Basic;
  node.username = "vorn";
  // The secret is passed beside the settings and not inside them.
  ASSERT_TRUE(state_->save_node_settings(node, "basic-secret"));
  // Set after the state has the same credentials. From here on the fake node wants exactly this
  // header, so both the user's client and the hub must send it.
  alice_node_.require_authorization(basic("vorn", "basic-secret"));
  save_hub(loopback());
  const std::string first = start()["url"];
  // Two parties ask the node here: the client passed in, for the sender, and the hub, to check the
  // deposit. Success shows that both have the right credentials.
  const auto basic_deposit = client_of(first).deposit(*node_client(), "bob", envelope);
  EXPECT_TRUE(basic_deposit) << basic_deposit.error().display();

  node.auth_kind = settings::AuthKind::Bearer;
  ASSERT_TRUE(state_->save_node_settings(node, "bearer-token"));
  alice_node_.require_authorization("Bearer bearer-token");
  // The running hub still asks with the credentials it was started with.
  const auto refused = client_of(first).deposit(*node_client(), "bob", envelope);
  ASSERT_FALSE(refused);
  // The refusal can reach the user's screen, so the old password must not appear in it.
  EXPECT_EQ(refused.error().display().find("basic-secret"), std::string::npos);
  // Credentials are read at the start, so the hub has to be stopped and started to take the new
  // ones.
  ok("own_hub_stop");
  const std::string second = start()["url"];
  const auto bearer_deposit = client_of(second).deposit(*node_client(), "bob", envelope);
  EXPECT_TRUE(bearer_deposit) << bearer_deposit.error().display();
  // The token must not end up in the settings file in readable form.
  EXPECT_EQ(testing::read_text(config_dir() / "settings.json").find("bearer-token"), std::string::npos);
}

// bob's document is served by another hub on 127.0.0.1; alice's channel is
// published through the own hub, which her record points at.
class OwnHubFetchTest : public OwnHubTest {
 protected:
  // The order matters. The port must be known before the settings are saved, because the public
  // address contains it, and the hub must run before alice's channel can be published through it.
  void SetUp() override {
    OwnHubTest::SetUp();
    const Json bob_document = Json{{"bio", "bob"}};
    publish(other_.url(), bob_node_, "bob", bob_document, fmt::format("127.0.0.1:{}", other_.port()));

    // The own hub at a fixed port, announced as its public address.
    port_ = vorn::testing::free_loopback_port();
    // A real port is needed here: with 0 the public address could not be written before the start.
    ASSERT_NE(port_, 0);
    OwnHubSettings hub = loopback();
    hub.port = port_;
    hub.public_addr = fmt::format("127.0.0.1:{}", port_);
    save_hub(hub);
    start();
    // bob is the one listed author, so a post of his to alice's channel involves both names.
    const core::channel::Channel channel{.name = "alice", .kind = core::channel::Kind::Broadcast, .authors = {"bob"}};
    publish(url(), alice_node_, "alice", core::channel::with_channel(Json{{"bio", "alice"}}, channel), hub.public_addr);
  }

  // Publishes the document through the hub at `at` and points the name's
  // record at it.
  void publish(const std::string& at, FakeNode& holder, const std::string& name, const Json& document,
               const std::string& address) {
    // The holder must be the node whose wallet has the name, since it both signs the publication
    // and updates the record.
    const auto signer = vorn::testing::client_for(holder.url());
    const auto commitment = core::profile::commitment_of(document);
    const auto signature = core::hub::sign_as(*signer, name, core::profile::publish_message(name, commitment));
    ASSERT_TRUE(signature);
    const auto stored =
        client_of(at).call<Json>("vorn_publish", Json::array({name, document, signature->text()}));
    ASSERT_TRUE(stored) << stored.error().display();
    const std::string hex = util::hex_encode(commitment);
    // The record gets the commitment of the very document the hub has stored, plus the address to
    // fetch it from. A reader can then check the document against the chain, whoever serves it.
    ASSERT_TRUE(holder.update_name(name, Json{{"commitment", {{"Set", hex}}}, {"socket_addr_v4", {{"Set", address}}}}));
  }

  // Asks the own hub over plain HTTP, as an outside reader would. It gives an empty string when no
  // profile can be read, which matches none of the expected states.
  std::string name_status(const std::string& name) {
    httplib::Client client("127.0.0.1", port_);
    const auto reply = client.Get("/v1/names/" + name);
    EXPECT_TRUE(reply && reply->status == 200);
    if (!reply) return "";
    const auto profile = util::json::parse_strict(reply->body);
    return profile ? profile->at("status").at("status").get<std::string>() : "";
  }

  tl::expected<Json, core::hub::HubError> post(const std::string& text) {
    core::channel::Post made{.channel = "alice", .author = "bob", .text = text, .at_ms = core::hub::now_ms()};
    // The id is derived from the channel, author, time and text, so these must be set first. The
    // signature comes last, over the finished message; changing a field after that would make the
    // post invalid.
    made.id = core::channel::post_id(made.channel, made.author, made.at_ms, made.text);
    const auto signer = vorn::testing::client_for(bob_node_.url());
    const auto signature = core::hub::sign_as(*signer, "bob", made.message());
    EXPECT_TRUE(signature);
    made.signature = std::string(signature->hex_digits());
    // Returns the result unchecked, so the caller can show the hub's reason.
    return client_of(url()).call<Json>("vorn_channel_post", Json::array({Json(made.to_json())}));
  }

  // Built with the fixture, so it is already serving when SetUp publishes bob's document to it. It
  // asks the same node as the own hub and so sees the same chain.
  vorn::testing::RunningHub other_{*bitnames::ClientConfig::create(alice_node_.url())};
  std::uint16_t port_ = 0;
};

TEST_F(OwnHubFetchTest, NamesElsewhereAreFetchedOnlyWhenPrivateAddressesAreAllowed) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    set_allow_private(allow);
    // The private-address setting is taken in when a hub starts, so a running one has to be
    // replaced. The first round replaces the hub from SetUp.
    ok("own_hub_stop");
    start();
    EXPECT_EQ(name_status("bob"), allow ? "verified" : "unverified");
    // alice's document is in the own hub's data folder, so it needs no fetch and outlasts the
    // restarts.
    EXPECT_EQ(name_status("alice"), "verified");
    const auto posted = post(fmt::format("allowed: {}", allow));
    // Posting works in both rounds, so accepting bob's post doesn't depend on fetching his
    // profile.
    EXPECT_TRUE(posted) << posted.error().display();
  }
}

}  // namespace
}  // namespace vorn::app
