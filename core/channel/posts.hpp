#pragma once

// Writing a post (checked, sealed for a group, signed through the node) and
// judging one that a hub handed out, independently of that hub.

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/channel/channel.hpp"
#include "core/channel/error.hpp"
#include "util/bytes.hpp"

namespace vorn::core::channel {

// The post of `text` by `author` at `at_ms`, checked in this order: blank
// ("Write something first."), longer than 4096 bytes once trimmed (3032 for
// a group, whose sealed form a hub must still take) (TooLong),
// the posting rule (MayNotPost), for a group the key (NotAMember when none)
// and the sealing; then signed as the author through the node (Hub errors).
// The stored text is the trimmed text, or its sealed form; the signature is
// kept without "0x".
tl::expected<Post, ChannelError> compose(const bitnames::RpcClient& node, const Channel& channel,
                                         std::string_view author, std::string_view text,
                                         std::optional<util::ByteView> group_key, std::uint64_t at_ms);

// The reader's verdict on a post of `channel`, checked in this order: the
// channel it names, its id, the posting rule, the author's record and
// signing key, the signature's form and the node's verdict on it. At most
// two node calls; a failed one is a Node error, every other finding an
// unverified read with its reason.
tl::expected<Read, ChannelError> verify(const bitnames::RpcClient& node, const Channel& channel, const Post& post);

}  // namespace vorn::core::channel
