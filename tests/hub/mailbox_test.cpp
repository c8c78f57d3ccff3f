/*
 * Checks the hub's mailboxes at two levels: the test that a signed request is recent and comes
 * from a name's current key, and the store that keeps envelopes as files. The first fixture runs a
 * fake node, whose wallet makes the signatures and whose chain the check then consults. The second
 * gives a store its own temporary folder, and its tests move between the store's methods and the
 * raw files, since put, list and remove must agree on what lies there. Time is passed into the
 * calls as a number, so ages are exact to the millisecond and no test waits. Two tests open a
 * second store on the same folder, to see what is rebuilt once the first one's memory is out of
 * play.
 */
#include "hub/mailbox.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hub/texts.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/fs.hpp"
#include "tests/hub/clock.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::app::testing::LogCapture;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;
using vorn::core::hub::Waiting;
using vorn::hub::MailError;
using vorn::hub::Mailboxes;

using vorn::hub::testing::NOW;
using vorn::hub::testing::DAY_MS;

// Success and refusal become one string, so a table of cases can hold a single expected text for
// both.
std::string outcome(const tl::expected<void, MailError>& result) {
  return result ? "ok" : result.error().display();
}
std::string outcome(const tl::expected<std::string, MailError>& result) {
  return result ? "stored" : result.error().display();
}

// Keeps the order of the items, so comparing the result also checks the order of a listing.
std::vector<std::string> ids_of(const std::vector<Waiting>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// The extension is compared exactly: `.tmp` and `.JSON` do not count. The folder has to exist,
// because the iterator throws on a missing one.
std::size_t json_files(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".json";
  return n;
}

// ---- authorize ---------------------------------------------------------------

class MailboxAuthorize : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wallet needs its seed before it can make keys for names, so this comes before the
    // registrations.
    ASSERT_TRUE(node.seed_new_phrase());
    auto a = node.register_name("alice");
    auto b = node.register_name("bob");
    vorn::testing::RegisterOptions without_key;
    without_key.signing_key = false;
    // Registered without a signing key. Its record is not kept, because the tests need just the
    // name to exist on the chain.
    auto k = node.register_name("keyless", without_key);
    ASSERT_TRUE(a && b && k);
    alice = *a;
    bob = *b;
  }

  // The signature of `signer` over `text`, made by the node.
  std::string signed_by(const vorn::testing::RegisteredName& signer, const std::string& text) const {
    // Dereferences the signing key, so a signer registered without one must not be passed in.
    auto signature = client->sign_arbitrary_msg(bitnames::VerifyingKey::from_text(*signer.signing_key), text);
    EXPECT_TRUE(signature) << signature.error().display();
    // A failed signing is recorded above, and the empty text lets the test run on instead of
    // dereferencing an error.
    return signature ? signature->text() : std::string();
  }

  // Declared before the client, whose initializer reads the node's address; members are
  // initialized in the order of declaration.
  vorn::testing::FakeNode node;
  std::shared_ptr<bitnames::RpcClient> client = vorn::testing::client_for(node.url());
  vorn::testing::RegisteredName alice, bob;
};

// Each row breaks one thing and keeps the rest valid: the signed text is rebuilt in the loop from
// the row's own name and time, so a refusal can be traced to the one deviation in that row.
TEST_F(MailboxAuthorize, ChecksTimeSignatureAndSignerThroughTheNode) {
  using vorn::core::hub::fetch_message;
  const std::string too_old = "that request is too old (or your clock is wrong); sign a fresh one";
  // Taken from the parser itself, so the row expects whatever reason the parser gives for this
  // text.
  const std::string bad_text = bitnames::Signature::parse("not a signature").error().display();
  struct Case {
    const char* what;
    std::string name;
    std::uint64_t at_ms;
    std::string signature;
    std::string expected;
  };
  // Alice signs whatever name is given, even one that is not hers or does not exist. Rows such as
  // `zed` therefore carry a readable signature and fail at the lookup of the name.
  const auto by_alice = [&](std::string name, std::uint64_t at) { return signed_by(alice, fetch_message(name, at)); };
  // The time window includes its ends: 600000 ms, ten minutes, passes in both directions, and
  // 600001 ms is refused in both. The two forms of alice's name are signed as they are sent,
  // because the name is part of the signed text.
  const std::vector<Case> cases = {
      {"a good signature", "alice", NOW, by_alice("alice", NOW), "ok"},
      {"the hash form of the name", "hash:" + alice.hash, NOW, by_alice("hash:" + alice.hash, NOW), "ok"},
      {"600000 ms early", "alice", NOW - 600000, by_alice("alice", NOW - 600000), "ok"},
      {"600000 ms late", "alice", NOW + 600000, by_alice("alice", NOW + 600000), "ok"},
      {"600001 ms early", "alice", NOW - 600001, by_alice("alice", NOW - 600001), too_old},
      {"600001 ms late", "alice", NOW + 600001, by_alice("alice", NOW + 600001), too_old},
      {"signed by another name", "alice", NOW, signed_by(bob, fetch_message("alice", NOW)),
       "the signature isn't from `alice`'s current signing key"},
      {"an unreadable signature", "alice", NOW, "not a signature", bad_text},
      {"an unknown name", "zed", NOW, by_alice("zed", NOW),
       "cannot check the signature: no BitName called `zed` is registered"},
      {"a name without signing key", "keyless", NOW, by_alice("keyless", NOW),
       "cannot check the signature: `keyless` publishes no signing key, so it can't prove itself to a hub"},
      {"a hash: name that does not parse", "hash:zz", NOW, by_alice("hash:zz", NOW),
       "cannot check the signature: no BitName called `hash:zz` is registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(vorn::hub::mailbox::authorize(*client, c.name, fetch_message(c.name, c.at_ms), c.signature,
                                                    c.at_ms, NOW)),
              c.expected);
  }
}

TEST_F(MailboxAuthorize, ANodeThatIsDownCannotCheck) {
  const std::string text = vorn::core::hub::fetch_message("alice", NOW);
  // Signed while the node still runs, since the node's wallet makes the signature.
  const std::string signature = signed_by(alice, text);
  node.stop();
  // Asks the stopped node once directly. The refusal must carry this same reason, whose wording
  // depends on how the connection failed.
  const auto reason = client->bitname_data(bitnames::BitNameHash::of("alice"));
  ASSERT_FALSE(reason);
  EXPECT_EQ(outcome(vorn::hub::mailbox::authorize(*client, "alice", text, signature, NOW, NOW)),
            "cannot check the signature: " + reason.error().display());
}

// ---- the store ---------------------------------------------------------------

class MailboxStore : public ::testing::Test {
 protected:
  // Stores an envelope for alice whose armored text is `armored`, by default
  // one that its send time tells apart (the same text under another send
  // time is the same envelope). Even send times come from bob, odd ones from
  // dave: each sender may fill only half of a mailbox.
  tl::expected<std::string, MailError> deposit(std::uint64_t sent_at_ms, std::uint64_t now_ms = NOW,
                                               std::optional<std::string> armored = std::nullopt) {
    // The store's answer depends on `now_ms` alone for time; the send time is just data here and
    // picks the sender by its parity.
    return store.put("alice", sent_at_ms % 2 == 0 ? "bob" : "dave", armored ? *armored : armor_for(sent_at_ms),
                     sent_at_ms, std::nullopt, now_ms);
  }
  // Lets a test work out the id of an envelope again from its send time, without having kept what
  // deposit() returned.
  static std::string armor_for(std::uint64_t sent_at_ms) { return "ARMOR " + std::to_string(sent_at_ms); }

  // The order of these members matters: the store is built from `root`, `root` from `dir`, and
  // `alice_box` from the store.
  TempDir dir;
  fs::path root = dir.path() / "mailbox";
  Mailboxes store{root, 14};
  fs::path alice_box = store.box_dir("alice");
};

TEST_F(MailboxStore, FoldersAreNamedByTheMailboxKey) {
  const auto hash = bitnames::BitNameHash::of("alice");
  // The folder is the hex form of the name's hash, so the name and its `hash:` form lead to the
  // same mailbox.
  EXPECT_EQ(alice_box, root / hash.to_hex());
  EXPECT_EQ(store.box_dir("hash:" + hash.to_hex()), alice_box);
  // Spaces around the digits and a `0x` before them are accepted in the `hash:` form, unlike
  // spaces in a plain name.
  EXPECT_EQ(store.box_dir("hash: 0x" + hash.to_hex() + " "), alice_box);
  // A hash text that reads as no hash is the name it spells; names are not trimmed.
  EXPECT_EQ(store.box_dir("hash:zz"), root / bitnames::BitNameHash::of("hash:zz").to_hex());
  EXPECT_EQ(store.box_dir("alice "), root / bitnames::BitNameHash::of("alice ").to_hex());
  // Being hashed, a name with path separators still gives one folder directly below the root.
  EXPECT_EQ(store.box_dir("../x").parent_path(), root);
  // box_dir() just computes a path; asking for it leaves the disk as it was.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(MailboxStore, StoresOneFilePerEnvelopeInItsWrittenForm) {
  const auto id = store.put("alice", "bob", "ARMOR", 5, "QQ==", NOW);
  ASSERT_TRUE(id) << id.error().display();
  // The id comes from the text, the send time and the attachment. The sender and the time of
  // storing are not part of it.
  EXPECT_EQ(*id, vorn::core::hub::envelope_id("ARMOR", 5, "QQ=="));
  // Compares the whole file byte for byte, so a change in the order of keys or in the spacing
  // shows up here. The stored form adds the id and the storing time to what the sender gave.
  EXPECT_EQ(read_whole(alice_box / (*id + ".json")),
            R"({"id":")" + *id + R"(","from":"bob","armored":"ARMOR","sent_at_ms":5,"stored_at_ms":)" +
                std::to_string(NOW) + R"(,"attachment":"QQ=="})");
  EXPECT_FALSE(fs::exists(alice_box / (*id + ".tmp")));

  // Reaching the same mailbox by the hash of the name.
  const auto listed = store.list("hash:" + bitnames::BitNameHash::of("alice").to_hex(), NOW);
  ASSERT_EQ(listed.size(), 1u);
  // envelope() gives back the sender's part, without the id and the storing time.
  EXPECT_EQ(listed[0].envelope().to_json_text(), R"({"from":"bob","armored":"ARMOR","sent_at_ms":5,"attachment":"QQ=="})");
}

TEST_F(MailboxStore, SizeLimitCountsArmoredAndAttachment) {
  struct Case {
    std::size_t armored;
    std::optional<std::size_t> attachment;
    std::string expected;
  };
  // The limit of 262144 bytes applies to the sum: 262000 + 145 = 262145 is one too many, 262000 +
  // 144 fits exactly. The refused rows must stay first, because their check that no folder exists
  // would fail after the first stored one.
  const std::vector<Case> cases = {
      {262145, std::nullopt, "the message is too large (262145 bytes, limit 262144)"},
      {262000, 145, "the message is too large (262145 bytes, limit 262144)"},
      {262144, std::nullopt, "stored"},
      {262000, 144, "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + " " + std::to_string(c.armored));
    const std::optional<std::string> attachment =
        c.attachment ? std::optional<std::string>(std::string(*c.attachment, 'b')) : std::nullopt;
    EXPECT_EQ(outcome(store.put("alice", "bob", std::string(c.armored, 'a'), 1, attachment, NOW)), c.expected);
    // A refusal touches nothing: not even the folder is made.
    if (c.expected != "stored") {
      EXPECT_FALSE(fs::exists(root));
    }
  }
  // The two accepted rows share a send time but differ in text and attachment, so they have
  // different ids and are two files.
  EXPECT_EQ(json_files(alice_box), 2u);
}

TEST_F(MailboxStore, HoldsAtMost256LiveEnvelopes) {
  // Send times 0 to 254 give bob 128 envelopes and dave 127. The next, 255, is dave's 128th, so
  // both reach exactly half of 256 and the sender's share does not refuse anything before the
  // mailbox is full.
  for (std::uint64_t k = 0; k < 255; ++k) ASSERT_TRUE(deposit(k)) << k;
  EXPECT_EQ(outcome(deposit(255)), "stored");
  EXPECT_EQ(outcome(deposit(256)), "alice's mailbox here is full (256 envelopes); try again once they collect");
  // The same envelope again is already there: its id, nothing written.
  EXPECT_EQ(deposit(17).value(), vorn::core::hub::envelope_id(armor_for(17), 17, std::nullopt));
  EXPECT_EQ(json_files(alice_box), 256u);
  EXPECT_EQ(store.list("alice", NOW).size(), 256u);
}

TEST_F(MailboxStore, DepositSweepsExpiredAndUnreadableFiles) {
  // The retention span of this store in milliseconds, matching the 14 days it is built with.
  const std::uint64_t span = 14 * DAY_MS;
  for (std::uint64_t k = 0; k < 254; ++k) ASSERT_TRUE(deposit(k, NOW - span));  // exactly one span old at NOW
  // Ten more, one ms older, laid down as a deposit writes them.
  for (std::uint64_t k = 0; k < 10; ++k) {
    // These were stored at `NOW - span - 1`, one millisecond past the span, while the 254 above
    // are exactly at its end and still count as live.
    const Waiting old{.id = vorn::core::hub::envelope_id(armor_for(1000 + k), 1000 + k, std::nullopt), .from = "bob",
                      .armored = armor_for(1000 + k), .sent_at_ms = 1000 + k, .stored_at_ms = NOW - span - 1};
    ASSERT_TRUE(vorn::util::write_atomic(alice_box / (old.id + ".json"), old.to_json_text()));
  }
  // Has the name of a real envelope, 32 hex digits, but its JSON stops in the middle: the content
  // decides, not the name.
  const fs::path cut = alice_box / "0123456789abcdef0123456789abcdef.json";
  write_file(cut, "{\"id\":");
  // Valid JSON that is not an envelope must be swept just like a file that does not parse.
  write_file(alice_box / "garbage.json", "[1,2,3]");
  // This file and the next lack the exact `.json` ending, so the sweep must neither count them nor
  // delete them.
  write_file(alice_box / "other.tmp", "half");
  write_file(alice_box / "LOUD.JSON", "not counted");

  // 254 live: two more fit, the third is refused.
  EXPECT_EQ(outcome(deposit(5000)), "stored");
  EXPECT_EQ(outcome(deposit(5001)), "stored");
  EXPECT_EQ(outcome(deposit(5002)), "alice's mailbox here is full (256 envelopes); try again once they collect");
  // Before the deposits there were 254 + 10 + 2 = 266 `.json` files. The sweep takes the ten
  // expired and the two unreadable ones, and the two new envelopes bring the 254 to 256.
  EXPECT_EQ(json_files(alice_box), 256u);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(alice_box / "garbage.json"));
  EXPECT_FALSE(fs::exists(alice_box / (vorn::core::hub::envelope_id(armor_for(1000), 1000, std::nullopt) + ".json")));
  EXPECT_EQ(read_whole(alice_box / "other.tmp"), "half");
  EXPECT_EQ(read_whole(alice_box / "LOUD.JSON"), "not counted");
}

TEST_F(MailboxStore, RetentionSpans) {
  struct Case {
    const char* what;
    std::uint64_t retention_days;
    std::uint64_t age_ms;
    bool listed;
  };
  // The smallest number of days whose length in milliseconds no longer fits in 64 bits. One day
  // less still fits, which the last row uses; a wrapped product would give a short span and lose
  // mail.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / DAY_MS + 1;
  // An age of 0 is a marker for an envelope stored 5000 ms after NOW. An age of NOW means stored
  // at time 0, the oldest there can be.
  const std::vector<Case> cases = {
      {"exactly one span old", 14, 14 * DAY_MS, true},
      {"one ms more", 14, 14 * DAY_MS + 1, false},
      {"stored in the future", 14, 0, true},
      {"0 days keeps forever", 0, NOW, true},
      {"an overflowing span keeps forever", huge, NOW, true},
      {"the largest span that counts", huge - 1, NOW, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each row, so that no envelope of an earlier row is counted in a later one.
    TempDir here;
    Mailboxes mailboxes(here.path(), c.retention_days);
    const std::uint64_t stored = c.age_ms == 0 ? NOW + 5000 : NOW - c.age_ms;
    // The storing time is passed as the current time of the put, and the listing below then looks
    // at the folder as of NOW.
    ASSERT_TRUE(mailboxes.put("alice", "bob", "A", 1, std::nullopt, stored));
    EXPECT_EQ(mailboxes.list("alice", NOW).size(), c.listed ? 1u : 0u);
    // An expired envelope is gone from the folder too.
    EXPECT_EQ(json_files(mailboxes.box_dir("alice")), c.listed ? 1u : 0u);
  }
}

TEST_F(MailboxStore, ListsOldestFirstThenById) {
  std::vector<std::string> same_time;
  for (std::uint64_t k = 0; k < 4; ++k) same_time.push_back(deposit(k, NOW).value());
  // Ids need not follow the order of deposits, so the four with equal storing times are sorted
  // here to give the expected order.
  std::sort(same_time.begin(), same_time.end());
  // The later one is deposited before the earlier one, so a listing in the order of arrival would
  // fail.
  const std::string later = deposit(10, NOW + 2).value();
  const std::string earlier = deposit(11, NOW - 2).value();

  std::vector<std::string> expected = {earlier};
  expected.insert(expected.end(), same_time.begin(), same_time.end());
  expected.push_back(later);
  EXPECT_EQ(ids_of(store.list("alice", NOW + 2)), expected);
}

TEST_F(MailboxStore, ListingDeletesUnreadableFilesWithAWarningAndLeavesOtherFiles) {
  ASSERT_TRUE(deposit(1));
  const fs::path broken = alice_box / "broken.json";
  write_file(broken, "{\"id\":\"x\"");
  write_file(alice_box / "keep.tmp", "{}");
  write_file(alice_box / "keep.JSON", "{}");

  // Starts after the files are laid down, so the text it holds comes from the listing.
  LogCapture log;
  EXPECT_EQ(store.list("alice", NOW).size(), 1u);
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(alice_box / "keep.tmp"));
  EXPECT_TRUE(fs::exists(alice_box / "keep.JSON"));
  // The warning must name the part of the hub it comes from and the full path, which is all that
  // is left of the file once it is deleted.
  EXPECT_NE(log.text().find("vorn_hub::mailbox"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("removing an unreadable envelope path=" + broken.string()), std::string::npos)
      << log.text();
}

TEST_F(MailboxStore, ANameWithoutMailListsNothingAndMakesNoFolder) {
  EXPECT_TRUE(store.list("nobody", NOW).empty());
  EXPECT_FALSE(fs::exists(root));
  // An id of the accepted form, 32 hex digits, so the call gets past the check of the form and
  // meets the missing folder, where it counts 0.
  EXPECT_EQ(store.remove("nobody", std::vector<std::string>{std::string(32, 'a')}), 0u);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(MailboxStore, RemoveTakesOnlyIdsOf32HexDigits) {
  const std::string a = deposit(1).value();
  const std::string b = deposit(2).value();
  const std::string c = deposit(3).value();
  // These two files sit where the paths in the first row would lead if ids were joined to the
  // folder unchecked, so a wrong deletion would be visible.
  write_file(alice_box / "x.json", "{}");
  write_file(root / "x.json", "{}");
  std::string upper = c;
  // The cast is needed because toupper() is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::vector<std::string> ids;
    std::uint64_t removed;
  };
  // `../x` and `../../mailbox/x` both resolve to `x.json` in the root. In the third row 3 + 29 =
  // 32 characters have the right length but contain dots and a slash. The count is of files really
  // removed, so naming `a` twice gives 1.
  const std::vector<Case> cases = {
      {{"../x", "x", "../../mailbox/x"}, 0},
      {{a.substr(0, 31), a + "0", "", upper}, 0},
      {{"../" + a.substr(3)}, 0},  // 32 characters, not all hex digits
      {{a, a}, 1},
      {{a, b}, 1},  // a is gone already
  };
  for (const auto& test : cases) {
    EXPECT_EQ(store.remove("alice", test.ids), test.removed) << testing::PrintToString(test.ids);
  }
  // Checked before the listing below, which itself deletes `.json` files that are not envelopes.
  EXPECT_TRUE(fs::exists(alice_box / "x.json"));
  EXPECT_TRUE(fs::exists(root / "x.json"));
  EXPECT_EQ(ids_of(store.list("alice", NOW)), std::vector<std::string>{c});
}

TEST_F(MailboxStore, StorageFailuresGiveTheSystemsReason) {
  write_file(dir.path() / "file", "");
  // The root of this store is a regular file, so no mailbox folder can be made inside it.
  Mailboxes broken(dir.path() / "file", 14);
  const auto refused = broken.put("alice", "bob", "A", 1, std::nullopt, NOW);
  ASSERT_FALSE(refused);
  // The expected text is built from the system's own error code, because its wording differs
  // between platforms.
  EXPECT_EQ(refused.error().display(),
            "cannot store it: " + std::make_error_code(std::errc::not_a_directory).message());
}

// A mailbox's folder is made once; taken away behind the store's back, the
// next deposit makes it again.
TEST_F(MailboxStore, AFolderThatWentIsMadeAgainByTheNextDeposit) {
  ASSERT_TRUE(deposit(1));
  fs::remove_all(alice_box);
  // The store has already used this folder once, so it must notice the loss at write time and not
  // rely on having made it.
  const auto id = deposit(2);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(fs::exists(alice_box / (*id + ".json")));
  const auto listed = store.list("alice", NOW);
  // The first envelope went with its folder; what the store remembers of it must not show up in
  // the listing.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *id);
}

TEST_F(MailboxStore, AFullMailboxOfLargeEnvelopesIsCollectedInTwoFetches) {
  // The files are laid down as a deposit writes them, without the deposits'
  // sweeps, which would read every earlier file again.
  const std::string big(250 * 1024, 'x');
  std::vector<std::string> stored;
  stored.push_back(deposit(0, NOW, big).value());
  for (std::uint64_t k = 1; k < 70; ++k) {
    // Put() could not make these: the same text from the same sender under another send time is
    // answered with the envelope already held. The storing times rise with `k`, which fixes the
    // expected order.
    const Waiting item{.id = vorn::core::hub::envelope_id(big, k, std::nullopt), .from = "bob", .armored = big,
                       .sent_at_ms = k, .stored_at_ms = NOW + k};
    ASSERT_TRUE(vorn::util::write_atomic(alice_box / (item.id + ".json"), item.to_json_text()));
    stored.push_back(item.id);
  }

  const auto first = store.list("alice", NOW + 70);
  ASSERT_GT(first.size(), 1u);
  ASSERT_LT(first.size(), 70u);
  std::size_t bytes = 0;
  // Measures the JSON text of the items, the size the fetch limit is held against here, not the
  // bare armored text.
  for (const auto& item : first) bytes += item.to_json_text().size();
  EXPECT_LE(bytes, vorn::hub::MAX_FETCH_BYTES);
  // Listing does not remove anything, so without this the second fetch would start again with the
  // same oldest envelopes.
  EXPECT_EQ(store.remove("alice", ids_of(first)), first.size());

  const auto second = store.list("alice", NOW + 70);
  EXPECT_EQ(first.size() + second.size(), 70u);
  std::vector<std::string> collected = ids_of(first);
  for (const auto& id : ids_of(second)) collected.push_back(id);
  EXPECT_EQ(collected, stored);  // oldest first
}

TEST_F(MailboxStore, FilesBeyondTheReadCapAreUnreadable) {
  // Deposits reach the hub in requests of at most 2 MiB; a file far larger
  // than any of them was not written by the store and is not read whole.
  fs::create_directories(alice_box);
  const Waiting huge{.id = std::string(32, 'a'), .from = std::string(17 * 1024 * 1024, 'f'), .armored = "A",
                     .sent_at_ms = 1, .stored_at_ms = NOW};
  // The JSON is complete and the id well formed, so the size of over 17 MiB is what makes this
  // file unreadable.
  write_file(alice_box / (huge.id + ".json"), huge.to_json_text());
  EXPECT_EQ(store.list("alice", NOW).size(), 0u);
  EXPECT_EQ(json_files(alice_box), 0u);
  // The mailbox must still take and list mail after the sweep of the large file.
  ASSERT_TRUE(deposit(1));
  EXPECT_EQ(store.list("alice", NOW).size(), 1u);
}

TEST_F(MailboxStore, ConcurrentDepositsNeverOverfillAMailbox) {
  // 125 envelopes from bob and 125 from dave leave exactly 6 of the 256 places for the 16 threads
  // below.
  for (std::uint64_t k = 0; k < 250; ++k) ASSERT_TRUE(deposit(k));
  std::atomic<int> stored{0}, full{0}, other{0};
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 16; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run; the counters are
    // shared by reference and therefore atomic.
    threads.emplace_back([&, t] {
      // Each from a sender of its own, who has room for its share.
      const auto result = store.put("alice", fmt::format("sender {}", t), armor_for(1000 + t), 1000 + t, std::nullopt, NOW);
      if (result) {
        ++stored;
      } else if (std::holds_alternative<MailError::Full>(result.error().value)) {
        ++full;
      } else {
        // Any refusal other than a full mailbox lands here and fails the test, so a storage error
        // cannot pass as an expected refusal.
        ++other;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 250 + 6 = 256. If checking for room and writing were not one step, several threads could see
  // the same free place and more than 6 would be stored.
  EXPECT_EQ(stored.load(), 6);
  EXPECT_EQ(full.load(), 10);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(json_files(alice_box), 256u);
  for (const auto& entry : fs::directory_iterator(alice_box)) {
    // Each file must parse, which shows that no two writers left a half-written or mixed envelope.
    EXPECT_TRUE(Waiting::from_json_text(read_whole(entry.path()))) << entry.path();
  }
}

TEST_F(MailboxStore, AReplayedDepositIsTheHeldEnvelope) {
  const std::string first = store.put("alice", "bob", "SAME", 1, "FILE", NOW).value();
  // The same sender, text and attachment under other sent times: the held
  // envelope, also after a restart.
  for (const std::uint64_t sent : {2u, 3u, 99u}) {
    EXPECT_EQ(store.put("alice", "bob", "SAME", sent, "FILE", NOW).value(), first) << sent;
  }
  // A second store on the same folder knows nothing but the files, so it must recognize the replay
  // from what they contain.
  Mailboxes again{root, 14};
  EXPECT_EQ(again.put("alice", "bob", "SAME", 7, "FILE", NOW).value(), first);
  EXPECT_EQ(json_files(alice_box), 1u);

  struct Case {
    std::string from;
    std::string armored;
    std::optional<std::string> attachment;
  };
  // The sender, the text and the attachment each make a difference on their own. `bobS` with `AME`
  // joins to the same letters as `bob` with `SAME`, so the parts must be kept apart when they are
  // compared.
  const std::vector<Case> others = {
      {"carol", "SAME", "FILE"}, {"bob", "SAME", std::nullopt}, {"bob", "SAME", "OTHER"}, {"bob", "OTHER", "FILE"},
      // Texts that only run together the same way.
      {"bobS", "AME", "FILE"}};
  for (const auto& c : others) {
    SCOPED_TRACE(c.from + " " + c.armored);
    // Under a sent time of its own: the same sent time would be the same id.
    const auto id = again.put("alice", c.from, c.armored, 11, c.attachment, NOW);
    ASSERT_TRUE(id);
    EXPECT_NE(*id, first);
  }
  EXPECT_EQ(json_files(alice_box), 1u + others.size());

  // Once collected, the same deposit is stored anew.
  EXPECT_EQ(again.remove("alice", std::vector<std::string>{first}), 1u);
  // The new envelope takes its id from the new send time 8; the first one's id does not come back.
  EXPECT_EQ(again.put("alice", "bob", "SAME", 8, "FILE", NOW).value(), vorn::core::hub::envelope_id("SAME", 8, "FILE"));
}

TEST_F(MailboxStore, AFullMailboxAnswersFromItsIndexWithoutReadingEnvelopes) {
  for (std::uint64_t k = 0; k < 256; ++k) ASSERT_TRUE(deposit(k)) << k;
  // A replay is the held envelope, full or not.
  EXPECT_EQ(store.put("alice", "dave", armor_for(3), 777, std::nullopt, NOW).value(),
            vorn::core::hub::envelope_id(armor_for(3), 3, std::nullopt));
  // The held envelopes' files now hold what no reader could use: a deposit
  // that read them would sweep them all away and be stored.
  for (const auto& entry : fs::directory_iterator(alice_box)) write_file(entry.path(), "{");
  // Deposits refused with this text leave the spoiled files in place, which the count of 256 below
  // confirms.
  const std::string full = "alice's mailbox here is full (256 envelopes); try again once they collect";
  EXPECT_EQ(outcome(deposit(1000)), full);
  EXPECT_EQ(json_files(alice_box), 256u);
  // A restart builds the index from the files.
  Mailboxes again{root, 14};
  // The new store reads the files, finds 256 that do not parse and sweeps them, so the mailbox has
  // room again and the new envelope is the one file left.
  EXPECT_EQ(outcome(again.put("alice", "bob", "NEW", 1, std::nullopt, NOW)), "stored");
  EXPECT_EQ(json_files(alice_box), 1u);
}

TEST_F(MailboxStore, MailboxFoldersAndFilesAreTheHubsOwnOnly) {
  const std::string id = deposit(1).value();
  // Masked to the permission bits of owner, group and others, so that a set-id or sticky bit on a
  // folder does not affect the comparison.
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  // Folders are 0700 and envelope files 0600: owner access alone, and no execute bit on a file.
  EXPECT_EQ(mode(root), fs::perms::owner_all);
  EXPECT_EQ(mode(alice_box), fs::perms::owner_all);
  EXPECT_EQ(mode(alice_box / (id + ".json")), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
