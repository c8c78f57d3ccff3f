#pragma once

// Opening web addresses in the user's browser and showing files in the file
// manager. Nothing here ever opens or runs a file itself.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <tl/expected.hpp>

namespace vorn::app::shell {

// The address to hand to the browser: an absolute http or https URL with a
// host. Anything else (file:, javascript:, custom schemes, relative or
// malformed text) is refused with the reason.
tl::expected<std::string, std::string> checked_web_url(std::string_view url);

// Opens a checked web address in the default browser. UI thread.
tl::expected<void, std::string> open_web_url(GtkWindow* parent, std::string_view url);

// Shows `path` (absolute, existing) selected in the file manager through
// org.freedesktop.FileManager1.ShowItems; where no file manager answers that,
// opens the folder that holds it. `done` gets nothing on success, else the
// reason. UI thread; `done` runs on it.
void reveal_path(const std::string& path, std::function<void(std::optional<std::string> error)> done);

}  // namespace vorn::app::shell
