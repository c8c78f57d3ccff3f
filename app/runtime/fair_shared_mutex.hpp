#pragma once

// The state's lock is util's fair read-write lock, which the hub's document
// store shares.
#include "util/fair_shared_mutex.hpp"

namespace vorn::app::runtime {

using util::FairSharedMutex;

}  // namespace vorn::app::runtime
