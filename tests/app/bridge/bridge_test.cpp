// The browser bridge in this process, over real HTTP on 127.0.0.1, in front
// of an application with commands of the test's own.

#include "app/bridge/bridge_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/application.hpp"
#include "util/json.hpp"

namespace vorn::app::bridge {
namespace {

using util::json::Json;
using util::json::OrderedJson;

// Credential the test server is started with and the requests send back. The near misses below are
// built from it, such as the same text with one more character, so a refusal comes from that
// single difference.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

// `echo` hands its required `value` argument back unchanged, so a test can compare what it sent
// with what it got. `refuse` takes no arguments and fails with an error that carries data, which
// shows how a command's own rejection travels.
Registry test_commands() {
  Registry registry;
  registry.add(
      "echo", [](const CommandContext&, Json value) -> CommandResult<Json> { return value; }, arg<Json>("value"));
  registry.add("refuse", [](const CommandContext&) -> CommandResult<void> {
    return tl::unexpected(CommandError(ErrorKind::payment_required, "carol charges 500 sats",
                                       OrderedJson{{"price_sats", 500}}));
  });
  return registry;
}

// Each test gets its own application and server. The server runs on `thread_` while the test body
// plays the browser from the main thread.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::Options options;
    options.commands = test_commands;
    options.lifecycle = [] { return StateLifecycle{}; };
    app_ = Application::start(Folders{"/nonexistent/config", "/nonexistent/data"}, std::move(options));
    server_ = std::make_unique<BridgeServer>(*app_, TOKEN);
    // Port 0 lets the system pick a free port, and `bind` returns the one it got. Binding before
    // the thread starts means `port_` is set before any request is built from it.
    const auto port = server_->bind(0);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    thread_ = std::thread([this] { server_->run(); });
  }
  // The order matters: `stop` is what ends `run`, `join` waits until the thread no longer uses the
  // server, and the application goes last because the server was built on a reference to it.
  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
    app_.reset();
  }

  // A fresh client for each call, so no connection state carries over between requests. The read
  // timeout turns a server that stays silent into a failed request.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  // The result is false when no HTTP answer came back at all. That is why the tests assert it
  // before they look at a status or body.
  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers) const {
    return client().Post(path, headers, body, "application/json");
  }
  static httplib::Headers bearer(const std::string& token = TOKEN) { return {{"Authorization", "Bearer " + token}}; }

  // Declared before the server, so that member destruction, which runs in reverse, would also drop
  // the server first.
  std::unique_ptr<Application> app_;
  std::unique_ptr<BridgeServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(BridgeTest, RefusesCallsWithoutTheToken) {
  // In turn: no credential, a wrong token, the right token with a character appended, the right
  // token under another scheme, a wrong cookie value, and the right token under another cookie
  // name.
  const httplib::Headers refused[] = {
      {},
      bearer("wrong"),
      bearer(std::string(TOKEN) + "0"),
      {{"Authorization", std::string("Basic ") + TOKEN}},
      {{"Cookie", "vorn_bridge=nope"}},
      {{"Cookie", std::string("other=") + TOKEN}},
  };
  for (const auto& headers : refused) {
    auto res = post("/invoke/echo", R"({"value":1})", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(Json::parse(res->body)["kind"], "unauthorized");
  }
  // The event stream has the same gate. A refusal ends the response, so this `Get` returns instead
  // of waiting on an open stream.
  auto events = client().Get("/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST_F(BridgeTest, AnswersCommandsWithResultsRejectionsAndRefusals) {
  // 18446744073709551615 is the largest unsigned 64-bit integer and does not fit a double exactly,
  // so its return digit for digit shows that numbers are not rounded. The answer lists `a` before
  // `b` although they were sent the other way round.
  auto res = post("/invoke/echo", R"({"value":{"b":1,"a":[18446744073709551615,-1,1.5]}})", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({"a":[18446744073709551615,-1,1.5],"b":1})");

  // An empty body is accepted for a command without arguments. The 400 is the command's own
  // refusal, with its data, kind and message in the body.
  res = post("/invoke/refuse", "", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"data":{"price_sats":500},"kind":"payment_required","message":"carol charges 500 sats"})");

  // An unknown command is a 404 whose body is a JSON string, not an object with a `kind`.
  res = post("/invoke/nope", "{}", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"("Command nope not found")");

  res = post("/invoke/echo", "{}", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"("invalid args `value` for command `echo`: missing field `value`")");

  // Not in the test registry either, yet it is answered as unsupported with 400 where `nope` got
  // 404.
  res = post("/invoke/shell:dialog_open", "{}", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["kind"], "unsupported");

  // One byte over the cap. Blanks are not valid JSON, so the 413 shows that the size decides
  // before the content does.
  res = post("/invoke/echo", std::string(MAX_BODY_BYTES + 1, ' '), bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(BridgeTest, CountsTheBodyAsItArrivesChunkedOrCompressed) {
  // Valid arguments one string past the cap: an echo of them would be a 200.
  const std::string big = R"({"value":")" + std::string(MAX_BODY_BYTES, 'a') + R"("})";
  // The provider is called again with a growing offset until `done`, and the total length is not
  // announced up front. The text around the letters adds 12 characters, so the body ends 12 bytes
  // past the cap.
  auto chunked = client().Post(
      "/invoke/echo", bearer(),
      [&big](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, big.size() - offset);
        sink.write(big.data() + offset, n);
        if (offset + n == big.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);

  // A long run of one letter compresses to very little, so the cap can only be hit by counting the
  // bytes after decompression.
  auto zipped = client();
  zipped.set_compress(true);  // a few KiB on the wire
  auto compressed = zipped.Post("/invoke/echo", bearer(), big, "application/json");
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->status, 413);

  // Below the cap both still arrive whole.
  compressed = zipped.Post("/invoke/echo", bearer(), R"({"value":"zipped"})", "application/json");
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->status, 200);
  EXPECT_EQ(compressed->body, R"("zipped")");
  // 21 characters sent four at a time: five full pieces, then one of a single byte at offset 20,
  // where 20 + 4 reaches the size and the body is closed.
  const std::string small = R"({"value":"in pieces"})";
  chunked = client().Post(
      "/invoke/echo", bearer(),
      [&small](std::size_t offset, httplib::DataSink& sink) {
        sink.write(small.data() + offset, std::min<std::size_t>(4, small.size() - offset));
        if (offset + 4 >= small.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);
  EXPECT_EQ(chunked->body, R"("in pieces")");
}

TEST_F(BridgeTest, RefusesCallsFromPagesOfOtherOrigins) {
  // The strict cookie still goes along from a page on another port of this
  // machine: to the browser that is the same site.
  const httplib::Headers cookie{{"Cookie", std::string("vorn_bridge=") + TOKEN}};
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  // The cookie is valid in each pass, so the origin alone decides. The list varies the port, the
  // host name, the scheme (https on the right port) and the host's ending, where the server's own
  // origin is merely a prefix. Browsers send `null` for pages with an opaque origin.
  for (const std::string& origin : {std::string("http://127.0.0.1:1"), std::string("http://localhost:1"),
                                   std::string("null"), "https://127.0.0.1:" + std::to_string(port_),
                                   "http://127.0.0.1:" + std::to_string(port_) + ".evil.example",
                                   std::string("http://evil.example")}) {
    httplib::Headers headers = cookie;
    headers.emplace("Origin", origin);
    auto res = post("/invoke/echo", R"({"value":1})", headers);
    ASSERT_TRUE(res);
    // 403 tells a wrong origin from a missing token, which gets 401; the `kind` is the same for
    // both.
    ASSERT_EQ(res->status, 403) << origin;
    EXPECT_EQ(Json::parse(res->body)["kind"], "unauthorized") << origin;
    auto events = client().Get("/events", headers);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 403) << origin;
  }
  // Both spellings of the loopback host are accepted as long as the port is the server's.
  for (const std::string& origin : {own, "http://localhost:" + std::to_string(port_)}) {
    httplib::Headers headers = cookie;
    headers.emplace("Origin", origin);
    auto res = post("/invoke/echo", R"({"value":1})", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << origin;
  }
}

TEST_F(BridgeTest, TheTokenAddressSetsAStrictCookieThatThenServes) {
  auto wrong = client().Get("/?token=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  auto res = client().Get(std::string("/?token=") + TOKEN);
  ASSERT_TRUE(res);
  // The client does not follow redirects by default, so the cookie can be read from this answer.
  // The redirect to `/` also takes the token out of the address shown.
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, std::string("vorn_bridge=") + TOKEN + "; HttpOnly; SameSite=Strict; Path=/");

  // The cookie is found behind another one in the same header.
  res = post("/invoke/echo", R"({"value":"hi"})", {{"Cookie", std::string("a=b; vorn_bridge=") + TOKEN}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"("hi")");
}

TEST_F(BridgeTest, ServesTheFrontEndWithItsPolicy) {
  // No credential is sent: the page itself is open, unlike the commands and the event stream.
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Vorn</title>"), std::string::npos);

  // An unknown file, a path climbing out of the root, a directory, and a path below a file are
  // alike not found.
  for (const char* path : {"/nope.js", "/../CMakeLists.txt", "/assets/", "/index.html/x"}) {
    auto missing = client().Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << path;
  }
}

TEST_F(BridgeTest, StreamsEventsToEachOpenStream) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  // The stream blocks its caller, so it gets a thread. Returning false from the receiver cancels
  // the request, which is how `Get` ends once `locked` has arrived. The search covers the whole
  // text because an event may be split between pieces.
  std::thread reader([&] {
    client().Get("/events", bearer(), [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      changed.notify_all();
      return received.find("event: locked") == std::string::npos;
    });
  });
  {
    // Events are emitted only after the opening line has arrived. Emitted earlier, they could
    // precede the subscription and be missing from the exact text compared below.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return received.find(": open") != std::string::npos; });
  }
  app_->events().emit("chat-message", "alice");
  app_->events().emit("node-install-progress", OrderedJson::array({1048576, nullptr}));
  app_->events().emit("locked");
  // After the join no other thread touches `received`, so it is read without the lock.
  reader.join();
  EXPECT_EQ(received,
            ": open\n\n"
            "event: chat-message\ndata: \"alice\"\n\n"
            "event: node-install-progress\ndata: [1048576,null]\n\n"
            "event: locked\ndata: null\n\n");
}

TEST(BridgeAuth, BearerOrCookieInConstantTime) {
  // The scheme name may be in any case and blanks around the token are ignored. A wrong bearer
  // does not spoil a right cookie, and the blank after a semicolon is optional. Shorter or longer
  // tokens, a missing scheme and a longer cookie name fail.
  EXPECT_TRUE(is_authorized("t0k", "Bearer t0k", ""));
  EXPECT_TRUE(is_authorized("t0k", "bearer  t0k ", ""));
  EXPECT_TRUE(is_authorized("t0k", "", "vorn_bridge=t0k"));
  EXPECT_TRUE(is_authorized("t0k", "Bearer x", "x=1;vorn_bridge=t0k; y=2"));
  EXPECT_FALSE(is_authorized("t0k", "Bearer t0", ""));
  EXPECT_FALSE(is_authorized("t0k", "t0k", ""));
  EXPECT_FALSE(is_authorized("t0k", "", "vorn_bridgex=t0k"));
  EXPECT_FALSE(is_authorized("t0k", "", "vorn_bridge=t0k0"));
  EXPECT_FALSE(is_authorized("", "Bearer ", "vorn_bridge="));
  EXPECT_EQ(random_token().size(), 64u);
  EXPECT_NE(random_token(), random_token());
}

}  // namespace
}  // namespace vorn::app::bridge
