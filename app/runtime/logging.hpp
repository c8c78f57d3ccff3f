#pragma once

// Logging of the application process: one set-up, before anything else logs.

#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <tl/expected.hpp>

namespace vorn::app {

// The environment variable holding the log filter ("info,vorn_lib=debug" style).
inline constexpr const char* LOG_FILTER_VARIABLE = "VORN_LOG";

// The target of the application library's own log lines.
inline constexpr std::string_view LOG_TARGET = "vorn_lib";

// The filter text from the environment, when the variable is set.
std::optional<std::string> log_filter_from_environment();

// Installs logging with `filter_text`; the default filter applies when it is
// absent or not a valid filter, and an invalid one is then reported once at
// warning level. Lines go to `sink`, or to standard error when it is null.
// Fails with the reason when logging could not be installed.
tl::expected<void, std::string> install_logging(std::optional<std::string_view> filter_text,
                                                spdlog::sink_ptr sink = nullptr);

}  // namespace vorn::app
