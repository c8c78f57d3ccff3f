// The file and password commands through the dispatcher, with an application
// state whose node is the fake node. Three wallets share one chain: Alice's,
// Bob's and Carol's; a test points the state at the wallet that acts.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/state.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/support/fake_node.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

namespace fs = std::filesystem;
using testing::keys_of;
using testing::read_text;
using testing::write_text;
using util::json::OrderedJson;
using vorn::testing::FakeNode;
using Outcome = Reply::Outcome;

// Sends files, messages and checksum lists through the commands, then checks the reply and also
// what is left in the folder. A round trip starts as Alice, then `point_at` moves the state to
// another wallet on the same chain, which verifies or opens the result; a test that goes on as
// Alice has to switch back first. Refusals are tables of arguments with the expected kind and
// message, with checks around them that no output was written or no name remembered. The last
// fixture opens a state whose client can't be built, to show which commands do without one.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Order counts, since the lists are compared as vectors. `file_verify` returns this shape at the
// top and `file_decrypt` nests the same one under `verification`.
const std::vector<std::string> FILE_VIEW_KEYS = {"file_name", "signed_file_name", "content_matches", "trusted",
                                                 "verification"};

// Adds a third wallet to Alice's and Bob's, a name that can sign but not receive, and a folder for
// the files. Carol serves as the outsider, holding neither the sender's nor the recipient's keys.
class FilesCommandsTest : public testing::WalletCommandTest {
 protected:
  void SetUp() override {
    WalletCommandTest::SetUp();
    ASSERT_TRUE(carol_node_.seed_new_phrase());
    ASSERT_TRUE(carol_node_.register_name("carol"));
    vorn::testing::RegisterOptions signing_only;
    // Dave belongs to Alice's wallet but publishes no encryption key, which gives the refusal
    // tests a registered recipient to whom nothing can be encrypted.
    signing_only.encryption_key = false;
    ASSERT_TRUE(alice_node_.register_name("dave", signing_only));
    fs::create_directories(dir_);
  }

  // An existing file of that name is replaced, which is how tests edit a file in place; the name
  // may carry a folder part such as `a/one.txt`.
  fs::path put(const std::string& name, const std::string& bytes) {
    write_text(dir_ / name, bytes);
    return dir_ / name;
  }

  FakeNode carol_node_{chain_};
  fs::path dir_ = root_ / "files";
};

TEST_F(FilesCommandsTest, EveryCommandIsRegisteredWithItsArguments) {
  for (const char* name : {"notepad_encrypt_password", "notepad_decrypt_password", "file_sign", "file_verify",
                           "file_encrypt", "file_decrypt", "checksums_create", "checksums_verify"}) {
    EXPECT_TRUE(dispatcher_.registry().contains(name)) << name;
  }
  // These calls fail while the arguments are read, so the outcome is `invalid_args`, not
  // `rejected`. Messages are compared by prefix, which leaves the tail of the wrong-type ones
  // open.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"file_sign", R"({"path": "x"})", "invalid args `signer` for command `file_sign`: missing field `signer`"},
      {"file_encrypt", R"({"recipient": "bob", "path": 7})", "invalid args `path` for command `file_encrypt`: "},
      {"checksums_create", R"({"paths": "a.txt"})", "invalid args `paths` for command `checksums_create`: "},
      {"notepad_decrypt_password", R"({"text": "x"})",
       "invalid args `password` for command `notepad_decrypt_password`: missing field `password`"},
  };
  for (const auto& [command, args, message] : refused) {
    const Reply reply = dispatcher_.invoke_sync(command, args);
    EXPECT_EQ(reply.outcome, Outcome::invalid_args) << command;
    EXPECT_TRUE(reply.body.starts_with(message)) << reply.body;
  }
}

// ---- Signatures ----------------------------------------------------------------------

TEST_F(FilesCommandsTest, SignedInOneWalletVerifiedInAnother) {
  const fs::path report = put("report.pdf", "the report");
  // The blanks around the signer are trimmed, as the reply's `alice` shows; the signature lands
  // beside the file with `.bnsig` added to the whole name.
  const OrderedJson signed_file = ok("file_sign", {{"signer", " alice "}, {"path", report.string()}});
  EXPECT_EQ(signed_file.dump(), OrderedJson({{"signature_path", report.string() + ".bnsig"},
                                             {"signer", "alice"},
                                             {"blake3", util::blake3_hex("the report")}})
                                    .dump());
  EXPECT_EQ(state_->own_names(), std::vector<std::string>{"alice"});

  point_at(bob_node_);
  // No signature path is given, so the command looks for the file's own path plus `.bnsig`. Bob's
  // wallet has no key of Alice's and relies on her record on the chain.
  const OrderedJson view = ok("file_verify", {{"path", report.string()}});
  EXPECT_EQ(keys_of(view), FILE_VIEW_KEYS);
  EXPECT_EQ(view["file_name"], "report.pdf");
  EXPECT_EQ(view["signed_file_name"], "report.pdf");
  EXPECT_TRUE(view["content_matches"]);
  EXPECT_TRUE(view["trusted"]);
  EXPECT_EQ(view["verification"]["signer"]["status"], "verified");
  EXPECT_EQ(view["verification"]["signer"]["name"], "alice");
  EXPECT_EQ(view["verification"]["verifying_key"], *alice_.signing_key);

  // Renamed, with the signature given explicitly; then changed.
  fs::rename(report, dir_ / "renamed.pdf");
  // With both files renamed the default lookup would miss, hence the explicit path below. The name
  // inside the signature stays `report.pdf`, and a different name on disk doesn't cost trust.
  fs::rename(report.string() + ".bnsig", dir_ / "sig.bnsig");
  const OrderedJson renamed =
      ok("file_verify", {{"path", (dir_ / "renamed.pdf").string()}, {"signaturePath", (dir_ / "sig.bnsig").string()}});
  EXPECT_EQ(renamed["file_name"], "renamed.pdf");
  EXPECT_EQ(renamed["signed_file_name"], "report.pdf");
  EXPECT_TRUE(renamed["trusted"]);

  // The signature covers the recorded digest, so it stays valid after the edit; what fails is
  // comparing that digest with the file, and this alone takes the trust away.
  put("renamed.pdf", "the report, edited");
  const OrderedJson changed =
      ok("file_verify", {{"path", (dir_ / "renamed.pdf").string()}, {"signaturePath", (dir_ / "sig.bnsig").string()}});
  EXPECT_FALSE(changed["content_matches"]);
  EXPECT_FALSE(changed["trusted"]);
  EXPECT_TRUE(changed["verification"]["signature_valid"]);
}

// Edited signature blocks: only a valid signature by the named signer's
// current key over the file's own digest is trusted.
TEST_F(FilesCommandsTest, EditedSignatureBlocksAreNotTrusted) {
  const fs::path file = put("notes.txt", "notes");
  ok("file_sign", {{"signer", "alice"}, {"path", file.string()}});
  const std::string block = read_text(file.string() + ".bnsig");
  const std::string digest = util::blake3_hex("notes");
  const std::string signature = block.substr(block.find("\n\n") + 2, 64);
  std::string flipped = signature;
  // A '0' becomes '1' and anything else becomes '0', so the character is sure to change yet still
  // be a hex digit.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string from, to;
    bool signature_valid, content_matches;
    std::string status;
  };
  // Changing the signer line leaves the signature valid, so the key check has to catch it.
  // Changing the digest breaks two checks at once, since the signature is over that text; the
  // upper-case digest has the same value but not the same characters, and is refused as well.
  const std::vector<Case> cases = {
      {"Signer: alice", "Signer: bob", true, true, "key_mismatch"},  // bob's record has another key
      {signature, flipped, false, true, "verified"},                  // a bad signature
      {digest, util::blake3_hex("other"), false, false, "verified"},  // another digest recorded
      {digest, upper, false, false, "verified"},
  };
  for (const auto& c : cases) {
    std::string edited = block;
    const auto at = edited.find(c.from);
    // Without this check a pattern that isn't in the block would leave it unedited, and the row
    // would test the wrong thing.
    ASSERT_NE(at, std::string::npos) << c.from;
    edited.replace(at, c.from.size(), c.to);
    write_text(dir_ / "edited.bnsig", edited);
    const OrderedJson view =
        ok("file_verify", {{"path", file.string()}, {"signaturePath", (dir_ / "edited.bnsig").string()}});
    EXPECT_EQ(view["verification"]["signature_valid"], c.signature_valid) << c.to;
    EXPECT_EQ(view["content_matches"], c.content_matches) << c.to;
    EXPECT_EQ(view["verification"]["signer"]["status"], c.status) << c.to;
    // Trust needs the three checks together: the first row passes two of them and still isn't
    // trusted.
    EXPECT_FALSE(view["trusted"]) << c.to;
  }
}

TEST_F(FilesCommandsTest, SignatureRefusals) {
  const fs::path file = put("data.bin", "data");
  put("text.bnsig", "no block here");
  // An empty message means that the kind alone is checked. The rows cover a name of another
  // wallet, an unregistered name, an unreadable file, a missing signature and a file without a
  // signature block.
  const std::vector<std::tuple<std::string, OrderedJson, std::string, std::string>> cases = {
      {"file_sign", {{"signer", "bob"}, {"path", file.string()}}, "not_your_key",
       "Your wallet doesn't hold the signing key for `bob`, so you can't sign as it."},
      {"file_sign", {{"signer", "nobody"}, {"path", file.string()}}, "not_found", ""},
      {"file_sign", {{"signer", "alice"}, {"path", (dir_ / "absent").string()}}, "file_io",
       "cannot read " + (dir_ / "absent").string() + ": No such file or directory"},
      {"file_verify", {{"path", file.string()}}, "file_io",
       "cannot read " + file.string() + ".bnsig: No such file or directory"},
      {"file_verify", {{"path", file.string()}, {"signaturePath", (dir_ / "text.bnsig").string()}}, "damaged_file",
       ""},
  };
  for (const auto& [command, args, kind, message] : cases) {
    const auto [got_kind, got_message] = failure(command, args);
    EXPECT_EQ(got_kind, kind) << args.dump();
    if (!message.empty()) {
      EXPECT_EQ(got_message, message) << args.dump();
    }
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"data.bin", "text.bnsig"}));  // nothing written
  EXPECT_TRUE(state_->own_names().empty());
}

// ---- Encryption ----------------------------------------------------------------------

TEST_F(FilesCommandsTest, EncryptedToANameOpensOnlyInTheHoldersWallet) {
  const fs::path report = put("report.pdf", "for bob only");
  const OrderedJson sealed =
      ok("file_encrypt", {{"recipient", " bob"}, {"path", report.string()}, {"signAs", "alice"}});
  EXPECT_EQ(sealed.dump(),
            OrderedJson({{"output_path", report.string() + ".bnenc"}, {"recipient", "bob"}, {"signer", "alice"}})
                .dump());
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"});
  EXPECT_EQ(state_->own_names(), std::vector<std::string>{"alice"});

  // In Bob's wallet: beside the container, next to the original still there.
  point_at(bob_node_);
  // A null folder counts as not given, so the output goes beside the container. `report.pdf` is
  // still there, so a number is put before the extension and the original stays.
  const OrderedJson opened = ok("file_decrypt", {{"path", report.string() + ".bnenc"}, {"outputDir", nullptr}});
  EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"output_path", "recipient", "verification"}));
  EXPECT_EQ(opened["output_path"], (dir_ / "report (2).pdf").string());
  EXPECT_EQ(opened["recipient"], "bob");
  EXPECT_EQ(read_text(dir_ / "report (2).pdf"), "for bob only");
  const OrderedJson& view = opened["verification"];
  EXPECT_EQ(keys_of(view), FILE_VIEW_KEYS);
  // This is the name recorded in the container, not the `report (2).pdf` written to disk.
  EXPECT_EQ(view["file_name"], "report.pdf");
  EXPECT_TRUE(view["trusted"]);
  EXPECT_EQ(view["verification"]["signer"]["name"], "alice");

  // In Carol's wallet: refused, nothing written.
  point_at(carol_node_);
  const fs::path out = root_ / "carol";
  fs::create_directories(out);
  EXPECT_EQ(failure("file_decrypt", {{"path", report.string() + ".bnenc"}, {"outputDir", out.string()}}),
            std::make_pair(std::string("not_your_key"),
                           std::string("This file was encrypted for bob, and your wallet doesn't hold that key.")));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(FilesCommandsTest, ABlankSignerEncryptsUnsigned) {
  const fs::path file = put("plain.txt", "plain");
  // Empty, blank and null must all mean unsigned. The rounds share one source file, so each
  // container needs a free name, and the number goes before `.bnenc`, not before `.txt`.
  for (const OrderedJson& sign_as : {OrderedJson(""), OrderedJson("   "), OrderedJson(nullptr)}) {
    const OrderedJson sealed = ok("file_encrypt", {{"recipient", "bob"}, {"path", file.string()}, {"signAs", sign_as}});
    EXPECT_TRUE(sealed["signer"].is_null());
    point_at(bob_node_);
    const OrderedJson opened = ok("file_decrypt", {{"path", sealed["output_path"]}});
    EXPECT_TRUE(opened["verification"].is_null());
    // Back to Alice, so that the next round encrypts from her wallet and the sign count below is
    // taken on the node that would have signed.
    point_at(alice_node_);
  }
  EXPECT_EQ(alice_node_.call_count("sign_arbitrary_msg"), 0u);
  EXPECT_TRUE(state_->own_names().empty());
  // Never replaced: a second and third container got free names.
  EXPECT_TRUE(fs::exists(dir_ / "plain.txt (2).bnenc") && fs::exists(dir_ / "plain.txt (3).bnenc"));
}

TEST_F(FilesCommandsTest, EncryptionRefusals) {
  const fs::path file = put("file.txt", "content");
  // The first row needs dave from `SetUp`. In the last two rows the recipient is fine and
  // something else fails, which is what makes the empty recent list below worth checking.
  const std::vector<std::tuple<OrderedJson, std::string, std::string>> cases = {
      {{{"recipient", "dave"}, {"path", file.string()}}, "not_found", "`dave` has not published an encryption key"},
      {{{"recipient", "nobody"}, {"path", file.string()}}, "not_found", ""},
      {{{"recipient", "bob"}, {"path", file.string()}, {"signAs", "bob"}}, "not_your_key", ""},
      {{{"recipient", "bob"}, {"path", (dir_ / "absent").string()}}, "file_io",
       "cannot read " + (dir_ / "absent").string() + ": No such file or directory"},
  };
  for (const auto& [args, kind, message] : cases) {
    const auto [got_kind, got_message] = failure("file_encrypt", args);
    EXPECT_EQ(got_kind, kind) << args.dump();
    if (!message.empty()) {
      EXPECT_EQ(got_message, message) << args.dump();
    }
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"file.txt"});
  EXPECT_TRUE(recent().empty());
  EXPECT_TRUE(state_->own_names().empty());
}

TEST_F(FilesCommandsTest, DecryptionRefusals) {
  const fs::path file = put("file.txt", "content");
  const std::string sealed = ok("file_encrypt", {{"recipient", "bob"}, {"path", file.string()}})["output_path"];
  const std::string container = read_text(sealed);
  std::string altered = container;
  // Flipping the lowest bit is sure to change the last byte while the length stays the same, so
  // the header still reads and the checksum catches it.
  altered.back() = static_cast<char>(altered.back() ^ 1);
  put("altered.bnenc", altered);
  // Forty bytes end inside the header, before the contents begin.
  put("truncated.bnenc", container.substr(0, 40));
  put("foreign.bnenc", "PK\3\4 not ours");
  // A wrapped key the node can't decrypt: one character of it changed.
  std::string rewrapped = container;
  // The searched text is 15 characters long, so adding 20 lands on the sixth character of the
  // key's value, past the opening quote. The length doesn't change, so the header still parses and
  // the failure comes from the node.
  const std::size_t key_at = rewrapped.find("\"wrapped_key\":\"") + 20;
  rewrapped[key_at] = rewrapped[key_at] == 'A' ? 'B' : 'A';
  put("rewrapped.bnenc", rewrapped);
  // With the original gone, a `file.txt` in the listing below could only come from a decryption
  // that was refused too late.
  fs::remove(file);
  point_at(bob_node_);

  // The last row opens a sound container but names a folder that doesn't exist; the folder isn't
  // created for it.
  const std::vector<std::tuple<OrderedJson, std::string, std::string>> cases = {
      {{{"path", (dir_ / "foreign.bnenc").string()}}, "damaged_file", "this file wasn't encrypted by Vorn"},
      {{{"path", (dir_ / "truncated.bnenc").string()}}, "damaged_file", "the file is damaged: the header is cut short"},
      {{{"path", (dir_ / "altered.bnenc").string()}}, "damaged_file",
       "the file is damaged: the contents don't match their checksum"},
      {{{"path", (dir_ / "rewrapped.bnenc").string()}}, "damaged_file",
       "the file is damaged: its key could not be opened, so it was altered or not encrypted for this wallet (the "
       "node said: failed to decrypt the message)"},
      {{{"path", (dir_ / "absent.bnenc").string()}}, "file_io",
       "cannot read " + (dir_ / "absent.bnenc").string() + ": No such file or directory"},
      {{{"path", sealed}, {"outputDir", (dir_ / "missing").string()}}, "file_io",
       "cannot write " + (dir_ / "missing" / "file.txt").string() + ": No such file or directory"},
  };
  for (const auto& [args, kind, message] : cases) {
    EXPECT_EQ(failure("file_decrypt", args), std::make_pair(kind, message)) << args.dump();
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"altered.bnenc", "file.txt.bnenc", "foreign.bnenc",
                                                       "rewrapped.bnenc", "truncated.bnenc"}));

  // A node that fails otherwise keeps its own kind.
  bob_node_.stop();
  // The container is sound, so a stopped node must not be reported as a damaged file, although the
  // node opens the key in both cases.
  EXPECT_EQ(failure("file_decrypt", {{"path", sealed}}).first, "unreachable");
}

// ---- Password messages -----------------------------------------------------------------

TEST_F(FilesCommandsTest, SignedPasswordMessageOpensWithItsVerification) {
  // The text is signed first and the signed block is then encrypted, which is why the opened
  // plaintext below begins with a block header of its own.
  const std::string block = ok("notepad_encrypt_password", {{"text", "meet at noon"}, {"password", "pw"}, {"signAs", "alice"}});
  EXPECT_TRUE(block.starts_with("-----BEGIN")) << block;
  EXPECT_EQ(state_->own_names(), std::vector<std::string>{"alice"});

  point_at(bob_node_);
  // Text before the block is skipped, so a message can be pasted along with what stood above it.
  const OrderedJson opened = ok("notepad_decrypt_password", {{"text", "pasted:\n" + block}, {"password", "pw"}});
  EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"plaintext", "recipient", "verification"}));
  EXPECT_NE(opened["plaintext"].get<std::string>().find("meet at noon"), std::string::npos);
  EXPECT_TRUE(opened["plaintext"].get<std::string>().starts_with("-----BEGIN"));
  EXPECT_TRUE(opened["recipient"].is_null());
  EXPECT_EQ(opened["verification"]["signer"]["name"], "alice");
  EXPECT_TRUE(opened["verification"]["trusted"]);

  // With the node down the message still opens, unchecked.
  bob_node_.stop();
  // Opening needs the password alone; the node is asked just about the signature. When it is down
  // the signed text comes back unchanged and the verification is null.
  const OrderedJson unchecked = ok("notepad_decrypt_password", {{"text", block}, {"password", "pw"}});
  EXPECT_EQ(unchecked["plaintext"], opened["plaintext"]);
  EXPECT_TRUE(unchecked["verification"].is_null());
}

TEST_F(FilesCommandsTest, UnsignedPasswordMessageNeedsNoNode) {
  alice_node_.clear_calls();
  // A single blank is accepted as a password because passwords aren't trimmed, while a blank
  // signer means none. With no signer the node isn't contacted.
  const std::string block = ok("notepad_encrypt_password", {{"text", "hi"}, {"password", " "}, {"signAs", "  "}});
  EXPECT_TRUE(alice_node_.calls().empty());
  const OrderedJson opened = ok("notepad_decrypt_password", {{"text", block}, {"password", " "}});
  EXPECT_EQ(opened.dump(), R"({"plaintext":"hi","recipient":null,"verification":null})");
}

TEST_F(FilesCommandsTest, PasswordRefusals) {
  const std::string block = ok("notepad_encrypt_password", {{"text", "secret"}, {"password", "right"}});
  std::string altered = block;
  // The blank line takes two characters, so adding 5 reaches the fourth character of the body. The
  // reference writes straight into `altered`.
  char& changed = altered[altered.find("\n\n") + 5];  // a character of the body
  changed = changed == 'A' ? 'B' : 'A';
  alice_node_.clear_calls();

  const std::string wrong = "that password doesn't open this message, or the text has been altered";
  // A wrong password and an altered body give the same message; the command doesn't tell them
  // apart. The empty password comes with a signer the wallet does hold, so a signature made too
  // early would show in the count below.
  const std::vector<std::tuple<std::string, OrderedJson, std::string, std::string>> cases = {
      {"notepad_decrypt_password", {{"text", block}, {"password", "wrong"}}, "wrong_password", wrong},
      {"notepad_decrypt_password", {{"text", altered}, {"password", "right"}}, "wrong_password", wrong},
      {"notepad_decrypt_password", {{"text", "no block"}, {"password", "right"}}, "not_found",
       "there is no password-encrypted message in that text"},
      {"notepad_encrypt_password", {{"text", " \n "}, {"password", "pw"}}, "invalid_input",
       "There is nothing to encrypt."},
      {"notepad_encrypt_password", {{"text", "hi"}, {"password", ""}, {"signAs", "alice"}}, "invalid_input",
       "Choose a password. Without one there is nothing protecting the message."},
  };
  for (const auto& [command, args, kind, message] : cases) {
    const auto [got_kind, got_message] = failure(command, args);
    EXPECT_EQ(got_kind, kind) << args.dump();
    if (!message.empty()) {
      EXPECT_EQ(got_message, message) << args.dump();
    }
  }
  // The empty password was refused before anything was signed or remembered.
  EXPECT_EQ(alice_node_.call_count("sign_arbitrary_msg"), 0u);
  EXPECT_TRUE(state_->own_names().empty());

  EXPECT_EQ(failure("notepad_encrypt_password", {{"text", "hi"}, {"password", "pw"}, {"signAs", "bob"}}),
            std::make_pair(std::string("not_your_key"),
                           std::string("Your wallet doesn't hold the signing key for `bob`, so you can't sign as it.")));
  EXPECT_TRUE(state_->own_names().empty());
}

// ---- Checksum lists ----------------------------------------------------------------------

TEST_F(FilesCommandsTest, ChecksumListsBesideTheFirstFile) {
  // The files start in different folders to show that the first path decides where the list goes.
  const fs::path one = put("a/one.txt", "one");
  const fs::path two = put("b/two.txt", "two");
  const OrderedJson made = ok("checksums_create", {{"paths", {one.string(), two.string()}}});
  EXPECT_EQ(made.dump(), OrderedJson({{"output_path", (dir_ / "a" / "checksums.b3sums").string()}, {"files", 2}}).dump());

  // The list names bare file names, so two.txt must sit beside it to check.
  fs::rename(two, dir_ / "a" / "two.txt");
  const std::string list = (dir_ / "a" / "checksums.b3sums").string();
  EXPECT_EQ(ok("checksums_verify", {{"path", list}}).dump(),
            R"({"checked":[{"file_name":"one.txt","outcome":"ok"},{"file_name":"two.txt","outcome":"ok"}],"ok":2,"failed":0})");
  // b3sum reads it the same way, and what b3sum writes checks here.
  const std::string in_a = "cd '" + (dir_ / "a").string() + "' && ";
  // Needs the b3sum program on the machine; `std::system` returns 0 when it ran and accepted the
  // files. The quotes keep a path with blanks in one piece.
  EXPECT_EQ(std::system((in_a + "b3sum --check checksums.b3sums >/dev/null 2>&1").c_str()), 0);
  // Listed in reverse, so the reply below has to follow the file's order, not the alphabet.
  ASSERT_EQ(std::system((in_a + "b3sum two.txt one.txt > theirs.b3sums").c_str()), 0);
  EXPECT_EQ(ok("checksums_verify", {{"path", (dir_ / "a" / "theirs.b3sums").string()}}).dump(),
            R"({"checked":[{"file_name":"two.txt","outcome":"ok"},{"file_name":"one.txt","outcome":"ok"}],"ok":2,"failed":0})");

  // A file that differs or is gone is a result, not an error: the command still succeeds, goes
  // through the whole list and counts both as failed.
  put("a/one.txt", "changed");
  fs::remove(dir_ / "a" / "two.txt");
  EXPECT_EQ(ok("checksums_verify", {{"path", list}}).dump(),
            R"({"checked":[{"file_name":"one.txt","outcome":"changed"},{"file_name":"two.txt","outcome":"missing"}],"ok":0,"failed":2})");

  const fs::path empty = dir_ / "empty.b3sums";
  // No files is fine when the output path is given. Without one there is no first file to take the
  // folder from, and the call is refused, as the next test shows.
  EXPECT_EQ(ok("checksums_create", {{"paths", OrderedJson::array()}, {"outputPath", empty.string()}}).dump(),
            OrderedJson({{"output_path", empty.string()}, {"files", 0}}).dump());
  EXPECT_EQ(read_text(empty), "");
}

TEST_F(FilesCommandsTest, ChecksumRefusals) {
  put("bad.b3sums", "abc def\n");
  // These two bytes are not valid UTF-8, so the list is refused as not being text.
  put("latin1.b3sums", "\xff\xfe");
  const std::vector<std::tuple<std::string, OrderedJson, std::string, std::string>> cases = {
      {"checksums_create", {{"paths", OrderedJson::array()}}, "invalid_input", "Choose some files first."},
      // A folder is no file to list: refused before its folder part is looked at.
      {"checksums_create", {{"paths", {"/"}}}, "invalid_input",
       "`/` is not a regular file; Vorn reads only regular files."},
      {"checksums_create", {{"paths", {""}}}, "invalid_input",
       "The path `` is not absolute; Vorn takes only full paths, starting at the root folder."},
      {"checksums_create", {{"paths", {(dir_ / "absent").string()}}}, "file_io",
       "cannot read " + (dir_ / "absent").string() + ": No such file or directory"},
      {"checksums_verify", {{"path", (dir_ / "bad.b3sums").string()}}, "damaged_file",
       "the file is damaged: line `abc def` is not `<hash>  <name>`"},
      {"checksums_verify", {{"path", (dir_ / "latin1.b3sums").string()}}, "damaged_file",
       "the file is damaged: the checksum file isn't text"},
  };
  for (const auto& [command, args, kind, message] : cases) {
    EXPECT_EQ(failure(command, args), std::make_pair(kind, message)) << args.dump();
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"bad.b3sums", "latin1.b3sums"}));
}

// Under the usual umask: what is shared (a container, a signature, a checksum
// list) keeps the umask's mode; a decrypted file is the user's alone.
TEST_F(FilesCommandsTest, OutputsGetTheModeOfWhatTheyHold) {
  // The umask belongs to the process, so it is set for the test and put back before the checks.
  // New files then get 0666 with the bits of 022 removed, which is 0644.
  const mode_t old_umask = ::umask(022);
  const fs::path report = put("report.pdf", "for bob only");
  const std::string sealed = ok("file_encrypt", {{"recipient", "bob"}, {"path", report.string()}})["output_path"];
  const std::string signature = ok("file_sign", {{"signer", "alice"}, {"path", report.string()}})["signature_path"];
  const std::string list = ok("checksums_create", {{"paths", {report.string()}}})["output_path"];
  point_at(bob_node_);
  const std::string opened = ok("file_decrypt", {{"path", sealed}})["output_path"];
  ::umask(old_umask);

  // 0600 is narrower than the umask would give, so the decrypted file's mode must come from the
  // command itself; the other three are left at 0644.
  const std::vector<std::pair<std::string, fs::perms>> modes = {
      {sealed, fs::perms(0644)}, {signature, fs::perms(0644)}, {list, fs::perms(0644)}, {opened, fs::perms(0600)}};
  for (const auto& [path, mode] : modes) EXPECT_EQ(fs::status(path).permissions(), mode) << path;
}

// A node address that cannot be used: the node commands fail with the error
// recorded when the client was built, before any file is touched; the
// checksum commands need no node.
class FilesCommandsWithoutClientTest : public testing::StateTest {};

TEST_F(FilesCommandsWithoutClientTest, FailWithTheStoredError) {
  // The settings must be on disk before `open`, because the state builds its client from them and
  // keeps the error.
  testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:1"}})");
  const auto state = open();
  const auto stored = state->rpc();
  ASSERT_FALSE(stored);
  Dispatcher dispatcher(commands::all(), CommandContext{state}, 2);

  // The paths don't exist, so a command that read its file first would fail with `file_io`; the
  // stored error shows that the client is asked for earlier.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"file_sign", R"({"signer": "alice", "path": "/nonexistent"})"},
      {"file_verify", R"({"path": "/nonexistent"})"},
      {"file_encrypt", R"({"recipient": "bob", "path": "/nonexistent"})"},
      {"file_decrypt", R"({"path": "/nonexistent"})"},
      {"notepad_encrypt_password", R"({"text": "hi", "password": "pw", "signAs": "alice"})"},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(dispatcher.invoke_sync(command, args), (Reply{Outcome::rejected, stored.error().rejection_text()}))
        << command;
  }
  // An empty list gets this command's own refusal rather than the client's error, so it ran
  // without a client.
  const Reply listed = dispatcher.invoke_sync("checksums_create", R"({"paths": []})");
  EXPECT_EQ(listed.outcome, Outcome::rejected);
  EXPECT_NE(listed.body.find("Choose some files first."), std::string::npos);

  // A password message needs no node, unless it is to be signed; its
  // signature then just goes unchecked.
  const Reply sealed = dispatcher.invoke_sync("notepad_encrypt_password", R"({"text": "hi", "password": "pw"})");
  ASSERT_EQ(sealed.outcome, Outcome::resolved) << sealed.body;
  const OrderedJson args = {{"text", *util::json::parse_strict(sealed.body)}, {"password", "pw"}};
  EXPECT_EQ(dispatcher.invoke_sync("notepad_decrypt_password", args.dump()),
            (Reply{Outcome::resolved, R"({"plaintext":"hi","recipient":null,"verification":null})"}));
}

}  // namespace
}  // namespace vorn::app
