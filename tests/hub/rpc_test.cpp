/*
 * Drives the hub's JSON-RPC interface and compares whole reply texts, so a change in wording,
 * codes or the order of keys shows up. A request body is parsed, turned into a request record and
 * answered by a hub that runs on a fake node and a settable clock. Many tests also look at the
 * calls the node received, because cheap checks are meant to refuse a request before the chain is
 * asked. The channel tests add two local HTTP servers that answer from the hub itself, so that it
 * can fetch the documents channel owners published through it. The last tests take outbound places
 * by hand to reach the limits on what one source, network or host may hold.
 */
#include "hub/rpc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/channel/channel.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "hub/budget.hpp"
#include "hub/hub.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "tests/hub/clock.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::app::testing::LogCapture;
using vorn::app::testing::TempDir;
using vorn::core::channel::Channel;
using vorn::core::channel::Post;
using vorn::hub::Config;
using vorn::hub::Hub;
using vorn::testing::FakeNode;
using vorn::testing::RegisteredName;
using vorn::util::json::Json;

using vorn::hub::testing::NOW;
// One text shared by the refusals of documents, mail and channel posts, which all reject such a
// name in the same way.
constexpr std::string_view NO_CONTROL = "A BitName cannot contain control characters.";

// Quotes and escapes a text as JSON does, so that expected replies stay right when a message holds
// quotes or other characters that need escaping.
std::string json_text(std::string_view text) { return vorn::util::json::dump_compact(Json(std::string(text))); }

// The reply texts, keys in byte order.
std::string err(std::int64_t code, std::string_view message, std::string_view id = "1") {
  // Doubled braces are literal ones in a fmt format string. The default id is 1 because most
  // requests in these tests are sent with that id.
  return fmt::format(R"({{"error":{{"code":{},"message":{}}},"id":{},"jsonrpc":"2.0"}})", code, json_text(message), id);
}
// Code -1 marks a request that was understood and turned down; bad parameters use -32602 and
// unknown methods -32601.
std::string refused(std::string_view message) { return err(-1, message); }
// `result` is inserted as it stands and must already be JSON, so a plain string has to go through
// json_text() first.
std::string ok(std::string_view result, std::string_view id = "1") {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", id, result);
}

std::string text_of(const Json& value) { return vorn::util::json::dump_compact(value); }

// One wallet's name with a client of the node that holds its keys.
struct Signer {
  RegisteredName name;
  std::shared_ptr<bitnames::RpcClient> client;

  // The wallet behind `client` must hold the name's key, and the name must have one: the optional
  // is dereferenced unchecked.
  std::string sign(const std::string& text) const {
    auto signature = client->sign_arbitrary_msg(bitnames::VerifyingKey::from_text(*name.signing_key), text);
    EXPECT_TRUE(signature) << signature.error().display();
    return signature ? signature->text() : std::string();
  }
};

class HubRpc : public ::testing::Test {
 protected:
  // Alice's key lies in the wallet of the hub's own node, bob's in a second wallet on the same
  // chain. The hub can thus look bob up through a node that does not hold his key, as with a real
  // stranger.
  void SetUp() override {
    ASSERT_TRUE(node.seed_new_phrase());
    ASSERT_TRUE(other.seed_new_phrase());
    alice = signer(node, "alice");
    bob = signer(other, "bob");
    vorn::testing::RegisterOptions keyless;
    keyless.signing_key = false;
    ASSERT_TRUE(node.register_name("keyless", keyless));
    hub = open(config());
    ASSERT_TRUE(hub);
  }

  Signer signer(FakeNode& wallet, std::string name, vorn::testing::RegisterOptions options = {}) {
    auto registered = wallet.register_name(name, options);
    EXPECT_TRUE(registered);
    // When registering fails, the blank record stands in after the failure is noted; its signing
    // key must then not be used.
    return {registered ? *registered : RegisteredName{}, vorn::testing::client_for(wallet.url())};
  }

  // Gives the same data folder on every call. A test that wants a second, separate hub has to
  // change `data_dir` first.
  Config config() {
    Config made{.node = *bitnames::ClientConfig::create(node.url())};
    made.data_dir = dir.path() / "hub";
    made.commit_addr = *bitnames::SocketAddrV4::parse("127.0.0.1:7777");
    return made;
  }

  std::shared_ptr<Hub> open(Config settings) {
    // The hub reads the time through this function, so assigning `now` moves its clock at once.
    // The lambda holds `this`, and so the hub must not outlive the fixture.
    auto opened = Hub::open(std::move(settings), [this] { return now.load(); });
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : nullptr;
  }

  // A request body as the HTTP layer reads it, answered by `on`.
  static std::string call_on(Hub& on, std::string_view body) {
    // Two stages can fail, the JSON text and the shape of the record. Both are recorded as
    // failures here, so tests of malformed records call from_json() directly.
    auto parsed = vorn::util::json::parse_strict(body, vorn::core::profile::DOCUMENT_PARSE_OPTIONS);
    EXPECT_TRUE(parsed) << body;
    if (!parsed) return "";
    auto request = vorn::hub::RpcRequest::from_json(*parsed);
    EXPECT_TRUE(request) << body;
    if (!request) return "";
    // Calls json_rpc() with no source address set; the tests that depend on a source build the
    // request themselves or take places directly.
    return text_of(vorn::hub::json_rpc(on, *request));
  }
  std::string call(std::string_view body) { return call_on(*hub, body); }
  std::string call(std::string_view method, const Json& params) {
    // `params` may be an array or an object, which lets one helper send both the positional and
    // the named form.
    Json body = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
    return call(text_of(body));
  }

  // vorn_publish of the document under the name, signed by `by`.
  std::string publish(const Signer& by, const std::string& name, const Json& document) {
    // What is signed is the name with the document's commitment, so the hub has to compute the
    // same commitment from the document it receives.
    const auto commitment = vorn::core::profile::commitment_of(document);
    return call("vorn_publish", Json::array({name, document, by.sign(vorn::core::profile::publish_message(name, commitment))}));
  }

  // The deposit parameters for alice from bob, signed by bob at `at_ms`.
  Json deposit(std::string armored, std::uint64_t at_ms, std::optional<std::string> attachment = std::nullopt) {
    // `sent_at_ms` stays 5 throughout, so tests can compute the envelope id from the text and 5.
    // `at_ms` is the time of the request, which the hub compares with its clock.
    Json params = {{"to", "alice"}, {"from", "bob"}, {"armored", armored}, {"sent_at_ms", 5}, {"at_ms", at_ms}};
    // The signature covers both names, so a test that changes `to` or `from` afterwards must sign
    // again unless it expects a refusal before the signature is checked.
    params["signature"] = bob.sign(vorn::core::hub::deposit_message("alice", "bob", at_ms, armored, attachment));
    if (attachment) params["attachment"] = *attachment;
    return params;
  }

  // The node's own text for its current failure.
  std::string node_failure() {
    // Uses a client of its own for a lookup that is expected to fail, so the tests can quote the
    // node's reason without spelling it out.
    auto failed = vorn::testing::client_for(node.url())->bitname_data(bitnames::BitNameHash::of("alice"));
    EXPECT_FALSE(failed);
    return failed ? "" : failed.error().display();
  }

  TempDir dir;
  FakeNode node;
  // Built on the chain of `node`, so names registered through either wallet are visible to both;
  // it must be declared after `node`.
  FakeNode other{node.shared_chain()};
  Signer alice, bob;
  std::atomic<std::uint64_t> now{NOW};
  // Declared last and therefore destroyed first, while the node and the clock it uses still exist.
  std::shared_ptr<Hub> hub;
};

// ---- The envelope --------------------------------------------------------------

TEST_F(HubRpc, TheEnvelope) {
  // Taken from the hub itself, as this test is about the frame around the result and not about its
  // content.
  const std::string info = text_of(hub->info().to_json_value());
  const std::string document = R"({"bio":"hi"})";
  const auto commitment = vorn::core::profile::commitment_of(Json::parse(document));
  const std::string signature = alice.sign(vorn::core::profile::publish_message("alice", commitment));
  const std::string hex = json_text(vorn::util::hex_encode(commitment));
  struct Case {
    std::string body;
    std::string expected;
  };
  // A missing id is answered as null, and an id of any JSON type comes back unchanged. Other
  // `jsonrpc` values and extra members are ignored. An array is read as id, method and params, the
  // last being optional. Method names match exactly, so case and a trailing space matter.
  const std::vector<Case> cases = {
      {R"({"method":"vorn_hub_info"})", ok(info, "null")},
      {R"({"id":"abc","jsonrpc":"1.0","method":"vorn_hub_info","extra":[]})", ok(info, R"("abc")")},
      {R"({"id":{"deep":[1]},"method":"vorn_hub_info","params":"ignored"})", ok(info, R"({"deep":[1]})")},
      {R"(["x","vorn_hub_info"])", ok(info, R"("x")")},
      {R"([7,"vorn_hub_info",null])", ok(info, "7")},
      {fmt::format(R"({{"id":1,"method":"vorn_publish","params":{{"name":"alice","document":{},"signature":"{}"}}}})",
                   document, signature),
       ok(hex)},
      {fmt::format(R"({{"id":1,"method":"vorn_publish","params":["alice",{},"{}"]}})", document, signature), ok(hex)},
      {R"({"id":1,"method":"VORN_HUB_INFO"})", err(-32601, "Method not found: VORN_HUB_INFO")},
      {R"({"id":1,"method":"vorn_hub_info "})", err(-32601, "Method not found: vorn_hub_info ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call(c.body), c.expected);
  }
  // The rows published the same document twice, by name and by position, and it is held once.
  EXPECT_EQ(hub->store().published("alice").size(), 1U);

  // Arrays need two or three elements and a method that is a string; `[1]` is too short and the
  // one with four elements too long.
  for (const char* not_a_record : {R"("text")", "5", "null", R"([1,"m",null,4])", R"({"id":1})", R"({"method":5})",
                                   R"([1])", "[]"}) {
    EXPECT_FALSE(vorn::hub::RpcRequest::from_json(Json::parse(not_a_record))) << not_a_record;
  }
}

TEST_F(HubRpc, ReplyBuildersAndParameterLookup) {
  // The keys go in as z, a and y, b and come out sorted at both levels, which the exact
  // comparisons in this file rely on.
  EXPECT_EQ(text_of(vorn::hub::rpc_ok(Json("a"), Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}})),
            R"({"id":"a","jsonrpc":"2.0","result":{"a":{"b":3,"y":2},"z":1}})");
  EXPECT_EQ(text_of(vorn::hub::rpc_err(nullptr, -1, "no")), R"({"error":{"code":-1,"message":"no"},"id":null,"jsonrpc":"2.0"})");
  using vorn::hub::param;
  const Json object = {{"name", "a"}, {"gone", nullptr}};
  const Json array = Json::array({"a", nullptr});
  // An object is searched by name, so the position 5 is irrelevant; an array goes by position and
  // ignores the name.
  EXPECT_EQ(*param(object, 5, "name"), "a");
  // A member that is present but null counts as absent, the same as a missing one. Callers thus
  // need a single check for both.
  EXPECT_EQ(param(object, 0, "gone"), nullptr);
  EXPECT_EQ(param(object, 0, "other"), nullptr);
  EXPECT_EQ(*param(array, 0, "x"), "a");
  EXPECT_EQ(param(array, 1, "x"), nullptr);
  EXPECT_EQ(param(array, 2, "x"), nullptr);
  // Params that are neither an array nor an object hold no parameters, whatever position or name
  // is asked for.
  for (const Json& none : {Json(nullptr), Json("name"), Json(3)}) EXPECT_EQ(param(none, 0, "name"), nullptr);
}

// ---- Bad parameters -----------------------------------------------------------

TEST_F(HubRpc, EveryParameterErrorComesBeforeAnyWork) {
  const std::string publish = "expected [name, document, signature]";
  const std::string deposit = "expected [to, from, armored, sent_at_ms, at_ms, signature]";
  const std::string fetch = "expected [name, at_ms, signature]";
  const std::string ack = "expected [name, ids, at_ms, signature]";
  const std::string shared =
      "this is a shared resolver: call bitname_commit with the name's on-chain commitment as `bytes`";
  // Splices the number in as raw text, because building it as a JSON value would lose spellings
  // such as `1e3`.
  const auto deposit_with = [](std::string_view sent_at) {
    return fmt::format(R"({{"id":1,"method":"vorn_mailbox_deposit","params":["alice","bob","A",{},{},"0x"]}})", sent_at,
                       NOW);
  };
  struct Case {
    std::string body;
    std::string message;
  };
  // Times must be written as whole numbers that fit 64 bits: `1e3` and `5.0` are refused although
  // their values are whole, and 36893488147419103232 is 2^65. For `bytes`, a wrong type is an
  // error of its own, while missing or null means that no commitment was asked for, which this hub
  // without a name cannot answer.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"vorn_publish"})", publish},
      {R"({"id":1,"method":"vorn_publish","params":{"name":"alice","document":[],"signature":"0x"}})", publish},
      {R"({"id":1,"method":"vorn_publish","params":["alice",{},null]})", publish},
      {R"({"id":1,"method":"vorn_publish","params":[5,{},"0x"]})", publish},
      {R"({"id":1,"method":"bitname_commit","params":[42]})", "`bytes` must be a hex string"},
      {R"({"id":1,"method":"bitname_commit","params":{"bytes":["ab"]}})", "`bytes` must be a hex string"},
      {R"({"id":1,"method":"bitname_commit","params":[]})", shared},
      {R"({"id":1,"method":"bitname_commit","params":{"bytes":null}})", shared},
      {R"({"id":1,"method":"bitname_commit"})", shared},
      {deposit_with("1.5e12"), deposit},
      {deposit_with("-1"), deposit},
      {deposit_with("1e3"), deposit},
      {deposit_with("5.0"), deposit},
      {deposit_with("36893488147419103232"), deposit},
      {deposit_with("\"5\""), deposit},
      {R"({"id":1,"method":"vorn_mailbox_deposit","params":["alice","bob","A",5]})", deposit},
      {R"({"id":1,"method":"vorn_mailbox_fetch","params":["alice",-5,"0x"]})", fetch},
      {R"({"id":1,"method":"vorn_mailbox_fetch","params":{"name":"alice","at_ms":1}})", fetch},
      {R"({"id":1,"method":"vorn_mailbox_ack","params":["alice","a",1,"0x"]})", ack},
      {R"({"id":1,"method":"vorn_mailbox_ack","params":{"name":"alice","ids":[],"at_ms":1.5,"signature":"0x"}})", ack},
      {R"({"id":1,"method":"vorn_endpoint_put","params":[{"endpoint_id":"x"}]})", "expected [record]"},
      {R"({"id":1,"method":"vorn_endpoint_put","params":[]})", "expected [record]"},
      {R"({"id":1,"method":"vorn_endpoint_get","params":[7]})", "expected [endpoint_id]"},
      {R"({"id":1,"method":"vorn_channel_post","params":[{"id":"a"}]})", "expected [post]"},
      {R"({"id":1,"method":"vorn_channel_post","params":{"post":"text"}})", "expected [post]"},
      {R"({"id":1,"method":"vorn_channel_posts","params":{"limit":5}})", "expected [channel, limit]"},
  };
  // Registering the names in SetUp() already called the node, so the record is emptied before the
  // rows run.
  node.clear_calls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call(c.body), err(-32602, c.message));
  }
  // Every row was turned down without a single call to the node.
  EXPECT_EQ(node.calls(), std::vector<std::string>{});
}

// ---- Documents ----------------------------------------------------------------

TEST_F(HubRpc, PublishRefusalsInTheirOrder) {
  const Json document = {{"bio", "hi"}};
  const auto commitment = vorn::core::profile::commitment_of(document);
  // A valid signature of alice for this document. Rows that reuse it fail for the reason they
  // name, not for want of a good signature.
  const std::string good = alice.sign(vorn::core::profile::publish_message("alice", commitment));
  const std::string unreadable = bitnames::Signature::parse("0xnope").error().display();
  // The document is an object and so gets past the check of the parameters; it is the member
  // inside that validation rejects.
  const Json bad_pay = {{"pay", "not an object"}};
  const std::string bad_pay_text = vorn::core::profile::validate(bad_pay).error().display();
  struct Case {
    std::string what;
    std::string name;
    Json document;
    std::string signature;
    std::string expected;
    // Tells on which side of the lookup the refusal lies: false for checks on the request alone,
    // true once the chain was consulted.
    bool asks_node;
  };
  // The rows follow the hub's order: form of the name, content of the document, registration,
  // signing key, form of the signature, and the signature itself. An unreadable signature is thus
  // found after the lookup, unlike in channel posts, where it is refused without asking the node.
  const std::vector<Case> cases = {
      {"a name with a control character", "ali\nce", document, good, refused(NO_CONTROL), false},
      // A name with a format character may exist on chain: the node is asked.
      {"a name with a direction override", "\u202E" "ecila", document, good,
       refused("no BitName called `\u202E" "ecila` is registered"), true},
      {"a name over 262144 bytes", std::string(262'145, 'a'), document, good,
       refused("A BitName can be at most 262144 bytes long."), false},
      {"a bad pay member", "alice", bad_pay, good, refused(bad_pay_text), false},
      {"an unregistered name", "zed", document, good, refused("no BitName called `zed` is registered"), true},
      {"a name without signing key", "keyless", document, good,
       refused("`keyless` has no signing key to authorize uploads"), true},
      {"an unreadable signature", "alice", document, "0xnope", refused(unreadable), true},
      {"another key's signature", "alice", document, bob.sign(vorn::core::profile::publish_message("alice", commitment)),
       refused("the signature isn't from `alice`'s current signing key"), true},
      {"a signature over another document", "alice", Json{{"bio", "other"}}, good,
       refused("the signature isn't from `alice`'s current signing key"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node.clear_calls();
    EXPECT_EQ(call("vorn_publish", Json::array({c.name, c.document, c.signature})), c.expected);
    // Compares in both directions, so a check moved to the other side of the lookup fails here
    // even if its text is unchanged.
    EXPECT_EQ(!node.calls().empty(), c.asks_node);
  }
  EXPECT_EQ(hub->store().size(), 0U);

  // With the node down the lookup itself fails, and the refusal speaks of the name rather than of
  // the signature.
  node.stop();
  const std::string down = node_failure();
  EXPECT_EQ(call("vorn_publish", Json::array({"alice", document, good})), refused("cannot check the name: " + down));
  ASSERT_TRUE(node.start());
  // The node is back and the lookup works, so the failure comes from the verification alone and
  // has its own wording. It must not be taken for a wrong signature, nor may the document be
  // stored.
  node.fail_method("verify_signature", vorn::testing::NODE_REFUSED, "no verdict today", 1);
  EXPECT_EQ(call("vorn_publish", Json::array({"alice", document, good})),
            refused("cannot check the signature: `verify_signature` failed: no verdict today (code -32000)"));
  EXPECT_EQ(hub->store().size(), 0U);
}

TEST_F(HubRpc, DocumentsUpToTheLimitArePublishedOnceAndServed) {
  // {"a":"…"} is 8 bytes around its text.
  const Json at_limit = {{"a", std::string(65536 - 8, 'x')}};
  const Json over_limit = {{"a", std::string(65537 - 8, 'x')}};
  // Guards the arithmetic: 65528 letters plus the 8 bytes around them are 65536, the largest
  // document accepted.
  ASSERT_EQ(vorn::core::profile::canonical_bytes(at_limit).size(), 65536U);
  EXPECT_EQ(publish(alice, "alice", over_limit), refused("The profile is 65537 bytes; the limit is 65536."));

  const std::string hex = vorn::util::hex_encode(vorn::core::profile::commitment_of(at_limit));
  LogCapture log;
  // Publishing the same document again succeeds with the same commitment, and the store still
  // counts one.
  EXPECT_EQ(publish(alice, "alice", at_limit), ok(json_text(hex)));
  EXPECT_EQ(publish(alice, "alice", at_limit), ok(json_text(hex)));
  EXPECT_EQ(hub->store().published("alice").size(), 1U);
  EXPECT_NE(log.text().find("stored profile name=alice commitment=" + hex), std::string::npos) << log.text();

  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string served = ok(text_of(at_limit));
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The lookup ignores the case of the digits and strips `0x` even when repeated, but `0X` is not
  // taken as a prefix. An empty text is still a given value, so it is answered as an unknown
  // commitment and not as a missing parameter.
  const std::vector<Case> cases = {
      {hex, served},
      {"0x0x" + upper, served},
      {"0X" + hex, refused("no document with that commitment is hosted here")},
      {hex.substr(1), refused("no document with that commitment is hosted here")},
      {"", refused("no document with that commitment is hosted here")},
  };
  node.clear_calls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(call("bitname_commit", Json::array({c.bytes})), c.expected);
    EXPECT_EQ(call("bitname_commit", Json{{"bytes", c.bytes}}), c.expected);
  }
  // Serving a document needs no node: the commitment that was asked for already identifies it.
  EXPECT_EQ(node.calls(), std::vector<std::string>{});
}

TEST_F(HubRpc, AHubWithItsOwnNameServesItsNewestDocument) {
  Config settings = config();
  settings.own_name = "alice";
  hub = open(settings);
  ASSERT_TRUE(hub);
  // A hub with a name answers a request without `bytes` for that name, so before the first upload
  // the reply is that nothing is hosted, not the shared resolver's hint.
  EXPECT_EQ(call("bitname_commit", Json::array()), refused("no document with that commitment is hosted here"));
  const Json first = {{"n", 1}};
  const Json second = {{"n", 2}};
  // Just looks for a result; the commitments of these two documents are checked in other tests.
  ASSERT_NE(publish(alice, "alice", first).find("result"), std::string::npos);
  ASSERT_NE(publish(alice, "alice", second).find("result"), std::string::npos);
  // Both documents were published at the same clock time, and still the later upload is the one
  // served.
  EXPECT_EQ(call("bitname_commit", Json::array()), ok(R"({"n":2})"));
  EXPECT_EQ(call("bitname_commit", Json{{"bytes", nullptr}}), ok(R"({"n":2})"));
}

TEST_F(HubRpc, DescriptionsOfTheHub) {
  // The parameters are ignored. The address is the one from the settings and need not be the place
  // where this hub listens.
  EXPECT_EQ(call("vorn_resolver_info", Json::array({"ignored"})),
            ok(R"({"bitname_commit_addr_v4":"127.0.0.1:7777","max_document_bytes":65536,"version":"0.1.2"})"));
  EXPECT_EQ(call("vorn_hub_info", nullptr),
            ok(R"({"max_envelope_bytes":262144,"max_envelopes_per_name":256,"name":null,)"
               R"("relay_url":null,"retention_days":14,"roles":["resolver","directory","channels","mailbox"],)"
               R"("version":"0.1.2"})"));

  Config settings = config();
  // Takes the role and the folder away together: `mailbox` vanishes from the list and is not
  // created on disk. The retention days are reported all the same.
  settings.mailbox = false;
  settings.relay_url = "https://relay.example/";
  settings.hub_name = "Ada's hub";
  settings.retention_days = 3;
  // A folder of its own, since the first hub made a `mailbox` folder in the default one and the
  // check below would find it.
  settings.data_dir = dir.path() / "second";
  EXPECT_EQ(settings.roles(), (std::vector<std::string>{"resolver", "directory", "channels", "relay"}));
  auto second = open(settings);
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(settings.data_dir / "mailbox"));
  EXPECT_EQ(call_on(*second, R"({"id":1,"method":"vorn_hub_info"})"),
            ok(R"({"max_envelope_bytes":262144,"max_envelopes_per_name":256,"name":"Ada's hub",)"
               R"("relay_url":"https://relay.example/","retention_days":3,)"
               R"("roles":["resolver","directory","channels","relay"],"version":"0.1.2"})"));
  // Roles are computed from the settings at each call, and `relay` comes after `mailbox` when both
  // are on.
  settings.mailbox = true;
  EXPECT_EQ(settings.roles(), (std::vector<std::string>{"resolver", "directory", "channels", "mailbox", "relay"}));
}

// A regular file is put where a folder is needed, one place per row. Since the folders are made in
// a fixed order, the entries after the blocked one must be missing, which shows that opening
// stopped there.
TEST_F(HubRpc, OpeningStopsAtTheFirstFolderItCannotMake) {
  const fs::path root = dir.path() / "blocked";
  struct Case {
    std::string blocker;  // a regular file where this entry should be
    std::string expected;
    std::vector<std::string> absent;
  };
  // The empty blocker means that the parent of the data folder is itself a file. There and for
  // `docs` the error is the bare system reason; the later stores put their own words before it.
  const std::vector<Case> cases = {
      {"", "Not a directory", {"docs", "mailbox", "endpoints", "channels"}},
      {"docs", "Not a directory", {"mailbox", "endpoints", "channels"}},
      {"mailbox", "cannot open the mailboxes: Not a directory", {"endpoints", "channels"}},
      {"endpoints", "cannot open the endpoint directory: Not a directory", {"channels"}},
      {"channels", "cannot open the channel store: Not a directory", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    const fs::path folder = root / std::to_string(n++);
    // For the empty blocker just the root is made, so that the next line can create `folder` as a
    // file. In the other rows `folder` is a directory and the file goes inside it.
    fs::create_directories(c.blocker.empty() ? root : folder);
    vorn::app::testing::write_file(c.blocker.empty() ? folder : folder / c.blocker, "x");
    Config settings = config();
    settings.data_dir = c.blocker.empty() ? folder / "hub" : folder;
    // No clock is passed here, as opening fails before any time matters.
    auto opened = Hub::open(settings);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.expected);
    for (const auto& entry : c.absent) EXPECT_FALSE(fs::exists(settings.data_dir / entry)) << entry;
  }
}

// ---- Mailboxes ----------------------------------------------------------------

TEST_F(HubRpc, ADepositIsFetchedAndAcknowledged) {
  LogCapture log;
  const std::string id = vorn::core::hub::envelope_id("ARMOR", 5, std::nullopt);
  Json params = deposit("ARMOR", NOW);
  // Added after signing, and the signature still holds: a value that is not a string is treated as
  // no attachment, which is what bob signed.
  params["attachment"] = 7;  // not a text: no attachment
  EXPECT_EQ(call("vorn_mailbox_deposit", params), ok(json_text(id)));
  EXPECT_NE(log.text().find("held a message to=alice from=bob envelope_id=" + id), std::string::npos) << log.text();
  const std::string with_file = vorn::core::hub::envelope_id("SECOND", 5, "FILE");
  EXPECT_EQ(call("vorn_mailbox_deposit", deposit("SECOND", NOW, "FILE")), ok(json_text(with_file)));

  const std::string fetch = alice.sign(vorn::core::hub::fetch_message("alice", NOW));
  // The reply has its keys sorted, unlike the stored file, where `id` comes first.
  const std::string plain = fmt::format(R"({{"armored":"ARMOR","from":"bob","id":"{}","sent_at_ms":5,"stored_at_ms":{}}})",
                                        id, NOW);
  const std::string attached = fmt::format(
      R"({{"armored":"SECOND","attachment":"FILE","from":"bob","id":"{}","sent_at_ms":5,"stored_at_ms":{}}})", with_file,
      NOW);
  // Both were stored at the same time: they come in id order.
  const std::string expected =
      id < with_file ? fmt::format("[{},{}]", plain, attached) : fmt::format("[{},{}]", attached, plain);
  EXPECT_EQ(call("vorn_mailbox_fetch", Json::array({"alice", NOW, fetch})), ok(expected));
  // The second fetch gives the same list as the first. Fetching leaves the mail in place, and it
  // takes the acknowledgement to remove it.
  EXPECT_EQ(call("vorn_mailbox_fetch", Json{{"name", "alice"}, {"at_ms", NOW}, {"signature", fetch}}), ok(expected));

  const std::vector<std::string> ids = {id, with_file};
  // Signed over the two ids alone.
  const std::string ack = alice.sign(vorn::core::hub::ack_message("alice", NOW, ids));
  // The 5 among the ids is dropped before the signed text is rebuilt; otherwise the signature over
  // two ids would not match. The result counts the envelopes removed.
  EXPECT_EQ(call("vorn_mailbox_ack", Json::array({"alice", Json::array({id, 5, with_file}), NOW, ack})), ok("2"));
  EXPECT_EQ(call("vorn_mailbox_fetch", Json::array({"alice", NOW, fetch})), ok("[]"));
  // Repeating an acknowledgement is no error; nothing is left to remove and the count is 0.
  EXPECT_EQ(call("vorn_mailbox_ack", Json::array({"alice", Json::array({id, 5, with_file}), NOW, ack})), ok("0"));
}

TEST_F(HubRpc, MailRefusalsInTheirOrder) {
  const std::string too_old = "that request is too old (or your clock is wrong); sign a fresh one";
  const auto deposit_at = [&](std::uint64_t at) { return deposit("A", at); };
  Json unknown_to = deposit("A", NOW);
  unknown_to["to"] = "zed";
  // Signed again for the new recipient, so the signature is good and the missing registration is
  // the one thing wrong.
  unknown_to["signature"] = bob.sign(vorn::core::hub::deposit_message("zed", "bob", NOW, "A", std::nullopt));
  Json bad_hash = unknown_to;
  bad_hash["to"] = "hash:zz";
  bad_hash["signature"] = bob.sign(vorn::core::hub::deposit_message("hash:zz", "bob", NOW, "A", std::nullopt));
  Json control_to = deposit("A", NOW);
  // `\x` takes all hex digits that follow it, and the `i` ends it here: the character is 0x1b,
  // followed by `ice`. The change leaves the signature stale, which does not matter because the
  // name is refused first.
  control_to["to"] = "al\x1bice";
  Json control_from = deposit("A", NOW);
  // A control character above ASCII, two bytes in UTF-8, so a check of single bytes below 0x20
  // would miss it.
  control_from["from"] = "b\u0085ob";
  Json wrong_signer = deposit("A", NOW);
  // Alice signs exactly the text bob should have signed, so only the key is wrong.
  wrong_signer["signature"] = alice.sign(vorn::core::hub::deposit_message("alice", "bob", NOW, "A", std::nullopt));
  const auto fetch_at = [&](std::uint64_t at) {
    return Json::array({"alice", at, alice.sign(vorn::core::hub::fetch_message("alice", at))});
  };
  struct Case {
    std::string what;
    std::string method;
    Json params;
    std::string expected;
  };
  // The window is the same as for fetches: 600000 ms either way passes and 600001 is refused. Here
  // `stored` stands for any reply with a result, as the rows differ in what they return. An
  // acknowledgement with an empty list of ids is well formed and goes on to the later checks.
  const std::vector<Case> cases = {
      {"deposit 600000 ms early", "vorn_mailbox_deposit", deposit_at(NOW - 600000), "stored"},
      {"deposit 600000 ms late", "vorn_mailbox_deposit", deposit_at(NOW + 600000), "stored"},
      {"deposit 600001 ms early", "vorn_mailbox_deposit", deposit_at(NOW - 600001), refused(too_old)},
      {"deposit 600001 ms late", "vorn_mailbox_deposit", deposit_at(NOW + 600001), refused(too_old)},
      {"deposit signed by another", "vorn_mailbox_deposit", wrong_signer,
       refused("the signature isn't from `bob`'s current signing key")},
      {"deposit for nobody", "vorn_mailbox_deposit", unknown_to, refused("no BitName called `zed` is registered")},
      {"deposit for an unreadable hash", "vorn_mailbox_deposit", bad_hash,
       refused("no BitName called `hash:zz` is registered")},
      {"deposit to a control character", "vorn_mailbox_deposit", control_to, refused(NO_CONTROL)},
      {"deposit from a control character", "vorn_mailbox_deposit", control_from, refused(NO_CONTROL)},
      {"fetch 600000 ms early", "vorn_mailbox_fetch", fetch_at(NOW - 600000), "stored"},
      {"fetch 600001 ms late", "vorn_mailbox_fetch", fetch_at(NOW + 600001), refused(too_old)},
      {"fetch for a control character", "vorn_mailbox_fetch", Json::array({"a\tb", NOW, "0x"}), refused(NO_CONTROL)},
      {"ack with an unreadable signature", "vorn_mailbox_ack", Json::array({"alice", Json::array(), NOW, "0xzz"}),
       refused(bitnames::Signature::parse("0xzz").error().display())},
      {"ack 600001 ms early", "vorn_mailbox_ack",
       Json::array({"alice", Json::array(), NOW - 600001,
                    alice.sign(vorn::core::hub::ack_message("alice", NOW - 600001, {}))}),
       refused(too_old)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node.clear_calls();
    const std::string reply = call(c.method, c.params);
    if (c.expected == "stored") {
      EXPECT_NE(reply.find(R"("result")"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, c.expected);
    }
    // A name with a control character must be refused before the chain is asked for it.
    if (c.expected == refused(NO_CONTROL)) {
      EXPECT_EQ(node.calls(), std::vector<std::string>{});
    }
  }

  // Both requests are signed before the node stops, because alice's signature comes from the
  // wallet of that node.
  const Json signed_deposit = deposit("A", NOW);
  const Json signed_fetch = fetch_at(NOW);
  node.stop();
  EXPECT_EQ(call("vorn_mailbox_deposit", signed_deposit), refused("cannot check the signature: " + node_failure()));
  EXPECT_EQ(call("vorn_mailbox_fetch", signed_fetch), refused("cannot check the signature: " + node_failure()));
}

TEST_F(HubRpc, AHubWithoutMailSaysSoFirst) {
  Config settings = config();
  settings.mailbox = false;
  settings.data_dir = dir.path() / "nomail";
  auto nomail = open(settings);
  ASSERT_TRUE(nomail);
  node.clear_calls();
  const std::string no_mail = refused("this hub does not hold mail");
  // The time is far too old and the signature unreadable, and the next request even has a NUL in
  // the name. The reply is still that there is no mail, so this check comes before the others.
  EXPECT_EQ(call_on(*nomail, R"({"id":1,"method":"vorn_mailbox_fetch","params":["alice",1,"bad"]})"), no_mail);
  EXPECT_EQ(call_on(*nomail, R"({"id":1,"method":"vorn_mailbox_ack","params":["al\u0000ice",["a"],1,"bad"]})"),
            no_mail);
  // A deposit that would be accepted elsewhere, so the refusal can come from nothing but the
  // missing role.
  EXPECT_EQ(call_on(*nomail, text_of(Json{{"id", 1}, {"method", "vorn_mailbox_deposit"}, {"params", deposit("A", NOW)}})),
            no_mail);
  EXPECT_EQ(node.calls(), std::vector<std::string>{});
}

TEST_F(HubRpc, ANodeRequiringCredentials) {
  const std::string basic = "Basic " + vorn::util::base64_encode(vorn::util::as_bytes(std::string_view("hub:secret")));
  struct Case {
    std::string header;
    bitnames::Auth auth;
  };
  const std::vector<Case> cases = {
      {basic, bitnames::auth::Basic{"hub", "secret"}},
      {"Bearer t0ken", bitnames::auth::Bearer{"t0ken"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // From here on the hub's node turns away calls without this header. Bob's deposits can still
    // be signed, since his wallet is the other node.
    node.require_authorization(c.header);
    Config settings = config();
    settings.data_dir = dir.path() / fmt::format("auth{}", n++);
    // Opened before the credentials are put into the settings, so the two hubs differ in nothing
    // else. Both open: a hub without the right credentials fails when it asks the node, not at the
    // start.
    const auto plain = open(settings);
    settings.node.auth = c.auth;
    const auto authenticated = open(settings);
    ASSERT_TRUE(plain && authenticated);
    const std::string body =
        text_of(Json{{"id", 1}, {"method", "vorn_mailbox_deposit"}, {"params", deposit("A", NOW)}});
    EXPECT_EQ(call_on(*authenticated, body), ok(json_text(vorn::core::hub::envelope_id("A", 5, std::nullopt))));
    // Asks through the plain hub's own client, which yields the very reason its refusal must
    // quote.
    const auto unauthorized = plain->node().bitname_data(bitnames::BitNameHash::of("bob"));
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(call_on(*plain, body), refused("cannot check the signature: " + unauthorized.error().display()));
  }
}

// ---- Endpoint records ---------------------------------------------------------

TEST_F(HubRpc, EndpointRecordsArePutAndGot) {
  const auto key = vorn::util::ed25519_generate();
  // The id of an endpoint is its public key in hex, so a record can be checked with nothing but
  // itself.
  const std::string id = vorn::util::hex_encode(key.public_key);
  const auto record = [&](std::uint64_t at_ms) {
    vorn::core::hub::EndpointRecord made{.endpoint_id = id, .addresses = {"192.0.2.1:4433"}, .at_ms = at_ms};
    // message() is built from the record's fields, so the id, the addresses and the time must be
    // set before signing.
    made.signature = vorn::util::hex_encode(vorn::util::ed25519_sign(key, vorn::util::as_bytes(made.message())));
    return made;
  };
  const std::string too_old = refused("that record is too old (or your clock is wrong); publish a fresh one");
  // An unknown endpoint gives a null result, not an error.
  EXPECT_EQ(call("vorn_endpoint_get", Json::array({id})), ok("null"));
  EXPECT_EQ(call("vorn_endpoint_put", Json::array({record(NOW - 600001).to_json_value()})), too_old);
  EXPECT_EQ(call("vorn_endpoint_put", Json::array({record(NOW + 600001).to_json_value()})), too_old);
  EXPECT_EQ(call("vorn_endpoint_put", Json::array({record(NOW - 600000).to_json_value()})), ok("null"));
  // Newer than the record just put and still inside the window, so it takes that one's place.
  const auto newest = record(NOW + 600000);
  EXPECT_EQ(call("vorn_endpoint_put", Json{{"record", newest.to_json_value()}}), ok("null"));
  EXPECT_EQ(call("vorn_endpoint_get", Json{{"endpoint_id", id}}), ok(text_of(newest.to_json_value())));
  EXPECT_EQ(text_of(newest.to_json_value()).find(R"({"addresses":)"), 0U);

  auto forged = record(NOW);
  // Changed after signing: the time and the id are fine, and the signature no longer fits the
  // addresses.
  forged.addresses = {"198.51.100.1:1"};
  EXPECT_EQ(call("vorn_endpoint_put", Json::array({forged.to_json_value()})),
            refused("that record isn't signed by the endpoint it describes"));
  // 86,400,000 ms are 24 hours; this is one millisecond more than that after the newest record's
  // own time, and the record is no longer given out.
  now = NOW + 600000 + 86'400'001;
  EXPECT_EQ(call("vorn_endpoint_get", Json::array({id})), ok("null"));
  // Putting and getting endpoint records involves no names, so the node is not asked at all.
  EXPECT_EQ(node.calls(), std::vector<std::string>{});
}

// A source address brings only so many new endpoints per time; endpoints
// already held are republished from it, and other addresses bring their own.
TEST_F(HubRpc, OneSourceBringsOnlySoManyNewEndpoints) {
  using Key = decltype(vorn::util::ed25519_generate());
  const auto record = [&](const Key& key) {
    vorn::core::hub::EndpointRecord made{.endpoint_id = vorn::util::hex_encode(key.public_key),
                                         .addresses = {"192.0.2.1:4433"},
                                         .at_ms = now.load()};
    made.signature = vorn::util::hex_encode(vorn::util::ed25519_sign(key, vorn::util::as_bytes(made.message())));
    return made;
  };
  const auto put_from = [&](std::string source, const Key& key) {
    // Built by hand because the source address is no part of the JSON body; it is a field the
    // caller of json_rpc() fills in.
    const vorn::hub::RpcRequest request{.id = Json(1),
                                        .method = "vorn_endpoint_put",
                                        .params = Json::array({record(key).to_json_value()}),
                                        .source = std::move(source)};
    return text_of(vorn::hub::json_rpc(*hub, request));
  };
  const std::string too_many = refused(std::string(vorn::hub::TOO_MANY_NEW_ENDPOINTS));
  std::vector<Key> keys;
  // The burst itself, one key that exceeds it, and two more to measure the refill.
  for (std::uint64_t i = 0; i < vorn::hub::NEW_ENDPOINT_BURST + 3; ++i) keys.push_back(vorn::util::ed25519_generate());

  for (std::uint64_t i = 0; i < vorn::hub::NEW_ENDPOINT_BURST; ++i) EXPECT_EQ(put_from("198.51.100.1", keys[i]), ok("null")) << i;
  const Key& over = keys[vorn::hub::NEW_ENDPOINT_BURST];
  EXPECT_EQ(put_from("198.51.100.1", over), too_many);
  // A refusal must leave nothing behind: the endpoint is still unknown.
  EXPECT_EQ(call("vorn_endpoint_get", Json::array({vorn::util::hex_encode(over.public_key)})), ok("null"));
  now = NOW + 1;
  // The source has used up its burst, but this endpoint is already held, so its newer record is
  // accepted without counting as new.
  EXPECT_EQ(put_from("198.51.100.1", keys[0]), ok("null"));
  EXPECT_EQ(put_from("198.51.100.2", over), ok("null"));

  // One refill period after the burst a single new endpoint fits again; the one after it at the
  // same moment is refused.
  now = NOW + vorn::hub::NEW_ENDPOINT_REFILL_MS;
  EXPECT_EQ(put_from("198.51.100.1", keys[vorn::hub::NEW_ENDPOINT_BURST + 1]), ok("null"));
  EXPECT_EQ(put_from("198.51.100.1", keys[vorn::hub::NEW_ENDPOINT_BURST + 2]), too_many);
}

// The address a request counts against.
TEST(HubSources, AnIpv6ClientCountsByItsNetwork) {
  // An IPv4 client counts by its full address, also when it arrives in the IPv6-mapped form. A
  // single IPv6 client usually has a whole /64 to choose addresses from, so counting full
  // addresses would give it a fresh allowance with each one.
  EXPECT_EQ(vorn::hub::source_key("198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(vorn::hub::source_key("::ffff:198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(vorn::hub::source_key("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(vorn::hub::source_key("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
  EXPECT_EQ(vorn::hub::source_key("2001:db8:1:3::1"), "2001:db8:1:3::/64");
}

// ---- Channel posts ------------------------------------------------------------

// A hub whose JSON-RPC answers over loopback, so that names can publish
// through it and the hub can fetch their documents from itself.
class HubChannels : public HubRpc {
 protected:
  void SetUp() override {
    // The base must come first: it creates the wallets and the node that config() and the
    // registrations below depend on.
    HubRpc::SetUp();
    // Looks up `hub` at each request and does not keep the hub of this moment, so after a test
    // opens another hub the same server answers from that one.
    served.set_handler([this](const vorn::testing::HttpRequest& request) {
      return vorn::testing::HttpReply::json(call_on(*hub, request.body));
    });
    elsewhere.set_handler([this](const vorn::testing::HttpRequest& request) {
      return vorn::testing::HttpReply::json(call_on(*hub, request.body));
    });
    Config settings = config();
    // The hub is told that its own commit address is this server. That is what lets it fetch from
    // a loopback address, which it otherwise refuses.
    settings.commit_addr = *bitnames::SocketAddrV4::parse(address(served));
    settings.data_dir = dir.path() / "served";
    hub = open(settings);
    ASSERT_TRUE(hub);
    carol = signer(other, "carol");
    // alice's channel is published through this hub, where it is fetched.
    const Channel broadcast{.name = "alice", .kind = vorn::core::channel::Kind::Broadcast, .authors = {"bob"}};
    owner("alice", alice, broadcast, address(served));
    // dora's community channel is published through this hub too, but her
    // name points at another local server, which the hub does not ask.
    const Channel community{.name = "dora", .kind = vorn::core::channel::Kind::Community, .banned = {"carol"}};
    owner("dora", dora, community, address(served));
    // Eve's document is published through the hub too, but her name points at the second server,
    // which is not the hub's commit address.
    owner("eve", eve, community, address(elsewhere));
    // nochannel's document was never published anywhere.
    ASSERT_TRUE(node.register_name("nochannel", pointing(address(served), Json{{"bio", "x"}})));
  }

  static std::string address(const vorn::testing::ScriptedHttpServer& server) {
    return fmt::format("127.0.0.1:{}", server.port());
  }
  static std::string hex_of(const Json& document) {
    return vorn::util::hex_encode(vorn::core::profile::commitment_of(document));
  }

  // A record that commits to the document and points at the address.
  static vorn::testing::RegisterOptions pointing(const std::string& at, const Json& document) {
    // Just the hash of the document and the address go on the chain; the document itself has to be
    // fetched from there.
    vorn::testing::RegisterOptions options;
    options.socket_addr_v4 = at;
    options.commitment = hex_of(document);
    return options;
  }

  // Registers `name` (or, when `holder` holds it already, changes its
  // record) with the channel's document as its commitment and publishes the
  // document through the hub.
  void owner(const std::string& name, Signer& holder, const Channel& channel, const std::string& at) {
    // The channel description is stored inside the profile document, so it changes the commitment
    // that the name must carry.
    const Json document = vorn::core::channel::with_channel(Json{{"bio", name}}, channel);
    // Alice got her name in the base's SetUp(), so her record is updated. Dora and eve start with
    // blank holders and are registered here.
    if (holder.name.name == name) {
      ASSERT_TRUE(node.update_name(
          name, Json{{"commitment", {{"Set", hex_of(document)}}}, {"socket_addr_v4", {{"Set", at}}}}));
    } else {
      auto registered = node.register_name(name, pointing(at, document));
      ASSERT_TRUE(registered);
      // `holder` is filled in for the caller, which needs the key to sign the publication just
      // below.
      holder = {*registered, vorn::testing::client_for(node.url())};
    }
    // The name has to be on the chain first, since the hub checks the signature against the key
    // registered there.
    ASSERT_EQ(publish(holder, name, document), ok(json_text(hex_of(document))));
  }

  Post post(const Signer& author, std::string channel, std::string text, std::uint64_t at_ms = NOW) {
    Post made{.channel = std::move(channel), .author = author.name.name, .text = std::move(text), .at_ms = at_ms};
    // The order matters: the id is computed from the channel, author, time and text, and the
    // message to sign is taken from the post afterwards.
    made.id = vorn::core::channel::post_id(made.channel, made.author, made.at_ms, made.text);
    // Posts carry the bare hex digits of a signature. The parse is dereferenced unchecked, so
    // `author` must be a signer whose key the wallet holds.
    made.signature = std::string(bitnames::Signature::parse(author.sign(made.message()))->hex_digits());
    return made;
  }

  std::string send(const Post& made) { return call("vorn_channel_post", Json::array({Json(made.to_json())})); }

  // Members of the derived class are destroyed before those of the base, so these servers go
  // before the hub their handlers use.
  vorn::testing::ScriptedHttpServer served;
  vorn::testing::ScriptedHttpServer elsewhere;
  Signer carol, dora, eve;
};

TEST_F(HubChannels, PostsAreCheckedThenHeldAndListed) {
  LogCapture log;
  const Post first = post(bob, "alice", "hello");
  EXPECT_EQ(send(first), ok("null"));
  EXPECT_NE(log.text().find("held a post channel=alice author=bob"), std::string::npos) << log.text();
  // 4096 bytes is the longest text accepted; the next test refuses 4097.
  const Post second = post(bob, "alice", std::string(4096, 'x'), NOW + 1);
  EXPECT_EQ(send(second), ok("null"));
  // The channel is open, but it bans carol by name; bob, who is on no list there, may post.
  EXPECT_EQ(send(post(carol, "dora", "anyone may")), refused("`carol` may not post to dora"));
  EXPECT_EQ(send(post(bob, "dora", "anyone may")), ok("null"));

  // Newest first: the second post is one millisecond later and leads the list.
  const std::string listed = fmt::format("[{},{}]", text_of(Json(second.to_json())), text_of(Json(first.to_json())));
  EXPECT_EQ(call("vorn_channel_posts", Json::array({"alice"})), ok(listed));
  // A limit that is a string or negative is not an error; the listing falls back to a default that
  // covers both posts here.
  EXPECT_EQ(call("vorn_channel_posts", Json{{"channel", "alice"}, {"limit", "10"}}), ok(listed));
  EXPECT_EQ(call("vorn_channel_posts", Json{{"channel", "alice"}, {"limit", -1}}), ok(listed));
  EXPECT_EQ(call("vorn_channel_posts", Json::array({"alice", 1})), ok(fmt::format("[{}]", text_of(Json(second.to_json())))));
  // A channel nobody has posted to gives an empty list, even though no such name is registered.
  EXPECT_EQ(call("vorn_channel_posts", Json::array({"nobody", 5})), ok("[]"));
  EXPECT_EQ(listed.find(R"([{"at_ms":)"), 0U);
}

TEST_F(HubChannels, PostRefusalsInTheirOrder) {
  Post long_post = post(bob, "alice", std::string(4097, 'x'));
  // The id is compared as text, so the same hex value in capital letters does not match.
  Post upper_id = post(bob, "alice", "hi");
  for (char& c : upper_id.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Post control = post(bob, "alice", "hi");
  // Changed after the id and the signature were made. The control character is reported first,
  // before the id that no longer fits.
  control.author = "b\rob";
  Post forged = post(bob, "alice", "hi");
  // A readable signature that carol made for her own post, placed on bob's. It passes the check of
  // its form and fails against bob's key.
  forged.signature = std::string(post(carol, "alice", "hi").signature);
  Post unreadable = post(bob, "alice", "hi");
  unreadable.signature = "xyz";
  vorn::testing::RegisterOptions keyless;
  keyless.signing_key = false;
  // Registered without a key, so it cannot sign at all.
  ASSERT_TRUE(node.register_name("nokey", keyless));
  Post from_nokey{.channel = "dora", .author = "nokey", .text = "hi", .at_ms = NOW};
  from_nokey.id = vorn::core::channel::post_id("dora", "nokey", NOW, "hi");
  // 128 hex digits have the form of a signature, which is enough to get past the reading and reach
  // the lookup of the author.
  from_nokey.signature = std::string(128, 'a');
  Post from_nobody = from_nokey;
  from_nobody.author = "zed";
  // The author is part of the id, so the copy needs a new one or it would be refused for its id.
  from_nobody.id = vorn::core::channel::post_id("dora", "zed", NOW, "hi");
  struct Case {
    std::string what;
    Post post;
    std::string expected;
    bool asks_node;
  };
  // First come the checks on the post alone, which do not ask the node; then the channel, the
  // author's right to post, and the author's name, key and signature. A document that cannot be
  // fetched is reported like a name without a channel, as for `nochannel` and `eve`.
  const std::vector<Case> cases = {
      {"a control character", control, refused(NO_CONTROL), false},
      {"4097 bytes", long_post, refused("that post is too long (4097 bytes)"), false},
      {"an id in upper case", upper_id, refused("that post's id doesn't match its contents"), false},
      {"an unreadable signature", unreadable, refused(bitnames::Signature::parse("xyz").error().display()), false},
      {"an unregistered channel", post(bob, "zed", "hi"), refused("no BitName called `zed` is registered"), true},
      {"a name without channel", post(bob, "nochannel", "hi"),
       refused("`nochannel` is not a channel: its BitName publishes no channel description"), true},
      {"a channel fetched from a local address", post(bob, "eve", "hi"),
       refused("`eve` is not a channel: its BitName publishes no channel description"), true},
      {"an author who may not post", post(carol, "alice", "hi"), refused("`carol` may not post to alice"), true},
      {"an unregistered author", from_nobody, refused("no BitName called `zed` is registered"), true},
      {"an author without key", from_nokey, refused("`nokey` publishes no signing key"), true},
      {"another key's signature", forged, refused("that post isn't signed with the key `bob` publishes now"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node.clear_calls();
    EXPECT_EQ(send(c.post), c.expected);
    EXPECT_EQ(!node.calls().empty(), c.asks_node);
  }
  // None of the refused posts was held.
  EXPECT_EQ(call("vorn_channel_posts", Json::array({"alice"})), ok("[]"));
  // The hub did not even connect to eve's server: a loopback address that is not its own is left
  // alone unless the settings allow it.
  EXPECT_EQ(elsewhere.requests().size(), 0U);

  // A failing node is reported with its own reason and not as a missing name.
  node.fail_method("bitname_data", vorn::testing::NODE_REFUSED, "busy node", 1);
  EXPECT_EQ(send(post(bob, "alice", "hi")), refused("`bitname_data` failed: busy node (code -32000)"));
}

TEST_F(HubChannels, PrivateAddressesAllowedReachOtherServers) {
  Config settings = config();
  settings.commit_addr = *bitnames::SocketAddrV4::parse(address(served));
  // The one setting that differs from SetUp(), and it turns eve's refusal from the test before
  // into an accepted post.
  settings.allow_private = true;
  // The same folder as in SetUp(), so the new hub still holds the documents published there and
  // can serve them through `elsewhere`.
  settings.data_dir = dir.path() / "served";
  hub = open(settings);
  ASSERT_TRUE(hub);
  EXPECT_EQ(send(post(bob, "eve", "hi")), ok("null"));
  // At least one request, as the test does not fix how many a check may make.
  EXPECT_GE(elsewhere.requests().size(), 1U);
}

TEST_F(HubChannels, ABusyHubFetchesNothingAndLookupsKeepTheirPlaces) {
  using Outbound = Hub::Outbound;
  // Holding these objects keeps the places taken; destroying one gives its place back.
  std::vector<Hub::OutboundCheck> taken;
  // Taken by as many clients of networks of their own.
  for (std::size_t i = 0; i < vorn::hub::MAX_CHANNEL_CHECKS; ++i) {
    // The third number of the address changes, so no two clients share a network and the overall
    // number of places is the limit reached, not a share.
    auto place = hub->begin_outbound_check(Outbound::channel_check, fmt::format("198.51.{}.7", i));
    ASSERT_TRUE(place);
    taken.push_back(std::move(*place));
  }
  // A client that holds nothing yet is turned away as well, because all places for channel checks
  // are gone.
  EXPECT_FALSE(hub->begin_outbound_check(Outbound::channel_check, "203.0.113.9"));
  // Lookups have places of their own.
  EXPECT_TRUE(hub->begin_outbound_check(Outbound::lookup, "203.0.113.9"));

  // A post whose signature is not the author's is refused without a place;
  // a sound one is checked by the node and then turned away unfetched.
  const std::size_t asked = served.requests().size();
  Post forged = post(bob, "alice", "hi");
  forged.signature = std::string(post(carol, "alice", "hi").signature);
  EXPECT_EQ(send(forged), refused("that post isn't signed with the key `bob` publishes now"));
  // Being busy is not final: nothing was fetched or held, and the same post goes through once a
  // place is free.
  EXPECT_EQ(send(post(bob, "alice", "hi")), refused("this hub is busy; try again in a moment"));
  EXPECT_EQ(served.requests().size(), asked);
  // Destroys one check and so frees the single place that the next post needs.
  taken.pop_back();
  EXPECT_EQ(send(post(bob, "alice", "hi")), ok("null"));
}

// One source, and one network of many sources, hold only their shares of
// the places; a source of another network still finds one, and what a
// check gives back is taken again.
TEST_F(HubChannels, OneSourceAndOneNetworkHoldOnlyTheirSharesOfThePlaces) {
  using Outbound = Hub::Outbound;
  // Runs the same steps for both kinds. They count apart, so places of one kind still held would
  // not weigh on the other.
  for (const Outbound kind : {Outbound::lookup, Outbound::channel_check}) {
    std::vector<Hub::OutboundCheck> held;
    for (std::size_t i = 0; i < vorn::hub::MAX_OUTBOUND_PER_SOURCE; ++i) {
      auto place = hub->begin_outbound_check(kind, "198.51.100.1");
      ASSERT_TRUE(place);
      held.push_back(std::move(*place));
    }
    // The source has its full share although its network and the hub still have places.
    EXPECT_FALSE(hub->begin_outbound_check(kind, "198.51.100.1"));
    for (std::size_t i = vorn::hub::MAX_OUTBOUND_PER_SOURCE; i < vorn::hub::MAX_OUTBOUND_PER_NETWORK; ++i) {
      auto place = hub->begin_outbound_check(kind, fmt::format("198.51.100.{}", 10 + i));
      ASSERT_TRUE(place);
      held.push_back(std::move(*place));
    }
    // An address that holds nothing is refused because of its neighbours.
    EXPECT_FALSE(hub->begin_outbound_check(kind, "198.51.100.200"));
    // An IPv6 /48 is one network, whatever /64 a client takes in it.
    std::vector<Hub::OutboundCheck> v6;
    for (std::size_t i = 0; i < vorn::hub::MAX_OUTBOUND_PER_NETWORK; ++i) {
      // Sources are given in the form source_key() produces. The fourth group varies, giving
      // different /64 networks inside 2001:db8:5::/48.
      auto place = hub->begin_outbound_check(kind, fmt::format("2001:db8:5:{:x}::/64", i));
      ASSERT_TRUE(place);
      v6.push_back(std::move(*place));
    }
    EXPECT_FALSE(hub->begin_outbound_check(kind, "2001:db8:5:ff::/64"));
    // A place on a third network is still free, so the refusals above came from the shares and not
    // from a lack of places.
    EXPECT_TRUE(hub->begin_outbound_check(kind, "203.0.113.9"));
    // Gives back one place of the network 198.51.100, and the address refused before now gets it.
    held.pop_back();
    EXPECT_TRUE(hub->begin_outbound_check(kind, "198.51.100.200"));
  }
}

TEST_F(HubChannels, OneHostHoldsOnlyItsShareOfThePlaces) {
  using Outbound = Hub::Outbound;
  const std::string slow_host = "203.0.113.5";
  std::vector<Hub::OutboundCheck> slow;
  for (std::size_t i = 0; i < vorn::hub::MAX_OUTBOUND_PER_HOST; ++i) {
    // Clients of different networks, so that the share of the host they fetch from is the limit
    // under test.
    auto place = hub->begin_outbound_check(Outbound::channel_check, fmt::format("198.51.{}.7", i));
    ASSERT_TRUE(place);
    // The host is named after the place is taken, since it becomes known just before a fetch; the
    // check counts against it from here until it is destroyed.
    EXPECT_TRUE(place->fetch_from(slow_host));
    slow.push_back(std::move(*place));
  }
  auto another = hub->begin_outbound_check(Outbound::channel_check, "203.0.113.9");
  ASSERT_TRUE(another);
  // The place itself was granted; it is the host that has reached its share. The refusal does not
  // use up the check, which may still fetch from another host, as the next line shows.
  EXPECT_FALSE(another->fetch_from(slow_host));
  EXPECT_TRUE(another->fetch_from("198.51.100.7"));
  // A lookup's share of the same host is its own.
  auto lookup = hub->begin_outbound_check(Outbound::lookup, "203.0.113.10");
  ASSERT_TRUE(lookup);
  // Lookups and channel checks count their hosts apart, so this succeeds although the channel
  // checks have used up their share of the host.
  EXPECT_TRUE(lookup->fetch_from(slow_host));
  // Checks that fetch elsewhere go on.
  EXPECT_EQ(send(post(bob, "alice", "hi")), ok("null"));

  // Destroying a check frees its share of the host along with its place, so a new check can fetch
  // from there.
  slow.pop_back();
  auto freed = hub->begin_outbound_check(Outbound::channel_check, "198.51.3.7");
  ASSERT_TRUE(freed);
  EXPECT_TRUE(freed->fetch_from(slow_host));
}

}  // namespace
