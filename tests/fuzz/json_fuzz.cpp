// The strict JSON reader, and the writers against it: whatever the reader
// takes, the compact and the pretty writer write back into text that reads
// as the same value, and writing that again gives the same text.

#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace json = vorn::util::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorn::fuzz::text(data, size);

  if (auto value = json::parse_strict(input)) {
    const std::string compact = json::dump_compact(*value);
    auto again = json::parse_strict(compact);
    VORN_FUZZ_CHECK(again);
    VORN_FUZZ_CHECK(*again == *value);
    VORN_FUZZ_CHECK(json::dump_compact(*again) == compact);
    auto pretty = json::parse_strict(json::dump_pretty(*value));
    VORN_FUZZ_CHECK(pretty && *pretty == *value);
  }

  // The ordered form keeps the members in the order they came.
  if (auto value = json::parse_strict_ordered(input)) {
    const std::string compact = json::dump_compact(*value);
    auto again = json::parse_strict_ordered(compact);
    VORN_FUZZ_CHECK(again);
    VORN_FUZZ_CHECK(json::dump_compact(*again) == compact);
  }

  // The lenient number mode and a tight depth never crash either.
  json::ParseOptions options;
  options.wide_integers_as_double = true;
  options.max_depth = 4;
  (void)json::parse_strict(input, options);
  return 0;
}
