/*
 * Exposes wallet operations as named commands that run against the node. A call passes through
 * with_state, which supplies the application state, then through a lambda that hands its arguments
 * to on_node, which fetches the client and runs the matching core wallet function. Results travel
 * back the same way, with core errors turned into command errors in on_node. Nothing is kept here
 * between calls.
 */
#include "app/commands/wallet.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "core/wallet/history.hpp"
#include "core/wallet/payee.hpp"
#include "core/wallet/payments.hpp"

namespace vorn::app::commands {

namespace {

namespace wallet = core::wallet;

// The rows `wallet_history` shows.
constexpr std::size_t HISTORY_LIMIT = 50;

// Runs `operation` on the state's node client; a state without a client
// fails with the error stored when it could not be built.
template <class Operation>
auto on_node(const AppState& state, Operation operation)
    -> CommandResult<typename std::invoke_result_t<Operation&, const bitnames::RpcClient&>::value_type> {
  // This local keeps hold of the client while the operation runs on a reference to it, so a result
  // must not refer back to that client.
  auto client = state.rpc();
  if (!client) return tl::unexpected(std::move(client.error()));
  // The first star unwraps the expected, the second the handle inside it. Only an error is
  // converted; a value passes through unchanged, which is why the return type is built from the
  // operation's value_type.
  return operation(**client).map_error(as_command_error);
}

}  // namespace

void register_wallet(Registry& registry) {
  registry.add("wallet_history", with_state([](AppState& state) {
                 return on_node(state, [](const bitnames::RpcClient& client) {
                   return wallet::history(client, HISTORY_LIMIT);
                 });
               }));
  registry.add("wallet_overview", with_state([](AppState& state) {
                 return on_node(state, [](const bitnames::RpcClient& client) { return wallet::overview(client); });
               }));
  registry.add("wallet_quote", with_state([](AppState& state, const std::string& to, std::uint64_t sats,
                                             std::uint64_t fee_sats) {
                 // Capturing by reference works because on_node calls the lambda before it
                 // returns; one stored for later would dangle.
                 return on_node(state, [&](const bitnames::RpcClient& client) {
                   return wallet::quote(client, to, sats, fee_sats);
                 });
               }),
               arg<std::string>("to"), arg<std::uint64_t>("sats"), arg<std::uint64_t>("feeSats"));
  // No quote is carried over from wallet_quote: recipient, amount and fee come afresh with this
  // call.
  registry.add("wallet_send", with_state([](AppState& state, const std::string& to, std::uint64_t sats,
                                            std::uint64_t fee_sats) {
                 return on_node(state, [&](const bitnames::RpcClient& client) {
                   return wallet::send(client, to, sats, fee_sats);
                 });
               }),
               arg<std::string>("to"), arg<std::uint64_t>("sats"), arg<std::uint64_t>("feeSats"));
  // Three of the parameters share one integer type, so the arg list must keep the lambda's order:
  // swapping two would still compile and mix up amount and fees.
  registry.add("wallet_withdraw",
               with_state([](AppState& state, const std::string& mainchain_address, std::uint64_t sats,
                             std::uint64_t fee_sats, std::uint64_t mainchain_fee_sats) {
                 return on_node(state, [&](const bitnames::RpcClient& client) {
                   return wallet::withdraw(client, mainchain_address, sats, fee_sats, mainchain_fee_sats);
                 });
               }),
               arg<std::string>("mainchainAddress"), arg<std::uint64_t>("sats"), arg<std::uint64_t>("feeSats"),
               arg<std::uint64_t>("mainchainFeeSats"));
  registry.add("wallet_deposit_address", with_state([](AppState& state) {
                 return on_node(state,
                                [](const bitnames::RpcClient& client) { return wallet::deposit_address(client); });
               }));
  // The name is used exactly as passed; the profile's resolution cleans it
  // for its own lookup.
  registry.add("wallet_address_for_name", with_state([](AppState& state, const std::string& name) {
                 // Read once before the node is asked, so the whole lookup works from one set of
                 // options.
                 const auto options = state.profile_settings().resolve_options();
                 return on_node(state, [&](const bitnames::RpcClient& client) {
                   return wallet::address_for_name(client, name, options);
                 });
               }),
               arg<std::string>("name"));
}

}  // namespace vorn::app::commands
