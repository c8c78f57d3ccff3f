/*
 * Exercises file signatures and BLAKE3 checksum lists on real files in a temporary folder. In the
 * signature tests one wallet signs and another verifies, both over the same local chain, so the
 * verifier learns about the signer from the chain and the signature block. The checksum tests
 * write a list, change or remove files, and compare the outcome for each line in list order.
 * Several of them run the `b3sum` program through a shell and therefore need it installed; they
 * feed each tool's lists to the other to show that the formats agree.
 */
#include "core/files/signatures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/armor/armor.hpp"
#include "files_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/local_wallet.hpp"
#include "util/blake3.hpp"

namespace vorn::core::files {
namespace {

namespace fs = std::filesystem;
using testing::LocalChain;
using testing::LocalWallet;

// Each test gets a fresh instance, so key rotations and edited files don't leak from one test into
// the next.
class FileSignatures : public testing::TempFolder {
 protected:
  // Members are initialised in declaration order, so the chain has to stand above the two wallets
  // built from it.
  std::shared_ptr<LocalChain> chain = std::make_shared<LocalChain>();
  // Only this wallet registers a name. The other one shares the chain and can look `alice` up, but
  // holds no signing key for her.
  LocalWallet alice{chain};
  LocalWallet checker{chain};

  void SetUp() override {
    TempFolder::SetUp();
    alice.register_name("alice");
    // These nine bytes matter elsewhere: the first signing test expects a recorded size of 9 and
    // the digest of exactly this text.
    put(dir / "report.pdf", "version 1");
  }

  // Dereferences the parse result unchecked, so call it only on a path where a well-formed block
  // has just been written.
  armor::FileSignature block_at(const fs::path& path) { return *armor::parse_file_signature(slurp(path)); }

  // Checks with the wallet that didn't sign. EXPECT is used because gtest's ASSERT macros can't
  // return from a function with a result; after a failure the caller gets a default value and
  // carries on. Without a signature path, the one beside the file is used.
  FileVerification verified(const fs::path& path, const std::optional<fs::path>& signature = std::nullopt) {
    auto checked = verify_file(checker, path, signature);
    EXPECT_TRUE(checked) << checked.error().display();
    return checked ? *checked : FileVerification{};
  }
};

TEST_F(FileSignatures, SignWritesTheBlockBesideTheFile) {
  // An older file already lies at the target path, so the parse further down succeeds only if
  // signing has replaced its content.
  put(dir / "report.pdf.bnsig", "an older signature");
  // The blanks around the name are deliberate: the result and the block must both carry the
  // trimmed `alice`.
  auto signed_file = sign_file(alice, " alice ", dir / "report.pdf");
  ASSERT_TRUE(signed_file) << signed_file.error().display();
  EXPECT_EQ(signed_file->signature_path, dir / "report.pdf.bnsig");
  EXPECT_EQ(signed_file->signer, "alice");
  EXPECT_EQ(signed_file->blake3, util::blake3_hex("version 1"));
  EXPECT_EQ(signed_file->to_json().dump(), R"({"signature_path":")" + (dir / "report.pdf.bnsig").string() +
                                               R"(","signer":"alice","blake3":")" + signed_file->blake3 + "\"}");

  const auto block = block_at(dir / "report.pdf.bnsig");
  EXPECT_EQ(block.signer, "alice");
  EXPECT_EQ(block.key, chain->names.at("alice").signing_key);
  EXPECT_EQ(block.file, "report.pdf");
  EXPECT_EQ(block.size, 9u);
  EXPECT_EQ(block.blake3, signed_file->blake3);
  EXPECT_EQ(block.signature.size(), 128u);
  // The exact folder listing also shows that signing leaves no temporary file behind.
  EXPECT_EQ(names(dir), (std::vector<std::string>{"report.pdf", "report.pdf.bnsig"}));

  const auto check = verified(dir / "report.pdf");
  EXPECT_TRUE(check.verification.signature_valid);
  EXPECT_EQ(check.verification.signer, (notepad::SignerStatus{notepad::SignerStatus::Verified{"alice", "1"}}));
  // The signed message is built from the digest alone. That is why the next test can change the
  // recorded size without breaking the signature, but not the digest.
  EXPECT_EQ(check.verification.message, signed_payload(signed_file->blake3));
  EXPECT_TRUE(check.content_matches);
  EXPECT_EQ(check.file_name, "report.pdf");
  EXPECT_EQ(check.signed_file_name, "report.pdf");
}

TEST_F(FileSignatures, WhatTheCheckFindsAfterChanges) {
  ASSERT_TRUE(sign_file(alice, "alice", dir / "report.pdf"));
  const auto original = block_at(dir / "report.pdf.bnsig");
  // Every call edits a fresh copy of the original block, so changes don't add up. The result goes
  // to its own file, which keeps report.pdf.bnsig intact for the checks after the key rotation.
  const auto with_block = [&](auto change) {
    auto block = original;
    change(block);
    put(dir / "edited.bnsig", block.armor());
    return verified(dir / "report.pdf", dir / "edited.bnsig");
  };

  // Another name for the same content still checks out.
  fs::copy_file(dir / "report.pdf", dir / "renamed.pdf");
  const auto renamed = verified(dir / "renamed.pdf", dir / "report.pdf.bnsig");
  EXPECT_TRUE(renamed.verification.signature_valid);
  EXPECT_TRUE(renamed.content_matches);
  EXPECT_EQ(renamed.file_name, "renamed.pdf");
  EXPECT_EQ(renamed.signed_file_name, "report.pdf");

  // The size is outside the signed payload and isn't compared with the file either: 123456 against
  // a real 9 bytes changes neither result.
  const auto resized = with_block([](auto& b) { b.size = 123456; });
  EXPECT_TRUE(resized.verification.signature_valid);
  EXPECT_TRUE(resized.content_matches);

  // Both results fail for separate reasons: the payload no longer fits the signature, and the file
  // still holds `version 1`.
  const auto edited_digest = with_block([](auto& b) { b.blake3 = util::blake3_hex("version 2"); });
  EXPECT_FALSE(edited_digest.verification.signature_valid);
  EXPECT_FALSE(edited_digest.content_matches);

  // The same digest in capitals is refused here, since the signed payload contains its text and
  // the comparison is exact. Checksum lists are more lenient and accept capitals.
  const auto capitals = with_block([](auto& b) {
    std::transform(b.blake3.begin(), b.blake3.end(), b.blake3.begin(), ::toupper);
  });
  EXPECT_FALSE(capitals.verification.signature_valid);
  EXPECT_FALSE(capitals.content_matches);

  // The signature is checked against the key in the block, so it holds without a signer. What
  // changes is the signer status, which now carries the hash of `alice` instead of a verified
  // claim.
  const auto no_signer = with_block([](auto& b) { b.signer.reset(); });
  EXPECT_TRUE(no_signer.verification.signature_valid);
  EXPECT_EQ(no_signer.verification.signer,
            (notepad::SignerStatus{notepad::SignerStatus::Unclaimed{{bitnames::BitNameHash::of("alice")}}}));

  // Rotation changes the chain for the rest of the test, so it comes after the cases that need the
  // block's key to be alice's current one. The old signature remains valid by itself; only its
  // link to the name is reported as a mismatch.
  alice.rotate_signing_key("alice");
  const auto rotated = verified(dir / "report.pdf");
  EXPECT_TRUE(rotated.verification.signature_valid);
  EXPECT_TRUE(std::holds_alternative<notepad::SignerStatus::KeyMismatch>(rotated.verification.signer.value));

  // Changed content: the signature still covers the recorded digest.
  put(dir / "report.pdf", "version 2");
  const auto changed = verified(dir / "report.pdf");
  EXPECT_TRUE(changed.verification.signature_valid);
  EXPECT_FALSE(changed.content_matches);
}

TEST_F(FileSignatures, Refusals) {
  // The name exists on the shared chain but its key is in the other wallet, which gives
  // `not_your_key`. A name that nobody registered gives `not_found` instead.
  auto not_held = sign_file(checker, "alice", dir / "report.pdf");
  ASSERT_FALSE(not_held);
  EXPECT_EQ(not_held.error().display(), "Your wallet doesn't hold the signing key for `alice`, so you can't sign as it.");
  EXPECT_EQ(command_kind(not_held.error()), "not_your_key");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"report.pdf"}));

  auto unknown = sign_file(alice, "nobody", dir / "report.pdf");
  EXPECT_EQ(command_kind(unknown.error()), "not_found");
  auto unreadable = sign_file(alice, "alice", dir / "absent.pdf");
  EXPECT_EQ(command_kind(unreadable.error()), "file_io");

  // Returns a marker on success, so a text that is wrongly accepted shows up as a plain string
  // mismatch rather than as access to a missing error.
  const auto refused = [&](std::string_view signature_text) {
    put(dir / "sig.bnsig", signature_text);
    auto checked = verify_file(checker, dir / "report.pdf", dir / "sig.bnsig");
    return checked ? std::string("(checked)") : checked.error().display();
  };
  EXPECT_EQ(refused("\xff\xfe"), "the file is damaged: the signature file isn't text");
  EXPECT_EQ(refused("nothing here"), "the file is damaged: no BitNames signed or encrypted message found in the text");
  armor::FileSignature no_digest{"alice", "bn-svk1x", "report.pdf", 9, "", std::string(128, 'a')};
  EXPECT_EQ(refused(no_digest.armor()), "the file is damaged: the file signature block is missing its `BLAKE3:` header");
  // The default signature path appends .bnsig to the full file name, and the error names that
  // derived path, not the file being checked.
  EXPECT_EQ(verify_file(checker, dir / "report.pdf", std::nullopt).error().display(),
            "cannot read " + (dir / "report.pdf.bnsig").string() + ": No such file or directory");
}

// ---- Checksum lists ------------------------------------------------------------------

TEST_F(FileSignatures, ChecksumListLines) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  put(dir / "a" / "x.txt", "first");
  put(dir / "b" / "x.txt", "second");
  put(dir / "c.txt", "");
  // Only the last part of each path goes into the list, so the two files from different folders
  // give two `x.txt` lines, told apart by digest and order.
  auto made = create_checksums({dir / "a" / "x.txt", dir / "b" / "x.txt", dir / "c.txt"}, dir / "list.b3sums");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->files, 3u);
  EXPECT_EQ(made->to_json().dump(), R"({"output_path":")" + (dir / "list.b3sums").string() + R"(","files":3})");
  EXPECT_EQ(slurp(dir / "list.b3sums"), util::blake3_hex("first") + "  x.txt\n" + util::blake3_hex("second") +
                                            "  x.txt\n" + util::blake3_hex("") + "  c.txt\n");

  // Having nothing to list is a success that still creates the output file.
  auto empty = create_checksums({}, dir / "empty.b3sums");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->files, 0u);
  EXPECT_EQ(slurp(dir / "empty.b3sums"), "");
  EXPECT_EQ(default_checksums_path(dir / "a"), dir / "a" / "checksums.b3sums");
}

// A readable file precedes the failing one in each round, so a list written line by line would
// already have replaced the old one. The old content must survive both an absent file and one a
// single byte over the limit.
TEST_F(FileSignatures, ChecksumListNotWrittenWhenAFileFails) {
  put(dir / "list.b3sums", "the older list\n");
  for (const auto& failing : {dir / "absent.txt", dir / "big.bin"}) {
    if (failing.filename() == "big.bin") put_sized(failing, MAX_FILE_BYTES + 1);
    auto made = create_checksums({dir / "report.pdf", failing}, dir / "list.b3sums");
    ASSERT_FALSE(made);
    EXPECT_EQ(slurp(dir / "list.b3sums"), "the older list\n");
  }
}

// Files are hashed several at once; the list keeps their order, and the
// failure reported is the first one in that order.
TEST_F(FileSignatures, ManyFilesKeepTheirOrderAndTheFirstFailureWins) {
  std::vector<fs::path> paths;
  std::string expected;
  for (int i = 0; i < 24; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".bin"));
    // Sizes grow from 0 to 23 * 70,001 = 1,610,023 bytes, and each file repeats its own letter.
    // Hashing times and digests therefore differ, and lines stored in order of completion would
    // show up as a wrong list.
    const std::string content(static_cast<std::size_t>(i) * 70'001, static_cast<char>('a' + i));
    put(paths.back(), content);
    expected += util::blake3_hex(content) + "  f" + std::to_string(i) + ".bin\n";
  }
  ASSERT_TRUE(create_checksums(paths, dir / "list.b3sums"));
  EXPECT_EQ(slurp(dir / "list.b3sums"), expected);

  // Index 17 is removed first, yet the error must name index 5, the earlier one in the list.
  fs::remove(paths[17]);
  fs::remove(paths[5]);
  auto made = create_checksums(paths, dir / "list.b3sums");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "cannot read " + paths[5].string() + ": No such file or directory");
  EXPECT_EQ(slurp(dir / "list.b3sums"), expected);

  // The failed run left the full list in place, so it still names all 24 files and the two removed
  // ones are reported as missing: 22 ok, 2 failed.
  auto report = verify_checksums(dir / "list.b3sums");
  ASSERT_TRUE(report);
  ASSERT_EQ(report->checked.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(report->checked[i].file_name, "f" + std::to_string(i) + ".bin");
    EXPECT_EQ(report->checked[i].outcome, i == 5 || i == 17 ? CheckOutcome::Missing : CheckOutcome::Ok);
  }
  EXPECT_EQ(report->ok, 22u);
  EXPECT_EQ(report->failed, 2u);
}

TEST_F(FileSignatures, ChecksumVerificationOutcomes) {
  put(dir / "ok.txt", "ok");
  put(dir / "changed.txt", "now");
  // This content has the digest listed for `..` further down, and that line is still expected to
  // be unreadable.
  put(dir / "decrypted", "named by a dot");
  put(dir / "x.txt", "x");
  put(dir / "in  two  spaces.txt", "two");
  fs::create_directory(dir / "folder");
  std::string upper = util::blake3_hex("ok");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The digest ends at the first pair of spaces, so later pairs belong to the name. Only the last
  // part of a name is looked up, beside the list: `sub/x.txt` and `..\x.txt` both check x.txt
  // here. A line that starts with the two spaces has an empty digest, which matches no file and
  // counts as changed, not as damage.
  const std::string list = util::blake3_hex("ok") + "  ok.txt\r\n" +        //
                           "\n   \r\n" +                                       // blank lines are skipped
                           util::blake3_hex("before") + "  changed.txt\n" +    //
                           util::blake3_hex("x") + "  gone.txt\n" +            //
                           util::blake3_hex("x") + "  folder\n" +              //
                           upper + "   ok.txt  \n" +                           // capitals, extra blanks
                           util::blake3_hex("x") + "  sub/x.txt\n" +           // folders are never followed
                           util::blake3_hex("x") + "  ..\\x.txt\n" +           //
                           util::blake3_hex("named by a dot") + "  ..\n" +     //
                           util::blake3_hex("two") + "  in  two  spaces.txt\n" +  //
                           "  x.txt\n" +                                       // an empty hash
                           util::blake3_hex("x") + "  x.txt";                  // no final line end
  put(dir / "checksums.b3sums", list);

  auto report = verify_checksums(dir / "checksums.b3sums");
  ASSERT_TRUE(report) << report.error().display();
  using O = CheckOutcome;
  // Names are reported as listed, folders included, even though only the last part was opened. A
  // folder that exists is unreadable, whereas a name with nothing behind it is missing. Six ok and
  // five others make up the eleven lines that aren't blank.
  const std::vector<CheckedFile> expected = {
      {"ok.txt", O::Ok},   {"changed.txt", O::Changed}, {"gone.txt", O::Missing},
      {"folder", O::Unreadable}, {"ok.txt", O::Ok},     {"sub/x.txt", O::Ok},
      {"..\\x.txt", O::Ok}, {"..", O::Unreadable},       {"in  two  spaces.txt", O::Ok},
      {"x.txt", O::Changed}, {"x.txt", O::Ok},
  };
  EXPECT_EQ(report->checked, expected);
  EXPECT_EQ(report->ok, 6u);
  EXPECT_EQ(report->failed, 5u);
  EXPECT_EQ(report->to_json()["checked"][3].dump(), R"({"file_name":"folder","outcome":"unreadable"})");
  EXPECT_TRUE(report->to_json().dump().ends_with(R"(}],"ok":6,"failed":5})"));
}

TEST_F(FileSignatures, ChecksumListRefusals) {
  const auto refused = [&](std::string_view list) {
    put(dir / "list.b3sums", list);
    auto report = verify_checksums(dir / "list.b3sums");
    return report ? std::string("(verified)") : report.error().display();
  };
  // One malformed line refuses the whole list, although the line before it is good. The second
  // line has a single space where two are required, and the message quotes it without its carriage
  // return.
  EXPECT_EQ(refused(util::blake3_hex("x") + "  x.txt\n" + util::blake3_hex("x") + " x.txt\r\n"),
            "the file is damaged: line `" + util::blake3_hex("x") + " x.txt` is not `<hash>  <name>`");
  EXPECT_EQ(refused("\xff  x.txt\n"), "the file is damaged: the checksum file isn't text");

  put(dir / "empty.b3sums", "");
  auto empty = verify_checksums(dir / "empty.b3sums");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json().dump(), R"({"checked":[],"ok":0,"failed":0})");

  // The size limit applies to the list itself; the files it names are exempt, as the next test
  // shows.
  put_sized(dir / "huge.b3sums", MAX_FILE_BYTES + 1);
  EXPECT_EQ(command_kind(verify_checksums(dir / "huge.b3sums").error()), "invalid_input");
}

TEST_F(FileSignatures, ListedFilesAboveTheLimitAreStillChecked) {
  put_sized(dir / "big.bin", MAX_FILE_BYTES + 1);
  // The expected digest is computed straight from the file, so the test needn't hold more than the
  // limit in memory.
  const std::string digest = util::hex_encode(*util::blake3_file(dir / "big.bin"));
  put(dir / "checksums.b3sums", digest + "  big.bin\n");
  auto report = verify_checksums(dir / "checksums.b3sums");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->checked, (std::vector<CheckedFile>{{"big.bin", CheckOutcome::Ok}}));
}

// ---- The same format as b3sum -------------------------------------------------------

// Runs a shell command, giving its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) { return testing::shell_output(command); }

// Single quotes keep the shell from splitting or expanding the path, which must therefore contain
// no single quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST_F(FileSignatures, ListsAgreeWithB3sumBothWays) {
  put(dir / "one.txt", "one");
  put(dir / "with space.txt", std::string(100'000, 'z'));
  put(dir / "empty", "");

  ASSERT_TRUE(create_checksums({dir / "one.txt", dir / "with space.txt", dir / "empty"}, dir / "ours.b3sums"));
  // The list holds bare names, which b3sum resolves against its working directory, hence the `cd`
  // first.
  const auto [status, output] = run("cd " + quoted(dir) + " && b3sum --check ours.b3sums");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "one.txt: OK\nwith space.txt: OK\nempty: OK\n");

  const auto [made, listed] = run("cd " + quoted(dir) + " && b3sum one.txt 'with space.txt' empty");
  ASSERT_EQ(made, 0);
  put(dir / "theirs.b3sums", listed);
  auto report = verify_checksums(dir / "theirs.b3sums");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, 3u);
  EXPECT_EQ(report->failed, 0u);

  // And both notice the same change.
  put(dir / "one.txt", "two");
  // b3sum exits with 1 when a checksum doesn't match. Its warning on standard error is dropped to
  // keep the test output readable.
  EXPECT_EQ(run("cd " + quoted(dir) + " && b3sum --check ours.b3sums 2>/dev/null").first, 1);
  EXPECT_EQ(verify_checksums(dir / "theirs.b3sums")->checked[0].outcome, CheckOutcome::Changed);
}

// Names a plain line can't carry go in b3sum's escaped form, which both
// tools read back; the signature's File header can't carry some of them, so
// signing such a file is refused before anything is hashed or written.
TEST_F(FileSignatures, OddNamesRoundTripInTheEscapedFormAndB3sumAgrees) {
  // The last entry holds a backslash followed by the letter n, not a line feed. Unless backslashes
  // are doubled, it would be read back as the same kind of name as the first entry.
  const std::vector<std::string> odd = {"new\nline", "back\\slash", "cr\rx", "ends in cr\r", "tab\tx", " edge ",
                                        "\ttab first", "plain", "\\", "a\\nb"};
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < odd.size(); ++i) {
    paths.push_back(dir / odd[i]);
    put(paths.back(), "content " + std::to_string(i));
  }
  ASSERT_TRUE(create_checksums(paths, dir / "odd.b3sums"));
  const std::string list = slurp(dir / "odd.b3sums");
  const std::string h0 = util::blake3_hex("content 0");
  // An escaped line starts with a backslash. The length counts that mark, 64 hex digits, two
  // spaces and the ten characters of the escaped name with its line end.
  EXPECT_EQ(list.substr(0, 1 + 64 + 2 + 10), "\\" + h0 + "  new\\nline\n");
  EXPECT_NE(list.find("\\" + util::blake3_hex("content 1") + "  back\\\\slash\n"), std::string::npos);
  // A carriage return puts the line in the escaped form, yet the character itself stays raw; the
  // line feed and the backslash are what get replaced.
  EXPECT_NE(list.find("\\" + util::blake3_hex("content 2") + "  cr\rx\n"), std::string::npos);
  EXPECT_NE(list.find(util::blake3_hex("content 7") + "  plain\n"), std::string::npos);

  auto report = verify_checksums(dir / "odd.b3sums");
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->checked.size(), odd.size());
  for (std::size_t i = 0; i < odd.size(); ++i) {
    EXPECT_EQ(report->checked[i], (CheckedFile{odd[i], CheckOutcome::Ok})) << i;
  }
  // Reading and writing again must give the same bytes, so the parsed lines keep everything the
  // writer needs.
  auto lines = read_checksum_list(list);
  ASSERT_TRUE(lines);
  EXPECT_EQ(write_checksum_list(*lines), list);

  // b3sum checks our list, and we check the list b3sum writes of the names it
  // escapes itself.
  const auto [status, output] = run("cd " + quoted(dir) + " && b3sum --check odd.b3sums");
  EXPECT_EQ(status, 0) << output;
  // The shell's printf turns \n into a real line feed, and the double quotes keep it within one
  // argument. The `--` ends the options, so no name is taken for one.
  const auto [made, listed] = run("cd " + quoted(dir) + " && b3sum -- \"$(printf 'new\\nline')\" 'back\\slash' ' edge '");
  ASSERT_EQ(made, 0);
  put(dir / "theirs.b3sums", listed);
  auto theirs = verify_checksums(dir / "theirs.b3sums");
  ASSERT_TRUE(theirs) << theirs.error().display();
  EXPECT_EQ(theirs->checked, (std::vector<CheckedFile>{{"new\nline", CheckOutcome::Ok},
                                                       {"back\\slash", CheckOutcome::Ok},
                                                       {" edge ", CheckOutcome::Ok}}));

  // An escaped line holds no other escape; folders in it are not followed.
  put(dir / "bad.b3sums", "\\" + h0 + "  a\\tb\n");
  EXPECT_EQ(verify_checksums(dir / "bad.b3sums").error().display(),
            "the file is damaged: line `\\" + h0 + "  a\\tb` is not `<hash>  <name>`");
  // The escape is decoded before the last part is looked up, so `../sub/new\nline` finds the file
  // beside the list. A name ending in a slash has no last part and is unreadable.
  put(dir / "folders.b3sums", "\\" + h0 + "  ../sub/new\\nline\n\\" + h0 + "  sub/\n");
  auto followed = verify_checksums(dir / "folders.b3sums");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->checked, (std::vector<CheckedFile>{{"../sub/new\nline", CheckOutcome::Ok},
                                                         {"sub/", CheckOutcome::Unreadable}}));

  // Signing: the names its header can't carry are refused with the reason.
  for (const std::string name : {"new\nline", " edge ", "\ttab first", "ends in cr\r", "cr\rx"}) {
    // Comparing the listing before and after shows that a refused signing leaves nothing in the
    // folder.
    const auto before = names(dir);
    auto refused = sign_file(alice, "alice", dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(command_kind(refused.error()), "invalid_input");
    EXPECT_NE(refused.error().display().find("A signature can't record the name `"), std::string::npos)
        << refused.error().display();
    EXPECT_EQ(names(dir), before);
  }
  // A backslash or an inner tab fits the header unescaped, and the name comes back from the block
  // unchanged.
  for (const std::string name : {"back\\slash", "tab\tx"}) {
    auto signed_file = sign_file(alice, "alice", dir / name);
    ASSERT_TRUE(signed_file) << signed_file.error().display();
    const FileVerification checked = verified(dir / name);
    EXPECT_TRUE(checked.content_matches);
    EXPECT_EQ(checked.signed_file_name, name);
  }
}

// b3sum writes a name with a carriage return, a tab or blanks at either end
// raw after the two spaces; it is taken exactly so, and where no file has
// the exact name the hand-written reading (trimmed, CR LF) still finds one.
// A name that can be no file name here is unreadable, never missing.
TEST_F(FileSignatures, NamesAreTakenAsB3sumWritesThem) {
  const std::vector<std::string> raw = {"ends in cr\r", "\ttab first", " lead", "trail ", "  both  "};
  std::string quoted_names;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    put(dir / raw[i], "raw " + std::to_string(i));
    // The names contain no backslash or percent sign, so printf passes them on as they are. The
    // double quotes preserve blanks at the ends, and command substitution strips only trailing
    // line feeds, so a final carriage return survives.
    quoted_names += " \"$(printf '" + raw[i] + "')\"";
  }
  // A decoy: if names were trimmed before the exact one is tried, ` lead` would open this file and
  // come out as changed.
  put(dir / "lead", "not the one listed");
  const auto [made, listed] = run("cd " + quoted(dir) + " && b3sum --" + quoted_names);
  ASSERT_EQ(made, 0) << listed;
  // Guards the premise of the test: had b3sum escaped any of these names, the raw reading wouldn't
  // be exercised.
  ASSERT_EQ(listed.find('\\'), std::string::npos) << "b3sum escaped what it writes raw: " << listed;
  put(dir / "theirs.b3sums", listed);
  EXPECT_EQ(run("cd " + quoted(dir) + " && b3sum --check theirs.b3sums").first, 0);
  auto report = verify_checksums(dir / "theirs.b3sums");
  ASSERT_TRUE(report) << report.error().display();
  std::vector<CheckedFile> expected;
  for (const std::string& name : raw) expected.push_back({name, CheckOutcome::Ok});
  EXPECT_EQ(report->checked, expected);

  using O = CheckOutcome;
  const std::string h = util::blake3_hex("x");
  put(dir / "x.txt", "x");
  // The first line has no exact match and is reported under the trimmed name that was found. `gone
  // ` matches neither way, so it keeps its trailing blank in the report.
  put(dir / "odd.b3sums", h + "  x.txt  \r\n" +                   // no "x.txt  " here: the trimmed name is found
                              h + "  gone \n" +                    // neither reading finds one
                              h + "  .\n" + h + "  sub/..\n" +     // no file names
                              h + "  a" + std::string(1, '\0') + "b\n" +  //
                              h + "  sub/\n");
  auto odd = verify_checksums(dir / "odd.b3sums");
  ASSERT_TRUE(odd) << odd.error().display();
  // The explicit length 3 keeps the zero byte in the expected name; built from the literal alone,
  // the string would end after `a`.
  EXPECT_EQ(odd->checked, (std::vector<CheckedFile>{{"x.txt", O::Ok},
                                                    {"gone ", O::Missing},
                                                    {".", O::Unreadable},
                                                    {"sub/..", O::Unreadable},
                                                    {std::string("a\0b", 3), O::Unreadable},
                                                    {"sub/", O::Unreadable}}));
}

// A list is read a line at a time and its outcomes handed on in order as
// they are known; the JSON text of the report is the one of the report.
TEST_F(FileSignatures, ALongListIsCheckedAsAStream) {
  put(dir / "a.txt", "a");
  put(dir / "b.txt", "b");
  std::string list;
  constexpr std::size_t LINES = 20'000;
  // Ok, changed and missing lines alternate by index modulo 3. Line ends vary too, and the blank
  // line before each missing entry yields no outcome, so the count of outcomes stays in step with
  // the index.
  for (std::size_t i = 0; i < LINES; ++i) {
    if (i % 3 == 0) {
      list += util::blake3_hex("a") + "  a.txt\n";
    } else if (i % 3 == 1) {
      list += util::blake3_hex("a") + "  b.txt\r\n";
    } else {
      list += "\n" + util::blake3_hex("c") + "  c" + std::to_string(i) + ".txt\n";
    }
  }
  put(dir / "long.b3sums", list);
  std::size_t seen = 0;
  bool in_order = true;
  // The running count doubles as the index of the expected outcome, so one swapped or lost call
  // breaks the pattern. A single flag records that instead of up to 20,000 failure messages.
  auto totals = check_checksums(dir / "long.b3sums", [&](CheckedFile&& checked) {
    const CheckOutcome expected = seen % 3 == 0 ? CheckOutcome::Ok : seen % 3 == 1 ? CheckOutcome::Changed
                                                                                  : CheckOutcome::Missing;
    in_order = in_order && checked.outcome == expected;
    ++seen;
  });
  ASSERT_TRUE(totals) << totals.error().display();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(seen, LINES);
  // Indexes 0, 3, 6 and so on are ok, so the count is 20,000 / 3 rounded up: 20,002 / 3 gives
  // 6,667, leaving 13,333 failed.
  EXPECT_EQ(totals->ok, (LINES + 2) / 3);
  EXPECT_EQ(totals->failed, LINES - (LINES + 2) / 3);
  auto report = verify_checksums(dir / "long.b3sums");
  ASSERT_TRUE(report);
  // The text function must match the dump of the full report byte for byte, so callers can use
  // either one.
  auto text = verify_checksums_json_text(dir / "long.b3sums");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, report->to_json().dump());

  // A damaged line anywhere fails the list before any outcome is handed on.
  put(dir / "late.b3sums", list + "no separator\n");
  std::size_t handed = 0;
  auto late = check_checksums(dir / "late.b3sums", [&](CheckedFile&&) { ++handed; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "the file is damaged: line `no separator` is not `<hash>  <name>`");
  EXPECT_EQ(handed, 0u);
}

}  // namespace
}  // namespace vorn::core::files
