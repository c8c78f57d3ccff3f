// The chat object of profile documents: its readers and writers as tables,
// and a name's routing and the device note against the fake node and a
// resolver on 127.0.0.1 that serves committed documents.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat/routing.hpp"
#include "core/profile/document.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_name_server.hpp"
#include "tests/support/fake_node.hpp"

namespace vorn::core::chat {
namespace {

using util::json::Json;
using Strings = std::vector<std::string>;

// Uses EXPECT because an ASSERT macro cannot return from a function that has a result. A literal
// that does not parse is recorded as a failure, and the caller goes on with a null document.
Json parse(std::string_view text) {
  auto parsed = util::json::parse_strict(text, profile::DOCUMENT_PARSE_OPTIONS);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// ---- Reading ----------------------------------------------------------------------

TEST(ChatRouting, ReadersTakeWhatTheChatObjectPublishes) {
  struct Case {
    const char* document;
    Strings endpoints;
    Strings hubs;
    std::optional<std::string> prekey;
  };
  // Endpoints are trimmed, blanks and non-strings are skipped, repeats are dropped, and the single
  // "endpoint" key is added last, so " a ", "a", "", 5, "b" plus "c" read as a, b, c. The result
  // stops at four, which is why e7 is lost behind e1 to e4. Hubs are trimmed and filtered the same
  // way but keep their repeats. A prekey is trimmed but not checked for being a key, so "xyz" is
  // returned as it stands.
  const std::vector<Case> cases = {
      {R"({})", {}, {}, std::nullopt},
      {R"({"chat": "reach me at e1"})", {}, {}, std::nullopt},
      {R"({"chat": ["e1"]})", {}, {}, std::nullopt},
      {R"({"chat": {"endpoints": [" a ", "a", "", 5, "b"], "endpoint": "c"}})", {"a", "b", "c"}, {}, std::nullopt},
      {R"({"chat": {"endpoints": ["e1", "e2", "e3", "e4", "e5", "e6"], "endpoint": "e7"}})",
       {"e1", "e2", "e3", "e4"}, {}, std::nullopt},
      {R"({"chat": {"endpoint": "e1"}})", {"e1"}, {}, std::nullopt},
      {R"({"chat": {"endpoints": ["e2", "e1"], "endpoint": "e1"}})", {"e2", "e1"}, {}, std::nullopt},
      {R"({"chat": {"endpoints": "e1", "endpoint": 7}})", {}, {}, std::nullopt},
      {"{\"chat\": {\"endpoint\": \"\\u3000e1\\u00a0\"}}", {"e1"}, {}, std::nullopt},
      {R"({"chat": {"prekey": "   "}})", {}, {}, std::nullopt},
      {R"({"chat": {"prekey": 5}})", {}, {}, std::nullopt},
      {R"({"chat": {"prekey": "xyz"}})", {}, {}, "xyz"},
      {"{\"chat\": {\"prekey\": \"\\u2003 ab12\\n\"}}", {}, {}, "ab12"},
      {R"({"chat": {"hubs": ["https://h1", " ", " https://h2 ", "https://h1", null]}})", {},
       {"https://h1", "https://h2", "https://h1"}, std::nullopt},
      {R"({"chat": {"hubs": "https://h1"}})", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json document = parse(c.document);
    EXPECT_EQ(endpoints_of(document), c.endpoints) << c.document;
    EXPECT_EQ(hubs_of(document), c.hubs) << c.document;
    EXPECT_EQ(prekey_of(document), c.prekey) << c.document;
  }
  // Not even an object: nothing to read.
  EXPECT_TRUE(endpoints_of(Json::array()).empty());
  // A document that is a bare string must not be mistaken for its own "chat" entry.
  EXPECT_FALSE(prekey_of(Json("chat")));
}

// ---- Writing ----------------------------------------------------------------------

TEST(ChatRouting, WithChatPublishesTheNewestDeviceFirst) {
  struct Case {
    const char* what;
    const char* document;
    const char* endpoint;
    // Unset leaves the hubs of the document alone, while an empty list is a real value and
    // overwrites them with [].
    std::optional<Strings> hubs;
    // When true, the endpoints already listed are dropped instead of being kept behind the new
    // one.
    bool only_this_device;
    const char* expected;
  };
  // The given endpoint goes to the front, the ones read from the document follow in their old
  // order without it, and the list is cut to four: E before A, B, C, D leaves E, A, B, C. The
  // "endpoint" key repeats the front entry. The given value is compared untrimmed, so " A" and a
  // listed " A " (read as "A") count as two devices.
  const std::vector<Case> cases = {
      {"a fifth device pushes the oldest out", R"({"chat": {"endpoints": ["A", "B", "C", "D"]}})", "E", std::nullopt,
       false, R"({"chat": {"endpoint": "E", "endpoints": ["E", "A", "B", "C"]}})"},
      {"a listed device moves to the front", R"({"chat": {"endpoints": ["A", "B", "C", "D"], "endpoint": "A"}})", "C",
       std::nullopt, false, R"({"chat": {"endpoint": "C", "endpoints": ["C", "A", "B", "D"]}})"},
      {"only this device", R"({"chat": {"endpoints": ["A", "B"], "endpoint": "A"}})", "E", std::nullopt, true,
       R"({"chat": {"endpoint": "E", "endpoints": ["E"]}})"},
      {"a single endpoint key is carried over", R"({"chat": {"endpoint": "old"}})", "new", std::nullopt, false,
       R"({"chat": {"endpoint": "new", "endpoints": ["new", "old"]}})"},
      {"listed entries are read trimmed, the given one is not", R"({"chat": {"endpoints": [" A "]}})", " A",
       std::nullopt, false, R"({"chat": {"endpoint": " A", "endpoints": [" A", "A"]}})"},
      {"no hubs given: hubs stay", R"({"chat": {"hubs": ["https://h1"]}})", "E", std::nullopt, false,
       R"({"chat": {"endpoint": "E", "endpoints": ["E"], "hubs": ["https://h1"]}})"},
      {"an empty hub list empties them", R"({"chat": {"hubs": ["https://h1"]}})", "E", Strings{}, false,
       R"({"chat": {"endpoint": "E", "endpoints": ["E"], "hubs": []}})"},
      {"given hubs are written exactly", R"({})", "E", Strings{" https://h2", "", "https://h2"}, false,
       R"({"chat": {"endpoint": "E", "endpoints": ["E"], "hubs": [" https://h2", "", "https://h2"]}})"},
      {"a chat that is not an object is replaced", R"({"chat": "old words", "bio": "hi"})", "E", std::nullopt, false,
       R"({"bio": "hi", "chat": {"endpoint": "E", "endpoints": ["E"]}})"},
      {"other keys stay", R"({"bio": "hi", "chat": {"prekey": "pk", "mood": [1]}, "pay": {"btc": "x"}})", "E",
       Strings{"https://h"}, false,
       R"({"bio": "hi", "chat": {"endpoint": "E", "endpoints": ["E"], "hubs": ["https://h"], "mood": [1],
           "prekey": "pk"}, "pay": {"btc": "x"}})"},
  };
  for (const Case& c : cases) {
    const Json document = parse(c.document);
    // A copy is taken so the last check of the loop can show that with_chat returns a new document
    // and leaves its argument as it was.
    const Json before = document;
    EXPECT_EQ(with_chat(document, c.endpoint, c.hubs, c.only_this_device), parse(c.expected)) << c.what;
    EXPECT_EQ(document, before) << c.what;
  }
}

TEST(ChatRouting, WithPrekeyAndWithChatKeepEachOthersKeys) {
  // Starts with a key that neither writer knows, "note", to show that both writers carry unknown
  // chat keys along.
  const Json published = with_chat(parse(R"({"chat": {"note": "n"}})"), "E", Strings{"https://h"}, false);
  const Json with_key = with_prekey(published, "ab12");
  EXPECT_EQ(with_key, parse(R"({"chat": {"endpoint": "E", "endpoints": ["E"], "hubs": ["https://h"], "note": "n",
                                          "prekey": "ab12"}})"));
  // The prekey is written as given; its reader trims it.
  EXPECT_EQ(with_prekey(parse(R"({"chat": 5})"), " cd34 "), parse(R"({"chat": {"prekey": " cd34 "}})"));

  // Publishing a second device over the first must keep the prekey and, with no hubs given, the
  // hubs too. E stays listed behind F.
  const Json republished = with_chat(with_key, "F", std::nullopt, false);
  EXPECT_EQ(prekey_of(republished), "ab12");
  EXPECT_EQ(endpoints_of(republished), (Strings{"F", "E"}));
  EXPECT_EQ(hubs_of(republished), Strings{"https://h"});
  EXPECT_EQ(republished["chat"]["note"], "n");

  // Set in any order, the keys come out in byte order.
  Json document = Json::object();
  // The prekey is set before the endpoint here, yet it must come last in the output below.
  document = with_prekey(document, "pk");
  document = with_chat(document, "E", Strings{}, false);
  EXPECT_EQ(util::json::dump_compact(document),
            R"({"chat":{"endpoint":"E","endpoints":["E"],"hubs":[],"prekey":"pk"}})");
  // A document that is not an object is taken as an empty one.
  EXPECT_EQ(with_prekey(Json::array(), "pk"), parse(R"({"chat": {"prekey": "pk"}})"));
}

// ---- Resolving --------------------------------------------------------------------

class ChatRoutingResolved : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test works with a node that
  // was not seeded. The resolver's URL is known only once it exists, hence the assignment here,
  // and allow_private is set because it listens on a loopback address.
  void SetUp() override {
    ASSERT_TRUE(node_.seed_new_phrase());
    options_.resolver_url = resolver_.url();
    options_.allow_private = true;
  }

  // Registers `name` committing to `document`, which the resolver serves.
  void publish(const std::string& name, const Json& document) {
    // The document is hosted first because host returns the commitment that the name's record must
    // carry. The ASSERT leaves only this helper when registering fails; the calling test records
    // the failure and carries on.
    vorn::testing::RegisterOptions record;
    record.commitment = resolver_.host(document);
    ASSERT_TRUE(node_.register_name(name, record)) << name;
  }

  // The client is built from this node's URL, and members are initialised in the order they are
  // declared, so the node must stay above it.
  vorn::testing::FakeNode node_;
  std::shared_ptr<bitnames::RpcClient> client_ = vorn::testing::client_for(node_.url());
  testing::FakeNameServer resolver_;
  profile::ResolveOptions options_;
};

// Both device ids have 64 hex digits. PHONE ends in 0, which a later row relies on when it swaps
// the last digit for a 1.
constexpr std::string_view LAPTOP = "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809";
constexpr std::string_view PHONE = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0";

TEST_F(ChatRoutingResolved, OnlyAVerifiedDocumentGivesRouting) {
  const Json document = parse(R"({"bio": "carol here", "chat": {"endpoints": [")" + std::string(LAPTOP) + R"(", ")" +
                              std::string(PHONE) + R"("], "hubs": ["https://hub.example"], "prekey": " 00ff "}})");
  publish("carol", document);

  const auto routing = routing_for(*client_, "carol", options_);
  ASSERT_TRUE(routing) << routing.error().display();
  // The prekey was published as " 00ff " and arrives trimmed, so routing goes through the same
  // readers' rules as above.
  EXPECT_EQ(*routing, (Routing{{std::string(LAPTOP), std::string(PHONE)}, {"https://hub.example"}, "00ff"}));
  // Each call resolves afresh.
  const std::size_t asked = resolver_.request_count();
  ASSERT_TRUE(routing_for(*client_, "carol", options_));
  // Exactly one request per call: an answer kept from the first call would leave the count
  // unchanged.
  EXPECT_EQ(resolver_.request_count(), asked + 1);

  // The chain commits to the document, but the resolver serves another one.
  vorn::testing::RegisterOptions record;
  // host_as serves the document under a commitment chosen by the test instead of the one that
  // belongs to it, so the fetched content cannot match what the chain says.
  record.commitment = std::string(64, '7');
  resolver_.host_as(*record.commitment, document);
  ASSERT_TRUE(node_.register_name("dave", record));
  const auto unverified = routing_for(*client_, "dave", options_);
  // A document that fails its check is not an error to the caller: the call succeeds with an empty
  // routing.
  ASSERT_TRUE(unverified) << unverified.error().display();
  // Nothing to route by, and marked as a profile that could not be read.
  EXPECT_TRUE(unverified->endpoints.empty() && unverified->hubs.empty() && !unverified->prekey);
  // This mark is what tells a profile that could not be read from one that publishes nothing, as
  // with erin below.
  EXPECT_TRUE(unverified->unread.has_value());

  // No commitment at all: nobody is asked, and there is nothing to route by.
  ASSERT_TRUE(node_.register_name("erin"));
  const auto none = routing_for(*client_, "erin", options_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Routing{});

  // A resolution failure is passed on.
  EXPECT_EQ(routing_for(*client_, "nobody", options_).error(), profile::ProfileError::unknown_name("nobody"));
  // Carol resolved a moment ago, but with the node gone the call must fail with an RPC error
  // instead of returning the earlier routing.
  node_.stop();
  const auto down = routing_for(*client_, "carol", options_);
  ASSERT_FALSE(down);
  EXPECT_TRUE(std::holds_alternative<profile::ProfileError::Rpc>(down.error().value));
}

TEST_F(ChatRoutingResolved, TheNoteSaysWhetherTheDeviceIsListed) {
  publish("carol", parse(R"({"chat": {"endpoints": [")" + std::string(LAPTOP) + R"(", ")" + std::string(PHONE) +
                         R"("]}})"));
  publish("frank", parse(R"({"bio": "no chat"})"));
  // Dave's served document does list LAPTOP. Because its commitment does not match, the row for
  // dave must still say that he publishes no endpoint.
  const Json served = parse(R"({"chat": {"endpoint": ")" + std::string(LAPTOP) + R"("}})");
  vorn::testing::RegisterOptions mismatched;
  mismatched.commitment = std::string(64, '7');
  resolver_.host_as(*mismatched.commitment, served);
  ASSERT_TRUE(node_.register_name("dave", mismatched));

  const std::string unlisted = "sent from a device carol doesn't list in their profile";
  struct Case {
    std::string name;
    std::string endpoint;
    // Unset means there is nothing to remark on, which covers a listed device, mail collected from
    // a hub, and a name that cannot be resolved.
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"carol", std::string(LAPTOP), std::nullopt},
      {"carol", std::string(PHONE), std::nullopt},  // the second listed device
      {"carol", std::string(64, '0'), unlisted},
      {"carol", "hub:https://hub.example", std::nullopt},  // collected mail came from no device
      {"carol", std::string(PHONE.substr(0, 63)) + "1", unlisted},  // one digit off
      {"frank", std::string(LAPTOP), "frank doesn't publish a chat endpoint"},
      {"dave", std::string(LAPTOP), "dave doesn't publish a chat endpoint"},  // unverified
      {"nobody", std::string(LAPTOP), std::nullopt},                          // cannot be resolved
  };
  for (const Case& c : cases) {
    // Each row is asked twice: once letting endpoint_note resolve the name itself, and once
    // handing it a finished result. The second form takes the failed result for "nobody" as well
    // and gives no note for it.
    EXPECT_EQ(endpoint_note(*client_, c.name, c.endpoint, options_), c.note) << c.name << " " << c.endpoint;
    // The same from the routing resolved ahead.
    EXPECT_EQ(endpoint_note(routing_for(*client_, c.name, options_), c.name, c.endpoint), c.note)
        << c.name << " " << c.endpoint;
  }
  node_.stop();
  // The same endpoint was reported as unlisted while the node ran. Without a resolved profile
  // nothing can be said about the device, so there is no note.
  EXPECT_EQ(endpoint_note(*client_, "carol", std::string(64, '0'), options_), std::nullopt);
}

}  // namespace
}  // namespace vorn::core::chat
