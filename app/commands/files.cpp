/*
 * Runs each file command in the same order: check every path given, take the node client from the
 * state where one is needed, make one core::files call, then turn its result into JSON or its
 * failure into a CommandError. A refused path therefore ends a command before the node is asked
 * for anything. Encrypting and signing also record names in the state, but not until the core call
 * has succeeded. Decrypting and verifying share one view builder, so both report a signature in
 * the same form. The two checksum commands use neither the state nor the node.
 */
#include "app/commands/files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/own_names.hpp"
#include "app/commands/paths.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/files/container.hpp"
#include "core/files/node_files.hpp"
#include "core/files/signatures.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace fs = std::filesystem;
namespace cf = core::files;
using util::json::OrderedJson;

namespace files {

OrderedJson FileVerificationView::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["file_name"] = file_name;
  out["signed_file_name"] = signed_file_name;
  out["content_matches"] = content_matches;
  out["trusted"] = trusted;
  out["verification"] = verification.to_json();
  return out;
}

// Takes the check by value and empties it into the view, so a caller with an optional or expected
// result moves it in.
FileVerificationView file_verification_view(AppState& state, cf::FileVerification checked) {
  FileVerificationView view;
  view.file_name = std::move(checked.file_name);
  view.signed_file_name = std::move(checked.signed_file_name);
  view.content_matches = checked.content_matches;
  // Three conditions must hold together: a valid signature by a verified signer over content that
  // has since changed gives content_matches false and so trusted false. This has to be worked out
  // before the next statement, which moves checked.verification away.
  view.trusted = checked.content_matches && checked.verification.signature_valid &&
                 std::holds_alternative<core::notepad::SignerStatus::Verified>(checked.verification.signer.value);
  view.verification = notepad::verification_view(state, std::move(checked.verification));
  return view;
}

}  // namespace files

namespace {

// An absent text stays absent, which leaves the choice of a default to the core call. A present
// but empty text becomes a present, empty path, not an absent one.
std::optional<fs::path> path_of(const std::optional<std::string>& text) {
  return text ? std::optional<fs::path>(*text) : std::nullopt;
}

// Returns the refusal of a path check from the command.
#define VORN_CHECK_PATH(check)                                                               \
  do {                                                                                       \
    if (auto checked = (check); !checked) return tl::unexpected(std::move(checked.error())); \
  } while (false)

// ---- Encryption ----------------------------------------------------------------------

CommandResult<OrderedJson> file_encrypt(AppState& state, std::string recipient, std::string path,
                                        std::optional<std::string> sign_as) {
  VORN_CHECK_PATH(paths::input_file(path));
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  // A blank signer asks for no signature; any other goes on untrimmed.
  std::optional<std::string_view> signer;
  // The view points into sign_as, which as a parameter lives until the command returns, so it
  // holds for the whole encrypt_file call. A sign_as of "  " leaves signer unset, while " bob " is
  // passed on with its spaces.
  if (sign_as && !util::is_blank(*sign_as)) signer = *sign_as;

  cf::NodeFiles node(**client);
  auto encrypted = cf::encrypt_file(node, recipient, path, signer);
  if (!encrypted) return tl::make_unexpected(to_command_error(encrypted.error()));
  // The recipient is taken from the result, not from the argument, so the book gets the name as
  // encrypt_file reports it. A failed encryption has returned by now and leaves no recent entry.
  state.with_names([&](names::NameBook& book) { book.note_recent(encrypted->recipient); });
  if (encrypted->signer) remember_own(state, *encrypted->signer);
  return encrypted->to_json();
}

CommandResult<OrderedJson> file_decrypt(AppState& state, std::string path,
                                        std::optional<std::string> output_dir) {
  VORN_CHECK_PATH(paths::input_file(path));
  // The macro expands to a single do/while statement, which is what lets it stand under an if
  // without braces. Its return leaves the whole command.
  if (output_dir) VORN_CHECK_PATH(paths::named_path(*output_dir));
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());

  cf::NodeFiles node(**client);
  auto decrypted = cf::decrypt_file(node, path, path_of(output_dir));
  if (!decrypted) return tl::make_unexpected(to_command_error(decrypted.error()));

  OrderedJson view = OrderedJson::object();
  view["output_path"] = cf::display_path(decrypted->output_path);
  view["recipient"] = std::move(decrypted->recipient);
  // JSON null means decrypt_file returned no verification at all. One that was made but did not
  // succeed still gives an object, with trusted false, so the two cases stay distinct for the
  // reader. Both branches must be OrderedJson for the conditional to compile, hence the wrapped
  // nullptr.
  view["verification"] = decrypted->verification
                             ? files::file_verification_view(state, std::move(*decrypted->verification)).to_json()
                             : OrderedJson(nullptr);
  return view;
}

// ---- Signatures ----------------------------------------------------------------------

CommandResult<OrderedJson> file_sign(AppState& state, std::string signer, std::string path) {
  VORN_CHECK_PATH(paths::input_file(path));
  // sign_file is not handed this path; it picks the place of the signature itself. The check
  // covers the real output only as long as both append SIGNATURE_EXTENSION in the same way.
  VORN_CHECK_PATH(paths::output_file(cf::with_extra_extension(path, cf::SIGNATURE_EXTENSION)));
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());

  core::notepad::NodeNotary notary(**client);
  auto signed_file = cf::sign_file(notary, signer, path);
  if (!signed_file) return tl::make_unexpected(to_command_error(signed_file.error()));
  remember_own(state, signed_file->signer);
  return signed_file->to_json();
}

CommandResult<OrderedJson> file_verify(AppState& state, std::string path,
                                       std::optional<std::string> signature_path) {
  VORN_CHECK_PATH(paths::input_file(path));
  // Checks the signature file that will be read: the one named, or else the default name beside
  // the checked file. verify_file receives the absent path as absent, so its own default has to
  // agree with this one.
  VORN_CHECK_PATH(paths::input_file(signature_path ? fs::path(*signature_path)
                                                   : cf::with_extra_extension(path, cf::SIGNATURE_EXTENSION)));
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());

  core::notepad::NodeNotary notary(**client);
  auto checked = cf::verify_file(notary, path, path_of(signature_path));
  if (!checked) return tl::make_unexpected(to_command_error(checked.error()));
  return files::file_verification_view(state, std::move(*checked)).to_json();
}

// ---- Checksum lists ------------------------------------------------------------------

CommandResult<OrderedJson> checksums_create(const CommandContext&, std::vector<std::string> files,
                                            std::optional<std::string> output_path) {
  // The first refused path ends the command, so no list is started when a later file in it is
  // unacceptable. An empty list passes through here and is dealt with below.
  for (const std::string& path : files) VORN_CHECK_PATH(paths::input_file(path));
  if (output_path) VORN_CHECK_PATH(paths::named_path(*output_path));
  fs::path output;
  if (output_path) {
    output = *output_path;
  } else {
    // Beside the first file; a path without a folder part ("" or a root)
    // leaves nowhere to put it.
    const fs::path first = files.empty() ? fs::path() : fs::path(files.front());
    // "/d/a.txt" has a relative part and gives the folder "/d"; "a.txt" has one too and gives an
    // empty folder. An empty file list ends here as an empty path, but only when no output was
    // named: with one, the empty list goes on to create_checksums.
    if (!first.has_relative_path()) {
      return tl::make_unexpected(CommandError(ErrorKind::invalid_input, std::string(files::CHOOSE_SOME_FILES)));
    }
    output = cf::default_checksums_path(first.parent_path());
  }
  // Applies to the derived path as well as to a named one, which has then passed both named_path
  // and this check.
  VORN_CHECK_PATH(paths::output_file(output));
  const std::vector<fs::path> listed(files.begin(), files.end());
  auto made = cf::create_checksums(listed, output);
  if (!made) return tl::make_unexpected(to_command_error(made.error()));
  return made->to_json();
}

// The report is written as its files are checked, straight as JSON text: a
// long list costs the text of its answer and little more.
CommandResult<JsonText> checksums_verify(const CommandContext&, std::string path) {
  VORN_CHECK_PATH(paths::input_file(path));
  auto report = cf::verify_checksums_json_text(path);
  if (!report) return tl::make_unexpected(to_command_error(report.error()));
  return JsonText{std::move(*report)};
}

#undef VORN_CHECK_PATH

}  // namespace

// The arg entries must follow the order of the function's parameters after the state or context.
// Several neighbours share a type, such as recipient and path, so swapping them would still
// compile. The strings are the argument names callers use and may differ from the C++ ones:
// "paths" fills the parameter called files.
void register_files(Registry& registry) {
  registry.add("file_encrypt", with_state(file_encrypt), arg<std::string>("recipient"), arg<std::string>("path"),
               arg<std::optional<std::string>>("signAs"));
  registry.add("file_decrypt", with_state(file_decrypt), arg<std::string>("path"), arg<std::optional<std::string>>("outputDir"));
  registry.add("file_sign", with_state(file_sign), arg<std::string>("signer"), arg<std::string>("path"));
  registry.add("file_verify", with_state(file_verify), arg<std::string>("path"), arg<std::optional<std::string>>("signaturePath"));
  registry.add("checksums_create", checksums_create, arg<std::vector<std::string>>("paths"),
               arg<std::optional<std::string>>("outputPath"));
  registry.add("checksums_verify", checksums_verify, arg<std::string>("path"));
}

}  // namespace vorn::app::commands
