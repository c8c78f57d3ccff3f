// Profile documents: the canonical form of whatever the reader takes is
// itself a document whose canonical form is the same text (so a commitment
// does not depend on how a document was written), and checking a document
// never crashes.

#include "core/profile/document.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace json = vorn::util::json;
namespace profile = vorn::core::profile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json::ParseOptions options = profile::DOCUMENT_PARSE_OPTIONS;
  auto document = json::parse_strict(vorn::fuzz::text(data, size), options);
  if (!document) return 0;

  const std::string canonical = profile::canonical_bytes(*document);
  auto again = json::parse_strict(canonical, options);
  VORN_FUZZ_CHECK(again);
  VORN_FUZZ_CHECK(profile::canonical_bytes(*again) == canonical);
  VORN_FUZZ_CHECK(profile::commitment_of(*again) == profile::commitment_of(*document));

  (void)profile::validate(*document);
  (void)profile::payments(*document);
  (void)profile::nesting_depth(*document);
  return 0;
}
