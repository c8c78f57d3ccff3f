#pragma once

// The JSON-RPC 2.0 client over HTTP. One client serves the user's node, and
// the same type talks to hubs and resolvers. A client is immutable once built
// (apart from its request counter) and is shared between threads by
// reference counting: any number of calls may run on it at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/error.hpp"
#include "util/json.hpp"

namespace bitnames {

using Json = nlohmann::json;

class RpcClient {
 public:
  // Builds the HTTP side of a client for the configuration. The only failure
  // is an HTTP client that cannot be set up (InvalidEndpoint).
  static tl::expected<std::shared_ptr<RpcClient>, Error> create(ClientConfig config);

  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  ~RpcClient();

  const ClientConfig& config() const { return config_; }

  // The endpoint as error texts write it: normalised, any password redacted.
  const std::string& endpoint_text() const { return endpoint_text_; }

  // Sends one request and decodes its "result" into T. T may be void (the
  // result must then be null or absent), Json (anything), std::optional<U>
  // (null gives none) or any type the strict JSON decoder reads. Parameters
  // and results are never logged.
  template <class T>
  tl::expected<T, Error> call(std::string_view method, Json params) const;

  // The same, handing back the raw result (JSON null when the reply has
  // none). Every failure of the exchange and the envelope is mapped here.
  tl::expected<Json, Error> call_raw(std::string_view method, Json params) const;

 private:
  struct Http;
  struct Reply {
    std::uint16_t status;
    std::string body;  // valid UTF-8, within the cap
  };

  RpcClient(ClientConfig config, std::unique_ptr<Http> http);

  // One POST of the request body; transport failures, an oversized body and
  // a body that is not UTF-8 are errors here.
  tl::expected<Reply, Error> post(const std::string& request) const;

  template <class T>
  static tl::expected<T, Error> decode_result(std::string_view method, const Json& result);

  ClientConfig config_;
  std::string endpoint_text_;
  std::unique_ptr<Http> http_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

// ---- Implementation of the templates ---------------------------------------------

template <class T>
tl::expected<T, Error> RpcClient::call(std::string_view method, Json params) const {
  auto result = call_raw(method, std::move(params));
  if (!result) return tl::make_unexpected(std::move(result.error()));
  return decode_result<T>(method, *result);
}

template <class T>
tl::expected<T, Error> RpcClient::decode_result(std::string_view method, const Json& result) {
  if constexpr (std::is_void_v<T>) {
    if (result.is_null()) return {};
    return tl::make_unexpected(Error{Error::Other{
        fmt::format("`{}` returned an unexpected shape: invalid type: {}, expected unit", method,
                    vorn::util::json::type_description(result))}});
  } else {
    auto decoded = vorn::util::json::decode<T>(result);
    if (decoded) return std::move(*decoded);
    const auto* how = result.is_null() ? "returned null" : "returned an unexpected shape";
    return tl::make_unexpected(
        Error{Error::Other{fmt::format("`{}` {}: {}", method, how, decoded.error().message)}});
  }
}

}  // namespace bitnames
