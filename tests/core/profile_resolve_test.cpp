// Profile resolution against real parts on 127.0.0.1: the fake node holds the
// names' records, fake name servers and resolvers hold documents by
// commitment, and scripted HTTP servers send the raw replies.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "core/profile/resolve.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_name_server.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/codecs.hpp"

namespace vorn::core::profile {
namespace {

using testing::FakeNameServer;
using testing::HttpReply;
using testing::ScriptedHttpServer;
using util::json::Json;
using vorn::testing::FakeNode;
using vorn::testing::RegisterOptions;

// These outcome texts are compared whole with what the resolver reports, so a change of wording
// there has to be repeated here.
constexpr std::string_view NO_ADDRESS = "the name publishes no address to fetch its data from";
constexpr std::string_view LOCAL = "points to a local-network address, which Vorn doesn't follow by default";
constexpr std::string_view NOT_MATCHING = "sent data that doesn't match the name's on-chain commitment";
// The text of a JSON-RPC error names the method, the server's message and the code. This is what
// the fake servers answer for a commitment they do not hold.
constexpr std::string_view NOT_HOSTED = "`bitname_commit` failed: no document with that commitment is hosted here (code -1)";
constexpr std::string_view TOO_MANY = "too many lookups for one profile";
constexpr std::string_view TOO_DEEP = "linked data is nested too deeply";
constexpr std::string_view NO_HASH = "the link has no valid `hash`";

// Reads with the same options as documents, so that numbers compare equal to those in received
// documents. A text that does not parse is recorded as a failure, and the test goes on with null.
Json parse(std::string_view text) {
  auto parsed = util::json::parse_strict(text, DOCUMENT_PARSE_OPTIONS);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

std::string hex_of(const Json& document) { return util::hex_encode(commitment_of(document)); }

bitnames::Commitment commitment(const Json& document) { return commitment_of(document); }

// Builds {"$commit":{"hash":…,"at":…}}. Without `at` the member is left out altogether, which is
// not the same as null. It is a Json value instead of a string so that a test can put a number
// there.
Json link(const std::string& hash, std::optional<Json> at = std::nullopt) {
  Json inner = Json::object();
  inner["hash"] = hash;
  if (at) inner["at"] = *at;
  Json out = Json::object();
  out["$commit"] = inner;
  return out;
}

// The object that takes the place of a link that could not be followed.
Json error_object(std::string_view text) {
  Json out = Json::object();
  out["$error"] = std::string(text);
  return out;
}

// A port on 127.0.0.1 that refuses connections (a server that has gone).
int closed_port() {
  // The port is read while the server still holds it; the server is then destroyed on return, so
  // nothing listens there any more.
  ScriptedHttpServer gone;
  return gone.port();
}

// A reply of exactly `size` bytes whose result is an object.
std::string reply_of_size(std::size_t size) {
  // Head and tail take 44 bytes, so a reply of 131072 bytes holds 131028 times x, one byte each.
  // The size must not be smaller than the two together, as the unsigned subtraction would wrap.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The id is fixed at 1, which fits because each call starts a fresh client that counts from 1.
std::string result_reply(std::string_view result) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(result) + "}";
}

// The test servers listen on loopback, which counts as private, so without allow_private none of
// them would be asked.
ResolveOptions loopback(std::optional<std::string> resolver = std::nullopt) {
  ResolveOptions options;
  options.resolver_url = std::move(resolver);
  options.allow_private = true;
  return options;
}

std::optional<SocketAddr> at(const FakeNameServer& server) { return SocketAddr::parse(server.addr()); }

// Gives each test its own fake node and a client connected to it. Names registered in one test are
// therefore unknown in the next.
class ResolveTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a node without a seed.
  void SetUp() override { ASSERT_TRUE(node_.seed_new_phrase()); }

  // A failed assertion returns from this helper only; the calling test goes on without the name.
  void register_name(const std::string& name, const RegisterOptions& options) {
    ASSERT_TRUE(node_.register_name(name, options)) << name;
  }

  // On failure an empty Profile is returned, so the caller's comparisons still run and fail by
  // themselves instead of reading an absent value.
  Profile resolve_ok(std::string_view name, const ResolveOptions& options) {
    auto profile = resolve(*client_, name, options);
    EXPECT_TRUE(profile) << (profile ? "" : profile.error().display());
    return profile ? std::move(*profile) : Profile();
  }

  // Must stay above client_: members are initialized in the order of declaration, and the client's
  // initializer reads this node's URL.
  FakeNode node_;
  std::shared_ptr<bitnames::RpcClient> client_ = vorn::testing::client_for(node_.url());
};

// ---- Lookup -----------------------------------------------------------------------

TEST_F(ResolveTest, LookupFillsTheProfileFromTheRecord) {
  RegisterOptions options;
  options.commitment = std::string(64, 'a');
  options.socket_addr_v6 = "[2001:db8::7]:4000";
  const auto carol = node_.register_name("carol", options);
  ASSERT_TRUE(carol);

  // White space around the name is dropped before the hash is taken, so the spaces and the tab
  // lead to the same record.
  auto profile = lookup(*client_, "  carol\t");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->name, "carol");
  EXPECT_EQ(profile->hash, bitnames::BitNameHash::of("carol"));
  EXPECT_EQ(profile->seq_id, node_.chain().name_record("carol")->at("seq_id").get<std::string>());
  EXPECT_EQ(profile->commitment, std::string(64, 'a'));
  EXPECT_EQ(profile->socket_addr, "[2001:db8::7]:4000");
  EXPECT_EQ(profile->signing_key->text(), *carol->signing_key);
  EXPECT_EQ(profile->encryption_key->text(), *carol->encryption_key);
  // lookup reads the record and asks no server for the document. The status is therefore still
  // none, although the record holds a commitment.
  EXPECT_EQ(profile->status, ProfileStatus::none());
  EXPECT_FALSE(profile->document);

  // A changed record: the IPv4 address wins over the IPv6 one; a deleted
  // commitment is absent.
  Json changes = Json::object();
  // The IPv6 address is not mentioned in the changes and so stays in the record, which makes the
  // check on the IPv4 address a real choice between two.
  changes["socket_addr_v4"] = Json::object({{"Set", "203.0.113.7:4000"}});
  changes["commitment"] = "Delete";
  ASSERT_TRUE(node_.update_name("carol", changes));
  profile = lookup(*client_, "carol");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->socket_addr, "203.0.113.7:4000");
  EXPECT_FALSE(profile->commitment);

  // Errors of the lookup come out of resolve unchanged. A name of nothing but white space is empty
  // once trimmed, and gets its own message instead of "not registered".
  const std::vector<std::pair<std::string, ProfileError>> failures = {
      {"nobody", ProfileError::unknown_name("nobody")},
      {" \t", ProfileError::message("Enter a BitName.")},
      {"a\x01z", ProfileError::message("A BitName cannot contain control characters.")},
  };
  for (const auto& [name, error] : failures) {
    const auto failed = resolve(*client_, name, loopback());
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error(), error) << name;
  }
  // Has to come last, since the checks above need a running node.
  node_.stop();
  const auto down = resolve(*client_, "carol", loopback());
  ASSERT_FALSE(down);
  // Checks just the kind of error, as its text holds details of the failed connection.
  EXPECT_TRUE(std::holds_alternative<ProfileError::Rpc>(down.error().value));
}

// ---- Where the document comes from ------------------------------------------------------

// One name, "carol", whose own hub (a server for that one name) and a shared
// resolver are set up by each case.
struct World {
  // The resolver serves no name in particular, while the hub stands for the server that a record's
  // address points to. Nothing is hosted on either until a case sets it up.
  FakeNameServer resolver;
  FakeNameServer hub{"carol"};
  Json document = parse(R"({"bio": "hi", "pay": {"bitnames": "addr"}})");
  Json other = parse(R"({"bio": "someone else"})");
  // Computed from `document`, which therefore has to be declared before it. A case that leaves
  // record.commitment unset stands for a name that has published nothing.
  std::string commitment = hex_of(document);
  RegisterOptions record;
  ResolveOptions options = loopback();
};

// Expected values are functions because the addresses of the servers are known only once a World
// exists. `status` also receives the resolved profile, for the case that expects the address as
// the record spells it.
struct SourceCase {
  const char* what;
  std::function<void(World&)> setup;
  std::function<ProfileStatus(const World&, const Profile&)> status;
  std::function<std::vector<Json>(const World&)> resolver_requests;
  std::function<std::vector<Json>(const World&)> hub_requests;
};

// Each case fixes the status and the exact requests that both servers saw. A configured resolver
// comes first and is asked by commitment. Then comes the name's own server, first with null for
// its latest document, and by commitment only if that answer does not match.
TEST_F(ResolveTest, SourcesAreAskedInOrderAndOnlyAMatchingDocumentCounts) {
  const auto none = [](const World&) { return std::vector<Json>{}; };
  const auto with_commitment = [](const World& w) { return std::vector<Json>{w.commitment}; };
  const auto bare_then_commitment = [](const World& w) { return std::vector<Json>{nullptr, w.commitment}; };
  const auto bare = [](const World&) { return std::vector<Json>{nullptr}; };
  // Expects one failed attempt, at the name's own server. Each source gets a single attempt in the
  // list, even when it was asked twice.
  const auto ns = [](const World& w, std::string_view outcome) {
    return ProfileStatus::unverified({{Source::name_server(w.hub.addr()), std::string(outcome)}});
  };

  const std::vector<SourceCase> cases = {
      {"no commitment: nobody is asked, even with a resolver",
       [](World& w) {
         // Both servers hold the document and can be reached, so the missing commitment is the one
         // thing that keeps them from being asked.
         w.resolver.host(w.document);
         w.hub.publish_latest(w.document);
         w.record.socket_addr_v4 = w.hub.addr();
         w.options.resolver_url = w.resolver.url();
       },
       [](const World&, const Profile&) { return ProfileStatus::none(); }, none, none},
      {"the resolver's match: the name's server is not asked",
       [](World& w) {
         w.resolver.host(w.document);
         w.hub.publish_latest(w.document);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
         w.options.resolver_url = w.resolver.url();
       },
       [](const World& w, const Profile&) { return ProfileStatus::verified(Source::resolver(w.resolver.url())); },
       with_commitment, none},
      {"the resolver sends another document, the name's server the match: the resolver is not reported",
       [](World& w) {
         // Hosts another document under the right commitment. The reply has to be hashed to notice
         // this; the key it was asked by proves nothing.
         w.resolver.host_as(w.commitment, w.other);
         w.hub.publish_latest(w.document);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
         // The spaces around the URL must not matter: the expected request list shows that the
         // resolver is still reached.
         w.options.resolver_url = " " + w.resolver.url() + " ";
       },
       [](const World& w, const Profile&) { return ProfileStatus::verified(Source::name_server(w.hub.addr())); },
       with_commitment, bare},
      {"no address and no resolver",
       [](World& w) { w.record.commitment = w.commitment; },
       [](const World&, const Profile&) {
         // Without an address in the record the source is shown as "none", so that the attempt can
         // still be listed.
         return ProfileStatus::unverified({{Source::name_server("none"), std::string(NO_ADDRESS)}});
       },
       none, none},
      {"192.168.1.20 is not contacted",
       [](World& w) {
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = "192.168.1.20:7777";
         w.options.allow_private = false;
       },
       [](const World&, const Profile&) {
         return ProfileStatus::unverified({{Source::name_server("192.168.1.20:7777"), std::string(LOCAL)}});
       },
       none, none},
      {"::ffff:10.0.0.1 is private like 10.0.0.1",
       [](World& w) {
         w.record.commitment = w.commitment;
         w.record.socket_addr_v6 = "[::ffff:10.0.0.1]:7777";
         w.options.allow_private = false;
       },
       [](const World&, const Profile& p) {
         return ProfileStatus::unverified({{Source::name_server(*p.socket_addr), std::string(LOCAL)}});
       },
       none, none},
      {"loopback is private too until private addresses are allowed",
       [](World& w) {
         // The hub would answer with the matching document, so the empty request list shows that
         // the address is refused before anything is sent.
         w.hub.publish_latest(w.document);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
         w.options.allow_private = false;
       },
       [&](const World& w, const Profile&) { return ns(w, LOCAL); }, none, none},
      {"the latest document matches: one request",
       [](World& w) {
         w.hub.publish_latest(w.document);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
       },
       [](const World& w, const Profile&) { return ProfileStatus::verified(Source::name_server(w.hub.addr())); },
       none, bare},
      {"an older latest document, then the committed one",
       [](World& w) {
         // The bare request returns `other`, whose hash is wrong. The name's server still holds
         // the committed document, so asking again by commitment finds it.
         w.hub.publish_latest(w.other);
         w.hub.host(w.document);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
       },
       [](const World& w, const Profile&) { return ProfileStatus::verified(Source::name_server(w.hub.addr())); },
       none, bare_then_commitment},
      {"an older latest document, then a JSON-RPC error",
       [](World& w) {
         w.hub.publish_latest(w.other);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
       },
       [&](const World& w, const Profile&) { return ns(w, NOT_HOSTED); }, none, bare_then_commitment},
      {"a JSON-RPC error, then a document that does not match",
       [](World& w) {
         // No latest document is set, so the bare request ends in an error and the second one
         // returns the wrong document. The outcome reported is that of the second request; in the
         // case before this one, where the answers come the other way round, it is the error.
         w.hub.host_as(w.commitment, w.other);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
       },
       [&](const World& w, const Profile&) { return ns(w, NOT_MATCHING); }, none, bare_then_commitment},
      {"a resolver and a hub that hold nothing: two attempts, the resolver first",
       [](World& w) {
         // Three requests, but two attempts: the hub's two questions are reported as one, after
         // the resolver's.
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
         w.options.resolver_url = w.resolver.url();
       },
       [](const World& w, const Profile&) {
         return ProfileStatus::unverified({{Source::resolver(w.resolver.url()), std::string(NOT_HOSTED)},
                                           {Source::name_server(w.hub.addr()), std::string(NOT_HOSTED)}});
       },
       with_commitment, bare_then_commitment},
      {"IPv4 is preferred to IPv6",
       [](World& w) {
         w.hub.publish_latest(w.document);
         w.record.commitment = w.commitment;
         w.record.socket_addr_v4 = w.hub.addr();
         // Nothing listens on the IPv6 port, so choosing that address would give an unverified
         // status.
         w.record.socket_addr_v6 = "[::1]:" + std::to_string(closed_port());
       },
       [](const World& w, const Profile&) { return ProfileStatus::verified(Source::name_server(w.hub.addr())); },
       none, bare},
  };

  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh servers for each case, so the request lists start empty and no document is left over
    // from the case before.
    World w;
    c.setup(w);
    // The node is shared by all the cases, so each one registers a name of its own: carol0, carol1
    // and so on.
    const std::string name = "carol" + std::to_string(index++);
    register_name(name, w.record);
    const Profile profile = resolve_ok(name, w.options);
    EXPECT_EQ(profile.status, c.status(w, profile));
    const bool verified = std::holds_alternative<ProfileStatus::Verified>(profile.status.value);
    // A document is present exactly when the status is verified; a document that did not match
    // must not reach the caller.
    EXPECT_EQ(profile.document.has_value(), verified);
    if (verified) {
      EXPECT_EQ(*profile.document, w.document);
    }
    EXPECT_EQ(w.resolver.requests(), c.resolver_requests(w));
    EXPECT_EQ(w.hub.requests(), c.hub_requests(w));
  }
}

TEST_F(ResolveTest, AServerThatCannotBeReachedIsAskedOnce) {
  const Json document = parse(R"({"bio": "hi"})");
  const auto wanted = commitment(document);
  const ResolveOptions refused_options = loopback();

  // A refused connection: one request, the rest of the budget untouched.
  const int port = closed_port();
  // Goes through both address families, as the brackets of an IPv6 address must come out the same
  // in the source and in the URL of the message.
  for (const std::string& address : {"127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port)}) {
    LookupBudget budget(refused_options);
    const auto fetched = fetch_verified(budget, wanted, SocketAddr::parse(address), true);
    ASSERT_FALSE(fetched) << address;
    ASSERT_EQ(fetched.error().size(), 1u);
    EXPECT_EQ(fetched.error()[0].source, Source::name_server(address));
    // The rest of the text, inside the parentheses, is the reason for the failed connection, so
    // just the part before it is compared.
    EXPECT_TRUE(fetched.error()[0].outcome.starts_with("unreachable (cannot reach the name server at http://" +
                                                       address + "/ ("))
        << fetched.error()[0].outcome;
    // Asking again by commitment would fail in the same way, so it is left out and 15 of the 16
    // requests remain.
    EXPECT_EQ(budget.used, 1u);
  }

  // A bare request that gets no answer in time.
  FakeNameServer hub("carol");
  hub.publish_latest(document);
  // The queued reply takes precedence over the latest document that the hub would otherwise send,
  // and never arrives. The document would have matched, so the timeout alone makes the attempt
  // fail.
  HttpReply hang;
  hang.hang = true;
  hub.http().enqueue(hang);
  ResolveOptions quick = loopback();
  // Keeps the wait short and also fixes the "1s" in the expected message.
  quick.timeout = std::chrono::seconds(1);
  LookupBudget budget(quick);
  const auto fetched = fetch_verified(budget, wanted, at(hub), true);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), (std::vector<Attempt>{{Source::name_server(hub.addr()),
                                                    "unreachable (the name server at " + hub.url() +
                                                        " did not answer within 1s)"}}));
  // A timeout counts as unreachable too, so no second request follows the first.
  EXPECT_EQ(hub.request_count(), 1u);
}

TEST_F(ResolveTest, AKnownDocumentIsTakenUnaskedAndAWrongOneIsDropped) {
  FakeNameServer hub("dave");
  const Json linked = parse(R"({"avatar": "png"})");
  Json document = Json::object();
  document["bio"] = "held by the hub";
  // host() returns the commitment in hex, so the linked document is stored and its link written in
  // one step.
  document["more"] = link(hub.host(linked));
  // Has to be computed after the link is in place. The commitment covers the document with its
  // link as written, not the expanded one.
  const std::string hex = hex_of(document);
  RegisterOptions record;
  record.commitment = hex;
  record.socket_addr_v4 = hub.addr();
  register_name("dave", record);

  // The hub's own store holds it: nothing is asked for the document, its
  // link is still followed.
  auto profile = lookup(*client_, "dave");
  ASSERT_TRUE(profile);
  // The held document is hashed like a fetched one. It matches, so its own source is reported,
  // even though that source is no address.
  fetch_document(SourcedDocument{document, Source::name_server("the hub's store")}, *profile, loopback());
  EXPECT_EQ(profile->status, ProfileStatus::verified(Source::name_server("the hub's store")));
  Json expanded = document;
  expanded["more"] = linked;
  ASSERT_TRUE(profile->document);
  EXPECT_EQ(*profile->document, expanded);
  // The one request is for the link, which is fetched from the address in the record.
  EXPECT_EQ(hub.requests(), std::vector<Json>{hex_of(linked)});

  // A held document of another commitment is dropped without a trace: the
  // name's server is asked as if there were none.
  hub.publish_latest(document);
  // Looked up again, because the call above has already filled in this profile's status and
  // document.
  profile = lookup(*client_, "dave");
  ASSERT_TRUE(profile);
  fetch_document(SourcedDocument{parse(R"({"bio": "stale"})"), Source::name_server("the hub's store")}, *profile,
                 loopback());
  EXPECT_EQ(profile->status, ProfileStatus::verified(Source::name_server(hub.addr())));
  ASSERT_TRUE(profile->document);
  EXPECT_EQ(*profile->document, expanded);
  // The list covers both halves of the test: the first link, then the bare request for the
  // document, then its link again. Nothing is kept between two resolutions.
  EXPECT_EQ(hub.requests(), (std::vector<Json>{hex_of(linked), nullptr, hex_of(linked)}));
}

// ---- One request --------------------------------------------------------------------------

TEST_F(ResolveTest, OneRequestAndHowItsReplyIsJudged) {
  ScriptedHttpServer server;
  const std::string url = server.url();
  // Belongs to no document used here. call() does not compare hashes, that is left to
  // fetch_verified, so an object of any content counts as a success.
  const std::string hex(64, 'c');
  struct Case {
    const char* what;
    HttpReply reply;
    tl::expected<Json, std::string> expected;
  };
  HttpReply chunked = HttpReply::json(reply_of_size(131'073));
  // Without a length announced in the header, the limit can only be kept by counting the bytes
  // while they are read.
  chunked.chunked = true;
  // The limit of 131072 bytes is for the whole reply, not the document alone, and is inclusive. A
  // 403 is reported as rejected credentials even when an error object comes with it, while a 500
  // with an error object gives the object's message and code. A result must be an object, and an
  // empty one will do.
  const std::vector<Case> cases = {
      {"131,072 bytes are read", HttpReply::json(reply_of_size(131'072)), parse(reply_of_size(131'072))["result"]},
      {"131,073 bytes are refused", HttpReply::json(reply_of_size(131'073)),
       tl::make_unexpected(url + " sent more than 131072 bytes")},
      {"also when they come without a length", chunked, tl::make_unexpected(url + " sent more than 131072 bytes")},
      {"403 with an error object", HttpReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", 403),
       tl::make_unexpected(std::string("the name server (or its proxy) rejected the credentials (HTTP 403)"))},
      {"500 with an error object", HttpReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-7,"message":"boom"}})", 500),
       tl::make_unexpected(std::string("`bitname_commit` failed: boom (code -7)"))},
      {"500 with another body", HttpReply::json("down", 500),
       tl::make_unexpected(std::string("the name server answered HTTP 500: down"))},
      {"a result that is null", HttpReply::json(result_reply("null")),
       tl::make_unexpected(std::string("`bitname_commit` returned null: invalid type: null, expected a map"))},
      {"a result that is a list", HttpReply::json(result_reply("[]")),
       tl::make_unexpected(std::string("`bitname_commit` returned an unexpected shape: invalid type: sequence, expected a map"))},
      {"an empty object", HttpReply::json(result_reply("{}")), Json::object()},
  };
  const ResolveOptions options = loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.enqueue(c.reply);
    // A new budget for each case, so that the count after it is 1, whether the call succeeded or
    // failed.
    LookupBudget budget(options);
    EXPECT_EQ(call(budget, url, hex), c.expected);
    EXPECT_EQ(budget.used, 1u);
  }

  // Every request: a fresh client's first id, the method and the commitment
  // (or null), posted to the address as configured, spaces around it or not.
  server.enqueue(HttpReply::json(result_reply("{}")));
  server.enqueue(HttpReply::json(result_reply("{}")));
  LookupBudget budget(options);
  EXPECT_TRUE(call(budget, "  " + url + "rpc/v1  ", std::nullopt));
  EXPECT_TRUE(call(budget, url, hex));
  // The server has logged the requests of the cases above as well, so the two of interest are the
  // last ones, and the total is the number of cases plus two.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size() + 2);
  const auto& bare = requests[requests.size() - 2];
  EXPECT_EQ(bare.method, "POST");
  EXPECT_EQ(bare.path, "/rpc/v1");
  EXPECT_EQ(parse(bare.body), parse(R"({"jsonrpc":"2.0","id":1,"method":"bitname_commit","params":[null]})"));
  EXPECT_EQ(requests.back().path, "/");
  EXPECT_EQ(parse(requests.back().body),
            parse(R"({"jsonrpc":"2.0","id":1,"method":"bitname_commit","params":[")" + hex + R"("]})"));
  // The URL holds no credentials, so no such header may be sent.
  EXPECT_FALSE(requests.back().has_header("authorization"));
}

TEST_F(ResolveTest, TheBudgetAllowsSixteenRequests) {
  ScriptedHttpServer server;
  // A handler answers any number of requests, so the server itself never limits the count.
  server.set_handler([](const testing::HttpRequest&) { return HttpReply::json(result_reply("{}")); });
  const ResolveOptions options = loopback();
  LookupBudget budget(options);

  // An unusable address spends a call too.
  using Answer = tl::expected<Json, std::string>;
  // The call is counted before the URL is judged, so an address of the wrong scheme costs as much
  // as a real request.
  EXPECT_EQ(call(budget, "ftp://127.0.0.1/", std::nullopt),
            Answer(tl::make_unexpected(
                std::string("invalid node endpoint: ftp://127.0.0.1/: unsupported scheme `ftp` (use http or https)"))));
  EXPECT_EQ(budget.used, 1u);
  // The calls 2 to 16 are 15 real requests, which together with the refused address use up the 16.
  for (int i = 2; i <= 16; ++i) EXPECT_EQ(call(budget, server.url(), std::nullopt), Json::object()) << i;
  EXPECT_EQ(budget.used, 16u);
  // The seventeenth call fails without contacting the server: the count stays at 16 and the server
  // has still seen 15 requests.
  EXPECT_EQ(call(budget, server.url(), std::nullopt),
            Answer(tl::make_unexpected(std::string(TOO_MANY))));
  EXPECT_EQ(budget.used, 16u);
  EXPECT_EQ(server.requests().size(), 15u);
}

TEST_F(ResolveTest, RepliesAreReadWithTheDocumentsRules) {
  ScriptedHttpServer server;
  const ResolveOptions options = loopback();
  // Runs one fetch with a budget of its own, so that the two replies below do not influence each
  // other.
  const auto attempt_of = [&](const bitnames::Commitment& wanted) {
    LookupBudget budget(options);
    return fetch_verified(budget, wanted, SocketAddr::parse("127.0.0.1:" + std::to_string(server.port())), false);
  };

  // Nested 65,000 deep in 131,072 bytes: a failed attempt, not a crash.
  std::string deep = result_reply(std::string(65'000, '[') + std::string(65'000, ']'));
  // The brackets and the frame around them make 130034 bytes, so 1038 spaces go in before the
  // closing brace, where JSON allows white space. The reply then has exactly the largest size that
  // is accepted, and is refused for its depth, not its length.
  deep.insert(deep.size() - 1, std::string(131'072 - deep.size(), ' '));
  ASSERT_EQ(deep.size(), 131'072u);
  server.enqueue(HttpReply::json(deep));
  const auto refused = attempt_of(commitment(Json::object()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().back().outcome.starts_with("`bitname_commit` returned a non JSON-RPC body: "))
      << refused.error().back().outcome.substr(0, 100);

  // An integer beyond 64 bits is the nearest double, as the commitment has it.
  const Json wide = parse(R"({"n": 36893488147419103232})");
  // The number is 2^65, which no 64-bit integer can hold. It is kept as a double, which represents
  // this power of two exactly, so the received document hashes to the same commitment.
  ASSERT_TRUE(wide["n"].is_number_float());
  EXPECT_EQ(wide["n"].get<double>(), 36893488147419103232.0);
  server.enqueue(HttpReply::json(result_reply(R"({"n": 36893488147419103232})")));
  const auto fetched = attempt_of(commitment(wide));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->document, wide);
}

TEST_F(ResolveTest, ADocumentOfSixtyThreeLevelsExpands) {
  FakeNameServer hub("erin");
  const Json leaf = parse(R"({"leaf": true})");
  const std::string leaf_hex = hub.host(leaf);
  // 61 objects, the link object and its inner object: 63 levels, so the
  // reply that carries it is nested 64 deep, the reader's limit.
  std::string text;
  // Written as text, so that the document passes through the parser like a received one and shows
  // that 63 levels can still be read.
  for (int i = 0; i < 61; ++i) text += R"({"a":)";
  text += R"({"$commit":{"hash":")" + leaf_hex + R"("}})";
  text += std::string(61, '}');
  const Json document = parse(text);
  // One level more than validate lets a name publish. That limit leaves room for two levels around
  // the document in a publish request, while a reply puts just one around it.
  ASSERT_EQ(nesting_depth(document), 63u);
  const std::string hex = hub.publish_latest(document);
  RegisterOptions record;
  record.commitment = hex;
  record.socket_addr_v4 = hub.addr();
  register_name("erin", record);

  const Profile profile = resolve_ok("erin", loopback());
  ASSERT_EQ(profile.status, ProfileStatus::verified(Source::name_server(hub.addr())));
  // Walks down the 61 objects to the place where the link stood. There the linked document must
  // have taken the link's place, leaving no wrapper behind.
  const Json* inner = &*profile.document;
  for (int i = 0; i < 61; ++i) inner = &inner->at("a");
  EXPECT_EQ(*inner, leaf);
  EXPECT_EQ(profile.commitment, hex);  // that of the document as received
}

// ---- Links --------------------------------------------------------------------------------

class LinkTest : public ::testing::Test {
 protected:
  // Expands the document's links as a resolution would with these options,
  // inheriting `address`; gives the requests the budget allowed.
  std::uint32_t expand_with(Json& document, const std::optional<SocketAddr>& address,
                            const ResolveOptions& options) {
    // Each call gets the full budget, so cases cannot use up each other's requests. The expansion
    // starts at level 1, the level of a document's own links.
    LookupBudget budget(options);
    expand(address, budget, document, 1);
    return budget.used;
  }

  // Serves as the inherited address, the one a link uses when it names none. away_ is reached only
  // through "at".
  FakeNameServer home_;
  FakeNameServer away_;
  ResolveOptions options_ = loopback();
};

TEST_F(LinkTest, LinksAreReplacedOrBecomeErrors) {
  const Json c = parse(R"({"c": "level three"})");
  const Json b = parse(R"({"b": "level two"})");
  // Each linked document is held by one of the two servers only: c and a by away_, b by home_. A
  // link followed at the wrong address thus ends in an error instead of passing by chance.
  const std::string c_hex = away_.host(c);
  Json a = Json::object();
  a["own"] = link(c_hex);  // no "at": from where `a` came
  const std::string a_hex = away_.host(a);
  const std::string b_hex = home_.host(b);
  const std::string wrong_hex = hex_of(parse(R"({"x": 1})"));
  // Sends {"x":2} when asked for the commitment of {"x":1}, so the reply arrives but fails the
  // hash check.
  home_.host_as(wrong_hex, parse(R"({"x": 2})"));

  struct Case {
    const char* what;
    Json value;
    Json expected;
    std::vector<Json> home_requests;
    std::vector<Json> away_requests;
  };
  // A link is an object whose one member is "$commit". The extra "note" makes this an ordinary
  // object, which has to stay as it is.
  Json beside = Json::object();
  beside["$commit"] = Json::object({{"hash", b_hex}});
  beside["note"] = "kept";
  Json beside_nested = beside;
  // Here the value under "$commit" is itself a proper link. The outer object is no link, so its
  // values are visited like any others and the inner link is replaced.
  beside_nested["$commit"] = link(b_hex);
  Json beside_nested_expanded = beside;
  beside_nested_expanded["$commit"] = b;
  Json a_expanded = a;
  a_expanded["own"] = c;
  // Also covers a hash with 0x in front, and a link inside a list inside a list.
  Json in_array = Json::array({link(b_hex), 7, Json::array({link("0x" + b_hex)})});
  Json upper = link(" " + b_hex + " ");
  // Edits the stored string in place through the reference. The request expected below still
  // carries the lower-case hash without spaces, so the hash is normalized before it is sent.
  for (auto& ch : upper["$commit"]["hash"].get_ref<std::string&>()) ch = static_cast<char>(std::toupper(ch));
  Json not_object = Json::object();
  not_object["$commit"] = b_hex;
  Json number_hash = Json::object();
  number_hash["$commit"] = Json::object({{"hash", 5}});
  Json kept_error = error_object("published as it is");

  // An "at" that is text but no address is an error, while one that is not text is ignored in
  // favour of the inherited address. 62 hex digits are 31 bytes, one short of a hash. The invalid
  // links cause no request. The same link twice in a list is fetched twice, as the two equal
  // requests show.
  const std::vector<Case> cases = {
      {"a link at the inherited address", link(b_hex), b, {b_hex}, {}},
      {"hash in capitals with spaces around it", upper, b, {b_hex}, {}},
      {"a link with \"at\", whose own links come from there too", link(a_hex, away_.addr()), a_expanded, {},
       {a_hex, c_hex}},
      {"a number \"at\" keeps the inherited address", link(b_hex, 7777), b, {b_hex}, {}},
      {"\"nowhere\"", link(b_hex, "nowhere"), error_object("bad address `nowhere`"), {}, {}},
      {"a \"$commit\" that is text", not_object, error_object(NO_HASH), {}, {}},
      {"an empty \"$commit\"", Json::object({{"$commit", Json::object()}}), error_object(NO_HASH), {}, {}},
      {"a number \"hash\"", number_hash, error_object(NO_HASH), {}, {}},
      {"a \"hash\" of 31 bytes", link(std::string(62, 'a')), error_object(NO_HASH), {}, {}},
      {"a server that sends other data", link(wrong_hex), error_object(NOT_MATCHING), {wrong_hex}, {}},
      {"\"$commit\" beside another member is no link", beside, beside, {}, {}},
      {"...but its values are expanded", beside_nested, beside_nested_expanded, {b_hex}, {}},
      {"links in a list, at the same level", in_array, Json::array({b, 7, Json::array({b})}), {b_hex, b_hex}, {}},
      {"an \"$error\" the document holds", kept_error, kept_error, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json document = Json::object();
    // The value is put inside an object because expand looks at the values in a document, never at
    // the document itself.
    document["x"] = c.value;
    const std::size_t home_before = home_.request_count();
    const std::size_t away_before = away_.request_count();
    expand_with(document, at(home_), options_);
    EXPECT_EQ(document["x"], c.expected);
    // The servers keep their log through all the cases, so just the requests made since the count
    // before this case are compared.
    const auto since = [](const FakeNameServer& server, std::size_t before) {
      const auto all = server.requests();
      return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    EXPECT_EQ(since(home_, home_before), c.home_requests);
    EXPECT_EQ(since(away_, away_before), c.away_requests);
  }

  // The document itself is never a link: only the values inside it are.
  Json top = link(b_hex);
  expand_with(top, at(home_), options_);
  EXPECT_EQ(top, link(b_hex));
  // expand_value takes the value itself for a link.
  Json value = link(b_hex);
  LookupBudget budget(options_);
  expand_value(at(home_), budget, value, 1);
  EXPECT_EQ(value, b);
}

TEST_F(LinkTest, AResolverIsAskedFirstAndPrivateAddressesAreRefused) {
  FakeNameServer resolver;
  const Json b = parse(R"({"b": 1})");
  const std::string b_hex = home_.host(b);
  Json document = Json::object({{"x", link(b_hex)}});
  ResolveOptions with_resolver = loopback(resolver.url());
  // The resolver is asked first but holds nothing, so the link is answered by the inherited
  // address, with two requests in all.
  EXPECT_EQ(expand_with(document, at(home_), with_resolver), 2u);
  EXPECT_EQ(document["x"], b);
  EXPECT_EQ(resolver.requests(), std::vector<Json>{b_hex});

  ResolveOptions strict;  // private addresses not allowed
  document = Json::object({{"x", link(b_hex)}, {"y", link(b_hex, "10.1.2.3:80")}});
  // Both the inherited loopback address and the one given in "at" are refused before a request is
  // counted, so the budget stays untouched.
  EXPECT_EQ(expand_with(document, at(home_), strict), 0u);
  EXPECT_EQ(document, Json::object({{"x", error_object(LOCAL)}, {"y", error_object(LOCAL)}}));

  // No address at all, and no resolver.
  document = Json::object({{"x", link(b_hex)}, {"y", Json::array({link(b_hex)})}});
  // Private addresses are allowed here, but there is neither an address to inherit nor a resolver.
  // Each link turns into an error of its own, including the one inside the list.
  EXPECT_EQ(expand_with(document, std::nullopt, options_), 0u);
  EXPECT_EQ(document, Json::object({{"x", error_object(NO_ADDRESS)}, {"y", Json::array({error_object(NO_ADDRESS)})}}));
}

TEST_F(LinkTest, ThreeLinksAreFollowedOneInsideAnother) {
  // Built from the inside out, because each commitment covers the link below it and can be
  // computed only when that link is final.
  const Json d = parse(R"({"d": "too deep"})");
  Json c = Json::object({{"next", link(home_.host(d))}});
  Json b = Json::object({{"next", link(home_.host(c))}});
  Json a = Json::object({{"next", link(home_.host(b))}});
  Json document = Json::object({{"next", link(home_.host(a))}});
  // The requests fetch a, b and c. The link to d stands in the third linked document, one level
  // too deep, and becomes an error without being asked for.
  EXPECT_EQ(expand_with(document, at(home_), options_), 3u);
  // Turns the documents already hosted into the expected result, again from the inside out: each
  // one takes the finished version of the next.
  c["next"] = error_object(TOO_DEEP);
  b["next"] = c;
  a["next"] = b;
  EXPECT_EQ(document, Json::object({{"next", a}}));
}

TEST_F(ResolveTest, TwentyLinksGiveFifteenDocumentsAndFiveBudgetErrors) {
  FakeNameServer hub("hana");
  Json document = Json::object();
  std::vector<Json> linked;
  for (int i = 0; i < 20; ++i) {
    linked.push_back(Json::object({{"n", i}}));
    // Two digits keep the names in numeric order when sorted as text, so l02 comes before l10 and
    // the budget runs out after l14.
    document[fmt::format("l{:02}", i)] = link(hub.host(linked.back()));
  }
  RegisterOptions record;
  // Has to follow the loop, because the commitment covers the links.
  record.commitment = hub.publish_latest(document);
  record.socket_addr_v4 = hub.addr();
  register_name("hana", record);

  const Profile profile = resolve_ok("hana", loopback());
  ASSERT_EQ(profile.status, ProfileStatus::verified(Source::name_server(hub.addr())));
  for (int i = 0; i < 20; ++i) {
    // Fetching the document itself takes one of the 16 requests, which leaves 15 for l00 to l14.
    // The links l15 to l19 become errors, yet the document stays verified.
    EXPECT_EQ(profile.document->at(fmt::format("l{:02}", i)), i < 15 ? linked[i] : error_object(TOO_MANY)) << i;
  }
  // The five refused links never reached the hub: it saw the document and 15 links.
  EXPECT_EQ(hub.request_count(), 16u);
}

// ---- Addresses ----------------------------------------------------------------------------

IpAddr ip(const std::string& text) {
  std::array<std::uint8_t, 16> v6{};
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
  return v6;
}

TEST(PrivateAddresses, TheApplicationsRule) {
  for (const char* text : {"10.1.2.3", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                           "100.64.0.1", "100.127.255.255", "0.0.0.0", "255.255.255.255", "::", "::1", "fd12::1",
                           "fc00::1", "fe80::1", "febf::1", "::ffff:192.168.1.1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_private(ip(text))) << text;
    EXPECT_TRUE(is_private_for_others(ip(text))) << text;
  }
  for (const char* text : {"100.128.0.1", "172.32.0.1", "169.253.0.1", "0.0.0.1", "255.255.255.254", "224.0.0.1",
                           "203.0.113.7", "fec0::1", "::2", "ff02::1", "::192.168.1.1", "::ffff:203.0.113.7",
                           "64:ff9b::a00:1", "2002:c0a8:101::1", "8.8.8.8", "2001:db8::1"}) {
    EXPECT_FALSE(is_private(ip(text))) << text;
  }
}

TEST(PrivateAddresses, TheStricterRuleForOthers) {
  for (const char* text : {"0.0.0.1", "0.255.255.255", "224.0.0.1", "239.255.255.250", "240.0.0.1",
                           "255.255.255.254", "255.255.255.255", "ff02::1", "ff0e::1", "::ffff:224.0.0.1",
                           "::ffff:0.1.2.3", "64:ff9b::a00:1", "64:ff9b::7f00:1", "64:ff9b::c0a8:101",
                           "64:ff9b::e000:1", "2002:c0a8:101::1", "2002:7f00:1::", "2002:a00:1:2::3"}) {
    EXPECT_TRUE(is_private_for_others(ip(text))) << text;
  }
  for (const char* text : {"203.0.113.7", "8.8.8.8", "100.128.0.1", "223.255.255.255", "2001:db8::1",
                           "::ffff:203.0.113.7", "64:ff9b::cb00:7107", "2002:cb00:7107::1", "fec0::1",
                           "::192.168.1.1"}) {
    EXPECT_FALSE(is_private_for_others(ip(text))) << text;
  }
}

TEST(PrivateAddresses, TheStricterRuleIsAnOptionOfTheResolution) {
  // Refused by the rule in force: the local-network outcome, nothing sent.
  const Json document = parse(R"({"bio": "hi"})");
  const struct {
    const char* address;
    bool for_others;
  } refused[] = {
      {"127.0.0.1:80", false},        {"127.0.0.1:80", true},         {"224.0.0.1:80", true},
      {"[64:ff9b::a00:1]:80", true},  {"[2002:a00:1::1]:80", true},   {"[::ffff:0.1.2.3]:80", true},
      {"[::ffff:240.0.0.1]:80", true}, {"255.255.255.255:80", false},
  };
  for (const auto& c : refused) {
    // Private addresses are not allowed by default. for_others then chooses which of the two rules
    // is in force.
    ResolveOptions options;
    options.for_others = c.for_others;
    LookupBudget budget(options);
    const auto address = SocketAddr::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    const auto fetched = fetch_verified(budget, commitment(document), address, true);
    ASSERT_FALSE(fetched);
    // Compared with the address as SocketAddr writes it, since an IPv6 text may be spelled
    // differently from the input.
    EXPECT_EQ(fetched.error(), (std::vector<Attempt>{{Source::name_server(address->to_string()), std::string(LOCAL)}}))
        << c.address;
    EXPECT_EQ(budget.used, 0u) << c.address;
  }
  // With private addresses allowed, neither rule refuses.
  ResolveOptions allowed = loopback();
  // allow_private is stronger than the stricter rule: the loopback hub is reached although
  // for_others is set.
  allowed.for_others = true;
  FakeNameServer hub("ida");
  hub.publish_latest(document);
  LookupBudget budget(allowed);
  EXPECT_TRUE(fetch_verified(budget, commitment(document), at(hub), true));
}

TEST(SocketAddresses, ReadAndWritten) {
  // These texts are already in the form that to_string writes, so reading and writing must give
  // them back unchanged.
  for (const char* text : {"203.0.113.7:4000", "[2001:db8::7]:4000", "[::1]:1"}) {
    const auto address = SocketAddr::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->to_string(), text);
  }
  // A port is required and must not exceed 65535. 2001:db8::7:4000 is refused because without
  // brackets the last group cannot be told from a port.
  for (const char* text : {"nowhere", "203.0.113.7", "2001:db8::7:4000", "[2001:db8::7]", "1.2.3.4:70000", ""}) {
    EXPECT_FALSE(SocketAddr::parse(text)) << text;
  }
}

}  // namespace
}  // namespace vorn::core::profile
