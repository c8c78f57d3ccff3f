#pragma once

// The web view's own URI scheme: "vorn://app/…" serves the embedded front end,
// each file with the content security policy as a response header.

#include <string_view>

#include <webkit2/webkit2.h>

namespace vorn::app::shell {

inline constexpr const char* APP_SCHEME = "vorn";
inline constexpr std::string_view APP_HOST = "app";
inline constexpr const char* APP_START_URI = "vorn://app/";

// True when `uri` lies in the front end's origin: scheme "vorn", host "app",
// no port and no user information.
bool is_app_uri(std::string_view uri);

// Serves the scheme in `context` and marks it secure and CORS-enabled (the
// bundle's module scripts are loaded in CORS mode from their own origin).
void register_app_scheme(WebKitWebContext* context);

}  // namespace vorn::app::shell
