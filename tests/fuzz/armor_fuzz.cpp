// Armored blocks: whatever the reader takes, the record's own writer writes
// back into a block that reads as the same record, and writing that again
// gives the same text. The same for file signatures.

#include <variant>

#include "tests/fuzz/fuzz.hpp"

namespace armor = vorn::core::armor;

namespace {

std::string write(const armor::Armored& block) {
  return std::visit([](const auto& record) { return record.armor(); }, block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorn::fuzz::text(data, size);

  const auto kind = armor::detect(input);
  if (auto block = armor::parse(input)) {
    VORN_FUZZ_CHECK(kind && *kind == armor::kind_of(*block));
    const std::string written = write(*block);
    auto again = armor::parse(written);
    VORN_FUZZ_CHECK(again);
    VORN_FUZZ_CHECK(*again == *block);
    VORN_FUZZ_CHECK(write(*again) == written);
  }

  if (auto signature = armor::parse_file_signature(input)) {
    const std::string written = signature->armor();
    auto again = armor::parse_file_signature(written);
    VORN_FUZZ_CHECK(again);
    VORN_FUZZ_CHECK(*again == *signature);
    VORN_FUZZ_CHECK(again->armor() == written);
  }

  for (const auto& found : armor::split_blocks(input)) {
    VORN_FUZZ_CHECK(armor::detect(found).has_value());
    (void)armor::parse(found);
  }

  const std::string canonical = armor::canonical_text(input);
  VORN_FUZZ_CHECK(armor::canonical_text(canonical) == canonical);
  return 0;
}
