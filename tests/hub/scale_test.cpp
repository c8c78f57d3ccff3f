// The real hub server on loopback at scale, its clients each from a loopback
// source address of their own: posters to channels whose hosts never answer
// beside name lookups, a directory filled by one network beside new devices
// from others, a publication among thousands of names beside readers, and
// durable deposits over 64 connections at once. Every loop is bounded in
// count and in time.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/channel/channel.hpp"
#include "core/hub/records.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "hub/hub.hpp"
#include "hub/limits.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_name_server.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/latency.hpp"
#include "tests/support/running_hub.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace {
namespace at_scale {

namespace fs = std::filesystem;
using vorn::core::channel::Channel;
using vorn::core::channel::Post;
using vorn::testing::FakeNode;
using vorn::testing::RunningHub;
using vorn::util::json::Json;
using Clock = std::chrono::steady_clock;

// One HTTP exchange from a chosen loopback source address.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;

  Json json() const {
    auto parsed = vorn::util::json::parse_strict(body);
    return parsed ? *parsed : Json();
  }
};

class Client {
 public:
  explicit Client(std::string source) : source_(std::move(source)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer get(const std::string& url) { return send(url, nullptr); }
  Answer rpc(const std::string& url, std::string_view method, const Json& params) {
    const Json body = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
    const std::string text = vorn::util::json::dump_compact(body);
    return send(url + "/", &text);
  }

 private:
  Answer send(const std::string& url, const std::string* body) {
    curl_easy_reset(curl_);
    Answer answer;
    const std::string interface = "host!" + source_;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_INTERFACE, interface.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::take);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    curl_slist* headers = nullptr;
    if (body != nullptr) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    }
    answer.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    return answer;
  }
  static std::size_t take(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
  }

  std::string source_;
  CURL* curl_;
};

std::string refusal_of(const Answer& answer) {
  const Json reply = answer.json();
  if (reply.contains("error") && reply["error"].contains("message")) return reply["error"]["message"].get<std::string>();
  return reply.contains("result") ? "stored" : fmt::format("curl {} status {}: {}", static_cast<int>(answer.code),
                                                            answer.status, answer.body);
}

// A listener on a loopback address that takes connections into its backlog
// and never reads or answers them.
class Silent {
 public:
  explicit Silent(const std::string& ip) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t size = sizeof address;
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 128) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    address_ = fmt::format("{}:{}", ip, ntohs(address.sin_port));
  }
  ~Silent() {
    if (fd_ >= 0) ::close(fd_);
  }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  bool bound_ = false;
  std::string address_;
};

std::string hex_of(const Json& document) {
  return vorn::util::hex_encode(vorn::core::profile::commitment_of(document));
}

class HubAtScale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.seed_new_phrase());
    auto b = node.register_name("bob");
    ASSERT_TRUE(b);
    bob = *b;
  }

  std::string sign(const std::string& text) { return sign_as(bob, text); }
  std::string sign_as(const vorn::testing::RegisteredName& as, const std::string& text) {
    auto signature = client->sign_arbitrary_msg(bitnames::VerifyingKey::from_text(*as.signing_key), text);
    EXPECT_TRUE(signature) << signature.error().display();
    return signature ? signature->text() : std::string();
  }

  Post post_by_bob(std::string channel, std::string text) {
    Post made{.channel = std::move(channel), .author = "bob", .text = std::move(text), .at_ms = vorn::core::hub::now_ms()};
    made.id = vorn::core::channel::post_id(made.channel, made.author, made.at_ms, made.text);
    made.signature = std::string(bitnames::Signature::parse(sign(made.message()))->hex_digits());
    return made;
  }

  // Registers a name whose record commits to `commitment` at `address`.
  bool register_at(const std::string& name, const std::string& address, const std::string& commitment) {
    vorn::testing::RegisterOptions options;
    options.socket_addr_v4 = address;
    options.commitment = commitment;
    return static_cast<bool>(node.register_name(name, options));
  }

  // A hub whose fetches for others give up after 1.5 s in all, holding
  // alice's document (her record names the hub), over a node that serves
  // many calls at once.
  std::unique_ptr<RunningHub> quick_hub_holding_alice() {
    EXPECT_TRUE(node.set_workers(64));
    vorn::testing::RunningHubOptions quick;
    quick.fetch_total = std::chrono::milliseconds(1500);
    auto hub = std::make_unique<RunningHub>(*bitnames::ClientConfig::create(node.url()), quick);
    const Json alice_document = {{"bio", "alice"}};
    EXPECT_TRUE(register_at("alice", fmt::format("127.0.0.1:{}", hub->port()), hex_of(alice_document)));
    EXPECT_TRUE(hub->hub().publish("alice", alice_document));
    return hub;
  }

  FakeNode node;
  std::shared_ptr<bitnames::RpcClient> client = vorn::testing::client_for(node.url());
  vorn::testing::RegisteredName bob;
};

// ---- Outbound places ------------------------------------------------------------------

TEST_F(HubAtScale, PostersToSilentChannelsLeaveNameLookupsTheirPlaces) {
  // Four channels whose declared hosts never answer, and alice, whose
  // document the hub holds.
  std::vector<std::unique_ptr<Silent>> hosts;
  for (int k = 1; k <= 4; ++k) {
    hosts.push_back(std::make_unique<Silent>(fmt::format("127.0.5.{}", k)));
    if (!hosts.back()->bound()) GTEST_SKIP() << "cannot bind 127.0.5.x";
  }
  const Json declared =
      vorn::core::channel::with_channel(Json{{"bio", "slow"}}, Channel{.name = "x", .kind = vorn::core::channel::Kind::Community});
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(register_at(fmt::format("slow{}", k), hosts[k]->address(), hex_of(declared)));
  const auto owned = quick_hub_holding_alice();
  RunningHub& hub = *owned;

  // A post that is not its author's is refused before any place is taken:
  // it never waits for the silent host.
  Post forged = post_by_bob("slow0", "forged");
  forged.text = "changed";
  forged.id = vorn::core::channel::post_id(forged.channel, forged.author, forged.at_ms, forged.text);
  Client checker("127.0.7.1");
  EXPECT_EQ(refusal_of(checker.rpc(hub.url(), "vorn_channel_post", Json::array({Json(forged.to_json())}))),
            "that post isn't signed with the key `bob` publishes now");

  // 24 posters from addresses of their own, two sound posts each, more than
  // the channel checks' places; every answer comes within the fetch's bound.
  constexpr int POSTERS = 24;
  std::atomic<bool> posting{true};
  std::mutex seen_mutex;
  std::map<std::string, int> answers;
  std::chrono::milliseconds slowest{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < POSTERS; ++p) {
    posters.emplace_back([&, p] {
      Client mine(fmt::format("127.0.6.{}", p + 1));
      for (int round = 0; round < 2; ++round) {
        const Post sound = post_by_bob(fmt::format("slow{}", (p + round) % 4), fmt::format("{} {}", p, round));
        const auto start = Clock::now();
        const std::string answer = refusal_of(mine.rpc(hub.url(), "vorn_channel_post", Json::array({Json(sound.to_json())})));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const std::lock_guard lock(seen_mutex);
        ++answers[answer];
        slowest = std::max(slowest, took);
      }
    });
  }
  // Meanwhile name lookups from addresses of their own are answered, none
  // turned away as busy; bounded by count and by the posters' end.
  std::atomic<int> lookups{0};
  std::vector<std::string> lookup_failures;
  std::thread looking([&] {
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 400 && posting.load() && Clock::now() < until; ++i) {
      Client mine(fmt::format("127.0.8.{}", 1 + i % 200));
      const Answer found = mine.get(hub.url() + "/v1/names/alice");
      if (found.status != 200) {
        const std::lock_guard lock(seen_mutex);
        lookup_failures.push_back(fmt::format("{} {}", found.status, found.body));
      }
      ++lookups;
    }
  });
  for (auto& thread : posters) thread.join();
  posting = false;
  looking.join();

  EXPECT_EQ(lookup_failures, std::vector<std::string>{});
  EXPECT_GT(lookups.load(), 0);
  // Each silent host held at most its share; the rest were turned away.
  const std::string not_a_channel_prefix = "`slow";
  int busy = 0, unfetched = 0;
  for (const auto& [answer, count] : answers) {
    if (answer == vorn::hub::BUSY) {
      busy += count;
    } else if (answer.starts_with(not_a_channel_prefix) && answer.ends_with("publishes no channel description")) {
      unfetched += count;
    } else {
      ADD_FAILURE() << "unexpected answer " << answer;
    }
  }
  EXPECT_EQ(busy + unfetched, 2 * POSTERS);
  EXPECT_GT(busy, 0);
  EXPECT_GT(unfetched, 0);
  // The fetch's bound is 1.5 s in all, a quarter of one request's own.
  EXPECT_LT(slowest, std::chrono::milliseconds(5500));
}

// Clients from many addresses look up names whose document hosts never
// answer, in a loop: their lookups hold only their shares of the places
// for fetches, and a lookup that needs no fetch (a document held here)
// takes none at all. Another client is answered all the while, its lookups
// that fetch from a host that answers too when the attackers share one
// network.
TEST_F(HubAtScale, LookupsBehindSilentHostsLeaveOthersAnswered) {
  std::vector<std::unique_ptr<Silent>> hosts;
  for (int k = 1; k <= 4; ++k) {
    hosts.push_back(std::make_unique<Silent>(fmt::format("127.0.31.{}", k)));
    if (!hosts.back()->bound()) GTEST_SKIP() << "cannot bind 127.0.31.x";
  }
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(register_at(fmt::format("silent{}", k), hosts[k]->address(),
                            hex_of(Json{{"bio", fmt::format("silent {}", k)}})));
  }
  const auto owned = quick_hub_holding_alice();
  RunningHub& hub = *owned;
  // Names whose documents another server holds, each fetched once.
  vorn::testing::FakeNameServer elsewhere;
  int fetched_names = 0;
  const auto name_held_elsewhere = [&] {
    const std::string name = fmt::format("carol{}", fetched_names++);
    EXPECT_TRUE(register_at(name, elsewhere.addr(), elsewhere.host(Json{{"bio", name}})));
    return name;
  };

  struct Case {
    std::string what;
    // The attackers' addresses: one network, or a network each.
    std::string address_form;
    bool fetches_served;
  };
  const std::vector<Case> cases = {
      {"twenty addresses of one network", "127.0.30.{}", true},
      {"twenty networks", "127.30.{}.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> fetching;
    for (int i = 0; i < 4; ++i) fetching.push_back(name_held_elsewhere());

    constexpr int ATTACKERS = 20;
    std::atomic<bool> attacking{true};
    std::mutex seen_mutex;
    std::map<long, int> attack_statuses;
    std::vector<std::thread> attackers;
    for (int a = 0; a < ATTACKERS; ++a) {
      attackers.emplace_back([&, a] {
        Client mine(fmt::format(fmt::runtime(c.address_form), a + 1));
        const auto until = Clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < 200 && attacking.load() && Clock::now() < until; ++i) {
          const Answer answer = mine.get(fmt::format("{}/v1/names/silent{}", hub.url(), (a + i) % 4));
          const std::lock_guard lock(seen_mutex);
          ++attack_statuses[answer.status];
        }
      });
    }
    // Once every silent host holds what it may, the honest client from
    // another network looks up alice, and names held elsewhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Client honest("127.0.0.1");
    std::vector<std::chrono::milliseconds> took;
    std::vector<std::string> failures;
    for (int i = 0; i < 60; ++i) {
      const auto start = Clock::now();
      const Answer found = honest.get(hub.url() + "/v1/names/alice");
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      if (found.status != 200 || found.json()["status"]["status"] != "verified") {
        failures.push_back(fmt::format("alice: {} {}", found.status, found.body));
      }
      if (i % 15 == 0 && c.fetches_served) {
        const Answer other = honest.get(fmt::format("{}/v1/names/{}", hub.url(), fetching[i / 15]));
        if (other.status != 200 || other.json()["status"]["status"] != "verified") {
          failures.push_back(fmt::format("{}: {} {}", fetching[i / 15], other.status, other.body));
        }
      }
    }
    attacking = false;
    for (auto& thread : attackers) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    // The attackers were told busy when past their shares, and otherwise
    // answered once their fetch gave up.
    EXPECT_GT(attack_statuses[503], 0);
    EXPECT_GT(attack_statuses[200], 0);
    EXPECT_EQ(attack_statuses[503] + attack_statuses[200],
              std::accumulate(attack_statuses.begin(), attack_statuses.end(), 0,
                              [](int sum, const auto& entry) { return sum + entry.second; }));
    std::cout << "[ measure  ] " << c.what << ": honest lookup p99 " << vorn::testing::p99_ms(took) << " ms over " << took.size()
              << " lookups; attack answers 200: " << attack_statuses[200] << ", 503: " << attack_statuses[503] << "\n";
  }
}

// ---- The endpoint directory -----------------------------------------------------------

struct Device {
  vorn::util::Ed25519KeyPair key = vorn::util::ed25519_generate();
  std::string id = vorn::util::hex_encode(key.public_key);

  Json record(std::uint64_t at_ms) const {
    vorn::core::hub::EndpointRecord made{.endpoint_id = id, .addresses = {"192.0.2.1:4433"}, .relay_url = std::nullopt,
                                         .at_ms = at_ms};
    made.signature = vorn::util::hex_encode(vorn::util::ed25519_sign(key, vorn::util::as_bytes(made.message())));
    return made.to_json_value();
  }
};

TEST_F(HubAtScale, ADirectoryFilledByOneNetworkAlwaysHasRoomForOthers) {
  constexpr std::size_t ROOM = 60;
  vorn::testing::RunningHubOptions small;
  small.directory_records = ROOM;
  RunningHub hub{*bitnames::ClientConfig::create(node.url()), small};

  // Three addresses of 127.0.1.0/24 fill the directory, 20 endpoints each.
  std::vector<std::vector<Device>> fillers;
  fillers.reserve(3);
  for (int a = 0; a < 3; ++a) fillers.emplace_back(20);
  for (std::size_t a = 0; a < fillers.size(); ++a) {
    Client filler(fmt::format("127.0.1.{}", a + 1));
    for (const Device& device : fillers[a]) {
      ASSERT_EQ(refusal_of(filler.rpc(hub.url(), "vorn_endpoint_put", Json::array({device.record(vorn::core::hub::now_ms())}))),
                "stored");
    }
  }
  EXPECT_EQ(hub.hub().directory().size(), ROOM);

  // While one filler address keeps renewing its keys, 30 new devices come
  // from 30 other networks: every one finds room, the count stays exact,
  // and only the crowded network gives way.
  std::atomic<bool> renewing{true};
  std::thread renewer([&] {
    Client filler("127.0.1.1");
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 10 && renewing.load() && Clock::now() < until; ++round) {
      for (const Device& device : fillers[0]) {
        (void)filler.rpc(hub.url(), "vorn_endpoint_put", Json::array({device.record(vorn::core::hub::now_ms())}));
      }
    }
  });
  std::vector<Device> newcomers(30);
  std::vector<std::string> refusals;
  for (std::size_t n = 0; n < newcomers.size(); ++n) {
    Client device(fmt::format("127.0.{}.1", 10 + n));
    const std::string answer =
        refusal_of(device.rpc(hub.url(), "vorn_endpoint_put", Json::array({newcomers[n].record(vorn::core::hub::now_ms())})));
    if (answer != "stored") refusals.push_back(answer);
    EXPECT_LE(hub.hub().directory().size(), ROOM);
  }
  renewing = false;
  renewer.join();
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_EQ(hub.hub().directory().size(), ROOM);

  Client reader("127.0.9.1");
  for (const Device& device : newcomers) {
    EXPECT_TRUE(reader.rpc(hub.url(), "vorn_endpoint_get", Json::array({device.id})).json()["result"].is_object());
  }
  std::size_t fillers_held = 0;
  for (const auto& from : fillers) {
    for (const Device& device : from) {
      if (reader.rpc(hub.url(), "vorn_endpoint_get", Json::array({device.id})).json()["result"].is_object()) ++fillers_held;
    }
  }
  EXPECT_EQ(fillers_held, ROOM - newcomers.size());
  // What the folder holds is what is counted.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(hub.data_dir() / "hub" / "endpoints")) {
    if (entry.path().extension() == ".json") ++files;
  }
  EXPECT_EQ(files, ROOM);
}

// ---- Publishing among many names ------------------------------------------------------

TEST_F(HubAtScale, APublicationAmongThousandsOfNamesLeavesReadersAnswered) {
  constexpr int NAMES = 3000;
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  // The names of an earlier run, written as the store writes them.
  const fs::path data = hub.data_dir() / "hub";
  std::map<std::string, std::vector<std::string>> names;
  for (int i = 0; i < NAMES; ++i) {
    const Json document = {{"bio", fmt::format("name {}", i)}};
    const std::string canonical = vorn::core::profile::canonical_bytes(document);
    const std::string hex = vorn::util::blake3_hex(canonical);
    vorn::app::testing::write_file(data / "docs" / (hex + ".json"), canonical);
    names[fmt::format("name{:05}", i)] = {hex};
  }
  const auto index_of = [](const std::map<std::string, std::vector<std::string>>& listed) {
    Json all = Json::object();
    for (const auto& [name, commitments] : listed) all[name] = commitments;
    return vorn::util::json::dump_pretty(Json{{"names", all}});
  };
  vorn::app::testing::write_file(data / "index.json", index_of(names));
  hub.restart();
  ASSERT_EQ(hub.hub().store().size(), static_cast<std::size_t>(NAMES));

  // bob publishes ten documents through JSON-RPC while readers from
  // addresses of their own fetch documents by commitment.
  std::atomic<bool> publishing{true};
  std::atomic<int> reads{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      Client mine(fmt::format("127.0.3.{}", r + 1));
      const auto until = Clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < 2000 && publishing.load() && Clock::now() < until; ++i) {
        const std::string& hex = names[fmt::format("name{:05}", (i * 37 + r) % NAMES)].front();
        const Answer found = mine.get(hub.url() + "/v1/commitments/" + hex);
        if (found.status != 200) {
          const std::lock_guard lock(failures_mutex);
          failures.push_back(fmt::format("{} {}", found.status, found.body));
        }
        ++reads;
      }
    });
  }
  Client publisher("127.0.4.1");
  for (int k = 0; k < 10; ++k) {
    const Json document = {{"bio", fmt::format("bob {}", k)}};
    const std::string signature =
        sign(vorn::core::profile::publish_message("bob", vorn::core::profile::commitment_of(document)));
    const Answer published = publisher.rpc(hub.url(), "vorn_publish", Json::array({"bob", document, signature}));
    EXPECT_EQ(published.json()["result"], hex_of(document)) << published.body;
    auto& listed = names["bob"];
    listed.insert(listed.begin(), hex_of(document));
    if (listed.size() > vorn::hub::MAX_ENTRIES_PER_NAME) listed.pop_back();
  }
  publishing = false;
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 0);

  // The index is the one a whole-tree writer gives, and a restart serves
  // everything again.
  EXPECT_EQ(vorn::app::testing::read_whole(data / "index.json"), index_of(names));
  hub.restart();
  EXPECT_EQ(hub.hub().store().size(), static_cast<std::size_t>(NAMES + 8));
  EXPECT_EQ(hub.hub().store().latest("bob")->canonical, vorn::core::profile::canonical_bytes(Json{{"bio", "bob 9"}}));
}

// ---- Durable deposits over many connections -------------------------------------------

TEST_F(HubAtScale, SixtyFourConnectionsDepositAndAFullMailboxRefusesApart) {
  ASSERT_TRUE(node.register_name("carol"));
  const auto dave = node.register_name("dave");
  ASSERT_TRUE(dave);
  ASSERT_TRUE(node.set_workers(64));
  ASSERT_TRUE(node.keep_connections_open(true));
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  // bob and dave, each up to a sender's share, fill carol's mailbox.
  const auto deposit = [&](const vorn::testing::RegisteredName& from, const std::string& armored) {
    const std::uint64_t at = vorn::core::hub::now_ms();
    const std::string signature = sign_as(from, vorn::core::hub::deposit_message("carol", from.name, at, armored, std::nullopt));
    return Json::array({"carol", from.name, armored, 1, at, signature});
  };
  constexpr int CONNECTIONS = 64;
  const int each = static_cast<int>(vorn::hub::MAX_ENVELOPES_PER_NAME) / CONNECTIONS;
  std::vector<std::vector<Json>> bodies(CONNECTIONS);
  for (int c = 0; c < CONNECTIONS; ++c) {
    for (int i = 0; i < each + 1; ++i) bodies[c].push_back(deposit(c % 2 == 0 ? bob : *dave, fmt::format("{} {}", c, i)));
  }
  // 64 clients at once, each from its own address: every deposit is stored
  // or refused, counted apart.
  std::mutex counts_mutex;
  std::map<std::string, int> counts;
  std::vector<std::thread> clients;
  for (int c = 0; c < CONNECTIONS; ++c) {
    clients.emplace_back([&, c] {
      Client mine(fmt::format("127.0.2.{}", c + 1));
      for (const Json& params : bodies[c]) {
        const std::string answer = refusal_of(mine.rpc(hub.url(), "vorn_mailbox_deposit", params));
        const std::lock_guard lock(counts_mutex);
        ++counts[answer];
      }
    });
  }
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(counts["stored"], static_cast<int>(vorn::hub::MAX_ENVELOPES_PER_NAME));
  int refused = 0;
  for (const auto& [answer, count] : counts) {
    if (answer != "stored") {
      EXPECT_NE(answer.find("try again once they collect"), std::string::npos) << answer;
      refused += count;
    }
  }
  EXPECT_EQ(refused, CONNECTIONS * (each + 1) - static_cast<int>(vorn::hub::MAX_ENVELOPES_PER_NAME));
}

}  // namespace at_scale
}  // namespace
