// Password messages: reading the block and its values never crashes. The
// key derivation runs only for blocks that ask for a cheap one (seed files
// are written with such settings): a block asking for the default 64 MiB
// would take the run's time.

#include "core/password/password.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace armor = vorn::core::armor;
namespace password = vorn::core::password;

namespace {

bool cheap(std::string_view input) {
  for (const auto& block : armor::split_blocks(input)) {
    if (armor::detect(block) != armor::ArmorKind::Password) continue;
    auto parsed = armor::parse(block);
    if (!parsed) return true;  // refused before any derivation
    const auto* message = std::get_if<armor::PasswordMessage>(&*parsed);
    return message == nullptr || (message->m <= 64 && message->t <= 2 && message->p <= 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorn::fuzz::text(data, size);
  if (!cheap(input)) return 0;
  static vorn::fuzz::FixedNode node;
  auto plain = password::decrypt(input, "correct horse");
  auto opened = password::decrypt_verified(&node, input, "correct horse");
  VORN_FUZZ_CHECK(plain.has_value() == opened.has_value());
  if (plain) {
    VORN_FUZZ_CHECK(opened->plaintext == *plain);
  } else {
    VORN_FUZZ_CHECK(plain.error() == opened.error());
    (void)plain.error().display();
    (void)password::command_kind(plain.error());
  }
  return 0;
}
