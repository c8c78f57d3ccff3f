// Stored ratchet sessions and key pairs: whatever reads writes back as the
// same value and the same text, and a session read back seals exactly as
// the one it was read from (sealing draws no random bytes).

#include "tests/fuzz/fuzz.hpp"
#include "core/ratchet/session.hpp"
#include "util/json.hpp"

namespace json = vorn::util::json;
namespace ratchet = vorn::core::ratchet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse_strict(vorn::fuzz::text(data, size));
  if (!value) return 0;

  if (auto session = ratchet::Session::from_json(*value)) {
    const std::string text = json::dump_compact(session->to_json());
    auto again = ratchet::Session::from_json(json::Json::parse(text));
    VORN_FUZZ_CHECK(again);
    VORN_FUZZ_CHECK(*again == *session);
    VORN_FUZZ_CHECK(json::dump_compact(again->to_json()) == text);

    const std::string plaintext = "a message";
    auto sealed = session->seal(vorn::util::as_bytes(plaintext), vorn::util::as_bytes(text));
    auto resealed = again->seal(vorn::util::as_bytes(plaintext), vorn::util::as_bytes(text));
    VORN_FUZZ_CHECK(sealed.has_value() == resealed.has_value());
    if (sealed) {
      VORN_FUZZ_CHECK(sealed->header == resealed->header);
      VORN_FUZZ_CHECK(sealed->ciphertext == resealed->ciphertext);
    }
  }

  if (auto pair = ratchet::KeyPair::from_json(*value)) {
    auto again = ratchet::KeyPair::from_json(json::Json::parse(json::dump_compact(pair->to_json())));
    VORN_FUZZ_CHECK(again && *again == *pair);
  }
  return 0;
}
