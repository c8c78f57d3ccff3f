/*
 * Tests the log that compares successive lists of names and reports what changed between them.
 * Most tests build lists with list() and record(), pass them to NameLog::sample with a time they
 * choose, and check the returned events, the kept history and the JSON file. The first sample that
 * holds names is a baseline and reports nothing, so a test for a change needs two samples. The log
 * is saved as it samples, and loading the same path again shows what was kept. The remaining tests
 * pin the digest function and the rules for reading the file.
 */
#include "app/state/namelog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorn::app::namelog;
using bitnames::BitNameHash;

// The published fields of one name, as a test describes them.
struct Published {
  // A field that a case leaves out of its braces counts as not published.
  std::optional<std::string> signing = {};
  std::optional<std::string> encryption = {};
  std::optional<std::uint8_t> commitment = {};  // all 32 bytes set to this value
  std::optional<std::string> v4 = {};
  std::optional<std::string> v6 = {};
  std::optional<std::uint64_t> fee = {};
};

bitnames::BitNameData record(const Published& p) {
  bitnames::BitNameData data;
  // The same value in each record, so two records differ in their published fields alone.
  data.seq_id = "1";
  if (p.signing) data.signing_pubkey = bitnames::VerifyingKey::from_text(*p.signing);
  if (p.encryption) data.encryption_pubkey = bitnames::EncryptionPubKey::from_text(*p.encryption);
  if (p.commitment) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(*p.commitment);
    data.commitment = bytes;
  }
  // The parse result is used unchecked, so an address in a test case must be well formed.
  if (p.v4) data.socket_addr_v4 = *bitnames::SocketAddrV4::parse(*p.v4);
  if (p.v6) data.socket_addr_v6 = *bitnames::SocketAddrV6::parse(*p.v6);
  data.paymail_fee_sats = p.fee;
  return data;
}

using List = std::vector<bitnames::BitNameEntry>;

// Keeps the order given and also keeps duplicates, which the test of a name listed twice needs.
List list(std::initializer_list<std::pair<std::string, Published>> names) {
  List out;
  for (const auto& [name, published] : names) out.push_back({BitNameHash::of(name), record(published)});
  return out;
}

// Drops times and amounts, so a test can compare just the kinds of change and their order.
std::vector<Change> changes(const std::vector<Event>& events) {
  std::vector<Change> out;
  for (const auto& event : events) out.push_back(event.change);
  return out;
}

// Gives each test a folder of its own. The log file is not created here, so a test starts without
// one unless it writes it.
class NameLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-namelog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "namelog.json";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string read_file() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // test loads it.
  void write_file(std::string_view text) const { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  fs::path path_;
};

TEST(Digest, FollowsTheWorkedExample) {
  // A fixed number pins the function, since a digest computed differently would no longer match
  // one worked out earlier.
  EXPECT_EQ(digest("abc"), 3697813978277427045ull);
  EXPECT_EQ(digest(std::nullopt), 0u);
  EXPECT_NE(digest(""), 0u);
  // An absent value has digest 0. The empty text has an odd digest, so publishing an empty value
  // can be told from publishing none.
  EXPECT_EQ(digest("") & 1, 1u);
}

TEST_F(NameLogFile, FirstSampleRecordsAndReportsNothing) {
  auto log = NameLog::load(path_);
  // Without a file the log starts with zeros: no start time, no last sample and no names.
  EXPECT_EQ(log.watching(), (Watching{0, 0, 0}));
  const auto names = list({{"a", {}}, {"b", {.signing = "k"}}, {"c", {.fee = 5}}});
  EXPECT_TRUE(log.sample(names, 1000).empty());
  EXPECT_EQ(log.watching(), (Watching{1000, 1000, 3}));
  const auto file = vorn::util::json::parse_strict(read_file());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["events"], vorn::util::json::Json::array());
  EXPECT_EQ((*file)["names"].size(), 3u);
  EXPECT_EQ(read_file().find(' '), std::string::npos);  // compact

  // The next sample finds one new name and nothing else.
  auto more = names;
  more.push_back({BitNameHash::of("d"), record({})});
  const auto events = log.sample(more, 2000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{2000, BitNameHash::of("d"), Change::registered, std::nullopt, std::nullopt}));
  // The two amounts are unset for a registration and are left out of the JSON instead of being
  // written as null.
  EXPECT_EQ(vorn::util::json::dump_compact(events[0].to_json()),
            R"({"at_ms":2000,"hash":")" + BitNameHash::of("d").to_hex() + R"(","change":"registered"})");
  EXPECT_TRUE(log.sample(more, 3000).empty());
  // A sample without changes moves the last time from 2000 to 3000, while the start stays at 1000.
  EXPECT_EQ(log.watching(), (Watching{1000, 3000, 4}));
}

TEST_F(NameLogFile, DetectsEachWatchedChange) {
  struct Case {
    const char* what;
    Published before;
    Published after;
    std::vector<Change> expected;
  };
  // A commitment change is reported as profile and an IPv4 change as address. The IPv6 address is
  // not watched. Gaining or losing a value counts as much as replacing it, and several changes of
  // one name come in a fixed order: signing key, encryption key, profile, address, fee.
  const std::vector<Case> cases = {
      {"no change", {.signing = "k", .v4 = "1.2.3.4:5", .fee = 3}, {.signing = "k", .v4 = "1.2.3.4:5", .fee = 3}, {}},
      {"signing key", {.signing = "k1"}, {.signing = "k2"}, {Change::signing_key}},
      {"encryption key", {.encryption = "e1"}, {.encryption = "e2"}, {Change::encryption_key}},
      {"signing key and commitment",
       {.signing = "k1", .commitment = 1},
       {.signing = "k2", .commitment = 2},
       {Change::signing_key, Change::profile}},
      {"starts committing", {}, {.commitment = 7}, {Change::profile}},
      {"stops publishing its address", {.v4 = "1.2.3.4:5"}, {}, {Change::address}},
      {"only the IPv6 address", {.v6 = "[::1]:5"}, {.v6 = "[::2]:5"}, {}},
      {"every field",
       {.signing = "k", .encryption = "e", .commitment = 1, .v4 = "1.1.1.1:1", .fee = 1},
       {.signing = "K", .encryption = "E", .commitment = 2, .v4 = "2.2.2.2:2", .fee = 2},
       {Change::signing_key, Change::encryption_key, Change::profile, Change::address, Change::fee}},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Without this the log would load the previous case's "x", report differences from it in the
    // first sample, and still hold the old events.
    fs::remove(path_, ignored);
    auto log = NameLog::load(path_);
    log.sample(list({{"x", c.before}}), 10);
    const auto events = log.sample(list({{"x", c.after}}), 20);
    EXPECT_EQ(changes(events), c.expected) << c.what;
    for (const auto& event : events) EXPECT_EQ(event.at_ms, 20u) << c.what;
    // The history equals what the second sample returned, which shows that the first one added
    // nothing.
    EXPECT_EQ(log.events(), events) << c.what;
  }
}

TEST_F(NameLogFile, FeeChangesCarryBothValues) {
  struct Case {
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> to;
    std::string json_tail;
  };
  // An absent amount is left out of the JSON, but 0 is a real fee and is written: from 1000 to 0
  // gives "to_sats":0, and from 1000 to none gives no "to_sats".
  const std::vector<Case> cases = {
      {std::nullopt, 1000, R"("change":"fee","to_sats":1000})"},
      {1000, 0, R"("change":"fee","from_sats":1000,"to_sats":0})"},
      {1000, std::nullopt, R"("change":"fee","from_sats":1000})"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(path_, ignored);
    auto log = NameLog::load(path_);
    log.sample(list({{"x", {.fee = c.from}}}), 10);
    const auto events = log.sample(list({{"x", {.fee = c.to}}}), 20);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].from_sats, c.from);
    EXPECT_EQ(events[0].to_sats, c.to);
    const auto text = vorn::util::json::dump_compact(events[0].to_json());
    // Only the end is compared, because the text begins with the time and the hash.
    EXPECT_TRUE(text.ends_with(c.json_tail)) << text;
  }
}

TEST_F(NameLogFile, VanishedNamesKeepTheirDigestsAndReappearQuietly) {
  auto log = NameLog::load(path_);
  log.sample(list({{"a", {.signing = "k"}}, {"b", {}}}), 10);
  EXPECT_TRUE(log.sample(list({{"b", {}}}), 20).empty());
  // "a" is missing from the last list but still counted. Were it dropped, its return in the next
  // sample would be reported as a registration.
  EXPECT_EQ(log.watching().names, 2u);
  EXPECT_TRUE(log.sample(list({{"a", {.signing = "k"}}, {"b", {}}}), 30).empty());
}

TEST_F(NameLogFile, NameListedTwiceIsComparedWithItsFirstListing) {
  auto log = NameLog::load(path_);
  log.sample(list({{"a", {.signing = "k1"}}}), 10);
  const auto events = log.sample(list({{"a", {.signing = "k2"}}, {"a", {.signing = "k3"}}}), 20);
  // Both entries give an event: the stored key is k1, the first entry has k2, and k3 in the second
  // differs from both.
  EXPECT_EQ(changes(events), (std::vector<Change>{Change::signing_key, Change::signing_key}));
}

TEST_F(NameLogFile, EmptyFirstSampleDoesNotBeginWatching) {
  auto log = NameLog::load(path_);
  EXPECT_TRUE(log.sample({}, 10).empty());
  // The sample time is recorded, but the start stays 0, which marks the watch as not begun.
  EXPECT_EQ(log.watching(), (Watching{0, 10, 0}));
  // The node has synced: this is the first real sample.
  EXPECT_TRUE(log.sample(list({{"a", {}}, {"b", {}}}), 20).empty());
  EXPECT_EQ(log.since_ms(), 20u);
  EXPECT_EQ(changes(log.sample(list({{"a", {}}, {"b", {}}, {"c", {}}}), 30)),
            std::vector<Change>{Change::registered});

  // A file from before this rule, watching since an empty sample, is treated
  // the same way.
  write_file(R"({"since_ms":5,"last_seen_ms":5,"names":{},"events":[]})");
  auto carried = NameLog::load(path_);
  EXPECT_TRUE(carried.sample(list({{"a", {}}, {"b", {}}}), 40).empty());
  // The stored start of 5 gives way to 40, because the file held no names to compare with.
  EXPECT_EQ(carried.since_ms(), 40u);
}

TEST_F(NameLogFile, KeepsTheNewestEvents) {
  const List three = list({{"a", {.fee = 1}}, {"b", {.fee = 1}}, {"c", {.fee = 1}}});
  // The file is built directly, which fills the history to one below its limit without thousands
  // of samples.
  OnDisk stored;
  stored.since_ms = stored.last_seen_ms = 1;
  // The stored fields must match the three records, so that the later sample sees the fee change
  // and nothing else.
  for (const auto& [hash, data] : three) stored.names.emplace(hash, Fields::of(data));
  for (std::uint64_t i = 0; i < MAX_EVENTS - 1; ++i) {
    // Time and amounts come from the index, so each stored event is distinct and can be recognised
    // by its position.
    stored.events.push_back(Event{i, three[0].hash, Change::fee, i, i + 1});
  }
  write_file(vorn::util::json::dump_compact(stored.to_json()));

  auto log = NameLog::load(path_);
  ASSERT_EQ(log.events(), stored.events);
  const auto events = log.sample(list({{"a", {.fee = 2}}, {"b", {.fee = 2}}, {"c", {.fee = 2}}}), 100000);
  EXPECT_EQ(events.size(), 3u);
  ASSERT_EQ(log.events().size(), MAX_EVENTS);
  // The limit less one, plus three new events, is two too many. The two oldest go, and the event
  // stored at index 2 becomes the first.
  EXPECT_EQ(log.events().front(), stored.events[2]);
  EXPECT_EQ(log.events().back(), events.back());
  EXPECT_EQ(NameLog::load(path_).events(), log.events());
}

TEST_F(NameLogFile, FileRoundTripAndReaderRules) {
  auto log = NameLog::load(path_);
  log.sample(list({{"a", {.signing = "k", .fee = 4}}, {"b", {.commitment = 9, .v4 = "1.2.3.4:5"}}}), 10);
  // Causes a mix of events to be saved: a new key and a dropped fee for "a", a dropped commitment
  // and address for "b", and a registration for "c".
  log.sample(list({{"a", {.signing = "K"}}, {"b", {}}, {"c", {}}}), 20);
  const auto reloaded = NameLog::load(path_);
  EXPECT_EQ(reloaded.names(), log.names());
  EXPECT_EQ(reloaded.events(), log.events());
  EXPECT_EQ(reloaded.watching(), log.watching());

  const std::string hash = BitNameHash::of("a").to_hex();
  struct Case {
    std::string text;
    bool accepted;
  };
  // Missing and unknown keys are accepted, but a repeated key or a second document is not. Null
  // passes for the amounts and not for since_ms or a digest. A hash may start with "0x" but not
  // "0X", and the fee change may also be written as an object. 18446744073709551616 is 2^64, one
  // more than the type can hold.
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"since_ms":3,"other":[1],"names":{}})", true},
      {R"({"names":{")" + hash + R"(":{"fee_sats":null,"x":1}}})", true},
      {R"({"names":{"0X)" + hash + R"(":{}}})", false},
      {R"({"names":{"0x)" + hash + R"(":{}}})", true},
      {R"({"events":[{"at_ms":1,"hash":")" + hash + R"(","change":{"fee":null},"from_sats":null}]})", true},
      {R"({"events":[{"at_ms":1,"hash":")" + hash + R"(","change":"renamed"}]})", false},
      {R"({"events":[{"at_ms":1,"change":"fee"}]})", false},
      {R"({"since_ms":null})", false},
      {R"({"since_ms":1.5})", false},
      {R"({"since_ms":-1})", false},
      {R"({"since_ms":18446744073709551616})", false},
      {R"({"names":{")" + hash + R"(":{"signing":null}}})", false},
      {R"({"since_ms":1,"since_ms":2})", false},
      {R"({} {})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OnDisk::parse(c.text).has_value(), c.accepted) << c.text;
}

TEST_F(NameLogFile, DamagedFileIsMovedAsideAndWatchingStartsAgain) {
  // The hash "00" is too short. One bad event refuses the whole file, so the start time of 5 is
  // lost with it.
  const std::string damaged = R"({"since_ms":5,"events":[{"at_ms":1,"hash":"00","change":"registered"}]})";
  write_file(damaged);
  auto log = NameLog::load(path_);
  EXPECT_EQ(log.watching(), (Watching{0, 0, 0}));
  EXPECT_FALSE(fs::exists(path_));
  const fs::path backup = dir_ / "namelog.json.corrupt";
  // Reads the backup afresh on each call, so the second check sees it as it is after the new log
  // has been saved.
  const auto kept = [&backup] {
    std::ifstream in(backup, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(kept(), damaged);

  EXPECT_TRUE(log.sample(list({{"a", {}}}), 10).empty());  // a first sample again
  EXPECT_TRUE(fs::exists(path_));
  // Saving the new log must leave the backup alone, as it is the one copy of the old data.
  EXPECT_EQ(kept(), damaged);
}

TEST_F(NameLogFile, UnwritableFolderStillReturnsEvents) {
  const fs::path missing_parent = dir_ / "file";
  std::ofstream(missing_parent) << "x";
  // The log's folder cannot be made: its parent is a file.
  auto log = NameLog::load(missing_parent / "namelog.json");
  log.sample(list({{"a", {.signing = "k1"}}}), 10);
  // The key change is found although the baseline could not be saved, so samples are compared with
  // the names in memory and not with the file.
  EXPECT_EQ(changes(log.sample(list({{"a", {.signing = "k2"}}}), 20)), std::vector<Change>{Change::signing_key});
  EXPECT_EQ(log.last_seen_ms(), 20u);
  EXPECT_EQ(log.events().size(), 1u);
}

}  // namespace
