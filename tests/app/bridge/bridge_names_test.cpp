// Names as a real `vorn-bridge` app takes them from the front end, against
// the fake node: names on chain made of emoji sequences sign, verify,
// publish their chat endpoint and are acted on by their owner; a look-alike
// is another name, usable but never registered from here; a backup of many
// own names imports in one save; checksum lists written by the machine's
// b3sum are read as b3sum reads them; and an allowance is given only to a
// name.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/backup/backup.hpp"
#include "tests/support/bridge_app.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/running_hub.hpp"
#include "util/json.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using util::json::Json;

// U+1F468 U+200D U+1F469 U+200D U+1F467, U+1F469 U+200D U+1F4BB, and the
// flag of Scotland: U+1F3F4 and the tags "gbsct" ended by U+E007F.
const std::string FAMILY = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
const std::string CODER = "\U0001F469\u200D\U0001F4BB";
const std::string SCOTLAND = "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
// Shows as "alice"; somebody else registered it.
const std::string LOOK_ALIKE = "ali\u200B" "ce";

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string instead
// of an error, which a caller notices when it parses the result.
std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two wallets share one fake chain: the app works on `mine_`, which owns the emoji names, while
// `theirs_` owns "alice" and its look-alike, so those two are other people's names to the app. The
// members are destroyed in reverse order, so the app goes first, then the hub, the nodes and the
// chain, and last the folder they worked in.
class BridgeNames : public ::testing::Test {
 protected:
  // The order matters: the hub has to run before the settings are written, since they carry its
  // URL, and the settings have to be on disk before the app starts.
  void SetUp() override {
    ASSERT_TRUE(mine_.seed_new_phrase());
    ASSERT_TRUE(theirs_.seed_new_phrase());
    for (const std::string& name : {FAMILY, CODER, SCOTLAND}) {
      const auto registered = mine_.register_name(name);
      ASSERT_TRUE(registered) << registered.error().message;
    }
    for (const std::string& name : {LOOK_ALIKE, std::string("alice")}) {
      const auto registered = theirs_.register_name(name);
      ASSERT_TRUE(registered) << registered.error().message;
    }
    // A hub of the names' own node hosts the profiles that carry endpoints.
    auto hub_node = bitnames::ClientConfig::create(theirs_.url());
    ASSERT_TRUE(hub_node);
    hub_ = std::make_unique<RunningHub>(std::move(*hub_node));
    const auto dir = root_.path() / "app";
    std::filesystem::create_directories(dir / "config");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the app is started on it.
    std::ofstream(dir / "config" / "settings.json") << Json{
        {"node", {{"url", mine_.url()}, {"mainchain_url", ""}}},
        {"profiles", {{"resolver_url", hub_->url()}, {"allow_private", true}}},
        {"chat", {{"hubs", {hub_->url()}}, {"use_mailbox", false}}},
    }.dump();
    app_ = std::make_unique<BridgeApp>(BridgeApp::Options{
        .program = std::filesystem::path(VORN_BINARY_DIR) / "app" / "vorn-bridge",
        .dir = dir,
        .token = "names-test-token",
        .args = {"--memory-keychain", "--chat-listen", "127.0.0.1:0"},
        .env = {{"HOME", root_.path().string()}}});
    ASSERT_TRUE(app_->started()) << app_->log();
    // The vault opens a moment after the start.
    BridgeAnswer ready;
    // A harmless command is the probe: it takes an allowance from a name that was never given one,
    // so it can be repeated until it is answered. `ready` keeps the last refusal for the failure
    // message below.
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      ready = app_->call("chat_disallow", {{"name", "nobody"}});
      if (ready.ok()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready.ok()) << ready.text() << app_->log();
  }

  // Runs a command that has to succeed. A refusal is recorded without ending the test, and the
  // caller then gets a null Json. The arguments are cut to 200 characters in the message because
  // some tests pass names of hundreds of kilobytes.
  Json ok(std::string_view command, const Json& args, std::chrono::milliseconds guard = 30s) {
    const BridgeAnswer answer = app_->call(command, args, guard);
    EXPECT_TRUE(answer.ok()) << command << " " << args.dump().substr(0, 200) << ": " << answer.text() << "\n"
                             << app_->log();
    return answer.ok() ? answer.json() : Json();
  }

  // The refusal's kind and message ("" when it was answered).
  std::pair<std::string, std::string> refused(std::string_view command, const Json& args) {
    const BridgeAnswer answer = app_->call(command, args);
    EXPECT_FALSE(answer.ok()) << command << ": " << answer.text().substr(0, 300);
    const Json error = answer.json();
    // A body that is no JSON object is returned raw in the message's place, so that a comparison
    // with the expected pair fails and shows it.
    if (!error.is_object()) return {"", answer.body};
    return {error.value("kind", ""), error.value("message", "")};
  }

  ScratchDir root_{"vorn-bridge-names-"};
  std::shared_ptr<FakeChain> chain_ = std::make_shared<FakeChain>();
  FakeNode mine_{chain_};
  FakeNode theirs_{chain_};
  std::unique_ptr<RunningHub> hub_;
  std::unique_ptr<BridgeApp> app_;
};

TEST_F(BridgeNames, EmojiNamesOnChainSignVerifyAndAreActedOnByTheirOwner) {
  for (const std::string& name : {FAMILY, CODER, SCOTLAND}) {
    SCOPED_TRACE(name);
    // The spaces around the name are to be trimmed and nothing more: SCOTLAND ends in an invisible
    // tag character and FAMILY holds joiners, and all of them have to come back unchanged.
    const Json found = ok("lookup_name", {{"name", " " + name + " "}});
    EXPECT_EQ(found.value("name", ""), name);

    const Json signed_text = ok("notepad_sign", {{"signer", name}, {"text", "Signed by " + name}});
    ASSERT_TRUE(signed_text.contains("armored"));
    EXPECT_EQ(signed_text["signer"], name);
    // The armored text goes back in exactly as it came out. A valid signature and a verified
    // signer are checked apart, as the second also ties the key to the name.
    const Json checked = ok("notepad_verify", {{"text", signed_text["armored"]}});
    EXPECT_EQ(checked["signature_valid"], true) << checked.dump();
    EXPECT_EQ(checked["signer"]["status"], "verified") << checked.dump();
    EXPECT_EQ(checked["signer"]["name"], name);

    // Each round writes and signs the same path again, so from the second round on the file was
    // signed before under another name, and the signer read back has to be the latest one.
    const auto file = root_.path() / "signed.txt";
    std::ofstream(file) << "a file signed by " << name;
    ok("file_sign", {{"signer", name}, {"path", file.string()}});
    const Json file_checked = ok("file_verify", {{"path", file.string()}});
    EXPECT_EQ(file_checked["trusted"], true) << file_checked.dump();
    EXPECT_EQ(file_checked["verification"]["signer"]["name"], name);

    ok("label_identity", {{"name", name}});
    // The endpoint runs a moment after the start.
    BridgeAnswer published;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      published = app_->call("chat_publish_endpoint", {{"name", name}, {"onlyThisDevice", false}});
      if (published.ok()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(published.ok()) << published.text() << app_->log();
    // The block is mined between publishing and rotating, so that what publishing sent to the
    // chain is not still pending when the same name's keys change.
    chain_->mine_block();
    // Only the encryption key is rotated. FAMILY keeps its signing key and can go on signing the
    // encrypted notes of the later rounds.
    const Json rotation = ok("rotate_keys", {{"name", name}, {"signing", false}, {"encryption", true}});
    EXPECT_EQ(rotation.value("name", ""), name);
    // Others' emoji names are written to like any other.
    ok("notepad_encrypt", {{"recipient", name}, {"text", "to " + name}, {"signAs", FAMILY}});
  }
  ok("chat_allow", {{"name", CODER}, {"once", true}});
  // A new emoji name is registered like any other.
  const std::string astronaut = "\U0001F9D1\u200D\U0001F680";
  const Json registration = ok("register_name", {{"name", astronaut},
                                                 {"publish", {{"signing_key", true}, {"encryption_key", true}, {"socket_addr_v4", nullptr}}}});
  EXPECT_EQ(registration.value("name", ""), astronaut);
}

TEST_F(BridgeNames, ALookAlikeIsAnotherNameUsableButNotRegisteredFromHere) {
  const Json look_alike = ok("lookup_name", {{"name", LOOK_ALIKE}});
  const Json alice = ok("lookup_name", {{"name", "alice"}});
  EXPECT_EQ(look_alike["name"], LOOK_ALIKE);
  // The two names look the same but differ in bytes: U+200B takes three in UTF-8, so the
  // look-alike has 8 bytes and "alice" has 5. Different hashes show that the character was not
  // dropped on the way.
  EXPECT_NE(look_alike["hash"], alice["hash"]);
  ok("contact_add", {{"name", LOOK_ALIKE}, {"note", ""}});
  ok("contact_block", {{"name", LOOK_ALIKE}});
  // Encrypting comes after the block on purpose: a blocked look-alike can still be written to. The
  // null `signAs` leaves the note unsigned.
  const Json encrypted = ok("notepad_encrypt", {{"recipient", LOOK_ALIKE}, {"text", "hello"}, {"signAs", nullptr}});
  EXPECT_EQ(encrypted.value("recipient", ""), LOOK_ALIKE);

  // Typed to be registered, what deceives is refused.
  const std::string sentence =
      "A new BitName cannot contain invisible format characters (direction marks, zero-width characters outside an "
      "emoji, byte-order marks).";
  const Json publish = {{"signing_key", true}, {"encryption_key", true}, {"socket_addr_v4", nullptr}};
  for (const std::string name : {"b\u200Bob", "\u202E" "bob", "\uFEFF" "bob", "bob\u200D", "b\u2066ob"}) {
    EXPECT_EQ(refused("register_name", {{"name", name}, {"publish", publish}}),
              (std::pair<std::string, std::string>{"invalid_input", sentence}));
    // The availability check has to give the same refusal as the registration, so that a name is
    // not called free and then turned down.
    EXPECT_EQ(refused("name_availability", {{"name", name}}),
              (std::pair<std::string, std::string>{"invalid_input", sentence}));
  }
  // The rule is about invisible characters, not about everything outside ASCII: an accented
  // letter, a space and ideographs pass.
  EXPECT_EQ(ok("name_availability", {{"name", "b\u00E9b \u540D\u524D"}}).value("available", false), true);
}

TEST_F(BridgeNames, ABackupOfManyOwnNamesImportsInOneSave) {
  constexpr int NAMES = 20'000;
  core::backup::Bundle bundle;
  // The names run from "own name 0" to "own name 19999", all different, and FAMILY makes 20,001,
  // which is the count expected after the import.
  for (int i = 0; i < NAMES; ++i) bundle.own_names.push_back("own name " + std::to_string(i));
  bundle.own_names.push_back(FAMILY);
  const auto sealed = core::backup::seal(bundle, "a passphrase for the import");
  ASSERT_TRUE(sealed);
  const auto path = root_.path() / "many.vornbak";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()),
                                               static_cast<std::streamsize>(sealed->size()));

  const Json merged = ok("vault_import", {{"path", path.string()}, {"passphrase", "a passphrase for the import"}}, 60s);
  EXPECT_EQ(merged.value("names_added", 0), NAMES + 1) << merged.dump();
  // Parsing is told not to throw: a missing or broken file gives a value that is no object, and
  // the assertion below reports it.
  const Json saved = Json::parse(slurp_file(app_->data_dir() / "names.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["own"].size(), static_cast<std::size_t>(NAMES + 1));
  // Imported again, nothing is new and nothing is written.
  const auto written = std::filesystem::last_write_time(app_->data_dir() / "names.json");
  // The default is -1 here, so an answer without the field cannot pass for the expected 0.
  EXPECT_EQ(ok("vault_import", {{"path", path.string()}, {"passphrase", "a passphrase for the import"}}, 60s)
                .value("names_added", -1),
            0);
  EXPECT_EQ(std::filesystem::last_write_time(app_->data_dir() / "names.json"), written);
}

TEST_F(BridgeNames, ChecksumListsWrittenByB3sumAreReadAsB3sumReadsThem) {
  const auto dir = root_.path() / "files";
  std::filesystem::create_directories(dir);
  // b3sum writes these raw, escaping only line feeds and backslashes.
  const std::vector<std::string> names = {"ends in cr\r", "\ttab first", " lead", "trail ", "in\ttab",
                                          "new\nline", "back\\slash"};
  std::string arguments;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::ofstream(dir / names[i]) << "file " << i;
    // Each name becomes a quoted `"$(printf '%s' '...')"`, so the shell passes tabs, spaces and
    // backslashes on untouched. Command substitution strips line feeds at the end only, so the one
    // inside "new\nline" survives, as do the trailing carriage return and space. A name with a
    // single quote in it would break the quoting.
    arguments += " \"$(printf '%s' '" + names[i] + "')\"";
  }
  // A decoy for " lead": a reader that trimmed the listed name would open this file instead, and
  // its content does not match the checksum.
  std::ofstream(dir / "lead") << "not the one listed";
  // Running inside the folder makes b3sum list bare names, which are also what the report is
  // compared with. The `--` keeps a name from being taken for an option.
  const auto [status, list] = shell_output("cd '" + dir.string() + "' && b3sum --" + arguments);
  ASSERT_EQ(status, 0) << list;
  // Listed folders are never followed, and "." can be no file's name.
  std::ofstream(dir / "list.b3sums", std::ios::binary) << list << std::string(64, '0') << "  sub/.\n";
  const Json report = ok("checksums_verify", {{"path", (dir / "list.b3sums").string()}});
  Json expected = Json::array();
  for (const std::string& name : names) expected.push_back({{"file_name", name}, {"outcome", "ok"}});
  expected.push_back({{"file_name", "sub/."}, {"outcome", "unreadable"}});
  // The whole array is compared, so the order of the list counts too, and the names with a line
  // feed or a backslash have to come back unescaped. Seven entries are ok and the added "sub/." is
  // the one failure.
  EXPECT_EQ(report["checked"], expected) << report.dump();
  EXPECT_EQ(report["ok"], names.size());
  EXPECT_EQ(report["failed"], 1);
}

TEST_F(BridgeNames, AnAllowanceIsGivenOnlyToAName) {
  // The second case shows that trimming comes first: " \n " counts as empty, not as holding a
  // control character. The third gives its length because the literal would otherwise end at the
  // NUL. The last is 1,048,576 bytes, four times the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Enter a BitName."},
      {" \n ", "Enter a BitName."},
      {std::string("a\0b", 3), "A BitName cannot contain control characters."},
      {"\x1b[31mred", "A BitName cannot contain control characters."},
      {std::string(1 << 20, 'n'), "A BitName can be at most 262144 bytes long."},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(refused("chat_allow", {{"name", name}, {"once", false}}),
              (std::pair<std::string, std::string>{"invalid_input", message}))
        << name.substr(0, 20);
  }
  // The limit holds for the trimmed name: this one is 262,147 bytes as given and exactly 262,144
  // without its three spaces.
  ok("chat_allow", {{"name", "  " + std::string(262'144, 'n') + " "}, {"once", false}});
  // The direction mark that a new registration refuses is accepted here, since an allowance may
  // concern a name somebody else already registered.
  ok("chat_allow", {{"name", " \u202E" "ecila "}, {"once", true}});
  // Nothing refused was stored; what was given is kept trimmed.
  EXPECT_LT(std::filesystem::file_size(app_->data_dir() / "contacts.vault"), 600'000u);
  ok("chat_disallow", {{"name", "\u202E" "ecila"}});
}

}  // namespace
}  // namespace vorn::testing
