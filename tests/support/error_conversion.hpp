#pragma once

// The check that module errors turn into command errors of their kind that
// carry the error's own text and no data.

#include <gtest/gtest.h>

#include "app/dispatch/error_conversions.hpp"

namespace vorn::testing {

// `cases` holds entries with an `error` of a module and the `kind` it converts to.
template <class Cases>
void expect_kinds_with_own_texts(const Cases& cases) {
  for (const auto& c : cases) {
    const app::CommandError converted = app::to_command_error(c.error);
    EXPECT_EQ(converted.kind, c.kind) << c.error.display();
    EXPECT_EQ(converted.message, c.error.display());
    EXPECT_FALSE(converted.data.has_value());
  }
}

}  // namespace vorn::testing
