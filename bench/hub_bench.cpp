// The hub's GET routes under wrk against a bare cpp-httplib server with the
// same settings answering the same bytes, side by side in one run: a 2 KiB
// document by its commitment and /health, requests per second. Then
// durable deposits per second at 1, 8 and 64 kept connections (clients with
// TCP_NODELAY, a fake node with a worker for every connection), into an
// empty mailbox and into one that each turn fills to its 256 envelopes (the
// others of 200 KiB each), beside a bare server that makes the same node
// calls and the same durable write (a file of the same form), by turns of as
// many deposits. Between turns the envelopes are set aside, not deleted. Only
// stored deposits are counted in a rate; refused and failed ones are counted
// apart and shown. The ratio is the median of the turns' own ratios, each
// hub turn beside the bare server's turn next to it: a disk shared with
// other work changes speed from one second to the next by more than the
// difference measured, and a ratio of totals would follow its wanderings.
// Then deposits and fetch+ack cycles per second through the hub client with
// the fake node, beside the rate of the node calls each one needs, made
// directly.
//
// Usage: hub_bench [seconds per wrk run] [mail rounds] [deposit turns]
//                  [connections of the deposit rows, such as 1,8,64]
// A 0 for the seconds or the rounds leaves the GET rows or the one-client
// rows out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "core/hub/client.hpp"
#include "core/hub/records.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "hub/http.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/running_hub.hpp"
#include "util/codecs.hpp"
#include "util/fs.hpp"
#include "util/http/gated_server.hpp"
#include "util/json.hpp"

namespace {

using vorn::util::json::Json;
using Clock = std::chrono::steady_clock;

// wrk's requests per second for the URL (ours only: no outside text).
double wrk_rate(const std::string& url, int seconds, int connections) {
  const std::string command =
      fmt::format("wrk -t{} -c{} -d{}s {} 2>&1", std::min(connections, 2), connections, seconds, url);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  const auto at = output.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk gave no rate:\n%s\n", output.c_str());
    return 0;
  }
  return std::atof(output.c_str() + at + 13);
}

// What the deposits of one run came to.
struct Run {
  double stored_per_second = 0;
  int stored = 0;
  int refused = 0;  // a JSON-RPC error
  int failed = 0;   // no answer, or no JSON-RPC reply
  double seconds = 0;
};

// Keep-alive connections to one server, each with TCP_NODELAY and from a
// loopback address of its own (127.0.1.x), as clients of a public hub come.
// They stay open from one turn of deposits to the next.
class Connections {
 public:
  Connections(int port, int count) {
    for (int c = 0; c < count; ++c) {
      auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
      client->set_keep_alive(true);
      client->set_tcp_nodelay(true);
      client->set_socket_options([c](socket_t sock) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<unsigned>(1 + c));
        (void)::bind(sock, reinterpret_cast<sockaddr*>(&source), sizeof source);
      });
      client->set_read_timeout(std::chrono::seconds(60));
      clients_.push_back(std::move(client));
    }
  }

  // Sends the bodies as JSON-RPC posts, every connection at once.
  Run post_all(const std::vector<std::string>& bodies) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> stored{0}, refused{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& client : clients_) {
      threads.emplace_back([&, connection = client.get()] {
        for (std::size_t i = next++; i < bodies.size(); i = next++) {
          const auto answer = connection->Post("/", bodies[i], "application/json");
          if (!answer || answer->status != 200) {
            if (failed++ == 0) {
              std::fprintf(stderr, "a deposit failed: %s\n",
                           answer ? fmt::format("status {}", answer->status).c_str()
                                  : httplib::to_string(answer.error()).c_str());
            }
          } else if (answer->body.find("\"result\"") != std::string::npos) {
            ++stored;
          } else if (answer->body.find("\"error\"") != std::string::npos) {
            if (refused++ == 0) std::fprintf(stderr, "a deposit was refused: %s\n", answer->body.c_str());
          } else {
            if (failed++ == 0) std::fprintf(stderr, "a deposit failed: %s\n", answer->body.c_str());
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.stored = stored.load();
    run.refused = refused.load();
    run.failed = failed.load();
    run.stored_per_second = run.seconds > 0 ? run.stored / run.seconds : 0;
    return run;
  }

 private:
  std::vector<std::unique_ptr<httplib::Client>> clients_;
};

// The ratios of stored deposits per second, turn by turn: their median and
// the quartiles around it (on a shared machine single turns wander far, and
// the middle half shows by how much).
struct Ratios {
  double lower = 0;
  double median = 0;
  double upper = 0;
};

Ratios turn_ratios(const std::vector<Run>& ours, const std::vector<Run>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    if (theirs[i].stored_per_second > 0) ratios.push_back(ours[i].stored_per_second / theirs[i].stored_per_second);
  }
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end());
  const auto at = [&](double q) {
    const double place = q * static_cast<double>(ratios.size() - 1);
    const auto below = static_cast<std::size_t>(place);
    const std::size_t above = std::min(below + 1, ratios.size() - 1);
    return ratios[below] + (ratios[above] - ratios[below]) * (place - static_cast<double>(below));
  };
  return Ratios{at(0.25), at(0.5), at(0.75)};
}

// Runs taken together: stored deposits over the time of all.
Run combined(const std::vector<Run>& runs) {
  Run all;
  for (const Run& run : runs) {
    all.stored += run.stored;
    all.refused += run.refused;
    all.failed += run.failed;
    all.seconds += run.seconds;
  }
  all.stored_per_second = all.seconds > 0 ? all.stored / all.seconds : 0;
  return all;
}

// Deposits from `from` to `to`, signed now, each with an armored text of its
// own.
std::vector<std::string> signed_deposits(bitnames::RpcClient& node, const std::string& from,
                                         const bitnames::VerifyingKey& key, const std::string& to,
                                         const std::string& tag, int count) {
  std::vector<std::string> bodies;
  const std::uint64_t at = vorn::core::hub::now_ms();
  for (int i = 0; i < count; ++i) {
    const std::string armored = fmt::format("{} {}", tag, i);
    const auto signature =
        node.sign_arbitrary_msg(key, vorn::core::hub::deposit_message(to, from, at, armored, std::nullopt));
    if (!signature) return {};
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "vorn_mailbox_deposit"},
                          {"params", Json::array({to, from, armored, 1, at, signature->text()})}};
    bodies.push_back(vorn::util::json::dump_compact(request));
  }
  return bodies;
}

template <class F>
double per_second(int count, F each) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) each(i);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? count / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  const int turns = argc > 3 ? std::atoi(argv[3]) : 16;
  std::vector<int> deposit_connections = {1, 8, 64};
  if (argc > 4) {
    deposit_connections.clear();
    for (const char* at = argv[4]; *at != 0;) {
      char* end = nullptr;
      const long n = std::strtol(at, &end, 10);
      if (end == at || n <= 0) break;
      deposit_connections.push_back(static_cast<int>(n));
      at = *end == ',' ? end + 1 : end;
    }
  }

  vorn::testing::FakeNode node;
  // A worker for every connection the hub and the bare server may hold to
  // it at once, so that neither waits for the node's threads.
  if (!node.set_workers(160) || !node.keep_connections_open(true)) return 1;
  if (!node.seed_new_phrase()) return 1;
  const auto alice = node.register_name("alice");
  const auto bob = node.register_name("bob");
  const auto carol = node.register_name("carol");
  const auto dave = node.register_name("dave");
  if (!alice || !bob || !carol || !dave) return 1;
  auto made = bitnames::RpcClient::create(*bitnames::ClientConfig::create(node.url()));
  if (!made) return 1;
  const std::shared_ptr<bitnames::RpcClient> client = *made;

  vorn::testing::RunningHub hub{*bitnames::ClientConfig::create(node.url())};

  // A 2 KiB document, published through the hub.
  Json document = {{"bio", std::string(2000, 'x')}};
  const auto commitment = vorn::core::profile::commitment_of(document);
  const auto publish_signature = client->sign_arbitrary_msg(bitnames::VerifyingKey::from_text(*alice->signing_key),
                                                    vorn::core::profile::publish_message("alice", commitment));
  if (!publish_signature) return 1;
  {
    std::unique_lock lock(hub.hub().store_lock());
    if (!hub.hub().store().put("alice", document)) return 1;
  }
  const std::string hex = vorn::util::hex_encode(commitment);
  const std::string canonical = vorn::core::profile::canonical_bytes(document);

  // The yardstick: a bare server with the same settings and the same bytes.
  httplib::Server bare;
  vorn::hub::apply_server_settings(bare);
  bare.Get(R"(/v1/commitments/([^/]+))", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(canonical, "application/json");
  });
  bare.Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain; charset=utf-8");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  vorn::util::http::widen_backlog(bare);  // as the hub's listener
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::yield();
  const std::string bare_url = fmt::format("http://127.0.0.1:{}", bare_port);

  if (seconds > 0) std::printf("%-34s %14s %14s %8s\n", "GET route (wrk)", "hub req/s", "bare req/s", "ratio");
  for (const int connections : seconds > 0 ? std::vector<int>{1, 32} : std::vector<int>{}) {
    for (const std::string& path : {"/v1/commitments/" + hex, std::string("/health")}) {
      const double ours = wrk_rate(hub.url() + path, seconds, connections);
      const double theirs = wrk_rate(bare_url + path, seconds, connections);
      const std::string what = path.starts_with("/v1") ? "/v1/commitments/{hex} (2 KiB)" : path;
      std::printf("%-34s %14.0f %14.0f %8.2f\n", fmt::format("{}, {} conn.", what, connections).c_str(), ours,
                  theirs, theirs > 0 ? ours / theirs : 0);
    }
  }
  bare.stop();
  bare_thread.join();

  // The yardstick of a deposit: a bare server that reads the body, makes the
  // node calls the hub makes (the sender's record, the signature, the
  // recipient's record) and writes the envelope durably into a folder of the
  // recipient's, as the hub does: the same item file, under an id of its own.
  vorn::app::testing::TempDir bare_dir;
  httplib::Server bare_mail;
  vorn::hub::apply_server_settings(bare_mail);
  std::atomic<std::uint64_t> bare_serial{0};
  const auto bare_refusal = [](httplib::Response& response, std::string_view why) {
    response.set_content(vorn::util::json::dump_compact(Json{
                             {"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -1}, {"message", std::string(why)}}}}),
                         "application/json");
  };
  bare_mail.Post("/", [&](const httplib::Request& request, httplib::Response& response) {
    const auto parsed = vorn::util::json::parse_strict(request.body);
    if (!parsed || !parsed->contains("params")) return bare_refusal(response, "no request");
    const Json& p = (*parsed)["params"];
    const std::string to = p[0].get<std::string>();
    const std::string from = p[1].get<std::string>();
    const std::string armored = p[2].get<std::string>();
    const std::uint64_t at = p[4].get<std::uint64_t>();
    const auto signature = bitnames::Signature::parse(p[5].get<std::string>());
    const auto sender = client->bitname_data(bitnames::BitNameHash::of(from));
    if (!signature || !sender || !*sender || !(*sender)->signing_pubkey) return bare_refusal(response, "sender");
    const auto verdict =
        client->verify_signature(*signature, *(*sender)->signing_pubkey, bitnames::SigningDomain::Arbitrary,
                                 vorn::core::hub::deposit_message(to, from, at, armored, std::nullopt));
    const auto recipient = client->bitname_data(bitnames::BitNameHash::of(to));
    if (!verdict || !*verdict || !recipient || !*recipient) return bare_refusal(response, "signature or recipient");
    const vorn::core::hub::Waiting item{.id = fmt::format("{:032x}", bare_serial++),
                                        .from = from,
                                        .armored = armored,
                                        .sent_at_ms = p[3].get<std::uint64_t>(),
                                        .stored_at_ms = vorn::core::hub::now_ms()};
    const std::string& id = item.id;
    if (!vorn::util::write_atomic(bare_dir.path() / to / (id + ".json"), item.to_json_text())) {
      return bare_refusal(response, "write");
    }
    response.set_content(vorn::util::json::dump_compact(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", id}}),
                         "application/json");
  });
  const int bare_mail_port = bare_mail.bind_to_any_port("127.0.0.1");
  vorn::util::http::widen_backlog(bare_mail);
  std::thread bare_mail_thread([&] { bare_mail.listen_after_bind(); });
  while (!bare_mail.is_running()) std::this_thread::yield();

  // carol's mailbox holds one sender's share of envelopes of 200 KiB (dora's):
  // a turn into it fills it to its MAX_ENVELOPES_PER_NAME with bob's. The
  // bare server's folder for carol holds as many files as large.
  vorn::hub::Mailboxes* boxes = hub.hub().mailboxes();
  const std::string big(200 * 1024, 'b');
  constexpr int SHARE = static_cast<int>(vorn::hub::MAX_ENVELOPES_PER_SENDER);
  constexpr int ROOM = static_cast<int>(vorn::hub::MAX_ENVELOPES_PER_NAME);
  const vorn::util::AtomicWriteOptions in_new_folder{.create_parents = true};
  for (int i = 0; i < ROOM - SHARE; ++i) {
    if (!boxes->put("carol", "dora", fmt::format("{}{}", i, big), 1, std::nullopt, vorn::core::hub::now_ms())) return 1;
    if (!vorn::util::write_atomic(bare_dir.path() / "carol" / fmt::format("big-{}.json", i), big, in_new_folder)) {
      return 1;
    }
  }
  if (!vorn::util::create_folders(bare_dir.path() / "alice")) return 1;
  const auto bob_key = bitnames::VerifyingKey::from_text(*bob->signing_key);
  const auto dave_key = bitnames::VerifyingKey::from_text(*dave->signing_key);
  // The turns' envelopes are taken out of the folders by moving them into
  // this one, on the same file system. Deleted, they would slow every file
  // made after them for a minute: ext4 passes over the inodes of recently
  // deleted files when it looks for a free one, inode by inode, and the cost
  // falls on whichever side's turn comes next (it made the first turns after
  // a cleaning faster than the last, and the hub's turns slower than the bare
  // server's by more than either costs of its own).
  const std::filesystem::path aside_dir = bare_dir.path() / "aside";
  if (!vorn::util::create_folders(aside_dir)) return 1;
  std::uint64_t set_aside = 0;
  const auto aside = [&](const std::filesystem::path& file) {
    (void)::rename(file.c_str(), (aside_dir / std::to_string(set_aside++)).c_str());
  };
  const auto empty_alice = [&] {
    for (;;) {
      auto waiting = boxes->list("alice", vorn::core::hub::now_ms());
      if (waiting.empty()) return;
      std::vector<std::string> ids;
      for (const auto& item : waiting) {
        ids.push_back(item.id);
        aside(boxes->box_dir("alice") / (item.id + ".json"));
      }
      // The hub finds the files gone and forgets them.
      boxes->remove("alice", ids);
    }
  };
  // Takes carol's mailbox back to dora's envelopes alone.
  const auto carol_back = [&](const std::string& tag) {
    std::vector<std::string> ids;
    for (int i = 0; i < SHARE; ++i) {
      ids.push_back(vorn::core::hub::envelope_id(fmt::format("{} {}", tag, i), 1, std::nullopt));
      aside(boxes->box_dir("carol") / (ids.back() + ".json"));
    }
    boxes->remove("carol", ids);
  };
  // What a cleaning left for the disk to do is done before the next turn,
  // outside the timing, so that no turn pays for the one before.
  const auto settle = [&] {
    const int fd = ::open(bare_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::syncfs(fd);
      ::close(fd);
    }
  };
  // Takes the bare server's folder for `to` back to its files of 200 KiB.
  const auto empty_bare = [&](const std::string& to) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(bare_dir.path() / to, ignored)) {
      if (!entry.path().filename().string().starts_with("big-")) aside(entry.path());
    }
  };
  // A turn's bodies from bob and dave by turns: a full mailbox's worth, as
  // one sender may fill only half.
  const auto both_senders = [&](const std::string& to, const std::string& tag) {
    const auto from_bob = signed_deposits(*client, "bob", bob_key, to, tag + "b", SHARE);
    const auto from_dave = signed_deposits(*client, "dave", dave_key, to, tag + "d", SHARE);
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < from_bob.size() && i < from_dave.size(); ++i) {
      bodies.push_back(from_bob[i]);
      bodies.push_back(from_dave[i]);
    }
    return bodies;
  };

  int mail_failures = 0;
  const auto row = [&](const std::string& what, const std::vector<Run>& our_turns,
                       const std::vector<Run>& their_turns) {
    const Run ours = combined(our_turns);
    const Run theirs = combined(their_turns);
    mail_failures += ours.refused + ours.failed + theirs.refused + theirs.failed;
    const Ratios ratios = turn_ratios(our_turns, their_turns);
    std::printf("%-34s %10.0f %10.0f %7.2f %12s %22s\n", what.c_str(), ours.stored_per_second,
                theirs.stored_per_second, ratios.median, fmt::format("{:.2f}-{:.2f}", ratios.lower, ratios.upper).c_str(),
                fmt::format("{}/{}/{} {}/{}/{}", ours.stored, ours.refused, ours.failed, theirs.stored, theirs.refused,
                            theirs.failed)
                    .c_str());
  };
  std::printf("\n%-34s %10s %10s %7s %12s %22s\n", "durable deposits (stored)", "hub /s", "bare /s", "median",
              "middle half", "stored/refused/failed");
  for (const int connections : deposit_connections) {
    // The same bodies every turn: a turn's envelopes are taken out of the
    // store afterwards (outside the timing) without being acknowledged, so
    // the next turn stores them afresh.
    const auto into_empty = both_senders("alice", fmt::format("e{}", connections));
    const auto bare_bodies = both_senders("alice", fmt::format("x{}", connections));
    const auto bare_into_full = signed_deposits(*client, "bob", bob_key, "carol", fmt::format("y{}", connections), SHARE);
    const std::string filling_tag = fmt::format("f{}", connections);
    const auto into_full = signed_deposits(*client, "bob", bob_key, "carol", filling_tag, SHARE);
    if (into_empty.size() != static_cast<std::size_t>(ROOM) || bare_bodies.size() != into_empty.size() ||
        into_full.size() != static_cast<std::size_t>(SHARE) || bare_into_full.size() != into_full.size()) {
      return 1;
    }
    Connections to_hub(hub.port(), connections);
    Connections to_bare(bare_mail_port, connections);
    // Each turn of the hub's is set beside a turn of the bare server's with
    // as many deposits on as many connections, right before or right after
    // it (the order swaps from one turn to the next, so that a drift in the
    // disk's speed favours neither): a turn's start and its last few
    // deposits, when fewer connections are busy, then weigh the same on
    // both sides. A turn is short (four deposits for each connection, and at
    // least 64), so that the two meet the disk in much the same state: the
    // mailbox's ROOM deposits go in ROOM / size turns, each into an emptied
    // mailbox, while carol's fills by a like share of SHARE from turn to
    // turn and is taken back once full.
    const std::size_t size = std::clamp<std::size_t>(4 * static_cast<std::size_t>(connections), 64, ROOM);
    const std::size_t parts = ROOM / size;
    const auto slice = [](const std::vector<std::string>& all, std::size_t part, std::size_t of) {
      const std::size_t each = all.size() / of;
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(part * each),
                                      all.begin() + static_cast<std::ptrdiff_t>((part + 1) * each));
    };
    std::vector<std::vector<std::string>> empty_parts, bare_parts, filling_parts, bare_filling_parts;
    for (std::size_t part = 0; part < parts; ++part) {
      empty_parts.push_back(slice(into_empty, part, parts));
      bare_parts.push_back(slice(bare_bodies, part, parts));
      filling_parts.push_back(slice(into_full, part, parts));
      bare_filling_parts.push_back(slice(bare_into_full, part, parts));
    }
    std::vector<Run> empty_runs, bare_runs, filling_runs, bare_filling_runs;
    const auto into_empty_turn = [&](std::size_t part) {
      empty_runs.push_back(to_hub.post_all(empty_parts[part]));
      empty_alice();
      settle();
    };
    // Into carol's mailbox, which the last part of the turns fills to ROOM:
    // every deposit stored.
    const auto filling_turn = [&](std::size_t part) {
      filling_runs.push_back(to_hub.post_all(filling_parts[part]));
      if (part + 1 == parts) carol_back(filling_tag);
      settle();
    };
    const auto bare_turn = [&](std::size_t part) {
      bare_runs.push_back(to_bare.post_all(bare_parts[part]));
      empty_bare("alice");
      settle();
    };
    const auto bare_filling_turn = [&](std::size_t part) {
      bare_filling_runs.push_back(to_bare.post_all(bare_filling_parts[part]));
      if (part + 1 == parts) empty_bare("carol");
      settle();
    };
    for (std::size_t turn = 0; turn < static_cast<std::size_t>(turns) * parts; ++turn) {
      const std::size_t part = turn % parts;
      if (turn % 2 == 0) {
        into_empty_turn(part);
        bare_turn(part);
        bare_filling_turn(part);
        filling_turn(part);
      } else {
        bare_turn(part);
        into_empty_turn(part);
        filling_turn(part);
        bare_filling_turn(part);
      }
    }
    row(fmt::format("{} connection(s), empty mailbox", connections), empty_runs, bare_runs);
    row(fmt::format("{} connection(s), filling to {}", connections, ROOM), filling_runs, bare_filling_runs);
  }
  bare_mail.stop();
  bare_mail_thread.join();
  std::printf("\n");
  if (rounds <= 0) return mail_failures == 0 ? 0 : 1;

  // Mail through the hub client, and the node calls each one needs.
  const auto h = vorn::core::hub::Hub::create(hub.url());
  if (!h) return 1;
  node.clear_calls();
  (void)h->deposit(*client, "alice", {.from = "bob", .armored = "measure", .sent_at_ms = 1});
  const std::vector<std::string> deposit_calls = node.calls();
  node.clear_calls();
  {
    auto waiting = h->fetch(*client, "alice");
    std::vector<std::string> ids;
    if (waiting) {
      for (const auto& item : *waiting) ids.push_back(item.id);
    }
    (void)h->ack(*client, "alice", ids);
  }
  const std::vector<std::string> cycle_calls = node.calls();

  const auto key = bitnames::VerifyingKey::from_text(*bob->signing_key);
  const auto sample = client->sign_arbitrary_msg(key, "sample");
  if (!sample) return 1;
  const auto hash = bitnames::BitNameHash::of("bob");
  auto replay = [&](const std::vector<std::string>& calls) {
    for (const auto& method : calls) {
      if (method == "bitname_data") {
        (void)client->bitname_data(hash);
      } else if (method == "verify_signature") {
        (void)client->verify_signature(*sample, key, bitnames::SigningDomain::Arbitrary, "sample");
      } else if (method == "sign_arbitrary_msg") {
        (void)client->sign_arbitrary_msg(key, "sample");
      }
    }
  };

  int failures = 0;
  const double deposits = per_second(rounds, [&](int i) {
    if (!h->deposit(*client, "alice", {.from = "bob", .armored = fmt::format("m{}", i), .sent_at_ms = 1})) ++failures;
    if (i % 100 == 99) {  // keep bob's envelopes below one sender's share
      auto waiting = h->fetch(*client, "alice");
      std::vector<std::string> ids;
      if (waiting) {
        for (const auto& item : *waiting) ids.push_back(item.id);
      }
      (void)h->ack(*client, "alice", ids);
    }
  });
  const double deposit_calls_rate = per_second(rounds, [&](int) { replay(deposit_calls); });
  // Each cycle finds one envelope waiting (deposited outside the timing), so
  // its acknowledgement carries an id and asks the node like a real one.
  for (int drained = 0; drained < 100; ++drained) {  // what the deposits left behind
    auto waiting = h->fetch(*client, "alice");
    if (!waiting || waiting->empty()) break;
    std::vector<std::string> ids;
    for (const auto& item : *waiting) ids.push_back(item.id);
    (void)h->ack(*client, "alice", ids);
  }
  double cycle_seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    if (!h->deposit(*client, "alice", {.from = "bob", .armored = fmt::format("c{}", i), .sent_at_ms = 1})) ++failures;
    const auto start = Clock::now();
    auto waiting = h->fetch(*client, "alice");
    if (!waiting || waiting->size() != 1) ++failures;
    std::vector<std::string> ids;
    if (waiting) {
      for (const auto& item : *waiting) ids.push_back(item.id);
    }
    if (!h->ack(*client, "alice", ids)) ++failures;
    cycle_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double cycles = cycle_seconds > 0 ? rounds / cycle_seconds : 0;
  const double cycle_calls_rate = per_second(rounds, [&](int) { replay(cycle_calls); });

  std::printf("%-34s %14s %14s %8s\n", "mail (one client)", "hub /s", "node calls /s", "ratio");
  std::printf("%-34s %14.0f %14.0f %8.2f\n", fmt::format("deposit ({} node calls)", deposit_calls.size()).c_str(),
              deposits, deposit_calls_rate, deposit_calls_rate > 0 ? deposits / deposit_calls_rate : 0);
  std::printf("%-34s %14.0f %14.0f %8.2f\n", fmt::format("fetch+ack ({} node calls)", cycle_calls.size()).c_str(),
              cycles, cycle_calls_rate, cycle_calls_rate > 0 ? cycles / cycle_calls_rate : 0);
  failures += mail_failures;
  if (failures != 0) std::printf("failures: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
