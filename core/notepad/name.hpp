#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/notepad/error.hpp"

namespace vorn::core::notepad {

// The longest name, in bytes of UTF-8. The node keeps no limit of its own;
// this is the size of the largest message that carries a name from one
// person to another (a chat envelope, its sender's name included), so no
// name that can be written to or from is refused, while a text of megabytes
// never becomes a name that is stored or sent.
inline constexpr std::size_t MAX_NAME_BYTES = 262'144;

// The one rule by which a typed or received BitName becomes the name that is
// hashed and sent to the node: White_Space is trimmed from both ends; nothing
// left fails with ENTER_A_BITNAME; what is left fails with name_fault's
// sentence when it breaks one. Nothing else changes: no case folding, inner
// spaces and every other character stay, so that every name on chain can be
// looked up, verified, encrypted to and acted on by its owner. The result is
// a view into `text`.
tl::expected<std::string_view, NotepadError> clean_name(std::string_view text);

// The sentence a name (already trimmed) breaks, or nullopt: a control
// character (U+0000-U+001F, U+007F-U+009F) gives NO_CONTROL_CHARACTERS, and
// more than MAX_NAME_BYTES bytes NAME_TOO_LONG.
std::optional<std::string_view> name_fault(std::string_view name);

// The rule for a new name the user types to register: clean_name's, and no
// deceptive character (below), which would make the name show as another
// one: that gives NO_FORMAT_CHARACTERS.
tl::expected<std::string_view, NotepadError> clean_new_name(std::string_view text);

// Whether the text holds a deceptive character: an invisible format
// character (Unicode category Cf: direction marks, embeddings, overrides and
// isolates, zero-width spaces and joiners, the byte-order mark, tag
// characters, …) that is not part of an emoji sequence. Part of one, and so
// not deceptive, are a zero-width joiner between two emoji (the first may
// carry a variation selector or a skin tone) and the tag characters of a
// flag (an emoji followed by tags U+E0020-U+E007E and the cancel tag
// U+E007F). Variation selectors are not format characters.
bool has_deceptive_chars(std::string_view text);

// The text as it is shown wherever a name is displayed: every deceptive
// character, control character and line or paragraph separator written as
// "<U+XXXX>" (at least four hex digits in capitals), bytes that are not
// UTF-8 as "<U+FFFD>", everything else as it is; so that a look-alike is
// never taken for another name ("ali<U+200B>ce" is not "alice").
std::string shown_name(std::string_view text);

// The rule for names read back from what this app stored earlier (a backup's
// contacts and names): trimmed, not empty and without control characters, as
// names were taken before the length was bounded, so that nothing stored
// then is dropped now.
std::optional<std::string_view> clean_stored_name(std::string_view text);

}  // namespace vorn::core::notepad
