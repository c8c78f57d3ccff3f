// The hub client against a stand-in hub on 127.0.0.1 that speaks the hub's
// JSON-RPC methods, with the fake node holding the names and doing the
// signing and the checking for real.

#include "core/hub/client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/hub/texts.hpp"
#include "core/profile/resolve.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vorn::core::hub {
namespace {

using bitnames::Json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::ScriptedHttpServer;
using vorn::testing::FakeNode;

// The id is fixed at 1 instead of being copied from a request, so a test can build and queue a
// reply before the call it answers is made.
std::string error_reply(std::int64_t code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string result_reply(const Json& result) { return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump(); }

// Reduces a result of any value type to one string, so a call that succeeds when a failure was
// expected shows up as "ok" in the mismatch, and error() is not read on a success.
template <class T>
std::string outcome(const tl::expected<T, HubError>& result) {
  return result ? "ok" : result.error().display();
}

// A port on 127.0.0.1 that refuses connections.
int closed_port() {
  // The server exists just long enough to be given a port. It is destroyed on return, after port()
  // has been read, and nothing reserves the number afterwards.
  ScriptedHttpServer gone;
  return gone.port();
}

// Answers the client's calls as a hub does: every positional parameter is
// checked for its type, each signed text is rebuilt from the parameters and
// its signature verified by the node against the signer's current key, and
// the mailboxes live in memory. A reply queued on `server` answers instead.
class StandInHub {
 public:
  // The handler is installed in the constructor body, once every member that answer() reaches has
  // been built. It captures `this`, so the object has to stay where it was constructed.
  explicit StandInHub(const std::string& node_url) : node_(vorn::testing::client_for(node_url)) {
    server.set_handler([this](const HttpRequest& request) { return HttpReply::json(answer(request)); });
  }

  std::string url() const { return server.url(); }
  std::size_t requests() const { return server.requests().size(); }

  // The parameters of the last call of `method`.
  Json params_of(const std::string& method) const {
    // Requests are handled apart from the test's own code, so the parameters are copied out under
    // the same lock that answer() writes them under.
    const std::lock_guard lock(mutex_);
    const auto found = last_params_.find(method);
    // A method that answer() has not seen gives a null Json. Calls met by a queued reply bypass
    // answer(), so they leave the recorded parameters as they were.
    return found == last_params_.end() ? Json() : found->second;
  }

  ScriptedHttpServer server;

 private:
  static bool text(const Json& v) { return v.is_string(); }
  // True for a parsed integer of zero or more; -1, 1.0 and "1" all fail it.
  static bool number(const Json& v) { return v.is_number_unsigned(); }

  std::string answer(const HttpRequest& request) {
    auto body = util::json::parse_strict(request.body);
    // Checked before the lookups below, which need both keys to be there.
    if (!body || !body->contains("method") || !body->contains("params")) return error_reply(-32600, "bad request");
    const std::string method = (*body)["method"].get<std::string>();
    const Json params = (*body)["params"];
    // Held for the rest of the call, the node's signature check included. The mutex is not
    // recursive, so helpers called from here, such as verified(), must not lock it again.
    const std::lock_guard lock(mutex_);
    // Recorded before any shape or signature check, so a test can also look at the parameters of a
    // call that was refused.
    last_params_[method] = params;
    const auto bad = [] { return error_reply(-32602, "unexpected params"); };
    if (!params.is_array()) return bad();
    const auto& p = params;

    if (method == "vorn_mailbox_deposit") {
      // The order is recipient, sender, armored text, time sent, time of signing, signature,
      // attachment. There are seven entries even without an attachment, whose place then holds
      // null.
      if (p.size() != 7 || !text(p[0]) || !text(p[1]) || !text(p[2]) || !number(p[3]) || !number(p[4]) ||
          !text(p[5]) || !(text(p[6]) || p[6].is_null())) {
        return bad();
      }
      Waiting item{.from = p[1], .armored = p[2], .sent_at_ms = p[3], .stored_at_ms = now_ms()};
      if (p[6].is_string()) item.attachment = p[6].get<std::string>();
      // This view borrows the string inside `item`, so it is used for both the signed text and the
      // id while `item` stays in place.
      const auto attachment = item.attachment ? std::optional<std::string_view>(*item.attachment) : std::nullopt;
      // The signer is the sender in p[1], not the owner of the mailbox, and the time in the signed
      // text is p[4], not the envelope's own p[3].
      if (!verified(item.from, deposit_message(p[0].get<std::string>(), item.from, p[4], item.armored, attachment),
                    p[5])) {
        return error_reply(-1, "bad signature");
      }
      // The id depends only on the envelope's contents, not on when it was stored, which lets a
      // test work out the same id for itself.
      item.id = envelope_id(item.armored, item.sent_at_ms, attachment);
      // Keyed by the hash and not by the text received, so `bob` and `hash:` followed by bob's
      // hash open the same mailbox.
      mailboxes_[mailbox_hash(p[0].get<std::string>())->to_hex()].push_back(item);
      return result_reply(item.id);
    }
    if (method == "vorn_mailbox_fetch") {
      if (p.size() != 3 || !text(p[0]) || !number(p[1]) || !text(p[2])) return bad();
      const std::string name = p[0];
      if (!verified(name, fetch_message(name, p[1]), p[2])) return error_reply(-1, "bad signature");
      // verified() has already turned down a name without a hash, so the dereference holds. A name
      // with no mail yet gets an empty list, and fetching removes nothing.
      return result_reply(Waiting::list_to_json_value(mailboxes_[mailbox_hash(name)->to_hex()]));
    }
    if (method == "vorn_mailbox_ack") {
      if (p.size() != 4 || !text(p[0]) || !p[1].is_array() || !number(p[2]) || !text(p[3])) return bad();
      // Kept in the order received, because the signed text is rebuilt from this list.
      std::vector<std::string> ids;
      for (const Json& id : p[1]) {
        if (!text(id)) return bad();
        ids.push_back(id);
      }
      const std::string name = p[0];
      if (!verified(name, ack_message(name, p[2], ids), p[3])) return error_reply(-1, "bad signature");
      auto& box = mailboxes_[mailbox_hash(name)->to_hex()];
      const auto before = box.size();
      std::erase_if(box, [&](const Waiting& w) { return std::find(ids.begin(), ids.end(), w.id) != ids.end(); });
      // Counts the entries removed, not the ids asked for: with two held and three ids sent, one
      // of them unknown, this is 2 - 0 = 2. Both sizes are unsigned, so the reply is an unsigned
      // number.
      return result_reply(before - box.size());
    }
    if (method == "vorn_hub_info") return p.empty() ? result_reply(Json::object()) : bad();
    // A null result stands for "no record", which the client has to tell apart from a failed call.
    if (method == "vorn_endpoint_get") return p.size() == 1 && text(p[0]) ? result_reply(nullptr) : bad();
    return error_reply(-32601, "method not found");
  }

  // Looks up the signer's record on the node at each call, then has the node check the signature
  // against the key found there. A name that doesn't parse, a failed lookup, a missing record or a
  // missing key all count as not verified.
  bool verified(const std::string& signer, const std::string& message, const Json& signature) const {
    const auto hash = mailbox_hash(signer);
    if (!hash) return false;
    const auto record = node_->bitname_data(*hash);
    // Three layers are tested in turn: the call worked, the name is registered, and its record
    // carries a signing key.
    if (!record || !*record || !(*record)->signing_pubkey) return false;
    const auto verdict = node_->verify_signature(bitnames::Signature::from_text(signature.get<std::string>()),
                                                 *(*record)->signing_pubkey, bitnames::SigningDomain::Arbitrary,
                                                 message);
    // The first test covers a failed call to the node, the second a signature the node judged
    // wrong.
    return verdict && *verdict;
  }

  std::shared_ptr<bitnames::RpcClient> node_;
  // Mutable so that the const params_of() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Json> last_params_;
  std::map<std::string, std::vector<Waiting>> mailboxes_;
};

class HubClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.seed_new_phrase());
    auto a = node.register_name("alice");
    auto b = node.register_name("bob");
    vorn::testing::RegisterOptions without_key;
    // Gives the tests a name that is registered yet cannot sign, a different case from one that
    // doesn't exist.
    without_key.signing_key = false;
    ASSERT_TRUE(a && b && node.register_name("keyless", without_key));
    bob_hash = b->hash;
    // Drops the calls made by the registrations above, so a later check that node.calls() is empty
    // speaks only of what the test itself did.
    node.clear_calls();
  }

  Hub own_hub() const {
    auto made = Hub::create(hub.url());
    EXPECT_TRUE(made);
    return *made;
  }

  // Declared first because `client` and `hub` are both built from its URL; members are initialized
  // in the order they are declared.
  FakeNode node;
  std::shared_ptr<bitnames::RpcClient> client = vorn::testing::client_for(node.url());
  StandInHub hub{node.url()};
  std::string bob_hash;
};

TEST_F(HubClient, DepositsFetchesAndAcknowledges) {
  const Hub h = own_hub();
  const chat::Envelope plain{.from = "alice", .armored = "-----BEGIN-----\nhi\n", .sent_at_ms = 1000};
  const chat::Envelope with_file{.from = "alice", .armored = "file", .sent_at_ms = 2000, .attachment = "QUJD"};

  // The signing time is chosen inside deposit(), so the test reads the clock on both sides of the
  // call and expects the value sent to lie between the two.
  const std::uint64_t before = now_ms();
  const auto first = h.deposit(*client, "bob", plain);
  ASSERT_TRUE(first) << first.error().display();
  const std::uint64_t after = now_ms();
  EXPECT_EQ(*first, envelope_id(plain.armored, 1000, std::nullopt));
  const Json sent = hub.params_of("vorn_mailbox_deposit");
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0], "bob");
  EXPECT_EQ(sent[1], "alice");
  EXPECT_EQ(sent[2], plain.armored);
  EXPECT_EQ(sent[3], 1000u);
  EXPECT_GE(sent[4].get<std::uint64_t>(), before);
  EXPECT_LE(sent[4].get<std::uint64_t>(), after);
  EXPECT_TRUE(sent[6].is_null());

  const auto second = h.deposit(*client, "bob", with_file);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(hub.params_of("vorn_mailbox_deposit")[6], "QUJD");

  // The hash form is sent as such and signed in that form.
  const std::string by_hash_name = "hash:" + bob_hash;
  const auto waiting = h.fetch(*client, by_hash_name);
  ASSERT_TRUE(waiting) << waiting.error().display();
  EXPECT_EQ(hub.params_of("vorn_mailbox_fetch")[0], by_hash_name);
  // Asserted before indexing. The entries come back in the order they were deposited.
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0].envelope(), plain);
  EXPECT_EQ((*waiting)[1].envelope(), with_file);

  // The ids are out of deposit order and one is unknown: the client must send the list as given,
  // and the count must cover only the two that were held.
  const std::vector<std::string> ids = {*second, *first, "not held"};
  const auto count = h.ack(*client, "bob", ids);
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(hub.params_of("vorn_mailbox_ack")[1], Json(ids));
  // The fallback is a list with one entry, so a failed fetch cannot pass for an empty mailbox.
  EXPECT_EQ(h.fetch(*client, "bob").value_or(std::vector<Waiting>{Waiting{}}), std::vector<Waiting>{});
}

TEST_F(HubClient, AcknowledgingNothingSignsAndSendsNothing) {
  const auto count = own_hub().ack(*client, "bob", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(hub.requests(), 0u);
  // Signing goes through the node, so an empty call list shows that the client returned before
  // signing.
  EXPECT_TRUE(node.calls().empty());
}

TEST_F(HubClient, ReadsTheHubsDescriptionAndEndpointRecords) {
  const Hub h = own_hub();
  const auto info = h.info();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, HubInfo{});
  EXPECT_EQ(hub.params_of("vorn_hub_info"), Json::array());

  // Parentheses matter here: they give 64 copies of the letter, where braces would make a string
  // of two characters.
  const std::string id(64, 'a');
  const auto record = h.get_endpoint(id);
  ASSERT_TRUE(record) << record.error().display();
  // The outer result succeeded and the inner one is empty. A null result is a valid answer here,
  // while for a fetch it is an error.
  EXPECT_FALSE(*record);
  EXPECT_EQ(hub.params_of("vorn_endpoint_get"), Json::array({id}));
}

// A Hub is built for each send: the next one to the same hub goes out on
// the connection the last one left open.
TEST_F(HubClient, HubsBuiltOneAfterAnotherShareAConnection) {
  const std::string id(64, 'b');
  ASSERT_TRUE(own_hub().get_endpoint(id));
  ASSERT_TRUE(Hub::for_others(hub.url(), true)->get_endpoint(id));
  ASSERT_TRUE(own_hub().info());
  const auto requests = hub.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The remote port is the client's end of the connection, so one port across all three requests
  // means one connection, shared by hubs made through create() and for_others() alike.
  for (const auto& request : requests) EXPECT_EQ(request.remote_port, requests[0].remote_port);
}

TEST_F(HubClient, MapsCallFailures) {
  const std::string gone = fmt::format("http://127.0.0.1:{}/", closed_port());
  // Ends at the colon because the parser's own wording follows, which the test leaves open.
  const std::string shape = fmt::format("cannot reach the hub at {} (`vorn_mailbox_fetch` returned an unexpected shape: ",
                                        hub.url());
  struct Case {
    const char* what;
    std::optional<std::string> reply;  // queued at the stand-in
    std::string url;
    std::string expected;  // the whole text, or its start for a shape
  };
  const std::vector<Case> cases = {
      {"the hub's error answer", error_reply(-1, "bob's mailbox here is full (256 envelopes); try again once they collect"),
       hub.url(), "bob's mailbox here is full (256 envelopes); try again once they collect"},
      {"a string for the list", result_reply("nothing"), hub.url(), shape},
      {"a list of other things", result_reply(Json::array({1})), hub.url(), shape},
      {"no result at all", result_reply(nullptr), hub.url(),
       fmt::format("cannot reach the hub at {} (`vorn_mailbox_fetch` returned null: ", hub.url())},
      {"a refused connection", std::nullopt, gone,
       fmt::format("cannot reach the hub at {} (Connection refused)", gone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reply) hub.server.enqueue(HttpReply::json(*c.reply));
    const auto made = Hub::create(c.url);
    ASSERT_TRUE(made);
    const auto fetched = made->fetch(*client, "bob");
    ASSERT_FALSE(fetched);
    // Compares only as many characters as the expected text has, which is what lets the shape
    // cases stop partway.
    EXPECT_EQ(fetched.error().display().substr(0, c.expected.size()), c.expected);
    const bool remote = std::holds_alternative<HubError::Remote>(fetched.error().value);
    // Only an error the hub itself answered with is a Remote, and its message is shown unchanged.
    // The other failures carry the "cannot reach" wording, so the text tells which kind to expect.
    EXPECT_EQ(remote, c.expected.find("cannot reach") == std::string::npos);
  }

  // A count must be an unsigned number and an id a text.
  hub.server.enqueue(HttpReply::json(result_reply(-1)));
  const std::vector<std::string> one = {"x"};
  // 24 is the length of "cannot reach the hub at ", its final space included.
  EXPECT_EQ(outcome(own_hub().ack(*client, "bob", one)).substr(0, 24), "cannot reach the hub at ");
  hub.server.enqueue(HttpReply::json(result_reply(7)));
  EXPECT_EQ(outcome(own_hub().deposit(*client, "bob", {.from = "alice", .armored = "x"})).substr(0, 24),
            "cannot reach the hub at ");
}

TEST_F(HubClient, SigningFailuresNeverReachTheHub) {
  const Hub h = own_hub();
  // Only the `bob` case should meet this failure. The names before it have to be turned down
  // before anything is signed, or they would report the busy wallet instead of their own error.
  node.fail_method("sign_arbitrary_msg", vorn::testing::NODE_REFUSED, "the wallet is busy", 1);
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"keyless", "`keyless` publishes no signing key, so it can't prove itself to a hub"},
      {"zed", "no BitName called `zed` is registered"},
      {"hash:zz", "no BitName called `hash:zz` is registered"},
      {"bob", "`sign_arbitrary_msg` failed: the wallet is busy (code -32000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(h.fetch(*client, c.name)), c.expected);
  }
  // A deposit is signed by the envelope's sender, so the error concerns `keyless` although the
  // mailbox is bob's. The expected texts are picked by index, so the order of `cases` matters.
  EXPECT_EQ(outcome(h.deposit(*client, "bob", {.from = "keyless", .armored = "x"})), cases[0].expected);
  const std::vector<std::string> ids = {"x"};
  EXPECT_EQ(outcome(h.ack(*client, "hash:zz", ids)), cases[2].expected);
  EXPECT_EQ(hub.requests(), 0u);
}

TEST_F(HubClient, KeepsTheTrimmedAddressAndRefusesUnusableOnes) {
  const auto trimmed = Hub::create(" \t" + hub.url() + "\u3000\n");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->url(), hub.url());
  EXPECT_TRUE(trimmed->info());

  for (const std::string address : {"   ", "ftp://hub.example/", "hub.example", "http://"}) {
    SCOPED_TRACE(address);
    const auto own = Hub::create(address);
    ASSERT_FALSE(own);
    // The error carries the address after trimming, so three spaces are reported as an empty
    // string.
    EXPECT_EQ(own.error(), (HubError{HubError::BadAddress{std::string(util::trim(address))}}));
    // Allowing private addresses doesn't make a malformed one acceptable.
    EXPECT_FALSE(Hub::for_others(address, true));
  }
  EXPECT_EQ(Hub::create("  ").error().display(), "`` is not a usable hub address");
}

// A hub address from another name's profile is contacted only at an address
// the rule for others allows, unless private addresses are allowed; the
// user's own hubs are not checked.
TEST_F(HubClient, ChecksTheAddressesOfOthersHubs) {
  const std::string local = fmt::format("http://localhost:{}/", hub.server.port());
  for (const std::string& url : {local, fmt::format("http://127.0.0.1:{}/", hub.server.port()),
                                fmt::format("http://[::1]:{}/", hub.server.port())}) {
    SCOPED_TRACE(url);
    const auto refused = Hub::for_others(url, false);
    // Building the hub succeeds even for a disallowed address; the refusal comes from each call
    // made on it.
    ASSERT_TRUE(refused);
    const std::string expected = fmt::format("cannot reach the hub at {} ({})", url, profile::LOCAL_NETWORK_ADDRESS);
    EXPECT_EQ(outcome(refused->info()), expected);
    EXPECT_EQ(outcome(refused->fetch(*client, "bob")), expected);
    EXPECT_EQ(outcome(refused->deposit(*client, "bob", {.from = "alice", .armored = "x"})), expected);
  }
  EXPECT_EQ(hub.requests(), 0u);
  // The address is checked before signing, so the refused fetch and deposit cause no call to the
  // node either.
  EXPECT_TRUE(node.calls().empty());

  const auto allowed = Hub::for_others(local, true);
  ASSERT_TRUE(allowed);
  const auto fetched = allowed->fetch(*client, "bob");
  EXPECT_TRUE(fetched) << fetched.error().display();
  ASSERT_EQ(hub.requests(), 1u);
  // The Host header keeps the name from the URL, not the address it resolved to.
  EXPECT_EQ(hub.server.requests()[0].header("host"), fmt::format("localhost:{}", hub.server.port()));

  const auto own = Hub::create(local);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->info());
  // One request from the allowed hub and one from the user's own, which reached the same local
  // address without any permission being passed.
  EXPECT_EQ(hub.requests(), 2u);
}

}  // namespace
}  // namespace vorn::core::hub
