/*
 * Looks each request up in the embedded assets first and falls back to text compiled in here, so a
 * page and an icon exist even without a bundle. Callers get views, not copies; those of the
 * fallbacks point at literals, which last as long as the process.
 */
#include "app/front_end.hpp"

#include "ui/assets.hpp"

namespace vorn::app {
namespace {

constexpr std::string_view HTML = "text/html; charset=utf-8";

constexpr std::string_view MISSING_FRONT_END = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Vorn</title>
<style>body{font:15px system-ui,sans-serif;margin:15vh auto;max-width:32em;color:#222;background:#f6f4ef}</style>
</head>
<body><h1>Vorn</h1><p>This build of Vorn carries no front end. Build it with the front end to use the app.</p></body>
</html>
)";

constexpr std::string_view BUILT_IN_ICON = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<rect width="32" height="32" rx="7.5" fill="#161a24"/>
<path d="M8.6 9.2 16 24.2" stroke="#f3efe6" stroke-width="3.4" stroke-linecap="round" fill="none"/>
<path d="M16 24.2 21.4 12.6" stroke="#e8a33d" stroke-width="3.4" stroke-linecap="round" fill="none"/>
</svg>
)";

}  // namespace

std::optional<FrontEndFile> front_end_file(std::string_view path) {
  // Only the lookup key is rewritten; the check for the fallback page below still sees the path as
  // requested.
  const std::string_view lookup = path == "/" ? std::string_view("/index.html") : path;
  if (const ui::Asset* asset = ui::find_asset(lookup)) return FrontEndFile{asset->mime, asset->bytes};
  // Reached only when the bundle has no such file, so a real index page wins.
  if (path == "/" || path == "/index.html") return FrontEndFile{HTML, MISSING_FRONT_END};
  return std::nullopt;
}

std::string_view app_icon_svg() {
  if (const ui::Asset* icon = ui::find_asset("/favicon.svg")) return icon->bytes;
  return BUILT_IN_ICON;
}

}  // namespace vorn::app
