#pragma once

// Why installing the node failed.

#include <string>
#include <variant>

#include "util/fs.hpp"

namespace vorn::app::node_setup {

struct SetupError {
  // No build is published for this platform.
  struct Unsupported {
    std::string os;
    std::string arch;
  };
  // This build knows no digest for the platform's file, so nothing is
  // fetched: the release has to be named in settings.json first.
  struct NotConfigured {
    std::string asset;
  };
  // The file could not be fetched (the HTTP failure's own words).
  struct Download {
    std::string reason;
  };
  // The bytes are not the expected build.
  struct Mismatch {
    std::string wanted;  // the expected digest as configured
    std::string got;     // the digest of what arrived, lower-case hex
  };
  // The verified file could not be put in place.
  struct Write {
    util::FileError error;
  };

  std::variant<Unsupported, NotConfigured, Download, Mismatch, Write> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // The text shown to the user.
  std::string display() const;
};

}  // namespace vorn::app::node_setup
