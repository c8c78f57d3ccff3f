// Vault files, read with a fixed key: reading never crashes, and whatever
// reads is saved and read back as the same value. The envelope record
// writes back as itself.

#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "app/secrets/vault.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
namespace json = vorn::util::json;
namespace vault = vorn::app::vault;

namespace {

struct Scratch {
  fs::path root, input, saved;
  Scratch() {
    root = fs::temp_directory_path() / ("vorn-fuzz-vault-" + std::to_string(::getpid()));
    fs::create_directories(root);
    input = root / "input.vault";
    saved = root / "saved.vault";
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// The key the seed files are written with.
vault::VaultKey fixed_key() {
  vault::VaultKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  static const vault::Vault keyed = vault::Vault::from_key(fixed_key());

  if (auto value = json::parse_strict(vorn::fuzz::text(data, size))) {
    if (auto envelope = vault::Envelope::from_json(*value)) {
      auto again = vault::Envelope::from_json(json::Json::parse(json::dump_compact(envelope->to_json())));
      VORN_FUZZ_CHECK(again);
      VORN_FUZZ_CHECK(again->v == envelope->v && again->nonce == envelope->nonce &&
                      again->ciphertext == envelope->ciphertext);
    }
  }

  {
    std::ofstream file(scratch.input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // A vault remembers a file it could not read: a fresh one for every input.
  const vault::Vault reader = vault::Vault::from_key(fixed_key());
  auto loaded = reader.load_json(scratch.input);
  if (loaded && *loaded) {
    VORN_FUZZ_CHECK(keyed.save_json(scratch.saved, json::OrderedJson(**loaded)));
    auto again = keyed.load_json(scratch.saved);
    VORN_FUZZ_CHECK(again && *again && **again == **loaded);
  } else if (!loaded) {
    (void)loaded.error().display();
  }
  return 0;
}
