/*
 * Every command here except name_suggestions fetches the node client first and returns its error
 * before doing anything else; the core notepad functions then do the work, and typed results
 * become ordered JSON. Successful results feed the name book: names met in a verification, an
 * encryption or a lookup are noted as recent, and names the wallet signs as are remembered as its
 * own. That book in turn supplies the labels of the identity list, the suggestions and the known
 * matches of a signer who gave no name. register_notepad binds the functions to their command
 * names.
 */
#include "app/commands/notepad.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/commands/contact_status.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/notepad/encryption.hpp"
#include "core/notepad/name.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace np = core::notepad;
using bitnames::RpcClient;
using util::json::OrderedJson;

namespace {

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// An absent signer, or one that is blank, asks for no signature; any other
// value goes on untrimmed (signing cleans it).
std::optional<std::string_view> signer_given(const std::optional<std::string>& sign_as) {
  if (!sign_as || util::is_blank(*sign_as)) return std::nullopt;
  // The view points into the caller's string, so sign_as must outlive it. Both encrypt commands
  // hold it as a by-value parameter for the whole call.
  return std::string_view(*sign_as);
}

// The names of the saved contacts, in the book's (ascending) order.
std::vector<std::string> contact_names(const core::identity::AddressBook& book) {
  std::vector<std::string> out;
  for (const auto& entry : book.contacts()) out.push_back(entry.first);
  return out;
}

void note_recent(AppState& state, std::string_view name) {
  state.with_names([name](names::NameBook& book) { book.note_recent(name); });
}

// The wallet's unspent outputs; a wallet without seed says so in a sentence.
CommandResult<std::vector<bitnames::PointedOutput>> wallet_outputs(const RpcClient& client) {
  auto outputs = client.get_wallet_utxos();
  if (outputs) return std::move(*outputs);
  // The missing seed gets its own error, so my_identities and label_identity report it in the same
  // words. Other RPC failures go through from_rpc, which takes the error by move and so has to
  // come last.
  if (outputs.error().is_missing_seed()) return tl::make_unexpected(to_command_error(np::NotepadError::no_seed()));
  return tl::make_unexpected(to_command_error(np::NotepadError::from_rpc(std::move(outputs.error()))));
}

// ---- Signing -------------------------------------------------------------------------

CommandResult<OrderedJson> notepad_sign(AppState& state, std::string signer, std::string text) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto signed_text = np::sign(**client, signer, text);
  if (!signed_text) return tl::make_unexpected(to_command_error(signed_text.error()));
  // The name comes from the signed result and not from the argument, which may hold the uncleaned
  // input. Waiting for success keeps a failed attempt from putting a name in the book.
  remember_own(state, signed_text->signer);
  return signed_text->to_json();
}

CommandResult<OrderedJson> notepad_verify(AppState& state, std::string text) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto verification = np::verify(**client, text);
  if (!verification) return tl::make_unexpected(to_command_error(verification.error()));
  // Only a Verified signer is noted as recent. The pointer reaches into verification, so the name
  // must be noted before the return statement moves verification away.
  if (const auto* verified = std::get_if<np::SignerStatus::Verified>(&verification->signer.value)) {
    note_recent(state, verified->name);
  }
  return notepad::verification_view(state, std::move(*verification)).to_json();
}

// ---- Encryption ----------------------------------------------------------------------

CommandResult<OrderedJson> notepad_encrypt(AppState& state, std::string recipient, std::string text,
                                           std::optional<std::string> sign_as) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto encrypted = np::encrypt(**client, recipient, text, signer_given(sign_as));
  if (!encrypted) return tl::make_unexpected(to_command_error(encrypted.error()));
  note_recent(state, encrypted->recipient);
  // The result carries a signer only when a signature was made, so an unsigned encryption adds the
  // recipient to the recent names and leaves the own names alone.
  if (encrypted->signer) remember_own(state, *encrypted->signer);
  return encrypted->to_json();
}

CommandResult<OrderedJson> notepad_encrypt_many(AppState& state, std::vector<std::string> recipients,
                                                std::string text, std::optional<std::string> sign_as) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto encrypted = np::encrypt_many(**client, recipients, text, signer_given(sign_as));
  if (!encrypted) return tl::make_unexpected(to_command_error(encrypted.error()));

  OrderedJson blocks = OrderedJson::array();
  OrderedJson names = OrderedJson::array();
  for (const auto& block : encrypted->blocks) {
    note_recent(state, block.recipient);
    blocks.push_back(block.to_json());
    names.push_back(block.recipient);
  }
  // One sign_as covers the whole call, so the first block's signer stands for all of them. The
  // empty test is needed because front() on an empty vector is undefined. Blocks for A and B
  // signed as S give recipients [A, B] and signer S.
  const std::optional<std::string> signer =
      encrypted->blocks.empty() ? std::nullopt : encrypted->blocks.front().signer;
  if (signer) remember_own(state, *signer);

  OrderedJson view = OrderedJson::object();
  view["armored"] = encrypted->armored;
  view["blocks"] = std::move(blocks);
  view["recipients"] = std::move(names);
  view["signer"] = text_or_null(signer);
  return view;
}

CommandResult<OrderedJson> notepad_decrypt(AppState& state, std::string text) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto decrypted = np::decrypt(**client, text);
  if (!decrypted) return tl::make_unexpected(to_command_error(decrypted.error()));

  OrderedJson view = OrderedJson::object();
  view["plaintext"] = decrypted->plaintext;
  view["recipient"] = text_or_null(decrypted->recipient);
  // The value is null when the result carries no verification; otherwise it has the same shape as
  // the reply of notepad_verify. Moving the verification out is fine here because nothing reads it
  // afterwards.
  view["verification"] =
      decrypted->verification
          ? notepad::verification_view(state, std::move(*decrypted->verification)).to_json()
          : OrderedJson(nullptr);
  return view;
}

// ---- Names ---------------------------------------------------------------------------

CommandResult<OrderedJson> resolve_name(AppState& state, std::string name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto resolved = np::resolve(**client, name);
  if (!resolved) return tl::make_unexpected(to_command_error(resolved.error()));

  std::optional<core::identity::ContactStatus> contact;
  // The saved contact is compared with the keys of the record just fetched, so the lookup is not
  // repeated. A name that is not in the address book leaves contact empty, which is a different
  // answer from a saved contact whose keys differ.
  if (const auto saved = state.contacts().get(resolved->name)) {
    contact = saved->compare(published_keys(resolved->record));
  }
  note_recent(state, resolved->name);

  const auto& record = resolved->record;
  OrderedJson view = OrderedJson::object();
  view["name"] = resolved->name;
  view["hash"] = resolved->hash.to_hex();
  view["seq_id"] = record.seq_id;
  view["signing_key"] = record.signing_pubkey ? OrderedJson(record.signing_pubkey->text()) : OrderedJson(nullptr);
  view["encryption_key"] =
      record.encryption_pubkey ? OrderedJson(record.encryption_pubkey->text()) : OrderedJson(nullptr);
  view["contact"] = core::identity::to_json(contact);
  return view;
}

CommandResult<OrderedJson> my_identities(AppState& state) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto outputs = wallet_outputs(**client);
  if (!outputs) return tl::make_unexpected(outputs.error());

  std::vector<bitnames::BitNameHash> held = bitnames::wallet_names(*outputs);
  // std::unique drops only neighbouring equals, so the sort has to come first: [b, a, b] becomes
  // [a, b, b] and then [a, b]. The ascending order also matters further down, where unnamed
  // entries keep it.
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());

  struct Identity {
    bitnames::BitNameHash hash;
    std::optional<std::string> name;
    bool can_sign = false;
    bool can_receive = false;
  };
  std::vector<Identity> identities;
  for (const auto& hash : held) {
    const auto record = (*client)->bitname_data(hash);
    // One failed record query fails the whole command, so the caller never gets a list that is
    // silently short. There is one query for each distinct hash held.
    if (!record) return tl::make_unexpected(to_command_error(record.error()));
    Identity identity;
    identity.hash = hash;
    // An empty record leaves both flags false, and the name is still listed, because holding it
    // does not depend on published keys.
    if (*record) {
      identity.can_sign = (*record)->signing_pubkey.has_value();
      identity.can_receive = (*record)->encryption_pubkey.has_value();
    }
    // The label is copied into a string of its own inside the step, so the identity refers to
    // nothing in the name book once with_names has returned.
    identity.name = state.with_names([&hash](names::NameBook& book) -> std::optional<std::string> {
      const auto label = book.label(hash);
      return label ? std::optional<std::string>(*label) : std::nullopt;
    });
    identities.push_back(std::move(identity));
  }
  // Named entries first, by name; unnamed ones after them in hash order.
  std::stable_sort(identities.begin(), identities.end(), [](const Identity& a, const Identity& b) {
    // Two unnamed entries compare as equal, and the stable sort then leaves them in the hash order
    // made above. Bob, h1, Alice, h2 comes out as Alice, Bob, h1, h2. Names compare byte by byte,
    // so "Zoe" sorts before "adam".
    if (a.name && b.name) return *a.name < *b.name;
    return a.name.has_value() && !b.name.has_value();
  });

  OrderedJson list = OrderedJson::array();
  for (const auto& identity : identities) {
    OrderedJson entry = OrderedJson::object();
    entry["hash"] = identity.hash.to_hex();
    entry["name"] = text_or_null(identity.name);
    entry["can_sign"] = identity.can_sign;
    entry["can_receive"] = identity.can_receive;
    list.push_back(std::move(entry));
  }
  return list;
}

// A name cannot be read back from its hash, so the user supplies it and a match proves it: the
// cleaned name is hashed and looked for among the wallet's outputs. Cleaning comes before the
// wallet query, so a malformed name is refused without one.
CommandResult<void> label_identity(AppState& state, std::string name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto cleaned = np::clean_name(name);
  if (!cleaned) return tl::make_unexpected(to_command_error(cleaned.error()));
  const auto outputs = wallet_outputs(**client);
  if (!outputs) return tl::make_unexpected(outputs.error());
  if (bitnames::holder_output(*outputs, bitnames::BitNameHash::of(*cleaned)) == nullptr) {
    return tl::make_unexpected(CommandError(
        ErrorKind::not_your_key,
        fmt::format("`{}` is not a BitName held by this wallet. Names are case-sensitive.", *cleaned)));
  }
  // A failed save is only logged by remember_own, so the command still reports success in that
  // case.
  remember_own(state, *cleaned);
  return {};
}

CommandResult<std::vector<std::string>> name_suggestions(AppState& state) {
  // The contact names are collected before with_names, so the step that runs under the state's
  // lock does not call back into the state.
  const std::vector<std::string> contacts = contact_names(state.contacts());
  return state.with_names([&](names::NameBook& book) { return book.suggestions(contacts); });
}

}  // namespace

namespace notepad {

OrderedJson VerificationView::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["signature_valid"] = verification.signature_valid;
  out["signer"] = verification.signer.to_json();
  out["verifying_key"] = verification.verifying_key;
  out["message"] = verification.message;
  out["trusted"] = trusted;
  out["known_matches"] = known_matches;
  out["contact"] = core::identity::to_json(contact);
  return out;
}

// Works out one name to stand for the signer, looks up its contact status, and takes the
// verification into the view last. Without such a name the contact stays empty.
VerificationView verification_view(AppState& state, np::Verification verification) {
  const core::identity::AddressBook address_book = state.contacts();
  VerificationView view;
  std::optional<std::string> signer;
  std::visit(
      [&](const auto& status) {
        using S = std::decay_t<decltype(status)>;
        // Unclaimed is the one status handled without a name of its own. The else branch reads
        // status.name, so any other alternative of the variant must have that member or this will
        // not compile.
        if constexpr (std::is_same_v<S, np::SignerStatus::Unclaimed>) {
          // Own names, then recent names, then contacts.
          const std::vector<std::string> contacts = contact_names(address_book);
          const auto known = state.with_names([&](names::NameBook& name_book) {
            return bitnames::names_for_hashes(
                status.matching_names,
                [&name_book](const bitnames::BitNameHash& hash) -> std::optional<std::string> {
                  const auto label = name_book.label(hash);
                  return label ? std::optional<std::string>(*label) : std::nullopt;
                },
                contacts);
          });
          for (const auto& [hash, name] : known) view.known_matches.push_back(name);
          // Several known names may match; the first one is used for the contact status, while the
          // view lists them all.
          if (!view.known_matches.empty()) signer = view.known_matches.front();
        } else {
          signer = status.name;
        }
      },
      verification.signer.value);
  if (signer) view.contact = contact_status_for(state, *signer);
  // A valid signature is not enough: an Unclaimed signer stays untrusted even when known_matches
  // has entries, since the block itself did not say who signed it.
  view.trusted = verification.signature_valid &&
                 std::holds_alternative<np::SignerStatus::Verified>(verification.signer.value);
  // This move has to stay last, because the visit and the trusted test above both read the
  // parameter.
  view.verification = std::move(verification);
  return view;
}

}  // namespace notepad

void register_notepad(Registry& registry) {
  // The arg entries follow the order of the function's parameters after the state. Here both are
  // strings, so swapping them would still compile and would sign the signer's name with the text
  // as signer.
  registry.add("notepad_sign", with_state(notepad_sign), arg<std::string>("signer"), arg<std::string>("text"));
  registry.add("notepad_verify", with_state(notepad_verify), arg<std::string>("text"));
  registry.add("notepad_encrypt", with_state(notepad_encrypt), arg<std::string>("recipient"), arg<std::string>("text"),
               arg<std::optional<std::string>>("signAs"));
  registry.add("notepad_encrypt_many", with_state(notepad_encrypt_many), arg<std::vector<std::string>>("recipients"),
               arg<std::string>("text"), arg<std::optional<std::string>>("signAs"));
  registry.add("notepad_decrypt", with_state(notepad_decrypt), arg<std::string>("text"));
  registry.add("resolve_name", with_state(resolve_name), arg<std::string>("name"));
  registry.add("my_identities", with_state(my_identities));
  registry.add("label_identity", with_state(label_identity), arg<std::string>("name"));
  registry.add("name_suggestions", with_state(name_suggestions));
}

}  // namespace vorn::app::commands
