#pragma once

// The identity jobs' background pass and the store of registration jobs.
// A pass carries every pending registration, key rotation and profile
// publication one step further, asking the node what became of each job's
// transaction; it never holds the state's lock across a node call.

#include <string_view>

#include "core/identity/name_jobs.hpp"

namespace vorn::app {
class AppState;
namespace names {
class NameBook;
}
}  // namespace vorn::app

namespace vorn::app::commands::identity {

// One pass over the pending jobs: registrations, then key rotations, then
// profile publications, each in the book's order and one at a time. True
// when at least one job record was replaced in the book (also when
// names.json could not be saved afterwards); false when nothing moved,
// nothing was pending (then no node call is made) or the node client could
// not be built. Never fails: a step that fails is logged at debug level and
// retried on the next pass.
//
// A job moves only while the book still holds the very record the pass
// started from: a job replaced or removed meanwhile (a new rotation of the
// name, say) wins, and the advanced record is dropped.
bool advance_jobs(AppState& state);

// Under the state's write lock, replaces the registration job of the same
// name (whatever its stage) by a copy of `job`, appended at the end, and
// saves names.json. A failed save is logged at warning level; the book in
// memory keeps the job either way.
void save_registration(AppState& state, const core::identity::Registration& job);

// Saves names.json from inside a section that holds the state's write lock;
// a failure is logged at warning level with `failure` as the message and
// the error's text in `err`.
void save_or_warn(const names::NameBook& book, std::string_view failure);

}  // namespace vorn::app::commands::identity
