/*
 * Drives a running hub over real HTTP and checks the status codes, headers and bodies it answers
 * with. Each test starts from its own fixture: a fake node with two registered names, a hub
 * configured with that node's URL, and a curl client that keeps its connection. Document tests
 * sign with the node's wallet, post the document to a hub, point the name's record at its
 * commitment and read it back through a route. That order matters, because a name lookup starts
 * from the record the node holds. The last tests cover the listener's life cycle, many clients at
 * once, and a node that answers slowly.
 */
#include "hub/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/hub/client.hpp"
#include "core/profile/document.hpp"
#include "hub/rpc.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/running_hub.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "tests/support/waiting.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

using vorn::testing::FakeNode;
using vorn::testing::RunningHub;
using vorn::util::json::Json;

// ---- A small libcurl client: one handle, so its connection is reused -------------

struct Answer {
  // The transport's outcome only: a 404 or 413 still gives CURLE_OK, because no option here turns
  // HTTP errors into curl errors.
  CURLcode code = CURLE_OK;
  // A long because curl_easy_getinfo writes the response code through a pointer to long. It is 0
  // when no response arrived.
  long status = 0;
  std::string body;
  // Header names in lower case.
  std::map<std::string, std::string> headers;

  // The lookup is exact, so callers pass the name in lower case. A missing header and an empty one
  // both give an empty string.
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }

  // A body that does not parse becomes a default Json, so a test sees a failed comparison; the
  // checks print the raw body to show why.
  Json json() const {
    auto parsed = vorn::util::json::parse_strict(body);
    return parsed ? *parsed : Json();
  }
};

// The defaults make `{}` a plain GET. `body` and `chunked` count only when the method is POST;
// send() ignores them otherwise.
struct Send {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  bool chunked = false;
};

// Owns one curl handle, which must not be copied, since two owners would both clean it up. A
// handle may serve only one thread at a time, so tests with threads give each thread its own Http.
class Http {
 public:
  Http() : curl_(curl_easy_init()) {}
  ~Http() { curl_easy_cleanup(curl_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  Answer get(const std::string& url) { return send(url, {}); }
  Answer post(const std::string& url, std::string body, std::string type = "application/json") {
    return send(url, {.method = "POST", .body = std::move(body), .headers = {"Content-Type: " + type}});
  }
  // The id is fixed at 1: send() blocks until the answer is in, so two requests never overlap on
  // this client.
  Answer rpc(const std::string& url, std::string_view method, const Json& params) {
    const Json body = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
    return post(url, vorn::util::json::dump_compact(body));
  }

  Answer send(const std::string& url, const Send& request) {
    // Clears the options of the request before, so that a POST or a custom method does not leak
    // into the next GET. Open connections survive the reset, which is what keeps them reusable.
    curl_easy_reset(curl_);
    Answer answer;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Limits the whole transfer to 60 seconds, so a hub that hangs shows up as an error code and
    // not as a test that never ends.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Http::take_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Http::take_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer.headers);
    // A header name with nothing after the colon tells libcurl to leave that header out. Without
    // this it may announce a large body with "Expect: 100-continue" and wait before sending it.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    // Holds a reference to the request's body and lives on this stack frame; both last until
    // curl_easy_perform returns, which is as long as the callback needs them.
    Source source{request.body, 0};
    if (request.method == "POST" && request.chunked) {
      // No length is declared on this path, so the hub learns the size only by reading.
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Http::give_body);
      curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
    } else if (request.method == "POST") {
      // libcurl keeps this pointer without copying the bytes, so the body must stay unchanged
      // until the transfer ends. The explicit size matters too: some bodies here contain a NUL
      // byte, where a length taken by strlen would stop early.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl reads the list during the transfer and does not take ownership, hence the free after
    // perform and not before.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    answer.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    return answer;
  }

 private:
  struct Source {
    const std::string& bytes;
    std::size_t offset;
  };
  // libcurl may call this many times for one body, so it appends. Returning a number other than
  // the bytes offered would abort the transfer.
  static std::size_t take_body(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
  }
  // Called once for each header line. The status line "HTTP/1.1 200 OK" and the closing blank line
  // have no colon and are skipped. "Content-Type: text/plain\r\n" is stored as "content-type" with
  // the value "text/plain"; if a name repeats, the later value replaces the earlier one.
  static std::size_t take_header(char* data, std::size_t size, std::size_t count, void* into) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // The parameter is an unsigned char because std::tolower is undefined for negative values,
      // which a plain char can hold.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(into))[name] = value;
    }
    return size * count;
  }
  // Hands the body out in pieces of 64 KiB.
  static std::size_t give_body(char* into, std::size_t size, std::size_t count, void* from) {
    auto& source = *static_cast<Source*>(from);
    // The smallest of curl's room, the bytes left and 64 KiB. Once the offset reaches the end this
    // is 0, and a return of 0 is how libcurl learns that the body is complete.
    const std::size_t n = std::min({size * count, source.bytes.size() - source.offset, std::size_t{65536}});
    std::copy_n(source.bytes.data() + source.offset, n, into);
    source.offset += n;
    return n;
  }

  CURL* curl_;
};

// Dumped compactly so that tests can compare whole response bodies byte for byte, for example
// {"error":"this hub has stopped"}.
std::string error_body(std::string_view message) {
  return vorn::util::json::dump_compact(Json{{"error", std::string(message)}});
}

// Expected in two places: inside the JSON error of the commitment route, and as the JSON-RPC error
// message of bitname_commit.
constexpr std::string_view NOT_HOSTED = "no document with that commitment is hosted here";

// ---- The fixture: alice and bob in one wallet, the hub over their node -----------

class HubHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.seed_new_phrase());
    auto a = node.register_name("alice");
    auto b = node.register_name("bob");
    // Checked before the dereferences below. A fatal failure in SetUp makes gtest skip the test
    // body, so no test runs with unregistered names.
    ASSERT_TRUE(a && b);
    alice = *a;
    bob = *b;
  }

  // Has the node's wallet sign with the key registered for the name. It uses EXPECT because ASSERT
  // can only return from a void function; after a failure the caller goes on and the test is
  // already marked failed.
  std::string sign(const vorn::testing::RegisteredName& as, const std::string& text) {
    auto signature = client->sign_arbitrary_msg(bitnames::VerifyingKey::from_text(*as.signing_key), text);
    EXPECT_TRUE(signature) << signature.error().display();
    return signature ? signature->text() : std::string();
  }

  // Publishes the document text (read as the hub reads it) under the name on
  // `at`; gives the commitment.
  std::string publish(RunningHub& at, const vorn::testing::RegisteredName& as, std::string_view document_text) {
    auto document = vorn::util::json::parse_strict(document_text, vorn::core::profile::DOCUMENT_PARSE_OPTIONS);
    EXPECT_TRUE(document);
    const auto commitment = vorn::core::profile::commitment_of(*document);
    const std::string signature = sign(as, vorn::core::profile::publish_message(as.name, commitment));
    // The document goes in as its raw text, not re-serialized, so the hub receives the original
    // spacing, key order and number spelling. Name and signature are dumped as JSON to get their
    // quotes and escapes. Doubled braces are fmt's escape for single ones.
    const std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"vorn_publish","params":[{},{},{}]}})",
                                         Json(as.name).dump(), document_text, Json(signature).dump());
    const Answer answer = http.post(at.url() + "/", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.json().contains("result")) << answer.body;
    // This is the commitment computed here, not one taken from the hub's reply. Reading the
    // document back under it therefore also shows that the hub arrived at the same hash.
    return vorn::util::hex_encode(commitment);
  }

  // Points the name's record at a commitment and, optionally, an address.
  void commit(const vorn::testing::RegisteredName& as, const std::string& commitment,
              std::optional<std::string> address = std::nullopt) {
    // Gives {"commitment":{"Set":"<hex>"}}. Without an address the second field is left out of the
    // update altogether.
    Json changes = {{"commitment", {{"Set", commitment}}}};
    if (address) changes["socket_addr_v4"] = {{"Set", *address}};
    // ASSERT leaves only this helper; the calling test carries on, with the failure recorded.
    ASSERT_TRUE(node.update_name(as.name, changes));
  }

  std::string address_of(const RunningHub& at) { return fmt::format("127.0.0.1:{}", at.port()); }

  // Declared first because the initializers of `client` and `hub` read its URL. Members are
  // destroyed in reverse, so the hub also goes away before its node.
  FakeNode node;
  std::shared_ptr<bitnames::RpcClient> client = vorn::testing::client_for(node.url());
  vorn::testing::RegisteredName alice, bob;
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  Http http;
};

// ---- Taking the JSON-RPC body ---------------------------------------------------

TEST_F(HubHttp, RefusesBodiesThatAreNoRequestBeforeTheHubSeesThem) {
  // The pair brackets the nesting limit: 64 levels parse and are refused later as no request
  // (422), 65 are refused by the parser (400).
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  // One million open brackets stay below the 2 MiB body limit, so this reaches the parser, which
  // must refuse it without recursing that deep.
  const std::string deep_million = std::string(1'000'000, '[');
  // The expected statuses follow the order of the checks: 415 for the content type, 400 for bytes
  // that are not acceptable JSON, 422 for JSON that is no request. The 415 row for text/plain has
  // a valid body, so only its type can be the reason.
  struct Case {
    std::string type;
    std::string body;
    long status;
  } cases[] = {
      {"text/plain", R"({"id":1,"method":"vorn_hub_info"})", 415},
      {"application/x-www-form-urlencoded", "a=b", 415},
      {"application/json", R"({"id":1,"method":)", 400},
      {"application/json", deep65, 400},
      {"application/json", deep_million, 400},
      {"application/json", deep64, 422},
      {"application/json", "5", 422},
      {"application/json", R"({"id":1})", 422},
      {"application/json", R"({"id":1,"method":7})", 422},
      {"application/json", R"([1,"vorn_hub_info",[],4])", 422},
      {"application/json", R"({"id":1,"method":"vorn_hub_info","method":"bitname_commit"})", 422},
      {"application/json; charset=utf-8", R"({"id":1,"method":"vorn_resolver_info"})", 200},
      {"application/jsonrpc+json", R"([1,"vorn_resolver_info"])", 200},
      // A NUL byte after the JSON is trailing bytes like any other.
      {"application/json", std::string(R"({"id":1,"method":"vorn_resolver_info"})") + std::string(1, '\0'), 400},
      {"application/json", std::string(R"({"id":1,"method":"vorn_resolver_info"})") + std::string("\0{}", 3), 400},
      {"application/json", std::string(R"({"id":1,"method":"vorn_resolver_info"})") + " x", 400},
  };
  for (const auto& c : cases) {
    const Answer answer = http.post(hub.url() + "/", c.body, c.type);
    EXPECT_EQ(answer.code, CURLE_OK) << c.type << " " << c.body.substr(0, 80);
    EXPECT_EQ(answer.status, c.status) << c.type << " " << c.body.substr(0, 80) << " -> " << answer.body;
    if (c.status != 200) {
      // Ten characters is the length of "text/plain", so a charset after it is accepted.
      EXPECT_EQ(answer.header("content-type").substr(0, 10), "text/plain") << answer.body;
    } else {
      // The version is spelled out here and has to change together with the one the hub reports.
      EXPECT_EQ(answer.json()["result"]["version"], "0.1.2") << answer.body;
    }
  }
  // Errors of the methods themselves are JSON-RPC replies with status 200.
  const Answer unknown = http.post(hub.url() + "/", R"({"id":2,"method":"nope"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json()["error"]["code"], -32601);
  EXPECT_EQ(unknown.json()["error"]["message"], "Method not found: nope");
  // A long name is cut in the answer, at a character's start.
  const std::string long_name = std::string(63, 'x') + "é" + std::string(100'000, 'x');
  const Answer cut = http.rpc(hub.url() + "/", long_name, Json::array());
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.json()["error"]["message"], "Method not found: " + std::string(63, 'x') + "…") << cut.body.substr(0, 200);
}

TEST_F(HubHttp, RefusesBodiesBeyondTwoMebibytesDeclaredOrChunked) {
  // One byte over the limit. The content is only spaces, so the size has to be noticed before the
  // body is parsed: the parser's answer would be 400, not 413.
  const std::string too_long(vorn::hub::MAX_BODY_BYTES + 1, ' ');
  std::string just_fits(vorn::hub::MAX_BODY_BYTES, ' ');
  const std::string request = R"({"id":1,"method":"vorn_resolver_info"})";
  // Replaces as many bytes as it inserts, so the length stays exactly at the limit. The spaces
  // after the request are whitespace, which JSON allows.
  just_fits.replace(0, request.size(), request);
  // A declared length can be refused from the header alone; a chunked body has to be counted while
  // it arrives.
  for (const bool chunked : {false, true}) {
    const Send big{.method = "POST", .body = too_long, .headers = {"Content-Type: application/json"}, .chunked = chunked};
    const Answer refused = http.send(hub.url() + "/", big);
    // The refusal has to reach the client as a proper response even though the body may not have
    // been sent in full; a connection cut short would give a curl error here.
    EXPECT_EQ(refused.code, CURLE_OK) << chunked;
    EXPECT_EQ(refused.status, 413) << chunked;
    // The connection (or the next one) still carries requests.
    EXPECT_EQ(http.get(hub.url() + "/health").status, 200) << chunked;
    // A copy, so it keeps the content type and the same chunked setting; only the body differs.
    Send fits = big;
    fits.body = just_fits;
    const Answer taken = http.send(hub.url() + "/", fits);
    EXPECT_EQ(taken.status, 200) << chunked;
    EXPECT_TRUE(taken.json().contains("result")) << chunked << " " << taken.body.substr(0, 200);
  }
}

TEST_F(HubHttp, AnswersCrossOriginPreflightsAndAllowsAnyOrigin) {
  // This is what a browser sends by itself before a page from another origin may post JSON.
  // Without the allowing headers in the reply it would never send the POST.
  const Answer preflight = http.send(hub.url() + "/", {.method = "OPTIONS", .body = {},
                                                        .headers = {"Origin: https://example.org",
                                                                    "Access-Control-Request-Method: POST",
                                                                    "Access-Control-Request-Headers: content-type"}});
  EXPECT_EQ(preflight.code, CURLE_OK);
  // Browsers accept any successful status for a preflight, so the test does not pin one.
  EXPECT_TRUE(preflight.status == 200 || preflight.status == 204) << preflight.status;
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "POST");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type");

  // A simple GET has no preflight, but its response needs the header as well, or the browser hides
  // the body from the page.
  const Answer health = http.send(hub.url() + "/health", {.method = "GET", .body = {}, .headers = {"Origin: https://example.org"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");
}

// ---- Documents by commitment ----------------------------------------------------

TEST_F(HubHttp, ServesDocumentsByCommitmentAsTheirCanonicalBytes) {
  // Written to differ from the canonical form in several ways: spacing, key order, the trailing
  // zero in 2.50, an escaped "é", and 2^65, which fits no 64-bit integer.
  const std::string commitment = publish(hub, alice, R"({ "z": [1, 2.50, "x"],  "big": 36893488147419103232, "a": "\u00e9" })");
  // Keys are sorted, 2.50 becomes 2.5 and the escape becomes the character. The large number
  // passes through a double: its shortest digits are 36893488147419103, padded with three zeros to
  // the full magnitude.
  const std::string canonical = R"({"a":"é","big":36893488147419103000,"z":[1,2.5,"x"]})";

  std::string upper = commitment;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Hex digits match in either case, and both spellings must give identical bytes.
  for (const auto& key : {commitment, upper}) {
    const Answer found = http.get(hub.url() + "/v1/commitments/" + key);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.header("content-type"), "application/json");
    EXPECT_EQ(found.body, canonical);
  }
  // The first key fails because a prefix is not stripped; the second is well formed but names
  // nothing published here. Both get the same 404.
  for (const auto& key : {"0x" + commitment, std::string(64, '0')}) {
    const Answer missing = http.get(hub.url() + "/v1/commitments/" + key);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-type"), "application/json");
    EXPECT_EQ(missing.body, error_body(NOT_HOSTED));
  }
}

// ---- Names ----------------------------------------------------------------------

TEST_F(HubHttp, NameRoutesAnswer404ForUnknownNamesAnd502WithoutTheNode) {
  for (const auto& route : {"/v1/names/nobody", "/v1/names/nobody/pay"}) {
    const Answer answer = http.get(hub.url() + route);
    EXPECT_EQ(answer.status, 404) << route;
    EXPECT_EQ(answer.body, error_body("no BitName called `nobody` is registered")) << route;
  }
  // Comes after the 404 checks, since the hub can only say that a name is unknown while the node
  // answers.
  node.stop();
  // alice is registered, so these failures come from the unreachable node and must not look like a
  // missing name.
  for (const auto& route : {"/v1/names/alice", "/v1/names/alice/pay"}) {
    const Answer answer = http.get(hub.url() + route);
    EXPECT_EQ(answer.status, 502) << route;
    // Only the presence of a message is checked, because its wording depends on how the connection
    // failed.
    EXPECT_FALSE(answer.json().value("error", "").empty()) << answer.body;
  }
  // Health and documents do not need the node.
  EXPECT_EQ(http.get(hub.url() + "/health").status, 200);
}

TEST_F(HubHttp, HeldDocumentsAreServedWithoutAFetch) {
  // Serves as a witness: alice's record names this server as her address, so a needless fetch
  // would appear in its request list.
  vorn::testing::ScriptedHttpServer elsewhere;
  const std::string commitment = publish(hub, alice, R"({"pay":{"btc":"bc1qalice"},"bio":"hi"})");
  commit(alice, commitment, fmt::format("127.0.0.1:{}", elsewhere.port()));

  const Answer profile = http.get(hub.url() + "/v1/names/alice");
  ASSERT_EQ(profile.status, 200) << profile.body;
  const Json body = profile.json();
  EXPECT_EQ(body["name"], "alice");
  EXPECT_EQ(body["commitment"], commitment);
  // The source names the hub itself, which shows that its own copy was used.
  EXPECT_EQ(body["status"], Json::parse(R"({"status":"verified","source":{"kind":"resolver","url":"this resolver"}})"));
  EXPECT_EQ(body["document"]["bio"], "hi");

  const Answer pay = http.get(hub.url() + "/v1/names/alice/pay");
  ASSERT_EQ(pay.status, 200);
  // Compared as text, which also fixes the key order and the spacing. The encryption key comes
  // from the registered record, not from the document.
  EXPECT_EQ(pay.body, fmt::format(R"({{"encryption_key":"{}","name":"alice","pay":{{"btc":"bc1qalice"}},"verified":true}})",
                                  *alice.encryption_key));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HubHttp, UnverifiedNamesHaveNoPaymentAddresses) {
  vorn::testing::ScriptedHttpServer elsewhere;
  // Answers any request with the same document, whose hash is not the commitment set below. The
  // hub must notice the mismatch.
  elsewhere.set_handler([](const vorn::testing::HttpRequest&) {
    return vorn::testing::HttpReply::json(R"({"jsonrpc":"2.0","id":1,"result":{"pay":{"btc":"bc1qwrong"}}})");
  });
  commit(bob, std::string(64, 'a'), fmt::format("127.0.0.1:{}", elsewhere.port()));
  const Answer pay = http.get(hub.url() + "/v1/names/bob/pay");
  ASSERT_EQ(pay.status, 200);
  // Still a 200, since the name exists and its key is known. The address from the unverified
  // document must not show, so `pay` is empty and `verified` is false.
  EXPECT_EQ(pay.body,
            fmt::format(R"({{"encryption_key":"{}","name":"bob","pay":{{}},"verified":false}})", *bob.encryption_key));
}

TEST_F(HubHttp, RemembersDocumentsHostedElsewhereUntilRestartButNotExpandedOnes) {
  // A second hub over the same node plays the remote host. The fixture's hub holds none of these
  // documents at first.
  RunningHub second{*bitnames::ClientConfig::create(node.url())};
  // Published before the document that links to it, because its commitment is embedded in that
  // one.
  const std::string linked = publish(second, alice, R"({"bio":"linked"})");
  const std::string plain = publish(second, bob, R"({"bio":"bob"})");
  const std::string with_link =
      publish(second, alice, fmt::format(R"({{"more":{{"$commit":{{"hash":"{}"}}}}}})", linked));
  // The address makes the fixture's hub fetch from the second one when either name is looked up.
  commit(bob, plain, address_of(second));
  commit(alice, with_link, address_of(second));

  for (const auto& name : {"bob", "alice"}) {
    const Answer profile = http.get(hub.url() + "/v1/names/" + name);
    ASSERT_EQ(profile.status, 200) << profile.body;
    EXPECT_EQ(profile.json()["status"]["status"], "verified") << profile.body;
  }
  // The $commit link has been replaced by the linked document, so the text shown no longer hashes
  // to the commitment in alice's record.
  EXPECT_EQ(http.get(hub.url() + "/v1/names/alice").json()["document"]["more"]["bio"], "linked");

  // bob's document is served here now, by both routes; alice's expanded one
  // never is under her commitment.
  EXPECT_EQ(http.get(hub.url() + "/v1/commitments/" + plain).body, R"({"bio":"bob"})");
  EXPECT_EQ(http.rpc(hub.url() + "/", "bitname_commit", Json::array({plain})).json()["result"],
            Json::parse(R"({"bio":"bob"})"));
  EXPECT_EQ(http.get(hub.url() + "/v1/commitments/" + with_link).status, 404);

  // Fetched documents are expected to be gone after a restart, unlike published ones that a hub
  // hosts itself. The new client starts without a connection to the earlier run.
  hub.restart();
  Http fresh;
  EXPECT_EQ(fresh.get(hub.url() + "/v1/commitments/" + plain).status, 404);
  EXPECT_EQ(fresh.rpc(hub.url() + "/", "bitname_commit", Json::array({plain})).json()["error"]["message"], NOT_HOSTED);
}

// ---- Serving --------------------------------------------------------------------

TEST_F(HubHttp, ASecondHubCannotTakeABoundPort) {
  const auto second = vorn::hub::Listener::bind("127.0.0.1", hub.port());
  // The bind has to fail, and the next line checks that the attempt did not disturb the hub
  // already serving there.
  EXPECT_FALSE(second);
  EXPECT_EQ(http.get(hub.url() + "/health").body, "ok");

  // A stop closes the port at once; a connection made before is closed, or
  // answered only that the hub has stopped, and then closed.
  hub.stop();
  // `http` still holds the connection from the health check above, so this request may travel over
  // it although the port is closed.
  const Answer stopped = http.get(hub.url() + "/health");
  if (stopped.code == CURLE_OK) {
    EXPECT_EQ(stopped.status, 503);
    EXPECT_EQ(stopped.body, error_body("this hub has stopped"));
  }
  // The old connection is closed by now whichever way the request before ended, so curl has to
  // connect anew and is refused.
  EXPECT_EQ(http.get(hub.url() + "/health").code, CURLE_COULDNT_CONNECT);
  // Repeats the check with a client that never had a connection.
  Http fresh;
  EXPECT_EQ(fresh.get(hub.url() + "/health").code, CURLE_COULDNT_CONNECT);
}

TEST_F(HubHttp, EveryEndOfAListenerFreesItsPort) {
  // Dropped without serving.
  int port = 0;
  {
    // Port 0 lets the system choose a free port; port() tells which one. The listener is destroyed
    // at the end of this block, which must release it.
    const auto unserved = vorn::hub::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(unserved);
    port = unserved->port();
  }
  // The temporary listener is gone again by the end of this statement, so the loop below can bind
  // the same port.
  ASSERT_TRUE(vorn::hub::Listener::bind("127.0.0.1", port));

  // Stopped at once, before or after its thread began to listen, and then
  // waited for.
  vorn::app::testing::TempDir dir;
  vorn::hub::Config config{.node = *bitnames::ClientConfig::create(node.url())};
  config.data_dir = dir.path() / "hub";
  const auto opened = vorn::hub::Hub::open(config);
  ASSERT_TRUE(opened);
  // Each round races stop() against the start of the serving thread, so several rounds give both
  // orders a chance. The bind at the top of a round fails if the round before left the port taken.
  for (int round = 0; round < 10; ++round) {
    auto listener = vorn::hub::Listener::bind("127.0.0.1", port);
    ASSERT_TRUE(listener) << round;
    vorn::hub::Serving serving = vorn::hub::serve(std::move(*listener), *opened);
    serving.stop();
    // A second stop must change nothing.
    serving.stop();
    EXPECT_TRUE(serving.wait());
    EXPECT_TRUE(serving.finished());
  }
  EXPECT_TRUE(vorn::hub::Listener::bind("127.0.0.1", port));
}

TEST_F(HubHttp, TheHubClientDepositsFetchesAndAcknowledges) {
  // This Hub is the client side from core; vorn::hub::Hub, used in the test above, is the server.
  const auto h = vorn::core::hub::Hub::create(hub.url());
  ASSERT_TRUE(h);
  const auto id = h->deposit(*client, "alice", {.from = "bob", .armored = "-----BEGIN-----\nhi\n", .sent_at_ms = 5});
  ASSERT_TRUE(id) << id.error().display();
  const auto waiting = h->fetch(*client, "alice");
  ASSERT_TRUE(waiting) << waiting.error().display();
  ASSERT_EQ(waiting->size(), 1u);
  // The id returned to the sender is the one the recipient sees and acknowledges.
  EXPECT_EQ((*waiting)[0].id, *id);
  EXPECT_EQ((*waiting)[0].from, "bob");
  const std::vector<std::string> ids = {*id};
  const auto acked = h->ack(*client, "alice", ids);
  ASSERT_TRUE(acked) << acked.error().display();
  EXPECT_EQ(*acked, 1u);
  // If the fetch fails, value_or supplies a vector with one element, so an error cannot pass for
  // an empty mailbox.
  EXPECT_EQ(h->fetch(*client, "alice").value_or(std::vector<vorn::core::hub::Waiting>(1)).size(), 0u);
}

TEST_F(HubHttp, ManyClientsAtOnce) {
  // Under the sanitizers every signature check costs several times as much:
  // half the clients, so that the hub's and the clients' time limits still
  // measure the hub and not the instrumentation.
#ifdef VORN_ASAN
  constexpr int THREADS = 16;
#else
  constexpr int THREADS = 32;
#endif
  // A multiple of four, so each thread performs each of the four actions three times.
  constexpr int ROUNDS = 12;
  // The node closes each connection after its request. Kept ones would be
  // closed by the node after an idle second, and a client that sends on
  // one just then loses that request (a call is never sent twice): with
  // more clients than the node has workers, such a second comes easily.
  const auto h = vorn::core::hub::Hub::create(hub.url());
  ASSERT_TRUE(h);
  const std::string commitment = publish(hub, bob, R"({"bio":"shared"})");

  std::atomic<std::size_t> most_waiting = 0;
  std::mutex failures_mu;
  std::vector<std::string> failures;
  // Threads report here under the lock; the list is compared once, after they are joined.
  const auto failed = [&](std::string why) {
    const std::lock_guard lock(failures_mu);
    failures.push_back(std::move(why));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      Http mine;
      auto node_client = vorn::testing::client_for(node.url());
      for (int round = 0; round < ROUNDS; ++round) {
        // Spreads the actions so that different kinds overlap: thread 5 in round 2 gives 7 % 4 =
        // 3, a fetch, while thread 4 does 6 % 4 = 2, a deposit.
        switch ((t + round) % 4) {
          case 0: {
            const Answer found = mine.get(hub.url() + "/v1/commitments/" + commitment);
            if (found.code != CURLE_OK || found.status != 200) {
              failed(fmt::format("a document: curl {} status {}", static_cast<int>(found.code), found.status));
            }
            break;
          }
          case 1: {
            const Answer health = mine.get(hub.url() + "/health");
            if (health.code != CURLE_OK || health.body != "ok") {
              failed(fmt::format("health: curl {} body {}", static_cast<int>(health.code), health.body));
            }
            break;
          }
          case 2: {
            const std::string armored = fmt::format("from {} round {}", t, round);
            const auto left = h->deposit(*node_client, "alice", {.from = "bob", .armored = armored, .sent_at_ms = 1});
            if (!left) failed("a deposit: " + left.error().display());
            break;
          }
          case 3: {
            // Several threads empty the same mailbox. Two may fetch the same items, so an
            // acknowledgement can name ids that are already gone and must still succeed.
            auto waiting = h->fetch(*node_client, "alice");
            if (!waiting) {
              failed("a fetch: " + waiting.error().display());
              break;
            }
            std::size_t seen = most_waiting.load();
            // Raises the shared maximum without a lock. When the exchange fails it reloads `seen`,
            // and the loop ends once the stored value is at least as large as this thread's.
            while (waiting->size() > seen && !most_waiting.compare_exchange_weak(seen, waiting->size())) {
            }
            std::vector<std::string> ids;
            for (const auto& item : *waiting) ids.push_back(item.id);
            if (const auto acked = h->ack(*node_client, "alice", ids); !acked) {
              failed("an acknowledgement: " + acked.error().display());
            }
            break;
          }
        }
      }
    });
  }
  // After the joins no thread writes any more, so `failures` can be read without its mutex.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_LE(most_waiting.load(), 256u);

  // Whatever is left can be collected, and once acknowledged it is gone.
  auto left = h->fetch(*client, "alice");
  ASSERT_TRUE(left);
  std::vector<std::string> ids;
  for (const auto& item : *left) ids.push_back(item.id);
  ASSERT_TRUE(h->ack(*client, "alice", ids));
  auto after = h->fetch(*client, "alice");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(HubHttp, SlowLookupsLeaveHealthAndDocumentsAnswering) {
  const std::string commitment = publish(hub, bob, R"({"bio":"fast"})");
  node.keep_connections_open(true);
  // Resets the counts after the publication above, so that the wait below counts only the lookups
  // started here.
  node.clear_calls();
  // Delays this one method; the node's other calls keep their speed.
  node.set_delay(std::chrono::seconds(60), "bitname_data");

  std::vector<std::thread> lookups;
  std::atomic<int> answered = 0;
  // Starts exactly as many lookups as the hub allows outbound, the number at which a shared limit
  // would be used up.
  for (std::size_t i = 0; i < vorn::hub::MAX_OUTBOUND_LOOKUPS; ++i) {
    lookups.emplace_back([&] {
      Http mine;
      // Counts completed transfers whatever their status, since the test is about answers
      // arriving.
      if (mine.get(hub.url() + "/v1/names/alice").code == CURLE_OK) ++answered;
    });
  }
  // The node holds all the lookups; waiting on it takes none of the places
  // of fetches from other servers.
  ASSERT_TRUE(vorn::testing::eventually([&] { return node.call_count("bitname_data") >= vorn::hub::MAX_OUTBOUND_LOOKUPS; }));

  // Neither route asks the node, so both must answer while the lookups hang.
  EXPECT_EQ(http.get(hub.url() + "/health").body, "ok");
  EXPECT_EQ(http.get(hub.url() + "/v1/commitments/" + commitment).body, R"({"bio":"fast"})");
  // Asks the hub object directly for a further outbound place, which must still be free although
  // the node holds so many lookups.
  EXPECT_TRUE(hub.hub().begin_outbound_check(vorn::hub::Hub::Outbound::lookup, "203.0.113.9"));

  // Lifted before the joins, so that the lookups can finish and the name lookup at the end is
  // quick.
  node.set_delay(std::chrono::milliseconds(0), "bitname_data");
  for (auto& thread : lookups) thread.join();
  EXPECT_EQ(answered.load(), static_cast<int>(vorn::hub::MAX_OUTBOUND_LOOKUPS));
  EXPECT_EQ(http.get(hub.url() + "/v1/names/bob").status, 200);
}

}  // namespace
