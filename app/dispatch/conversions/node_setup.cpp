// Node installation errors as command errors (declared in error_conversions.hpp).

#include "app/dispatch/error_conversions.hpp"
#include "util/overloaded.hpp"

namespace vorn::app {

// The variant decides only the kind; the message is the error's display text whichever alternative
// is held, and no data is attached.
CommandError to_command_error(const node_setup::SetupError& error) {
  using E = node_setup::SetupError;
  // Every handler returns ErrorKind, as std::visit needs one common result type. A new alternative
  // without a handler fails to compile, so it can't slip through unclassified.
  const ErrorKind kind = std::visit(util::Overloaded{
                                        [](const E::Unsupported&) { return ErrorKind::unsupported; },
                                        [](const E::NotConfigured&) { return ErrorKind::config; },
                                        [](const E::Download&) { return ErrorKind::unreachable; },
                                        [](const E::Mismatch&) { return ErrorKind::damaged_file; },
                                        [](const E::Write&) { return ErrorKind::file_io; },
                                    },
                                    error.value);
  return CommandError(kind, error.display());
}

}  // namespace vorn::app
