/*
 * Checks the store of channel posts both by what its calls return and by what lies in its folder.
 * Posts reach a channel either through put, which trims a full one, or through fill, which writes
 * the files directly and so can go past the limit. The tests therefore lean on the layout on disk:
 * a folder per channel and a JSON file per post id. Times are offsets from a fixed NOW, which
 * makes the order of posts, and the one a trim removes, known beforehand.
 */
#include "hub/channels.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bitnames-rpc/types.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/hub/clock.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;
using vorn::core::channel::Post;
using vorn::hub::Channels;

using vorn::hub::testing::NOW;

// A post of `channel` at `at_ms`, with its real id; the store checks no
// signature.
Post post(std::uint64_t at_ms, std::string text = "hello", std::string channel = "news") {
  Post made{.channel = std::move(channel), .author = "alice", .text = std::move(text), .at_ms = at_ms,
            .signature = std::string(128, 'a')};
  // The id is computed from the finished fields, so two posts differ in id as soon as their time,
  // text or channel differs, and equal arguments give the same post again.
  made.id = vorn::core::channel::post_id(made.channel, made.author, made.at_ms, made.text);
  return made;
}

// Folds success and error into one string, so that a failed assertion prints the store's own
// message.
std::string put_outcome(const tl::expected<void, vorn::hub::channels::ChannelError>& result) {
  return result ? "stored" : result.error().display();
}

std::vector<std::uint64_t> times(const std::vector<Post>& posts) {
  std::vector<std::uint64_t> out;
  for (const auto& p : posts) out.push_back(p.at_ms);
  return out;
}

class PostStore : public ::testing::Test {
 protected:
  // Posts at NOW + 1 … NOW + count, written straight into the folder.
  void fill(std::size_t count) {
    // The folder may not exist yet, since building the store does not create it. Filling twice
    // rewrites the same files, because equal times give equal ids.
    fs::create_directories(dir);
    for (std::size_t i = 1; i <= count; ++i) {
      const Post p = post(NOW + i);
      write_file(dir / (p.id + ".json"), p.to_json_text());
    }
  }
  // Counts every entry of the folder, temporary and broken files included, and throws if the
  // folder is missing.
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  // The order of these members matters: the store is built from temp, and dir is asked of the
  // store.
  TempDir temp;
  Channels channels{temp.path() / "channels"};
  fs::path dir = channels.channel_dir("news");
};

TEST_F(PostStore, FoldersAreNamedByTheExactChannelText) {
  EXPECT_EQ(dir, temp.path() / "channels" / bitnames::BitNameHash::of("news").to_hex());
  EXPECT_NE(channels.channel_dir("News"), dir);
  EXPECT_NE(channels.channel_dir(" news"), dir);
  ASSERT_EQ(put_outcome(channels.put(post(NOW))), "stored");
  EXPECT_EQ(read_whole(dir / (post(NOW).id + ".json")), post(NOW).to_json_text());
  EXPECT_EQ(channels.list("news", 10), std::vector<Post>{post(NOW)});
  EXPECT_TRUE(channels.list("News", 10).empty());
  EXPECT_TRUE(channels.list("news ", 10).empty());
  // Listing a channel without posts must not leave a folder behind.
  EXPECT_FALSE(fs::exists(channels.channel_dir("News")));
}

TEST_F(PostStore, OnlyIdsOf32HexDigitsNameAFile) {
  const std::string good = post(NOW).id;
  struct Case {
    std::string id;
    std::string expected;
  };
  // The case with "../" keeps the length at 32, so only the check of the characters can refuse it,
  // and no id can lead out of the folder.
  const std::vector<Case> cases = {
      {good.substr(0, 31), "that is not a post id"},
      {good + "0", "that is not a post id"},
      {"../" + good.substr(3), "that is not a post id"},
      {good.substr(0, 31) + "g", "that is not a post id"},
      {"", "that is not a post id"},
  };
  for (const auto& c : cases) {
    Post p = post(NOW);
    p.id = c.id;
    EXPECT_EQ(put_outcome(channels.put(p)), c.expected) << c.id;
  }
  // The ids are refused before anything is created, the store's root folder included.
  EXPECT_FALSE(fs::exists(temp.path() / "channels"));
  // Upper-case hex names a file; the caller has checked it is the post's id.
  Post upper = post(NOW);
  std::transform(upper.id.begin(), upper.id.end(), upper.id.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(put_outcome(channels.put(upper)), "stored");
}

TEST_F(PostStore, KeepsThe500Newest) {
  // 499 files and one put make exactly 500, so nothing is trimmed yet and NOW + 1 survives.
  fill(499);
  ASSERT_EQ(put_outcome(channels.put(post(NOW + 1000))), "stored");
  EXPECT_EQ(files(), 500u);
  EXPECT_TRUE(fs::exists(dir / (post(NOW + 1).id + ".json")));

  // Full: the smallest at_ms goes before the next post is written.
  ASSERT_EQ(put_outcome(channels.put(post(NOW + 1001))), "stored");
  EXPECT_EQ(files(), 500u);
  EXPECT_FALSE(fs::exists(dir / (post(NOW + 1).id + ".json")));

  // An old post is still written into a full channel; the next one deletes it.
  ASSERT_EQ(put_outcome(channels.put(post(NOW - 5))), "stored");
  // The trim comes before the write and does not look at the new post's time: NOW + 2 makes room
  // here although NOW - 5 is older.
  EXPECT_TRUE(fs::exists(dir / (post(NOW - 5).id + ".json")));
  // A post already held changes nothing, even in a full channel.
  ASSERT_EQ(put_outcome(channels.put(post(NOW - 5))), "stored");
  // Had the repeated put trimmed first, it would have deleted a post and left the count or the
  // files changed.
  EXPECT_EQ(files(), 500u);
  ASSERT_EQ(put_outcome(channels.put(post(NOW + 1002))), "stored");
  EXPECT_FALSE(fs::exists(dir / (post(NOW - 5).id + ".json")));
  EXPECT_EQ(files(), 500u);
  EXPECT_EQ(channels.list("news", 1).front().at_ms, NOW + 1002);
}

TEST_F(PostStore, ListingOrderAndLimits) {
  fill(3);
  // Same time but different texts, hence different ids: with the "hello" post of fill, three posts
  // share NOW + 2.
  const Post a = post(NOW + 2, "a"), b = post(NOW + 2, "b");
  ASSERT_EQ(put_outcome(channels.put(a)), "stored");
  ASSERT_EQ(put_outcome(channels.put(b)), "stored");
  const auto listed = channels.list("news", 10);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(times(listed), (std::vector<std::uint64_t>{NOW + 3, NOW + 2, NOW + 2, NOW + 2, NOW + 1}));
  // Equal at_ms: ids ascending.
  std::vector<std::string> same_time = {listed[1].id, listed[2].id, listed[3].id};
  EXPECT_TRUE(std::is_sorted(same_time.begin(), same_time.end()));
  EXPECT_TRUE(channels.list("news", 0).empty());
  EXPECT_EQ(channels.list("news", 2).size(), 2u);

  // The first three files are rewritten and 597 are added, so with a and b the folder holds 602.
  // The listing still stops at 500, whatever limit is asked for.
  fill(600);
  EXPECT_EQ(channels.list("news", 10000).size(), 500u);
  EXPECT_TRUE(channels.list("nobody", 10).empty());
  EXPECT_FALSE(fs::exists(channels.channel_dir("nobody")));
}

TEST_F(PostStore, UnparsableFilesAreSkippedAndOtherExtensionsCountOnlyForTheTrim) {
  fill(498);
  write_file(dir / (std::string(32, 'a') + ".json"), "{broken");
  // One byte after a valid record spoils the whole file. Were it accepted, NOW + 7000 would head
  // the listing.
  write_file(dir / (std::string(32, 'b') + ".json"), post(NOW + 7000).to_json_text() + "x");
  // A valid post left in a temporary file: counted by the trim, never listed.
  const Post stray = post(NOW - 100, "stray");
  write_file(dir / (stray.id + ".tmp"), stray.to_json_text());
  EXPECT_EQ(channels.list("news", 1000).size(), 498u);

  // 499 posts counted: no trim.
  ASSERT_EQ(put_outcome(channels.put(post(NOW + 5000))), "stored");
  // 498 posts and the stray one make 499; had the two broken files counted as well, this put would
  // already have trimmed.
  EXPECT_TRUE(fs::exists(dir / (stray.id + ".tmp")));
  // 500 counted: the stray one, the oldest, goes; broken files stay.
  ASSERT_EQ(put_outcome(channels.put(post(NOW + 5001))), "stored");
  EXPECT_FALSE(fs::exists(dir / (stray.id + ".tmp")));
  EXPECT_TRUE(fs::exists(dir / (std::string(32, 'a') + ".json")));
  EXPECT_TRUE(fs::exists(dir / (std::string(32, 'b') + ".json")));
  EXPECT_EQ(channels.list("news", 1000).size(), 500u);
}

TEST_F(PostStore, AFailedWriteGivesTheSystemsReason) {
  const Post p = post(NOW);
  // A post is written under a .tmp name first, so a directory of that name makes the write fail.
  fs::create_directories(dir / (p.id + ".tmp"));
  EXPECT_EQ(put_outcome(channels.put(p)), "cannot store it: Is a directory");
  EXPECT_TRUE(channels.list("news", 10).empty());

  write_file(temp.path() / "file", "x");
  // The root is a regular file here, so the channel's folder cannot be made below it.
  Channels blocked(temp.path() / "file");
  EXPECT_EQ(put_outcome(blocked.put(p)), "cannot store it: Not a directory");
}

TEST_F(PostStore, ConcurrentPostsNeverOverfillAChannel) {
  fill(499);
  constexpr int THREADS = 8;
  constexpr int EACH = 10;
  std::vector<std::thread> threads;
  // One slot per thread, so the threads share no string and need no lock.
  std::vector<std::string> failures(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        // Each post gets its own time: thread 3 at i = 4 uses NOW + 10034.
        const std::string result = put_outcome(channels.put(post(NOW + 10000 + static_cast<std::uint64_t>(t * EACH + i))));
        if (result != "stored") failures[t] = result;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // 499 posts plus 80 new ones need 79 trims. Two puts that both counted 499 before either wrote
  // would leave 501 files.
  EXPECT_EQ(files(), 500u);
  const auto listed = channels.list("news", 1000);
  ASSERT_EQ(listed.size(), 500u);
  // The newest of the 80 posts, at NOW + 10079, must have outlived the trims.
  EXPECT_EQ(listed.front().at_ms, NOW + 10000 + THREADS * EACH - 1);
}

}  // namespace

// A channel's posts are read and parsed once for many listings: a file
// changed in place meanwhile goes unseen, until a post stored to the channel
// (or a file added or removed) has the next listing read the folder again.
TEST_F(PostStore, ListingsKeepTheParsedPostsUntilTheChannelChanges) {
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(put_outcome(channels.put(post(NOW + i))), "stored");
  ASSERT_EQ(channels.list("news", 10).size(), 3u);
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Opening for reading and writing does not truncate: only the first byte changes, and no file
    // is added or removed.
    std::ofstream(entry.path(), std::ios::in | std::ios::out) << "X";
  }
  EXPECT_EQ(times(channels.list("news", 10)), (std::vector<std::uint64_t>{NOW + 3, NOW + 2, NOW + 1}));
  ASSERT_EQ(put_outcome(channels.put(post(NOW + 9))), "stored");
  // The folder is read again, and the three spoiled files are now skipped as unparsable.
  EXPECT_EQ(times(channels.list("news", 10)), (std::vector<std::uint64_t>{NOW + 9}));
}
