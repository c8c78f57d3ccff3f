#pragma once

// The step that carries a pending profile publication forward: once its
// name update is mined, the job is done when the name commits to the
// published document, and failed otherwise.

#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/profile/error.hpp"
#include "core/profile/publication.hpp"

namespace vorn::core::profile {

inline constexpr std::string_view UPDATE_DROPPED = "The node dropped the update. Try again.";
inline constexpr std::string_view NOT_COMMITTED = "The update was mined, but the name doesn't commit to this profile.";

// The job's next record, or nullopt while its update is unconfirmed (and for
// a finished job). The commitment is compared as the job's text against the
// record's 32 bytes written in lowercase hex; the socket address is not
// compared.
tl::expected<std::optional<ProfilePublish>, ProfileError> advance_publication(const bitnames::RpcClient& client,
                                                                              const ProfilePublish& job);

}  // namespace vorn::core::profile
