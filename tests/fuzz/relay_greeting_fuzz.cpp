// The relay's greeting and the client's answer to it. The input is a
// greeting (GREETING_SIZE bytes) and then an answer: a greeting that reads
// writes back as the same bytes, and one that does not read does not begin
// with the relay's magic. An answer that proves an id proves the id it
// begins with, and proves nothing for another relay, for another challenge,
// or with any one bit of it changed.

#include <algorithm>

#include "chat/p2p/relay.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace relay = vorn::chat::p2p::relay;

namespace {

constexpr std::string_view GREETING_FUZZ_URL = "vorn-relay://127.0.0.1:3340";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = vorn::fuzz::bytes(data, size);
  const auto whole = relay::read_greeting(input);
  VORN_FUZZ_CHECK(!whole || size == relay::GREETING_SIZE);
  if (size < relay::GREETING_SIZE) return 0;

  const auto head = input.first(relay::GREETING_SIZE);
  const auto challenge = relay::read_greeting(head);
  const bool magic = std::equal(relay::MAGIC.begin(), relay::MAGIC.end(), head.begin());
  VORN_FUZZ_CHECK(challenge.has_value() == magic);
  if (challenge) {
    const auto written = relay::greeting(*challenge);
    VORN_FUZZ_CHECK(std::equal(written.begin(), written.end(), head.begin(), head.end()));
  }

  // An input that is no greeting still has its answer read, against the
  // challenge its bytes would carry.
  vorn::util::ByteArray<relay::CHALLENGE_SIZE> asked{};
  std::copy_n(head.begin() + relay::MAGIC.size(), relay::CHALLENGE_SIZE, asked.begin());
  const auto answer = input.subspan(relay::GREETING_SIZE);
  const auto id = relay::read_answer(answer, GREETING_FUZZ_URL, asked);
  if (!id) return 0;
  VORN_FUZZ_CHECK(answer.size() == relay::ANSWER_SIZE);
  VORN_FUZZ_CHECK(std::equal(id->begin(), id->end(), answer.begin()));
  VORN_FUZZ_CHECK(!relay::read_answer(answer, "vorn-relay://127.0.0.1:3341", asked));
  auto other = asked;
  other[0] ^= 1;
  VORN_FUZZ_CHECK(!relay::read_answer(answer, GREETING_FUZZ_URL, other));
  for (std::size_t bit = 0; bit < relay::ANSWER_SIZE * 8; bit += 7) {
    vorn::util::Bytes changed(answer.begin(), answer.end());
    changed[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    VORN_FUZZ_CHECK(!relay::read_answer(changed, GREETING_FUZZ_URL, asked));
  }
  return 0;
}
