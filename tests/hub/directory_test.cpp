/*
 * Checks the directory that keeps one signed endpoint record per device as a file, and that
 * refuses, replaces, expires and evicts records. A Device makes correctly signed records, which
 * the tests then alter or re-stamp before handing them to put; get and the files on disk show what
 * was kept. The current time is passed into each put, get and sweep, so a day goes by without
 * waiting. Most tests share a fixture with a directory of default limits, while the test of a full
 * directory builds its own with room for four records.
 */
#include "hub/directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/temp_files.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "tests/hub/clock.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;
using vorn::core::hub::EndpointRecord;
using vorn::hub::Directory;
using vorn::hub::DirectoryError;
using vorn::util::as_bytes;

using vorn::hub::testing::NOW;
using vorn::hub::testing::DAY_MS;

// Folds success and error into one string, so that tables of cases can hold the expected text and
// a failure prints the directory's own message.
std::string outcome(const tl::expected<void, DirectoryError>& result) {
  return result ? "stored" : result.error().display();
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for a negative char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A device with an endpoint key of its own, making signed records.
struct Device {
  // Must stay before id, which is derived from this key's public half.
  vorn::util::Ed25519KeyPair key = vorn::util::ed25519_generate();
  std::string id = vorn::util::hex_encode(key.public_key);

  // Signs the record as it stands, so a field changed afterwards leaves the signature wrong until
  // sign is called again. Several cases below depend on this.
  void sign(EndpointRecord& record) const {
    record.signature = vorn::util::hex_encode(vorn::util::ed25519_sign(key, as_bytes(record.message())));
  }
  EndpointRecord record(std::uint64_t at_ms, std::vector<std::string> addresses = {"192.0.2.1:4433"},
                        std::optional<std::string> relay = "https://relay.example/") const {
    EndpointRecord made{.endpoint_id = id, .addresses = std::move(addresses), .relay_url = std::move(relay), .at_ms = at_ms};
    sign(made);
    return made;
  }
};

class EndpointDirectory : public ::testing::Test {
 protected:
  // Runs after the members are built, so the directory is constructed while its folder does not
  // exist yet.
  void SetUp() override { fs::create_directories(folder); }

  TempDir temp;
  fs::path folder = temp.path() / "endpoints";
  Directory directory{folder};
};

// Each case spoils one thing, or two at once to show which check comes first: the id before the
// age, and the number of addresses before their length.
TEST_F(EndpointDirectory, RefusalsAndTheirOrder) {
  struct Case {
    std::string what;
    std::function<EndpointRecord(const Device&)> make;
    std::string expected;
  };
  const auto addresses = [](std::size_t count, std::size_t length) {
    std::vector<std::string> out;
    // Each string has exactly the length asked for: with length 20 and i = 12, nineteen ones and a
    // 2. These are not real addresses, and the cases that expect "stored" show that put does not
    // mind.
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(length - 1, '1') + std::to_string(i % 10));
    return out;
  };
  const std::vector<Case> cases = {
      {"now", [](const Device& d) { return d.record(NOW); }, "stored"},
      {"600000 ms ahead", [](const Device& d) { return d.record(NOW + 600000); }, "stored"},
      {"600000 ms behind", [](const Device& d) { return d.record(NOW - 600000); }, "stored"},
      {"600001 ms ahead", [](const Device& d) { return d.record(NOW + 600001); },
       "that record is too old (or your clock is wrong); publish a fresh one"},
      {"600001 ms behind", [](const Device& d) { return d.record(NOW - 600001); },
       "that record is too old (or your clock is wrong); publish a fresh one"},
      {"no addresses and no relay", [](const Device& d) { return d.record(NOW, {}, std::nullopt); }, "stored"},
      {"16 addresses", [&](const Device& d) { return d.record(NOW, addresses(16, 20)); }, "stored"},
      {"17 addresses, signed", [&](const Device& d) { return d.record(NOW, addresses(17, 20)); }, "too many addresses"},
      {"not an endpoint id",
       [](const Device& d) {
         auto r = d.record(NOW);
         // The signature no longer fits either, so the expected message shows that the id is
         // checked before it.
         r.endpoint_id = "nobody";
         return r;
       },
       "that is not an endpoint id"},
      {"not an id and too old",
       [](const Device& d) {
         // At time 0 the record is far too old, yet the id is what gets reported.
         auto r = d.record(0);
         r.endpoint_id = "";
         return r;
       },
       "that is not an endpoint id"},
      {"signed by another key",
       [](const Device& d) {
         // Signed with a stranger's key, then relabelled as this device's record.
         auto r = Device{}.record(NOW);
         r.endpoint_id = d.id;
         return r;
       },
       "that record isn't signed by the endpoint it describes"},
      {"signature of other fields",
       [](const Device& d) {
         auto r = d.record(NOW);
         r.addresses.push_back("192.0.2.9:1");
         return r;
       },
       "that record isn't signed by the endpoint it describes"},
      {"no signature",
       [](const Device& d) {
         auto r = d.record(NOW);
         r.signature.clear();
         return r;
       },
       "that record isn't signed by the endpoint it describes"},
      {"addresses of 128 bytes", [&](const Device& d) { return d.record(NOW, addresses(16, 128)); }, "stored"},
      {"an address of 129 bytes", [&](const Device& d) { return d.record(NOW, addresses(1, 129)); },
       "that record is too large"},
      {"a relay of 512 bytes", [](const Device& d) { return d.record(NOW, {}, std::string(512, 'r')); }, "stored"},
      {"a relay of 513 bytes, signed", [](const Device& d) { return d.record(NOW, {}, std::string(513, 'r')); },
       "that record is too large"},
      {"17 long addresses", [&](const Device& d) { return d.record(NOW, addresses(17, 129)); }, "too many addresses"},
      {"over 4096 bytes in all, signed",
       [](const Device& d) {
         // White space around an id is accepted, and the record is signed with it. The 4200 spaces
         // alone exceed 4096 bytes, so only the limit on the whole record can refuse it.
         EndpointRecord r{.endpoint_id = std::string(2100, ' ') + d.id + std::string(2100, ' '), .at_ms = NOW};
         d.sign(r);
         return r;
       },
       "that record is too large"},
      {"4096 bytes in all",
       [](const Device& d) {
         EndpointRecord r{.endpoint_id = d.id, .at_ms = NOW};
         // A first signature gives the record its full length before it is measured.
         d.sign(r);
         // Fills up to the limit with spaces of one byte each: a record measuring 300 bytes would
         // get 3796 of them.
         r.endpoint_id = std::string(4096 - r.to_json_text().size(), ' ') + d.id;
         // The id has changed, so the record is signed anew. The new signature is as long as the
         // old one, which keeps the size at 4096.
         d.sign(r);
         EXPECT_EQ(r.to_json_text().size(), 4096u);
         return r;
       },
       "stored"},
  };
  for (const auto& c : cases) {
    // A fresh device for each case, so that a record stored by an earlier case cannot be taken for
    // this one's.
    const Device device;
    const EndpointRecord record = c.make(device);
    EXPECT_EQ(outcome(directory.put(record, NOW)), c.expected) << c.what;
    const auto held = directory.get(device.id, NOW);
    // A refusal must also leave nothing behind: the lookup uses the device's own id, even where
    // the record carried another.
    EXPECT_EQ(held.has_value(), c.expected == "stored") << c.what;
    if (held) {
      EXPECT_EQ(*held, record) << c.what;
    }
  }
}

TEST_F(EndpointDirectory, StoresTheRecordAsReceivedInOneFilePerEndpoint) {
  const Device device;
  const std::vector<std::string> addresses = {"[2001:db8::1]:4433", "192.0.2.1:4433"};
  const auto key_bytes = vorn::util::hex_decode(device.id).value();
  const std::string base32 = vorn::util::base32_encode(key_bytes);
  // Every accepted spelling of the id names one file.
  const fs::path file = folder / (device.id + ".json");
  for (const std::string& spelling : {device.id, "  " + device.id + "\n", base32, lower(base32), " " + lower(base32)}) {
    EXPECT_EQ(directory.path(spelling), file) << spelling;
  }
  // Another device's file lies directly in the folder as well, with no folders in between.
  EXPECT_EQ(directory.path(vorn::util::hex_encode(vorn::util::ed25519_generate().public_key)).value().parent_path(),
            folder);
  EXPECT_EQ(directory.path("not an id"), std::nullopt);
  EXPECT_EQ(directory.path(""), std::nullopt);

  // Stored under its Base32 spelling, with white space, and no relay: the
  // file holds the record as received, its relay null.
  EndpointRecord record{.endpoint_id = " " + lower(base32), .addresses = addresses, .at_ms = NOW};
  // The signature covers the id as spelled here, space and lower case included, so the directory
  // must keep that spelling for the record to stay verifiable.
  device.sign(record);
  ASSERT_EQ(outcome(directory.put(record, NOW)), "stored");
  // Compared byte by byte, which also fixes the order of the fields and the absence of white space
  // between them.
  EXPECT_EQ(read_whole(file), R"({"endpoint_id":")" + record.endpoint_id +
                                  R"(","addresses":["[2001:db8::1]:4433","192.0.2.1:4433"],"relay_url":null,"at_ms":)" +
                                  std::to_string(NOW) + R"(,"signature":")" + record.signature + R"("})");
  // The Base32 spelling led to the file named by the hex id, not to a second one.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  for (const std::string& spelling : {device.id, base32, lower(base32) + " "}) {
    EXPECT_EQ(directory.get(spelling, NOW), record) << spelling;
  }
  EXPECT_EQ(directory.get("not an id", NOW), std::nullopt);
}

TEST_F(EndpointDirectory, NewerRecordsReplaceOlderOnesAndRecordsLiveADay) {
  const Device device;
  // The addresses differ from record to record in this test, so that the one held can be told from
  // the others.
  const EndpointRecord first = device.record(NOW, {"192.0.2.1:1"});
  ASSERT_EQ(outcome(directory.put(first, NOW)), "stored");

  // Equal at_ms replaces; an older one is refused and changes nothing.
  const EndpointRecord same_time = device.record(NOW, {"192.0.2.2:2"});
  ASSERT_EQ(outcome(directory.put(same_time, NOW)), "stored");
  EXPECT_EQ(outcome(directory.put(device.record(NOW - 1, {"192.0.2.3:3"}), NOW)),
            "a newer record for that endpoint is already held");
  EXPECT_EQ(directory.get(device.id, NOW), same_time);

  // A day after its at_ms it is still served; a millisecond later it is
  // deleted.
  EXPECT_EQ(directory.get(device.id, NOW + DAY_MS), same_time);
  const fs::path file = *directory.path(device.id);
  EXPECT_TRUE(fs::exists(file));
  // The lookup itself deletes the expired file; no sweep is needed. The life counts from at_ms:
  // the last moment is NOW + 86400000, and this is one past it.
  EXPECT_EQ(directory.get(device.id, NOW + DAY_MS + 1), std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  // A record stamped in the future is served at once, and an expired one
  // does not hold back an older-stamped successor.
  const EndpointRecord ahead = device.record(NOW + 500000);
  // 500000 ms ahead is still within the 600000 ms that put allows.
  ASSERT_EQ(outcome(directory.put(ahead, NOW)), "stored");
  EXPECT_EQ(directory.get(device.id, NOW), ahead);
  const std::uint64_t later = NOW + 500000 + DAY_MS + 1;
  const EndpointRecord next = device.record(later - 1000);
  EXPECT_EQ(outcome(directory.put(next, later)), "stored");
  EXPECT_EQ(directory.get(device.id, later), next);
}

TEST_F(EndpointDirectory, AnUnparsableFileIsKeptUntilAValidRecordReplacesIt) {
  const Device device;
  const fs::path file = *directory.path(device.id);
  // In turn: broken JSON, a field of the wrong type, brackets nested 70 deep, and a valid record
  // behind 70000 spaces. None of them may be served.
  for (const std::string& bad : {std::string("{not json"), std::string(R"({"endpoint_id": 5})"),
                                 std::string(70, '[') + std::string(70, ']'),
                                 std::string(70000, ' ') + device.record(NOW).to_json_text()}) {
    write_file(file, bad);
    EXPECT_EQ(directory.get(device.id, NOW), std::nullopt);
    // Two days on, the file is still not deleted, as no at_ms was read from it that could have
    // expired.
    EXPECT_EQ(directory.get(device.id, NOW + 2 * DAY_MS), std::nullopt);
    EXPECT_EQ(read_whole(file), bad);
  }
  // An unreadable file holds no time to compare with, so even a record stamped 5 seconds ago
  // replaces it.
  const EndpointRecord record = device.record(NOW - 5000);
  ASSERT_EQ(outcome(directory.put(record, NOW)), "stored");
  EXPECT_EQ(directory.get(device.id, NOW), record);
}

TEST_F(EndpointDirectory, AFailedWriteGivesTheSystemsReasonAndKeepsTheHeldRecord) {
  const Device device;
  const EndpointRecord held = device.record(NOW);
  ASSERT_EQ(outcome(directory.put(held, NOW)), "stored");
  // The directory writes a .tmp file beside the record's own; a directory of that name blocks the
  // write.
  const fs::path blocker = fs::path(*directory.path(device.id)).replace_extension("tmp");
  ASSERT_TRUE(fs::create_directory(blocker));
  const auto refused = directory.put(device.record(NOW + 1), NOW);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "cannot store it: Is a directory");
  // The error carries the system's error code as well as the text, so callers can compare it.
  EXPECT_EQ(refused.error(),
            (DirectoryError{DirectoryError::Io{std::make_error_code(std::errc::is_a_directory)}}));
  // The write failed before the record's own file was touched, so the older record is still
  // served.
  EXPECT_EQ(directory.get(device.id, NOW), held);
}

TEST(EndpointDirectoryBounds, AFullDirectoryMakesRoomFromTheMostCrowdedNetwork) {
  TempDir temp;
  const fs::path folder = temp.path() / "endpoints";
  fs::create_directories(folder);
  // Records from an earlier run are counted too, under no known source.
  const Device old_device;
  write_file(folder / (old_device.id + ".json"), old_device.record(NOW - 1000).to_json_text());
  write_file(folder / "unrelated.tmp", "x");

  // Opened only now, so that it finds the files already there: a record's life is a day and there
  // is room for four. The count of 1 shows that the .tmp file is no record.
  Directory directory(folder, DAY_MS, 4);
  EXPECT_EQ(directory.size(), 1U);
  const Device a, b, c, d, e, f;
  // The last argument is the source the record came from, which decides the network it is counted
  // under.
  EXPECT_EQ(outcome(directory.put(a.record(NOW), NOW, {}, "192.0.2.1")), "stored");
  EXPECT_EQ(outcome(directory.put(b.record(NOW), NOW, {}, "192.0.2.2")), "stored");
  EXPECT_EQ(outcome(directory.put(c.record(NOW), NOW, {}, "198.51.100.7")), "stored");
  EXPECT_EQ(directory.size(), 4U);
  // a renews, so b is the least recently renewed of the crowded 192.0.2.0/24.
  EXPECT_EQ(outcome(directory.put(a.record(NOW + 10), NOW + 10, {}, "192.0.2.1")), "stored");
  EXPECT_EQ(outcome(directory.put(d.record(NOW + 20), NOW + 20, {}, "203.0.113.9")), "stored");
  EXPECT_EQ(directory.size(), 4U);
  EXPECT_FALSE(fs::exists(*directory.path(b.id)));
  EXPECT_EQ(directory.get(b.id, NOW + 20), std::nullopt);
  for (const Device* kept : {&old_device, &a, &c, &d}) EXPECT_TRUE(fs::exists(*directory.path(kept->id)));

  // An expired record gives way before any other.
  const std::uint64_t later = NOW + DAY_MS + 1;
  // At this time the records stamped NOW - 1000 and NOW are past their day, while those of a and
  // d, stamped NOW + 10 and NOW + 20, are not.
  EXPECT_EQ(outcome(directory.put(e.record(later), later, {}, "203.0.113.10")), "stored");
  EXPECT_FALSE(fs::exists(*directory.path(old_device.id)));
  // The sweep takes what expired without reading the folder, and the count
  // follows every deletion.
  directory.sweep(NOW + DAY_MS + 100);
  // By NOW + DAY_MS + 100 the records of a, c and d have all expired, so only e, stamped a day
  // later, is left.
  EXPECT_EQ(directory.size(), 1U);
  EXPECT_TRUE(fs::exists(*directory.path(e.id)));
  EXPECT_TRUE(fs::exists(folder / "unrelated.tmp"));
  // A source may also be given as a network prefix. With one record held there is room, so nothing
  // is evicted.
  EXPECT_EQ(outcome(directory.put(f.record(NOW + DAY_MS + 100), NOW + DAY_MS + 100, {}, "2001:db8:1:2::/64")),
            "stored");
  EXPECT_EQ(directory.size(), 2U);
}

TEST(EndpointDirectoryBounds, NetworksAreIpv4Slash24AndIpv6Slash48) {
  EXPECT_EQ(vorn::hub::crowd_key("192.0.2.77"), "192.0.2.0/24");
  // An IPv4 address written in IPv6 form counts with its IPv4 network, so a client cannot be
  // counted twice by changing the spelling.
  EXPECT_EQ(vorn::hub::crowd_key("::ffff:192.0.2.77"), "192.0.2.0/24");
  EXPECT_EQ(vorn::hub::crowd_key("2001:db8:1:2::5"), "2001:db8:1::/48");
  // A prefix is cut down like an address: the fourth group, 2, lies beyond the first 48 bits and
  // is dropped.
  EXPECT_EQ(vorn::hub::crowd_key("2001:db8:1:2::/64"), "2001:db8:1::/48");
  // Text that is no address stands for itself, as a network of its own.
  EXPECT_EQ(vorn::hub::crowd_key("somewhere"), "somewhere");
}

TEST_F(EndpointDirectory, ConcurrentRecordsOfOneEndpointLeaveTheNewest) {
  const Device device;
  constexpr int THREADS = 8;
  constexpr int EACH = 25;
  std::vector<std::vector<EndpointRecord>> records(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < EACH; ++i) {
      // Thread t stamps NOW + i*THREADS + t, so the stamps interleave.
      records[t].push_back(device.record(NOW + static_cast<std::uint64_t>(i * THREADS + t),
                                         {"192.0.2.1:" + std::to_string(1000 + i * THREADS + t)}));
    }
    // Odd threads send their newest record first, so their later ones meet a newer one and are
    // refused; even threads keep replacing older ones. Both paths thus run against each other.
    if (t % 2 == 1) std::reverse(records[t].begin(), records[t].end());
  }
  std::vector<std::string> unexpected;
  // Guards the list of unexpected results, which the threads share.
  std::mutex unexpected_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& record : records[t]) {
        const std::string result = outcome(directory.put(record, NOW));
        // Which of these two results a record gets depends on the order in which the threads run;
        // anything else is an error.
        if (result != "stored" && result != "a newer record for that endpoint is already held") {
          const std::lock_guard lock(unexpected_mutex);
          unexpected.push_back(result);
        }
        (void)directory.get(device.id, NOW);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The message is evaluated only when the check fails, so front is not called on an empty list.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  const auto held = directory.get(device.id, NOW);
  ASSERT_TRUE(held);
  // 8 threads with 25 records each stamp NOW to NOW + 199, and the last stamp must win in whatever
  // order they arrived.
  EXPECT_EQ(held->at_ms, NOW + THREADS * EACH - 1);
  // A single entry also means that no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
