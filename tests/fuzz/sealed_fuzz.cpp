// Sealed messages and the ratchet's open: a block is taken apart and opened
// as a first message to Bob (accepting it against his prekey) and with the
// session Bob holds in the fixed conversation. Nothing crashes; whatever
// opens leaves a session whose stored form reads back as itself; and a
// block that opened never opens again with the session it left.

#include "tests/fuzz/conversation.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace chat = vorn::core::chat;
namespace json = vorn::util::json;
namespace ratchet = vorn::core::ratchet;

namespace {

void stored_form_holds(const ratchet::Session& session) {
  const std::string text = json::dump_compact(session.to_json());
  auto again = ratchet::Session::from_json(json::Json::parse(text));
  VORN_FUZZ_CHECK(again);
  VORN_FUZZ_CHECK(*again == session);
}

void try_open(ratchet::Session session, const chat::SealedParts& parts, vorn::util::ByteView ad) {
  auto opened = session.open(parts.header, parts.ciphertext, ad, vorn::fuzz::fixed_random(1));
  stored_form_holds(session);
  if (!opened) {
    (void)opened.error().display();
    return;
  }
  auto twice = session.open(parts.header, parts.ciphertext, ad, vorn::fuzz::fixed_random(2));
  VORN_FUZZ_CHECK(!twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vorn::fuzz::Conversation conversation;
  static const ratchet::KeyPair prekey = vorn::fuzz::bob_prekey();
  const auto ad = vorn::util::as_bytes(conversation.to_bob);

  auto parts = chat::sealed_header(vorn::fuzz::text(data, size));
  if (!parts) {
    (void)parts.error().display();
    return 0;
  }
  if (auto accepted = ratchet::Session::accept(prekey, parts->header)) try_open(std::move(*accepted), *parts, ad);
  try_open(conversation.bob, *parts, ad);
  return 0;
}
