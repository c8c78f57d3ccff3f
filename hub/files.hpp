#pragma once

// How the hub writes its data folder: what it holds (senders' names,
// envelopes, records) is no other local user's business, so its folders are
// 0700 and its files 0600.

#include <sys/types.h>

#include "util/fs.hpp"

namespace vorn::hub {

inline constexpr mode_t HUB_FOLDER_MODE = 0700;
inline constexpr mode_t HUB_FILE_MODE = 0600;

// Every file of the data folder is written whole through write_atomic with
// these options.
inline const util::AtomicWriteOptions HUB_WRITE{.mode = HUB_FILE_MODE, .folder_mode = HUB_FOLDER_MODE};

}  // namespace vorn::hub
