// The texts of the desktop shell that need no display: the page's requests and
// replies, event scripts, web addresses for the opener and dropped files.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/shell/app_scheme.hpp"
#include "app/shell/drop.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/single_instance.hpp"

#include <gio/gio.h>

namespace vorn::app::shell {
namespace {

// Each data root has an id of its own on the session bus, and every one of
// them is a valid bus name (whose elements may not start with a digit).
TEST(ApplicationId, IsTheBundleIdOrOneOfTheDataRootsOwn) {
  // No root and a blank root both mean the default folder, so the id is the bare bundle id with no
  // suffix.
  EXPECT_EQ(application_id_for(std::nullopt), "org.vorn.Vorn");
  EXPECT_EQ(application_id_for("   "), "org.vorn.Vorn");
  std::vector<std::string> ids;
  // The second and third roots differ by a leading space and must still get different ids, so the
  // text is not trimmed before the id is derived from it.
  for (const char* root : {"/home/a/vorn-alice", "/home/a/vorn-bob", " /home/a/vorn-bob", "/0"}) {
    const std::string id = application_id_for(std::string_view(root));
    EXPECT_TRUE(id.starts_with("org.vorn.Vorn.Dir_")) << id;
    // The prefix has 18 characters and the derived part 12, which makes 30. Because the last
    // element starts with "Dir_", it stays valid even if the derived part begins with a digit.
    EXPECT_EQ(id.size(), std::string("org.vorn.Vorn.Dir_").size() + 12) << id;
    EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
    // The same root must give the same id on a second call, or two launches on one folder would
    // not meet under one bus name.
    EXPECT_EQ(application_id_for(std::string_view(root)), id);
    ids.push_back(id);
  }
  // std::unique compares neighbours only, so the ids are sorted first. Getting end() back means it
  // found no duplicate.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(IpcRequest, ReadsCommandAndArguments) {
  // 18446744073709551615 is 2^64 - 1, which a double would round up to 2^64, so the number must
  // pass through as an integer. The expected text also has its keys sorted, "n" before "name".
  auto request = parse_ipc_request(R"({"cmd":"contact_block","args":{"name":"alice","n":18446744073709551615}})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->cmd, "contact_block");
  EXPECT_EQ(request->args_json, R"({"n":18446744073709551615,"name":"alice"})");

  request = parse_ipc_request(R"({"cmd":"lock_status"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->args_json, "{}");
  // The dispatcher judges an argument value that is not an object.
  request = parse_ipc_request(R"({"cmd":"x","args":[1]})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->args_json, "[1]");
}

TEST(IpcRequest, RefusesMalformedRequests) {
  // The texts are compared in full, positions included: column 16 is the closing quote of the
  // second "cmd" key. The last case is blank text one byte over the limit of 16 MiB, and it gets
  // the size error instead of the EOF one, so the size is judged before parsing.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unreadable request: EOF while parsing a value at line 1 column 0"},
      {R"({"args":{}})", "unreadable request: missing field `cmd`"},
      {R"({"cmd":5})", "unreadable request: invalid type: integer `5`, expected a string"},
      {R"({"cmd":"a","cmd":"b"})", "unreadable request: duplicate field `cmd` at line 1 column 16"},
      {R"(["lock_status"])", "unreadable request: invalid type: sequence, expected struct Request"},
      {std::string(MAX_REQUEST_BYTES + 1, ' '), "the request is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    const auto request = parse_ipc_request(c.text);
    // The oversized case is over 16 MiB long, so a failure message shows just the first 40
    // characters.
    ASSERT_FALSE(request) << c.text.substr(0, 40);
    EXPECT_EQ(request.error(), c.error) << c.text.substr(0, 40);
  }
}

TEST(IpcReply, WrapsEachOutcome) {
  using Outcome = Reply::Outcome;
  // Resolved and rejected replies carry JSON text, which goes into the envelope as it stands.
  // Quoting it would hand the page a string instead of an object.
  EXPECT_EQ(reply_text({Outcome::resolved, R"({"state":"off","after_minutes":null})"}),
            R"({"ok":{"state":"off","after_minutes":null}})");
  EXPECT_EQ(reply_text({Outcome::rejected, R"({"kind":"blocked","message":"m"})"}),
            R"({"err":{"kind":"blocked","message":"m"}})");
  // These two outcomes carry plain text, so it is quoted and escaped as a JSON string.
  EXPECT_EQ(reply_text({Outcome::not_found, "Command nope not found"}), R"({"err":"Command nope not found"})");
  EXPECT_EQ(reply_text({Outcome::invalid_args, "invalid args `name` for command `x`: \"quoted\""}),
            R"({"err":"invalid args `name` for command `x`: \"quoted\""})");
  EXPECT_EQ(reply_error(CommandError(ErrorKind::unsupported, "no")), R"({"err":{"kind":"unsupported","message":"no"}})");
}

TEST(IpcEvent, ScriptQuotesNameAndPayloadAsStringLiterals) {
  // The payload is JSON text and is quoted once more, so the page's handler receives a string that
  // it still has to parse. The && guard makes the script do nothing while no handler is defined.
  EXPECT_EQ(event_script("chat-message", "\"alice\""),
            R"(window.__vornEvent&&window.__vornEvent("chat-message","\"alice\"");)");
  // Line separators, quotes and script-closing text cannot break out.
  EXPECT_EQ(event_script("x", "\"</script>\u2028'\""),
            R"(window.__vornEvent&&window.__vornEvent("x","\"</script>\u2028'\"");)");
}

TEST(AppScheme, OnlyTheAppOriginCounts) {
  for (const char* uri : {"vorn://app/", "vorn://app/index.html", "vorn://app/assets/x.js?v=1#top", "VORN://app/"}) {
    EXPECT_TRUE(is_app_uri(uri)) << uri;
  }
  // Near misses of the origin: a longer host, "app" as a path, a port, a user name, and the scheme
  // without its slashes.
  for (const char* uri : {"vorn://APP/", "vorn://app.evil/", "vorn://evil/app/", "vorn://app:1/", "vorn://u@app/",
                          "http://app/", "https://127.0.0.1/", "file:///etc/passwd", "about:blank",
                          "data:text/html,x", "vorn:app", ""}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
}

TEST(Opener, OpensOnlyHttpAndHttpsAddresses) {
  const struct {
    const char* url;
    const char* opened;
  } accepted[] = {
      {"https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
      {"HTTP://Example.org", "http://Example.org"},
      {"  https://example.org/\n", "https://example.org/"},
      {"http://127.0.0.1:6002/", "http://127.0.0.1:6002/"},
  };
  // The scheme comes back in lower case and outer whitespace is gone, while the host keeps its
  // letters and no final slash is added.
  for (const auto& c : accepted) {
    const auto url = checked_web_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(*url, c.opened);
  }
  // An http or https scheme is not enough: the two slashes and a host are needed too, and a space
  // or tab inside the address refuses it.
  for (const char* url : {"file:///home/a/.bashrc", "javascript:alert(1)", "vorn://app/", "mailto:a@b.c",
                          "ftp://example.org/", "https:example.org", "https://", "example.org", "/etc/passwd",
                          "https://exa mple.org/", "https://example.org/a\tb", "data:text/html,<b>x</b>", ""}) {
    EXPECT_FALSE(checked_web_url(url)) << url;
  }
  EXPECT_EQ(checked_web_url("smb://server/share").error(), "only http and https addresses are opened");
}

TEST(Drop, TakesLocalPathsFromTheUriList) {
  const std::vector<std::string> uris = {
      "file:///home/ada/report%20final.pdf", "file://localhost/tmp/a.txt", "file://otherhost/tmp/b.txt",
      "https://example.org/c.txt",           "file:///tmp/%FF.bin",        "not a uri",
      "file:///tmp/caf%C3%A9",
  };
  // Seven entries give three paths, in list order. Escapes are decoded and "localhost" counts as
  // this machine. Another host, another scheme and text that is no URI are skipped, as is %FF, a
  // byte that never occurs in UTF-8.
  EXPECT_EQ(paths_from_uris(uris),
            (std::vector<std::string>{"/home/ada/report final.pdf", "/tmp/a.txt", "/tmp/café"}));
}

}  // namespace
}  // namespace vorn::app::shell
