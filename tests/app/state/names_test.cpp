/*
 * Tests the book of names: the user's own names, the names met recently, and the running or
 * finished jobs for registrations, key rotations and profiles. Tests load a NameBook from a path,
 * change it, and often load the path a second time to see what was saved. Own names and jobs are
 * written to the file, while recent names live in memory. A save that fails is reported, but the
 * change stays in the book. The fixture sends warnings to log_, where tests search for the
 * expected lines.
 */
#include "app/state/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "app/commands/own_names.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using app::names::NameBook;
using core::identity::KeyRotation;
using core::identity::Publish;
using core::identity::Registration;
using core::identity::Stage;
using core::identity::UpdateStage;
using core::profile::ProfilePublish;

class NamesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::util::log::init("warn", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_, true));
    std::string pattern = (fs::temp_directory_path() / "vorn-names-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The "data" folder is not created here, so the first save has to make it.
    path_ = dir_ / "data" / "names.json";
  }
  void TearDown() override {
    vorn::util::log::init(std::nullopt);  // the sink writes into log_, which goes with the fixture
    std::error_code ignored;
    // The folder may not exist if a test saved nothing. The error code keeps that from throwing.
    fs::permissions(dir_ / "data", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Gives an empty text for a file that is not there.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& path, std::string_view text) {
    // Needed because the fixture creates only the outer folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::ostringstream log_;
  fs::path dir_;
  fs::path path_;
};

Registration registration(std::string name, Stage stage) {
  return Registration{std::move(name), Publish{}, std::move(stage), 1};
}
// The other fields get fixed values, so two calls with the same name and stage compare equal.
KeyRotation rotation(std::string name, UpdateStage stage) {
  return KeyRotation{std::move(name), "t", std::nullopt, std::nullopt, std::move(stage), 1};
}
ProfilePublish publication(std::string name, UpdateStage stage) {
  return ProfilePublish{std::move(name), "t", "c", *bitnames::SocketAddrV4::parse("1.2.3.4:5"), std::move(stage), 1};
}

TEST_F(NamesFile, FirstOwnNameCreatesTheFileAndFolder) {
  auto book = NameBook::load(path_);
  EXPECT_TRUE(book.own().empty());
  // Loading alone leaves the disk as it was, and only a change creates the file.
  EXPECT_FALSE(fs::exists(path_));

  // The result holds a flag beside a possible error: true for a name just added, false for one
  // already known.
  EXPECT_EQ(book.remember_own("alice"), true);
  // The whole text is pinned: two spaces of indent, empty lists on one line and no newline at the
  // end.
  EXPECT_EQ(read(path_), "{\n"
                         "  \"own\": [\n"
                         "    \"alice\"\n"
                         "  ],\n"
                         "  \"registrations\": [],\n"
                         "  \"rotations\": [],\n"
                         "  \"profiles\": []\n"
                         "}");
  // The temporary file has been renamed to its final name, so none is left behind.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "names.tmp"));

  // Known already: nothing is written.
  fs::remove(path_);
  EXPECT_EQ(book.remember_own("alice"), false);
  EXPECT_FALSE(fs::exists(path_));
  // Another letter case is another name.
  EXPECT_EQ(book.remember_own("Alice"), true);
  EXPECT_EQ(book.own().size(), 2u);
}

TEST_F(NamesFile, SaveAndLoadKeepEverythingButRecentNames) {
  auto book = NameBook::load(path_);
  for (const char* name : {"carol", "alice", "bob"}) ASSERT_TRUE(book.remember_own(name));
  book.note_recent("dave");
  // The three jobs are in different stages, one reserving, one failed and one pending, so the file
  // has to carry stages with and without a text of their own.
  book.put_registration(registration("erin", Stage{Stage::Reserving{"r1"}}));
  book.put_rotation(rotation("alice", UpdateStage{UpdateStage::Failed{"no"}}));
  ASSERT_TRUE(book.put_profile_job(publication("bob", UpdateStage{UpdateStage::Pending{}})));

  const auto again = NameBook::load(path_);
  EXPECT_EQ(again.own(), book.own());
  EXPECT_EQ(again.registrations(), book.registrations());
  EXPECT_EQ(again.rotations(), book.rotations());
  EXPECT_EQ(again.profiles(), book.profiles());
  EXPECT_TRUE(again.recent().empty());

  // "own" comes out in hash order, whatever order the file had.
  std::vector<std::string> by_hash = again.own_names();
  // The sorted copy shows which names are there. The loop then checks the real order, where each
  // hash must be strictly greater than the one before.
  std::vector<std::string> sorted = by_hash;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"alice", "bob", "carol"}));
  for (std::size_t i = 1; i < by_hash.size(); ++i) {
    EXPECT_LT(bitnames::BitNameHash::of(by_hash[i - 1]), bitnames::BitNameHash::of(by_hash[i]));
  }
}

TEST_F(NamesFile, ReaderRulesForTheDocument) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // "own" is required. The job lists may be missing but not null, and a job lacking its other
  // fields refuses the file. Unknown keys and outer whitespace are accepted, while a repeated key
  // or text after the document is not.
  const std::vector<Case> cases = {
      {R"({"own":[]})", true},
      {R"({"own":["a"],"future":{"x":[1,2]}})", true},
      {" {\"own\":[\"a\"]} \r\n\t", true},
      {"{}", false},
      {R"({"own":["a"],"registrations":null})", false},
      {R"({"own":[1]})", false},
      {R"({"own":["a"],"own":["b"]})", false},
      {R"({"own":["a"]} x)", false},
      {R"({"own":["a"],"rotations":[{"name":"a"}]})", false},
      {R"(["a"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::names::OnDisk::parse(c.text).has_value(), c.accepted) << c.text;
}

TEST_F(NamesFile, DamagedFileIsMovedAsideAndSurvivesLaterSaves) {
  // The own names are well formed, but the null list refuses the document as a whole, so "alice"
  // is not carried over.
  const std::string damaged = R"({"own":["alice"],"registrations":null})";
  write(path_, damaged);
  const fs::path backup = dir_ / "data" / "names.json.corrupt";

  auto book = NameBook::load(path_);
  EXPECT_TRUE(book.own().empty());
  EXPECT_TRUE(book.registrations().empty());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(read(backup), damaged);
  EXPECT_NE(log_.str().find("WARN vorn_lib::names: the state file is invalid, starting empty path="),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("err=invalid type: null, expected a sequence"), std::string::npos) << log_.str();

  ASSERT_EQ(book.remember_own("bob"), true);
  EXPECT_EQ(NameBook::load(path_).own_names(), std::vector<std::string>{"bob"});
  // The save of "bob" wrote a new names.json and must not have touched the copy set aside.
  EXPECT_EQ(read(backup), damaged);
}

TEST_F(NamesFile, FailedSaveKeepsTheChangeAndTheOldFile) {
  auto book = NameBook::load(path_);
  ASSERT_TRUE(book.remember_own("alice"));
  const std::string before = read(path_);
  // A folder where the temporary file would go makes the write fail.
  fs::create_directory(dir_ / "data" / "names.tmp");

  auto saved = book.remember_own("bob");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().display().empty());
  EXPECT_EQ(book.own().size(), 2u);
  // The new text goes to the temporary file first, so a failure there cannot damage the names
  // saved earlier.
  EXPECT_EQ(read(path_), before);

  // The shared step logs and carries on.
  EXPECT_EQ(log_.str().find("cannot save own name"), std::string::npos);
  app::commands::remember_own(book, "carol");
  EXPECT_EQ(book.own().size(), 3u);
  EXPECT_NE(log_.str().find("WARN vorn_lib::commands: cannot save own name err=" + saved.error().display()),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(read(path_), before);

  fs::remove(dir_ / "data" / "names.tmp");
  // A save writes the whole book, so "bob" and "carol" reach the file now although their own saves
  // failed.
  ASSERT_TRUE(book.save());
  EXPECT_EQ(NameBook::load(path_).own().size(), 3u);
}

TEST_F(NamesFile, RecentNamesAndLabels) {
  auto book = NameBook::load(path_);
  for (const char* name : {"a", "b", "c"}) book.note_recent(name);
  // Noting a known name moves it to the front instead of adding it twice: c, b, a becomes a, c, b.
  book.note_recent("a");
  EXPECT_EQ(book.recent(), (std::vector<std::string>{"a", "c", "b"}));
  // Each label still comes with its own name after the move.
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(book.label(bitnames::BitNameHash::of(name)), name);
  for (int i = 0; i < 51; ++i) book.note_recent("n" + std::to_string(i));
  EXPECT_EQ(book.recent().size(), app::names::MAX_RECENT);
  EXPECT_EQ(book.recent().front(), "n50");
  // With the earlier three, 54 names were noted. The list now runs from n50 down to n1, which is
  // 50 entries, so n0, "a", "b" and "c" have dropped out.
  EXPECT_EQ(book.recent().back(), "n1");

  EXPECT_EQ(book.label(bitnames::BitNameHash::of("n7")), "n7");
  // The label of a recent name goes when the name drops off the list.
  EXPECT_EQ(book.label(bitnames::BitNameHash::of("a")), std::nullopt);
  ASSERT_TRUE(book.remember_own("own"));
  EXPECT_EQ(book.label(bitnames::BitNameHash::of("own")), "own");
  // After a restart only own names have labels.
  const auto again = NameBook::load(path_);
  EXPECT_EQ(again.label(bitnames::BitNameHash::of("n7")), std::nullopt);
  EXPECT_EQ(again.label(bitnames::BitNameHash::of("own")), "own");
}

TEST_F(NamesFile, Suggestions) {
  auto book = NameBook::load(path_);
  ASSERT_TRUE(book.remember_own("alice"));
  book.note_recent("bob");
  book.note_recent("carol");
  const std::vector<std::string> extras = {"bob", "alice"};
  // Own names come first, then the extras in the order given, then recent names from the newest. A
  // name that is already listed is skipped, so "alice" and "bob" appear once.
  EXPECT_EQ(book.suggestions(extras), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(book.suggestions({}), (std::vector<std::string>{"alice", "carol", "bob"}));
}

TEST_F(NamesFile, PuttingAndDismissingJobs) {
  auto book = NameBook::load(path_);
  book.put_rotation(rotation("a", UpdateStage{UpdateStage::Failed{"no"}}));
  book.put_rotation(rotation("b", UpdateStage{UpdateStage::Done{}}));
  // A second job for the same name replaces the first and goes to the end, so the order a, b
  // becomes b, a.
  book.put_rotation(rotation("a", UpdateStage{UpdateStage::Pending{}}));
  ASSERT_EQ(book.rotations().size(), 2u);
  EXPECT_EQ(book.rotations()[0].name, "b");
  EXPECT_EQ(book.rotations()[1], rotation("a", UpdateStage{UpdateStage::Pending{}}));

  book.put_registration(registration("a", Stage{Stage::Registering{"t", std::nullopt, std::nullopt}}));
  book.put_registration(registration("b", Stage{Stage::Failed{"no"}}));
  ASSERT_TRUE(book.put_profile_job(publication("a", UpdateStage{UpdateStage::Done{}})));
  ASSERT_TRUE(book.put_profile_job(publication("b", UpdateStage{UpdateStage::Pending{}})));

  // Dismissing looks through the three job lists and removes only jobs of that name that are done
  // or failed.
  book.dismiss("a");
  EXPECT_EQ(book.rotations().size(), 2u);      // a is pending
  EXPECT_EQ(book.registrations().size(), 2u);  // a is registering
  EXPECT_EQ(book.profiles().size(), 1u);       // a was done
  book.dismiss("b");
  EXPECT_EQ(book.rotations().size(), 1u);
  EXPECT_EQ(book.registrations().size(), 1u);
  EXPECT_EQ(book.profiles().size(), 1u);  // b is pending
  book.dismiss("nobody");
  // An unknown name changes nothing, which leaves one job in each list.
  EXPECT_EQ(book.rotations().size() + book.registrations().size() + book.profiles().size(), 3u);
}

TEST_F(NamesFile, WriteAtomicReplacesThroughTheTmpSibling) {
  const fs::path target = dir_ / "a" / "b" / "namelog.json";
  // The folders "a" and "b" do not exist yet, so the write has to create them.
  ASSERT_TRUE(app::names::write_atomic(target, "one"));
  ASSERT_TRUE(app::names::write_atomic(target, "two"));
  EXPECT_EQ(read(target), "two");
  // The temporary name replaces the extension, giving namelog.tmp and not namelog.json.tmp.
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "namelog.tmp"));
}

// Lends the book to a step through with_names and counts how often that happens, which is what
// remember_own needs from a state.
struct FakeState {
  NameBook book;
  int lock_holds = 0;
  template <class Step>
  auto with_names(Step&& step) {
    ++lock_holds;
    return step(book);
  }
};

TEST_F(NamesFile, RememberOwnThroughTheState) {
  FakeState state{NameBook::load(path_)};
  app::commands::remember_own(state, "alice");
  // A single call shows that the name is added and saved within one hold.
  EXPECT_EQ(state.lock_holds, 1);
  EXPECT_EQ(NameBook::load(path_).own_names(), std::vector<std::string>{"alice"});
}

}  // namespace
