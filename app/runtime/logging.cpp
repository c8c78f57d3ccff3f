/*
 * Reads the log filter from the environment and, as a separate step, installs logging, where a
 * rejected filter only causes a warning but an exception becomes the returned error.
 */
#include "app/runtime/logging.hpp"

#include <cstdlib>
#include <exception>

#include "util/log.hpp"

namespace vorn::app {

std::optional<std::string> log_filter_from_environment() {
  const char* value = std::getenv(LOG_FILTER_VARIABLE);
  // A variable set to an empty string still yields a text, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

tl::expected<void, std::string> install_logging(std::optional<std::string_view> filter_text,
                                                spdlog::sink_ptr sink) {
  bool valid = false;
  try {
    valid = sink ? util::log::init(filter_text, std::move(sink)) : util::log::init(filter_text);
  } catch (const std::exception& failure) {
    return tl::unexpected(std::string(failure.what()));
  }
  // Warned about only after init, because the line goes through the logging just set up.
  if (!valid) {
    VORN_LOG_WARN(LOG_TARGET, "invalid log filter, using the default variable={} filter={}",
                  LOG_FILTER_VARIABLE, util::log::DEFAULT_FILTER);
  }
  return {};
}

}  // namespace vorn::app
