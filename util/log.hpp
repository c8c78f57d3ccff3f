#pragma once

// Logging by target (a module path such as `vorn_lib::state`) through spdlog,
// with levels chosen by a filter text like "info,vorn_lib=debug". Lines go to
// stderr as: time (UTC), level, target, message; callers write fields as
// `key=value` after the message. Never log secrets.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace vorn::util::log {

constexpr std::string_view DEFAULT_FILTER = "info,vorn_lib=debug";

using Level = spdlog::level::level_enum;

struct Filter {
  // Level for targets that no directive names.
  Level default_level = Level::off;
  // (target, level) directives in the order given; a later one for the same
  // target replaces an earlier one.
  std::vector<std::pair<std::string, Level>> directives;

  // Comma-separated `level` or `target=level` directives; levels are error,
  // warn, info, debug, trace and off (any case). Blanks around a directive
  // and empty directives are ignored. Anything else makes the whole filter
  // invalid: nullopt.
  static std::optional<Filter> parse(std::string_view text);

  // The level of the longest directive target that is the whole target or a
  // prefix of it ending at a "::" boundary; else default_level.
  Level level_for(std::string_view target) const;
};

// Installs the filter (DEFAULT_FILTER when absent or invalid) and re-levels
// every logger made so far. Gives false when a given filter was invalid, so
// the caller can say so once logging works. Lines go to stderr, written by a
// thread of their own some milliseconds after they are logged (a warning or
// an error at once, with all before it), and all that is left at exit.
bool init(std::optional<std::string_view> filter_text);
// The same, writing to `sink` instead of stderr (tests, other front ends).
bool init(std::optional<std::string_view> filter_text, spdlog::sink_ptr sink);

// For a crash handler: the lines logged to stderr and not yet written, at
// once, unless another thread is adding lines at that moment.
void write_pending_now() noexcept;

// The logger of one target, made on first use with the current filter's level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace vorn::util::log

#define VORN_LOG_AT_(level, target, ...)                               \
  do {                                                                 \
    const auto vorn_log_logger_ = ::vorn::util::log::logger(target);   \
    if (vorn_log_logger_->should_log(level)) {                         \
      vorn_log_logger_->log(level, __VA_ARGS__);                       \
    }                                                                  \
  } while (false)

#define VORN_LOG_ERROR(target, ...) VORN_LOG_AT_(::spdlog::level::err, target, __VA_ARGS__)
#define VORN_LOG_WARN(target, ...) VORN_LOG_AT_(::spdlog::level::warn, target, __VA_ARGS__)
#define VORN_LOG_INFO(target, ...) VORN_LOG_AT_(::spdlog::level::info, target, __VA_ARGS__)
#define VORN_LOG_DEBUG(target, ...) VORN_LOG_AT_(::spdlog::level::debug, target, __VA_ARGS__)
#define VORN_LOG_TRACE(target, ...) VORN_LOG_AT_(::spdlog::level::trace, target, __VA_ARGS__)
