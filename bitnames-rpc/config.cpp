#include "bitnames-rpc/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace bitnames {

namespace transport {

tl::expected<Url, Error> parse_endpoint(std::string_view text) {
  // Error messages repeat the text as it was typed, but never a password
  // written into it.
  const auto refuse = [&](std::string_view why) {
    return tl::make_unexpected(
        Error{Error::InvalidEndpoint{fmt::format("{}: {}", redact_url_text(text), why)}});
  };
  auto url = parse_url(vorn::util::trim(text));
  if (!url) return refuse(describe(url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return refuse(fmt::format("unsupported scheme `{}` (use http or https)", url->scheme));
  }
  if (!url->host || url->host->empty()) return refuse("missing host");
  return std::move(*url);
}

std::chrono::milliseconds connect_timeout_for(std::chrono::milliseconds timeout) {
  return std::min(timeout, std::chrono::milliseconds{5'000});
}

std::string truncate(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count the bytes that start a character (everything but continuation
    // bytes); the text is known to be UTF-8 here.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (characters == limit) return fmt::format("{}\u2026", text.substr(0, i));
    ++characters;
  }
  return std::string(text);
}

}  // namespace transport

tl::expected<ClientConfig, Error> ClientConfig::create(std::string_view endpoint) {
  return transport::parse_endpoint(endpoint).map([](Url url) {
    ClientConfig config;
    config.endpoint = std::move(url);
    return config;
  });
}

}  // namespace bitnames
