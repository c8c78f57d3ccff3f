#include "bitnames-rpc/client.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "bitnames-rpc/connections_native.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace bitnames {

using vorn::util::Overloaded;

namespace {

constexpr std::string_view LOG_TARGET = "bitnames_rpc::transport";
constexpr const char* USER_AGENT = "vorn/0.1.2";
constexpr std::size_t QUOTE_LIMIT = 300;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What one transfer collects: the body within the cap, whether the cap was
// crossed (announced or streamed), and how often the request was about to
// go out.
struct Transfer {
  std::uint64_t cap = 0;
  std::string body;
  bool over_cap = false;
  int sends = 0;
  int most_sends = 1;
  bool resend_refused = false;
};

// Runs right before the request goes out on a connection. libcurl sends a
// request again on a fresh connection when a reused one closes before any
// byte of the reply arrived, although the node may have read and carried out
// the first one (a transfer or a registration). A request is sent once,
// unless its call may go again (Repeat::when_unanswered): a further
// attempt is refused and the call fails as unreachable.
int on_before_send(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (++transfer->sends > transfer->most_sends) {
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    if (std::tolower(a) != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// Refuses an announced length above the cap before any byte of the body
// arrives.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  constexpr std::string_view key = "content-length:";
  if (starts_with_ignoring_case(line, key)) {
    const auto value = vorn::util::trim(line.substr(key.size()));
    std::uint64_t length = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      length = (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                   ? std::numeric_limits<std::uint64_t>::max()
                   : length * 10 + digit;
    }
    if (digits && length > transfer->cap) {
      transfer->over_cap = true;
      return 0;  // aborts the transfer
    }
  }
  return size * count;
}

// Keeps the body in memory and abandons it at the first chunk that crosses
// the cap (libcurl's own size limit misses chunked bodies).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > transfer->cap - transfer->body.size()) {
    transfer->over_cap = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, n);
  return n;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The resolve entry that sends every connection to the endpoint's host to
// the pinned addresses: "host:port:a,b" (IPv6 addresses in brackets).
tl::expected<curl_slist*, std::string> pin_list(const Url& endpoint, const std::vector<std::string>& addresses) {
  const std::uint16_t port = endpoint.port.value_or(endpoint.scheme == "https" ? 443 : 80);
  std::string entry = fmt::format("{}:{}:", endpoint.host.value_or(""), port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    // Only address characters: a comma or a colon-free word would turn the
    // entry into something else.
    const bool plain = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
    if (!plain) return tl::make_unexpected(fmt::format("`{}` is not an IP address", address));
    if (i > 0) entry += ',';
    entry += address.find(':') != std::string::npos ? fmt::format("[{}]", address) : address;
  }
  curl_slist* list = curl_slist_append(nullptr, entry.c_str());
  if (list == nullptr) return tl::make_unexpected(std::string("out of memory while building the HTTP client"));
  return list;
}

}  // namespace

// The HTTP side of a client: the fixed request settings and the pool its
// calls keep their connections in (its own, or one shared with other
// clients). Every call takes an easy handle of its own and drops it
// afterwards: libcurl (7.88) keeps the header lines of a handle's last reply
// into the next transfer, and a reply whose first header line is a
// continuation line (" x") then makes it unfold that line into a header it
// has already freed. Only the connections are kept.
struct RpcClient::Http {
  std::string url;  // the endpoint without user information
  std::optional<auth::Basic> url_credentials;
  std::unique_ptr<curl_slist, SlistFree> headers;
  // "host:port:address,…" for a pinned client, else empty.
  std::unique_ptr<curl_slist, SlistFree> pins;
  std::shared_ptr<ConnectionPool> pool;

  // An easy handle on a connection cache borrowed from the pool.
  struct Borrowed {
    CURL* handle = nullptr;
    ConnectionPool::Native::Lent lent;
  };

  Borrowed take() const {
    const ConnectionPool::Native::Lent lent = pool->native().take();
    if (!lent) return {};
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
      pool->native().give(lent);
      return {};
    }
    curl_easy_setopt(handle, CURLOPT_SHARE, lent.cache);
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, CACHE_CONNECTIONS);
    if (const auto idle = pool->idle_reuse()) {
      curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(idle->count()));
    }
    return {handle, lent};
  }

  // The handle goes; its connections stay in the cache, which goes back to
  // the pool.
  void give(const Borrowed& borrowed) const {
    curl_easy_cleanup(borrowed.handle);
    pool->native().give(borrowed.lent);
  }
};

namespace {

CURLcode failed_to_run(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// Runs the handle's transfer to its end on the cache's multi handle, as
// curl_easy_perform runs it on one of its own; its time-outs are the
// handle's.
CURLcode perform(CURLM* driver, CURL* handle) {
  if (const CURLMcode added = curl_multi_add_handle(driver, handle); added != CURLM_OK) return failed_to_run(added);
  CURLcode result = CURLE_OK;
  for (;;) {
    bool done = false;
    int running = 0;
    if (const CURLMcode ran = curl_multi_perform(driver, &running); ran != CURLM_OK) {
      result = failed_to_run(ran);
      break;
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(driver, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // At most a second, less when one of the transfer's timers is due.
    if (const CURLMcode waited = curl_multi_poll(driver, nullptr, 0, 1000, nullptr); waited != CURLM_OK) {
      result = failed_to_run(waited);
      break;
    }
  }
  curl_multi_remove_handle(driver, handle);
  return result;
}

}  // namespace

RpcClient::RpcClient(ClientConfig config, std::unique_ptr<Http> http)
    : config_(std::move(config)),
      endpoint_text_(config_.endpoint.redacted_href()),
      http_(std::move(http)) {}

RpcClient::~RpcClient() = default;

tl::expected<std::shared_ptr<RpcClient>, Error> RpcClient::create(ClientConfig config) {
  if (!curl_ready()) {
    return tl::make_unexpected(Error{Error::InvalidEndpoint{"the HTTP library could not be initialised"}});
  }
  auto http = std::make_unique<Http>();
  http->pool = config.connections ? config.connections : ConnectionPool::create();
  if (!http->pool) {
    return tl::make_unexpected(Error{Error::InvalidEndpoint{"cannot create an HTTP client handle"}});
  }

  // Credentials written into the URL are sent as basic authentication when
  // nothing else is configured, and never travel inside the URL itself.
  http->url = config.endpoint.href_without_credentials();
  if (!config.endpoint.username.empty() || !config.endpoint.password.empty()) {
    http->url_credentials = auth::Basic{percent_decode(config.endpoint.username),
                                        percent_decode(config.endpoint.password)};
  }

  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (headers != nullptr) {
    // No "Expect: 100-continue" round trip for larger bodies.
    curl_slist* more = curl_slist_append(headers, "Expect:");
    if (more == nullptr) {
      curl_slist_free_all(headers);
      headers = nullptr;
    }
  }
  if (headers == nullptr) {
    return tl::make_unexpected(Error{Error::InvalidEndpoint{"out of memory while building the HTTP client"}});
  }
  http->headers.reset(headers);

  if (!config.pinned_addresses.empty()) {
    if (auto pins = pin_list(config.endpoint, config.pinned_addresses)) {
      http->pins.reset(*pins);
    } else {
      return tl::make_unexpected(Error{Error::InvalidEndpoint{std::move(pins.error())}});
    }
  }
  return std::shared_ptr<RpcClient>(new RpcClient(std::move(config), std::move(http)));
}

namespace {

// The reply envelope: an object whose "result" and "error" are read; every
// other member (the id and the version included) is ignored. A body that is
// not such an object counts as unreadable, and so does an error object
// without an integer "code" and a text "message".
tl::expected<Json, Error> decode_reply(std::string_view method, std::uint16_t status,
                                       const std::string& body, bool wide_integers_as_double) {
  namespace json = vorn::util::json;
  const bool success = status >= 200 && status <= 299;
  const auto unreadable = [&]() -> tl::expected<Json, Error> {
    auto quoted = transport::truncate(body, QUOTE_LIMIT);
    if (success) {
      return tl::make_unexpected(
          Error{Error::Other{fmt::format("`{}` returned a non JSON-RPC body: {}", method, quoted)}});
    }
    return tl::make_unexpected(Error{Error::Http{status, std::move(quoted)}});
  };

  auto parsed = json::parse_strict(body, {.wide_integers_as_double = wide_integers_as_double});
  if (!parsed || !parsed->is_object()) return unreadable();
  Json& reply = *parsed;

  if (const auto error = reply.find("error"); error != reply.end() && !error->is_null()) {
    const json::ObjectReader object(*error, "struct RpcErrorObject");
    auto code = object.required<std::int64_t>("code");
    auto message = object.required<std::string>("message");
    if (!code || !message) return unreadable();
    std::optional<Json> data;
    if (const Json* d = object.find("data"); d != nullptr && !d->is_null()) data = *d;
    return tl::make_unexpected(
        Error{Error::Rpc{std::string(method), *code, std::move(*message), std::move(data)}});
  }
  if (!success) return tl::make_unexpected(Error{Error::Http{status, transport::truncate(body, QUOTE_LIMIT)}});
  if (const auto result = reply.find("result"); result != reply.end()) return std::move(*result);
  return Json(nullptr);
}

}  // namespace

tl::expected<Json, Error> RpcClient::call_raw(std::string_view method, Json params, Repeat repeat) const {
  const std::uint64_t id = next_id_.fetch_add(1);

  std::string request;
  try {
    request = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id,
                          Json(std::string(method)).dump(), params.dump());
  } catch (const nlohmann::json::exception&) {
    return tl::make_unexpected(
        Error{Error::Other{fmt::format("cannot send `{}`: its text is not valid UTF-8", method)}});
  }

  // Method and id only: parameters and results carry phrases, keys and
  // plain text.
  VORN_LOG_DEBUG(LOG_TARGET, "rpc call method={} id={}", method, id);

  auto reply = post(request, repeat);
  if (!reply) return tl::make_unexpected(std::move(reply.error()));
  // The credentials check comes before the body is parsed, so a 401 or 403
  // wins over an error object.
  if (reply->status == 401 || reply->status == 403) {
    return tl::make_unexpected(Error{Error::Unauthorized{reply->status}});
  }
  return decode_reply(method, reply->status, reply->body, config_.wide_integers_as_double);
}

tl::expected<RpcClient::Reply, Error> RpcClient::post(const std::string& request, Repeat repeat) const {
  const Http::Borrowed borrowed = http_->take();
  CURL* handle = borrowed.handle;
  if (handle == nullptr) {
    return tl::make_unexpected(Error{Error::Unreachable{endpoint_text_, "cannot create an HTTP request"}});
  }

  Transfer transfer;
  transfer.cap = config_.max_body_bytes;
  transfer.most_sends = repeat == Repeat::when_unanswered ? 2 : 1;
  char error_text[CURL_ERROR_SIZE] = {};
  const auto timeout_ms = static_cast<long>(std::max<std::int64_t>(1, config_.timeout.count()));
  const auto connect_ms = static_cast<long>(
      std::max<std::int64_t>(1, transport::connect_timeout_for(config_.timeout).count()));

  curl_easy_setopt(handle, CURLOPT_URL, http_->url.c_str());
  // Only http and https, redirects never followed, certificates checked.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (config_.longest_while_arriving) {
    // Fewer than one byte a second over the time-out counts as stalled.
    const auto longest_ms = static_cast<long>(std::max<std::int64_t>(1, config_.longest_while_arriving->count()));
    const auto stalled_s = static_cast<long>(std::max<std::int64_t>(1, (config_.timeout.count() + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, longest_ms);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stalled_s);
  } else {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, http_->headers.get());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_before_send);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  if (http_->pins) {
    curl_easy_setopt(handle, CURLOPT_RESOLVE, http_->pins.get());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }

  const auto set_basic = [&](const auth::Basic& basic) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERNAME, basic.user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, basic.password.c_str());
  };
  std::visit(Overloaded{
                 [&](const auth::None&) {
                   if (http_->url_credentials) set_basic(*http_->url_credentials);
                 },
                 [&](const auth::Basic& basic) { set_basic(basic); },
                 [&](const auth::Bearer& bearer) {
                   curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
                   curl_easy_setopt(handle, CURLOPT_XOAUTH2_BEARER, bearer.token.c_str());
                 },
             },
             config_.auth);

  const CURLcode code = perform(borrowed.lent.driver, handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  if (code == CURLE_COULDNT_CONNECT) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  // Dropped with its options (and secrets); its connection stays open.
  http_->give(borrowed);

  // The body is checked before anything else of the reply.
  if (transfer.over_cap) {
    return tl::make_unexpected(Error{Error::Other{
        fmt::format("{} sent more than {} bytes", endpoint_text_, config_.max_body_bytes)}});
  }
  if (transfer.resend_refused) {
    return tl::make_unexpected(
        Error{Error::Unreachable{endpoint_text_, "the connection closed before the reply"}});
  }
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return tl::make_unexpected(Error{Error::Timeout{endpoint_text_, config_.timeout}});
    }
    // The innermost cause: the system's word for a failed connection, else
    // libcurl's description of what went wrong.
    std::string detail;
    if (os_errno != 0) {
      detail = std::error_code(static_cast<int>(os_errno), std::system_category()).message();
    } else if (error_text[0] != '\0') {
      detail = error_text;
    } else {
      detail = curl_easy_strerror(code);
    }
    return tl::make_unexpected(Error{Error::Unreachable{endpoint_text_, std::move(detail)}});
  }
  if (!vorn::util::is_valid_utf8(transfer.body)) {
    return tl::make_unexpected(Error{Error::Other{fmt::format("{} sent a non-UTF-8 body", endpoint_text_)}});
  }
  return Reply{static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)), std::move(transfer.body)};
}

}  // namespace bitnames
