#pragma once

// How the hub writes its data folder: what it holds (senders' names,
// envelopes, records) is no other local user's business, so its folders are
// 0700 and its files 0600.

#include <sys/types.h>

#include <string>
#include <system_error>
#include <variant>

#include "util/fs.hpp"

namespace vorn::hub {

inline constexpr mode_t HUB_FOLDER_MODE = 0700;
inline constexpr mode_t HUB_FILE_MODE = 0600;

// Every file of the data folder is written whole through write_atomic with
// these options.
inline const util::AtomicWriteOptions HUB_WRITE{.mode = HUB_FILE_MODE, .folder_mode = HUB_FOLDER_MODE};

// Why a record or a post was not stored; display() is the text the client
// gets.
struct StoreError {
  // A refusal in words, shown as it is.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // "cannot store it: {the system's reason}"
  struct Io {
    std::error_code code;
    bool operator==(const Io&) const = default;
  };

  std::variant<Message, Io> value;

  std::string display() const;

  bool operator==(const StoreError&) const = default;
};

}  // namespace vorn::hub
