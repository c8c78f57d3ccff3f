/*
 * Checks file names, whole-file reading and hashing, the writers, the removal of leftovers, the
 * text codecs and the error texts. Tests declared with TEST_F get a fresh folder in `dir` and
 * compare file contents, modes and sorted folder listings, so a temporary file left behind shows
 * up as an extra name. Failures are mostly checked through display(), the sentence a person reads,
 * and command_kind(), the short word for the sort of failure. The umask and the file size limit
 * belong to the whole process, so the tests that change them restore them before they go on.
 */
#include "core/files/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/armor/armor.hpp"
#include "core/files/stream.hpp"
#include "files_fixture.hpp"
#include "util/blake3.hpp"

namespace vorn::core::files {
namespace {

namespace fs = std::filesystem;
using Files = testing::TempFolder;

TEST(FileNames, SanitizeName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd", "passwd"},
      {"a\\b.txt", "b.txt"},
      {" report.pdf ", "report.pdf"},
      {"folder/", "decrypted"},
      {"", "decrypted"},
      {".", "decrypted"},
      {"..", "decrypted"},
      {" ", "decrypted"},
      {"\u00a0..\u3000", "decrypted"},
      {".env", ".env"},
      {"c:notes..txt", "c:notes..txt"},
      // Control characters, NUL included, never reach the file system.
      {std::string("evil\0name.txt", 13), "evilname.txt"},
      {"line\nbreak\t.txt", "linebreak.txt"},
      {"bell\x07\x7f\xc2\x85\xc2\x9f.txt", "bell.txt"},
      {std::string(".\0.", 3), "decrypted"},
      {"\x01/\x02", "decrypted"},
      {"caf\xc3\xa9 \xe2\x80\x94 menu.txt", "caf\xc3\xa9 \xe2\x80\x94 menu.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const auto& [stored, cleaned] : cases) EXPECT_EQ(sanitize_name(stored), cleaned) << stored;
}

TEST(FileNames, FinalComponentAndExtraExtension) {
  // A trailing slash or a final "." is skipped, so "docs/report.pdf/" and "docs/x/." still have a
  // name. The root and paths ending in ".." have none and give an empty string. A byte that isn't
  // UTF-8 comes back as U+FFFD, the three bytes ef bf bd.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"docs/report.pdf", "report.pdf"}, {"report.pdf", "report.pdf"}, {"docs/report.pdf/", "report.pdf"},
      {"docs/x/.", "x"},                 {"/", ""},                    {".", ""},
      {"a/..", ""},                      {"..", ""},                   {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(file_name(path), name) << path;

  // The new extension is added after the old one and replaces nothing, so the original name can be
  // had back by cutting it off.
  EXPECT_EQ(with_extra_extension("docs/report.pdf", "bnenc"), fs::path("docs/report.pdf.bnenc"));
  EXPECT_EQ(with_extra_extension("archive.tar.gz", "bnsig"), fs::path("archive.tar.gz.bnsig"));
  // A path used to open a file must keep its raw bytes, or it would name another file. Only text
  // meant for display, as from display_path below, gets replacement characters, here one for ff
  // and one for fe.
  EXPECT_EQ(with_extra_extension("bad\xff", "bnsig").native(), "bad\xff.bnsig");  // byte for byte
  EXPECT_EQ(with_extra_extension("/", "bnenc"), fs::path("/.bnenc"));
  EXPECT_EQ(display_path("/tmp/bad\xff\xfe/x"), "/tmp/bad\xef\xbf\xbd\xef\xbf\xbd/x");
}

TEST(FileNames, LossyUtf8ReplacesEachBrokenSequence) {
  EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd");              // cut short: one replacement
  EXPECT_EQ(lossy_utf8("\xe2\x82x"), "\xef\xbf\xbdx");
  // The byte ed may only be followed by 80 to 9f, so a0 already breaks the sequence and each of
  // the three bytes is replaced by itself. The cut-short e2 82 above is a valid beginning and so
  // counts as one broken piece.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
}

// Numbering starts at 2 and goes before the last extension: with "report.pdf" and "report (2).pdf"
// taken, 3 is the first free number. In "archive.tar.gz" only ".gz" counts as the extension. The
// leading dot of ".env" doesn't start one, so the number goes at the end, and "notes." keeps its
// final dot.
TEST_F(Files, FreePathNumbersBesideTheFile) {
  EXPECT_EQ(free_path(dir / "report.pdf"), dir / "report.pdf");
  put(dir / "report.pdf", "1");
  put(dir / "report (2).pdf", "2");
  EXPECT_EQ(free_path(dir / "report.pdf"), dir / "report (3).pdf");
  put(dir / "archive.tar.gz", "");
  EXPECT_EQ(free_path(dir / "archive.tar.gz"), dir / "archive.tar (2).gz");
  put(dir / ".env", "");
  EXPECT_EQ(free_path(dir / ".env"), dir / ".env (2)");
  put(dir / "notes.", "");
  EXPECT_EQ(free_path(dir / "notes."), dir / "notes (2).");
}

TEST_F(Files, FreePathGivesUpAfter999) {
  put(dir / "x.txt", "");
  // Takes the plain name and the numbers 2 to 999, which leaves nothing that free_path may offer.
  for (int n = 2; n <= 999; ++n) put(dir / ("x (" + std::to_string(n) + ").txt"), "");
  auto none = free_path(dir / "x.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(command_kind(none.error()), "file_io");
  // The writer has to give up as well: it may neither fall back on replacing "x.txt", which stays
  // empty, nor go on to number 1000.
  auto written = write_new(dir / "x.txt", util::as_bytes("new"));
  ASSERT_FALSE(written);
  EXPECT_EQ(slurp(dir / "x.txt"), "");
  EXPECT_FALSE(fs::exists(dir / "x (1000).txt"));
}

TEST_F(Files, ReadTakesUpToTheLimitAndNoMore) {
  // The limit is 268435456 bytes, or 256 MiB, and is itself still allowed. The file is sparse, so
  // the test needs hardly any disk space for it.
  put_sized(dir / "exact.bin", MAX_FILE_BYTES);
  auto exact = read(dir / "exact.bin");
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->size(), MAX_FILE_BYTES);
  // Puts an empty value in place of the 256 MiB just read, so they aren't held through the rest of
  // the test.
  exact = util::Bytes{};

  put_sized(dir / "over.bin", MAX_FILE_BYTES + 1);
  auto over = read(dir / "over.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            (dir / "over.bin").string() + " is 268435457 bytes; Vorn handles files up to 268435456 bytes");
  EXPECT_EQ(command_kind(over.error()), "invalid_input");
  // Hashing obeys the same limit as reading and reports the very same error, even though it
  // doesn't have to hand back the content.
  auto over_digest = digest_file(dir / "over.bin");
  ASSERT_FALSE(over_digest);
  EXPECT_EQ(over_digest.error(), over.error());
}

// A FIFO could block a read forever and a device never end: only regular
// files are read, and the open never waits for a writer.
TEST_F(Files, OnlyRegularFilesAreReadAndTheOpenNeverBlocks) {
  // Nobody ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test here instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO, a character device and a folder stand for what isn't a regular file. All three ways
  // in, read, digest_file and SourceFile::open, have to refuse them with the same sentence.
  for (const fs::path& special : {dir / "fifo", fs::path("/dev/zero"), dir}) {
    SCOPED_TRACE(special.string());
    const std::string refusal = "cannot read " + special.string() + ": it is not a regular file";
    auto read_whole = read(special, 1000);
    ASSERT_FALSE(read_whole);
    EXPECT_EQ(read_whole.error().display(), refusal);
    EXPECT_EQ(command_kind(read_whole.error()), "file_io");
    EXPECT_EQ(digest_file(special, 1000).error().display(), refusal);
    EXPECT_EQ(SourceFile::open(special, 1000).error().display(), refusal);
  }
}

TEST_F(Files, ReadFailuresNameThePath) {
  auto missing = read(dir / "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "cannot read " + (dir / "nope.txt").string() + ": No such file or directory");
  EXPECT_EQ(command_kind(missing.error()), "file_io");
  // A path with a NUL inside. Passed on as a C string it would end at "x.txt", and the system
  // would answer "No such file or directory", since that file doesn't exist. The expected "Invalid
  // argument" shows that the whole path was looked at, and the message spells the NUL as a
  // backslash and a zero.
  const std::string cut = (dir / "x.txt").string() + std::string(1, '\0') + ".y";
  auto nul = read(cut);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "cannot read " + (dir / "x.txt").string() + "\\0.y: Invalid argument");
}

TEST_F(Files, DigestIsTheOneOfTheWholeFile) {
  std::string content(300'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  put(dir / "f.bin", content);
  auto digest = digest_file(dir / "f.bin");
  ASSERT_TRUE(digest);
  // Three routes have to agree: digest_file on the path, the hash of the content in memory, and
  // the hash of the bytes that read returns.
  EXPECT_EQ(digest->blake3, util::blake3_hex(content));
  EXPECT_EQ(digest->size, content.size());
  EXPECT_EQ(blake3_hex(*read(dir / "f.bin")), digest->blake3);
}

// A large file is hashed in pieces on several threads: the digest is the one
// of the whole file whatever the size and the number of threads, and whatever
// was read before.
TEST_F(Files, SourceDigestIsTheOneOfTheWholeFileOnAnyNumberOfThreads) {
  // The sizes lie on and right beside the borders where splitting can go wrong: the 1024-byte
  // chunk of BLAKE3 and CHUNK_BYTES. Others end in a partial last piece, such as 5 * CHUNK_BYTES +
  // 517, and 0 checks the empty file.
  const std::size_t sizes[] = {0,
                               1,
                               1023,
                               1024,
                               1025,
                               2048,
                               CHUNK_BYTES - 1,
                               CHUNK_BYTES,
                               CHUNK_BYTES + 1,
                               2 * CHUNK_BYTES,
                               3 * CHUNK_BYTES + 1024,
                               5 * CHUNK_BYTES + 517,
                               8 * CHUNK_BYTES};
  std::string content(8 * CHUNK_BYTES, '\0');
  // Takes bits 13 to 20 of the product, so the pattern repeats only after 2^21 bytes. A short
  // pattern such as i * 7, which repeats every 256 bytes, could hide pieces put together in the
  // wrong order.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::size_t size : sizes) {
    const std::string_view bytes = std::string_view(content).substr(0, size);
    put(dir / "f.bin", bytes);
    const std::string expected = util::blake3_hex(bytes);
    for (unsigned threads : {1u, 2u, 3u, 4u, 8u}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", " + std::to_string(threads) + " threads");
      auto file = SourceFile::open(dir / "f.bin", MAX_FILE_BYTES);
      ASSERT_TRUE(file) << file.error().display();
      util::ByteArray<100> start{};
      // Moves the read position before hashing. The digest must still cover the file from its
      // first byte, and bytes_read() must end at the file's size, not at the size plus these first
      // bytes.
      ASSERT_TRUE(file->read(start));
      auto digest = file->digest(threads);
      ASSERT_TRUE(digest) << digest.error().display();
      EXPECT_EQ(digest->blake3, expected);
      EXPECT_EQ(digest->size, size);
      EXPECT_EQ(file->bytes_read(), size);
    }
  }
}

TEST_F(Files, WriteReplacesThroughATemporaryFile) {
  const fs::path target = dir / "list.b3sums";
  // A neighbour with the name a simple scheme would pick for its temporary file. It must survive
  // both writes, and the listing at the end must show no other file beside the target.
  put(dir / "list.tmp", "someone else's file");
  ASSERT_TRUE(write(target, "first"));
  ASSERT_TRUE(write(target, std::string_view("second")));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(dir / "list.tmp"), "someone else's file");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"list.b3sums", "list.tmp"}));
}

TEST_F(Files, FailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
  const fs::path target = dir / "report.pdf.bnsig";
  put(target, "old signature");
  {
    // With 1024 bytes allowed, both 4096-byte writes fail part of the way. The inner block ends
    // the limit before the checks below, and it is lifted as well when an ASSERT returns early.
    testing::FileSizeLimit limit(1024);
    auto failed = write(target, std::string(4096, 'x'));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "cannot write " + target.string() + ": File too large");
    auto created = write_new(dir / "out.bin", util::Bytes(4096, 1));
    ASSERT_FALSE(created);
  }
  EXPECT_EQ(slurp(target), "old signature");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"report.pdf.bnsig"}));

  // A missing parent folder isn't created, and the message names the path that was asked for, not
  // a temporary one.
  auto into_missing = write(dir / "no" / "x.txt", "x");
  ASSERT_FALSE(into_missing);
  EXPECT_EQ(into_missing.error().display(), "cannot write " + (dir / "no" / "x.txt").string() + ": No such file or directory");
}

// A link, a FIFO or a folder at the output path stays as it is, and so does
// whatever a link points at; only a regular file is replaced.
TEST_F(Files, WriteReplacesOnlyARegularFile) {
  put(dir / "victim.txt", "keep me");
  fs::create_symlink(dir / "victim.txt", dir / "link.txt");
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.txt");
  for (const char* name : {"link.txt", "fifo.txt", "folder.txt"}) {
    SCOPED_TRACE(name);
    auto written = write(dir / name, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "cannot write " + (dir / name).string() + ": it is not a regular file");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.txt"));
  EXPECT_EQ(slurp(dir / "victim.txt"), "keep me");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"fifo.txt", "folder.txt", "link.txt", "victim.txt"}));

  // Written to directly, the same file is replaced, so the refusal above was due to the link and
  // not to the file it points at.
  ASSERT_TRUE(write(dir / "victim.txt", "new"));
  EXPECT_EQ(slurp(dir / "victim.txt"), "new");
}

TEST_F(Files, WritersGiveTheModeAskedFor) {
  // With the umask fixed at 022 the expected modes don't depend on who runs the test: the default
  // comes out as 0644, while 0600 has no bits for the umask to clear. It is restored before the
  // first ASSERT, as an early return would leave it changed for every later test.
  const mode_t old_umask = ::umask(022);
  const auto shared = write(dir / "shared.txt", "x");
  const auto own = write(dir / "own.txt", "x", 0600);
  auto file = NewFile::create(dir, 0600);
  const auto created = write_new(dir / "created.txt", util::as_bytes("x"));
  const auto private_one = write_new(dir / "private.txt", util::as_bytes("x"), 0600);
  ::umask(old_umask);
  ASSERT_TRUE(shared && own && file && created && private_one);
  ASSERT_TRUE(file->append(util::as_bytes("x")));
  // The mode was settled when the file was created, so the commit, which runs under the restored
  // umask, must leave it at 0600. The path that commit returns is the one checked.
  const auto named = file->commit(dir / "new.txt");
  ASSERT_TRUE(named);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions(); };
  EXPECT_EQ(mode(dir / "shared.txt"), fs::perms(0644));
  EXPECT_EQ(mode(dir / "own.txt"), fs::perms(0600));
  EXPECT_EQ(mode(*named), fs::perms(0600));
  EXPECT_EQ(mode(*created), fs::perms(0644));
  EXPECT_EQ(mode(*private_one), fs::perms(0600));
}

TEST_F(Files, WriteNewNeverReplacesAndNeverFollowsALink) {
  put(dir / "report.pdf", "original");
  auto second = write_new(dir / "report.pdf", util::as_bytes("copy"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir / "report (2).pdf");
  EXPECT_EQ(slurp(dir / "report.pdf"), "original");

  // A dangling link looks free to a metadata check; creating through it
  // would write wherever it points.
  fs::create_symlink(dir / "elsewhere.txt", dir / "notes.txt");
  auto beside = write_new(dir / "notes.txt", util::as_bytes("text"));
  ASSERT_TRUE(beside);
  // The link itself takes the name, although fs::exists, which follows links, would call it
  // absent. The text therefore goes to number 2 and nothing appears at the link's target.
  EXPECT_EQ(*beside, dir / "notes (2).txt");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
  EXPECT_EQ(slurp(*beside), "text");
}

// Sets a file's (or a link's own) times an hour back: before this process.
void age(const fs::path& path) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec back{now.tv_sec - 3600, 0};
  const timespec times[2] = {back, back};
  // Without AT_SYMLINK_NOFOLLOW the call on a link would change the times of the file it points at
  // and leave the link looking new. A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A write killed half way leaves its temporary file; the next write of a later
// process into that folder removes it, and nothing but such leftovers.
TEST_F(Files, TheFirstWriteIntoAFolderRemovesEarlierProcessesLeftoversOnly) {
  const std::vector<std::string> kept_names = {
      ".vorn-0123456789ABCDEF.tmp",      // not our digits
      ".vorn-0123456789abcde.tmp",       // fifteen digits
      ".vorn-0123456789abcdef.tmp.bak",  // something after
      "x.vorn-0123456789abcdef.tmp",     // something before
      ".vorn-0123456789abcdef.TMP",
      "notes.tmp",
  };
  for (const auto& name : kept_names) {
    put(dir / name, "the user's");
    // These are made old too, so that their names alone keep them from being removed.
    age(dir / name);
  }
  for (const std::string stale : {".vorn-0123456789abcdef.tmp", ".vorn-fedcba9876543210.tmp"}) {
    put(dir / stale, std::string(4096, 'x'));
    age(dir / stale);
  }
  // The name fits but the file is new, so here only the age protects it. The link and the folder
  // below have a fitting name and an old date and must stay because they aren't regular files. The
  // one in "sub" stays because subfolders aren't searched.
  put(dir / ".vorn-00000000000000aa.tmp", "written by this process");  // not older than the process
  put(dir / "victim.txt", "the victim");
  fs::create_symlink(dir / "victim.txt", dir / ".vorn-1111111111111111.tmp");
  age(dir / ".vorn-1111111111111111.tmp");
  fs::create_directory(dir / ".vorn-2222222222222222.tmp");
  age(dir / ".vorn-2222222222222222.tmp");
  fs::create_directory(dir / "sub");
  put(dir / "sub" / ".vorn-3333333333333333.tmp", "in a subfolder");
  age(dir / "sub" / ".vorn-3333333333333333.tmp");

  ASSERT_TRUE(write(dir / "out.txt", "new"));
  std::vector<std::string> expected = kept_names;
  for (const std::string other : {".vorn-00000000000000aa.tmp", "victim.txt", ".vorn-1111111111111111.tmp",
                                  ".vorn-2222222222222222.tmp", "sub", "out.txt"}) {
    expected.push_back(other);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(dir), expected);
  EXPECT_EQ(slurp(dir / "victim.txt"), "the victim");
  EXPECT_TRUE(fs::exists(dir / "sub" / ".vorn-3333333333333333.tmp"));

  // The streamed writers (encryption, decryption) start the same way.
  fs::create_directory(dir / "other");
  put(dir / "other" / ".vorn-4444444444444444.tmp", std::string(4096, 'x'));
  age(dir / "other" / ".vorn-4444444444444444.tmp");
  // The earlier write cleaned only its own folder. This is the first write into "other", so its
  // leftover has to go now.
  ASSERT_TRUE(write_new(dir / "other" / "plain.txt", util::as_bytes("text")));
  EXPECT_EQ(names(dir / "other"), (std::vector<std::string>{"plain.txt"}));

  EXPECT_TRUE(is_temp_name(".vorn-0123456789abcdef.tmp"));
  EXPECT_FALSE(is_temp_name(".vorn-0123456789abcdeg.tmp"));
}

TEST(FileCodecs, Base64AndPayload) {
  EXPECT_EQ(base64_encode(util::as_bytes("hi")), "aGk=");
  EXPECT_EQ(base64_decode(" \r\n aGk=\n"), util::Bytes({'h', 'i'}));
  EXPECT_EQ(base64_decode("aGk"), std::nullopt);
  // "hi" is 68 69, whose last four bits 1001 are filled up with 00 to give "k". The "l" stands for
  // 100101 and would set one of those filler bits, so it is refused, which leaves a single
  // accepted spelling for each value.
  EXPECT_EQ(base64_decode("aGl="), std::nullopt);  // non-zero trailing bits

  // The digest is the known BLAKE3 of empty input. The payload has no newline at its end and takes
  // the digest text as given, as "ABC" shows; any change to these bytes would make existing
  // signatures stop matching.
  EXPECT_EQ(signed_payload(blake3_hex({})),
            "vorn file v1\nblake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(signed_payload("ABC"), "vorn file v1\nblake3:ABC");
}

TEST(FileCodecs, ExtractSignature) {
  // The signature is the last of the four fields, and 128 equal letters make it easy to tell from
  // the others. Text before the block is skipped; a block of another sort, plain text and empty
  // input all give an empty string, not an error.
  const armor::SignedMessage signed_block{"text", "alice", "bn-svk1k", std::string(128, 'b')};
  EXPECT_EQ(extract_signature("before\n" + signed_block.armor()), std::string(128, 'b'));
  EXPECT_EQ(extract_signature(armor::EncryptedMessage{std::nullopt, "bn-enc1k", "ct"}.armor()), "");
  EXPECT_EQ(extract_signature("plain text"), "");
  EXPECT_EQ(extract_signature(""), "");
}

TEST(FileErrors, TextsAndKinds) {
  struct Case {
    FileError error;
    std::string text;
    std::string_view kind;
  };
  // The kind follows the cause and not the place: a file over the limit is invalid_input although
  // it was found while reading, and a wrapped notepad error keeps a kind of its own, not_found or
  // not_your_key.
  const std::vector<Case> cases = {
      {FileError::notepad(notepad::NotepadError::unknown_name("bob")), "no BitName called `bob` is registered",
       "not_found"},
      {FileError::notepad(notepad::NotepadError::not_held_for_signing("bob")),
       "Your wallet doesn't hold the signing key for `bob`, so you can't sign as it.", "not_your_key"},
      {FileError::invalid("the file could not be encrypted"), "the file could not be encrypted", "invalid_input"},
      {FileError::read("/a/b", std::make_error_code(std::errc::permission_denied)),
       "cannot read /a/b: Permission denied", "file_io"},
      {FileError::write("/a/b", std::make_error_code(std::errc::no_space_on_device)),
       "cannot write /a/b: No space left on device", "file_io"},
      {FileError::too_large("/a/b", 268435457, MAX_FILE_BYTES),
       "/a/b is 268435457 bytes; Vorn handles files up to 268435456 bytes", "invalid_input"},
      {FileError::not_ours(), "this file wasn't encrypted by Vorn", "damaged_file"},
      {FileError::damaged("no header"), "the file is damaged: no header", "damaged_file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(command_kind(c.error), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace vorn::core::files
