/*
 * Converts name records and name updates between JSON and typed values. Reading goes from the
 * entry pair to the record and then field by field, and stops at the first field that fails, so a
 * caller gets either a whole record or one error. Writing goes through value_json for both records
 * and change sets, so a value has the same JSON form in either. Socket addresses travel as text,
 * which the parse and to_string pairs define.
 */
#include "bitnames-rpc/name_data.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>


namespace bitnames {
namespace {

namespace json = vorn::util::json;

// A decimal number of at most `max` (leading zeros allowed), the whole text.
template <class T>
std::optional<T> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value no larger than max before the next multiplication, so a
    // long run of digits cannot wrap the 64-bit sum at the limits used here. With 65535 as the
    // limit, "65536" passes 6553 and is refused at 65536, while "00080" gives 80.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  return parse_decimal<std::uint16_t>(text, 65535);
}

// The standard text of an IPv6 address: lowercase hex, the first longest
// run of two or more zero groups as "::", an IPv4-mapped address with its
// IPv4 part in dotted decimal.
std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  }
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  // A start of 8 means no run was found, as the output loop stops before 8. The length starts at 1
  // so that a single zero group is not shortened.
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 has runs of
    // two at groups 2 and 5, and becomes 2001:db8::1:0:0:1.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step: a run of two at group 2 sets i to 3, and the next
      // round starts at 4.
      i += best_length - 1;
      continue;
    }
    // No further colon may follow "::", so a last group of 1 after seven zero groups gives "::1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

template <class Addr>
tl::expected<std::optional<Addr>, JsonError> socket_addr_from_json(const Json* field,
                                                                   std::string_view what) {
  // Missing and null both mean no address, while a string that Addr::parse refuses is an error, so
  // a malformed address is not mistaken for an absent one.
  if (field == nullptr || field->is_null()) return std::optional<Addr>{};
  if (!field->is_string()) return tl::make_unexpected(json::invalid_type(*field, what));
  auto addr = Addr::parse(field->get_ref<const std::string&>());
  if (!addr) return tl::make_unexpected(JsonError{fmt::format("invalid {} syntax", what)});
  return addr;
}

template <class T>
Json value_json(const T& value) {
  if constexpr (std::is_same_v<T, Commitment>) {
    return commitment_to_json(value);
  } else if constexpr (std::is_same_v<T, SocketAddrV4> || std::is_same_v<T, SocketAddrV6>) {
    return value.to_string();
  } else {
    return Json(value);
  }
}

template <class T>
Json update_json(const Update<T>& update) {
  switch (update.kind()) {
    case Update<T>::Kind::Delete: return "Delete";
    case Update<T>::Kind::Retain: return "Retain";
    // Only the Set factory makes this kind, and it stores a value with it, so value() is not null
    // here. A fee of 1000 becomes {"Set": 1000}.
    case Update<T>::Kind::Set: return Json{{"Set", value_json(*update.value())}};
  }
  return "Retain";
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? value_json(*value) : Json(nullptr);
}

}  // namespace

std::optional<SocketAddrV4> SocketAddrV4::parse(std::string_view text) {
  // The last colon splits host from port; an earlier one stays in the host, where inet_pton
  // refuses it.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  SocketAddrV4 out;
  // inet_pton takes exactly four decimal parts of 0-255 without leading zeros.
  if (inet_pton(AF_INET, host.c_str(), out.ip.data()) != 1) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

std::string SocketAddrV4::to_string() const {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::optional<SocketAddrV6> SocketAddrV6::parse(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  const auto close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return std::nullopt;
  }
  std::string_view inside = text.substr(1, close - 1);
  SocketAddrV6 out;
  if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
    // The scope must be a decimal number that fits 32 bits, so an interface name such as %eth0 is
    // refused, as is a bare %.
    const auto scope = parse_decimal<std::uint32_t>(inside.substr(percent + 1), 0xffffffffULL);
    if (!scope) return std::nullopt;
    out.scope_id = *scope;
    inside = inside.substr(0, percent);
  }
  const std::string host(inside);
  if (inet_pton(AF_INET6, host.c_str(), out.ip.data()) != 1) return std::nullopt;
  // The check above ensures that close + 1 is inside the text, so close + 2 is at most its length
  // and substr does not throw; an empty rest fails in parse_port.
  const auto port = parse_port(text.substr(close + 2));
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

std::string SocketAddrV6::to_string() const {
  // A scope of 0 stands for none and is not printed, so "[fe80::1%0]:80" is parsed but comes back
  // as "[fe80::1]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_text(ip), scope_id, port);
  return fmt::format("[{}]:{}", ipv6_text(ip), port);
}

Json commitment_to_json(const std::optional<Commitment>& commitment) {
  if (!commitment) return nullptr;
  Json out = Json::array();
  for (auto byte : *commitment) out.push_back(byte);
  return out;
}

tl::expected<std::optional<Commitment>, JsonError> commitment_from_json(const Json* field) {
  if (field == nullptr || field->is_null()) return std::optional<Commitment>{};
  if (field->is_array() && field->size() == 32) {
    Commitment bytes{};
    bool fits = true;
    for (std::size_t i = 0; i < 32 && fits; ++i) {
      const auto& element = (*field)[i];
      // The type test has to precede get, which would convert a fraction or a negative number. One
      // element such as 256 or -1 ends the loop, and the whole array is refused below.
      fits = element.is_number_unsigned() && element.get<std::uint64_t>() <= 255;
      if (fits) bytes[i] = static_cast<std::uint8_t>(element.get<std::uint64_t>());
    }
    if (fits) return std::optional<Commitment>{bytes};
  }
  if (field->is_string()) {
    auto bytes = decode_hex32(field->get_ref<const std::string&>());
    if (!bytes) return tl::make_unexpected(JsonError{bytes.error().display()});
    return std::optional<Commitment>{*bytes};
  }
  // Arrays of another length or with an unfit element end here, like numbers, booleans and
  // objects; a bad hex string has already returned the decoder's own message.
  return tl::make_unexpected(JsonError{"data did not match any variant of untagged enum Wire"});
}

Json MutableBitNameData::to_json() const {
  // nlohmann::json keeps keys sorted, which is the order the node is sent.
  return Json{
      {"commitment", optional_json(commitment)},
      {"socket_addr_v4", optional_json(socket_addr_v4)},
      {"socket_addr_v6", optional_json(socket_addr_v6)},
      {"encryption_pubkey", optional_json(encryption_pubkey)},
      {"signing_pubkey", optional_json(signing_pubkey)},
      {"paymail_fee_sats", optional_json(paymail_fee_sats)},
  };
}

tl::expected<BitNameData, JsonError> BitNameData::from_json(const Json& value) {
  const json::ObjectReader reader(value, "struct BitNameData");
  BitNameData out;
  auto seq_id = reader.required<std::string>("seq_id");
  if (!seq_id) return tl::make_unexpected(std::move(seq_id.error()));
  out.seq_id = std::move(*seq_id);

  auto commitment = commitment_from_json(reader.find("commitment"));
  if (!commitment) return tl::make_unexpected(std::move(commitment.error()));
  out.commitment = *commitment;

  auto v4 = socket_addr_from_json<SocketAddrV4>(reader.find("socket_addr_v4"), "IPv4 socket address");
  if (!v4) return tl::make_unexpected(std::move(v4.error()));
  out.socket_addr_v4 = *v4;

  auto v6 = socket_addr_from_json<SocketAddrV6>(reader.find("socket_addr_v6"), "IPv6 socket address");
  if (!v6) return tl::make_unexpected(std::move(v6.error()));
  out.socket_addr_v6 = *v6;

  auto encryption = reader.optional<EncryptionPubKey>("encryption_pubkey");
  if (!encryption) return tl::make_unexpected(std::move(encryption.error()));
  out.encryption_pubkey = std::move(*encryption);

  auto signing = reader.optional<VerifyingKey>("signing_pubkey");
  if (!signing) return tl::make_unexpected(std::move(signing.error()));
  out.signing_pubkey = std::move(*signing);

  auto fee = reader.optional<std::uint64_t>("paymail_fee_sats");
  if (!fee) return tl::make_unexpected(std::move(fee.error()));
  out.paymail_fee_sats = *fee;
  return out;
}

tl::expected<BitNameEntry, JsonError> BitNameEntry::from_json(const Json& value) {
  constexpr std::string_view expectation = "a tuple of size 2";
  if (!value.is_array()) return tl::make_unexpected(json::invalid_type(value, expectation));
  // Both elements are indexed below, and nlohmann does not check the bounds of a const array
  // access, so the length must be settled first.
  if (value.size() != 2) return tl::make_unexpected(json::invalid_length(value.size(), expectation));
  auto hash = BitNameHash::from_json(value[0]);
  if (!hash) return tl::make_unexpected(std::move(hash.error()));
  auto data = BitNameData::from_json(value[1]);
  if (!data) return tl::make_unexpected(std::move(data.error()));
  return BitNameEntry{*hash, std::move(*data)};
}

Json BitNameDataUpdates::to_json() const {
  return Json{
      {"commitment", update_json(commitment)},
      {"socket_addr_v4", update_json(socket_addr_v4)},
      {"socket_addr_v6", update_json(socket_addr_v6)},
      {"encryption_pubkey", update_json(encryption_pubkey)},
      {"signing_pubkey", update_json(signing_pubkey)},
      {"paymail_fee_sats", update_json(paymail_fee_sats)},
  };
}

}  // namespace bitnames
