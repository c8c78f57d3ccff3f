#pragma once
// The front end, built into the executable: every file of the bundle with
// its MIME type. Served by the desktop shell's own URI scheme and by the
// browser bridge.

#include <span>
#include <string_view>

namespace vorn::ui {

struct Asset {
  std::string_view path;   // from the bundle's root, with a leading "/": "/index.html"
  std::string_view mime;   // e.g. "text/html; charset=utf-8"
  std::string_view bytes;  // the file's content
};

// The asset at exactly this path ("/index.html", "/assets/index-….js"), or
// nullptr. No normalising: "/" and "" are not "/index.html", and "." or ".."
// segments match nothing.
const Asset* find_asset(std::string_view path);

// Every asset, sorted by path.
std::span<const Asset> all_assets();

}  // namespace vorn::ui
