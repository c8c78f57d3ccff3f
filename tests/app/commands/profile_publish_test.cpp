// Publishing profiles through the commands, against the fake node's wallets
// on one chain and a fake resolver hub on 127.0.0.1 that checks each
// publication's signature with the chain: the job, the resolver's calls, the
// name update, the identity-jobs pass and the resolution afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/name_jobs.hpp"
#include "core/profile/document.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/support/fake_name_server.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/codecs.hpp"

namespace vorn::app {
namespace {

using core::profile::ProfilePublish;
using vorn::testing::FakeNameServer;
using vorn::testing::PublishFault;
using testing::keys_of;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::FakeNode;
using vorn::testing::RegisterOptions;

using Calls = std::vector<std::string>;

// Node calls are compared as whole, ordered lists, so each expectation says exactly how far a
// publication got. An unknown name ends after this one lookup, and a name without a signing key
// ends after LOOKUP + LOOKUP, with nothing signed.
const Calls LOOKUP = {"bitname_data"};
// Only a publication to a resolver signs, and it reads the record twice first. A self-hosted one
// goes from a single lookup straight to UPDATE.
const Calls SIGNED = {"bitname_data", "bitname_data", "sign_arbitrary_msg"};
// The name update on the chain. A self-hosted publication of a name the wallet does not hold ends
// after get_wallet_utxos, before anything is signed or submitted.
const Calls UPDATE = {"get_wallet_utxos", "sign_transaction", "submit_transaction"};
// An info reply that does not read ends the publication after the first of these calls, so the
// document is not sent.
const Calls RESOLVER = {"vorn_resolver_info", "vorn_publish"};

constexpr std::string_view PAY_RULE = "`pay` must map payment types to addresses, e.g. {\"bitcoin\": \"bc1…\"}.";
constexpr std::string_view NO_RESOLVER = "Set a hosted resolver in Settings, or choose to host the profile yourself.";
constexpr std::string_view LOCAL = "points to a local-network address, which Vorn doesn't follow by default";

// The first list is taken by value and extended, so the shared constants keep their contents when
// they are joined.
Calls operator+(Calls first, const Calls& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The field beside `kind` differs by hosting: a resolver has a `url`, a self-hosted server an IPv4
// `addr` with its port.
OrderedJson resolver_at(const std::string& url) { return {{"kind", "resolver"}, {"url", url}}; }
OrderedJson self_hosted(const std::string& addr) { return {{"kind", "self_hosted"}, {"addr", addr}}; }

// Passing nullptr as the hosting gives an explicit JSON null, which is not the same input as
// leaving the field out.
OrderedJson publish_args(const std::string& name, const Json& document, const OrderedJson& hosting) {
  return {{"name", name}, {"document", OrderedJson(document)}, {"hosting", hosting}};
}

// Worked out directly from the document, so the job, the resolver's key and the chain record are
// each compared with a value that did not pass through the command.
std::string hex_of(const Json& document) { return util::hex_encode(core::profile::commitment_of(document)); }

// A document whose canonical form {"p":"xx…"} is `size` bytes.
Json of_size(std::size_t size) { return Json::object({{"p", std::string(size - 8, 'x')}}); }

// A URL on 127.0.0.1 where nothing listens (a server that has gone).
std::string closed_url() {
  // The returned string is made before the server is destroyed, so the URL outlives its listener.
  vorn::testing::ScriptedHttpServer gone;
  return gone.url();
}

// Adds a resolver hub to the wallet fixture. The two new_..._calls() readers use up what they
// report, so a step whose calls matter has to be read before the next step begins.
class PublishTest : public testing::WalletCommandTest {
 protected:
  void SetUp() override {
    WalletCommandTest::SetUp();
    resolver_.accept_publications(alice_node_);
    // Cleared last, so that the first look at the node's calls holds only what the test itself
    // caused.
    alice_node_.clear_calls();
  }

  // Run by hand, so a test decides when the jobs are looked at. The result tells whether a job
  // changed: false before the block, true after it, false again once the job is done.
  bool pass() { return commands::identity::advance_jobs(*state_); }

  // The lambda returns the list by value, so the result is a copy that stays valid after
  // with_names() has ended.
  std::vector<ProfilePublish> profile_jobs() {
    return state_->with_names([](names::NameBook& book) { return book.profiles(); });
  }

  // Both settings are replaced together, and nullopt removes the resolver. A fatal assertion in a
  // helper leaves only the helper, so a failed save is recorded while the calling test runs on.
  void set_profiles(std::optional<std::string> resolver_url, bool allow_private) {
    settings::ProfileSettings profiles;
    profiles.resolver_url = std::move(resolver_url);
    profiles.allow_private = allow_private;
    ASSERT_TRUE(state_->save_profile_settings(profiles));
  }

  // The resolver's methods called since the last look.
  Calls new_resolver_calls() {
    // The resolver's list is never cleared here, so seen_ marks where the last look ended. After
    // one full publication the list holds two calls and seen_ goes from 0 to 2; the next look
    // starts at the third call.
    const Calls all = resolver_.methods();
    Calls fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // The node calls of the wallet since the last look.
  Calls new_node_calls() {
    // The copy has to come before the clearing, or the result would be empty.
    Calls calls = alice_node_.calls();
    alice_node_.clear_calls();
    return calls;
  }

  FakeNameServer resolver_;
  // How many of the resolver's calls new_resolver_calls() has already handed out.
  std::size_t seen_ = 0;
};

// Follows one publication to its end: the reply, the job in memory and on disk, the block that
// finishes it, the record on the chain, and the reading by this wallet and by another one.
TEST_F(PublishTest, ThroughTheResolverTheJobIsDoneOnceMinedAndTheProfileResolvesFromThere) {
  RegisterOptions record;
  // An update must not disturb these two fields. They get recognisable values here and are
  // compared with the record after the block.
  record.socket_addr_v6 = "[2001:db8::7]:9000";
  record.paymail_fee_sats = 21;
  const auto carol = alice_node_.register_name("carol", record);
  ASSERT_TRUE(carol);
  // Cleared after the registration, so that the list compared below can hold only the
  // publication's calls.
  alice_node_.clear_calls();
  // The text has a character outside ASCII, so the commitment also depends on both sides encoding
  // it alike.
  const Json document = Json::object({{"bio", "Carol \u00e9"}, {"pay", {{"bitnames", "addr"}}}});

  const OrderedJson job = ok("publish_profile", publish_args("carol", document, resolver_at(resolver_.url())));
  EXPECT_EQ(keys_of(job), (std::vector<std::string>{"name", "txid", "commitment", "socket_addr", "stage", "started_at_ms"}));
  EXPECT_EQ(job["name"], "carol");
  EXPECT_EQ(job["commitment"], hex_of(document));
  EXPECT_EQ(job["socket_addr"], resolver_.addr());
  EXPECT_EQ(job["stage"], "pending");
  EXPECT_GT(job["started_at_ms"].get<std::uint64_t>(), 0u);
  // The upload falls between the two parts: when the resolver refuses, the node's list ends at
  // SIGNED and no update is submitted.
  EXPECT_EQ(new_node_calls(), SIGNED + UPDATE);
  EXPECT_EQ(new_resolver_calls(), RESOLVER);
  EXPECT_EQ(resolver_.document(hex_of(document)), document);
  EXPECT_EQ(state_->own_names(), (std::vector<std::string>{"carol"}));
  ASSERT_EQ(profile_jobs().size(), 1u);
  // The stored job and the reply are the same JSON, down to the txid and the start time.
  EXPECT_EQ(OrderedJson(profile_jobs()[0].to_json()), job);
  // The job is already in the file when the command replies.
  EXPECT_NE(testing::read_text(data_file("names.json")).find(job["txid"].get<std::string>()), std::string::npos);

  EXPECT_FALSE(pass());  // not mined yet
  chain_->mine_block();
  // The block turns the pending job to done, and the pass after that has nothing left to change.
  EXPECT_TRUE(pass());
  EXPECT_EQ(profile_jobs()[0].stage.tag(), "done");
  EXPECT_FALSE(pass());

  // Commitment and address set; the other four fields as they were.
  const OrderedJson now = *chain_->name_record("carol");
  EXPECT_EQ(now["commitment"], hex_of(document));
  EXPECT_EQ(now["socket_addr_v4"], resolver_.addr());
  EXPECT_EQ(now["socket_addr_v6"], "[2001:db8::7]:9000");
  EXPECT_EQ(now["signing_pubkey"], *carol->signing_key);
  EXPECT_EQ(now["encryption_pubkey"], *carol->encryption_key);
  EXPECT_EQ(now["paymail_fee_sats"], 21);

  set_profiles(resolver_.url(), false);
  const OrderedJson resolved = ok("resolve_profile", {{"name", "carol"}});
  const OrderedJson verified = {{"status", "verified"}, {"source", {{"kind", "resolver"}, {"url", resolver_.url()}}}};
  EXPECT_EQ(resolved["status"], verified);
  EXPECT_EQ(resolved["document"], OrderedJson(document));

  // Anyone else on the chain, with the same resolver, reads the same.
  auto other = AppState::load(root_ / "other" / "config", root_ / "other" / "data", keychain_);
  // This state has folders of its own and uses Bob's node, so it cannot lean on the job the
  // publisher saved. What it reads has to come from the chain and the resolver.
  other->install_keychain(open_keychain(*other));
  settings::NodeSettings node;
  node.url = bob_node_.url();
  ASSERT_TRUE(other->save_node_settings(node, std::nullopt));
  settings::ProfileSettings profiles;
  profiles.resolver_url = resolver_.url();
  ASSERT_TRUE(other->save_profile_settings(profiles));
  Dispatcher theirs(commands::all(), CommandContext{other}, 2);
  const Reply reply = theirs.invoke_sync("resolve_profile", R"({"name":"carol"})");
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
  const auto seen = util::json::parse_strict_ordered(reply.body);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["status"], verified);
  EXPECT_EQ((*seen)["document"], OrderedJson(document));
}

TEST_F(PublishTest, SelfHostedAtTheUsersOwnServerNoResolverIsAsked) {
  FakeNameServer own;
  const Json document = Json::object({{"bio", "served at home"}});
  // Self-hosting uploads nothing, so the document must be put on the user's server by other means.
  // The command writes just its address and commitment to the name.
  own.host(document);
  set_profiles(resolver_.url(), true);  // a resolver is set, and a given hosting wins

  const OrderedJson job = ok("publish_profile", publish_args("alice", document, self_hosted(own.addr())));
  EXPECT_EQ(job["socket_addr"], own.addr());
  // No signature is asked for, since only a resolver needs one.
  EXPECT_EQ(new_node_calls(), LOOKUP + UPDATE);
  EXPECT_EQ(resolver_.request_count(), 0u);
  chain_->mine_block();
  EXPECT_TRUE(pass());
  EXPECT_EQ(profile_jobs()[0].stage.tag(), "done");

  set_profiles(std::nullopt, true);
  OrderedJson resolved = ok("resolve_profile", {{"name", "alice"}});
  EXPECT_EQ(resolved["status"], OrderedJson({{"status", "verified"}, {"source", {{"kind", "name_server"}, {"addr", own.addr()}}}}));
  EXPECT_EQ(resolved["document"], OrderedJson(document));

  // The record and the server are unchanged. With private addresses barred, the attempt is listed
  // with its reason and no document is handed out.
  set_profiles(std::nullopt, false);
  resolved = ok("resolve_profile", {{"name", "alice"}});
  EXPECT_EQ(resolved["status"]["status"], "unverified");
  EXPECT_EQ(resolved["status"]["attempts"][0]["outcome"], LOCAL);
  EXPECT_TRUE(resolved["document"].is_null());
  EXPECT_EQ(resolver_.request_count(), 0u);
}

// Every refusal: its kind and text, how far it got at the node and at the
// resolver, and that no job is kept.
TEST_F(PublishTest, RefusalsEndAtTheirStepWithTheirKind) {
  // A name held by this wallet that has no signing key, so the refusal comes from the missing key
  // and not from ownership.
  RegisterOptions no_key;
  no_key.signing_key = false;
  ASSERT_TRUE(alice_node_.register_name("keyless", no_key));
  alice_node_.clear_calls();
  const std::string resolver = resolver_.url();
  const std::string gone = closed_url();

  // The rows follow the order of the checks: size, `pay`, name, lookup, key, signature, resolver
  // address, info and upload. The first row breaks two rules at once, and the size is the one
  // reported: 8 bytes of framing plus 65,529 letters make 65,537, one over the limit.
  const struct Case {
    std::string label;
    std::string name;
    Json document;
    OrderedJson hosting;
    PublishFault fault;
    std::string kind;
    std::string message;
    Calls node;
    Calls at_resolver;
    // Last and with a default, so that only rows whose message continues with further detail need
    // to give it.
    bool whole = true;  // else `message` is how it begins
  } cases[] = {
      {"65,537 bytes, before any node call even with an empty name", "", of_size(65537), resolver_at(resolver),
       PublishFault::none, "invalid_input", "The profile is 65537 bytes; the limit is 65536.", {}, {}},
      {"pay holds a number", "alice", Json::object({{"pay", {{"bitcoin", 5}}}}), resolver_at(resolver),
       PublishFault::none, "invalid_input", std::string(PAY_RULE), {}, {}},
      {"pay is a text", "alice", Json::object({{"pay", "bc1"}}), self_hosted("203.0.113.5:8080"), PublishFault::none,
       "invalid_input", std::string(PAY_RULE), {}, {}},
      {"blank name", " \t", Json::object(), resolver_at(resolver), PublishFault::none, "invalid_input",
       "Enter a BitName.", {}, {}},
      {"unknown name", " nobody ", Json::object(), resolver_at(resolver), PublishFault::none, "not_found",
       "no BitName called `nobody` is registered", LOOKUP, {}},
      {"no signing key: neither signed nor uploaded", "keyless", Json::object(), resolver_at(resolver),
       PublishFault::none, "not_your_key",
       "`keyless` has no signing key, which a hosted resolver needs to accept its profile", LOOKUP + LOOKUP, {}},
      {"another wallet's name, to a resolver: its key is not here", "bob", Json::object(), resolver_at(resolver),
       PublishFault::none, "not_your_key", "`bob` is not held by this wallet", SIGNED, {}},
      {"another wallet's name, self-hosted: no output holds it", "bob", Json::object(),
       self_hosted("203.0.113.5:8080"), PublishFault::none, "not_your_key", "`bob` is not held by this wallet",
       LOOKUP + Calls{"get_wallet_utxos"}, {}},
      {"ftp resolver, after the signature", "alice", Json::object(), resolver_at("ftp://127.0.0.1/hub"),
       PublishFault::none, "config",
       "invalid node endpoint: ftp://127.0.0.1/hub: unsupported scheme `ftp` (use http or https)", SIGNED, {}},
      {"resolver without a host", "alice", Json::object(), resolver_at("http://"), PublishFault::none, "config",
       "invalid node endpoint: http://", SIGNED, {}, false},
      {"unreachable resolver", "alice", Json::object(), resolver_at(gone), PublishFault::none, "resolver",
       "the resolver refused the profile: cannot reach ", SIGNED, {}, false},
      {"info that does not read", "alice", Json::object(), resolver_at(resolver), PublishFault::unreadable_info,
       "resolver",
       "the resolver refused the profile: `vorn_resolver_info` returned an unexpected shape: missing field "
       "`bitname_commit_addr_v4`",
       SIGNED, {"vorn_resolver_info"}},
      {"publication refused", "alice", Json::object(), resolver_at(resolver), PublishFault::rpc_error, "resolver",
       "the resolver refused the profile: `vorn_publish` failed: the hub is not taking documents right now (code "
       "-32000)",
       SIGNED, RESOLVER},
      {"another commitment", "alice", Json::object(), resolver_at(resolver), PublishFault::other_commitment,
       "resolver", "the resolver refused the profile: it stored a different document", SIGNED, RESOLVER},
      {"the commitment in capitals", "alice", Json::object(), resolver_at(resolver), PublishFault::capitals,
       "resolver", "the resolver refused the profile: it stored a different document", SIGNED, RESOLVER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set for every row, since a fault stays until it is replaced; PublishFault::none is what
    // clears the one before.
    resolver_.set_fault(c.fault);
    const auto [kind, message] = failure("publish_profile", publish_args(c.name, c.document, c.hosting));
    EXPECT_EQ(kind, c.kind);
    if (c.whole) {
      EXPECT_EQ(message, c.message);
    } else {
      // rfind() with position 0 can match only at the very start, so a result of 0 means the
      // message begins with this text.
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
    // Both readers run for each row, so no call is carried over into the next row's lists.
    EXPECT_EQ(new_node_calls(), c.node);
    EXPECT_EQ(new_resolver_calls(), c.at_resolver);
    EXPECT_TRUE(profile_jobs().empty());
  }
  // A successful publication adds the name to the wallet's own names. None of these refusals does,
  // even where the name was Alice's.
  EXPECT_TRUE(state_->own_names().empty());
}

// The inputs nearest to the refusals that must still pass. The largest document has 8 bytes of
// framing and 65,528 letters, exactly the limit of 65,536.
TEST_F(PublishTest, WhatPassesIsPublished) {
  RegisterOptions no_key;
  no_key.signing_key = false;
  ASSERT_TRUE(alice_node_.register_name("keyless", no_key));
  alice_node_.clear_calls();
  const struct Case {
    std::string label;
    std::string name;
    Json document;
    OrderedJson hosting;
    std::string cleaned;
    std::string socket_addr;
    Calls at_resolver;
  } cases[] = {
      {"exactly 65,536 bytes", "alice", of_size(65536), self_hosted("203.0.113.5:8080"), "alice", "203.0.113.5:8080",
       {}},
      {"no pay", "alice", Json::object({{"bio", "x"}}), self_hosted("203.0.113.5:8080"), "alice", "203.0.113.5:8080",
       {}},
      {"an empty pay", "alice", Json::object({{"pay", Json::object()}}), self_hosted("203.0.113.5:8080"), "alice",
       "203.0.113.5:8080", {}},
      {"a private address, as given", "alice", Json::object(), self_hosted("192.168.1.10:80"), "alice",
       "192.168.1.10:80", {}},
      {"self-hosting needs no signing key", "keyless", Json::object(), self_hosted("0.0.0.0:0"), "keyless",
       "0.0.0.0:0", {}},
      // The resolver checks the signature over the publish text of the
      // trimmed name, so all three carry it.
      {"a padded name, to the resolver", "  alice\t", Json::object({{"bio", "trim"}}), resolver_at(resolver_.url()),
       "alice", resolver_.addr(), RESOLVER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const OrderedJson job = ok("publish_profile", publish_args(c.name, c.document, c.hosting));
    EXPECT_EQ(job["name"], c.cleaned);
    EXPECT_EQ(job["socket_addr"], c.socket_addr);
    EXPECT_EQ(job["commitment"], hex_of(c.document));
    EXPECT_EQ(new_resolver_calls(), c.at_resolver);
    // No block is mined between the rows, so Alice's name is published again while an earlier job
    // waits. The new job replaces the old one and goes to the end, which is why back() is the
    // latest and the count stays 1.
    const auto jobs = profile_jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(OrderedJson(jobs.back().to_json()), job);
    EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [&](const ProfilePublish& j) { return j.name == c.cleaned; }), 1);
  }
  const auto publications = resolver_.publications();
  // Of the six rows only the padded name goes to the resolver, and it arrives there trimmed.
  ASSERT_EQ(publications.size(), 1u);
  EXPECT_EQ(publications[0][0], "alice");

  // One block takes in all the waiting updates. Alice's record ends up with the address from the
  // last of her five.
  chain_->mine_block();
  EXPECT_TRUE(pass());
  EXPECT_EQ(chain_->name_record("keyless")->at("socket_addr_v4"), "0.0.0.0:0");
  EXPECT_EQ(chain_->name_record("alice")->at("socket_addr_v4"), resolver_.addr());
}

TEST_F(PublishTest, AFailedUpdateAfterTheUploadKeepsNoJob) {
  // The node refuses a single submission, which comes after the resolver has stored the document.
  alice_node_.fail_method("submit_transaction", vorn::testing::NODE_REFUSED, "the mempool is full", 1);
  const Json document = Json::object({{"bio", "left behind"}});
  const auto [kind, message] = failure("publish_profile", publish_args("alice", document, resolver_at(resolver_.url())));
  // The kind is the node's, not `resolver`, because the upload itself succeeded.
  EXPECT_EQ(kind, "rpc");
  EXPECT_EQ(message, "`submit_transaction` failed: the mempool is full (code -32000)");
  EXPECT_EQ(resolver_.document(hex_of(document)), document);  // nothing is withdrawn
  // A job is kept only for an update the node accepted, so there is nothing for a later pass to
  // wait on.
  EXPECT_TRUE(profile_jobs().empty());
  EXPECT_TRUE(state_->own_names().empty());
}

TEST_F(PublishTest, ASecondPublicationWhilePendingIsTheOneKept) {
  const Json first = Json::object({{"v", 1}});
  const Json second = Json::object({{"v", 2}});
  ok("publish_profile", publish_args("alice", first, self_hosted("203.0.113.5:8080")));
  const OrderedJson job = ok("publish_profile", publish_args("alice", second, self_hosted("203.0.113.5:8081")));
  // There is one job per name, and the later publication takes the place of the earlier though
  // both updates are waiting.
  ASSERT_EQ(profile_jobs().size(), 1u);
  EXPECT_EQ(OrderedJson(profile_jobs()[0].to_json()), job);

  chain_->mine_block();
  EXPECT_TRUE(pass());
  EXPECT_EQ(profile_jobs()[0].stage.tag(), "done");
  // With both updates mined, the record holds the second address, in agreement with the job that
  // was kept.
  EXPECT_EQ(chain_->name_record("alice")->at("socket_addr_v4"), "203.0.113.5:8081");
}

// ---- The settings' resolver, the job's keeping, the other two commands -------------

TEST_F(PublishTest, WithoutAHostingTheSettingsResolverIsUsedAsTyped) {
  const Json document = Json::object({{"bio", "settings"}});
  // An unset resolver and one of nothing but blanks are treated alike, and for each of them so are
  // a null hosting and a missing one.
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    set_profiles(blank, false);
    EXPECT_EQ(failure("publish_profile", publish_args("alice", document, nullptr)),
              std::make_pair(std::string("config"), std::string(NO_RESOLVER)));
    EXPECT_EQ(failure("publish_profile", {{"name", "alice"}, {"document", OrderedJson(document)}}),
              std::make_pair(std::string("config"), std::string(NO_RESOLVER)));
  }
  EXPECT_TRUE(new_node_calls().empty());

  // The blanks are trimmed when the address is used; the saved setting keeps them.
  set_profiles("  " + resolver_.url() + " ", false);
  const OrderedJson job = ok("publish_profile", publish_args("alice", document, nullptr));
  EXPECT_EQ(job["socket_addr"], resolver_.addr());
  EXPECT_EQ(new_resolver_calls(), RESOLVER);

  // A hosting in the call wins over the settings.
  set_profiles(closed_url(), false);
  ok("publish_profile", publish_args("alice", Json::object({{"bio", "given"}}), resolver_at(resolver_.url())));
  EXPECT_EQ(new_resolver_calls(), RESOLVER);

  const OrderedJson overview = ok("identity_overview");
  ASSERT_EQ(overview["profile_jobs"].size(), 1u);
  EXPECT_EQ(overview["profile_jobs"][0]["stage"], "pending");
  // The overview shows the second document, whose job replaced the first one for the same name.
  EXPECT_EQ(overview["profile_jobs"][0]["commitment"], hex_of(Json::object({{"bio", "given"}})));
}

// The hosting is read along with the arguments, so a bad one gives invalid_args and not a
// rejection with a kind and message. These replies are plain text, which is why the raw reply is
// examined.
TEST_F(PublishTest, AHostingThatDoesNotReadRejectsTheCallBeforeTheNode) {
  const struct {
    OrderedJson hosting;
    std::string reason;
  } cases[] = {
      {self_hosted("203.0.113.5"), "invalid IPv4 socket address syntax"},
      {{{"kind", "ftp"}, {"url", "x"}}, "unknown variant `ftp`"},
      {{{"kind", "resolver"}}, "missing field `url`"},
  };
  for (const auto& c : cases) {
    const Reply reply = dispatcher_.invoke_sync("publish_profile", publish_args("alice", Json::object(), c.hosting).dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::invalid_args) << reply.body;
    EXPECT_EQ(reply.body.rfind("invalid args `hosting` for command `publish_profile`: ", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
  }
  // The document must be an object, and an array is refused at the same stage.
  const Reply not_object = dispatcher_.invoke_sync("publish_profile", R"({"name":"alice","document":[1]})");
  EXPECT_EQ(not_object.body, "invalid args `document` for command `publish_profile`: invalid type: sequence, expected a map");
  EXPECT_TRUE(new_node_calls().empty());
}

TEST_F(PublishTest, AJobThatCannotBeSavedIsStillRepliedAndShown) {
  testing::block_writes_to(data_file("names.json"));
  // The capture has to be in place before the call, since the warning is the only sign of the
  // failed save.
  testing::LogCapture log;
  // By the time the job is saved the update has been submitted, so the command still succeeds. The
  // job stays in memory, and the overview shows it from there.
  const OrderedJson job = ok("publish_profile", publish_args("alice", Json::object(), self_hosted("203.0.113.5:8080")));
  EXPECT_NE(log.text().find("WARN vorn_lib::commands::profiles: cannot save profile job err="), std::string::npos)
      << log.text();
  const OrderedJson overview = ok("identity_overview");
  ASSERT_EQ(overview["profile_jobs"].size(), 1u);
  EXPECT_EQ(overview["profile_jobs"][0], job);
}

TEST_F(PublishTest, ABrokenNodeConfigurationIsReportedFirst) {
  // The client does not take this scheme. The state still loads and keeps the error, which rpc()
  // then returns.
  testing::write_text(root_ / "broken" / "config" / "settings.json", R"({"node":{"url":"ftp://node"}})");
  auto broken = AppState::load(root_ / "broken" / "config", root_ / "broken" / "data", keychain_);
  const auto recorded = broken->rpc();
  ASSERT_FALSE(recorded);
  Dispatcher commands(commands::all(), CommandContext{broken}, 2);
  // The first call has no hosting and no resolver is set, which would be an error of its own. The
  // node's error has to come ahead of it.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"publish_profile", R"({"name":"alice","document":{},"hosting":null})"}, {"new_receive_address", "{}"}}) {
    const Reply reply = commands.invoke_sync(command, args);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.body;
    EXPECT_EQ(reply.body, recorded.error().rejection().dump()) << command;
  }
}

TEST_F(PublishTest, ProfileSettingsAreSavedAndRepliedAsInForce) {
  const auto settings_file = config_dir() / "settings.json";
  // Each save replaces all the settings, so a field left out goes back to its default.
  // allow_private is turned on by the second save and is off again after the third, which does not
  // mention it. The unknown field `extra` is ignored.
  EXPECT_EQ(ok("save_profile_settings", {{"profiles", {{"resolver_url", nullptr}}}}),
            OrderedJson({{"resolver_url", nullptr}, {"allow_private", false}}));
  EXPECT_EQ(ok("save_profile_settings", {{"profiles", {{"resolver_url", "  \t"}, {"allow_private", true}}}}),
            OrderedJson({{"resolver_url", "  \t"}, {"allow_private", true}}));
  EXPECT_EQ(ok("save_profile_settings", {{"profiles", {{"resolver_url", " " + resolver_.url()}, {"extra", 1}}}}),
            OrderedJson({{"resolver_url", " " + resolver_.url()}, {"allow_private", false}}));
  EXPECT_EQ(state_->profile_settings().resolver_url, " " + resolver_.url());

  const std::string before = testing::read_text(settings_file);
  EXPECT_NE(before.find(resolver_.url()), std::string::npos);
  // An address without a scheme is refused before anything is written, so the file stays as it
  // was, byte for byte.
  const auto [kind, message] = failure("save_profile_settings", {{"profiles", {{"resolver_url", "hub.example:8080"}}}});
  EXPECT_EQ(kind, "config");
  EXPECT_EQ(message.rfind("invalid resolver address: hub.example:8080", 0), 0u) << message;
  EXPECT_EQ(testing::read_text(settings_file), before);

  testing::block_writes_to(settings_file);
  const auto [io_kind, io_message] = failure("save_profile_settings", {{"profiles", {{"allow_private", true}}}});
  EXPECT_EQ(io_kind, "internal");
  EXPECT_EQ(io_message.rfind("cannot save settings: ", 0), 0u) << io_message;
  // A failed write leaves the settings in force untouched, so memory does not run ahead of the
  // file.
  EXPECT_EQ(state_->profile_settings().resolver_url, " " + resolver_.url());
  testing::allow_writes_to(settings_file);

  // Written as raw text, because a JSON object built in code cannot hold the same key twice. A
  // repeated key makes the arguments unreadable; neither value is picked.
  const Reply twice = dispatcher_.invoke_sync("save_profile_settings", R"({"profiles":{"allow_private":true,"allow_private":false}})");
  EXPECT_EQ(twice.outcome, Reply::Outcome::invalid_args) << twice.body;
}

TEST_F(PublishTest, EachReceiveAddressIsNew) {
  const OrderedJson first = ok("new_receive_address");
  const OrderedJson second = ok("new_receive_address");
  ASSERT_TRUE(first.is_string() && second.is_string());
  EXPECT_NE(first, second);
  EXPECT_EQ(alice_node_.call_count("get_new_address"), 2u);

  // This wallet is on the same chain but has no seed, so the node answers and the refusal has a
  // kind of its own. Once the node is stopped, the same call counts as unreachable.
  FakeNode unseeded(chain_);
  point_at(unseeded);
  EXPECT_EQ(failure("new_receive_address", OrderedJson::object()),
            std::make_pair(std::string("wallet_not_set_up"), std::string("Your wallet has no seed yet.")));
  unseeded.stop();
  EXPECT_EQ(failure("new_receive_address", OrderedJson::object()).first, "unreachable");
}

}  // namespace
}  // namespace vorn::app
