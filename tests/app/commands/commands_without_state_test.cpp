// Every command that needs the application state refuses cleanly when there
// is none yet, instead of running its body on a missing state.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace vorn::app {
namespace {

// Arguments each command accepts, so that the call reaches its body.
const std::map<std::string, std::string, std::less<>> ARGS = {
    {"contacts_overview", "{}"},
    {"contact_add", R"({"name":"bob","note":""})"},
    {"contact_trust_current_keys", R"({"name":"bob"})"},
    {"contact_set_note", R"({"name":"bob","note":"x"})"},
    {"contact_remove", R"({"name":"bob"})"},
    {"contact_block", R"({"name":"bob"})"},
    {"contact_unblock", R"({"name":"bob"})"},
    {"lookup_name", R"({"name":"bob"})"},
    {"directory", "{}"},
    {"refresh_names", "{}"},
    {"resolve_directory_name", R"({"name":"bob"})"},
    {"name_key_control", R"({"name":"bob"})"},
    {"vault_export", R"({"path":"b.vornbak","passphrase":"correct horse"})"},
    {"vault_import", R"({"path":"b.vornbak","passphrase":"correct horse"})"},
    {"file_encrypt", R"({"recipient":"alice","path":"a.txt"})"},
    {"file_decrypt", R"({"path":"a.txt.bnenc"})"},
    {"file_sign", R"({"signer":"alice","path":"a.txt"})"},
    {"file_verify", R"({"path":"a.txt"})"},
    {"lock_status", "{}"},
    {"lock_set", R"({"passphrase":"correct horse"})"},
    {"lock_remove", R"({"passphrase":"correct horse"})"},
    {"lock_now", "{}"},
    {"unlock", R"({"passphrase":"correct horse"})"},
    {"lock_set_idle", R"({"afterMinutes":5})"},
    {"lock_touch", "{}"},
    {"get_settings", "{}"},
    {"save_settings", R"({"update":{"node":{}}})"},
    {"test_connection", R"({"update":{"node":{}}})"},
    {"node_status", "{}"},
    {"managed_node_status", "{}"},
    {"managed_node_install", "{}"},
    {"managed_node_start", "{}"},
    {"managed_node_stop", "{}"},
    {"save_network_settings", R"({"update":{"network":{}}})"},
    {"own_hub_status", "{}"},
    {"own_hub_start", "{}"},
    {"own_hub_stop", "{}"},
    {"own_hub_use", R"({"useIt":true})"},
    {"save_own_hub_settings", R"({"update":{"hub":{}}})"},
    {"notepad_sign", R"({"signer":"alice","text":"hi"})"},
    {"notepad_verify", R"({"text":"hi"})"},
    {"notepad_encrypt", R"({"recipient":"alice","text":"hi"})"},
    {"notepad_encrypt_many", R"({"recipients":["alice"],"text":"hi"})"},
    {"notepad_decrypt", R"({"text":"hi"})"},
    {"resolve_name", R"({"name":"alice"})"},
    {"my_identities", "{}"},
    {"label_identity", R"({"name":"alice"})"},
    {"name_suggestions", "{}"},
    {"notepad_encrypt_password", R"({"text":"hi","password":"pw"})"},
    {"notepad_decrypt_password", R"({"text":"hi","password":"pw"})"},
    {"wallet_new_phrase", "{}"},
    {"wallet_restore", R"({"phrase":"a b c"})"},
    {"wallet_check_backup", R"({"phrase":"a b c"})"},
    {"identity_overview", "{}"},
    {"name_availability", R"({"name":"alice"})"},
    {"register_name", R"({"name":"alice","publish":{"signing_key":true,"encryption_key":true,"socket_addr_v4":null}})"},
    {"rotate_keys", R"({"name":"alice","signing":true,"encryption":false})"},
    {"dismiss_name_job", R"({"name":"alice"})"},
    {"wallet_history", "{}"},
    {"wallet_overview", "{}"},
    {"wallet_quote", R"({"to":"x","sats":1,"feeSats":0})"},
    {"wallet_send", R"({"to":"x","sats":1,"feeSats":0})"},
    {"wallet_withdraw", R"({"mainchainAddress":"x","sats":1,"feeSats":0,"mainchainFeeSats":0})"},
    {"wallet_deposit_address", "{}"},
    {"wallet_address_for_name", R"({"name":"bob"})"},
    {"chain_inspect", "{}"},
    {"chain_request_bmm", "{}"},
    {"chain_transaction", R"({"txid":"ab"})"},
    {"resolve_profile", R"({"name":"alice"})"},
    {"activity_feed", "{}"},
    {"publish_profile", R"({"name":"alice","document":{}})"},
    {"save_profile_settings", R"({"profiles":{}})"},
    {"new_receive_address", "{}"},
    {"chat_send", R"({"from":"alice","to":"bob","text":"hi"})"},
    {"chat_send_file", R"({"from":"alice","to":"bob","path":"a.txt"})"},
    {"chat_publish_endpoint", R"({"name":"alice"})"},
    {"chat_endpoint_published", R"({"name":"alice"})"},
    {"chat_allow", R"({"name":"bob","once":true})"},
    {"chat_disallow", R"({"name":"bob"})"},
    {"save_chat_settings", R"({"chat":{}})"},
    {"channel_declare", R"({"name":"alice","channel":{"kind":"group"}})"},
    {"channel_follow", R"({"name":"alice"})"},
    {"channel_unfollow", R"({"name":"alice"})"},
    {"channels_followed", "{}"},
    {"channel_open", R"({"name":"alice"})"},
    {"channel_post", R"({"name":"alice","author":"alice","text":"hi"})"},
    {"channel_posts", R"({"name":"alice"})"},
};

// Commands that work on files alone, or talk only to the hub they are given,
// and need no state.
const std::set<std::string, std::less<>> STATELESS = {"checksums_create", "checksums_verify", "hub_info"};

// The loop is driven by the dispatcher's own registry, not by ARGS, so a command added to
// commands::all() is covered without touching the test body. The default-constructed
// CommandContext stands for the time before a state exists; the contact tests fill the same
// context with a state pointer instead.
TEST(CommandsWithoutState, RefuseInsteadOfRunning) {
  Dispatcher dispatcher(commands::all(), CommandContext{}, 4);
  for (const std::string_view name : dispatcher.registry().names()) {
    // This check has to come before the lookup in ARGS: the stateless commands have no entry
    // there, so they would trip the assertion below.
    if (STATELESS.contains(name)) continue;
    // Adds the command's name to any failure reported in this round of the loop. Without it, a
    // failed outcome check would show a reply body but not which command gave it. The trace ends
    // with the round.
    SCOPED_TRACE(std::string(name));
    // The name is a string_view while the keys are std::string. The transparent comparator
    // std::less<> on the map lets find compare the two directly, without building a temporary
    // string; STATELESS is declared the same way for contains.
    const auto args = ARGS.find(name);
    // This must be ASSERT and not EXPECT, because args is dereferenced next and end() must not be.
    // A failure leaves the whole test, so commands that come later in the registry go unchecked
    // until the entry is added.
    ASSERT_NE(args, ARGS.end()) << "give the new command arguments here";
    // The arguments must fit the command's declared fields. A missing or wrongly typed field ends
    // as invalid_args before the command runs, which would fail the next check although it says
    // nothing about the missing state.
    const Reply reply = dispatcher.invoke_sync(name, args->second);
    // An outcome of resolved would mean the command answered without a state, and invalid_args
    // that the entry in ARGS is out of date. The body is printed to tell these apart.
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.body;
    // Being rejected is not enough, since a command can also be rejected for a reason of its own,
    // such as an unreadable contacts file. The message ties the refusal to the missing state. It
    // is searched for rather than compared whole because the body is a JSON error with more in it
    // than the message.
    EXPECT_NE(reply.body.find("Vorn has not started yet."), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace vorn::app
