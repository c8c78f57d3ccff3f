/*
 * Encrypts and decrypts notepad text under a password, with the node needed only for signatures.
 * Encryption requires a client just when a signer is given, while decryption uses one if it can
 * and carries on if not. The decrypted reply has the same three keys as that of notepad_decrypt,
 * and its verification is built by the same notepad::verification_view.
 */
#include "app/commands/password.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/commands/notepad.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/notepad/signing.hpp"
#include "core/password/password.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace pw = core::password;
using util::json::OrderedJson;

namespace {

CommandResult<std::string> notepad_encrypt_password(AppState& state, std::string text,
                                                    std::string password, std::optional<std::string> sign_as) {
  if (!sign_as || util::is_blank(*sign_as)) {
    // Unsigned: no node is asked for anything.
    return pw::encrypt(text, password).map_error(as_command_error);
  }

  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  core::notepad::NodeNotary notary(**client);
  auto encrypted = pw::encrypt_signed(notary, text, password, std::string_view(*sign_as));
  if (!encrypted) {
    // The signed path can fail with more than one type of error, held in a variant; the visit
    // turns whichever it holds into a command error.
    return tl::make_unexpected(std::visit(as_command_error, encrypted.error()));
  }
  if (encrypted->signer) remember_own(state, *encrypted->signer);
  return std::move(encrypted->armored);
}

CommandResult<OrderedJson> notepad_decrypt_password(AppState& state, std::string text,
                                                    std::string password) {
  // Without a usable node the message still opens; its signature just goes
  // unchecked.
  const auto client = state.rpc();
  // Stays empty without a client, and decrypt_verified then gets a null pointer. It is declared
  // after client, so it is destroyed before the client it was built on.
  std::optional<core::notepad::NodeNotary> notary;
  if (client) notary.emplace(**client);

  auto opened = pw::decrypt_verified(notary ? &*notary : nullptr, text, password);
  if (!opened) return tl::make_unexpected(to_command_error(opened.error()));

  OrderedJson view = OrderedJson::object();
  view["plaintext"] = std::move(opened->plaintext);
  // Always null, since a password message is opened by password and not by a recipient's name; the
  // key stays so that the reply keeps its shape.
  view["recipient"] = nullptr;
  view["verification"] = opened->verification
                             ? notepad::verification_view(state, std::move(*opened->verification)).to_json()
                             : OrderedJson(nullptr);
  return view;
}

}  // namespace

void register_password(Registry& registry) {
  registry.add("notepad_encrypt_password", with_state(notepad_encrypt_password), arg<std::string>("text"),
               arg<std::string>("password"), arg<std::optional<std::string>>("signAs"));
  registry.add("notepad_decrypt_password", with_state(notepad_decrypt_password), arg<std::string>("text"),
               arg<std::string>("password"));
}

}  // namespace vorn::app::commands
