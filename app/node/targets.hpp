#pragma once

// The one node release Vorn installs and the platforms it is published for.

#include <array>
#include <string_view>

namespace vorn::app::node_setup {

// The node release the application installs and reports.
inline constexpr std::string_view NODE_VERSION = "0.17.2";

// One published build: the platform it runs on and the part of the file name
// that names that platform.
struct Target {
  std::string_view os;     // "macos", "linux" or "windows"
  std::string_view arch;   // "aarch64" or "x86_64"
  std::string_view asset;  // e.g. "x86_64-unknown-linux-gnu"

  bool operator==(const Target&) const = default;
};

inline constexpr std::array<Target, 4> TARGETS{{
    {"macos", "aarch64", "aarch64-apple-darwin"},
    {"macos", "x86_64", "x86_64-apple-darwin"},
    {"linux", "x86_64", "x86_64-unknown-linux-gnu"},
    {"windows", "x86_64", "x86_64-pc-windows-gnu.exe"},
}};

}  // namespace vorn::app::node_setup
