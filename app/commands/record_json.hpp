#pragma once

// The members of replies that show a field of a name's on-chain record: the
// value in its text form, or null when the record has none.

#include <cstdint>
#include <optional>

#include "bitnames-rpc/name_data.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace vorn::app::commands::record_json {

// A key exactly as the node wrote it.
template <class Key>
util::json::OrderedJson key(const std::optional<Key>& value) {
  return value ? util::json::OrderedJson(value->text()) : util::json::OrderedJson(nullptr);
}

// "a.b.c.d:port" or "[addr]:port".
template <class SocketAddr>
util::json::OrderedJson socket_addr(const std::optional<SocketAddr>& value) {
  return value ? util::json::OrderedJson(value->to_string()) : util::json::OrderedJson(nullptr);
}

// 64 lowercase hex digits.
inline util::json::OrderedJson commitment(const std::optional<bitnames::Commitment>& value) {
  return value ? util::json::OrderedJson(util::hex_encode(*value)) : util::json::OrderedJson(nullptr);
}

inline util::json::OrderedJson number(const std::optional<std::uint64_t>& value) {
  return value ? util::json::OrderedJson(*value) : util::json::OrderedJson(nullptr);
}

}  // namespace vorn::app::commands::record_json
