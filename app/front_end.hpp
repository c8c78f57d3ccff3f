#pragma once

// The front end as both front doors serve it: the files of the embedded
// bundle and the content security policy sent with every one of them.

#include <optional>
#include <string_view>

namespace vorn::app {

// The page may load only its own files, and talk only to its own origin (the
// desktop shell's commands travel through the web view's message handler,
// which no policy can widen; the browser bridge's through its own routes).
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'";

struct FrontEndFile {
  std::string_view mime;
  std::string_view bytes;
};

// The file served at `path` (the path of a request, without query): "/" is
// the bundle's index.html. When the executable was built without the front
// end, "/" is a short page that says so. nullopt for anything else.
std::optional<FrontEndFile> front_end_file(std::string_view path);

// The application's icon as SVG: the front end's own when it has one.
std::string_view app_icon_svg();

}  // namespace vorn::app
