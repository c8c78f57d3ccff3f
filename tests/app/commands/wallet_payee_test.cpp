// `wallet_address_for_name` through the dispatcher: the names live on the
// fake node's chain, their profiles on a fake name server on 127.0.0.1 that
// the names' records point at.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/support/fake_name_server.hpp"
#include "tests/support/fake_node.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {
namespace {

using util::json::Json;
using util::json::OrderedJson;
using Failure = std::pair<std::string, std::string>;

class WalletPayeeTest : public testing::WalletCommandTest {
 protected:
  void SetUp() override {
    WalletCommandTest::SetUp();
    allow_private(true);
    const auto address = alice_node_.new_address();
    ASSERT_TRUE(address);
    profile_address_ = *address;
  }

  // Whether the name server on 127.0.0.1 may be asked.
  void allow_private(bool allow) {
    settings::ProfileSettings profiles;
    profiles.allow_private = allow;
    ASSERT_TRUE(state_->save_profile_settings(profiles));
  }

  // Registers `name` in Bob's wallet, with a profile served by the name
  // server when a document is given (or a commitment that it serves nothing
  // for).
  void register_with(const std::string& name, const std::optional<Json>& document,
                     std::optional<std::string> commitment = std::nullopt) {
    vorn::testing::RegisterOptions options;
    if (document) commitment = server_.host(*document);
    if (commitment) {
      options.commitment = commitment;
      options.socket_addr_v4 = server_.addr();
    }
    ASSERT_TRUE(bob_node_.register_name(name, options));
  }

  static Json paying(Json pay) { return Json::object({{"bio", "hello"}, {"pay", std::move(pay)}}); }

  // The address of the output that holds the name.
  std::string holder_of(const std::string& name) {
    const auto holder = alice_node_.holder_address(name);
    if (!holder) ADD_FAILURE() << "nothing holds " << name;
    return holder.value_or("");
  }

  static OrderedJson payee(const std::string& name, const std::string& address, bool from_profile) {
    return OrderedJson{{"name", name}, {"address", address}, {"from_profile", from_profile}};
  }

  static OrderedJson name_arg(const std::string& name) { return OrderedJson{{"name", name}}; }

  vorn::testing::FakeNameServer server_{"payees"};
  std::string profile_address_;
};

TEST_F(WalletPayeeTest, AVerifiedProfilesBitnamesAddressComesFirst) {
  register_with("carol", paying(Json::object({{"bitcoin", "bc1qexample"}, {"bitnames", profile_address_}})));
  register_with("cleo", paying(Json::object({{"bitnames", " \t" + profile_address_ + "\n"}})));

  EXPECT_EQ(ok("wallet_address_for_name", name_arg("carol")).dump(),
            payee("carol", profile_address_, true).dump());
  // The address in its canonical text.
  EXPECT_EQ(ok("wallet_address_for_name", name_arg("cleo")), payee("cleo", profile_address_, true));
  EXPECT_NE(holder_of("carol"), profile_address_);

  // The profile's lookup cleans the name; the reply names it as given.
  EXPECT_EQ(ok("wallet_address_for_name", name_arg(" carol ")), payee(" carol ", profile_address_, true));
}

TEST_F(WalletPayeeTest, OtherwiseTheAddressThatHoldsTheName) {
  register_with("bare", std::nullopt);                                     // no profile
  register_with("far", std::nullopt, std::string(64, 'b'));                // unverified: nothing served
  register_with("wrong", paying(Json::object({{"bitnames", "not-an-address"}})));
  register_with("short", paying(Json::object({{"bitnames", "1111"}})));   // Base58, not 20 bytes
  register_with("keys", paying(Json::object({{"Bitnames", profile_address_}, {"bitnames ", profile_address_},
                                             {"bitcoin", profile_address_}})));
  register_with("nopay", Json::object({{"bio", "no pay"}}));
  register_with("carol", paying(Json::object({{"bitnames", profile_address_}})));

  for (const std::string name : {"bare", "far", "wrong", "short", "keys", "nopay", "bob"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ok("wallet_address_for_name", name_arg(name)), payee(name, holder_of(name), false));
  }

  // A verified profile only: without private addresses the server on
  // 127.0.0.1 is not asked, so carol's profile is unverified.
  allow_private(false);
  const std::size_t asked = server_.request_count();
  EXPECT_EQ(ok("wallet_address_for_name", name_arg("carol")), payee("carol", holder_of("carol"), false));
  EXPECT_EQ(server_.request_count(), asked);
}

TEST_F(WalletPayeeTest, AFailedFallbackIsInvalidInputWithItsText) {
  register_with("bare", std::nullopt);
  EXPECT_EQ(failure("wallet_address_for_name", name_arg("nobody")),
            (Failure{"invalid_input", "no BitName called `nobody` is registered"}));
  // The holder is looked up by the name exactly as given.
  EXPECT_EQ(failure("wallet_address_for_name", name_arg(" bare")),
            (Failure{"invalid_input", "no BitName called ` bare` is registered"}));

  alice_node_.answer_method("list_utxos", OrderedJson::array(), 1);
  EXPECT_EQ(failure("wallet_address_for_name", name_arg("bare")),
            (Failure{"invalid_input", "`bare` is registered but nothing on-chain holds it right now"}));

  // Node failures too.
  alice_node_.fail_method("list_utxos", -32000, "the index is rebuilding", 1);
  EXPECT_EQ(failure("wallet_address_for_name", name_arg("bare")),
            (Failure{"invalid_input", "`list_utxos` failed: the index is rebuilding (code -32000)"}));
  alice_node_.stop();
  const auto [kind, message] = failure("wallet_address_for_name", name_arg("bare"));
  EXPECT_EQ(kind, "invalid_input");
  EXPECT_EQ(message.rfind("cannot reach the BitNames node at " + alice_node_.url(), 0), 0u) << message;
}

TEST_F(WalletPayeeTest, WithoutAClientTheStoredErrorAndAStringName) {
  EXPECT_EQ(dispatcher_.invoke_sync("wallet_address_for_name", R"({"name": 5})").outcome,
            Reply::Outcome::invalid_args);
  EXPECT_EQ(dispatcher_.invoke_sync("wallet_address_for_name", "{}").outcome, Reply::Outcome::invalid_args);

  ::vorn::app::testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  auto state = open();
  const auto stored = state->rpc();
  ASSERT_FALSE(stored);
  Dispatcher dispatcher{commands::all(), CommandContext{state}, 1};
  const Reply reply = dispatcher.invoke_sync("wallet_address_for_name", name_arg("bob").dump());
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(reply.body, stored.error().rejection_text());
}

}  // namespace
}  // namespace vorn::app::commands
