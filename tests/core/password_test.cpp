/*
 * Checks password-protected messages from both ends: what encrypt writes, what decrypt accepts,
 * and which error each kind of damage gives. Blocks that encrypt would not write come from
 * seal_with, which derives a real key with chosen settings; parsed takes such a block apart so
 * that one field can be changed before it is armored again. The last group adds signatures:
 * encrypt_signed has a wallet sign the text before it is sealed, and decrypt_verified opens the
 * block and has a second wallet on the same chain check what was inside. The wallets log their
 * calls, which shows when no signing or checking was asked for.
 */
#include "core/password/password.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/armor/armor.hpp"
#include "tests/support/local_wallet.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"

namespace vorn::core::password {
namespace {

using testing::LocalChain;
using testing::LocalWallet;

// A block sealed by hand with the given settings; small settings keep the
// refusal tests fast while still deriving for real.
std::string seal_with(util::ByteView plaintext, std::string_view password, std::uint32_t m, std::uint32_t t,
                      std::uint32_t p) {
  const auto salt = util::random_array<16>();
  const auto nonce = util::random_array<24>();
  // The same m, t and p go into the key and into the header below. decrypt reads them back from
  // the header, so a block whose two sets differed would look like one opened with a wrong
  // password.
  auto key = derive(util::as_bytes(password), salt, m, t, p);
  EXPECT_TRUE(key) << key.error().display();
  armor::PasswordMessage message{util::base64_encode(salt), util::base64_encode(nonce), m, t, p,
                                 util::base64_encode(util::xchacha_seal(key->view(), nonce, plaintext))};
  return message.armor();
}

// The defaults are the cheapest settings that are accepted: one lane needs at least 8 KiB, and one
// pass is the minimum. The overload for bytes has no defaults, so its callers name all three.
std::string seal_with(std::string_view text, std::string_view password, std::uint32_t m = 8, std::uint32_t t = 1,
                      std::uint32_t p = 1) {
  return seal_with(util::as_bytes(text), password, m, t, p);
}

// For text known to hold a password block: std::get throws on a block of another kind.
armor::PasswordMessage parsed(const std::string& block) { return std::get<armor::PasswordMessage>(*armor::parse(block)); }

// Gives a fixed text for a success, so that an unexpected one fails the comparison readably
// instead of reading an error that is not there.
std::string message_text(const tl::expected<std::string, PasswordError>& result) {
  return result ? "(no error)" : result.error().display();
}

TEST(PasswordMessage, RoundTripWithFreshSaltAndNonce) {
  // Leading blanks, a CRLF and trailing blanks are what the canonical form for signing would
  // change; plain encryption has to bring them back byte for byte.
  const std::string text = "  meet me at noon\r\nbring the map  \n";
  auto first = encrypt(text, "correct horse");
  auto second = encrypt(text, "correct horse");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(decrypt(*first, "correct horse"), text);  // exactly as given, not trimmed
  EXPECT_EQ(decrypt(*second, "correct horse"), text);

  // The header lines in their order, with the written settings.
  const std::string& block = *first;
  // The line breaks around the KDF and Params lines make the search match whole header lines, so
  // an extra setting at the end of Params would not be found as equal.
  const auto kdf = block.find("\nKDF: argon2id\n"), salt = block.find("\nSalt: "), nonce = block.find("\nNonce: "),
             params = block.find("\nParams: m=65536,t=3,p=1\n");
  ASSERT_NE(kdf, std::string::npos);
  EXPECT_LT(kdf, salt);
  EXPECT_LT(salt, nonce);
  EXPECT_LT(nonce, params);
  const auto message = parsed(block);
  // Padded Base64 writes 4 characters for every 3 bytes begun: a salt of 16 bytes takes 6 groups,
  // 24 characters, and a nonce of 24 bytes takes 8 groups, 32 characters.
  EXPECT_EQ(message.salt.size(), 24u);
  EXPECT_EQ(message.nonce.size(), 32u);
}

TEST(PasswordMessage, PasswordOfBlanksIsAPassword) {
  auto block = encrypt("secret", "   ");
  ASSERT_TRUE(block);
  EXPECT_EQ(decrypt(*block, "   "), "secret");
  // An empty password is refused for encrypting, but for decrypting it is one more wrong guess and
  // gives the ordinary error. It also shows that blanks are not trimmed, since "   " and "" are
  // different passwords.
  EXPECT_EQ(decrypt(*block, ""), tl::unexpected(PasswordError{PasswordError::WrongPassword{}}));
}

TEST(PasswordMessage, EncryptRefusesBlankTextThenEmptyPassword) {
  // Both arguments are unusable here, and the text is reported first.
  EXPECT_EQ(message_text(encrypt(" \n\t\r\n ", "")), "There is nothing to encrypt.");
  EXPECT_EQ(message_text(encrypt("text", "")),
            "Choose a password. Without one there is nothing protecting the message.");
}

TEST(PasswordMessage, OpensOtherValidSettings) {
  // All three settings differ from the m=65536,t=3,p=1 that encrypt writes, so this opens only if
  // decrypt takes them from the header.
  const std::string block = seal_with("made elsewhere", "pw", 131072, 4, 2);
  EXPECT_EQ(decrypt(block, "pw"), "made elsewhere");
}

TEST(PasswordMessage, OpensThePasswordBlockAmongOthers) {
  // The key and signature are made up. decrypt passes over blocks of other kinds without checking
  // them.
  const armor::SignedMessage signed_block{"hello", "alice", "bn-svk1key", std::string(128, 'a')};
  const std::string text = "see below\n" + signed_block.armor() + "\n\n" + seal_with("inside", "pw") + "\nbye";
  EXPECT_EQ(decrypt(text, "pw"), "inside");
}

TEST(PasswordMessage, DecryptRefusals) {
  const std::string good = seal_with("secret text", "pw");
  // Parses the good block anew for each change, so a row differs from it in the named fields alone
  // and rows cannot affect one another.
  const auto with = [&](auto change) {
    auto message = parsed(good);
    change(message);
    return message.armor();
  };
  // Well-formed Base64 of n bytes, so that a row meets the check of the length and not the one of
  // the encoding.
  const auto b64 = [](std::size_t n) { return util::base64_encode(util::Bytes(n, 7)); };
  const std::string body_changed = [&] {
    auto message = parsed(good);
    // Exchanges one Base64 character for a different one, whatever stood there. The body still
    // decodes to the same length, so the damage comes to light when the seal is opened.
    message.ciphertext[5] = message.ciphertext[5] == 'A' ? 'B' : 'A';
    return message.armor();
  }();
  // Sealed correctly around bytes that are no UTF-8: the password fits, and the refusal comes from
  // the check after decryption.
  const std::string not_text = seal_with(util::as_bytes("\xff\xfe not utf-8"), "pw", 8, 1, 1);
  const std::string without_salt = [&] {
    std::string block = good;
    const auto at = block.find("Salt: ");
    // The + 1 takes the line break along; otherwise an empty line would stay among the headers.
    block.erase(at, block.find('\n', at) - at + 1);
    return block;
  }();

  struct Case {
    const char* what;
    std::string text;
    std::string password;
    std::string message;
    std::string_view kind;
  };
  // One text for both causes, because a failed seal does not tell a wrong key from changed bytes.
  const std::string wrong = "that password doesn't open this message, or the text has been altered";
  // The rows for settings show which check comes first. With p 2, m 15 is below 8 * 2 = 16 and
  // counts as too small. For p 2^24 the memory is raised to 0xFFFFFFFF, above the 8 * 2^24 =
  // 134217728 needed, so the lanes are at fault; the message lacks the "Vorn allows" part although
  // m is over Vorn's bound too, so the general limits are tested before Vorn's own. With p 17, m
  // 1024 is above 136, which leaves Vorn's bound on lanes as the reason.
  const std::vector<Case> cases = {
      {"wrong password", good, "PW", wrong, "wrong_password"},
      {"altered body", body_changed, "pw", wrong, "wrong_password"},
      {"no block", "just some text", "pw", "there is no password-encrypted message in that text", "not_found"},
      {"only an encrypted block", armor::EncryptedMessage{"bob", "bn-enc1k", "ct"}.armor(), "pw",
       "there is no password-encrypted message in that text", "not_found"},
      {"no END marker", good.substr(0, good.find("-----END")), "pw",
       "there is no password-encrypted message in that text", "not_found"},
      {"missing salt header", without_salt, "pw", "the password message block is missing its `Salt:` header",
       "invalid_input"},
      {"salt not Base64", with([](auto& m) { m.salt = "!!!!"; }), "pw", "the message is damaged: the salt is damaged",
       "damaged_file"},
      {"nonce not Base64", with([](auto& m) { m.nonce = "abc"; }), "pw",
       "the message is damaged: the nonce is damaged", "damaged_file"},
      {"ciphertext not Base64", with([](auto& m) { m.ciphertext = "A"; }), "pw",
       "the message is damaged: the ciphertext is damaged", "damaged_file"},
      {"nonce of 12 bytes", with([&](auto& m) { m.nonce = b64(12); }), "pw",
       "the message is damaged: the nonce is the wrong size", "damaged_file"},
      {"salt of 4 bytes", with([&](auto& m) { m.salt = b64(4); }), "pw", "the message is damaged: salt is too short",
       "damaged_file"},
      {"m 7", with([](auto& m) { m.m = 7; }), "pw", "the message is damaged: unusable key settings: memory cost is too small",
       "damaged_file"},
      {"m below 8 p", with([](auto& m) { m.m = 15, m.p = 2; }), "pw",
       "the message is damaged: unusable key settings: memory cost is too small", "damaged_file"},
      {"t 0", with([](auto& m) { m.t = 0; }), "pw",
       "the message is damaged: unusable key settings: time cost is too small", "damaged_file"},
      {"p 0", with([](auto& m) { m.p = 0; }), "pw", "the message is damaged: unusable key settings: not enough threads",
       "damaged_file"},
      {"p 2^24", with([](auto& m) { m.m = 0xFFFFFFFF, m.p = 0x1000000; }), "pw",
       "the message is damaged: unusable key settings: too many threads", "damaged_file"},
      // Bounds of our own: refused before any memory is taken.
      {"m above 1 GiB", with([](auto& m) { m.m = 1048577; }), "pw",
       "the message is damaged: unusable key settings: memory cost is too large (Vorn allows at most 1048576 KiB)",
       "damaged_file"},
      {"m of 4 TiB", with([](auto& m) { m.m = 0xFFFFFFFF; }), "pw",
       "the message is damaged: unusable key settings: memory cost is too large (Vorn allows at most 1048576 KiB)",
       "damaged_file"},
      {"t 17", with([](auto& m) { m.t = 17; }), "pw",
       "the message is damaged: unusable key settings: time cost is too large (Vorn allows at most 16 passes)",
       "damaged_file"},
      {"t 2^32-1", with([](auto& m) { m.t = 0xFFFFFFFF; }), "pw",
       "the message is damaged: unusable key settings: time cost is too large (Vorn allows at most 16 passes)",
       "damaged_file"},
      {"p 17", with([](auto& m) { m.m = 1024, m.p = 17; }), "pw",
       "the message is damaged: unusable key settings: too many threads (Vorn allows at most 16 lanes)",
       "damaged_file"},
      {"not UTF-8 inside", not_text, "pw", "the message is damaged: it did not decrypt to text", "damaged_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = decrypt(c.text, c.password);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().display(), c.message);
    EXPECT_EQ(command_kind(result.error()), c.kind);
  }
}

TEST(PasswordMessage, BoundsStillAdmitEveryBlockWeWrite) {
  // If a default were raised above its bound, encrypt would write blocks that decrypt refuses.
  EXPECT_GE(MAX_MEMORY_KIB, MEMORY_KIB);
  EXPECT_GE(MAX_PASSES, PASSES);
  EXPECT_GE(MAX_LANES, LANES);
  // The bounds are inclusive: 16 passes and 16 lanes must still derive. The memory is the least
  // that 16 lanes accept, 8 * 16 = 128 KiB, which keeps the test quick.
  auto at_bounds = derive(util::as_bytes("pw"), util::Bytes(16, 1), 8 * MAX_LANES, MAX_PASSES, MAX_LANES);
  EXPECT_TRUE(at_bounds) << at_bounds.error().display();
}

class SignedPasswordMessage : public ::testing::Test {
 protected:
  // Declared before the wallets because members are initialised in this order and both wallets are
  // built from it.
  std::shared_ptr<LocalChain> chain = std::make_shared<LocalChain>();
  LocalWallet alice{chain};
  LocalWallet reader{chain};

  void SetUp() override { alice.register_name("alice"); }
};

TEST_F(SignedPasswordMessage, SignedThenOpenedWithTheSignatureChecked) {
  auto sealed = encrypt_signed(alice, "the plan\r\n", "pw", "  alice ");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->signer, "alice");

  auto opened = decrypt_verified(&reader, sealed->armored, "pw");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(opened->plaintext.starts_with(armor::SIGNED_BEGIN));  // the whole signed block
  ASSERT_TRUE(opened->verification);
  EXPECT_TRUE(opened->verification->signature_valid);
  // The signed text is the canonical one, so the CRLF given to encrypt_signed is gone, unlike in
  // the unsigned round trip.
  EXPECT_EQ(opened->verification->message, "the plan");
  // The id is "1" because alice is the first name registered on this test's new chain.
  EXPECT_EQ(opened->verification->signer, (notepad::SignerStatus{notepad::SignerStatus::Verified{"alice", "1"}}));

  // Without a node the text still opens, unverified.
  auto offline = decrypt_verified(nullptr, sealed->armored, "pw");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->plaintext, opened->plaintext);
  EXPECT_FALSE(offline->verification);

  // A node that fails the check leaves the verification out, not the text.
  reader.failing.emplace("verify_signature", notepad::NotepadError::invalid("node down"));
  auto failed_check = decrypt_verified(&reader, sealed->armored, "pw");
  ASSERT_TRUE(failed_check);
  EXPECT_FALSE(failed_check->verification);
}

TEST_F(SignedPasswordMessage, BlankSignerMeansUnsignedAndNoNode) {
  for (const std::optional<std::string_view> sign_as : {std::optional<std::string_view>{}, std::optional<std::string_view>{"   "}}) {
    auto sealed = encrypt_signed(alice, "plain", "pw", sign_as);
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(sealed->signer);
    auto opened = decrypt_verified(&reader, sealed->armored, "pw");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plaintext, "plain");
    EXPECT_FALSE(opened->verification);
  }
  // SetUp registers a name through this wallet, and the log is still empty: registrations are not
  // logged, so an entry here would mean that a signature was asked for.
  EXPECT_TRUE(alice.calls.empty());
  EXPECT_TRUE(reader.calls.empty());  // an unsigned text is not sent for checking
}

TEST_F(SignedPasswordMessage, EmptyPasswordIsRefusedBeforeAnythingIsSigned) {
  auto sealed = encrypt_signed(alice, "text", "", "alice");
  ASSERT_FALSE(sealed);
  // The error is either a PasswordError or a NotepadError. Testing the password before signing
  // keeps the wallet from signing a text that is then not sealed.
  const auto* error = std::get_if<PasswordError>(&sealed.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->display(), "Choose a password. Without one there is nothing protecting the message.");
  EXPECT_TRUE(alice.calls.empty());
}

TEST_F(SignedPasswordMessage, SigningFailuresAreTheNotepadErrors) {
  auto unknown = encrypt_signed(alice, "text", "pw", "mallory");
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(std::holds_alternative<notepad::NotepadError>(unknown.error()));
  EXPECT_EQ(std::get<notepad::NotepadError>(unknown.error()).display(), "no BitName called `mallory` is registered");

  // The name exists on the shared chain, but its key is in Alice's wallet, so the reader gets a
  // different kind of error than for an unregistered name.
  auto not_held = encrypt_signed(reader, "text", "pw", "alice");
  ASSERT_FALSE(not_held);
  const auto& error = std::get<notepad::NotepadError>(not_held.error());
  EXPECT_EQ(notepad::command_kind(error), "not_your_key");
}

}  // namespace
}  // namespace vorn::core::password
