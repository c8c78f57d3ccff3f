/*
 * Exercises the file helpers against a real disk, using POSIX calls where the standard library
 * cannot show the detail being checked. Each fixture test works in its own freshly made folder, so
 * it can compare a complete directory listing and collide with no other test. Files are set up and
 * read back through plain streams, which keeps the functions under test from vouching for
 * themselves. The recurring pattern is to provoke a success or a refusal, then check both the
 * returned error and what is left on disk.
 */
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorn::util;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place with the name it picked, so the pattern must be a
    // mutable string, and dir_ is taken from it only after the call succeeded.
    std::string pattern = (fs::path(::testing::TempDir()) / "vorn-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload reports a failed cleanup through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The stream is not checked: a file that cannot be opened reads as "", the same as an empty one.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Truncates whatever is there. The stream closes on return, so the bytes are written out before
  // the next step looks at the file.
  static void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets callers compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Only the last extension goes: a.b.json becomes a.b.tmp. A name already ending in .tmp gets a
// second one, as otherwise the temporary path would be the target itself.
TEST(AtomicTempPath, ReplacesTheExtension) {
  EXPECT_EQ(atomic_temp_path("/d/settings.json"), fs::path("/d/settings.tmp"));
  EXPECT_EQ(atomic_temp_path("/d/chat-keys.vault"), fs::path("/d/chat-keys.tmp"));
  EXPECT_EQ(atomic_temp_path("/d/a.b.json"), fs::path("/d/a.b.tmp"));
  EXPECT_EQ(atomic_temp_path("/d/plain"), fs::path("/d/plain.tmp"));
  EXPECT_EQ(atomic_temp_path("/d/x.tmp"), fs::path("/d/x.tmp.tmp"));
}

TEST_F(FsTest, WriteAtomicCreatesAndReplacesLeavingNoTemporaryFile) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  // The contents go from 14 bytes to none to 5, so bytes surviving from an earlier, longer version
  // would show up in the comparisons.
  ASSERT_TRUE(write_atomic(target, "second, longer"));
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  ASSERT_TRUE(write_atomic(target, "third"));
  EXPECT_EQ(slurp(target), "third");
  // Comparing the whole listing also catches a temporary file under an unexpected name.
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(FsTest, WriteAtomicCreatesParentsOnlyWhenAsked) {
  const auto target = dir_ / "a" / "b" / "names.json";
  // Without the option neither missing level is made: the check on "a" would reveal a parent
  // created before the refusal.
  const auto refused = write_atomic(target, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  ASSERT_TRUE(write_atomic(target, "x", {.create_parents = true}));
  EXPECT_EQ(slurp(target), "x");
}

TEST_F(FsTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  // The rename cannot replace a folder: the temp file was written and must go.
  const auto folder_target = dir_ / "state.json";
  // The child shows that the folder kept its contents, not merely that some folder is still at
  // that path.
  fs::create_directories(folder_target / "inside");
  const auto over_folder = write_atomic(folder_target, "new");
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));
  // The message has to name the target the caller passed, which is the path a user would
  // recognise.
  EXPECT_NE(over_folder.error().message.find("state.json"), std::string::npos) << over_folder.error().message;

  // The temporary path is taken by a folder: nothing can be written, the old
  // content stays.
  const auto target = dir_ / "contacts.vault";
  put(target, "old");
  // contacts.tmp is what atomic_temp_path gives for contacts.vault, so this folder sits exactly
  // where the write needs its file.
  fs::create_directory(dir_ / "contacts.tmp");
  ASSERT_FALSE(write_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "old");
}

TEST_F(FsTest, WriteAtomicDoesNotFollowALinkAtTheTemporaryPath) {
  const auto victim = dir_ / "victim";
  put(victim, "untouched");
  // doc.tmp is the temporary path for doc.json. Opening it through the link would put "new" into
  // victim, so the write must fail and leave both victim and the target name alone.
  fs::create_symlink(victim, dir_ / "doc.tmp");
  const auto target = dir_ / "doc.json";
  ASSERT_FALSE(write_atomic(target, "new"));
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FsTest, AStaleTemporaryFileIsReplacedNotWrittenThrough) {
  // Left behind by an interrupted write, readable by others, and sharing its
  // inode with another file.
  const auto other = dir_ / "other";
  put(other, "untouched");
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  // With a shared inode, truncating chat.tmp in place would change other as well, and the result
  // would keep the 0644 mode. Only removing the name and creating a new file satisfies the checks
  // below.
  fs::create_hard_link(other, dir_ / "chat.tmp");
  const auto target = dir_ / "chat.vault";
  ASSERT_TRUE(write_atomic(target, "sealed", {.mode = 0600}));
  EXPECT_EQ(slurp(target), "sealed");
  EXPECT_EQ(slurp(other), "untouched");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link count of one confirms that the target is a new inode, no longer tied to other.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(FsTest, ConcurrentWritersNeverLeaveATornFile) {
  // Two targets that share one temporary file (index.json / index.vault →
  // index.tmp) and several writers per target.
  const fs::path targets[] = {dir_ / "index.json", dir_ / "index.vault"};
  constexpr std::size_t size = 256 * 1024;
  constexpr int writers = 6;
  constexpr int rounds = 20;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      // Each writer fills its file with one letter of its own, so a mix of two writes shows as two
      // different letters and a partial one as a wrong size.
      const std::string bytes(size, static_cast<char>('A' + w));
      for (int r = 0; r < rounds; ++r) {
        // Even writers take index.json and odd ones index.vault: three threads compete for each
        // target, and all six for the temporary path.
        if (!write_atomic(targets[w % 2], bytes)) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      for (const auto& t : targets) {
        // The cap is twice the expected size, so a file that grew somewhat too long is still read
        // and then counted by the size check.
        auto got = read_file_if_exists(t, size * 2);
        if (!got) {
          ++failures;
          continue;
        }
        // An empty optional means that no writer has finished this target yet, which is not a
        // failure.
        if (!*got) continue;
        const std::string& s = **got;
        if (s.size() != size || s.find_first_not_of(s[0]) != std::string::npos) ++failures;
      }
    }
  });
  // The order matters: the reader keeps looking until every writer is joined, and it ends only
  // once done is set, so joining it earlier would hang.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  for (const auto& t : targets) {
    const auto s = slurp(t);
    ASSERT_EQ(s.size(), size);
    EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "index.tmp"));
}

TEST_F(FsTest, WriteExclusiveRefusesExistingFilesAndLinks) {
  const auto fresh = dir_ / "out.txt";
  ASSERT_TRUE(write_exclusive(fresh, "plain"));
  EXPECT_EQ(slurp(fresh), "plain");

  const auto again = write_exclusive(fresh, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(slurp(fresh), "plain");

  const auto elsewhere = dir_ / "elsewhere";
  // A check that follows links would find nothing here and then create elsewhere through the link.
  // The link itself must count as an existing entry.
  fs::create_symlink(elsewhere, dir_ / "dangling");
  EXPECT_FALSE(write_exclusive(dir_ / "dangling", "x"));
  EXPECT_FALSE(fs::exists(elsewhere));

  fs::create_symlink(fresh, dir_ / "to-existing");
  EXPECT_FALSE(write_exclusive(dir_ / "to-existing", "x"));
  EXPECT_EQ(slurp(fresh), "plain");
}

TEST_F(FsTest, WriteExclusiveTakesAMode) {
  const auto secret = dir_ / "secret.bin";
  ASSERT_TRUE(write_exclusive(secret, "s", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, ReadFileEnforcesTheCap) {
  const auto file = dir_ / "ten";
  put(file, "0123456789");
  // The cap is inclusive: ten bytes pass a cap of 10, while a cap of 9 gives an error rather than
  // the first nine bytes.
  EXPECT_EQ(*read_file(file, 10), "0123456789");
  const auto over = read_file(file, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, std::errc::file_too_large);

  const auto empty = dir_ / "empty";
  put(empty, "");
  EXPECT_EQ(*read_file(empty, 0), "");
}

TEST_F(FsTest, ReadFileIfExistsSeparatesMissingFromUnreadable) {
  // The result has two layers: the outer one holds an error, the inner optional is empty for a
  // missing file. One dereference reaches the optional, two reach the text.
  EXPECT_EQ(*read_file_if_exists(dir_ / "missing", 100), std::nullopt);
  const auto missing = read_file(dir_ / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  // Whatever is not a regular file is there but refused, as every reader
  // refuses it.
  fs::create_directory(dir_ / "folder");
  const auto folder = read_file_if_exists(dir_ / "folder", 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, std::errc::invalid_argument);
  EXPECT_EQ(folder.error().display(), "cannot read " + (dir_ / "folder").string() + ": it is not a regular file");

  put(dir_ / "there", "x");
  EXPECT_EQ(**read_file_if_exists(dir_ / "there", 100), "x");
}

TEST_F(FsTest, MoveAsideReplacesAnOlderCopy) {
  const auto file = dir_ / "settings.json";
  // The suffix goes after the full name, unlike the temporary path, which swaps the extension. The
  // leading dot may be left out.
  EXPECT_EQ(aside_path(file, ".corrupt"), dir_ / "settings.json.corrupt");
  EXPECT_EQ(aside_path(file, "corrupt"), dir_ / "settings.json.corrupt");

  put(file, "first bad");
  ASSERT_TRUE(move_aside(file, ".corrupt"));
  put(file, "second bad");
  ASSERT_TRUE(move_aside(file, ".corrupt"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(dir_ / "settings.json.corrupt"), "second bad");

  const auto missing = move_aside(dir_ / "nothing.json", ".corrupt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

// Special files are refused before a byte is read: a FIFO without a writer
// (whose open would block), a device without end, a folder; a link to a
// regular file is followed.
TEST_F(FsTest, ReadersTakeOnlyRegularFilesAndNeverBlock) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  put(dir_ / "real", "text");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  for (const fs::path& special : {dir_ / "fifo", fs::path("/dev/zero"), dir_ / "folder"}) {
    SCOPED_TRACE(special.string());
    // Reading /dev/zero up to the cap would end in a size error, so invalid_argument shows that
    // the file type decided first.
    const auto read = read_file(special, 1 << 20);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, std::errc::invalid_argument);
    EXPECT_EQ(read.error().display(), "cannot read " + special.string() + ": it is not a regular file");
    EXPECT_EQ(open_regular(special).error().code, std::errc::invalid_argument);
  }
  EXPECT_EQ(*read_file(dir_ / "link", 100), "text");
  EXPECT_EQ(entry_kind(dir_ / "link"), EntryKind::other);  // the link itself, not followed
  EXPECT_EQ(entry_kind(dir_ / "real"), EntryKind::regular);
  EXPECT_EQ(entry_kind(dir_ / "fifo"), EntryKind::other);
  EXPECT_EQ(entry_kind(dir_ / "none"), EntryKind::missing);
}

// A NUL would make the system see the shorter path before it: every
// function refuses the path and nothing on disk changes.
TEST_F(FsTest, APathWithANulIsRefusedBeforeTheDiskIsTouched) {
  put(dir_ / "victim", "kept");
  // The NUL is added by count because a literal would end at it. Cut there, the path names the
  // existing victim file, so a function that let it through would hit a real file.
  const fs::path cut = (dir_ / "victim").string() + std::string(1, '\0') + ".x";
  // All eight calls run while this list is built, so the disk checks after the loop cover their
  // combined effect.
  const std::vector<std::pair<std::string, FileError>> failures = {
      {"write_atomic", write_atomic(cut, "new").error()},
      {"write_exclusive", write_exclusive(cut, "new").error()},
      {"read_file", read_file(cut, 100).error()},
      {"read_file_if_exists", read_file_if_exists(cut, 100).error()},
      {"open_regular", open_regular(cut).error()},
      {"entry_kind", entry_kind(cut).error()},
      {"create_folders", create_folders(fs::path(cut) / "sub").error()},
      {"move_aside", move_aside(cut, ".corrupt").error()},
  };
  for (const auto& [function, error] : failures) {
    SCOPED_TRACE(function);
    EXPECT_EQ(error.code, std::errc::invalid_argument);
    EXPECT_NE(error.display().find("the path holds a NUL character"), std::string::npos) << error.display();
  }
  EXPECT_EQ(names(), std::vector<std::string>{"victim"});
  EXPECT_EQ(slurp(dir_ / "victim"), "kept");
}

TEST_F(FsTest, CreateFoldersGivesNewFoldersTheModeAndLeavesOldOnes) {
  // The umask belongs to the whole process. With 022 an ordinary mkdir gives 0755, so the 0700
  // found below must come from create_folders. It is restored before the first ASSERT, which could
  // leave the test early.
  const mode_t old_umask = ::umask(022);
  fs::create_directory(dir_ / "old");
  fs::permissions(dir_ / "old", fs::perms(0755));
  const auto made = create_folders(dir_ / "old" / "a" / "b");
  put(dir_ / "file", "x");
  // A regular file stands where a parent folder is needed.
  const auto blocked = create_folders(dir_ / "file" / "c");
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().display();
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir_ / "old"), 0755u);
  EXPECT_EQ(mode(dir_ / "old" / "a"), 0700u);
  EXPECT_EQ(mode(dir_ / "old" / "a" / "b"), 0700u);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
}

}  // namespace
