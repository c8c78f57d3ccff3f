#pragma once

// The browser bridge: a second front door over the same back end, for tests
// and development. It serves the embedded front end on 127.0.0.1 and takes
//
//   POST /invoke/<command>  the argument object as the JSON body; 200 with the
//                           result JSON, or 4xx with the CommandError object
//                           (a JSON string for calls refused before any body ran)
//   GET  /events            server-sent events: `event: <name>`, `data: <json>`
//
// Both need the bridge's token: `Authorization: Bearer <token>`, or the cookie
// "vorn_bridge" that opening `/?token=<token>` once sets (HttpOnly,
// SameSite=Strict) before redirecting to "/". A request that names a page
// as its Origin must come from the bridge's own page.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/application.hpp"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vorn::util::http {
class GatedServer;
}  // namespace vorn::util::http

namespace vorn::app::bridge {

using util::http::GatedServer;

inline constexpr std::string_view COOKIE_NAME = "vorn_bridge";
// Requests with a larger body are refused, counted as the body arrives
// (chunked or compressed bodies included).
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
// Event streams open at once; more are refused until one ends.
inline constexpr std::size_t MAX_EVENT_STREAMS = 16;

// Whether the request carries the token (bearer header or cookie), compared
// in constant time.
bool is_authorized(std::string_view token, std::string_view authorization_header, std::string_view cookie_header);

// A random token: 32 bytes from the operating system as 64 hex digits.
std::string random_token();

class BridgeServer {
 public:
  BridgeServer(Application& app, std::string token);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and gives the port.
  tl::expected<int, std::string> bind(int port);
  // Serves until stop(); call after bind().
  void run();
  // Ends run() and every open event stream. Any thread.
  void stop();

 private:
  struct Streams;
  void routes();
  bool authorized(const httplib::Request& request) const;
  bool from_own_page(const httplib::Request& request) const;
  void invoke(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& content);
  void events(const httplib::Request& request, httplib::Response& response);

  Application& app_;
  const std::string token_;
  int port_ = 0;  // set by bind()
  // stop() may come before run() has begun listening (a signal right after
  // start): these let either side see the other.
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> entered_ = false;
  std::atomic<bool> done_ = false;
  std::shared_ptr<Streams> streams_;
  std::unique_ptr<GatedServer> server_;
};

}  // namespace vorn::app::bridge
