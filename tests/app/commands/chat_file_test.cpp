// Files in chat on the chat fixture: sending a file as the attachment of a
// message (limits, refusals and their order), and what the receiving side
// writes under its attachments folder, for hostile names too, and when it
// writes nothing at all.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "app/commands/own_names.hpp"
#include "core/chat/attachment.hpp"
#include "core/files/container.hpp"
#include "core/files/files.hpp"
#include "core/files/node_files.hpp"
#include "core/notepad/encryption.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "util/bytes.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

namespace chat = commands::chat;
namespace fs = std::filesystem;
using core::chat::Envelope;
using core::chat::Message;
using Kind = ReceiveOutcome::Kind;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::Refusal;

// Sends files between test users and checks what ends up in histories, on disk and at the hub. The
// sending tests go through the chat_send_file command and then look at bob's side. The receiving
// tests build an envelope by hand with attachment() and arriving() and pass it straight to
// receive_envelope on bob's state, so the outcome comes back as a return value. State and folders
// carry over from step to step within a test, so the order of steps matters: a file name taken
// early changes what a later file is called.
constexpr std::string_view TOO_BIG =
    "that file is too big to send in a message ({} KB; the limit is 150 KB). Encrypt it in Files and send it another "
    "way.";

// Looks at the entry itself and does not follow a symbolic link; the mask leaves plain permission
// bits that compare with a literal such as 0600.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// The regular files below `folder`, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code code;
  // The error_code overloads keep a folder that does not exist from throwing: the iterator then
  // starts at its end and the list is empty, which the tests that expect nothing on disk rely on.
  // An error while walking ends the loop too, with what was found so far.
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    if (it->is_regular_file()) found.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Bob is the receiver throughout: receive() and messages() look at his state alone, while the
// sender can be chosen.
class ChatFileTest : public ChatTest {
 protected:
  fs::path attachments(ChatUser& user) { return user.data_dir() / "attachments"; }

  // A file of `size` bytes of noise in the test's own folder.
  fs::path file_of(std::string_view name, std::size_t size) {
    const fs::path path = dir_.path() / std::string(name);
    const util::Bytes bytes = util::random_bytes(size);
    testing::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return path;
  }

  // Returns the raw reply whatever its outcome, so the caller can judge it. A null `as` means
  // alice, and the `from` field follows the user that invokes the command.
  Reply send_file(std::string_view to, const fs::path& path, ChatUser* as = nullptr) {
    ChatUser& user = as ? *as : alice();
    return user.invoke("chat_send_file", {{"from", user.name()}, {"to", to}, {"path", path.string()}});
  }

  OrderedJson sent(std::string_view to, const fs::path& path) {
    const Reply reply = send_file(to, path);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
    auto parsed = util::json::parse_strict_ordered(reply.body);
    return parsed ? *parsed : OrderedJson();
  }

  Refusal refused(std::string_view to, const fs::path& path) {
    return alice().refused("chat_send_file", {{"from", "alice"}, {"to", to}, {"path", path.string()}});
  }

  // The container of `content` named `inner_name`, sealed by alice for bob,
  // as Base64 text.
  std::string attachment(std::string_view inner_name, std::string_view content = "contents") {
    // The container is made through alice's node and addressed to bob, whoever carries it in an
    // envelope later. A failure is recorded and yields an empty string.
    core::files::NodeFiles node(*client_of(alice()));
    auto sealed = core::files::encrypt_bytes(node, "bob", inner_name, util::as_bytes(content), "alice");
    EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().display());
    return sealed ? core::files::base64_encode(sealed->bytes) : std::string();
  }

  // An envelope from `from` to bob with the attachment and the file's name
  // as its text: sealed or encrypted by `from` as chat_send_file does it, or,
  // arriving as another name, encrypted without a signature (so that it is
  // filed under that name, and its file refused).
  vorn::chat::Incoming arriving(ChatUser& from, std::optional<std::string> attached, std::string_view as = {},
                                std::string_view text = "a file") {
    // An empty `as` takes the path of a real send through compose_for, signature included. Any
    // other name takes encryption with no signer, because a signature would name `from`, and the
    // message would then be filed under the signer and not under `as`.
    std::string armored;
    if (as.empty()) {
      // Naming the container it goes with, as chat_send_file does.
      std::optional<std::string> digest;
      // Text that is not Base64, such as the damaged attachment used further down, decodes to
      // nothing; the digest stays empty and the message is still composed, so it is the receiver
      // that meets the damage.
      if (const auto bytes = attached ? core::files::base64_decode(*attached) : std::nullopt) {
        digest = chat::attachment_digest(*bytes);
      }
      auto composed = chat::compose_for(from.state(), client_of(from), from.name(), "bob", text, {}, digest);
      EXPECT_TRUE(composed) << (composed ? "" : composed.error().message);
      if (composed) armored = composed->armored;
    } else {
      auto encrypted = core::notepad::encrypt(*client_of(from), "bob", text, std::nullopt);
      EXPECT_TRUE(encrypted);
      if (encrypted) armored = encrypted->armored;
    }
    vorn::chat::Incoming incoming;
    incoming.endpoint_id = from.endpoint_id();
    incoming.envelope = Envelope{as.empty() ? from.name() : std::string(as), std::move(armored), util::now_ms(),
                                 std::move(attached)};
    return incoming;
  }

  ReceiveOutcome receive(const vorn::chat::Incoming& incoming) {
    // Calls the receiving code with no connection or mailbox between, so a test can deliver one
    // envelope twice, or again after changing bob's state.
    return chat::receive_envelope(bob().state(), incoming, incoming.endpoint_id);
  }

  std::vector<Message> messages(std::string_view peer) { return bob().state().conversation_messages(peer); }

  testing::TempDir dir_;
};

TEST_F(ChatFileTest, FilesUpToTheLimitArriveByteIdenticalAndLargerOnesAreRefused) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  // The sizes are an empty file, an ordinary one, and 150 * 1024 = 153,600 bytes, exactly the
  // limit, which must still pass.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{153'600}}) {
    SCOPED_TRACE(size);
    const std::string name = "file-" + std::to_string(size) + ".bin";
    const fs::path path = file_of(name, size);
    const OrderedJson mine = sent("bob", path);
    EXPECT_EQ(mine["text"], name);
    EXPECT_EQ(mine["file"], path.string());
    EXPECT_EQ(mine["from_me"], true);
    EXPECT_EQ(mine["sealed"], true);
    ASSERT_TRUE(bob().received().back().envelope.attachment);

    const auto theirs = messages("alice");
    ASSERT_FALSE(theirs.empty());
    const Message& got = theirs.back();
    EXPECT_EQ(got.id, mine["id"].get<std::string>());
    EXPECT_EQ(got.text, name);
    EXPECT_TRUE(got.trust.is_verified()) << got.trust.reason();
    // The streamed note is evaluated only when the expectation fails, that is when there is a
    // note, so the dereference never meets an empty optional.
    EXPECT_FALSE(got.note) << *got.note;
    const fs::path saved = attachments(bob()) / "alice" / name;
    EXPECT_EQ(got.file, saved.string());
    EXPECT_EQ(testing::read_whole(saved), testing::read_whole(path));
    EXPECT_EQ(mode_of(saved), fs::perms(0600));
    EXPECT_EQ(mode_of(saved.parent_path()), fs::perms(0700));
  }
  EXPECT_EQ(alice().state().history().messages("bob").size(), 3u);

  // The largest file fits a hub mailbox too.
  bob().stop_endpoint();
  const OrderedJson waiting = sent("bob", file_of("waiting.bin", 153'600));
  EXPECT_EQ(waiting["note"], "waiting at " + fix_.hub().url() + " until they collect it");
  const auto mailbox = fix_.hub().hub().mailboxes()->list("bob", util::now_ms());
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_TRUE(mailbox[0].envelope().attachment);

  // The size is rounded up, so that a file over the limit never reads as
  // the limit itself.
  for (const auto& [size, kb] : std::vector<std::pair<std::size_t, int>>{{153'601, 151}, {160'000, 157}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(refused("bob", file_of("big.bin", size)),
              (Refusal{"invalid_input", fmt::format(fmt::runtime(TOO_BIG), kb)}));
  }
  // Three files arrived directly. The fourth message in alice's history is the one waiting at the
  // hub, and the two refused files added nothing on either side.
  EXPECT_EQ(bob().received().size(), 3u);
  EXPECT_EQ(alice().state().history().messages("bob").size(), 4u);
}

TEST_F(ChatFileTest, RefusalsComeBeforeTheFileIsRead) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  // The missing file is what proves the order: while another obstacle stands, the refusal must
  // name that obstacle, and the file error shows up only once the obstacles have been cleared away
  // one by one.
  const fs::path missing = dir_.path() / "missing.txt";
  const fs::path there = file_of("there.txt", 10);

  ASSERT_TRUE(alice().state().update_contacts([](core::identity::AddressBook& book) { book.block("bob"); }));
  // The node's log is emptied here so that the check below covers this refusal alone: a blocked
  // name is turned away before the node is asked anything.
  alice().node().clear_calls();
  EXPECT_EQ(refused(" bob ", missing),
            (Refusal{"blocked", "You blocked bob. Unblock them in Contacts to write to them."}));
  EXPECT_TRUE(alice().node().calls().empty());
  ASSERT_TRUE(alice().state().update_contacts([](core::identity::AddressBook& book) { book.unblock("bob"); }));

  alice().lock();
  EXPECT_EQ(refused("bob", missing), (Refusal{"internal", std::string(AppState::LOCKED)}));
  alice().unlock();

  // The fee is the last obstacle ahead of the file. It is deleted again below, or it would hide
  // the file errors that follow.
  const auto charged = bob().node().update_name("bob", Json{{"paymail_fee_sats", {{"Set", std::uint64_t{500}}}}});
  ASSERT_TRUE(charged) << charged.error().message;
  EXPECT_EQ(refused("bob", missing).kind, "payment_required");
  ASSERT_TRUE(bob().node().update_name("bob", Json{{"paymail_fee_sats", "Delete"}}));

  EXPECT_EQ(refused("bob", missing), (Refusal{"file_io", "Cannot read that file: No such file or directory"}));
  EXPECT_EQ(refused("bob", dir_.path()), (Refusal{"file_io", "Cannot read that file: it is not a regular file"}));

  // Bob publishes a prekey, but the file goes to his on-chain key alone.
  ASSERT_TRUE(bob().node().update_name("bob", Json{{"encryption_pubkey", "Delete"}}));
  // The file exists this time, so the refusal can't come from the path. The space before the name
  // is trimmed, as the message quotes plain `bob`.
  EXPECT_EQ(refused(" bob", there), (Refusal{"not_found", "`bob` has not published an encryption key"}));

  EXPECT_TRUE(bob().received().empty());
  EXPECT_TRUE(alice().state().history().messages("bob").empty());
  EXPECT_FALSE(fs::exists(attachments(bob())));
}

TEST_F(ChatFileTest, NamesFromOutsideNeverSteerAPath) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  commands::remember_own(bob().state(), "bob");
  const fs::path root = attachments(bob());
  // 300 bytes: the cut at 120 falls inside a three-byte character.
  std::string long_name = "a";
  for (int i = 0; i < 99; ++i) long_name += "\u20ac";
  long_name += "xx";
  ASSERT_EQ(long_name.size(), 300u);
  // 1 + 39 * 3 = 118 bytes are kept: a fortieth sign would end at byte 121, past the limit of 120,
  // so the cut steps back to a whole character.
  std::string kept_long = "a";
  for (int i = 0; i < 39; ++i) kept_long += "\u20ac";

  struct Case {
    std::string sender;  // empty: alice, signed and sealed
    std::string inner;
    std::string filed;   // relative to the attachments folder
  };
  // The order counts: the second x.txt finds the first in place and becomes x (2).txt. The name
  // with a NUL needs its explicit length of 3, or the string would end after the first letter.
  // Where a cut name keeps its type, 116 letters and the 4 bytes of .pdf make 120; with 20 letters
  // after the dot, the first 120 bytes stay and the type goes.
  const std::vector<Case> cases = {
      {"", "../../x", "alice/x"},
      {"", std::string("a\0b", 3), "alice/ab"},
      {"", "..", "alice/decrypted"},
      {"", long_name, "alice/" + kept_long},
      {"", "line\nbreak.txt", "alice/linebreak.txt"},
      {"", "/abs", "alice/abs"},
      {"", "x.txt", "alice/x.txt"},
      {"", "x.txt", "alice/x (2).txt"},
      {"../../evil", "../y.txt", "evil/y.txt"},
      {"..", "z", "decrypted/z"},
      {std::string(200, 's'), "w", std::string(120, 's') + "/w"},
      // A name that is cut keeps its type; one too long after its dot is cut
      // like any other.
      {"", std::string(200, 'n') + ".pdf", "alice/" + std::string(116, 'n') + ".pdf"},
      {"", std::string(130, 'm') + "." + std::string(20, 'e'), "alice/" + std::string(120, 'm')},
      // Direction controls that would make it read as another type are taken out.
      {"", "invoice\u202Efdp.exe", "alice/invoicefdp.exe"},
      {"", "\u2067rtl\u2069.txt\u202A\u202B\u202C\u202D\u2066\u2068", "alice/rtl.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filed);
    // The content of a file is the path it is expected at, so reading it back shows that the right
    // container landed there, not only that some file exists.
    const auto incoming = arriving(alice(), attachment(c.inner, c.filed), c.sender, c.inner);
    const std::string peer = c.sender.empty() ? "alice" : c.sender;
    ASSERT_EQ(receive(incoming), ReceiveOutcome::stored(peer));
    const Message got = messages(peer).back();
    if (!c.sender.empty()) {
      // Nothing shows that the file is the sender's: nothing is written.
      EXPECT_EQ(got.note, std::string(chat::ATTACHMENT_REFUSED) + std::string(chat::FILE_OF_UNVERIFIED));
      EXPECT_FALSE(got.file);
      EXPECT_FALSE(fs::exists(root / c.filed));
      continue;
    }
    EXPECT_FALSE(got.note) << *got.note;
    EXPECT_EQ(got.file, (root / c.filed).string());
    EXPECT_EQ(testing::read_whole(root / c.filed), c.filed);
    EXPECT_EQ(mode_of(root / c.filed), fs::perms(0600));
    EXPECT_EQ(mode_of((root / c.filed).parent_path()), fs::perms(0700));
  }
  std::vector<std::string> everything;
  // Comparing the whole listing also catches a stray file that the checks by name in the loop
  // would miss. Only the cases signed by alice wrote anything.
  for (const Case& c : cases) {
    if (c.sender.empty()) everything.push_back(c.filed);
  }
  std::sort(everything.begin(), everything.end());
  EXPECT_EQ(files_below(root), everything);
  // `../../x` joined unchanged to the attachments folder would lead here, beside bob's data
  // directory.
  EXPECT_FALSE(fs::exists(bob().data_dir().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(bob().data_dir() / "evil"));

  {
    SCOPED_TRACE("the same envelope twice");
    const auto twice = arriving(alice(), attachment("once.txt"), {}, "once.txt");
    ASSERT_EQ(receive(twice), ReceiveOutcome::stored("alice"));
    EXPECT_EQ(receive(twice), ReceiveOutcome::of(Kind::duplicate));
    // A second write would have found once.txt taken and used the name with (2), so the absence of
    // that name shows that the duplicate wrote nothing.
    EXPECT_TRUE(fs::exists(root / "alice" / "once.txt"));
    EXPECT_FALSE(fs::exists(root / "alice" / "once (2).txt"));
  }
  {
    SCOPED_TRACE("a damaged attachment");
    ASSERT_EQ(receive(arriving(alice(), "not base64!")), ReceiveOutcome::stored("alice"));
    const Message got = messages("alice").back();
    EXPECT_EQ(got.note, "an attached file could not be opened: the file is damaged: the attachment is damaged");
    EXPECT_FALSE(got.file);
  }
  {
    SCOPED_TRACE("no free name");
    testing::write_file(root / "alice" / "full.txt", "");
    // With full.txt itself, 999 names are taken. The search for a free one then gives up instead
    // of overwriting: full.txt stays empty although the attachment holds text, and the message is
    // stored with a note.
    for (int n = 2; n <= 999; ++n) testing::write_file(root / "alice" / fmt::format("full ({}).txt", n), "");
    ASSERT_EQ(receive(arriving(alice(), attachment("full.txt"), {}, "full.txt")), ReceiveOutcome::stored("alice"));
    const Message got = messages("alice").back();
    ASSERT_TRUE(got.note);
    EXPECT_TRUE(got.note->starts_with(chat::ATTACHMENT_NOT_OPENED)) << *got.note;
    EXPECT_FALSE(got.file);
    EXPECT_EQ(testing::read_whole(root / "alice" / "full.txt"), "");
  }
  {
    SCOPED_TRACE("a sender's folder that leads elsewhere");
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, root / "linked");
    // Arriving as `linked` makes the message unsigned, so its file is refused, and the directory
    // behind the link stays empty.
    ASSERT_EQ(receive(arriving(alice(), attachment("led.txt"), "linked", "led.txt")), ReceiveOutcome::stored("linked"));
    const Message got = messages("linked").back();
    ASSERT_TRUE(got.note);
    EXPECT_TRUE(got.note->starts_with(chat::ATTACHMENT_REFUSED)) << *got.note;
    EXPECT_TRUE(fs::is_empty(elsewhere));

  }
}

TEST_F(ChatFileTest, ADroppedOrRetriedMessageLeavesNothingOnDisk) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(fix_.publish_endpoint(carol()));
  const fs::path root = attachments(bob());

  ASSERT_TRUE(bob().state().update_contacts([](core::identity::AddressBook& book) { book.block("alice"); }));
  EXPECT_EQ(receive(arriving(alice(), attachment("blocked.txt"), {}, "blocked.txt")), ReceiveOutcome::of(Kind::dropped));
  ASSERT_TRUE(bob().state().update_contacts([](core::identity::AddressBook& book) { book.unblock("alice"); }));

  const auto charged = bob().node().update_name("bob", Json{{"paymail_fee_sats", {{"Set", std::uint64_t{500}}}}});
  ASSERT_TRUE(charged) << charged.error().message;
  EXPECT_EQ(receive(arriving(carol(), attachment("unpaid.txt"), {}, "unpaid.txt")), ReceiveOutcome::of(Kind::unpaid));
  EXPECT_TRUE(files_below(root).empty());
  ASSERT_TRUE(bob().node().update_name("bob", Json{{"paymail_fee_sats", "Delete"}}));

  // While the history can't be written the message can't be kept, so no file may stay either: one
  // left behind by the failed try would make the retry save a second copy as later (2).txt.
  testing::block_writes_to(bob().data_file("chat.vault"));
  const auto later = arriving(alice(), attachment("later.txt"), {}, "later.txt");
  EXPECT_EQ(receive(later), ReceiveOutcome::of(Kind::retry_later));
  EXPECT_TRUE(files_below(root).empty());
  EXPECT_FALSE(fs::exists(root / "alice"));
  testing::allow_writes_to(bob().data_file("chat.vault"));
  EXPECT_EQ(receive(later), ReceiveOutcome::stored("alice"));
  EXPECT_EQ(files_below(root), (std::vector<std::string>{"alice/later.txt"}));
  EXPECT_TRUE(messages("carol").empty());
}

}  // namespace
}  // namespace vorn::app
