#pragma once

// The application's bundle identifier.

#include <string_view>

namespace vorn::app {

// The application's reverse-domain identifier: it names the per-user folders
// and the keychain service of the application's secrets.
inline constexpr std::string_view BUNDLE_ID = "org.vorn.Vorn";

}  // namespace vorn::app
