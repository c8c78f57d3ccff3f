#pragma once

#include <string_view>
#include <tl/expected.hpp>

#include "core/notepad/error.hpp"

namespace vorn::core::notepad {

// The one rule by which a typed or received BitName becomes the name that is
// hashed and sent to the node: White_Space is trimmed from both ends; nothing
// left fails with ENTER_A_BITNAME, a control character (U+0000-U+001F,
// U+007F-U+009F) left inside fails with NO_CONTROL_CHARACTERS. Nothing else
// changes: no case folding, inner spaces stay, no length limit.
// The result is a view into `text`.
tl::expected<std::string_view, NotepadError> clean_name(std::string_view text);

}  // namespace vorn::core::notepad
