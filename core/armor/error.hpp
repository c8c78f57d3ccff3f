#pragma once

#include <string>
#include <variant>

namespace vorn::core::armor {

// Why a text could not be read as an armored block. The kind names carried
// here are the names used in messages ("encrypted message", "signature", ...),
// not the record types.
struct ArmorError {
  // No block of a readable kind occurs in the text.
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  // The lines ran out before `marker`.
  struct Incomplete {
    std::string kind;
    std::string marker;
    bool operator==(const Incomplete&) const = default;
  };
  // A required header is absent or has an empty value.
  struct MissingHeader {
    std::string kind;
    std::string header;
    bool operator==(const MissingHeader&) const = default;
  };
  // A header line without a colon (carrying that line), or a header whose
  // value does not read (carrying the header's name).
  struct MalformedHeader {
    std::string text;
    bool operator==(const MalformedHeader&) const = default;
  };
  // The block has no body; `body` names what is missing ("ciphertext", ...).
  struct Empty {
    std::string kind;
    std::string body;
    bool operator==(const Empty&) const = default;
  };

  std::variant<NotFound, Incomplete, MissingHeader, MalformedHeader, Empty> value;

  // The user-facing text, e.g. "the encrypted message block is missing its `Key:` header".
  std::string display() const;

  bool operator==(const ArmorError&) const = default;
};

}  // namespace vorn::core::armor
