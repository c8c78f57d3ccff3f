#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "core/notepad/error.hpp"

namespace vorn::core::notepad {

// The longest name, in bytes of UTF-8: the node keeps no limit of its own.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// The one rule by which a typed or received BitName becomes the name that is
// hashed and sent to the node: White_Space is trimmed from both ends; nothing
// left fails with ENTER_A_BITNAME; what is left fails with name_fault's
// sentence when it breaks one. Nothing else changes: no case folding, inner
// spaces stay. The result is a view into `text`.
tl::expected<std::string_view, NotepadError> clean_name(std::string_view text);

// The sentence a name (already trimmed) breaks, or nullopt: a control
// character (U+0000-U+001F, U+007F-U+009F) gives NO_CONTROL_CHARACTERS, a
// format character (Unicode category Cf: direction marks and embeddings,
// zero-width characters, the byte-order mark) NO_FORMAT_CHARACTERS, and more
// than MAX_NAME_BYTES bytes NAME_TOO_LONG.
std::optional<std::string_view> name_fault(std::string_view name);

// The rule for names read back from what this app stored earlier (a backup's
// contacts and names): trimmed, not empty and without control characters, as
// names were taken before format characters and the length were refused, so
// that nothing stored then is dropped now.
std::optional<std::string_view> clean_stored_name(std::string_view text);

}  // namespace vorn::core::notepad
