#include "hub/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/profile/document.hpp"
#include "hub/hub.hpp"
#include "tests/support/waiting.hpp"
#include "tests/app/temp_files.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::app::testing::LogCapture;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;
using vorn::hub::Store;
using vorn::util::json::Json;

constexpr std::string_view SKIPPING = "skipping unreadable or altered document";

// Document number n of the tests.
Json doc(int n) { return Json{{"n", n}, {"bio", "document " + std::to_string(n)}}; }
std::string hex(int n) { return vorn::util::hex_encode(vorn::core::profile::commitment_of(doc(n))); }
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One step of the table: what is done, and what must then hold.
struct Op {
  enum Kind {
    Put,          // put docs[0] under name; must give its hex
    PutFails,     // put docs[0] under name; must fail, the store unchanged in memory
    Listed,       // published(name) is docs, newest first
    Latest,       // latest(name) is docs[0], or nothing when docs is empty
    Served,       // find(hex of docs[0]) gives it, with its canonical bytes
    NotServed,    // find(hex of docs[0]) gives nothing
    FileKept,     // docs/<hex of docs[0]>.json holds its canonical bytes
    FileGone,     // docs/<hex of docs[0]>.json does not exist
    Alter,        // changes one byte of docs/<hex of docs[0]>.json
    Restart,      // opens the store again on the same folder
    RemoveIndex,  // deletes index.json
    WriteIndex,   // index.json := text
    Block,        // puts a folder where `text` (relative to the data folder) goes
    Unblock,      // removes that folder
    Warned,       // the log holds the skip warning since the last Restart
    NotWarned,
    Size,         // the store holds docs[0] documents
  };
  Kind kind;
  std::string name{};
  std::vector<int> docs{};
  std::string text{};
};

std::vector<int> range(int from, int to) {  // from..to, both included, descending when from > to
  std::vector<int> out;
  for (int n = from;; n += from <= to ? 1 : -1) {
    out.push_back(n);
    if (n == to) break;
  }
  return out;
}

class DocumentStore : public ::testing::Test {
 protected:
  fs::path data() const { return temp.path() / "hub"; }
  fs::path file(int n) const { return data() / "docs" / (hex(n) + ".json"); }

  void restart() {
    store.reset();
    log.emplace();
    auto opened = Store::open(data());
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
  }

  void run(const Op& op) {
    const int first = op.docs.empty() ? -1 : op.docs.front();
    switch (op.kind) {
      case Op::Put: {
        auto put = store->put(op.name, doc(first));
        ASSERT_TRUE(put) << put.error().display();
        EXPECT_EQ(*put, hex(first));
        break;
      }
      case Op::PutFails: {
        const auto before = std::vector<std::string>(store->published(op.name).begin(), store->published(op.name).end());
        const bool held = store->find(hex(first)) != nullptr;
        auto put = store->put(op.name, doc(first));
        ASSERT_FALSE(put);
        EXPECT_TRUE(put.error().code == std::errc::is_a_directory) << put.error().display();
        if (op.text.ends_with(".json.tmp") || op.text.ends_with(hex(first) + ".tmp")) {
          // The document could not be written: nothing changed.
          EXPECT_EQ(std::vector<std::string>(store->published(op.name).begin(), store->published(op.name).end()),
                    before);
          EXPECT_EQ(store->find(hex(first)) != nullptr, held);
        }
        break;
      }
      case Op::Listed: {
        std::vector<std::string> want;
        for (int n : op.docs) want.push_back(hex(n));
        const auto got = store->published(op.name);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << op.name;
        break;
      }
      case Op::Latest: {
        const auto* latest = store->latest(op.name);
        if (op.docs.empty()) {
          EXPECT_EQ(latest, nullptr) << op.name;
        } else {
          ASSERT_NE(latest, nullptr) << op.name;
          EXPECT_EQ(latest->document(), doc(first));
        }
        break;
      }
      case Op::Served: {
        const auto* held = store->find(hex(first));
        ASSERT_NE(held, nullptr) << first;
        EXPECT_EQ(held->document(), doc(first));
        EXPECT_EQ(held->canonical, vorn::core::profile::canonical_bytes(doc(first)));
        EXPECT_EQ(vorn::util::blake3_hex(held->canonical), hex(first));
        break;
      }
      case Op::NotServed:
        EXPECT_EQ(store->find(hex(first)), nullptr) << first;
        break;
      case Op::FileKept:
        EXPECT_EQ(read_whole(file(first)), vorn::core::profile::canonical_bytes(doc(first))) << first;
        break;
      case Op::FileGone:
        EXPECT_FALSE(fs::exists(file(first))) << first;
        break;
      case Op::Alter: {
        // Still a document, but no longer the one the file is named after.
        std::string bytes = read_whole(file(first));
        bytes[bytes.find("document")] = 'D';
        write_file(file(first), bytes);
        break;
      }
      case Op::Restart:
        restart();
        break;
      case Op::RemoveIndex:
        ASSERT_TRUE(fs::remove(data() / "index.json"));
        break;
      case Op::WriteIndex:
        write_file(data() / "index.json", op.text);
        break;
      case Op::Block:
        ASSERT_TRUE(fs::create_directory(data() / op.text));
        break;
      case Op::Unblock:
        ASSERT_TRUE(fs::remove(data() / op.text));
        break;
      case Op::Warned:
        EXPECT_NE(log->text().find(SKIPPING), std::string::npos);
        break;
      case Op::NotWarned:
        EXPECT_EQ(log->text().find(SKIPPING), std::string::npos) << log->text();
        break;
      case Op::Size:
        EXPECT_EQ(store->size(), static_cast<std::size_t>(first));
        break;
    }
  }

  void SetUp() override { restart(); }

  TempDir temp;
  std::optional<LogCapture> log;
  std::optional<Store> store;
};

TEST_F(DocumentStore, OperationsAndRestarts) {
  const std::string outside = "../../outside";
  const std::string mallory_index = R"({"names": {"mallory": [")" + outside + R"(", ")" + upper(hex(50)) + R"(", ")" +
                                    hex(50) + R"("]}, "other": 1})";
  std::vector<Op> table;
  const auto add = [&](std::vector<Op> ops) { table.insert(table.end(), ops.begin(), ops.end()); };
  const auto put_all = [&](const std::string& name, std::vector<int> docs) {
    for (int n : docs) table.push_back({Op::Put, name, {n}});
  };

  // A name never published has nothing.
  add({{Op::Latest, "nobody", {}}, {Op::Size, "", {0}}});

  // Nine documents under one name: eight kept, the oldest one's file deleted.
  put_all("alice", range(0, 8));
  add({{Op::Listed, "alice", range(8, 1)},
       {Op::Latest, "alice", {8}},
       {Op::FileGone, "", {0}},
       {Op::NotServed, "", {0}},
       {Op::FileKept, "", {1}},
       {Op::Served, "", {1}}});

  // One document under two names: evicted from one, still listed, kept and
  // served under the other.
  put_all("bob", {20});
  put_all("carol", {20});
  put_all("carol", range(21, 28));
  add({{Op::Listed, "carol", range(28, 21)},
       {Op::Listed, "bob", {20}},
       {Op::FileKept, "", {20}},
       {Op::Served, "", {20}}});

  // Re-publishing moves an entry to the front; publishing the newest again
  // keeps one entry for it. Names are taken exactly as given.
  put_all("dave", {30, 31, 32, 30, 30});
  put_all("Dave ", {33});
  add({{Op::Listed, "dave", {30, 32, 31}}, {Op::Listed, "Dave ", {33}}, {Op::Latest, "dave", {30}}});

  // A restart re-verifies every file and serves the same documents.
  add({{Op::Restart},
       {Op::NotWarned},
       {Op::Listed, "alice", range(8, 1)},
       {Op::Listed, "dave", {30, 32, 31}},
       {Op::Latest, "alice", {8}},
       {Op::Served, "", {20}},
       {Op::Served, "", {33}},
       {Op::NotServed, "", {0}},
       {Op::Size, "", {21}}});

  // A file changed on disk is skipped with a warning; the name still lists
  // it, and as it is the newest, latest gives nothing (older ones are not
  // tried).
  add({{Op::Alter, "", {8}},
       {Op::Restart},
       {Op::Warned},
       {Op::Listed, "alice", range(8, 1)},
       {Op::Latest, "alice", {}},
       {Op::NotServed, "", {8}},
       {Op::Served, "", {7}}});
  // Publishing it again repairs it.
  add({{Op::Put, "alice", {8}}, {Op::FileKept, "", {8}}, {Op::Latest, "alice", {8}}});

  // A failed document write changes nothing; a failed index write leaves
  // memory ahead of the disk, and the evicted file in place, until the next
  // put writes the whole index.
  add({{Op::Block, "", {}, "docs/" + hex(60) + ".tmp"},
       {Op::PutFails, "erin", {60}, "docs/" + hex(60) + ".tmp"},
       {Op::Listed, "erin", {}},
       {Op::FileGone, "", {60}},
       {Op::Unblock, "", {}, "docs/" + hex(60) + ".tmp"},
       {Op::Block, "", {}, "index.tmp"},
       {Op::PutFails, "alice", {9}, "index.tmp"},
       {Op::Latest, "alice", {9}},
       {Op::Listed, "alice", {9, 8, 7, 6, 5, 4, 3, 2}},
       {Op::NotServed, "", {1}},
       {Op::FileKept, "", {1}},
       {Op::Unblock, "", {}, "index.tmp"},
       {Op::Put, "erin", {60}},
       {Op::FileGone, "", {1}},
       {Op::Restart},
       {Op::NotWarned},
       {Op::Listed, "alice", {9, 8, 7, 6, 5, 4, 3, 2}},
       {Op::Listed, "erin", {60}}});

  // With index.json removed the hub starts empty, though docs/ still holds
  // the files; a document is served again once published again.
  add({{Op::RemoveIndex},
       {Op::Restart},
       {Op::Size, "", {0}},
       {Op::Latest, "alice", {}},
       {Op::FileKept, "", {20}},
       {Op::Put, "bob", {20}},
       {Op::Served, "", {20}},
       {Op::Size, "", {1}}});

  // Index entries that are not 64 lowercase hex digits are dropped with the
  // warning: they never read or delete a file outside docs/, nor the file of
  // another spelling; eviction of everything the name lists leaves them.
  add({{Op::WriteIndex, "", {}, mallory_index},
       {Op::Restart},
       {Op::Warned},
       {Op::Listed, "mallory", {50}},
       {Op::Latest, "mallory", {}}});
  put_all("mallory", range(51, 59));
  add({{Op::Listed, "mallory", range(59, 52)}});

  // An index that is no index is moved aside whole; the next put starts a
  // new one.
  add({{Op::WriteIndex, "", {}, R"({"names": {"zed": [1]}})"},
       {Op::Restart},
       {Op::Size, "", {0}},
       {Op::Put, "zed", {70}},
       {Op::Restart},
       {Op::Listed, "zed", {70}},
       {Op::Listed, "mallory", {}}});

  // The files the bad index entries spelled, written before the table ran.
  const fs::path outside_file = data() / "docs" / (outside + ".json");
  const fs::path upper_file = data() / "docs" / (upper(hex(50)) + ".json");
  fs::create_directories(outside_file.parent_path());
  write_file(outside_file, vorn::core::profile::canonical_bytes(doc(50)));
  write_file(upper_file, vorn::core::profile::canonical_bytes(doc(50)));

  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    run(table[i]);
    if (HasFatalFailure()) return;
  }

  EXPECT_EQ(read_whole(outside_file), vorn::core::profile::canonical_bytes(doc(50)));
  EXPECT_EQ(read_whole(upper_file), vorn::core::profile::canonical_bytes(doc(50)));
  EXPECT_EQ(read_whole(data() / "index.json.corrupt"), R"({"names": {"zed": [1]}})");
}

TEST_F(DocumentStore, IndexIsPrettyJsonWithoutAFinalLineEnd) {
  ASSERT_TRUE(store->put("alice", doc(1)));
  ASSERT_TRUE(store->put("alice", doc(2)));
  EXPECT_EQ(read_whole(data() / "index.json"),
            "{\n  \"names\": {\n    \"alice\": [\n      \"" + hex(2) + "\",\n      \"" + hex(1) + "\"\n    ]\n  }\n}");
  EXPECT_FALSE(fs::exists(data() / "index.tmp"));
}

TEST_F(DocumentStore, DocumentFilesAreReadWithTheDocumentsNumberRuleAndASizeCap) {
  // An integer beyond 64 bits is the nearest double, as in every document.
  const Json wide = vorn::util::json::parse_strict(R"({"big": 123456789012345678901234567890})",
                                                   vorn::core::profile::DOCUMENT_PARSE_OPTIONS)
                        .value();
  auto put = store->put("wide", wide);
  ASSERT_TRUE(put);
  write_file(data() / "docs" / (*put + ".json"), R"({"big":123456789012345678901234567890})");

  // A file larger than any document may be is not read, whatever it holds.
  Json large = Json::object();
  large["text"] = std::string(vorn::core::profile::MAX_DOCUMENT_BYTES, 'x');
  auto put_large = store->put("large", large);
  ASSERT_TRUE(put_large);

  restart();
  ASSERT_NE(store->latest("wide"), nullptr);
  EXPECT_EQ(store->latest("wide")->document(), wide);
  EXPECT_EQ(store->latest("large"), nullptr);
  EXPECT_NE(log->text().find(std::string(SKIPPING) + " path=" + (data() / "docs" / (*put_large + ".json")).string()),
            std::string::npos);
}

TEST_F(DocumentStore, RememberedDocumentsLiveInMemoryOnly) {
  EXPECT_FALSE(store->remember(hex(2), doc(1)));  // not the document's commitment
  EXPECT_TRUE(store->remember(hex(1), doc(1)));
  EXPECT_FALSE(store->remember(hex(1), doc(1)));  // already held
  ASSERT_NE(store->find(hex(1)), nullptr);
  EXPECT_EQ(store->find(hex(1))->canonical, vorn::core::profile::canonical_bytes(doc(1)));
  EXPECT_FALSE(fs::exists(file(1)));
  EXPECT_FALSE(fs::exists(data() / "index.json"));

  // Publishing a remembered document stores it like any other.
  ASSERT_TRUE(store->remember(hex(2), doc(2)));
  ASSERT_TRUE(store->put("bob", doc(2)));
  restart();
  EXPECT_EQ(store->find(hex(1)), nullptr);
  EXPECT_NE(store->find(hex(2)), nullptr);

  // No more are remembered once the store holds MAX_REMEMBERED_DOCUMENTS.
  for (int n = 3; store->size() < vorn::hub::MAX_REMEMBERED_DOCUMENTS; ++n) {
    ASSERT_TRUE(store->remember(hex(n), doc(n)));
  }
  const int next = static_cast<int>(vorn::hub::MAX_REMEMBERED_DOCUMENTS) + 10;
  EXPECT_FALSE(store->remember(hex(next), doc(next)));
  EXPECT_EQ(store->size(), vorn::hub::MAX_REMEMBERED_DOCUMENTS);
}

TEST_F(DocumentStore, OpeningFailsWhenTheDocsFolderCannotBeMade) {
  write_file(temp.path() / "file", "x");
  const auto opened = Store::open(temp.path() / "file" / "hub");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().code == std::errc::not_a_directory) << opened.error().display();
}

TEST_F(DocumentStore, OpeningRemovesStrayTemporaryFilesAndUnlistedDocuments) {
  ASSERT_TRUE(store->put("alice", doc(1)));
  ASSERT_TRUE(store->put("bob", doc(2)));
  const fs::path index_tmp = data() / "index.tmp";
  const fs::path doc_tmp = data() / "docs" / (hex(3) + ".tmp");
  const fs::path notes = data() / "docs" / "notes.txt";
  write_file(index_tmp, "half");
  write_file(doc_tmp, "half");
  write_file(notes, "not the hub's");
  // A publication cut short between its document and the index.
  write_file(file(4), vorn::core::profile::canonical_bytes(doc(4)));

  restart();
  EXPECT_FALSE(fs::exists(index_tmp));
  EXPECT_FALSE(fs::exists(doc_tmp));
  EXPECT_FALSE(fs::exists(file(4)));
  EXPECT_TRUE(fs::exists(file(1)));
  EXPECT_TRUE(fs::exists(file(2)));
  EXPECT_EQ(read_whole(notes), "not the hub's");
  EXPECT_NE(store->find(hex(1)), nullptr);
  EXPECT_NE(store->find(hex(2)), nullptr);

  // Without a readable index every document stays for its owner.
  write_file(file(5), vorn::core::profile::canonical_bytes(doc(5)));
  write_file(data() / "index.json", "{");
  restart();
  EXPECT_TRUE(fs::exists(file(5)));
  EXPECT_TRUE(fs::exists(file(1)));
}

TEST_F(DocumentStore, FoldersAndFilesAreTheHubsOwnOnly) {
  ASSERT_TRUE(store->put("alice", doc(1)));
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(data()), fs::perms::owner_all);
  EXPECT_EQ(mode(data() / "docs"), fs::perms::owner_all);
  EXPECT_EQ(mode(file(1)), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(data() / "index.json"), fs::perms::owner_read | fs::perms::owner_write);

  // A folder an earlier run made for everyone is taken back at the next start.
  fs::permissions(data() / "docs", fs::perms::all, fs::perm_options::replace);
  restart();
  EXPECT_EQ(mode(data() / "docs"), fs::perms::owner_all);
}

// A hub that checks the documents it holds while it serves takes
// publications meanwhile: what they store stays (the check's sweep of files
// no name lists never takes theirs), what they evict goes, and every
// document listed at open is served once checked, also after a restart.
TEST(DocumentCheck, PublicationsDuringTheCheckStayAndEveryListedDocumentIsServed) {
  constexpr int LISTED = 5000;
  TempDir temp;
  const fs::path data = temp.path() / "hub";
  fs::create_directories(data / "docs");
  std::string index = "{\"names\": {";
  for (int n = 0; n < LISTED; ++n) {
    write_file(data / "docs" / (hex(n) + ".json"), vorn::core::profile::canonical_bytes(doc(n)));
    index += fmt::format("{}\"name{}\": [\"{}\"]", n == 0 ? "" : ",", n, hex(n));
  }
  write_file(data / "index.json", index + "}}");

  vorn::hub::Config config{.node = *bitnames::ClientConfig::create("http://127.0.0.1:9")};
  config.data_dir = data;
  config.check_documents_in_background = true;
  auto hub = vorn::hub::Hub::open(config);
  ASSERT_TRUE(hub) << hub.error();
  constexpr int LATE = 100000;
  for (int k = 0; k < 10; ++k) ASSERT_TRUE((*hub)->publish("late", doc(LATE + k)));
  ASSERT_TRUE(vorn::testing::eventually([&] { return (*hub)->documents_checked(); }, std::chrono::seconds(60)));

  const auto served = [&](vorn::hub::Hub& at, int n) {
    std::shared_lock lock(at.store_lock());
    return at.store().find(hex(n)) != nullptr;
  };
  for (int n = 0; n < LISTED; ++n) ASSERT_TRUE(served(**hub, n)) << n;
  for (int k = 2; k < 10; ++k) {
    EXPECT_TRUE(served(**hub, LATE + k)) << k;
    EXPECT_TRUE(fs::exists(data / "docs" / (hex(LATE + k) + ".json"))) << k;
  }
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(served(**hub, LATE + k)) << k;
    EXPECT_FALSE(fs::exists(data / "docs" / (hex(LATE + k) + ".json"))) << k;
  }

  hub->reset();
  config.check_documents_in_background = false;
  auto again = vorn::hub::Hub::open(config);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->documents_checked());
  EXPECT_EQ((*again)->store().size(), static_cast<std::size_t>(LISTED + 8));
}

}  // namespace
