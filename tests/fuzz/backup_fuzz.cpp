// Backup bundles. The first byte picks what the rest is:
//   0  a backup file, opened with the passphrase the seed files use (the
//      key derivation runs only for a header asking for a cheap one);
//   1  the JSON of a bundle, which must write back as a bundle equal to it;
//   2  the JSON of a header, likewise.

#include "core/backup/backup.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace backup = vorn::core::backup;
namespace json = vorn::util::json;

namespace {

// The cost the file's header asks for, when it reads at all.
bool cheap(vorn::util::ByteView file) {
  constexpr std::size_t prefix = backup::MAGIC.size() + 4;
  if (file.size() < prefix) return true;
  const std::uint32_t length = (std::uint32_t{file[prefix - 4]} << 24) | (std::uint32_t{file[prefix - 3]} << 16) |
                               (std::uint32_t{file[prefix - 2]} << 8) | std::uint32_t{file[prefix - 1]};
  if (file.size() - prefix < length) return true;
  auto value = json::parse_strict(vorn::util::as_chars(file.subspan(prefix, length)));
  if (!value) return true;
  auto header = backup::Header::from_json(*value);
  return !header || (header->memory_kib <= 64 && header->iterations <= 2 && header->lanes <= 1);
}

template <class Record>
void round_trip(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return;
  auto record = Record::from_json(*value);
  if (!record) return;
  auto again = Record::from_json(json::Json::parse(json::dump_compact(record->to_json())));
  VORN_FUZZ_CHECK(again);
  VORN_FUZZ_CHECK(*again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = vorn::fuzz::bytes(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      if (cheap(rest)) {
        if (auto bundle = backup::open(rest, "correct horse")) {
          (void)backup::usable_own_names(*bundle);
        } else {
          (void)bundle.error().display();
        }
      }
      break;
    case 1:
      round_trip<backup::Bundle>(vorn::util::as_chars(rest));
      break;
    case 2:
      round_trip<backup::Header>(vorn::util::as_chars(rest));
      break;
    default:
      break;
  }
  return 0;
}
