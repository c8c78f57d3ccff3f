/*
 * Pins how Settings goes to and from its JSON file and what the rest of the program derives from
 * it. The text form is checked through to_file_text and parse, then load and save are run on real
 * files in a temporary folder, and last come the values computed from single sections, such as
 * timeouts, host and port, hub lists and the node client configuration. Reading is lenient about
 * missing and unknown keys but refuses the whole file for one wrong value, and load answers such a
 * refusal with defaults and a renamed file. Each test builds its own settings or folder, so they
 * can run in any order.
 */
#include "app/state/settings.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/temp_files.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"

namespace fs = std::filesystem;
using namespace vorn::app::settings;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;

namespace {

// Compared character for character with the written text, so the key order, the two-space indent
// and the missing newline after the last brace are all part of the expectation. A changed default
// or a new key has to be entered here as well.
const std::string DEFAULT_FILE = R"({
  "node": {
    "url": "http://127.0.0.1:6002",
    "mainchain_url": "http://127.0.0.1:50051",
    "auth_kind": "none",
    "username": "",
    "timeout_secs": 10
  },
  "profiles": {
    "resolver_url": null,
    "allow_private": false
  },
  "chat": {
    "hubs": [],
    "use_mailbox": true
  },
  "lock": {
    "after_minutes": 0
  },
  "network": {
    "network": "signet",
    "magic": "766f726e",
    "mainchain_grpc": "mainchain.signet.vorn.org:50051",
    "peers": [
      "192.0.2.10:4002"
    ],
    "rpc_port": 6012,
    "net_port": 4012,
    "zmq_port": 28012
  },
  "own_hub": {
    "bind": "0.0.0.0",
    "port": 7777,
    "mailbox": true,
    "retention_days": 14,
    "public_addr": "",
    "hub_name": null
  },
  "node_release": {
    "base_url": "https://releases.bitnames.invalid",
    "sha256": {
      "aarch64-apple-darwin": "0000000000000000000000000000000000000000000000000000000000000000",
      "x86_64-apple-darwin": "0000000000000000000000000000000000000000000000000000000000000000",
      "x86_64-unknown-linux-gnu": "0000000000000000000000000000000000000000000000000000000000000000",
      "x86_64-pc-windows-gnu.exe": "0000000000000000000000000000000000000000000000000000000000000000"
    }
  }
})";

// Sets every section away from its defaults, so that a field forgotten by the writer or the reader
// comes back as its default and breaks the equality in EveryFieldSurvivesSaveAndLoad. A field
// added to Settings should be changed here too, otherwise its loss goes unnoticed. Of the release
// digests just one is changed.
Settings changed_everywhere() {
  Settings s;
  // The outer spaces must survive storage. They are ignored only when client_config builds the
  // endpoint.
  s.node.url = " https://node.example:8443/rpc ";
  s.node.mainchain_url = "http://10.0.0.2:50051";
  s.node.auth_kind = AuthKind::Bearer;
  // Covers a letter outside ASCII, a quote, a backslash, a tab and a control byte, which the
  // writer treats in different ways.
  s.node.username = "ålice \"q\"\\ \t\x01";
  // The largest 64-bit value would be damaged by a detour through a double or a signed integer.
  s.node.timeout_secs = UINT64_MAX;
  s.profiles.resolver_url = "https://resolver.example";
  s.profiles.allow_private = true;
  // Blank and repeated entries are stored as they are; hubs_for and own_hubs filter on use, not on
  // load.
  s.chat.hubs = {"https://hub.one", "", "  ", "https://hub.one"};
  s.chat.use_mailbox = false;
  s.lock.after_minutes = 15;
  s.network.network = "regtest";
  // Storage checks the type of a value, not its sense: this text, the port 0 below and an empty
  // peer list all have to load again.
  s.network.magic = "not hex at all";
  s.network.mainchain_grpc = "[::1]:0";
  s.network.peers = {};
  s.network.rpc_port = 0;
  s.network.net_port = 65535;
  s.network.zmq_port = 1;
  s.own_hub.bind = "127.0.0.1";
  s.own_hub.port = 9;
  s.own_hub.mailbox = false;
  s.own_hub.retention_days = 0;
  s.own_hub.public_addr = "203.0.113.7:7777";
  s.own_hub.hub_name = "名前のハブ";
  s.node_release.base_url = "http://127.0.0.1:8/releases";
  s.node_release.sha256["x86_64-unknown-linux-gnu"] = std::string(64, 'A');
  return s;
}

}  // namespace

TEST(SettingsFile, DefaultsAreWrittenWithEveryKeyInOrder) {
  // Writing and reading are checked apart, because a mistake made the same way in both directions
  // would still pass a round trip.
  EXPECT_EQ(Settings{}.to_file_text(), DEFAULT_FILE);
  auto back = Settings::parse(DEFAULT_FILE);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, Settings{});
}

TEST(SettingsFile, EveryFieldSurvivesSaveAndLoad) {
  TempDir dir;
  // Neither config nor nested exists yet, so save has to create the folders before it can write.
  const auto path = dir.path() / "config" / "nested" / "settings.json";
  const Settings original = changed_everywhere();
  ASSERT_TRUE(original.save(path));
  // No file under the temporary name may stay beside the settings after a successful save.
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "nested" / "settings.tmp"));

  const std::string text = read_whole(path);
  // Quote, backslash and tab get short escapes, the control byte becomes a four-digit escape, and
  // the non-ASCII letter stays plain UTF-8. The raw literal holds the backslashes just as they
  // stand in the file.
  EXPECT_NE(text.find(R"("username": "ålice \"q\"\\ \t\u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("hub_name": "名前のハブ")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("timeout_secs": 18446744073709551615)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"peers\": [],"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');

  EXPECT_EQ(Settings::load(path), original);
  // A refused file would have been renamed to this path, so its absence shows that load accepted
  // the text.
  EXPECT_FALSE(fs::exists(corrupt_path(path)));
}

TEST(SettingsFile, SectionsWriteCompactlyInTheirKeyOrder) {
  // The order is that of the struct, not of the alphabet: a sorting JSON object would put
  // allow_private before resolver_url and auth_kind before url.
  EXPECT_EQ(vorn::util::json::dump_compact(ChatSettings{}.to_json()), R"({"hubs":[],"use_mailbox":true})");
  EXPECT_EQ(vorn::util::json::dump_compact(ProfileSettings{}.to_json()),
            R"({"resolver_url":null,"allow_private":false})");
  EXPECT_EQ(vorn::util::json::dump_compact(NodeSettings{}.to_json()),
            R"({"url":"http://127.0.0.1:6002","mainchain_url":"http://127.0.0.1:50051",)"
            R"("auth_kind":"none","username":"","timeout_secs":10})");
}

// Files that read, and what they give.
TEST(SettingsFile, LenientPerKey) {
  struct Case {
    const char* name;
    const char* text;
    Settings expected;
  };
  // The expected values start from the defaults and change only what the text names, so the
  // comparison also proves that all other keys kept their defaults.
  Settings only_url;
  only_url.node.url = "http://node:1";
  Settings basic;
  basic.node.auth_kind = AuthKind::Basic;
  basic.node.username = "u";
  Settings named_hub;
  named_hub.own_hub.hub_name = "mine";
  Settings release;
  release.node_release.base_url = "https://mirror.example/bitnames";
  // The text gives one of the four known digests. The other three keep their defaults and the
  // unknown riscv entry is skipped without an error.
  release.node_release.sha256["aarch64-apple-darwin"] = std::string(64, 'f');
  const std::vector<Case> cases = {
      {"empty object", "{}", Settings{}},
      {"node release, one digest and an unknown asset",
       R"({"node_release":{"base_url":"https://mirror.example/bitnames",)"
       R"("sha256":{"aarch64-apple-darwin":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","riscv":"1"}}})",
       release},
      {"empty node release", R"({"node_release":{"sha256":{}}})", Settings{}},
      {"white space around", " \t\r\n{}\n ", Settings{}},
      {"only a node url", R"({"node":{"url":"http://node:1"}})", only_url},
      {"extra key in a section", R"({"node":{"url":"http://node:1","colour":[1,{"a":null}]}})", only_url},
      {"unknown section", R"({"theme":{"dark":true},"node":{"url":"http://node:1"},"x":null})", only_url},
      {"empty sections", R"({"node":{},"profiles":{},"chat":{},"lock":{},"network":{},"own_hub":{}})",
       Settings{}},
      {"hub_name null", R"({"own_hub":{"hub_name":null}})", Settings{}},
      {"resolver_url null", R"({"profiles":{"resolver_url":null}})", Settings{}},
      {"hub_name set", R"({"own_hub":{"hub_name":"mine"}})", named_hub},
      {"basic auth", R"({"node":{"auth_kind":"basic","username":"u"}})", basic},
  };
  for (const auto& c : cases) {
    auto parsed = Settings::parse(c.text);
    // The fatal check comes first because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

// Files that make the whole file invalid, and the reading error's text.
TEST(SettingsFile, StrictPerFile) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // exact text, or nullptr where only the parser's wording applies
  };
  // A wrong JSON kind gives "invalid type", a number outside the range gives "invalid value":
  // 70000 is an integer but exceeds the 65535 of a u16. There is no rounding or conversion, so
  // 10.0 and "10" are both refused for timeout_secs. Null passes only for the optional
  // resolver_url and hub_name, as LenientPerKey shows. Duplicate keys are refused even inside a
  // member that would otherwise be skipped.
  const std::vector<Case> cases = {
      {"empty file", "", nullptr},
      {"null", "null", "invalid type: null, expected struct Settings"},
      {"number", "5", "invalid type: integer `5`, expected struct Settings"},
      {"string", R"("x")", R"(invalid type: string "x", expected struct Settings)"},
      {"array", "[]", "invalid type: sequence, expected struct Settings"},
      {"node not an object", R"({"node":5})", "invalid type: integer `5`, expected struct NodeSettings"},
      {"profiles not an object", R"({"profiles":[]})",
       "invalid type: sequence, expected struct ProfileSettings"},
      {"chat not an object", R"({"chat":true})", "invalid type: boolean `true`, expected struct ChatSettings"},
      {"lock not an object", R"({"lock":null})", "invalid type: null, expected struct LockSettings"},
      {"network not an object", R"({"network":"signet"})",
       R"(invalid type: string "signet", expected struct NetworkSettings)"},
      {"own_hub not an object", R"({"own_hub":1.5})",
       "invalid type: floating point `1.5`, expected struct OwnHubSettings"},
      {"auth_kind capitalised", R"({"node":{"auth_kind":"None"}})",
       "unknown variant `None`, expected one of `none`, `basic`, `bearer`"},
      {"auth_kind not a string", R"({"node":{"auth_kind":1}})",
       "invalid type: integer `1`, expected variant identifier"},
      {"timeout as a float", R"({"node":{"timeout_secs":10.0}})",
       "invalid type: floating point `10.0`, expected u64"},
      {"timeout as a string", R"({"node":{"timeout_secs":"10"}})", R"(invalid type: string "10", expected u64)"},
      {"port out of range", R"({"network":{"rpc_port":70000}})", "invalid value: integer `70000`, expected u16"},
      {"own hub port out of range", R"({"own_hub":{"port":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {"negative minutes", R"({"lock":{"after_minutes":-1}})", "invalid value: integer `-1`, expected u64"},
      {"username null", R"({"node":{"username":null}})", "invalid type: null, expected a string"},
      {"flag as a string", R"({"chat":{"use_mailbox":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {"flag null", R"({"profiles":{"allow_private":null}})", "invalid type: null, expected a boolean"},
      {"hub not a string", R"({"chat":{"hubs":["a",1]}})", "invalid type: integer `1`, expected a string"},
      {"hubs not a list", R"({"chat":{"hubs":"a"}})", R"(invalid type: string "a", expected a sequence)"},
      {"hub_name a number", R"({"own_hub":{"hub_name":7}})", "invalid type: integer `7`, expected a string"},
      {"node release not an object", R"({"node_release":[]})",
       "invalid type: sequence, expected struct NodeReleaseSettings"},
      {"release digests not an object", R"({"node_release":{"sha256":"00"}})",
       R"(invalid type: string "00", expected struct ReleaseDigests)"},
      {"release digest not a string", R"({"node_release":{"sha256":{"x86_64-apple-darwin":0}}})",
       "invalid type: integer `0`, expected a string"},
      {"release base null", R"({"node_release":{"base_url":null}})", "invalid type: null, expected a string"},
      {"duplicate key in a section", R"({"node":{"url":"a","url":"b"}})", nullptr},
      {"duplicate section", R"({"lock":{},"lock":{}})", nullptr},
      {"duplicate key in a skipped member", R"({"extra":{"a":1,"a":2}})", nullptr},
      {"second object after the first", "{}{}", nullptr},
      {"text after the object", "{} x", nullptr},
      {"bad JSON", R"({"node":)", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = Settings::parse(c.text);
    ASSERT_FALSE(parsed) << c.name;
    // Without an expected text the case checks only that the file is refused, which keeps the test
    // free of the JSON parser's own wording.
    if (c.error != nullptr) {
      EXPECT_EQ(parsed.error().message, c.error) << c.name;
    }
  }
  // A bad value in one section spoils the good ones too.
  auto spoilt = Settings::parse(R"({"node":{"url":"http://kept:1"},"lock":{"after_minutes":-1}})");
  EXPECT_FALSE(spoilt);
}

// A section read on its own through from_json keeps the rules of the whole file: the unknown key
// is skipped, the absent url takes its default, and -5 is still out of range for a port.
TEST(SettingsFile, SectionsReadByCommandsFollowTheFileRules) {
  auto node = NodeSettings::from_json(vorn::util::json::Json::parse(R"({"username":"u","later":1})"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->username, "u");
  EXPECT_EQ(node->url, NodeSettings{}.url);
  auto hub = OwnHubSettings::from_json(vorn::util::json::Json::parse(R"({"port":-5})"));
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().message, "invalid value: integer `-5`, expected u16");
}

TEST(SettingsLoad, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  EXPECT_EQ(Settings::load(path), Settings{});
  // An empty folder rules out a freshly written default file as well as a stray renamed one.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A file with missing keys is valid, so load must not rewrite it with the full set of defaults.
TEST(SettingsLoad, EmptyObjectStaysWhereItIs) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, "{}");
  EXPECT_EQ(Settings::load(path), Settings{});
  EXPECT_EQ(read_whole(path), "{}");
  EXPECT_FALSE(fs::exists(corrupt_path(path)));
}

TEST(SettingsLoad, InvalidFileIsMovedAsideReplacingAnOlderOne) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // The suffix is added after the whole file name, so the .json ending stays.
  EXPECT_EQ(corrupt_path(path), dir.path() / "settings.json.corrupt");

  // An empty file is not a JSON document. It counts as invalid, unlike a missing file, and is
  // moved although there is nothing in it.
  write_file(path, "");
  EXPECT_EQ(Settings::load(path), Settings{});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_whole(corrupt_path(path)), "");

  // The url here is good, yet load returns plain defaults because after_minutes is refused. The
  // moved file is then the only place where the url survives.
  const std::string second = R"({"node":{"url":"http://kept:1"},"lock":{"after_minutes":-1}})";
  write_file(path, second);
  EXPECT_EQ(Settings::load(path), Settings{});
  EXPECT_FALSE(fs::exists(path));
  // Only one renamed file is kept: the second takes the place of the first, so the rename has to
  // work over an existing target.
  EXPECT_EQ(read_whole(corrupt_path(path)), second);

  // The next start finds no file and takes the defaults silently.
  EXPECT_EQ(Settings::load(path), Settings{});
  // A load that finds no file must leave the renamed one alone, or the user's settings would be
  // lost on the second start.
  EXPECT_EQ(read_whole(corrupt_path(path)), second);
}

TEST(SettingsLoad, UnreadableFileGivesDefaultsAndStays) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // The path exists but cannot be read as a file. Only text that was read and refused is moved
  // aside; a failed read leaves everything in place, since the contents may be fine.
  fs::create_directory(path);  // a folder where the file should be
  EXPECT_EQ(Settings::load(path), Settings{});
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(corrupt_path(path)));
}

TEST(SettingsSave, ReplacesTheFileAndDropsUnknownKeys) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // Both unknown keys are readable but have no place in Settings, so they vanish at the save, not
  // at the load.
  write_file(path, R"({"node":{"url":"http://node:1","colour":"red"},"theme":{}})");
  Settings loaded = Settings::load(path);
  EXPECT_EQ(loaded.node.url, "http://node:1");
  ASSERT_TRUE(loaded.save(path));
  const std::string text = read_whole(path);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(Settings::load(path), loaded);
}

TEST(SettingsSave, FailureIsReportedAndTheOldFileKept) {
  TempDir dir;
  // A regular file stands where save needs a folder, so the failure does not depend on permissions
  // and also occurs for a privileged user.
  const auto blocker = dir.path() / "not-a-folder";
  write_file(blocker, "x");
  auto saved = Settings{}.save(blocker / "settings.json");
  ASSERT_FALSE(saved);
  // The message comes from a failed file operation and may differ between systems, so only its
  // presence is checked.
  EXPECT_FALSE(saved.error().message.empty());
  EXPECT_EQ(read_whole(blocker), "x");
}

// ---- values derived from the sections ---------------------------------------------------

TEST(SettingsDerived, NodeTimeoutIsClamped) {
  // The stored seconds are limited to 1 through 300, so 0 becomes 1 and 301 becomes 300. The limit
  // has to be applied before the value turns signed: UINT64_MAX would otherwise become -1 and end
  // up as 1 instead of 300.
  const std::vector<std::pair<std::uint64_t, long>> cases = {
      {0, 1}, {1, 1}, {10, 10}, {300, 300}, {301, 300}, {UINT64_MAX, 300}};
  for (const auto& [stored, used] : cases) {
    NodeSettings node;
    node.timeout_secs = stored;
    EXPECT_EQ(node.effective_timeout().count(), used) << stored;
  }
}

TEST(SettingsDerived, MainchainHostAndPort) {
  // The text is split at the last colon, so a:b:c:80 gives host a:b:c and port 80. A port that is
  // absent, malformed or above 65535 falls back to 50051 while the host part is kept. One plus
  // sign is accepted, two are not, and spaces are neither trimmed nor skipped. Port 0 and an empty
  // host pass through unchanged.
  const std::vector<std::pair<std::string, HostPort>> cases = {
      {"mainchain.example", {"mainchain.example", 50051}},
      {"host:", {"host", 50051}},
      {"host:65536", {"host", 50051}},
      {"host:-1", {"host", 50051}},
      {"host:9a", {"host", 50051}},
      {"host:+7", {"host", 7}},
      {"host:++7", {"host", 50051}},
      {"host:0", {"host", 0}},
      {"host:65535", {"host", 65535}},
      {":9000", {"", 9000}},
      {"a:b:c:80", {"a:b:c", 80}},
      {"[::1]:50052", {"[::1]", 50052}},
      {" host : 80", {" host ", 50051}},
      {"", {"", 50051}},
  };
  for (const auto& [text, expected] : cases) {
    NetworkSettings network;
    network.mainchain_grpc = text;
    EXPECT_EQ(network.mainchain_host_port(), expected) << '"' << text << '"';
  }
}

TEST(SettingsDerived, HubLists) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> configured;
    std::vector<std::string> expected;
  };
  // Given hubs come first and keep their own repeats; configured ones follow only if not yet in
  // the list, so {x, x} with {x, y, y, blank} gives {x, x, y}. Blank entries go from both lists,
  // including the ideographic space. Comparison is exact: a leading space or another case makes a
  // different hub.
  const std::vector<Case> cases = {
      {{"x", "x"}, {"x", "y", "y", " "}, {"x", "x", "y"}},
      {{" "}, {}, {}},
      {{"x"}, {" x"}, {"x", " x"}},
      {{}, {"b", "a", "\u3000"}, {"b", "a"}},
      {{"", "z"}, {"z", "Z"}, {"z", "Z"}},
  };
  for (const auto& c : cases) {
    ChatSettings chat;
    chat.hubs = c.configured;
    EXPECT_EQ(chat.hubs_for(c.given), c.expected);
  }
  ChatSettings chat;
  chat.hubs = {"a", "", "  ", "a"};
  // Unlike the configured part of hubs_for, own_hubs drops blanks but keeps repeats.
  EXPECT_EQ(chat.own_hubs(), (std::vector<std::string>{"a", "a"}));
}

TEST(SettingsDerived, ResolveOptions) {
  // A blank text counts as no resolver, and a no-break space is blank too. A text with content is
  // passed on with its outer spaces.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u00a0\t", std::nullopt},
      {" https://r.example ", " https://r.example "},
  };
  for (const auto& [stored, expected] : cases) {
    ProfileSettings profiles;
    profiles.resolver_url = stored;
    // Tied to the stored value merely so that both flag values occur. The blank cases show that
    // the flag is carried over even when no resolver is left.
    profiles.allow_private = stored.has_value();
    const auto options = profiles.resolve_options();
    EXPECT_EQ(options.resolver_url, expected);
    EXPECT_FALSE(options.for_others);
    EXPECT_EQ(options.timeout, std::chrono::seconds(6));
    EXPECT_EQ(options.allow_private, stored.has_value());
  }
}

TEST(SettingsDerived, NodeClientConfiguration) {
  struct Case {
    const char* name;
    AuthKind kind;
    std::string username;
    std::optional<std::string_view> secret;
    bitnames::Auth expected;
  };
  // The kind alone decides which parts are used: none ignores name and secret, bearer ignores the
  // name. A missing secret becomes an empty string instead of an error.
  const std::vector<Case> cases = {
      {"none drops the secret", AuthKind::None, "u", "s3cret", bitnames::auth::None{}},
      {"basic", AuthKind::Basic, "alice", "pw", bitnames::auth::Basic{"alice", "pw"}},
      {"basic without anything", AuthKind::Basic, "", std::nullopt, bitnames::auth::Basic{"", ""}},
      {"bearer", AuthKind::Bearer, "ignored", "tok", bitnames::auth::Bearer{"tok"}},
      {"bearer without a secret", AuthKind::Bearer, "", std::nullopt, bitnames::auth::Bearer{""}},
  };
  for (const auto& c : cases) {
    NodeSettings node;
    node.url = "  http://127.0.0.1:6002  ";
    node.auth_kind = c.kind;
    node.username = c.username;
    node.timeout_secs = 0;
    auto config = node.client_config(c.secret);
    ASSERT_TRUE(config) << c.name << ": " << config.error().display();
    // The stored 0 has passed through the same clamp as effective_timeout.
    EXPECT_EQ(config->timeout, std::chrono::seconds(1)) << c.name;
    // This is 64 * 1024 * 1024 bytes.
    EXPECT_EQ(config->max_body_bytes, 67'108'864u) << c.name;
    EXPECT_EQ(config->endpoint.host, "127.0.0.1") << c.name;
    // Must be fatal: the std::get calls below throw if the expected variant holds another
    // alternative.
    ASSERT_EQ(config->auth.index(), c.expected.index()) << c.name;
    if (const auto* basic = std::get_if<bitnames::auth::Basic>(&config->auth)) {
      const auto& want = std::get<bitnames::auth::Basic>(c.expected);
      EXPECT_EQ(basic->user, want.user) << c.name;
      EXPECT_EQ(basic->password, want.password) << c.name;
    }
    if (const auto* bearer = std::get_if<bitnames::auth::Bearer>(&config->auth)) {
      EXPECT_EQ(bearer->token, std::get<bitnames::auth::Bearer>(c.expected).token) << c.name;
    }
  }

  NodeSettings node;
  node.timeout_secs = 301;
  // The url is still the default here, which is valid, so the result is dereferenced without a
  // check.
  EXPECT_EQ(node.client_config(std::nullopt)->timeout, std::chrono::seconds(300));
  // A foreign scheme, a missing host, free text and an empty url all end in the same error kind.
  for (const char* url : {"ftp://127.0.0.1:6002", "http://", "not a url", ""}) {
    node.url = url;
    auto config = node.client_config(std::nullopt);
    ASSERT_FALSE(config) << url;
    EXPECT_TRUE(std::holds_alternative<bitnames::Error::InvalidEndpoint>(config.error().kind)) << url;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the detail after it open.
    EXPECT_EQ(config.error().display().rfind("invalid node endpoint: ", 0), 0u) << config.error().display();
  }
}
