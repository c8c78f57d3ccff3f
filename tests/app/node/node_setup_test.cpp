/*
 * Tests the install of a node program, from choosing the release file for a platform to a checked,
 * executable file under the data folder. The first group calls the helpers for digests, targets,
 * download locations and error texts directly, without a server. The InstallTest group runs
 * install() against a ScriptedHttpServer or a listening port, then compares the result with the
 * files on disk, the progress reports and the requests the server recorded. Replies and settings
 * have to be in place before install() is called. Failures are mostly compared after
 * to_command_error(), which ties both the error kind and the wording to these tests.
 */
#include "app/node/node_setup.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch/error_conversions.hpp"
#include "tests/app/node/release_server.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "tests/support/waiting.hpp"

namespace fs = std::filesystem;
using namespace vorn::app;
using namespace vorn::app::node_setup;
using vorn::app::testing::fake_node_bytes;
using vorn::app::testing::permission_bits;
using vorn::app::testing::read_whole;
using vorn::app::testing::release_at;
using vorn::app::testing::release_path;
using vorn::app::testing::serve_fake_node;
using vorn::app::testing::TempDir;
using vorn::testing::HttpReply;
using vorn::testing::ScriptedHttpServer;

namespace {

// Digest of the three bytes "abc" in the lower-case form sha256_hex() returns. Install tests also
// use it as a well-formed digest that the served program does not have.
const std::string ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Success carries no value, so callers test has_value() and read the SetupError otherwise.
tl::expected<void, SetupError> verify_text(std::string_view bytes, std::string_view expected) {
  return verify(vorn::util::as_bytes(bytes), expected);
}

// Every progress report of one install.
struct Reports {
  // Bytes received so far, paired with the announced total; the total is nullopt when the reply
  // gave no length.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  // The returned callback holds a pointer to this object, so the Reports must stay in place until
  // the install has returned.
  Progress callback() {
    return [this](std::uint64_t received, std::optional<std::uint64_t> total) { calls.emplace_back(received, total); };
  }
};

// GoogleTest builds a new fixture object for each test, so no test sees a program another one left
// in data_.
class InstallTest : public ::testing::Test {
 protected:
  // A skip in SetUp() keeps the test body from running. That is why the tests below may
  // dereference current_target() without checking it.
  void SetUp() override {
    if (!current_target()) GTEST_SKIP() << "no release target for this machine";
  }

  fs::path node_dir() const { return data_.path() / "node"; }
  // Temporary name next to the final program. Tests expect it to be gone once an install has
  // succeeded.
  fs::path part() const { return node_dir() / "bitnames.part"; }

  TempDir data_;
};

}  // namespace

// ---- the release table and digests ---------------------------------------------------

TEST(NodeSetup, Sha256OfTheEmptyInputAndOfAbc) {
  // With no input bytes the hash is made from padding alone, so this catches an implementation
  // that skips its last block when there is no data.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(vorn::util::as_bytes("abc")), ABC_SHA256);
}

TEST(NodeSetup, VerifyComparesTheWholeDigestIgnoringCase) {
  std::string upper = ABC_SHA256;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits stay as they are; only the letters a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The 63-character prefix and the 65-character extension agree with the real digest as far as
  // the shorter text goes, so a comparison that stops there would wrongly accept them.
  struct Case {
    std::string expected;
    bool matches;
  } cases[] = {
      {ABC_SHA256, true},
      {upper, true},
      {ABC_SHA256.substr(0, 63), false},
      {ABC_SHA256 + "0", false},
      {"", false},
      {std::string(settings::UNSET_RELEASE_SHA256), false},
  };
  for (const auto& c : cases) {
    auto checked = verify_text("abc", c.expected);
    EXPECT_EQ(checked.has_value(), c.matches) << c.expected;
    if (!checked) {
      // std::get throws if the error holds another alternative, which fails the test. The wanted
      // digest comes back exactly as it was passed in, even when cut short, while the other one is
      // the digest computed from the bytes.
      const auto& mismatch = std::get<SetupError::Mismatch>(checked.error().value);
      EXPECT_EQ(mismatch.wanted, c.expected);
      EXPECT_EQ(mismatch.got, ABC_SHA256);
    }
  }
}

TEST(NodeSetup, TargetsByPlatform) {
  struct Case {
    Platform platform;
    // nullopt marks a platform without a published file. System and processor count together:
    // x86_64 is found on linux but not on freebsd, and aarch64 on macos but not on linux.
    std::optional<std::string_view> asset;
  } cases[] = {
      {{"macos", "aarch64"}, "aarch64-apple-darwin"},
      {{"macos", "x86_64"}, "x86_64-apple-darwin"},
      {{"linux", "x86_64"}, "x86_64-unknown-linux-gnu"},
      {{"windows", "x86_64"}, "x86_64-pc-windows-gnu.exe"},
      {{"linux", "aarch64"}, std::nullopt},
      {{"windows", "aarch64"}, std::nullopt},
      {{"freebsd", "x86_64"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = target_for(c.platform);
    // Ends the test when just one side has a value, so *c.asset below is dereferenced only when it
    // is set.
    ASSERT_EQ(target.has_value(), c.asset.has_value()) << c.platform.os << " " << c.platform.arch;
    if (target) {
      EXPECT_EQ(target->asset, *c.asset);
    }
  }
  // Compares two lookups instead of naming a target, so it holds on any build machine, including
  // one where both are nullopt.
  EXPECT_EQ(current_target(), target_for(build_platform()));
}

TEST(NodeSetup, DownloadLocationOfTheLinuxFile) {
  const Target linux_row = *target_for({"linux", "x86_64"});
  // The location is the base, a folder named "v" plus the version, then a file name made of the
  // program, the version without "v", and the target's asset.
  EXPECT_EQ(download_url("https://example.org/releases", linux_row),
            "https://example.org/releases/v0.17.2/bitnames-0.17.2-x86_64-unknown-linux-gnu");
  // Spaces around the base and its final slash are dropped; otherwise the result would hold a
  // blank or a double slash before "v0.17.2".
  EXPECT_EQ(download_url(" https://example.org/releases/ ", linux_row),
            "https://example.org/releases/v0.17.2/bitnames-0.17.2-x86_64-unknown-linux-gnu");
}

TEST(NodeSetup, InstalledFindsOnlyARegularFile) {
  TempDir data;
  const fs::path path = install_path(data.path());
  EXPECT_EQ(path, data.path() / "node" / "bitnames");
  EXPECT_EQ(installed(data.path()), std::nullopt);  // missing

  // Makes a folder where the program belongs, and with it the parent "node" that the next steps
  // write into. fs::remove can delete it again because it is empty.
  fs::create_directories(path);
  EXPECT_EQ(installed(data.path()), std::nullopt);  // a folder
  fs::remove(path);

  vorn::app::testing::write_file(data.path() / "node" / "real", "program");
  fs::create_symlink(data.path() / "node" / "real", path);
  EXPECT_EQ(installed(data.path()), path);  // a link to a file
  // Removes the link, not the file it points to. Without this the write below would go through the
  // link, and the last check would see a link again instead of a regular file.
  fs::remove(path);

  vorn::app::testing::write_file(path, "program");
  EXPECT_EQ(installed(data.path()), path);
}

TEST(NodeSetup, ErrorsAsCommandErrors) {
  struct Case {
    SetupError error;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {{SetupError::Unsupported{"linux", "riscv64"}}, ErrorKind::unsupported,
       "there is no published BitNames node for riscv64 on linux"},
      {{SetupError::NotConfigured{"x86_64-unknown-linux-gnu"}}, ErrorKind::config,
       "this build of Vorn has no BitNames node release configured: set the release's download location "
       "(\"base_url\") and the SHA-256 digest of its x86_64-unknown-linux-gnu file (\"sha256\") in the "
       "\"node_release\" section of settings.json in Vorn's configuration folder"},
      {{SetupError::Download{"HTTP status 404 from http://x/"}}, ErrorKind::unreachable,
       "could not download the node: HTTP status 404 from http://x/"},
      {{SetupError::Mismatch{"AB", "cd"}}, ErrorKind::damaged_file,
       "the downloaded file is not the build Vorn expects (wanted AB, got cd). Nothing was installed."},
      {{SetupError::Write{vorn::util::FileError{"cannot write n/bitnames.part: No space left on device", {}}}},
       ErrorKind::file_io, "could not write the node to disk: cannot write n/bitnames.part: No space left on device"},
  };
  // The texts inside an error are passed on unchanged: "AB" and "cd" keep their case in the
  // message, and the file error's own text follows the prefix. None of these errors carries extra
  // data.
  for (const auto& c : cases) {
    const CommandError converted = to_command_error(c.error);
    EXPECT_EQ(converted.kind, c.kind) << c.message;
    EXPECT_EQ(converted.message, c.message);
    EXPECT_FALSE(converted.data.has_value());
  }
}

// ---- installing ------------------------------------------------------------------------

TEST_F(InstallTest, InstallsTheVerifiedProgram) {
  ScriptedHttpServer server;
  serve_fake_node(server);
  Reports reports;
  auto path = install(data_.path(), release_at(server), reports.callback());
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, install_path(data_.path()));
  EXPECT_EQ(installed(data_.path()), *path);
  EXPECT_EQ(read_whole(*path), fake_node_bytes());
  // Read and execute for everyone, write for the owner: without the execute bits the program could
  // not be started.
  EXPECT_EQ(permission_bits(*path), 0755u);
  EXPECT_FALSE(fs::exists(part()));

  const auto requests = server.requests();
  // One GET is the whole exchange; a separate request for the size, or a retry, would show up
  // here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, release_path(*current_target()));

  const std::uint64_t size = fake_node_bytes().size();
  ASSERT_FALSE(reports.calls.empty());
  // The last report has to reach the full size, with received equal to the announced total.
  EXPECT_EQ(reports.calls.back(), std::make_pair(size, std::optional<std::uint64_t>(size)));
  // Counts must rise strictly, so a repeated final report fails too. With a single report the loop
  // has nothing to compare.
  for (std::size_t i = 1; i < reports.calls.size(); ++i) EXPECT_GT(reports.calls[i].first, reports.calls[i - 1].first);
}

TEST_F(InstallTest, WithoutAnnouncedLengthEveryCountArrivesWithoutTotal) {
  ScriptedHttpServer server;
  // A chunked reply has no Content-Length, so the size is unknown until the body ends and no
  // report can name a total.
  serve_fake_node(server, /*chunked=*/true);
  Reports reports;
  auto path = install(data_.path(), release_at(server), reports.callback());
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(read_whole(*path), fake_node_bytes());
  // More than one report is required so that the loop also covers counts taken in the middle of
  // the download.
  ASSERT_GT(reports.calls.size(), 1u);
  for (const auto& [received, total] : reports.calls) EXPECT_EQ(total, std::nullopt);
  EXPECT_EQ(reports.calls.back().first, fake_node_bytes().size());
}

TEST_F(InstallTest, AnUpperCaseDigestMatches) {
  ScriptedHttpServer server;
  serve_fake_node(server);
  auto release = release_at(server);
  // A reference into the settings' own map, so the loop below changes the digest that install()
  // will read.
  auto& digest = release.sha256[std::string(current_target()->asset)];
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = install(data_.path(), release, {});
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(read_whole(*path), fake_node_bytes());
}

TEST_F(InstallTest, AReplacedProgramKeepsNoTemporaryFile) {
  fs::create_directories(node_dir());
  // A program already in place must not cut the install short: its contents have to be replaced by
  // the served bytes.
  vorn::app::testing::write_file(install_path(data_.path()), "older build");
  ScriptedHttpServer server;
  serve_fake_node(server);
  ASSERT_TRUE(install(data_.path(), release_at(server), {}));
  EXPECT_EQ(read_whole(install_path(data_.path())), fake_node_bytes());
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(InstallTest, FailuresInstallNothing) {
  // Created outside the loop, unlike the plain server, so that its request list can be checked
  // once all cases have run.
  ScriptedHttpServer https(ScriptedHttpServer::Transport::SelfSignedTls);
  const std::string body(4096, 'x');
  const std::string body_digest = sha256_hex(vorn::util::as_bytes(body));

  struct Case {
    std::string name;
    // Runs before install() and may queue replies, change the release and adjust the options. The
    // lambdas capture locals of this test by reference, so those must outlive the loop.
    std::function<void(ScriptedHttpServer& server, settings::NodeReleaseSettings& release, InstallOptions& options)> setup;
    ErrorKind kind;
    std::string message_start;  // the whole message when `exact`
    bool exact = false;
    // Requests expected at the case's plain HTTP server. It is 0 where the install is refused
    // before any download, or goes to the TLS server instead.
    std::size_t requests = 1;
  };
  const std::string asset(current_target()->asset);
  const std::string served_digest = sha256_hex(vorn::util::as_bytes(fake_node_bytes()));
  std::vector<Case> cases = {
      {"404",
       [](ScriptedHttpServer& server, auto&, auto&) { server.enqueue(HttpReply::json("{}", 404)); },
       ErrorKind::unreachable, "could not download the node: HTTP status 404 from http://127.0.0.1:"},
      {"500 with an empty body",
       [](ScriptedHttpServer& server, auto&, auto&) { server.enqueue(HttpReply::json("", 500)); },
       ErrorKind::unreachable, "could not download the node: HTTP status 500 from "},
      {"digest mismatch",
       [&](ScriptedHttpServer& server, settings::NodeReleaseSettings& release, auto&) {
         // The download itself succeeds; only the expected digest is swapped, so the message has
         // to name both digests.
         serve_fake_node(server);
         release.sha256[asset] = ABC_SHA256;
       },
       ErrorKind::damaged_file,
       "the downloaded file is not the build Vorn expects (wanted " + ABC_SHA256 + ", got " + served_digest +
           "). Nothing was installed.",
       true},
      {"the unset digest",
       [&](ScriptedHttpServer& server, settings::NodeReleaseSettings& release, auto&) {
         serve_fake_node(server);
         release.sha256[asset] = std::string(settings::UNSET_RELEASE_SHA256);
       },
       ErrorKind::config, "this build of Vorn has no BitNames node release configured: ", false, 0},
      {"announced length over the cap",
       [&](ScriptedHttpServer& server, settings::NodeReleaseSettings& release, InstallOptions& options) {
         // The length of 4096 is announced against a cap of 4095. The digest is the right one,
         // which leaves the size as the sole reason to refuse.
         server.enqueue(HttpReply::json(body));
         release.sha256[asset] = body_digest;
         options.limits.max_bytes = body.size() - 1;
       },
       ErrorKind::unreachable, "could not download the node: the download is larger than expected", true},
      {"streamed body over the cap",
       [&](ScriptedHttpServer& server, settings::NodeReleaseSettings& release, InstallOptions& options) {
         // With no announced length the cap has to be applied to the bytes as they arrive. Seven
         // chunks of 512 make 3584, still under 4095; the eighth brings 4096 and goes over.
         HttpReply reply = HttpReply::json(body);
         reply.chunked = true;
         reply.chunk_size = 512;
         server.enqueue(reply);
         release.sha256[asset] = body_digest;
         options.limits.max_bytes = body.size() - 1;
       },
       ErrorKind::unreachable, "could not download the node: the download is larger than expected", true},
      {"redirect to http",
       [&](ScriptedHttpServer& server, settings::NodeReleaseSettings&, auto&) {
         HttpReply redirect = HttpReply::json("", 302);
         redirect.headers.emplace_back("Location", server.url() + "elsewhere");
         server.enqueue(redirect);
         // Queued so that a client which did follow the redirect would get an answer and be
         // noticed as a second request; the case expects one.
         server.enqueue(HttpReply::json(body));
       },
       ErrorKind::unreachable, "could not download the node: "},
      {"stalled body",
       [&](ScriptedHttpServer& server, settings::NodeReleaseSettings& release, InstallOptions& options) {
         HttpReply reply = HttpReply::json(body);
         reply.stall_after = 100;
         server.enqueue(reply);
         release.sha256[asset] = body_digest;
         // The body is set to stall after 100 of its 4096 bytes. The limit of one second lets the
         // install give up quickly instead of holding up the test.
         options.limits.low_speed_time = std::chrono::seconds(1);
       },
       ErrorKind::unreachable, "could not download the node: "},
      {"self-signed https",
       [&](ScriptedHttpServer&, settings::NodeReleaseSettings& release, auto&) {
         // The program and its digest are both right here, so a client that accepted the
         // self-signed certificate would install it and fail the case.
         serve_fake_node(https);
         release.base_url = https.url();
         release.sha256[asset] = served_digest;
       },
       ErrorKind::unreachable, "could not download the node: ", false, 0},
      {"unknown platform",
       [](ScriptedHttpServer& server, auto&, InstallOptions& options) {
         serve_fake_node(server);
         options.platform = {"plan9", "mips"};
       },
       ErrorKind::unsupported, "there is no published BitNames node for mips on plan9", true, 0},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // A new server and data folder for each case keep unused replies, request counts and files
    // from reaching the next one.
    ScriptedHttpServer server;
    settings::NodeReleaseSettings release = release_at(server);
    InstallOptions options;
    c.setup(server, release, options);
    auto result = install(data.path(), release, {}, options);
    ASSERT_FALSE(result);
    const CommandError error = to_command_error(result.error());
    EXPECT_EQ(error.kind, c.kind);
    if (c.exact) {
      EXPECT_EQ(error.message, c.message_start);
    } else {
      EXPECT_TRUE(error.message.starts_with(c.message_start)) << error.message;
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    // The check is on the whole "node" folder, so a failed install may leave neither a partial
    // file nor an empty folder.
    EXPECT_FALSE(fs::exists(data.path() / "node")) << "something was written";
  }
  // The TLS server saw no request: the handshake was refused first.
  EXPECT_TRUE(https.requests().empty());
}

TEST_F(InstallTest, WithoutADigestNothingIsFetched) {
  const std::string asset(current_target()->asset);
  vorn::app::testing::ListeningPort port;
  ASSERT_NE(port.port(), 0);
  struct Case {
    std::string name;
    std::optional<std::string> base_url;  // none: the default location
    std::optional<std::string> digest;    // none: the file leaves it out
  };
  const std::vector<Case> cases = {
      {"the defaults", std::nullopt, std::nullopt},
      {"a location but no digest", port.url(), std::nullopt},
      {"the unset digest", port.url(), std::string(settings::UNSET_RELEASE_SHA256)},
      {"a blank digest", port.url(), std::string(" ")},
      {"zeros of another length", port.url(), std::string("0000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    settings::NodeReleaseSettings release;
    if (c.base_url) release.base_url = *c.base_url;
    if (c.digest) release.sha256[asset] = *c.digest;
    // The settings themselves report these digests as not configured, and install() must agree by
    // failing with NotConfigured before it contacts the port or writes anything.
    EXPECT_EQ(release.configured_sha256(asset), std::nullopt);
    Reports reports;
    auto result = install(data.path(), release, reports.callback());
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<SetupError::NotConfigured>()) << result.error().display();
    EXPECT_EQ(std::get<SetupError::NotConfigured>(result.error().value).asset, asset);
    EXPECT_EQ(to_command_error(result.error()).kind, ErrorKind::config);
    EXPECT_TRUE(reports.calls.empty());
    EXPECT_FALSE(port.connected()) << "the install went to the network";
    EXPECT_FALSE(fs::exists(data.path() / "node")) << "something was written";
  }
  // The same port does see an install that has a digest to check against.
  settings::NodeReleaseSettings release;
  // Shows that connected() does turn true once a digest is set, which gives the negative checks in
  // the loop their meaning.
  release.base_url = port.url();
  release.sha256[asset] = ABC_SHA256;
  EXPECT_EQ(release.configured_sha256(asset), ABC_SHA256);
  InstallOptions options;
  options.limits.low_speed_time = std::chrono::seconds(1);
  // Runs on a thread of its own because install() blocks until its low-speed limit ends it, while
  // this thread watches for the connection. The captured locals stay valid, as pending.get() waits
  // for the result.
  auto pending = std::async(std::launch::async, [&] { return install(data_.path(), release, {}, options); });
  EXPECT_TRUE(vorn::testing::eventually([&] { return port.connected(); }));
  const auto refused = pending.get();
  ASSERT_FALSE(refused);
  // The failure is a download error, not a mismatch: the install ends before there is a complete
  // file to compare with the digest.
  EXPECT_TRUE(refused.error().is<SetupError::Download>()) << refused.error().display();
}

TEST_F(InstallTest, TwoInstallsAtOnceLeaveOneGoodProgram) {
  ScriptedHttpServer server;
  serve_fake_node(server);
  const auto release = release_at(server);
  // Start gate: both threads spin on it until it is set, which makes it likely that the two
  // installs overlap.
  std::atomic<bool> go{false};
  const auto one = [&] {
    while (!go) std::this_thread::yield();
    // Both calls use the same data folder, and so the same final path. Neither may fail or leave a
    // mixed file because of the other.
    return install(data_.path(), release, {});
  };
  auto first = std::async(std::launch::async, one);
  auto second = std::async(std::launch::async, one);
  go = true;
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(read_whole(install_path(data_.path())), fake_node_bytes());
  EXPECT_EQ(permission_bits(install_path(data_.path())), 0755u);
  EXPECT_FALSE(fs::exists(part()));
  // Each install downloads for itself; the second does not take over the first one's result.
  EXPECT_EQ(server.requests().size(), 2u);
}
