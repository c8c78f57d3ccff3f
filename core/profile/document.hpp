#pragma once

// The rules every holder of a profile document shares: what may be published,
// the canonical bytes and the commitment that a name records on chain, the
// text a name signs to have a resolver store a document, and the payment
// addresses a document publishes. All pure functions of their arguments.
//
// A document is a JSON object held in util's Json, whose members are kept in
// byte order of their keys. Every walk over a document here keeps its own
// stack instead of recursing: documents built in memory (linked documents
// expanded into a profile) may nest deeper than any reader allows, and none
// of them may exhaust a thread's stack.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bitnames-rpc/name_data.hpp"
#include "core/profile/error.hpp"
#include "util/json.hpp"

namespace vorn::core::profile {

// The largest canonical form a document may have, in bytes.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 65536;

// The deepest nesting a document may have (the document object itself is
// level 1): a hub request carries the document inside its own object and
// parameter list, and the reader on the other side allows 64 levels in all.
inline constexpr std::size_t MAX_DOCUMENT_DEPTH = 62;

// How every reader of a document's text parses it. A document's numbers are
// doubles, so an integer too wide for 64 bits is read as the nearest double
// rather than refused; everything else is as strict as any other reader.
inline constexpr util::json::ParseOptions DOCUMENT_PARSE_OPTIONS{.max_depth = 64, .wide_integers_as_double = true};

// The JSON Canonicalization Scheme (RFC 8785) of the document: members sorted
// by their keys' UTF-16 code units, no white space, strings with the minimal
// escapes, every number as ECMAScript writes its double (integers converted
// to a double first). A value a document cannot hold from text (a NaN or an
// infinity put there in memory) is written null, as ECMAScript does.
std::string canonical_bytes(const util::json::Json& document);

// BLAKE3 of the canonical bytes.
bitnames::Commitment commitment_of(const util::json::Json& document);

// A double as ECMAScript's Number-to-String writes it: the shortest digits
// that read back, fixed notation from 1e-6 up to below 1e21, "1e+21" and
// "1.5e-7" outside, -0 as "0". Only for finite values.
std::string ecmascript_number(double value);

// How many arrays and objects are open at the deepest point: 0 for a
// scalar, 1 for {} and [], 2 for {"a": []}.
std::size_t nesting_depth(const util::json::Json& value);

// Whether the document may be published: an object whose canonical form
// fits MAX_DOCUMENT_BYTES, nested no deeper than MAX_DOCUMENT_DEPTH, and whose
// "pay", when present, maps payment types to address texts. The first rule
// broken, in that order, is reported as ProfileError::Message.
tl::expected<void, ProfileError> validate(const util::json::Json& document);

// "vorn-resolver publish v1\nname: {name}\ncommitment: {hex}", the name as
// given, the commitment as 64 lowercase hex digits, no line end at the end.
std::string publish_message(std::string_view name, const bitnames::Commitment& commitment);

// One payment address a document publishes under "pay".
struct Payment {
  std::string type;
  std::string address;
  bool operator==(const Payment&) const = default;
};

// The text entries of the document's "pay" object in byte order of their
// types; entries of any other value are skipped. Empty when there is no
// "pay" object. Never fails, also on documents validate refuses.
std::vector<Payment> payments(const util::json::Json& document);

}  // namespace vorn::core::profile
