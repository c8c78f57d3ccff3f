// The two roads of a chat message, end to end on loopback, each beside its
// floor measured in the same run:
//
// - direct: `chat_send` from one user to another until the recipient's
//   endpoint has stored the message (the command answers then);
// - mailbox: the sender composes the message and leaves it at the hub, the
//   recipient's collect_mail fetches, stores and acknowledges it.
//
// Each road runs one conversation at a time (messages in a row) and four
// conversations at once (alice→bob, bob→carol, carol→dave, dave→alice, one
// thread each), and reports messages per second and the p50/p99 latency of
// one message.
//
// The floor is the same outside work with nothing of ours around it: every
// node call the road made (counted on the fake nodes' call logs) and every
// hub call (counted by the hub server) issued bare through the node client,
// for the direct road one bare Chat::send of an envelope of the same size to
// an endpoint that takes it without opening it, for the mailbox road a bare
// deposit of an envelope of the same size that the hub has not held before
// (so that it stores it, as it stores the road's; a replay of one it
// delivered it does not store again), the fetch that hands it on and the
// acknowledgement that deletes it, and one read and one durable
// write of each vault file the road wrote, and for each journal the road
// appended to, one durable append (write and fdatasync) of a record of 256
// bytes. Road and floor take turns in blocks of ten messages, three times
// as many messages each as asked for, and each side's p50 is over all of
// its messages. Target: road p50 ≤ 1.2 × floor.
//
// For the direct road a second floor issues the same calls in the order the
// road must make them (the recipient's look-ups after the send, each append
// where the road makes it): on a machine whose idle processors are slow to
// wake, a server called again at once answers faster than one called after
// others, and this floor shows how much of the gap that order alone makes.
//
// Usage: chat_roads_bench [messages in a row] [rounds of four at once]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "app/commands/chat.hpp"
#include "app/commands/name_jobs.hpp"
#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/methods.hpp"
#include "bitnames-rpc/types.hpp"
#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "hub/http.hpp"
#include "hub/rpc.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

namespace chat = vorn::app::commands::chat;
using vorn::testing::ChatUser;
using vorn::util::json::Json;
using Clock = std::chrono::steady_clock;
using Counts = std::map<std::string, std::size_t>;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "chat_roads_bench: %s\n", what.c_str());
  std::exit(1);
}

// The real hub server on 127.0.0.1, counting the calls it serves: JSON-RPC
// by method, GET routes by their first two path segments.
class CountingHub {
 public:
  explicit CountingHub(const std::shared_ptr<vorn::testing::FakeChain>& chain) : node_(chain) {
    node_.keep_connections_open(true);
    vorn::hub::apply_server_settings(server_);
    // JSON-RPC comes to a handler of ours, ahead of the hub's own: it reads
    // and parses the body as the hub's does, counts the method and has the
    // hub answer. GET routes are counted once answered.
    server_.Post("/", [this](const httplib::Request&, httplib::Response& response,
                             const httplib::ContentReader& content) { rpc(response, content); });
    server_.set_logger([this](const httplib::Request& request, const httplib::Response&) {
      if (request.method != "POST") count(request);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) give_up("the hub cannot listen");
    url_ = fmt::format("http://127.0.0.1:{}", port_);
    vorn::hub::Config config{.node = *bitnames::ClientConfig::create(node_.url())};
    config.data_dir = dir_.path() / "hub";
    config.allow_private = true;
    config.mailbox = true;
    config.commit_addr = *bitnames::SocketAddrV4::parse(fmt::format("127.0.0.1:{}", port_));
    auto opened = vorn::hub::Hub::open(config);
    if (!opened) give_up("the hub cannot open: " + opened.error());
    hub_ = std::move(*opened);
    vorn::hub::router(server_, hub_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int waited = 0; !server_.is_running(); ++waited) {
      if (waited == 5000) give_up("the hub does not serve");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~CountingHub() {
    server_.stop();
    thread_.join();
  }

  const std::string& url() const { return url_; }
  vorn::testing::FakeNode& node() { return node_; }

  // What was served since the last call; the logger runs once an answer is
  // written, so this waits until the counts hold still for a moment (at
  // most a few seconds).
  Counts take() {
    Counts before;
    for (int round = 0;; ++round) {
      if (round == 50) give_up("the hub's counts do not settle");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::lock_guard lock(mu_);
      if (counts_ == before) {
        Counts taken = std::move(counts_);
        counts_.clear();
        return taken;
      }
      before = counts_;
    }
  }

 private:
  void rpc(httplib::Response& response, const httplib::ContentReader& content) {
    std::string body;
    content([&](const char* data, std::size_t size) {
      body.append(data, size);
      return body.size() <= vorn::hub::MAX_BODY_BYTES;
    });
    const auto parsed = vorn::util::json::parse_strict(body, vorn::core::profile::DOCUMENT_PARSE_OPTIONS);
    if (!parsed) give_up("a request to the hub is not JSON");
    const auto request = vorn::hub::RpcRequest::from_json(*parsed);
    if (!request) give_up("a request to the hub is not JSON-RPC");
    {
      const std::lock_guard lock(mu_);
      ++counts_[request->method];
    }
    response.status = 200;
    response.set_content(vorn::util::json::dump_compact(vorn::hub::json_rpc(*hub_, *request)), "application/json");
  }

  void count(const httplib::Request& request) {
    const auto third = request.path.find('/', request.path.find('/', 1) + 1);
    const std::string what = request.method + " " + request.path.substr(0, third) + "/…";
    const std::lock_guard lock(mu_);
    ++counts_[what];
  }

  vorn::testing::FakeNode node_;
  vorn::app::testing::TempDir dir_;
  httplib::Server server_;
  std::shared_ptr<vorn::hub::Hub> hub_;
  std::thread thread_;
  int port_ = 0;
  std::string url_;
  std::mutex mu_;
  Counts counts_;
};

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// The latencies of the messages of one side (a road or a floor) and the
// time its blocks took in all.
struct Sample {
  std::vector<double> latencies_ms;
  double seconds = 0;

  Figures figures() const {
    return {seconds > 0 ? static_cast<double>(latencies_ms.size()) / seconds : 0, percentile(latencies_ms, 0.50),
            percentile(latencies_ms, 0.99)};
  }
};

// Runs `one(lane, k)` `count` times in a row on `lanes` threads at once,
// adding to `into`; each call is one message.
void measure(Sample& into, std::size_t lanes, std::size_t count,
             const std::function<void(std::size_t, std::size_t)>& one) {
  std::vector<std::vector<double>> latencies(lanes);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    threads.emplace_back([&, lane] {
      for (std::size_t k = 0; k < count; ++k) {
        const auto begun = Clock::now();
        one(lane, k);
        latencies[lane].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  into.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& lane : latencies) into.latencies_ms.insert(into.latencies_ms.end(), lane.begin(), lane.end());
}

std::string describe(const Counts& counts) {
  std::string text;
  std::size_t total = 0;
  for (const auto& [what, n] : counts) {
    text += fmt::format("{}{}×{}", text.empty() ? "" : ", ", n, what);
    total += n;
  }
  return fmt::format("{} ({})", total, text.empty() ? "none" : text);
}

// The vault files of the users' data folders and when each was written.
using Stamps = std::map<std::filesystem::path, std::filesystem::file_time_type>;

Stamps stamps(const std::vector<ChatUser*>& users) {
  Stamps out;
  for (ChatUser* user : users) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(user->data_dir(), ec)) {
      const auto extension = entry.path().extension();
      if (extension == ".vault" || extension == ".journal") out[entry.path()] = entry.last_write_time(ec);
    }
  }
  return out;
}

std::vector<std::filesystem::path> written_between(const Stamps& before, const Stamps& after) {
  std::vector<std::filesystem::path> written;
  for (const auto& [path, stamp] : after) {
    const auto was = before.find(path);
    if (was == before.end() || was->second != stamp) written.push_back(path);
  }
  return written;
}

// One outside call of a road, in the order the road makes them.
struct Step {
  enum class Kind { sender_node, recipient_node, hub, send, sender_append, recipient_append } kind;
  std::string what;  // the method, the hub call as counted, or the journal's file name
};

// The direct road's calls in its order: the recipient's record (read once
// for the sender's price check and routing), their profile document, the
// endpoint's address (which the road asks for on another thread
// meanwhile), the signature, the kept session and the send; then the
// recipient's routing of the sender for the note, the signature check, the
// signer's record and the price it asks of strangers (the others asked for
// on other threads while the message is opened and its signature checked),
// the message and the session it keeps; last the sender's history.
const std::vector<Step>& direct_order() {
  using K = Step::Kind;
  static const std::vector<Step> steps = {
      {K::sender_node, "bitname_data"},          {K::hub, "bitname_commit"},
      {K::hub, "vorn_endpoint_get"},
      {K::sender_node, "bitname_data"},          {K::sender_node, "sign_arbitrary_msg"},
      {K::sender_append, "chat-keys.journal"},   {K::send, ""},
      {K::recipient_node, "bitname_data"},       {K::hub, "bitname_commit"},
      {K::recipient_node, "verify_signature"},   {K::recipient_node, "bitname_data"},
      {K::recipient_node, "bitname_data"},       {K::recipient_append, "chat.journal"},
      {K::recipient_append, "chat-keys.journal"}, {K::sender_append, "chat.journal"},
  };
  return steps;
}

// One conversation of the benchmark and what its road needed, learned from
// one message sent with the counters cleared.
struct Lane {
  ChatUser* from = nullptr;
  ChatUser* to = nullptr;
  Counts from_calls;
  Counts to_calls;
  Counts hub_calls;
  std::vector<std::filesystem::path> files;
};

// The bare deposits of one lane, each of an envelope of its own signed
// beforehand (a hub takes a signed request for ten minutes), and the
// acknowledgements of those deposited, signed with them.
class BareDeposits {
 public:
  BareDeposits(std::shared_ptr<bitnames::RpcClient> sender, std::shared_ptr<bitnames::RpcClient> recipient,
               std::string from, std::string to, std::size_t armored_bytes)
      : sender_(std::move(sender)),
        recipient_(std::move(recipient)),
        from_(std::move(from)),
        to_(std::move(to)),
        armored_bytes_(armored_bytes) {}

  void fill(std::size_t count) {
    for (;;) {
      {
        const std::lock_guard lock(mu_);
        if (ready_.size() >= count) return;
      }
      // The count tells envelopes apart; the padding brings them to the
      // road's size.
      std::string body = fmt::format("floor {} {}", from_, made_++);
      const std::string head = "-----BEGIN VORN FLOOR-----\n";
      const std::string tail = "\n-----END VORN FLOOR-----\n";
      const std::size_t frame = head.size() + tail.size();
      if (armored_bytes_ > frame + body.size()) body.append(armored_bytes_ - frame - body.size(), 'f');
      const std::string armored = head + body + tail;
      const std::uint64_t at = vorn::util::now_ms();
      const std::vector<std::string> ids{vorn::core::hub::envelope_id(armored, at, std::nullopt)};
      Signed next;
      next.deposit = Json::array({to_, from_, armored, at, at,
                                  sign(*sender_, from_, vorn::core::hub::deposit_message(to_, from_, at, armored, std::nullopt)),
                                  nullptr});
      next.ack = Json::array({to_, ids, at, sign(*recipient_, to_, vorn::core::hub::ack_message(to_, at, ids))});
      const std::lock_guard lock(mu_);
      ready_.push_back(std::move(next));
    }
  }

  // The next deposit's parameters; its acknowledgement is kept for ack().
  Json deposit() {
    const std::lock_guard lock(mu_);
    if (ready_.empty()) give_up("no bare deposit signed");
    Signed next = std::move(ready_.front());
    ready_.pop_front();
    acks_.push_back(std::move(next.ack));
    return std::move(next.deposit);
  }

  // The acknowledgement of the oldest deposit not yet acknowledged.
  Json ack() {
    const std::lock_guard lock(mu_);
    if (acks_.empty()) give_up("a bare acknowledgement without a deposit");
    Json next = std::move(acks_.front());
    acks_.pop_front();
    return next;
  }

 private:
  struct Signed {
    Json deposit;
    Json ack;
  };

  static std::string sign(const bitnames::RpcClient& client, std::string_view name, const std::string& text) {
    auto signature = vorn::core::hub::sign_as(client, name, text);
    if (!signature) give_up("signing a bare request: " + signature.error().display());
    return signature->text();
  }

  std::shared_ptr<bitnames::RpcClient> sender_;
  std::shared_ptr<bitnames::RpcClient> recipient_;
  std::string from_;
  std::string to_;
  std::size_t armored_bytes_;
  std::size_t made_ = 0;
  std::mutex mu_;
  std::deque<Signed> ready_;
  std::deque<Json> acks_;
};

class Roads {
 public:
  Roads() {
    for (const char* name : {"alice", "bob", "carol", "dave"}) {
      users_.push_back(std::make_unique<ChatUser>(name, chain_, hub_.url()));
    }
    for (auto& user : users_) user->node().keep_connections_open(true);
    for (auto& user : users_) user->start_endpoint();
    // Every user publishes its endpoint and prekey, so messages are sealed.
    for (auto& user : users_) {
      if (auto job = chat::publish_endpoint_for(user->state(), user->name(), false); !job) {
        give_up("publishing " + user->name() + ": " + job.error().message);
      }
    }
    chain_->mine_block();
    for (auto& user : users_) (void)vorn::app::commands::identity::advance_jobs(user->state());
    for (std::size_t k = 0; k < users_.size(); ++k) {
      Lane lane;
      lane.from = users_[k].get();
      lane.to = users_[(k + 1) % users_.size()].get();
      lanes_.push_back(std::move(lane));
    }
  }

  const std::vector<Lane>& lanes() const { return lanes_; }

  // ---- the roads ------------------------------------------------------------------

  void direct(const Lane& lane, std::size_t k) {
    const auto reply = lane.from->invoke(
        "chat_send", {{"from", lane.from->name()}, {"to", lane.to->name()}, {"text", fmt::format("direct {}", k)}});
    if (reply.outcome != vorn::app::Reply::Outcome::resolved) give_up("chat_send: " + reply.body);
    if (reply.body.find("\"note\":\"waiting at") != std::string::npos) give_up("chat_send went to the mailbox");
  }

  void mailbox(const Lane& lane, std::size_t k) {
    const auto client = *lane.from->state().rpc();
    auto composed = chat::compose_for(lane.from->state(), client, lane.from->name(), lane.to->name(),
                                      fmt::format("mailbox {}", k));
    if (!composed) give_up("composing: " + composed.error().message);
    const vorn::core::chat::Envelope envelope{lane.from->name(), composed->armored, vorn::util::now_ms(), std::nullopt};
    auto hub = vorn::core::hub::Hub::create(hub_.url());
    if (auto left = hub->deposit(*client, lane.to->name(), envelope, composed->signing_key); !left) {
      give_up("deposit: " + left.error().display());
    }
    const auto names = chat::collect_mail(lane.to->state());
    if (names != std::vector<std::string>{lane.from->name()}) give_up("collect_mail did not store the message");
  }

  // What one message of the road needs, learned with the counters cleared.
  void learn(Lane& lane, const std::function<void(const Lane&, std::size_t)>& road) {
    for (auto& user : users_) user->node().clear_calls();
    (void)hub_.take();
    const Stamps before = stamps({lane.from, lane.to});
    // File times are coarse on some file systems: let the clock move on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    road(lane, 0);
    lane.hub_calls = hub_.take();
    lane.from_calls = tally(lane.from->node().calls());
    lane.to_calls = tally(lane.to->node().calls());
    lane.files = written_between(before, stamps({lane.from, lane.to}));
  }

  // ---- the floor ------------------------------------------------------------------

  // Prepares the bare calls of every lane: signed requests, a signature to
  // verify, a ciphertext to decrypt, the address and an envelope to send.
  void prepare_floor() {
    floors_.clear();
    for (const Lane& lane : lanes_) {
      Floor floor;
      floor.lane = &lane;
      for (ChatUser* user : {lane.from, lane.to}) floor.node[user] = bare_node_calls(*user);
      // An envelope as large as the road's, taken by an endpoint that does
      // not open it.
      auto composed = chat::compose_for(lane.from->state(), *lane.from->state().rpc(), lane.from->name(),
                                        lane.to->name(), "direct 0");
      if (!composed) give_up("composing: " + composed.error().message);
      floor.hub = bare_hub_calls(lane, composed->armored.size(), floor.deposits);
      floor.envelope = vorn::core::chat::Envelope{lane.from->name(), composed->armored, vorn::util::now_ms(),
                                                  std::nullopt};
      const std::vector<chat::ListedHub> hubs{{hub_.url(), false}};
      auto addr = chat::dial_addr(hubs, lane.to->endpoint_id(), true);
      if (!addr) give_up("dialling: " + addr.error());
      floor.addr = *addr;
      floors_.push_back(std::move(floor));
    }
  }

  void floor(std::size_t index, bool with_send) {
    Floor& floor = floors_[index];
    const Lane& lane = *floor.lane;
    for (const auto& [user, calls] : {std::pair{lane.from, &lane.from_calls}, std::pair{lane.to, &lane.to_calls}}) {
      for (const auto& [method, n] : *calls) {
        const auto found = floor.node[user].find(method);
        if (found == floor.node[user].end()) give_up("no bare call for the node method " + method);
        for (std::size_t i = 0; i < n; ++i) found->second();
      }
    }
    // In the order a road makes them: look-ups, then deposit, fetch, ack.
    for (const auto& [what, n] : lane.hub_calls) {
      if (!floor.hub.contains(what)) give_up("no bare call for the hub call " + what);
    }
    for (const char* what : {"GET /v1/names/…", "bitname_commit", "vorn_hub_info", "vorn_endpoint_get", "vorn_mailbox_deposit",
                             "vorn_mailbox_fetch", "vorn_mailbox_ack"}) {
      const auto counted = lane.hub_calls.find(what);
      if (counted == lane.hub_calls.end()) continue;
      for (std::size_t i = 0; i < counted->second; ++i) floor.hub.at(what)();
    }
    if (with_send) {
      auto sent = lane.from->state().chat()->send(floor.addr, floor.envelope);
      if (!sent) give_up("bare send: " + sent.error().display());
    }
    for (const auto& path : lane.files) {
      if (path.extension() == ".journal") {
        append(path);
        continue;
      }
      auto bytes = vorn::util::read_file(path, std::uint64_t{1} << 30);
      if (!bytes) give_up("reading " + path.string());
      if (!vorn::util::write_atomic(path, *bytes)) give_up("writing " + path.string());
    }
  }

  // Whether `steps` are the calls the lane's road was seen to make, counted.
  static bool makes(const Lane& lane, const std::vector<Step>& steps) {
    Counts from, to, hub, files;
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Kind::sender_node: ++from[step.what]; break;
        case Step::Kind::recipient_node: ++to[step.what]; break;
        case Step::Kind::hub: ++hub[step.what]; break;
        case Step::Kind::send: break;
        case Step::Kind::sender_append: ++files["sender " + step.what]; break;
        case Step::Kind::recipient_append: ++files["recipient " + step.what]; break;
      }
    }
    Counts written;
    for (const auto& path : lane.files) {
      ++written[(path.parent_path() == lane.from->data_dir() ? "sender " : "recipient ") + path.filename().string()];
    }
    return from == lane.from_calls && to == lane.to_calls && hub == lane.hub_calls && files == written;
  }

  // The floor's calls of one lane, made in the order of `steps`.
  void floor_in_order(std::size_t index, const std::vector<Step>& steps) {
    Floor& floor = floors_[index];
    const Lane& lane = *floor.lane;
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Kind::sender_node: floor.node[lane.from].at(step.what)(); break;
        case Step::Kind::recipient_node: floor.node[lane.to].at(step.what)(); break;
        case Step::Kind::hub: floor.hub.at(step.what)(); break;
        case Step::Kind::send:
          if (auto sent = lane.from->state().chat()->send(floor.addr, floor.envelope); !sent) {
            give_up("bare send: " + sent.error().display());
          }
          break;
        case Step::Kind::sender_append: append(lane.from->data_dir() / step.what); break;
        case Step::Kind::recipient_append: append(lane.to->data_dir() / step.what); break;
      }
    }
  }

  // The recipients' endpoints take envelopes without opening them (the
  // floor's send), or as the application does.
  void bare_receivers(bool on) {
    for (auto& user : users_) {
      if (on) {
        user->receive_with([](vorn::app::AppState&, const vorn::chat::Incoming&, std::string_view) {
          return vorn::app::ReceiveOutcome::of(vorn::app::ReceiveOutcome::Kind::duplicate);
        });
      } else {
        user->receive_with(nullptr);
      }
    }
  }

  Counts hub_counts_now() { return hub_.take(); }

  // Signs, outside the timed blocks, the bare deposits the next block may
  // make: every lane `count`.
  void sign_floor_deposits(std::size_t count) {
    for (Floor& floor : floors_) floor.deposits->fill(count);
  }

 private:
  using Bare = std::map<std::string, std::function<void()>>;
  struct Floor {
    const Lane* lane = nullptr;
    std::map<ChatUser*, Bare> node;
    Bare hub;
    std::shared_ptr<BareDeposits> deposits;
    vorn::core::chat::Envelope envelope;
    vorn::chat::p2p::EndpointAddr addr;
  };

  // One durable append of a record of 256 bytes beside the journal.
  static void append(const std::filesystem::path& journal) {
    const std::string floor_path = journal.string() + "-floor";
    const int fd = ::open(floor_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string record(256, 'r');
    if (fd < 0 || ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      give_up("appending to " + floor_path);
    }
    ::close(fd);
  }

  static Counts tally(const std::vector<std::string>& calls) {
    Counts counts;
    for (const auto& method : calls) ++counts[method];
    return counts;
  }

  template <class R>
  static void must(const R& result, std::string_view what) {
    if (!result) give_up(fmt::format("bare {}: {}", what, result.error().display()));
  }

  // The node methods a road uses, each as one bare call of the user's node.
  Bare bare_node_calls(ChatUser& user) {
    const std::shared_ptr<bitnames::RpcClient> client = *user.state().rpc();
    const auto hash = bitnames::BitNameHash::of(user.name());
    const auto signing = *bitnames::VerifyingKey::parse(*user.registered().signing_key);
    const auto encryption = *bitnames::EncryptionPubKey::parse(*user.registered().encryption_key);
    const std::string text = "a text of about the size of a signed chat message, signed and verified bare";
    const auto signature = client->sign_arbitrary_msg(signing, text);
    must(signature, "sign_arbitrary_msg");
    const auto ciphertext = client->encrypt_msg(encryption, text);
    must(ciphertext, "encrypt_msg");
    Bare bare;
    bare["bitname_data"] = [=] { must(client->bitname_data(hash), "bitname_data"); };
    bare["sign_arbitrary_msg"] = [=] { must(client->sign_arbitrary_msg(signing, text), "sign_arbitrary_msg"); };
    bare["verify_signature"] = [=, sig = *signature] {
      must(client->verify_signature(sig, signing, bitnames::SigningDomain::Arbitrary, text), "verify_signature");
    };
    bare["encrypt_msg"] = [=] { must(client->encrypt_msg(encryption, text), "encrypt_msg"); };
    bare["decrypt_msg"] = [=, ct = *ciphertext] { must(client->decrypt_msg(encryption, ct), "decrypt_msg"); };
    bare["get_wallet_utxos"] = [=] { must(client->get_wallet_utxos(), "get_wallet_utxos"); };
    bare["bitnames"] = [=] { must(client->bitnames(), "bitnames"); };
    bare["list_utxos"] = [=] { must(client->list_utxos(), "list_utxos"); };
    return bare;
  }

  // The hub calls a road uses, each issued bare: the fetch is signed once
  // here (a hub takes a signed request for ten minutes), each deposit is of
  // an envelope of its own of `armored_bytes`, signed beforehand in
  // `deposits`, which the acknowledgement removes again.
  Bare bare_hub_calls(const Lane& lane, std::size_t armored_bytes, std::shared_ptr<BareDeposits>& deposits) {
    const auto hub = std::make_shared<vorn::core::hub::Hub>(*vorn::core::hub::Hub::create(hub_.url()));
    const std::shared_ptr<bitnames::RpcClient> sender = *lane.from->state().rpc();
    const std::shared_ptr<bitnames::RpcClient> recipient = *lane.to->state().rpc();
    const std::string to = lane.to->name();
    const std::string from = lane.from->name();
    const std::uint64_t at = vorn::util::now_ms();
    auto signature = vorn::core::hub::sign_as(*recipient, to, vorn::core::hub::fetch_message(to, at));
    if (!signature) give_up("signing a bare request: " + signature.error().display());
    const Json fetch = Json::array({to, at, signature->text()});
    deposits = std::make_shared<BareDeposits>(sender, recipient, from, to, armored_bytes);
    const std::string endpoint = lane.to->endpoint_id();
    const std::string url = hub_.url();
    // The recipient's published profile document, by its commitment.
    const auto record = recipient->bitname_data(bitnames::BitNameHash::of(to));
    if (!record || !*record || !(*record)->commitment) give_up("the recipient's profile is not on chain");
    const Json commit = Json::array({vorn::util::hex_encode(*(*record)->commitment)});

    Bare bare;
    bare["vorn_mailbox_deposit"] = [=] {
      must(hub->call<Json>("vorn_mailbox_deposit", deposits->deposit()), "deposit");
    };
    bare["vorn_mailbox_fetch"] = [=] { must(hub->call<Json>("vorn_mailbox_fetch", fetch), "fetch"); };
    bare["vorn_mailbox_ack"] = [=] { must(hub->call<Json>("vorn_mailbox_ack", deposits->ack()), "ack"); };
    bare["vorn_endpoint_get"] = [=] { must(hub->get_endpoint(endpoint), "vorn_endpoint_get"); };
    bare["bitname_commit"] = [=] { must(hub->call<Json>("bitname_commit", commit), "bitname_commit"); };
    bare["vorn_hub_info"] = [=] { must(hub->info(), "vorn_hub_info"); };
    bare["GET /v1/names/…"] = [=] {
      httplib::Client client(url);
      const auto got = client.Get("/v1/names/" + to);
      if (!got || got->status != 200) give_up("bare name lookup");
    };
    return bare;
  }

  std::shared_ptr<vorn::testing::FakeChain> chain_ = std::make_shared<vorn::testing::FakeChain>();
  CountingHub hub_{chain_};
  std::vector<std::unique_ptr<ChatUser>> users_;
  std::vector<Lane> lanes_;
  std::vector<Floor> floors_;
};

void report(std::string_view what, const Figures& road, const Figures& floor) {
  std::printf("%-34s %9.1f msg/s  p50 %7.2f ms  p99 %7.2f ms | floor %9.1f/s  p50 %7.2f ms  p99 %7.2f ms | p50 %.2f× floor\n",
              std::string(what).c_str(), road.per_second, road.p50_ms, road.p99_ms, floor.per_second, floor.p50_ms,
              floor.p99_ms, floor.p50_ms > 0 ? road.p50_ms / floor.p50_ms : 0);
}

}  // namespace

// Road and floor take turns in blocks of this many messages (a lane's, when
// four run at once), so that both meet the same moments of a machine whose
// speed wanders by a fifth over seconds; each side runs TURNS times the
// messages asked for.
constexpr std::size_t BLOCK = 10;
constexpr std::size_t TURNS = 3;

int main(int argc, char** argv) {
  const std::size_t in_a_row = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 100;
  const std::size_t rounds = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 50;

  Roads roads;
  struct Road {
    std::string name;
    std::function<void(const Lane&, std::size_t)> run;
    bool with_send;
    const std::vector<Step>* order;  // its calls in its order, where known
  };
  const std::vector<Road> all = {
      {"direct", [&](const Lane& lane, std::size_t k) { roads.direct(lane, k); }, true, &direct_order()},
      {"mailbox", [&](const Lane& lane, std::size_t k) { roads.mailbox(lane, k); }, false, nullptr},
  };
  for (const Road& road : all) {
    // Warm: sessions exist and connections are open before anything counts.
    for (const Lane& lane : roads.lanes()) road.run(lane, 0);
    std::vector<Lane>& lanes = const_cast<std::vector<Lane>&>(roads.lanes());
    for (Lane& lane : lanes) roads.learn(lane, road.run);
    const Lane& first = lanes.front();
    std::printf("%s road, one message %s → %s: node calls of the sender %s; of the recipient %s; hub calls %s; "
                "vault files written %zu\n",
                road.name.c_str(), first.from->name().c_str(), first.to->name().c_str(),
                describe(first.from_calls).c_str(), describe(first.to_calls).c_str(),
                describe(first.hub_calls).c_str(), first.files.size());
    for (const auto& path : first.files) {
      const bool sender = path.parent_path() == first.from->data_dir();
      std::printf("  %s of the %s\n", path.filename().string().c_str(), sender ? "sender" : "recipient");
    }

    // The ordered floor only where every lane's road makes exactly its calls.
    const bool ordered = road.order != nullptr && std::all_of(lanes.begin(), lanes.end(), [&](const Lane& lane) {
      return Roads::makes(lane, *road.order);
    });
    if (road.order != nullptr && !ordered) std::printf("  (no floor in the road's order: its calls are not the ones listed)\n");

    roads.prepare_floor();
    Sample one, four, one_floor, four_floor, one_ordered, four_ordered;
    const auto blocks = [](std::size_t count) { return std::max<std::size_t>(1, TURNS * count / BLOCK); };
    for (std::size_t block = 0; block < blocks(in_a_row); ++block) {
      measure(one, 1, BLOCK, [&](std::size_t, std::size_t k) { road.run(lanes[0], block * BLOCK + k); });
      roads.sign_floor_deposits(BLOCK);
      roads.bare_receivers(true);
      measure(one_floor, 1, BLOCK, [&](std::size_t, std::size_t) { roads.floor(0, road.with_send); });
      if (ordered) {
        measure(one_ordered, 1, BLOCK, [&](std::size_t, std::size_t) { roads.floor_in_order(0, *road.order); });
      }
      roads.bare_receivers(false);
    }
    for (std::size_t block = 0; block < blocks(rounds); ++block) {
      measure(four, 4, BLOCK, [&](std::size_t lane, std::size_t k) { road.run(lanes[lane], block * BLOCK + k); });
      roads.sign_floor_deposits(BLOCK);
      roads.bare_receivers(true);
      measure(four_floor, 4, BLOCK, [&](std::size_t lane, std::size_t) { roads.floor(lane, road.with_send); });
      if (ordered) {
        measure(four_ordered, 4, BLOCK,
                [&](std::size_t lane, std::size_t) { roads.floor_in_order(lane, *road.order); });
      }
      roads.bare_receivers(false);
    }
    (void)roads.hub_counts_now();
    report(road.name + ", one conversation in a row", one.figures(), one_floor.figures());
    report(road.name + ", four conversations at once", four.figures(), four_floor.figures());
    if (ordered) {
      report("  the same, floor in the road's order", one.figures(), one_ordered.figures());
      report("  four at once, floor in its order", four.figures(), four_ordered.figures());
    }
  }
  return 0;
}
