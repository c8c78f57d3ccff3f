#pragma once

// A saved contact judged against the chain, for replies that show a name.

#include <optional>
#include <string_view>

#include "bitnames-rpc/name_data.hpp"
#include "core/identity/address_book.hpp"

namespace vorn::app {
class AppState;
}

namespace vorn::app::commands {

// The parts of a record that a contact pins; views into `record`.
core::identity::PublishedKeys published_keys(const bitnames::BitNameData& record);

// How the contact saved under exactly `name` compares with the name's current
// record on the chain. None when no contact is saved under the name, when
// there is no node client, or when the node cannot be asked: a status that
// cannot be worked out is left out rather than reported as a failure.
std::optional<core::identity::ContactStatus> contact_status_for(const AppState& state, std::string_view name);

}  // namespace vorn::app::commands
